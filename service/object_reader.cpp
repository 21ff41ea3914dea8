/*
 * Presents a byte range of an object stored as several files as one readable device, and sends
 * such a range as an HTTP response without loading it whole. ObjectReader maps its position to a
 * piece and keeps one piece file open at a time. ObjectStreamer writes the head, then pulls from
 * the reader whenever the socket has drained enough, and deletes itself when all is queued or the
 * transfer fails.
 */
#include "service/object_reader.h"

#include <QTcpSocket>

#include <algorithm>

namespace zoravi::service {

ObjectReader::ObjectReader(QList<ObjectPiece> pieces, qint64 start, qint64 length, QObject* parent)
    : QIODevice(parent)
    , m_pieces(std::move(pieces))
{
    qint64 total = 0;
    for (const ObjectPiece& piece : std::as_const(m_pieces))
        total += piece.size;
    // An excessive range is cut, not refused: with 100 bytes in all, start 90 and length 50 give
    // 90 to 100, a size of 10.
    m_start = std::clamp<qint64>(start, 0, total);
    m_end = m_start + std::clamp<qint64>(length, 0, total - m_start);
}

qint64 ObjectReader::size() const
{
    return m_end - m_start;
}

qint64 ObjectReader::readData(char* data, qint64 maxSize)
{
    // pos() counts from the start of the range, while at is an offset into the whole object.
    const qint64 at = m_start + pos();
    if (at >= m_end || maxSize <= 0)
        return at >= m_end ? -1 : 0;
    int index = 0;
    qint64 pieceStart = 0;
    // With "<=" a position on a boundary belongs to the next piece and empty pieces are stepped
    // over: for sizes 10, 0, 5 and at = 10 the loop stops at index 2 with pieceStart 10.
    while (index < m_pieces.size() && pieceStart + m_pieces.at(index).size <= at)
        pieceStart += m_pieces.at(index++).size;
    if (index >= m_pieces.size())
        return -1;
    if (m_open != index) {
        m_file.close();
        m_file.setFileName(m_pieces.at(index).path);
        // Reset before opening, so a piece that failed is opened and checked again on the next
        // call.
        m_open = -1;
        // A piece shorter than recorded would shift every later byte: refuse it rather than serve wrong data.
        if (!m_file.open(QIODevice::ReadOnly) || m_file.size() != m_pieces.at(index).size)
            return -1;
        m_open = index;
    }
    const qint64 within = at - pieceStart;
    if (m_file.pos() != within && !m_file.seek(within))
        return -1;
    // One call never crosses into the next piece; the following call opens that one.
    const qint64 want = std::min({ maxSize, m_pieces.at(index).size - within, m_end - at });
    const qint64 got = m_file.read(data, want);
    return got > 0 ? got : -1;
}

namespace {

// Reading goes on while less than 4 MiB waits in the socket, so with 1 MiB pieces about 5 MiB at
// most is held per response.
constexpr qint64 StreamPiece = 1024 * 1024;
constexpr qint64 StreamAhead = 4 * StreamPiece;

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
    // Must be read before the reader is moved into the streamer. It also fixes how many bytes
    // pump() has to deliver.
    responder.writeHeader("Content-Length", QByteArray::number(reader->size()));
    auto* streamer = new ObjectStreamer(std::move(responder), std::move(reader));
    // As a child of the socket, the streamer is destroyed with it if the connection goes away
    // first.
    streamer->setParent(socket);
    connect(socket, &QTcpSocket::bytesWritten, streamer, &ObjectStreamer::pump);
    streamer->pump();
}

ObjectStreamer::ObjectStreamer(QHttpServerResponder&& responder, std::unique_ptr<ObjectReader> reader)
    : m_responder(std::move(responder))
    , m_socket(m_responder.socket())
    , m_reader(std::move(reader))
    , m_left(m_reader->size())
{
}

void ObjectStreamer::pump()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        deleteLater();
        return;
    }
    // Reached only for an empty range, since a body that has been fully queued disconnects this
    // slot below.
    if (m_left == 0) {
        m_responder.writeBody("", 0);  // the head's end, for an empty body
        deleteLater();
        return;
    }
    while (m_left > 0 && m_socket->bytesToWrite() < StreamAhead) {
        const QByteArray piece = m_reader->read(std::min(m_left, StreamPiece));
        if (piece.isEmpty()) {
            // A part file that cannot be read: the announced length cannot be kept, so the connection ends.
            m_socket->abort();
            deleteLater();
            return;
        }
        m_responder.writeBody(piece);
        m_left -= piece.size();
    }
    if (m_left == 0) {
        // deleteLater() acts only once control is back in the event loop. Without the disconnect,
        // a bytesWritten before then would enter pump() with nothing left and take the empty-body
        // branch.
        disconnect(m_socket, nullptr, this, nullptr);
        deleteLater();
    }
}

}  // namespace zoravi::service
