/*
 * Presents a byte range of several files laid end to end as one seekable device. readData turns
 * the device position into an object offset, and pieceAt opens the file that holds it, with at
 * most one file open at a time. A read ends at a piece's end, so callers get short reads there.
 */
#include "service/objects/object_reader.h"

#include <algorithm>

namespace zoravi::service {

ObjectReader::ObjectReader(QList<ObjectPiece> pieces, qint64 start, qint64 length, std::shared_ptr<void> keep,
                           QObject* parent)
    : QIODevice(parent)
    , m_keep(std::move(keep))
    , m_pieces(std::move(pieces))
{
    qint64 total = 0;
    for (const ObjectPiece& piece : std::as_const(m_pieces))
        total += piece.size;
    m_start = std::clamp<qint64>(start, 0, total);
    // With pieces of 10 and 20 bytes, start 25 and length 50 give the range from 25 up to, but not
    // including, 30.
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
    // Offset 10 over pieces of 10 and 20 bytes is byte 0 of the second; empty pieces are skipped
    // too.
    while (index < m_pieces.size() && pieceStart + m_pieces.at(index).size <= at)
        pieceStart += m_pieces.at(index++).size;
    if (index >= m_pieces.size())
        return false;
    if (m_open != index) {
        m_file.close();
        m_file.setFileName(m_pieces.at(index).path);
        // Cleared first, so a failed open is tried again on the next call.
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

}  // namespace zoravi::service
