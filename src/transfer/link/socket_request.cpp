#include "transfer/link/socket_request.h"

#include "platform/socket_direct_read.h"
#include "transfer/link/http_reply_reader.h"
#include "transfer/link/socket_io.h"

#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>
#include <limits>
#include <memory>

namespace zoravi::transfer {
namespace {

// The body goes to the socket a slice at a time, so that its buffer never holds a second copy of the whole part.
constexpr qsizetype SliceBytes = 1048576;
constexpr qint64 ReadPieceBytes = 65536;

// The idle limit and the clock it is measured on.
struct Idle {
    int limitMs;
    IdleClock now;
};

bool isHeaderText(QByteArrayView text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// The request line and headers, with a Content-Length when there is a body (bodySize >= 0); empty when a header
// would break the request's framing.
QByteArray requestHead(QByteArrayView method, const QNetworkRequest& request, qsizetype bodySize)
{
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head = method.toByteArray() + ' ' + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || !isHeaderText(name) || !isHeaderText(value))
            return {};
        head += name + ": " + value + "\r\n";
    }
    if (bodySize >= 0)
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    return head + "Connection: close\r\n\r\n";
}

qint64 unsentBytes(const QTcpSocket& socket, const QSslSocket* tls)
{
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

// Connected (and for https, the server's certificate verified): waits in the thread's own event loop, which a
// connection attempt survives, unlike the blocking waits ended by a short timeout.
bool openConnection(QTcpSocket& socket, QSslSocket* tls, const QUrl& url, const CancelFlag& cancel, const Idle& idle)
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
    const qint64 started = idle.now();
    QTimer tick;
    tick.setInterval(socketPollMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (cancelled(cancel) || idle.now() - started > idle.limitMs)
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
// unsent amount does not go down for longer than the idle limit. On plain TCP the body goes from its pieces straight
// into the socket once the head has left; TLS bytes must pass through the socket object to be encrypted.
bool writeBody(QTcpSocket& socket, const QSslSocket* tls, const QList<QByteArray>& body, const CancelFlag& cancel,
               const Idle& idle)
{
    const qintptr direct = tls ? -1 : socket.socketDescriptor();
    qsizetype piece = 0;
    qsizetype handed = 0;  // of the piece
    qint64 lowest = unsentBytes(socket, tls);
    qint64 moved = idle.now();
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
                moved = idle.now();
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
        if (socket.state() != QAbstractSocket::ConnectedState || idle.now() - moved > idle.limitMs)
            return false;
        if (direct >= 0 && unsentBytes(socket, tls) == 0)
            platform::waitWritable(direct, socketPollMs);
        else
            socket.waitForBytesWritten(socketPollMs);
        if (const qint64 pending = unsentBytes(socket, tls); pending < lowest) {
            lowest = pending;
            moved = idle.now();
        }
    }
}

// A socket for the URL's scheme, connected; null when the request may not be made, a header is unsafe (the
// request is then refused before connecting) or the connection or its TLS checks fail.
std::unique_ptr<QTcpSocket> openRequest(QNetworkRequest& request, QByteArrayView method, qsizetype bodySize,
                                        const CancelFlag& cancel, bool allowLoopbackHttp, const Idle& idle,
                                        const QSslConfiguration& tls)
{
    const QUrl url = request.url();
    if (!isRequestableUrl(url, allowLoopbackHttp) || cancelled(cancel))
        return {};
    addCommonHeaders(request);
    const QByteArray head = requestHead(method, request, bodySize);
    if (head.isEmpty())
        return {};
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
    if (!openConnection(*socket, tlsSocket, url, cancel, idle) || socket->write(head) != head.size())
        return {};
    return socket;
}

// Reads the reply up to its end into reader. Where the reader expects plain body bytes and body gives room for
// them, they go from the socket (on plain TCP from the kernel) straight there; other bytes pass through a piece.
HttpReplyReader::Step readReply(QTcpSocket& socket, HttpReplyReader& reader, HttpReplyReader::Step step,
                                ReplyBody* body, const CancelFlag& cancel, const Idle& idle)
{
    const qintptr direct = qobject_cast<QSslSocket*>(&socket) ? -1 : socket.socketDescriptor();
    QByteArray piece(ReadPieceBytes, Qt::Uninitialized);
    qint64 heard = idle.now();
    while (step == HttpReplyReader::Step::More) {
        if (cancelled(cancel))
            return HttpReplyReader::Step::Failed;
        const qint64 wanted = body ? reader.bodyBytesWanted() : 0;
        const std::span<char> room = wanted > 0 ? body->room() : std::span<char>();
        char* into = room.empty() ? piece.data() : room.data();
        const qint64 size = room.empty() ? std::min<qint64>(ReadPieceBytes, wanted > 0 ? wanted : ReadPieceBytes)
                                         : std::min<qint64>(qint64(room.size()), wanted);
        // What the socket object holds first: it is older than the kernel's bytes, and a reply sent just before
        // the close still counts.
        qint64 got = socket.read(into, size);
        bool ended = false;
        if (got <= 0 && direct >= 0) {
            const qint64 raw = platform::readAvailable(direct, into, size);
            got = std::max<qint64>(raw, 0);
            ended = raw < 0;
        }
        if (got > 0) {
            heard = idle.now();
            if (room.empty()) {
                step = reader.feed(QByteArrayView(into, got));
            } else {
                step = reader.tookBody(got);
                if (step != HttpReplyReader::Step::Failed && !body->took(got))
                    step = HttpReplyReader::Step::Failed;
            }
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState)
            return reader.end();
        if (idle.now() - heard > idle.limitMs)
            return HttpReplyReader::Step::Failed;
        // The socket object's own wait also makes it notice an end that the direct read met first.
        if (direct >= 0 && !ended && socket.bytesAvailable() == 0)
            platform::waitReadable(direct, socketPollMs);
        else
            socket.waitForReadyRead(socketPollMs);
    }
    return step;
}

HttpResult resultOf(const HttpReplyReader& reader, HttpReplyReader::Step step, const CancelFlag& cancel)
{
    HttpResult result;
    result.status = reader.status();
    if (step != HttpReplyReader::Step::Done)
        return result;
    result.body = reader.body();
    result.ok = !cancelled(cancel) && result.status >= 200 && result.status <= 299;
    return result;
}

}  // namespace

bool ReplyBody::take(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const std::span<char> space = room();
        if (space.empty())
            return false;
        const qsizetype n = std::min<qsizetype>(qsizetype(space.size()), bytes.size());
        std::memcpy(space.data(), bytes.data(), std::size_t(n));
        bytes = bytes.sliced(n);
        if (!took(n))
            return false;
    }
    return true;
}

HttpResult putOverSocket(QNetworkRequest request, const QList<QByteArray>& body, const CancelFlag& cancel,
                         bool allowLoopbackHttp, int idleLimitMs, const IdleClock& idleClock,
                         const QSslConfiguration& tls)
{
    const Idle idle { idleLimitMs, idleClockOrMonotonic(idleClock) };
    qsizetype bodySize = 0;
    for (const QByteArray& piece : body)
        bodySize += piece.size();
    const std::unique_ptr<QTcpSocket> socket =
        openRequest(request, "PUT", bodySize, cancel, allowLoopbackHttp, idle, tls);
    if (!socket)
        return {};
    HttpReplyReader reader(storeMaxBodyBytes);
    HttpReplyReader::Step step = HttpReplyReader::Step::More;
    if (!writeBody(*socket, qobject_cast<const QSslSocket*>(socket.get()), body, cancel, idle)) {
        // A server may answer before it has read the whole body and close: what arrived is its answer.
        if (cancelled(cancel))
            return {};
        step = reader.feed(socket->readAll());
        if (step == HttpReplyReader::Step::More)
            step = reader.end();
    }
    step = readReply(*socket, reader, step, nullptr, cancel, idle);
    return resultOf(reader, step, cancel);
}

HttpResult getOverSocket(QNetworkRequest request, ReplyBody& body, const CancelFlag& cancel, bool allowLoopbackHttp,
                         int idleLimitMs, const IdleClock& idleClock, const QSslConfiguration& tls)
{
    const Idle idle { idleLimitMs, idleClockOrMonotonic(idleClock) };
    const std::unique_ptr<QTcpSocket> socket =
        openRequest(request, "GET", -1, cancel, allowLoopbackHttp, idle, tls);
    if (!socket)
        return {};
    // Bytes that arrive with the head, or in chunked coding, are copied into the body's room.
    HttpReplyReader reader(std::numeric_limits<qsizetype>::max(),
                           [&body](QByteArrayView bytes) { return body.take(bytes); });
    // The head handed to the operating system before reading: direct reads never flush the socket object.
    if (!writeBody(*socket, qobject_cast<const QSslSocket*>(socket.get()), {}, cancel, idle))
        return {};
    const HttpReplyReader::Step step =
        readReply(*socket, reader, HttpReplyReader::Step::More, &body, cancel, idle);
    return resultOf(reader, step, cancel);
}

}  // namespace zoravi::transfer
