#include "service/object_reader.h"

#include <algorithm>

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

qint64 ObjectReader::readData(char* data, qint64 maxSize)
{
    const qint64 at = m_start + pos();
    if (at >= m_end || maxSize <= 0)
        return at >= m_end ? -1 : 0;
    int index = 0;
    qint64 pieceStart = 0;
    while (index < m_pieces.size() && pieceStart + m_pieces.at(index).size <= at)
        pieceStart += m_pieces.at(index++).size;
    if (index >= m_pieces.size())
        return -1;
    if (m_open != index) {
        m_file.close();
        m_file.setFileName(m_pieces.at(index).path);
        m_open = -1;
        // A piece shorter than recorded would shift every later byte: refuse it rather than serve wrong data.
        if (!m_file.open(QIODevice::ReadOnly) || m_file.size() != m_pieces.at(index).size)
            return -1;
        m_open = index;
    }
    const qint64 within = at - pieceStart;
    if (m_file.pos() != within && !m_file.seek(within))
        return -1;
    const qint64 want = std::min({ maxSize, m_pieces.at(index).size - within, m_end - at });
    const qint64 got = m_file.read(data, want);
    return got > 0 ? got : -1;
}

}  // namespace zoravi::service
