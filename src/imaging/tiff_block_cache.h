// Decoded strips or tiles of one TIFF image, shared by every reader of a parallel render, so that a band of blocks
// is decoded once for all the tiles that cross it. Least-recently-used, bounded in bytes, safe from any thread.
#pragma once

#include "imaging/tiff_layout.h"

#include <QByteArray>
#include <QCache>
#include <QRect>

#include <memory>
#include <mutex>
#include <vector>

namespace zoravi::tiff_detail {

// A decoded strip or tile, or the first part of one. Strips decoded row by row may keep only a window of columns
// of every row: the rows around the reads that asked for them, instead of rows across the whole image.
struct DecodedBlock {
    QByteArray bytes;
    quint32 left = 0;   // first column held
    quint32 width = 0;  // columns held of every row

    // Where pixel x of row `row` of the block lies in bytes when it and the `count` pixels from it are held; -1
    // when they are not.
    qint64 offsetOf(qint64 row, qint64 x, qint64 count, int pixelBytes) const
    {
        if (x < left || count < 0 || x + count > qint64(left) + width)
            return -1;
        const qint64 offset = (row * width + (x - left)) * pixelBytes;
        return offset + count * pixelBytes <= bytes.size() ? offset : -1;
    }
};

class TiffBlockCache {
public:
    using Block = std::shared_ptr<const DecodedBlock>;

    // Never below two blocks: a block that does not fit would be dropped on insertion.
    TiffBlockCache(qint64 capacityBytes, qint64 blockBytes);

    // Bytes of the blocks that `rows` rows across the whole image span, twice over (the band being read and the
    // one before it), never less than minBytes and never more than maxBytes.
    static qint64 capacityFor(const TiffLayout& layout, int rows, qint64 minBytes, qint64 maxBytes);

    // The block, or null when it is not held. Keeps the block alive for the caller even if it is evicted.
    Block find(quint32 index) const;
    void insert(quint32 index, Block block);
    bool contains(quint32 index) const;
    // Bytes held of the block (a strip may be held decoded only up to a point), or -1 when it is not held.
    qint64 bytesHeld(quint32 index) const;
    qint64 capacityBytes() const;

private:
    mutable std::mutex m_mutex;
    mutable QCache<quint32, Block> m_blocks;  // cost in KiB
};

// Indices of the strips or tiles that hold the pixels of `rect` (inside the image), top to bottom, left to right.
std::vector<quint32> blocksCovering(const TiffLayout& layout, const QRect& rect);

}  // namespace zoravi::tiff_detail
