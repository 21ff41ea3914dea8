/*
 * Runs a scriptable HTTP or HTTPS server on the loopback interface, inside the test's own event
 * loop. Bytes collect in a buffer per connection until a whole request is there; it is then
 * parsed, recorded, announced by a signal and matched to a route or the fallback handler. The
 * chosen response decides whether the answer goes out now, later, on release, in pieces or not at
 * all. A counter of requests in flight rises before dispatch and falls once an answer is finished
 * or its socket is gone. The code needs a running event loop, and sockets must go before the state
 * their callbacks use.
 */
#include "support/loopback_http_server.h"

#include "support/test_certificates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslServer>
#include <QTest>
#include <QTimer>

#include <utility>

namespace zoravi::test {
namespace {

// Lines are split at the line feed, so trimming also removes the carriage return. Names are
// lower-cased for lookup, a repeated header keeps its last value, and lines without a name before
// the colon are skipped.
QHash<QByteArray, QByteArray> parseHeaders(const QList<QByteArray>& lines, qsizetype from)
{
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = from; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    return headers;
}

QByteArray parameter(const QByteArray& header, const QByteArray& name)
{
    for (QByteArray item : header.split(';')) {
        item = item.trimmed();
        // Matching at the start of the item keeps name= from finding filename=.
        if (!item.startsWith(name + '='))
            continue;
        QByteArray value = item.mid(name.size() + 1);
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

// Returns the parts read so far when it meets the closing delimiter or a malformed part.
QList<MultipartPart> parseMultipart(const QByteArray& contentType, const QByteArray& body)
{
    if (!contentType.startsWith("multipart/"))
        return {};
    const QByteArray boundary = parameter(contentType, "boundary");
    if (boundary.isEmpty())
        return {};
    const QByteArray delimiter = "--" + boundary;
    QList<MultipartPart> parts;
    qsizetype at = body.indexOf(delimiter);
    while (at >= 0) {
        at += delimiter.size();
        if (body.mid(at, 2) == "--")
            break;
        const qsizetype headStart = at + 2;  // after CRLF
        const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
        // The line break before a delimiter belongs to the delimiter, so it is not counted in the
        // part's body.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headStart);
        if (headEnd < 0 || next < 0 || headEnd > next)
            break;
        MultipartPart part;
        part.headers = parseHeaders(body.mid(headStart, headEnd - headStart).split('\n'), 0);
        const QByteArray disposition = part.headers.value("content-disposition");
        part.name = parameter(disposition, "name");
        part.filename = parameter(disposition, "filename");
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        // Skips that line break, so that at points to the delimiter again, as the loop expects.
        at = next + 2;
    }
    return parts;
}

// Decodes a chunked request body; false while incomplete. consumed is what the body took from the buffer.
bool decodeChunked(const QByteArray& buffer, qsizetype from, QByteArray* body, qsizetype* consumed)
{
    // Decoding starts afresh on each call, so nothing is remembered between reads. For "4",
    // "Wiki", "0" and an empty line, each ending in CRLF, consumed is 3 + 6 + 3 + 2 = 14.
    qsizetype at = from;
    body->clear();
    for (;;) {
        const qsizetype lineEnd = buffer.indexOf("\r\n", at);
        if (lineEnd < 0)
            return false;
        bool ok = false;
        // The size is hexadecimal, and anything after a semicolon is dropped. A size that cannot
        // be read also counts as incomplete.
        const qsizetype size = buffer.mid(at, lineEnd - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok)
            return false;
        at = lineEnd + 2;
        if (size == 0) {
            const qsizetype end = buffer.indexOf("\r\n", at);
            if (end < 0)
                return false;
            *consumed = end + 2 - from;
            return true;
        }
        // The chunk counts only when its closing CRLF has arrived too.
        if (buffer.size() < at + size + 2)
            return false;
        body->append(buffer.mid(at, size));
        at += size + 2;
    }
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Writes a response's body pieces, pausing between them when asked, and reports once when done or when the
// connection went away first (it lives as the socket's child).
class PieceWriter : public QObject {
public:
    PieceWriter(QTcpSocket* socket, QList<QByteArray> pieces, int intervalMs, bool closeAfter, std::function<void()> done)
        : QObject(socket), m_socket(socket), m_pieces(std::move(pieces)), m_intervalMs(intervalMs),
          m_closeAfter(closeAfter), m_done(std::move(done))
    {
        // Writing starts in the constructor, and without pauses it also finishes there;
        // deleteLater makes that possible.
        next();
    }
    // Covers the socket being deleted between two pieces: the request is still reported as
    // finished.
    ~PieceWriter() override { report(); }

private:
    void next()
    {
        while (m_index < m_pieces.size()) {
            m_socket->write(m_pieces[m_index++]);
            if (m_intervalMs > 0 && m_index < m_pieces.size()) {
                // The writer is the timer's context, so a pending pause is dropped when the writer
                // is destroyed.
                QTimer::singleShot(m_intervalMs, this, [this] { next(); });
                return;
            }
        }
        report();
        // disconnectFromHost first sends what is still waiting in the socket, so the pieces
        // written above are not lost.
        if (m_closeAfter)
            m_socket->disconnectFromHost();
        deleteLater();
    }

    void report()
    {
        if (m_done)
            std::exchange(m_done, nullptr)();
    }

    QTcpSocket* m_socket;
    QList<QByteArray> m_pieces;
    qsizetype m_index = 0;
    int m_intervalMs;
    bool m_closeAfter;
    std::function<void()> m_done;
};

}  // namespace

HttpResponse HttpResponse::json(int status, const QByteArray& body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

HttpResponse HttpResponse::redirect(int status, const QByteArray& location)
{
    HttpResponse response = json(status, R"({"success":true,"data":{}})");
    response.headers.append({ "Location", location });
    return response;
}

HttpResponse HttpResponse::dropped()
{
    HttpResponse response;
    response.dropConnection = true;
    return response;
}

// The JSON around the padding takes 33 + 2 = 35 bytes: a size of 100 gets 65 filler characters,
// and a size below 35 still gives 35 bytes.
HttpResponse HttpResponse::paddedJson(qsizetype size)
{
    const QByteArray head = R"({"success":true,"data":{},"pad":")";
    const QByteArray tail = "\"}";
    return json(200, head + QByteArray(qMax<qsizetype>(0, size - head.size() - tail.size()), 'x') + tail);
}

LoopbackHttpServer::LoopbackHttpServer(QObject* parent)
    : QObject(parent)
    , m_handler([](const HttpRequest&) { return HttpResponse { 200, "application/json", "{}", {}, false }; })
{
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The sockets are the server's children; take them down while the connection table still exists.
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        // Without this, deleting the socket could run the disconnected handler, which changes the
        // table and emits a signal.
        socket->disconnect(this);
        delete socket;
    }
    m_server.reset();  // sockets waiting for deletion go now, while the counters still exist
}

bool LoopbackHttpServer::listen()
{
    m_server = std::make_unique<QTcpServer>();
    // For a TLS server this signal comes only after the handshake, when the socket is ready for
    // use.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so tests can run side by side; port() tells which
    // one it was.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

bool LoopbackHttpServer::listenTls(const TestCertificates& certificates)
{
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificates.server);
    configuration.setPrivateKey(certificates.serverKey);
    server->setSslConfiguration(configuration);
    m_server = std::move(server);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::onNewConnection);
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QUrl LoopbackHttpServer::baseUrl() const
{
    // The scheme follows from the type of the server that was created. Before listening there is
    // none, which gives http and port 0.
    const bool tls = qobject_cast<QSslServer*>(m_server.get()) != nullptr;
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(port()));
}

void LoopbackHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void LoopbackHttpServer::route(const QByteArray& method, const QByteArray& path, const HttpResponse& response)
{
    route(method, path, [response](const HttpRequest&) { return response; });
}

void LoopbackHttpServer::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    // The key is the method, a space and the path without a query. Registering the same pair again
    // replaces the earlier handler.
    m_routes.insert(method + ' ' + path, std::move(handler));
}

QList<HttpRequest> LoopbackHttpServer::requestsTo(const QByteArray& path) const
{
    QList<HttpRequest> matching;
    for (const HttpRequest& request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // qWait runs the event loop, which the server needs to receive anything. The count covers all
    // recorded requests, whether answered or not.
    while (m_requests.size() < count && !deadline.hasExpired())
        QTest::qWait(5);
    return m_requests.size() >= count;
}

void LoopbackHttpServer::releaseHeld(int count)
{
    // Releases the oldest first. A negative count never reaches 0, so it releases everything held.
    while (!m_held.isEmpty() && count != 0) {
        Held held = m_held.takeFirst();
        // Otherwise respond would put the answer straight back into the queue. A delay in the
        // response still applies.
        held.response.hold = false;
        if (held.socket)
            respond(held.socket, held.response);
        else
            answered();
        --count;
    }
}

void LoopbackHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        ++m_connectionCount;
        m_connections.insert(socket, Connection {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            m_silent.remove(socket);
            socket->deleteLater();
            emit connectionClosed();
        });
        // Data that came before readyRead was connected would raise no new signal, so it is read
        // here.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

// An exact route wins over the general handler.
HttpResponse LoopbackHttpServer::dispatch(const HttpRequest& request)
{
    const auto route = m_routes.constFind(request.method + ' ' + request.path);
    return route != m_routes.constEnd() ? (*route)(request) : m_handler(request);
}

void LoopbackHttpServer::onReadyRead(QTcpSocket* socket)
{
    Connection& connection = m_connections[socket];
    connection.buffer += socket->readAll();
    // Loops because one read may bring several requests. An incomplete one leaves the buffer as it
    // is and is parsed again from its start when more data comes.
    for (;;) {
        const qsizetype headerEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
        HttpRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.headers = parseHeaders(lines, 1);
        qsizetype consumed = 0;
        // Chunked coding takes precedence over a Content-Length header. Without either, the length
        // reads as 0 and the body is empty.
        if (request.headers.value("transfer-encoding").toLower() == "chunked") {
            if (!decodeChunked(connection.buffer, headerEnd + 4, &request.body, &consumed))
                return;
        } else {
            consumed = request.headers.value("content-length").toLongLong();
            if (connection.buffer.size() < headerEnd + 4 + consumed)
                return;
            request.body = connection.buffer.mid(headerEnd + 4, consumed);
        }
        // Taken out before the request is dispatched, so the buffer then starts with the next one.
        connection.buffer.remove(0, headerEnd + 4 + consumed);
        const qsizetype question = request.target.indexOf('?');
        request.path = question < 0 ? request.target : request.target.left(question);
        if (question >= 0)
            request.query = QUrlQuery(QString::fromUtf8(request.target.mid(question + 1)));
        request.parts = parseMultipart(request.headers.value("content-type"), request.body);

        // Recorded and counted before dispatch, so a handler already finds its own request in the
        // list, and the peak includes requests that are held or delayed.
        m_requests.append(request);
        m_maxInFlight = qMax(m_maxInFlight, ++m_inFlight);
        emit requestReceived(request);
        respond(socket, dispatch(request));
    }
}

// The checks are in order of precedence: no answer, held, delayed, immediate. A request that is
// never answered stays counted as in flight.
void LoopbackHttpServer::respond(QTcpSocket* socket, const HttpResponse& response)
{
    if (response.neverAnswer) {
        m_silent.insert(socket);
        return;
    }
    if (response.hold) {
        m_held.append(Held { socket, response });
        return;
    }
    if (response.delayMs <= 0) {
        writeResponse(socket, response);
        return;
    }
    // The client may hang up during the delay, and the socket is then deleted. The guarded pointer
    // notices this, and the request is only counted as answered.
    QTimer::singleShot(response.delayMs, this, [this, socket = QPointer<QTcpSocket>(socket), response] {
        if (socket)
            writeResponse(socket, response);
        else
            answered();
    });
}

void LoopbackHttpServer::answered()
{
    m_inFlight = qMax(0, m_inFlight - 1);
}

void LoopbackHttpServer::writeResponse(QTcpSocket* socket, const HttpResponse& response)
{
    if (response.dropConnection) {
        // Later: the caller may still be reading this socket's buffer.
        QTimer::singleShot(0, socket, [socket] { socket->abort(); });
        answered();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    if (response.endless) {
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
        const qsizetype size = response.chunkSize > 0 ? response.chunkSize : 65536;
        // Repeats the body often enough and cuts it to size: 3 bytes for a size of 10 are repeated
        // 10 / 3 + 1 = 4 times, then cut from 12 to 10.
        QByteArray piece = response.body.isEmpty() ? QByteArray(size, ' ') : response.body.repeated(int(size / response.body.size() + 1)).left(size);
        piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        // Only ever a few pieces wait in the socket: the server's own memory stays flat however long it runs.
        const auto refill = [socket, piece] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * piece.size())
                socket->write(piece);
        };
        // Each time the socket has sent something it is topped up again, until it is no longer
        // connected.
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        return;
    }
    if (response.chunkSize > 0)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto& header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";

    // The body as the pieces that go out one after another.
    QList<QByteArray> pieces;
    const qsizetype sent = response.closeAfterBodyBytes >= 0 ? qMin(response.closeAfterBodyBytes, response.body.size())
                                                             : response.body.size();
    if (response.chunkSize > 0) {
        // A body of 10 bytes with a chunk size of 4 goes out as chunks of 4, 4 and 2.
        for (qsizetype at = 0; at < sent; at += response.chunkSize) {
            const QByteArray piece = response.body.mid(at, qMin<qsizetype>(response.chunkSize, sent - at));
            pieces.append(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        // A cut body gets no final chunk, so the client sees it as incomplete.
        if (response.closeAfterBodyBytes < 0)
            pieces.append("0\r\n\r\n");
    } else {
        // A body that is not chunked is a single piece, so the interval has no effect on it.
        pieces.append(response.body.left(sent));
    }
    socket->write(head);
    // The writer is owned by the socket and deletes itself when done. A limit of 0 body bytes
    // sends the head and then closes the connection.
    new PieceWriter(socket, pieces, response.chunkIntervalMs, response.closeAfterBodyBytes >= 0, [this] { answered(); });
}

}  // namespace zoravi::test
