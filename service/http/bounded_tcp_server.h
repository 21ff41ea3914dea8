// The listening socket of the HTTP service and the watch on each of its connections. Qt's HTTP server reads a whole
// request into memory before any route sees it and keeps a connection for as long as the client does, so this
// layer follows each connection's bytes first: it closes it with 413, 431 or 400 as soon as a request head or
// announced body is larger than the service accepts or cannot be framed safely, gives a request head a time limit
// and an idle connection another, ends the connection after the answer when the client asked for that (HTTP/1.0,
// "Connection: close"), and refuses connections at accept beyond a number per peer address and in all. Bodies of
// the requests a BodyReceiver asks for are read here into one buffer of their announced size and never reach the
// HTTP server, which copies a large body many times over on the service's thread.
#pragma once

#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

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
struct RequestHead;

// Requests whose bodies the connection layer receives itself. Both calls run on the service's thread.
class BodyReceiver {
public:
    virtual ~BodyReceiver() = default;
    // Whether to receive this request (its head complete, framed without a refusal, a Content-Length body).
    virtual bool receives(const RequestHead& head, qint64 bodyBytes) const = 0;
    // The request in full. answer writes a complete HTTP response on its connection, unless that has gone meanwhile.
    virtual void received(const RequestHead& head, QByteArray body, std::function<void(const QByteArray&)> answer) = 0;
    // A buffer of that size for a body to be read into.
    virtual QByteArray bodyBuffer(qint64 bytes) { return QByteArray(bytes, Qt::Uninitialized); }
};

// Bytes of an answer's body that went out on the connection's descriptor itself (sendfile) instead of through the
// socket's buffer: they count toward the answer, and the idle limit watches them. 0 when such a body starts.
void sentAside(QTcpSocket* connection, qint64 bytes);

// A complete HTTP/1.1 response with a body of that type, not to be stored by caches.
QByteArray httpAnswer(int status, const QByteArray& contentType, const QByteArray& body);

class BoundedTcpServer : public QTcpServer {
    Q_OBJECT

public:
    explicit BoundedTcpServer(const ConnectionLimits& limits, QObject* parent = nullptr);
    ~BoundedTcpServer() override;

    // Connections accepted and not yet closed.
    int openConnections() const;
    // The receiver of bodies for every connection; nullptr leaves all requests to the HTTP server.
    void setBodyReceiver(BodyReceiver* receiver);

protected:
    void incomingConnection(qintptr handle) override;

private:
    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionCounts> m_counts;
};

}  // namespace zoravi::service
