// The listening socket of the HTTP service. Qt's HTTP server reads a whole request into memory before any route
// sees it, so this layer watches each connection's bytes first and closes it with 413 or 431 as soon as a request
// head or announced body is larger than the service accepts.
#pragma once

#include <QTcpServer>

namespace zoravi::service {

class BoundedTcpServer : public QTcpServer {
    Q_OBJECT

public:
    BoundedTcpServer(qint64 maxHeaderBytes, qint64 maxBodyBytes, QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr handle) override;

private:
    qint64 m_maxHeaderBytes;
    qint64 m_maxBodyBytes;
};

}  // namespace zoravi::service
