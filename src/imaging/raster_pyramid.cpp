/*
 * Shrinks an RGB888 image by repeated halving and answers region reads from the results. The
 * constructor averages the coarser levels from the base and leaves an empty slot for the level
 * just above it. A read searches from the coarsest level down, fills that empty slot for just the
 * part it needs, and copies pixels or area-averages them with boxScaleRgb. Sides round up and
 * pixel pairs start at even positions in all of these steps; if one differed, a part made on
 * demand would not match the whole level.
 */
#include "imaging/raster_pyramid.h"

#include <QColorSpace>

#include <algorithm>
#include <cstring>

namespace zoravi {
namespace {

// Divides by 2^level and rounds up, so a partly covered last pixel still counts: 1001 at level 3
// is (1001 + 7) >> 3 = 126. The sum is 64-bit because a value near the int limit would overflow.
int ceilShift(int value, int level)
{
    return int((qint64(value) + (qint64(1) << level) - 1) >> level);
}

// One row of the level above from rows `top` and `bottom` (null past the last row) of `width` pixels: every pixel
// the plain average of the (up to four) pixels it covers.
void halveRow(const uchar* top, const uchar* bottom, int width, uchar* dst)
{
    const int w = (width + 1) / 2;
    for (int x = 0; x < w; ++x) {
        const int x0 = 2 * x;
        // With an odd width the last pixel has no right neighbour: for width 5, x = 2 gives x0 =
        // x1 = 4. That column then counts once, in the sum and in n alike.
        const int x1 = std::min(2 * x + 1, width - 1);
        const unsigned n = (bottom ? 2u : 1u) * (x1 > x0 ? 2u : 1u);
        for (int c = 0; c < 3; ++c) {
            unsigned sum = top[3 * x0 + c] + (x1 > x0 ? top[3 * x1 + c] : 0u);
            if (bottom)
                sum += bottom[3 * x0 + c] + (x1 > x0 ? bottom[3 * x1 + c] : 0u);
            // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 3, where plain
            // division gives 2.
            dst[3 * x + c] = uchar((sum + n / 2) / n);
        }
    }
}

QImage halve(const QImage& level)
{
    QImage out((level.width() + 1) / 2, (level.height() + 1) / 2, QImage::Format_RGB888);
    if (out.isNull())
        return {};
    for (int y = 0; y < out.height(); ++y) {
        halveRow(level.constScanLine(2 * y), 2 * y + 1 < level.height() ? level.constScanLine(2 * y + 1) : nullptr,
                 level.width(), out.scanLine(y));
    }
    return out;
}

// The level two above, the same as halving twice, without the level between: two of its rows at a time.
QImage halveTwice(const QImage& level)
{
    const int between = (level.width() + 1) / 2;
    const int betweenRows = (level.height() + 1) / 2;
    QImage out((between + 1) / 2, (betweenRows + 1) / 2, QImage::Format_RGB888);
    if (out.isNull())
        return {};
    std::vector<uchar> rows(size_t(between) * 3 * 2);
    uchar* first = rows.data();
    uchar* second = rows.data() + size_t(between) * 3;
    const auto betweenRow = [&](int y, uchar* dst) {
        halveRow(level.constScanLine(2 * y), 2 * y + 1 < level.height() ? level.constScanLine(2 * y + 1) : nullptr,
                 level.width(), dst);
    };
    for (int y = 0; y < out.height(); ++y) {
        betweenRow(2 * y, first);
        // With 5 rows between, the third pass has only row 4. The second buffer still holds row 3
        // from the pass before, so null is passed instead.
        const bool two = 2 * y + 1 < betweenRows;
        if (two)
            betweenRow(2 * y + 1, second);
        // Averages rows that are already rounded, as halve would. Averaging up to 16 source pixels
        // in one step would round only once and could give another value.
        halveRow(first, two ? second : nullptr, between, out.scanLine(y));
    }
    return out;
}

}  // namespace

QSize RasterPyramid::levelSize(const QSize& size, int level)
{
    return QSize(ceilShift(size.width(), level), ceilShift(size.height(), level));
}

// Takes the first level whose sum fits. For 20,000 x 15,000 and 96 MiB, level 1 and up need about
// 300 million bytes, too many; level 2 and up need about 75 million, so the result is 2. The sum
// includes the level that the constructor leaves out.
int RasterPyramid::baseLevelFor(const QSize& size, qint64 budgetBytes, int maxLevel)
{
    for (int level = 1; level <= maxLevel; ++level) {
        qint64 total = 0;
        for (int k = level; k <= maxLevel; ++k) {
            const QSize s = levelSize(size, k);
            total += qint64(s.width()) * s.height() * 3;
        }
        if (total <= budgetBytes)
            return level;
    }
    return -1;
}

// 1 GiB gives 256 MiB, 200 MiB is raised to 96 MiB and 4 GiB is cut to 512 MiB. The clamp comes
// before the cast, so a huge unsigned input cannot turn negative.
qint64 RasterPyramid::budgetFor(quint64 residentBytes)
{
    return qint64(std::clamp(residentBytes / 4, quint64(minBudgetBytes), quint64(maxBudgetBytes)));
}

RasterPyramid::RasterPyramid(const QSize& size, int baseLevel, QImage base, int maxLevel)
{
    // A base that fails this check leaves the object as if default-constructed, and read returns
    // null. The averaging code relies on three bytes per pixel and on this exact size.
    if (base.isNull() || base.format() != QImage::Format_RGB888 || base.size() != levelSize(size, baseLevel))
        return;
    m_size = size;
    m_baseLevel = baseLevel;
    m_levels.push_back(std::move(base));
    // The level above the base is not kept: its reads halve the part of the base they cover (a few milliseconds
    // for a tile), and it would add a quarter to the base, the peak of a huge file's levels. The next one is made
    // from the base directly, so that the skipped level never exists whole.
    for (int k = baseLevel + 1; k <= maxLevel; ++k) {
        const QImage* below = nullptr;
        // Finds the nearest stored level, skipping the empty slot; the base is never null, so the
        // search succeeds. The pointer must not be used after push_back, which may move the
        // images.
        for (auto level = m_levels.rbegin(); level != m_levels.rend() && !below; ++level)
            below = level->isNull() ? nullptr : &*level;
        if (below->width() * below->height() <= 1)
            break;
        if (k == baseLevel + 1) {
            // The null image holds the place, so that m_levels[i] stays level m_baseLevel + i.
            m_levels.emplace_back();
            continue;
        }
        QImage next = k == baseLevel + 2 ? halveTwice(m_levels.front()) : halve(*below);
        // A failed allocation ends the pyramid here; read then works from the finer levels.
        if (next.isNull())
            break;
        next.setColorSpace(m_levels.front().colorSpace());
        next.setDotsPerMeterX(m_levels.front().dotsPerMeterX());
        next.setDotsPerMeterY(m_levels.front().dotsPerMeterY());
        m_levels.push_back(std::move(next));
    }
    // An empty slot at the end, as when maxLevel is baseLevel + 1, is dropped and the base serves
    // those reads. A slot that remains always follows the base.
    while (m_levels.size() > 1 && m_levels.back().isNull())
        m_levels.pop_back();
}

qint64 RasterPyramid::bytes() const
{
    qint64 total = 0;
    for (const QImage& level : m_levels)
        total += level.sizeInBytes();
    return total;
}

QImage RasterPyramid::read(const QRect& region, const QSize& outputSize) const
{
    if (m_levels.empty() || region.isEmpty() || outputSize.isEmpty() || !QRect(QPoint(), m_size).contains(region))
        return {};
    for (int i = int(m_levels.size()) - 1; i >= 0; --i) {
        const int k = m_baseLevel + i;
        const int left = region.left() >> k;
        const int top = region.top() >> k;
        // Rounds outward to whole level pixels. Columns 5 to 12 at k = 2 give left 1 and last
        // ceilShift(13, 2) - 1 = 3. The + 1 is there because QRect::right() is the last column
        // inside.
        const QRect covered(QPoint(left, top), QPoint(ceilShift(region.right() + 1, k) - 1,
                                                      ceilShift(region.bottom() + 1, k) - 1));
        if (covered.width() < outputSize.width() || covered.height() < outputSize.height())
            continue;
        // A level not stored: the part read, halved from the level below as the level itself would have been.
        QImage made;
        if (m_levels[size_t(i)].isNull()) {
            const QImage& below = m_levels[size_t(i - 1)];
            // Starting at an even column and row pairs the same pixels as halving the whole level.
            // At an odd edge the intersection drops the missing column: with 5 columns below,
            // covered columns 1 to 2 become 2 to 4, which halveRow turns into two pixels.
            const QRect part = QRect(2 * left, 2 * top, 2 * covered.width(), 2 * covered.height()) & below.rect();
            made = QImage(covered.size(), QImage::Format_RGB888);
            if (made.isNull())
                return {};
            for (int y = 0; y < covered.height(); ++y) {
                const int row = part.top() + 2 * y;
                halveRow(below.constScanLine(row) + 3 * qsizetype(part.left()),
                         row + 1 <= part.bottom() ? below.constScanLine(row + 1) + 3 * qsizetype(part.left()) : nullptr,
                         part.width(), made.scanLine(y));
            }
            made.setColorSpace(below.colorSpace());
            made.setDotsPerMeterX(below.dotsPerMeterX());
            made.setDotsPerMeterY(below.dotsPerMeterY());
        }
        // An image made here holds only the covered part, so its origin is (0, 0), not the
        // position in the level.
        const QRect at = made.isNull() ? covered : QRect(QPoint(0, 0), covered.size());
        const QImage& level = made.isNull() ? m_levels[size_t(i)] : made;
        // Shifting back shows whether the region's left and top were rounded down.
        const bool onGrid = (left << k) == region.left() && (top << k) == region.top();
        QImage result = onGrid && covered.size() == outputSize ? level.copy(at) : boxScaleRgb(level, at, outputSize);
        if (!result.isNull()) {
            // boxScaleRgb returns a new image without these properties.
            result.setColorSpace(level.colorSpace());
            result.setDotsPerMeterX(level.dotsPerMeterX());
            result.setDotsPerMeterY(level.dotsPerMeterY());
        }
        return result;
    }
    return {};
}

QImage boxScaleRgb(const QImage& image, const QRect& rect, const QSize& outputSize)
{
    if (image.format() != QImage::Format_RGB888 || !image.rect().contains(rect) || outputSize.isEmpty()
        || outputSize.width() > rect.width() || outputSize.height() > rect.height())
        return {};
    const int W = outputSize.width();
    const int H = outputSize.height();
    QImage out(outputSize, QImage::Format_RGB888);
    if (out.isNull())
        return {};
    std::vector<int> bounds(size_t(W) + 1);
    // Cell edges in whole source pixels: 10 columns into 4 give 0, 2, 5, 7, 10. Neighbouring cells
    // share an edge, so each pixel is counted once, and W no larger than the width keeps every
    // cell at least one pixel wide.
    for (int j = 0; j <= W; ++j)
        bounds[size_t(j)] = rect.left() + int(qint64(j) * rect.width() / W);
    std::vector<quint64> sums(size_t(W) * 3);
    for (int r = 0; r < H; ++r) {
        const int s0 = rect.top() + int(qint64(r) * rect.height() / H);
        const int s1 = rect.top() + int(qint64(r + 1) * rect.height() / H);
        std::fill(sums.begin(), sums.end(), 0);
        for (int s = s0; s < s1; ++s) {
            const uchar* line = image.constScanLine(s);
            for (int j = 0; j < W; ++j) {
                for (int x = bounds[size_t(j)]; x < bounds[size_t(j) + 1]; ++x) {
                    sums[size_t(3 * j)] += line[3 * x];
                    sums[size_t(3 * j + 1)] += line[3 * x + 1];
                    sums[size_t(3 * j + 2)] += line[3 * x + 2];
                }
            }
        }
        uchar* dst = out.scanLine(r);
        for (int j = 0; j < W; ++j) {
            // Cells can differ by a pixel in size, so the divisor is worked out for each; it is
            // never 0.
            const quint64 n = quint64(s1 - s0) * quint64(bounds[size_t(j) + 1] - bounds[size_t(j)]);
            for (int c = 0; c < 3; ++c)
                dst[3 * j + c] = uchar((sums[size_t(3 * j + c)] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace zoravi
