#include "imaging/tiff_block_reader.h"

#include <cstring>

#include <tiffio.h>

namespace zoravi::tiff_detail {
namespace {

void copyPixels(const uchar* source, uchar* dst, int count, int samplesPerPixel, int channels)
{
    if (samplesPerPixel == channels) {
        std::memcpy(dst, source, size_t(count) * size_t(channels));
        return;
    }
    for (int i = 0; i < count; ++i)
        std::memcpy(dst + qsizetype(i) * channels, source + qsizetype(i) * samplesPerPixel, size_t(channels));
}

}  // namespace

TiffBlockReader::TiffBlockReader(TiffHandle tiff, TiffLayout layout, const QString& path)
    : m_tiff(std::move(tiff)), m_layout(std::move(layout)), m_blocks(cacheCostLimit), m_file(path)
{
    if (m_layout.rawStrips)
        m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool TiffBlockReader::readRow(int y, int x, int count, uchar* dst)
{
    if (m_layout.rawStrips)
        return readRawStripRow(y, x, count, dst);
    const int spp = m_layout.samplesPerPixel;
    const int channels = m_layout.channels;
    const int end = x + count;
    while (x < end) {
        const quint32 index = m_layout.tiled ? TIFFComputeTile(m_tiff.get(), quint32(x), quint32(y), 0, 0)
                                             : TIFFComputeStrip(m_tiff.get(), quint32(y), 0);
        const QByteArray* data = block(index, y);
        if (!data)
            return false;
        const quint32 column = quint32(x) % m_layout.blockWidth;
        const int n = int(std::min<qint64>(m_layout.blockWidth - column, end - x));
        const qint64 offset = (qint64(quint32(y) % m_layout.blockRows) * m_layout.blockWidth + column) * spp;
        copyPixels(reinterpret_cast<const uchar*>(data->constData()) + offset, dst, n, spp, channels);
        dst += qsizetype(n) * channels;
        x += n;
    }
    return true;
}

const QByteArray* TiffBlockReader::block(quint32 index, int y)
{
    if (const QByteArray* cached = m_blocks.object(index))
        return cached;
    auto data = std::make_unique<QByteArray>();
    data->resize(qsizetype(m_layout.blockBytes));
    qint64 expected = m_layout.blockBytes;
    tmsize_t decoded = -1;
    if (m_layout.tiled) {
        decoded = TIFFReadEncodedTile(m_tiff.get(), index, data->data(), tmsize_t(m_layout.blockBytes));
    } else {
        const qint64 firstRow = y - qint64(quint32(y) % m_layout.blockRows);
        const qint64 rows = std::min<qint64>(m_layout.blockRows, m_layout.size.height() - firstRow);
        expected = rows * m_layout.blockWidth * m_layout.samplesPerPixel;
        decoded = TIFFReadEncodedStrip(m_tiff.get(), index, data->data(), tmsize_t(m_layout.blockBytes));
    }
    if (decoded < expected)
        return nullptr;
    const int cost = int((m_layout.blockBytes + 1023) / 1024);
    const QByteArray* result = data.get();
    m_blocks.insert(index, data.release(), cost);
    return result;
}

bool TiffBlockReader::readRawStripRow(int y, int x, int count, uchar* dst)
{
    if (!m_file.isOpen())
        return false;
    const quint64 strip = quint64(y) / m_layout.blockRows;
    if (strip >= m_layout.stripOffsets.size())
        return false;
    const quint64 spp = quint64(m_layout.samplesPerPixel);
    const quint64 offsetInStrip = ((quint64(y) % m_layout.blockRows) * m_layout.blockWidth + quint64(x)) * spp;
    const quint64 need = quint64(count) * spp;
    const quint64 byteCount = m_layout.stripByteCounts[strip];
    const quint64 offset = m_layout.stripOffsets[strip];
    const quint64 fileSize = quint64(m_file.size());
    if (offsetInStrip > byteCount || need > byteCount - offsetInStrip || offset > fileSize
        || offsetInStrip > fileSize - offset || need > fileSize - (offset + offsetInStrip))
        return false;
    if (!m_file.seek(qint64(offset + offsetInStrip)))
        return false;
    if (m_layout.samplesPerPixel == m_layout.channels)
        return m_file.read(reinterpret_cast<char*>(dst), qint64(need)) == qint64(need);
    m_scratch.resize(qsizetype(need));
    if (m_file.read(m_scratch.data(), qint64(need)) != qint64(need))
        return false;
    copyPixels(reinterpret_cast<const uchar*>(m_scratch.constData()), dst, count, m_layout.samplesPerPixel,
               m_layout.channels);
    return true;
}

}  // namespace zoravi::tiff_detail
