// Full-size pixels of one TIFF image already converted to RGB888, kept in cells of the canvas's full-size tile grid
// (512 x 512 source pixels, clipped by the image), so a tile read again or prefetched is a crop instead of a quarter
// of a million exact colour conversions. Least-recently-used, bounded in bytes, safe from any thread.
#pragma once

#include <QCache>
#include <QImage>
#include <QRect>
#include <QSize>

#include <mutex>

namespace zoravi::tiff_detail {

class TiffConvertedCells {
public:
    static constexpr int cellSide = 512;

    struct Cell {
        int row;
        int column;
        friend bool operator==(const Cell&, const Cell&) = default;
    };

    TiffConvertedCells(const QSize& imageSize, qint64 capacityBytes);

    // The source pixels of a cell: its grid square clipped by the image.
    QRect rectOf(const Cell& cell) const;
    // The cells that `region` (inside the image) touches, as a range of rows and columns.
    QRect cellsCovering(const QRect& region) const;
    // True when `region` is exactly the union of the cells it touches.
    bool alignedToCells(const QRect& region) const;
    // Bytes of the converted pixels of the cells `region` touches.
    qint64 bytesCovering(const QRect& region) const;

    // The cell's pixels, or null when they are not held. Marks the cell as the most recently used.
    QImage find(const Cell& cell) const;
    bool contains(const Cell& cell) const;
    // Keeps the cell's pixels (an image of rectOf(cell)'s size); an image of another size is refused.
    void insert(const Cell& cell, const QImage& image);
    qint64 capacityBytes() const;

private:
    quint64 keyOf(const Cell& cell) const { return (quint64(quint32(cell.row)) << 32) | quint32(cell.column); }

    QSize m_size;
    mutable std::mutex m_mutex;
    mutable QCache<quint64, QImage> m_cells;  // cost in KiB
};

}  // namespace zoravi::tiff_detail
