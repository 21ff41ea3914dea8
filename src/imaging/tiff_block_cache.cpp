/*
 * Keeps decoded blocks in a QCache and works out which blocks a rectangle touches. Callers take
 * indices from blocksCovering, look each one up with find, and hand back what they decode through
 * insert. One mutex guards the cache, and blocks leave as shared pointers, so eviction drops only
 * the cache's own reference.
 */
#include "imaging/tiff_block_cache.h"

#include <algorithm>
#include <limits>

namespace zoravi::tiff_detail {
namespace {

int blockCostOf(qint64 bytes)
{
    // Rounds up, so 1025 bytes cost 2 KiB; the cap keeps huge sizes within QCache's int costs.
    return int(std::min<qint64>((bytes + 1023) / 1024, std::numeric_limits<int>::max()));
}

}  // namespace

TiffBlockCache::TiffBlockCache(qint64 capacityBytes, qint64 blockBytes)
    : m_blocks(blockCostOf(std::max(capacityBytes, 2 * blockBytes)))
{
}

qint64 TiffBlockCache::capacityFor(const TiffLayout& layout, int rows, qint64 minBytes, qint64 maxBytes)
{
    if (layout.blockWidth == 0 || layout.blockRows == 0 || layout.blockBytes <= 0)
        return minBytes;
    const qint64 across = (qint64(layout.size.width()) + layout.blockWidth - 1) / layout.blockWidth;
    // A band that does not start on a block boundary touches one more row of blocks.
    const qint64 blockRowsInBand = (qint64(rows) + layout.blockRows - 1) / layout.blockRows + 1;
    // With 256-row blocks, 1024 rows give 4 + 1 = 5 rows of blocks.
    const qint64 band = across * blockRowsInBand * layout.blockBytes;
    // std::clamp needs ordered bounds, so minBytes wins when maxBytes is smaller.
    return std::clamp(2 * band, minBytes, std::max(minBytes, maxBytes));
}

TiffBlockCache::Block TiffBlockCache::find(quint32 index) const
{
    std::lock_guard lock(m_mutex);
    // object() also marks the entry as recently used, so even this const lookup needs the lock.
    if (const Block* block = m_blocks.object(index))
        return *block;
    return {};
}

void TiffBlockCache::insert(quint32 index, Block block)
{
    if (!block)
        return;
    // Must be read before the move below empties block.
    const int cost = blockCostOf(block->bytes.size());
    std::lock_guard lock(m_mutex);
    m_blocks.insert(index, new Block(std::move(block)), cost);
}

bool TiffBlockCache::contains(quint32 index) const
{
    std::lock_guard lock(m_mutex);
    // Unlike find and bytesHeld, this leaves the eviction order alone.
    return m_blocks.contains(index);
}

qint64 TiffBlockCache::bytesHeld(quint32 index) const
{
    std::lock_guard lock(m_mutex);
    if (const Block* block = m_blocks.object(index))
        return (*block)->bytes.size();
    return -1;
}

qint64 TiffBlockCache::capacityBytes() const
{
    std::lock_guard lock(m_mutex);
    return qint64(m_blocks.maxCost()) * 1024;
}

std::vector<quint32> blocksCovering(const TiffLayout& layout, const QRect& rect)
{
    std::vector<quint32> indices;
    if (rect.isEmpty() || layout.rawStrips || layout.blockWidth == 0 || layout.blockRows == 0)
        return indices;
    // The unsigned casts rely on rect having no negative coordinates.
    const quint32 firstRow = quint32(rect.top()) / layout.blockRows;
    const quint32 lastRow = quint32(rect.bottom()) / layout.blockRows;
    if (!layout.tiled) {
        for (quint32 r = firstRow; r <= lastRow; ++r)
            indices.push_back(r);
        return indices;
    }
    const quint32 across = (quint32(layout.size.width()) + layout.blockWidth - 1) / layout.blockWidth;
    const quint32 firstColumn = quint32(rect.left()) / layout.blockWidth;
    const quint32 lastColumn = quint32(rect.right()) / layout.blockWidth;
    for (quint32 r = firstRow; r <= lastRow; ++r) {
        // Tiles are numbered row by row: with 4 across, row 1, column 2 is index 6.
        for (quint32 c = firstColumn; c <= lastColumn; ++c)
            indices.push_back(r * across + c);
    }
    return indices;
}

}  // namespace zoravi::tiff_detail
