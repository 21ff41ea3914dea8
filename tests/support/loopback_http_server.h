// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request, answers through a handler, and can hold
// answers back to keep requests in flight.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace zoravi::test {

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool hold = false;  // keep the request open until releaseHeld()
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    bool listen();
    QUrl baseUrl() const;
    void setHandler(Handler handler);

    const QList<HttpRequest>& requests() const { return m_requests; }
    // Spins the event loop until `count` requests arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = 5000);
    int heldCount() const { return int(m_held.size()); }
    // Answers the oldest held requests (all when count < 0) with the response that was held.
    void releaseHeld(int count = -1);

signals:
    void requestReceived(const zoravi::test::HttpRequest& request);

private:
    struct Connection {
        QByteArray buffer;
    };
    struct Held {
        QPointer<QTcpSocket> socket;
        HttpResponse response;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    static void writeResponse(QTcpSocket* socket, const HttpResponse& response);

    QTcpServer m_server;
    Handler m_handler;
    QHash<QTcpSocket*, Connection> m_connections;
    QList<HttpRequest> m_requests;
    QList<Held> m_held;
};

}  // namespace zoravi::test
