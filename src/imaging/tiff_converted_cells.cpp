/*
 * Keeps converted pixels in a mutex-guarded cache, one image per grid cell. Regions are first
 * mapped to cells by plain arithmetic on the image size, which needs no lock; lookups and inserts
 * then go through the cell's key.
 */
#include "imaging/tiff_converted_cells.h"

#include <algorithm>
#include <limits>

namespace zoravi::tiff_detail {
namespace {

int costOf(qint64 bytes)
{
    // Rounds up to whole KiB and charges at least 1: a full cell of 512 x 512 x 3 = 786,432 bytes
    // costs 768.
    return int(std::clamp<qint64>((bytes + 1023) / 1024, 1, std::numeric_limits<int>::max()));
}

}  // namespace

TiffConvertedCells::TiffConvertedCells(const QSize& imageSize, qint64 capacityBytes)
    : m_size(imageSize), m_cells(costOf(capacityBytes))
{
}

QRect TiffConvertedCells::rectOf(const Cell& cell) const
{
    return QRect(cell.column * cellSide, cell.row * cellSide, cellSide, cellSide) & QRect(QPoint(0, 0), m_size);
}

QRect TiffConvertedCells::cellsCovering(const QRect& region) const
{
    return QRect(QPoint(region.left() / cellSide, region.top() / cellSide),
                 QPoint(region.right() / cellSide, region.bottom() / cellSide));
}

bool TiffConvertedCells::alignedToCells(const QRect& region) const
{
    const QRect cells = cellsCovering(region);
    const QRect covered = rectOf({ cells.top(), cells.left() }) | rectOf({ cells.bottom(), cells.right() });
    return covered == region;
}

qint64 TiffConvertedCells::bytesCovering(const QRect& region) const
{
    const QRect cells = cellsCovering(region);
    // Counts cells at the image's edge as full squares, so the result can exceed what they hold.
    return qint64(cells.width()) * cells.height() * cellSide * cellSide * 3;
}

QImage TiffConvertedCells::find(const Cell& cell) const
{
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, because a later insert may delete the cached object.
    if (const QImage* image = m_cells.object(keyOf(cell)))
        return *image;
    return {};
}

bool TiffConvertedCells::contains(const Cell& cell) const
{
    std::lock_guard lock(m_mutex);
    return m_cells.contains(keyOf(cell));
}

void TiffConvertedCells::insert(const Cell& cell, const QImage& image)
{
    if (image.isNull() || image.size() != rectOf(cell).size())
        return;
    const int cost = costOf(image.sizeInBytes());
    std::lock_guard lock(m_mutex);
    // QCache owns the new image and deletes it at once when its cost exceeds the whole capacity.
    m_cells.insert(keyOf(cell), new QImage(image), cost);
}

qint64 TiffConvertedCells::capacityBytes() const
{
    std::lock_guard lock(m_mutex);
    return qint64(m_cells.maxCost()) * 1024;
}

}  // namespace zoravi::tiff_detail
