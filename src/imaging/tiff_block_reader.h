// Reads pixel spans of one open TIFF image through its tiles or strips, keeping decoded blocks in an LRU cache of
// its own or one shared with other readers of the image; uncompressed strips are read straight from the file,
// exactly the requested span.
#pragma once

#include "imaging/tiff_block_cache.h"
#include "imaging/tiff_layout.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <memory>

namespace zoravi::tiff_detail {

// Set by whoever no longer wants the work's result; the work looks at it between rows and blocks.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class TiffBlockReader {
public:
    static constexpr qint64 defaultCacheBytes = 32 * 1024 * 1024;
    static constexpr qint64 maxCacheBytes = 256 * 1024 * 1024;
    // Strips of at least this many rows are decoded row by row.
    static constexpr quint32 rowByRowStripRows = 16;

    // The block cache holds at least one row of blocks across the image (rows are read across the whole width;
    // with less, every row would decode every tile again), at least minCacheBytes, and never more than
    // maxCacheBytes.
    // A handle opened over `mapping` (openMappedTiffFor) decodes in place: every read then fails once the mapping
    // is damaged, and a block's stored bytes are given back to the file once it is decoded.
    TiffBlockReader(TiffHandle tiff, TiffLayout layout, const QString& path, qint64 minCacheBytes = defaultCacheBytes,
                    std::shared_ptr<const platform::GuardedFileMapping> mapping = nullptr);
    TiffBlockReader(const TiffBlockReader&) = delete;
    TiffBlockReader& operator=(const TiffBlockReader&) = delete;

    // Writes `count` pixels of source row y from column x on as pixels of `channels` samples to dst (16-bit
    // samples in native byte order). The span must lie
    // inside the image. False when the file or a block cannot be read.
    bool readRow(int y, int x, int count, uchar* dst);

    // Decodes one strip or tile into the cache unless it is there already. A strip of a codec that can stop early
    // may be decoded only up to its first `bytes` bytes (rounded up to whole rows); -1 decodes all of it. Strips
    // decoded row by row keep only columns [left, right) of every row (right 0: up to the image's right edge). False
    // when it cannot be read, or when `cancel` is set meanwhile: strips decoded row by row look at it every row, so
    // that a read coming in does not wait for a strip decoded ahead.
    bool decodeBlock(quint32 index, qint64 bytes = -1, quint32 left = 0, quint32 right = 0,
                     const CancelFlag& cancel = nullptr);

    // True when the layout's strips are decoded row by row and can be kept as a window of columns.
    static bool keepsColumnWindows(const TiffLayout& layout);

    // Writes the span of source row y like readRow, decoding the strip's rows in order through libtiff without
    // keeping any block: for reading an image top to bottom once. Rows read in increasing order decode each row
    // once; going back restarts the strip. Compressed strips only, and false on a reader that decoded a strip whole
    // (short strips, see rowByRowStripRows): the handle's row position would no longer match its decoder.
    bool readRowInOrder(int y, int x, int count, uchar* dst);

    // A handle reading the file holds the stored bytes of the last strip it decoded. Once its decoder has reached
    // that strip's end (nothing to carry on from), the handle is opened afresh without them, so that idle workers
    // hold no strip each. Does nothing for handles over a mapping or with a strip decoded in part.
    void releaseReadBuffer();

    // Reads through `cache` from now on (null: a cache of the reader's own again).
    void setSharedCache(std::shared_ptr<TiffBlockCache> cache);

    const TiffLayout& layout() const { return m_layout; }

private:
    bool readRawStripRow(int y, int x, int count, uchar* dst);
    // False when the file was cut short under the mapping decoded from: zeros would be read as pixels.
    bool intact() const;
    // Drops the mapped pages of stored block `index` (strip or tile) from the process once it is decoded.
    void releaseStored(quint32 index) const;
    // Decodes stored row y into `row` (a whole stored row), continuing from the row libtiff decoded last when y lies
    // ahead of it in the same strip.
    bool decodeStoredRow(quint32 y, uchar* row);
    // Decodes the first `rows` rows of block `index` (a strip, or a part of one read in parts) through the handle's
    // row decoder, keeping the columns of every row from data.left on, data.width of them.
    bool decodePart(quint32 index, DecodedBlock& data, qint64 rows, const CancelFlag& cancel);
    // The block holding pixels [x, x + count) of its row `row`; a miss decodes at least `decodeBytes` bytes (-1:
    // all of it) and, of strips decoded row by row, columns [left, right) besides the ones asked for.
    TiffBlockCache::Block block(quint32 index, qint64 row, qint64 x, qint64 count, qint64 decodeBytes, quint32 left,
                                quint32 right, const CancelFlag& cancel = nullptr);

    TiffHandle m_tiff;
    TiffLayout m_layout;
    std::shared_ptr<const platform::GuardedFileMapping> m_mapping;
    std::shared_ptr<TiffBlockCache> m_ownBlocks;
    std::shared_ptr<TiffBlockCache> m_blocks;
    QFile m_file;
    QByteArray m_scratch;
    QByteArray m_row;  // one stored row, reused: reading in order and decoding into a window of columns
    bool m_swapRawSamples = false;
    bool m_wholeStripDecodes = false;
    bool m_readSinceOpen = false;  // the handle has read a strip's stored bytes
};

}  // namespace zoravi::tiff_detail
