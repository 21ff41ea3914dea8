#include "transfer/link/socket_put.h"

#include "platform/socket_direct_read.h"
#include "transfer/link/http_reply_reader.h"
#include "transfer/link/socket_io.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace zoravi::transfer {
namespace {

// The body goes to the socket a slice at a time, so that its buffer never holds a second copy of the whole part.
constexpr qsizetype SliceBytes = 1048576;
constexpr qint64 ReadPieceBytes = 65536;

bool isHeaderText(QByteArrayView text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// The request line and headers; empty when a header would break the request's framing.
QByteArray requestHead(const QNetworkRequest& request, qsizetype bodySize)
{
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || !isHeaderText(name) || !isHeaderText(value))
            return {};
        head += name + ": " + value + "\r\n";
    }
    return head + "Content-Length: " + QByteArray::number(bodySize) + "\r\nConnection: close\r\n\r\n";
}

qint64 unsentBytes(const QTcpSocket& socket, const QSslSocket* tls)
{
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

// Connected (and for https, the server's certificate verified): waits in the thread's own event loop, which a
// connection attempt survives, unlike the blocking waits ended by a short timeout.
bool openConnection(QTcpSocket& socket, QSslSocket* tls, const QUrl& url, const CancelFlag& cancel, int idleLimitMs)
{
    QEventLoop loop;
    bool ready = false;
    const auto readyNow = [&] {
        ready = true;
        loop.quit();
    };
    if (tls)
        QObject::connect(tls, &QSslSocket::encrypted, &loop, readyNow);
    else
        QObject::connect(&socket, &QTcpSocket::connected, &loop, readyNow);
    QObject::connect(&socket, &QAbstractSocket::stateChanged, &loop, [&loop](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            loop.quit();
    });
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    tick.setInterval(socketPollMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (cancelled(cancel) || waited.elapsed() > idleLimitMs)
            loop.quit();
    });
    tick.start();
    const QString host = url.host(QUrl::FullyDecoded);
    if (tls)
        tls->connectToHostEncrypted(host, quint16(url.port(443)));
    else
        socket.connectToHost(host, quint16(url.port(80)));
    if (!ready && socket.state() != QAbstractSocket::UnconnectedState)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return ready && !cancelled(cancel) && socket.state() == QAbstractSocket::ConnectedState;
}

// Every byte of the body handed to the operating system; false when the connection drops, the flag is set or the
// unsent amount does not go down for longer than idleLimitMs. On plain TCP the body goes from its pieces straight
// into the socket once the head has left; TLS bytes must pass through the socket object to be encrypted.
bool writeBody(QTcpSocket& socket, const QSslSocket* tls, const QList<QByteArray>& body, const CancelFlag& cancel,
               int idleLimitMs)
{
    const qintptr direct = tls ? -1 : socket.socketDescriptor();
    qsizetype piece = 0;
    qsizetype handed = 0;  // of the piece
    qint64 lowest = unsentBytes(socket, tls);
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (cancelled(cancel))
            return false;
        while (piece < body.size() && unsentBytes(socket, tls) < (direct >= 0 ? 1 : SliceBytes)) {
            const QByteArray& bytes = body.at(piece);
            const qsizetype n = std::min(SliceBytes, bytes.size() - handed);
            const qint64 written = direct >= 0 ? platform::writeAvailable(direct, bytes.constData() + handed, n)
                                               : socket.write(bytes.constData() + handed, n);
            if (written < 0 || (direct < 0 && written != n))
                return false;
            if (written > 0 || n == 0)
                idle.restart();
            handed += qsizetype(written);
            if (handed == bytes.size()) {
                ++piece;
                handed = 0;
            }
            lowest = unsentBytes(socket, tls);
            if (written < n)
                break;
        }
        if (piece == body.size() && unsentBytes(socket, tls) == 0)
            return true;
        if (socket.state() != QAbstractSocket::ConnectedState || idle.elapsed() > idleLimitMs)
            return false;
        if (direct >= 0 && unsentBytes(socket, tls) == 0)
            platform::waitWritable(direct, socketPollMs);
        else
            socket.waitForBytesWritten(socketPollMs);
        if (const qint64 pending = unsentBytes(socket, tls); pending < lowest) {
            lowest = pending;
            idle.restart();
        }
    }
}

}  // namespace

HttpResult putOverSocket(QNetworkRequest request, const QList<QByteArray>& body, const CancelFlag& cancel,
                         bool allowLoopbackHttp, int idleLimitMs, const QSslConfiguration& tls)
{
    HttpResult result;
    const QUrl url = request.url();
    if (!isRequestableUrl(url, allowLoopbackHttp) || cancelled(cancel))
        return result;
    addCommonHeaders(request);
    qsizetype bodySize = 0;
    for (const QByteArray& piece : body)
        bodySize += piece.size();
    const QByteArray head = requestHead(request, bodySize);
    if (head.isEmpty())
        return result;

    std::unique_ptr<QTcpSocket> socket;
    QSslSocket* tlsSocket = nullptr;
    if (url.scheme() == QLatin1String("https")) {
        auto encrypted = std::make_unique<QSslSocket>();
        encrypted->setSslConfiguration(tls);
        tlsSocket = encrypted.get();
        socket = std::move(encrypted);
    } else {
        socket = std::make_unique<QTcpSocket>();
    }
    if (!openConnection(*socket, tlsSocket, url, cancel, idleLimitMs) || socket->write(head) != head.size())
        return result;

    HttpReplyReader reader(storeMaxBodyBytes);
    HttpReplyReader::Step step = HttpReplyReader::Step::More;
    if (!writeBody(*socket, tlsSocket, body, cancel, idleLimitMs)) {
        // A server may answer before it has read the whole body and close: what arrived is its answer.
        if (cancelled(cancel))
            return result;
        step = reader.feed(socket->readAll());
        if (step == HttpReplyReader::Step::More)
            step = reader.end();
    }
    QElapsedTimer idle;
    idle.start();
    while (step == HttpReplyReader::Step::More) {
        if (cancelled(cancel))
            return result;
        // What is buffered first: a reply sent just before the close still counts.
        const QByteArray piece = socket->read(ReadPieceBytes);
        if (!piece.isEmpty()) {
            idle.restart();
            step = reader.feed(piece);
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            step = reader.end();
            break;
        }
        if (idle.elapsed() > idleLimitMs)
            break;
        socket->waitForReadyRead(socketPollMs);
    }
    result.status = reader.status();
    if (step != HttpReplyReader::Step::Done)
        return result;
    result.body = reader.body();
    result.ok = !cancelled(cancel) && result.status >= 200 && result.status <= 299;
    return result;
}

}  // namespace zoravi::transfer
