// A scripted HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS: answers by route or through a handler, can
// delay, chunk, cut short, redirect, hold back or never answer, and records every request (method, path, query,
// headers, body, multipart parts) with counts of requests in flight.
#pragma once

#include "support/hang_guard.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QSslServer;

namespace zoravi::test {

struct TestCertificates;

struct MultipartPart {
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray name;                        // Content-Disposition parameters, quotes removed
    QByteArray filename;
    QByteArray body;
};

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QByteArray path;  // target without its query, still encoded
    QUrlQuery query;
    QList<MultipartPart> parts;  // multipart/form-data bodies only
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool hold = false;  // keep the request open until releaseHeld()
    int delayMs = 0;    // wait this long before the status line
    // Body in chunked transfer coding, pieces of this many bytes (0: a Content-Length body).
    int chunkSize = 0;
    int chunkIntervalMs = 0;  // pause between body pieces
    // Announce the whole body but send only this many bytes of it, then close (-1: the whole body).
    qsizetype closeAfterBodyBytes = -1;
    bool neverAnswer = false;  // never answer, never released; the connection stays open
    bool dropConnection = false;  // close the connection without answering (after delayMs)
    // A chunked body that never ends: pieces of chunkSize bytes (64 KiB when 0) cut from body, again and again, as
    // fast as the client reads them, until it closes the connection.
    bool endless = false;

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse redirect(int status, const QByteArray& location);
    // A JSON body of exactly size bytes: {"success":true,"data":{},"pad":"xxx…"} (size must be at least 40).
    static HttpResponse paddedJson(qsizetype size);
    static HttpResponse dropped();
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    bool listen();
    // Serves https with the server certificate of certificates (its CA is what a client must trust).
    bool listenTls(const TestCertificates& certificates);
    QUrl baseUrl() const;
    quint16 port() const;
    void setHandler(Handler handler);
    // Answers method and path (without query) with response; routes come before the handler.
    void route(const QByteArray& method, const QByteArray& path, const HttpResponse& response);
    void route(const QByteArray& method, const QByteArray& path, Handler handler);

    const QList<HttpRequest>& requests() const { return m_requests; }
    QList<HttpRequest> requestsTo(const QByteArray& path) const;
    // Spins the event loop until `count` requests arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = zoravi::test::HangGuardMs);
    int heldCount() const { return int(m_held.size()); }
    // Answers the oldest held requests (all when count < 0) with the response that was held.
    void releaseHeld(int count = -1);

    // Requests received and not yet answered in full; the most at any one time; connections accepted.
    int inFlight() const { return m_inFlight; }
    int maxInFlight() const { return m_maxInFlight; }
    int connectionCount() const { return m_connectionCount; }
    // Connections open now, and those of them whose request is never answered.
    int openConnections() const { return int(m_connections.size()); }
    int silentConnections() const { return int(m_silent.size()); }

signals:
    void requestReceived(const zoravi::test::HttpRequest& request);
    void connectionClosed();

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
    void respond(QTcpSocket* socket, const HttpResponse& response);
    void writeResponse(QTcpSocket* socket, const HttpResponse& response);
    void answered();
    HttpResponse dispatch(const HttpRequest& request);

    std::unique_ptr<QTcpServer> m_server;
    Handler m_handler;
    QHash<QByteArray, Handler> m_routes;  // "METHOD path"
    QHash<QTcpSocket*, Connection> m_connections;
    QList<HttpRequest> m_requests;
    QList<Held> m_held;
    QSet<QTcpSocket*> m_silent;
    int m_inFlight = 0;
    int m_maxInFlight = 0;
    int m_connectionCount = 0;
};

}  // namespace zoravi::test
