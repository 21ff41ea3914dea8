#include "transfer/link/socket_io.h"

#include "platform/socket_direct_read.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>

namespace zoravi::transfer {
namespace {

qint64 pendingBytes(QTcpSocket& socket, const QSslSocket* tls)
{
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

}  // namespace

bool readExactUntil(QTcpSocket& socket, QByteArray& out, qint64 count, const StopTest& stopped, int idleLimitMs,
                    QDeadlineTimer deadline)
{
    // Emptied but not freed: a reader that passes the same buffer for every frame keeps one allocation.
    out.resize(0);
    if (count < 0 || count > maxReadSize)
        return false;
    if (out.capacity() < count)
        out.reserve(count);
    out.resize(count);
    qint64 received = 0;
    const auto finish = [&](bool ok) {
        out.resize(received);
        return ok;
    };
    // On plain TCP, once the socket object's buffer is empty, bytes go from the kernel straight into out: a frame
    // is copied once instead of twice. TLS bytes must pass through the socket object to be decrypted.
    const qintptr direct = qobject_cast<QSslSocket*>(&socket) ? -1 : socket.socketDescriptor();
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (stopped())
            return finish(false);
        if (received == count)
            return true;
        // Read what is buffered before looking at the state: bytes sent just before a close still count. The
        // socket object's buffer holds older bytes than the kernel's, so it is always emptied first.
        qint64 got = socket.read(out.data() + received, count - received);
        bool ended = false;
        if (got <= 0 && direct >= 0) {
            const qint64 raw = platform::readAvailable(direct, out.data() + received, count - received);
            got = qMax<qint64>(raw, 0);
            ended = raw < 0;
        }
        if (got > 0) {
            received += got;
            idle.restart();
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState || idle.elapsed() > idleLimitMs
            || deadline.hasExpired())
            return finish(false);
        // The socket object's own wait also makes it notice an end or error that the direct read met first, so
        // its state and error stay what callers report.
        if (direct >= 0 && !ended)
            platform::waitReadable(direct, socketPollMs);
        else
            socket.waitForReadyRead(socketPollMs);
    }
}

bool readExact(QTcpSocket& socket, QByteArray& out, qint64 count, const CancelFlag& cancel, int idleLimitMs,
               QDeadlineTimer deadline)
{
    return readExactUntil(socket, out, count, [&cancel] { return cancelled(cancel); }, idleLimitMs, deadline);
}

bool writeAll(QTcpSocket& socket, const QByteArray& data, const CancelFlag& cancel, int idleLimitMs)
{
    if (socket.write(data) != data.size())
        return false;
    const auto* tls = qobject_cast<const QSslSocket*>(&socket);
    qint64 lowest = pendingBytes(socket, tls);
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (cancelled(cancel))
            return false;
        if (lowest == 0)
            return true;
        socket.waitForBytesWritten(socketPollMs);
        const qint64 pending = pendingBytes(socket, tls);
        if (pending < lowest) {
            lowest = pending;
            idle.restart();
        }
        if (lowest == 0)
            continue;
        if (socket.state() != QAbstractSocket::ConnectedState || idle.elapsed() > idleLimitMs)
            return false;
    }
}

}  // namespace zoravi::transfer
