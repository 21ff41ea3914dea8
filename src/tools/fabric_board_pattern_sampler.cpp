/*
 * Works out each pixel of a print by mapping it back to a position in the source. The constructor
 * turns the cell's columns and rows into taps, each holding two neighbouring source indexes and a
 * weight, and readRow blends the pixels that a row tap and the column taps select. An upright
 * print fetches its source rows through the source's rowReader, while a rotated one jumps across
 * rows and needs the mapped pixels. The sampler keeps a pointer to the source, so the source must
 * outlive it.
 */
#include "tools/fabric_board_pattern_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zoravi {

namespace {

uint8_t toByte(double value)
{
    const double rounded = std::round(value);  // half away from zero
    return uint8_t(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

// One output pixel from the two rows a and b at columns j0 and j1.
inline void interpolate(const uint8_t* a, const uint8_t* b, qint64 j0, qint64 j1, double wx, double wy, int n,
                        uint8_t* out)
{
    const uint8_t* a0 = a + j0 * n;
    const uint8_t* a1 = a + j1 * n;
    const uint8_t* b0 = b + j0 * n;
    const uint8_t* b1 = b + j1 * n;
    // With both weights 0 the blend would give exactly a0, so the pixel is copied without
    // arithmetic.
    if (wx == 0 && wy == 0) {
        std::memcpy(out, a0, size_t(n));
        return;
    }
    for (int k = 0; k < n; ++k) {
        const double top = a0[k] * (1 - wx) + a1[k] * wx;
        const double bottom = b0[k] * (1 - wx) + b1[k] * wx;
        out[k] = toByte(top * (1 - wy) + bottom * wy);
    }
}

}  // namespace

QRect placementTargetRect(const FabricBoardSource&, const FabricBoardPlacement& placement)
{
    return QRect(QPoint(placement.x, placement.y),
                 QPoint(placement.x + placement.width - 1, placement.y + placement.height - 1));
}

std::vector<SampleTap> buildSampleTaps(int n, int length, double step, bool reverse)
{
    std::vector<SampleTap> taps(size_t(std::max(n, 0)));
    if (length <= 0)
        return taps;
    for (int i = 0; i < n; ++i) {
        const int c = reverse ? n - 1 - i : i;
        // Maps pixel centre to pixel centre. Step 1 gives p = c, an exact hit; step 2 puts pixel 0
        // at 0.5, halfway between source pixels 0 and 1; step 0.5 puts it at -0.25, which wraps to
        // 3.75 for length 4 (first 3, second 0, weight 0.75).
        const double p = (c + 0.5) * step - 0.5;
        double g = std::fmod(p, double(length));
        if (g < 0)
            g += length;
        // A tiny negative position can round up to exactly L: it is the source's first pixel.
        if (!(g >= 0 && g < length))
            g = 0;
        auto first = qint32(std::floor(g));
        if (first >= length)
            first = length - 1;
        SampleTap& tap = taps[size_t(i)];
        tap.first = first;
        // The neighbour of the last source pixel is the first one, so repeats join without a seam.
        tap.second = first + 1 < length ? first + 1 : 0;
        tap.weight = g - first;
    }
    return taps;
}

FabricBoardPatternSampler::FabricBoardPatternSampler(const FabricBoardSource& source,
                                                     const FabricBoardPlacement& placement, double boardDpiX,
                                                     double boardDpiY)
    : m_source(&source)
    , m_rotated(placement.rotated)
{
    const QRect cell = placementTargetRect(source, placement);
    // Cell columns run over source rows here, hence the source height and dpiY. The reversed order
    // puts source row 0 at the cell's right edge.
    if (m_rotated) {
        m_columnTaps = buildSampleTaps(cell.width(), source.height, source.dpiY / boardDpiX, true);
        m_rowTaps = buildSampleTaps(cell.height(), source.width, source.dpiX / boardDpiY, false);
    } else {
        m_columnTaps = buildSampleTaps(cell.width(), source.width, source.dpiX / boardDpiX, false);
        m_rowTaps = buildSampleTaps(cell.height(), source.height, source.dpiY / boardDpiY, false);
        m_wholeColumns = std::all_of(m_columnTaps.begin(), m_columnTaps.end(),
                                     [](const SampleTap& tap) { return tap.weight == 0; });
    }
}

bool FabricBoardPatternSampler::readRow(int row, int firstColumn, int count, uint8_t* out) const
{
    // The sum is taken in size_t, so a large firstColumn and count cannot overflow int.
    if (row < 0 || size_t(row) >= m_rowTaps.size() || firstColumn < 0 || count < 0
        || size_t(firstColumn) + size_t(count) > m_columnTaps.size())
        return false;
    const int n = m_source->channels;
    const SampleTap& t = m_rowTaps[size_t(row)];
    const SampleTap* columns = m_columnTaps.data() + firstColumn;

    if (!m_rotated) {
        const uint8_t* a = m_source->rowReader(t.first);
        // An exact row hit needs only one source row.
        const uint8_t* b = t.weight != 0 ? m_source->rowReader(t.second) : a;
        if (!a || !b)
            return false;
        if (m_wholeColumns && t.weight == 0) {
            // Same result as the interpolation with both weights 0, copied in runs of consecutive columns.
            for (int i = 0; i < count;) {
                int run = 1;
                // A run stops at the wrap: first values 2, 3, 0, 1 are copied as two runs of 2.
                while (i + run < count && columns[i + run].first == columns[i].first + run)
                    ++run;
                std::memcpy(out, a + qint64(columns[i].first) * n, size_t(run) * size_t(n));
                out += qint64(run) * n;
                i += run;
            }
            return true;
        }
        for (int i = 0; i < count; ++i, out += n) {
            const SampleTap& s = columns[i];
            interpolate(a, b, s.first, s.second, s.weight, t.weight, n, out);
        }
        return true;
    }

    const uint8_t* pixels = m_source->mappedPixels;
    if (!pixels)
        return false;
    const qint64 rowBytes = qint64(m_source->width) * n;
    for (int i = 0; i < count; ++i, out += n) {
        const SampleTap& s = columns[i];
        // The roles swap: the column tap picks the source rows and the row tap the source columns,
        // so t's weight goes in as wx and s's as wy.
        interpolate(pixels + s.first * rowBytes, pixels + s.second * rowBytes, t.first, t.second, t.weight,
                    s.weight, n, out);
    }
    return true;
}

}  // namespace zoravi
