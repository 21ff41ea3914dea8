// The listening socket of the HTTP service and the watch on each of its connections. Qt's HTTP server reads a whole
// request into memory before any route sees it and keeps a connection for as long as the client does, so this
// layer follows each connection's bytes first: it closes it with 413, 431 or 400 as soon as a request head or
// announced body is larger than the service accepts or cannot be framed safely, gives a request head a time limit
// and an idle connection another, ends the connection after the answer when the client asked for that (HTTP/1.0,
// "Connection: close"), and refuses connections at accept beyond a number per peer address and in all.
#pragma once

#include <QTcpServer>

#include <memory>

namespace zoravi::service {

struct ConnectionLimits {
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 32 * 1024 * 1024;
    // From the connection's start or a request's first byte until its head is complete.
    qint64 headTimeoutMs = 10'000;
    // Without a byte moving: a connection between requests, a body on its way in, an answer on its way out.
    qint64 idleTimeoutMs = 60'000;
    int perAddress = 128;
    int total = 512;
};

struct ConnectionCounts;

class BoundedTcpServer : public QTcpServer {
    Q_OBJECT

public:
    explicit BoundedTcpServer(const ConnectionLimits& limits, QObject* parent = nullptr);
    ~BoundedTcpServer() override;

    // Connections accepted and not yet closed.
    int openConnections() const;

protected:
    void incomingConnection(qintptr handle) override;

private:
    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionCounts> m_counts;
};

}  // namespace zoravi::service
