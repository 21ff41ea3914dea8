#include "service/routes/object_reader.h"

#include "service/http/bounded_tcp_server.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <pthread.h>

#include <sys/sendfile.h>

namespace zoravi::service {

ObjectReader::ObjectReader(QList<ObjectPiece> pieces, qint64 start, qint64 length, QObject* parent)
    : QIODevice(parent)
    , m_pieces(std::move(pieces))
{
    qint64 total = 0;
    for (const ObjectPiece& piece : std::as_const(m_pieces))
        total += piece.size;
    m_start = std::clamp<qint64>(start, 0, total);
    m_end = m_start + std::clamp<qint64>(length, 0, total - m_start);
}

qint64 ObjectReader::size() const
{
    return m_end - m_start;
}

bool ObjectReader::pieceAt(qint64 at, qint64* within, qint64* left)
{
    if (at >= m_end)
        return false;
    int index = 0;
    qint64 pieceStart = 0;
    while (index < m_pieces.size() && pieceStart + m_pieces.at(index).size <= at)
        pieceStart += m_pieces.at(index++).size;
    if (index >= m_pieces.size())
        return false;
    if (m_open != index) {
        m_file.close();
        m_file.setFileName(m_pieces.at(index).path);
        m_open = -1;
        // A piece shorter than recorded would shift every later byte: refuse it rather than serve wrong data.
        if (!m_file.open(QIODevice::ReadOnly) || m_file.size() != m_pieces.at(index).size)
            return false;
        m_open = index;
    }
    *within = at - pieceStart;
    *left = std::min(m_pieces.at(index).size - *within, m_end - at);
    return true;
}

qint64 ObjectReader::readData(char* data, qint64 maxSize)
{
    const qint64 at = m_start + pos();
    if (at >= m_end || maxSize <= 0)
        return at >= m_end ? -1 : 0;
    qint64 within = 0;
    qint64 left = 0;
    if (!pieceAt(at, &within, &left))
        return -1;
    if (m_file.pos() != within && !m_file.seek(within))
        return -1;
    const qint64 got = m_file.read(data, std::min(maxSize, left));
    return got > 0 ? got : -1;
}

namespace {

// SIGPIPE held back on this thread while sending to a socket whose client may have gone: sendfile, unlike Qt's
// own sends, cannot ask for none, and its default action ends the process. A SIGPIPE raised meanwhile is taken.
class NoPipeSignal {
public:
    NoPipeSignal()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~NoPipeSignal()
    {
        if (!m_wasPending) {
            const timespec none {};
            while (sigtimedwait(&m_pipe, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    NoPipeSignal(const NoPipeSignal&) = delete;
    NoPipeSignal& operator=(const NoPipeSignal&) = delete;

private:
    sigset_t m_pipe {};
    sigset_t m_previous {};
    bool m_wasPending = false;
};

}  // namespace

qint64 ObjectReader::sendTo(int socket, qint64 maxBytes)
{
    const NoPipeSignal noPipeSignal;
    qint64 sent = 0;
    while (sent < maxBytes) {
        qint64 within = 0;
        qint64 left = 0;
        if (!pieceAt(m_start + pos(), &within, &left))
            return -1;
        off_t offset = off_t(within);
        const ssize_t n = ::sendfile(socket, m_file.handle(), &offset, size_t(std::min(maxBytes - sent, left)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A file that ends early (n == 0) is a failure too: the announced length cannot be kept.
        if (n <= 0)
            return -1;
        sent += n;
        seek(pos() + n);
    }
    return sent;
}

namespace {

constexpr qint64 StreamPiece = 1024 * 1024;
constexpr qint64 StreamAhead = 4 * StreamPiece;
// Sent by sendfile in one turn of the event loop at most, so that other connections take their turns too.
constexpr qint64 DirectTurn = 8 * StreamPiece;

}  // namespace

void ObjectStreamer::start(QHttpServerResponder&& responder, QHttpServerResponder::StatusCode status,
                           const QList<std::pair<QByteArray, QByteArray>>& headers, std::unique_ptr<ObjectReader> reader)
{
    QTcpSocket* socket = responder.socket();
    if (!socket)
        return;
    responder.writeStatusLine(status);
    for (const auto& [name, value] : headers)
        responder.writeHeader(name, value);
    responder.writeHeader("Content-Length", QByteArray::number(reader->size()));
    auto* streamer = new ObjectStreamer(std::move(responder), std::move(reader));
    streamer->setParent(socket);
    // TLS encrypts in the process: its bytes go through the socket.
    streamer->m_direct = !qobject_cast<QSslSocket*>(socket);
    connect(socket, &QTcpSocket::bytesWritten, streamer, &ObjectStreamer::pump);
    // The descriptor is about to go: nothing may watch it any longer.
    connect(socket, &QIODevice::aboutToClose, streamer, &ObjectStreamer::finish);
    streamer->pump();
}

ObjectStreamer::ObjectStreamer(QHttpServerResponder&& responder, std::unique_ptr<ObjectReader> reader)
    : m_responder(std::move(responder))
    , m_socket(m_responder.socket())
    , m_reader(std::move(reader))
    , m_left(m_reader->size())
{
}

void ObjectStreamer::finish()
{
    // Only our own connections: disconnecting everything would tell the connection layer the server gave up.
    if (m_socket) {
        disconnect(m_socket, &QTcpSocket::bytesWritten, this, nullptr);
        disconnect(m_socket, &QIODevice::aboutToClose, this, nullptr);
    }
    if (m_writable)
        m_writable->setEnabled(false);
    deleteLater();
}

void ObjectStreamer::pump()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        finish();
        return;
    }
    if (!m_headEnded) {
        m_responder.writeBody("", 0);
        m_headEnded = true;
    }
    if (m_left == 0) {
        finish();
        return;
    }
    if (m_direct) {
        pumpDirect();
        return;
    }
    while (m_left > 0 && m_socket->bytesToWrite() < StreamAhead) {
        const QByteArray piece = m_reader->read(std::min(m_left, StreamPiece));
        if (piece.isEmpty()) {
            // A part file that cannot be read: the announced length cannot be kept, so the connection ends.
            m_socket->abort();
            finish();
            return;
        }
        m_responder.writeBody(piece);
        m_left -= piece.size();
    }
    if (m_left == 0)
        finish();
}

void ObjectStreamer::pumpDirect()
{
    if (!m_writable) {
        // The head goes out through the socket first; its bytesWritten brings us back, perhaps from within flush().
        if (m_socket->bytesToWrite() > 0)
            m_socket->flush();
        if (m_writable || m_socket->bytesToWrite() > 0)
            return;
        m_writable = new QSocketNotifier(m_socket->socketDescriptor(), QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, &ObjectStreamer::pump);
        sentAside(m_socket, 0);
    }
    const qint64 sent = m_reader->sendTo(int(m_socket->socketDescriptor()), std::min(m_left, DirectTurn));
    if (sent < 0) {
        // A part file that cannot be read or a connection that failed: the announced length cannot be kept.
        m_socket->abort();
        finish();
        return;
    }
    m_left -= sent;
    if (sent > 0)
        sentAside(m_socket, sent);
    if (m_left == 0) {
        finish();
        return;
    }
    // Level-triggered: a socket that still takes more is announced again on the next turn.
    m_writable->setEnabled(true);
}

}  // namespace zoravi::service
