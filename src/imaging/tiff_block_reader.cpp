#include "imaging/tiff_block_reader.h"

#include "imaging/tiff_region_render.h"
#include "platform/guarded_file_mapping.h"
#include "platform/large_allocations.h"

#include <algorithm>
#include <cstring>

#include <tiffio.h>

namespace zoravi::tiff_detail {
namespace {

// Pixel sizes in bytes: the stored pixel and the part of it we keep.
void copyPixels(const uchar* source, uchar* dst, int count, int storedBytes, int keptBytes)
{
    if (storedBytes == keptBytes) {
        std::memcpy(dst, source, size_t(count) * size_t(keptBytes));
        return;
    }
    for (int i = 0; i < count; ++i)
        std::memcpy(dst + qsizetype(i) * keptBytes, source + qsizetype(i) * storedBytes, size_t(keptBytes));
}

// Raw strips are read from the file as they are stored; libtiff swaps decoded blocks itself.
void swapSamples(uchar* pixels, qsizetype samples)
{
    quint16* words = reinterpret_cast<quint16*>(pixels);
    for (qsizetype i = 0; i < samples; ++i)
        words[i] = quint16((words[i] << 8) | (words[i] >> 8));
}

// Tall strips are decoded row by row: the decoder stops after the last row asked for, and a window of columns is
// kept through one reused row. libtiff reads a strip's compressed bytes whole before decoding it (into a buffer of
// the handle's own, or in place from a mapping), so a handle reading the file holds one stored strip. Short strips are
// decoded a strip at a time, which can stop inside a row (a tile on the left of one-row strips decodes the left of
// each row only). A handle decodes strips one way only: libtiff's row position does not follow a strip decode.
bool decodesRowByRow(const TiffLayout& layout)
{
    return !layout.tiled && (layout.stripRows != 0 || layout.blockRows >= TiffBlockReader::rowByRowStripRows);
}

qint64 cacheBytes(const TiffLayout& layout, qint64 minBytes)
{
    qint64 rowOfBlocks = 0;
    if (layout.blockWidth > 0 && layout.blockBytes > 0) {
        const qint64 across = (qint64(layout.size.width()) + layout.blockWidth - 1) / layout.blockWidth;
        rowOfBlocks = (across + 1) * layout.blockBytes;
    }
    return std::min(std::max(minBytes, rowOfBlocks), TiffBlockReader::maxCacheBytes);
}

}  // namespace

TiffBlockReader::TiffBlockReader(TiffHandle tiff, TiffLayout layout, const QString& path, qint64 minCacheBytes,
                                 std::shared_ptr<const platform::GuardedFileMapping> mapping)
    : m_tiff(std::move(tiff)), m_layout(std::move(layout)), m_mapping(std::move(mapping)),
      m_ownBlocks(std::make_shared<TiffBlockCache>(cacheBytes(m_layout, minCacheBytes), m_layout.blockBytes)),
      m_blocks(m_ownBlocks), m_file(path),
      m_swapRawSamples(m_layout.bytesPerSample() == 2 && m_tiff && TIFFIsByteSwapped(m_tiff.get()))
{
    if (m_layout.rawStrips)
        m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool TiffBlockReader::readRow(int y, int x, int count, uchar* dst)
{
    if (m_layout.rawStrips)
        return readRawStripRow(y, x, count, dst);
    const int stored = m_layout.samplesPerPixel * m_layout.bytesPerSample();
    const int kept = m_layout.channels * m_layout.bytesPerSample();
    const int end = x + count;
    while (x < end) {
        const quint32 index = m_layout.tiled ? TIFFComputeTile(m_tiff.get(), quint32(x), quint32(y), 0, 0)
                                             : quint32(y) / m_layout.blockRows;
        const quint32 column = quint32(x) % m_layout.blockWidth;
        const int n = int(std::min<qint64>(m_layout.blockWidth - column, end - x));
        const qint64 row = quint32(y) % m_layout.blockRows;
        const TiffBlockCache::Block data = block(index, row, column, n, -1, 0, 0);
        if (!data)
            return false;
        const qint64 offset = data->offsetOf(row, column, n, stored);
        if (offset < 0)
            return false;
        copyPixels(reinterpret_cast<const uchar*>(data->bytes.constData()) + offset, dst, n, stored, kept);
        dst += qsizetype(n) * kept;
        x += n;
    }
    return true;
}

bool TiffBlockReader::intact() const
{
    return !m_mapping || !m_mapping->damaged();
}

void TiffBlockReader::releaseStored(quint32 index) const
{
    if (!m_mapping || !m_tiff)
        return;
    // Parts of a tall strip share its stored bytes: the next part reads them again from the file if it must.
    const quint32 stored = m_layout.stripRows ? quint32(quint64(index) * m_layout.blockRows / m_layout.stripRows) : index;
    m_mapping->release(qint64(TIFFGetStrileOffset(m_tiff.get(), stored)),
                       qint64(TIFFGetStrileByteCount(m_tiff.get(), stored)));
}

void TiffBlockReader::setSharedCache(std::shared_ptr<TiffBlockCache> cache)
{
    m_blocks = cache ? std::move(cache) : m_ownBlocks;
}

void TiffBlockReader::releaseReadBuffer()
{
    TIFF* tiff = m_tiff.get();
    if (!tiff || m_mapping || !m_readSinceOpen || !decodesRowByRow(m_layout) || m_layout.rawStrips)
        return;
    const quint32 next = TIFFCurrentRow(tiff);
    if (next % m_layout.storedBlockRows() != 0 && next < quint32(m_layout.size.height()))
        return;
    // The path may name another file by now: its rows must be the ones the row buffers are made for.
    TiffHandle fresh = openTiffFor(m_file.fileName(), m_layout);
    uint32_t width = 0;
    uint32_t height = 0;
    if (!fresh || !TIFFGetField(fresh.get(), TIFFTAG_IMAGEWIDTH, &width)
        || !TIFFGetField(fresh.get(), TIFFTAG_IMAGELENGTH, &height) || int(width) != m_layout.size.width()
        || int(height) != m_layout.size.height() || TIFFIsTiled(fresh.get())
        || qint64(TIFFScanlineSize64(fresh.get())) != m_layout.storedRowBytes()
        || TIFFNumberOfStrips(fresh.get()) != TIFFNumberOfStrips(tiff))
        return;
    m_tiff = std::move(fresh);
    m_readSinceOpen = false;
}

bool TiffBlockReader::keepsColumnWindows(const TiffLayout& layout)
{
    return !layout.rawStrips && decodesRowByRow(layout);
}

bool TiffBlockReader::decodeBlock(quint32 index, qint64 bytes, quint32 left, quint32 right,
                                  const CancelFlag& cancel)
{
    if (m_layout.rawStrips)
        return true;
    const qint64 pixel = qint64(m_layout.samplesPerPixel) * m_layout.bytesPerSample();
    const qint64 rows = m_layout.tiled
        ? qint64(m_layout.blockRows)
        : std::min<qint64>(m_layout.blockRows, m_layout.size.height() - qint64(index) * m_layout.blockRows);
    const qint64 full = rows * m_layout.blockWidth * pixel;
    if (rows <= 0 || full <= 0)
        return false;
    // The last pixel asked for, then the span of its row that must be held.
    const qint64 last = ((bytes < 0 ? full : std::clamp<qint64>(bytes, 1, full)) + pixel - 1) / pixel - 1;
    const qint64 row = last / m_layout.blockWidth;
    qint64 x = 0;
    qint64 count = last % m_layout.blockWidth + 1;
    if (keepsColumnWindows(m_layout)) {
        right = right == 0 ? m_layout.blockWidth : std::min(right, m_layout.blockWidth);
        left = std::min(left, right - 1);
        x = left;
        count = right - left;
    } else {
        left = 0;
        right = 0;
    }
    return block(index, row, x, count, bytes, left, right, cancel) != nullptr;
}

TiffBlockCache::Block TiffBlockReader::block(quint32 index, qint64 row, qint64 x, qint64 count, qint64 decodeBytes,
                                             quint32 left, quint32 right,
                                             const CancelFlag& cancel)
{
    const int pixel = m_layout.samplesPerPixel * m_layout.bytesPerSample();
    if (TiffBlockCache::Block cached = m_blocks->find(index); cached && cached->offsetOf(row, x, count, pixel) >= 0)
        return cached;
    // A strip's bytes: the last one may hold fewer rows.
    qint64 full = m_layout.blockBytes;
    qint64 rowBytes = 0;
    if (!m_layout.tiled) {
        const qint64 firstRow = qint64(index) * m_layout.blockRows;
        const qint64 rows = std::min<qint64>(m_layout.blockRows, m_layout.size.height() - firstRow);
        if (rows <= 0)
            return {};
        rowBytes = qint64(m_layout.blockWidth) * pixel;
        full = rows * rowBytes;
    }
    const qint64 wanted = std::min((row * m_layout.blockWidth + x + count) * pixel, full);

    qint64 expected = full;
    // These decoders fill the bytes asked for and stop: a tile in the left half of wide strips decodes half of them.
    if (m_layout.stripPrefixes && decodeBytes >= 0 && decodeBytes < full) {
        expected = std::max(decodeBytes, wanted);
        if (m_layout.wholeRowPrefixes)
            expected = (expected + rowBytes - 1) / rowBytes * rowBytes;
        expected = std::clamp<qint64>(expected, 1, full);
    }
    auto data = std::make_shared<DecodedBlock>();
    data->width = m_layout.blockWidth;
    if (decodesRowByRow(m_layout)) {
        if (right > 0) {
            data->left = quint32(std::min<qint64>(left, x));
            data->width = quint32(std::max<qint64>(right, x + count)) - data->left;
        }
        const bool decoded =
            decodePart(index, *data, std::max((expected + rowBytes - 1) / rowBytes, row + 1), cancel);
        releaseStored(index);
        if (!decoded || !intact())
            return {};
        m_blocks->insert(index, data);
        return data;
    }
    data->bytes.resize(qsizetype(m_layout.tiled ? m_layout.blockBytes : expected));
    m_wholeStripDecodes = !m_layout.tiled;
    const tmsize_t decoded = m_layout.tiled
        ? TIFFReadEncodedTile(m_tiff.get(), index, data->bytes.data(), tmsize_t(m_layout.blockBytes))
        : TIFFReadEncodedStrip(m_tiff.get(), index, data->bytes.data(), tmsize_t(expected));
    releaseStored(index);
    if (decoded < expected || !intact())
        return {};
    m_blocks->insert(index, data);
    return data;
}

bool TiffBlockReader::decodeStoredRow(quint32 y, uchar* row)
{
    TIFF* tiff = m_tiff.get();
    if (!tiff)
        return false;
    const quint32 stripRows = m_layout.storedBlockRows();
    const quint32 current = TIFFCurrentRow(tiff);
    quint32 from = y - y % stripRows;
    // libtiff's codecs cannot skip rows: rows between are decoded too.
    if (TIFFCurrentStrip(tiff) == y / stripRows && current <= y && current >= from)
        from = current;
    if (!m_readSinceOpen && !m_mapping && readingHandlesHoldStrips(m_layout) && m_layout.largestStripBytes > 0) {
        // One buffer made for the largest strip, before the first: grown strip by strip, in steps, it is copied
        // and moved each time, and the handles of a render, growing theirs side by side in one heap, leave the
        // holes of every step behind them.
        if (!TIFFReadBufferSetup(tiff, nullptr, tmsize_t(m_layout.largestStripBytes)))
            return false;
    }
    m_readSinceOpen = true;
    for (quint32 r = from; r <= y; ++r) {
        if (TIFFReadScanline(tiff, row, r, 0) < 0)
            return false;
    }
    return true;
}

bool TiffBlockReader::decodePart(quint32 index, DecodedBlock& data, qint64 rows,
                                 const CancelFlag& cancel)
{
    const qint64 rowBytes = m_layout.storedRowBytes();
    const qint64 pixel = qint64(m_layout.samplesPerPixel) * m_layout.bytesPerSample();
    const qint64 keptBytes = qint64(data.width) * pixel;
    const quint32 first = index * m_layout.blockRows;
    data.bytes.resize(qsizetype(rows * keptBytes));
    uchar* out = reinterpret_cast<uchar*>(data.bytes.data());
    // Page faults cost more than the decode's own work per page here (tens of microseconds each in a virtual
    // machine): the block's fresh pages and the strip's mapped bytes are brought in with one call each.
    platform::populateForWriting(out, rows * keptBytes);
    if (m_mapping && m_layout.stripRows == 0)
        m_mapping->populate(qint64(TIFFGetStrileOffset(m_tiff.get(), index)),
                            qint64(TIFFGetStrileByteCount(m_tiff.get(), index)));
    // A window of columns is decoded through one reused row, which stays in the processor's cache: the block gets
    // only the window's bytes, not fresh pages for rows across the whole image.
    const bool whole = keptBytes == rowBytes;
    if (!whole && m_row.size() != rowBytes)
        m_row.resize(qsizetype(rowBytes));
    uchar* row = reinterpret_cast<uchar*>(m_row.data());
    for (qint64 r = 0; r < rows; ++r) {
        // The decoder stays where it stopped: a later decode of the strip carries on or starts it again.
        if (cancel && isCancelled(cancel))
            return false;
        uchar* target = whole ? out + r * rowBytes : row;
        // The part's first row, reached from wherever the decoder stands, then the rest in order.
        const bool decoded = r == 0 ? decodeStoredRow(first, target)
                                    : TIFFReadScanline(m_tiff.get(), target, first + quint32(r), 0) >= 0;
        if (!decoded)
            return false;
        if (!whole)
            std::memcpy(out + r * keptBytes, row + qint64(data.left) * pixel, size_t(keptBytes));
    }
    return true;
}

bool TiffBlockReader::readRowInOrder(int y, int x, int count, uchar* dst)
{
    if (m_layout.rawStrips || m_layout.tiled || m_wholeStripDecodes)
        return false;
    const qint64 rowBytes = m_layout.storedRowBytes();
    if (m_row.size() != rowBytes)
        m_row.resize(qsizetype(rowBytes));
    if (!decodeStoredRow(quint32(y), reinterpret_cast<uchar*>(m_row.data())) || !intact())
        return false;
    const int stored = m_layout.samplesPerPixel * m_layout.bytesPerSample();
    copyPixels(reinterpret_cast<const uchar*>(m_row.constData()) + qint64(x) * stored, dst, count, stored,
               m_layout.channels * m_layout.bytesPerSample());
    return true;
}

bool TiffBlockReader::readRawStripRow(int y, int x, int count, uchar* dst)
{
    if (!m_file.isOpen())
        return false;
    const quint64 strip = quint64(y) / m_layout.blockRows;
    if (strip >= m_layout.stripOffsets.size())
        return false;
    const quint64 stored = quint64(m_layout.samplesPerPixel) * quint64(m_layout.bytesPerSample());
    const int kept = m_layout.channels * m_layout.bytesPerSample();
    const quint64 offsetInStrip = ((quint64(y) % m_layout.blockRows) * m_layout.blockWidth + quint64(x)) * stored;
    const quint64 need = quint64(count) * stored;
    const quint64 byteCount = m_layout.stripByteCounts[strip];
    const quint64 offset = m_layout.stripOffsets[strip];
    const quint64 fileSize = quint64(m_file.size());
    if (offsetInStrip > byteCount || need > byteCount - offsetInStrip || offset > fileSize
        || offsetInStrip > fileSize - offset || need > fileSize - (offset + offsetInStrip))
        return false;
    if (!m_file.seek(qint64(offset + offsetInStrip)))
        return false;
    if (m_layout.samplesPerPixel == m_layout.channels) {
        if (m_file.read(reinterpret_cast<char*>(dst), qint64(need)) != qint64(need))
            return false;
    } else {
        m_scratch.resize(qsizetype(need));
        if (m_file.read(m_scratch.data(), qint64(need)) != qint64(need))
            return false;
        copyPixels(reinterpret_cast<const uchar*>(m_scratch.constData()), dst, count, int(stored), kept);
    }
    if (m_swapRawSamples)
        swapSamples(dst, qsizetype(count) * m_layout.channels);
    return true;
}

}  // namespace zoravi::tiff_detail
