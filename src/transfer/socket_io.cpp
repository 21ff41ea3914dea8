/*
 * Blocking reads and writes on a Qt socket, done in short waits so that a cancellation is noticed
 * soon. The idle limit restarts with progress, so a slow but moving transfer goes on, while the
 * deadline of a read caps it as a whole.
 */
#include "transfer/socket_io.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>

namespace zoravi::transfer {
namespace {

// With TLS, bytes leave the plain buffer for the encrypted one before they reach the system, so
// both are counted.
qint64 pendingBytes(QTcpSocket& socket, const QSslSocket* tls)
{
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

}  // namespace

bool readExact(QTcpSocket& socket, QByteArray& out, qint64 count, const CancelFlag& cancel, int idleLimitMs,
               QDeadlineTimer deadline)
{
    out.clear();
    if (count < 0 || count > maxReadSize)
        return false;
    out.reserve(count);
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (cancelled(cancel))
            return false;
        if (out.size() == count)
            return true;
        // Read what is buffered before looking at the state: bytes sent just before a close still count.
        const QByteArray piece = socket.read(count - out.size());
        if (!piece.isEmpty()) {
            out += piece;
            idle.restart();
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState || idle.elapsed() > idleLimitMs
            || deadline.hasExpired())
            return false;
        socket.waitForReadyRead(socketPollMs);
    }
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
        // Only a new low is progress: encryption adds bytes, so 1000 pending may first grow to
        // 1029 without anything having been sent.
        if (pending < lowest) {
            lowest = pending;
            idle.restart();
        }
        // Checked before the socket state, so a connection that closes right after taking the last
        // byte still counts as success.
        if (lowest == 0)
            continue;
        if (socket.state() != QAbstractSocket::ConnectedState || idle.elapsed() > idleLimitMs)
            return false;
    }
}

}  // namespace zoravi::transfer
