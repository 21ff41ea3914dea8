// Reduced levels of a huge image kept in memory as RGB888: level k is the image shrunk by 2^k (sides rounded up).
// The finest stored level is rendered once from the file; the coarser ones are averaged from it, so reduced tiles
// and later previews never read the file again. The level right above the finest is not stored: its reads average
// the finest level's pixels.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <vector>

namespace zoravi {

class RasterPyramid {
public:
    // Size of level k of an image of `size`.
    static QSize levelSize(const QSize& size, int level);

    // The finest level from 1 on whose RGB888 image and coarser levels together fit in budgetBytes; -1 when none
    // does below maxLevel.
    static int baseLevelFor(const QSize& size, qint64 budgetBytes, int maxLevel = 8);

    // What the levels of one image may take: always minBudgetBytes, with room for the coarser levels of the largest
    // images; up to a quarter of what resident rasters may take (residentBytes) when that is more, at most
    // maxBudgetBytes. Level 1 of a 20,000 x 15,000 image and those above it take 300 MB (stored: 244 MB).
    static constexpr qint64 minBudgetBytes = 96 * 1024 * 1024;
    static constexpr qint64 maxBudgetBytes = 512 * 1024 * 1024;
    static qint64 budgetFor(quint64 residentBytes);

    RasterPyramid() = default;
    // Takes the base level (levelSize(size, baseLevel), RGB888) and averages the coarser levels from it, down to
    // maxLevel or a level of one pixel; the level above the base is left out.
    RasterPyramid(const QSize& size, int baseLevel, QImage base, int maxLevel = 8);

    bool isEmpty() const { return m_levels.empty(); }
    int baseLevel() const { return m_baseLevel; }
    qint64 bytes() const;

    // `region` of the image (inside it) at outputSize, from the coarsest level that still has at least outputSize
    // pixels over the region: the level's own pixels when the region lies on its grid and outputSize is the
    // region's size there, else an area average of them. Null when no stored level is fine enough.
    QImage read(const QRect& region, const QSize& outputSize) const;

private:
    QSize m_size;
    int m_baseLevel = -1;
    std::vector<QImage> m_levels;  // m_levels[i] is level m_baseLevel + i; null when not stored
};

// Area average of `rect` of an RGB888 image into an RGB888 image of outputSize (no larger than rect).
QImage boxScaleRgb(const QImage& image, const QRect& rect, const QSize& outputSize);

}  // namespace zoravi
