/*
 * Shrinks or enlarges a picture while it is being read, without holding the source. The
 * constructor fixes which source columns feed each output column; addRow() adds each row into one
 * line of sums, and emitRow() divides and writes that line once its last source row is in. Rows
 * must come in order from the top, since only a counter tells them apart.
 */
#include "imaging/area_scaler.h"

#include <algorithm>

namespace zoravi {

// Integer division leaves neither gaps nor overlaps when shrinking: 10 columns to 4 give the
// ranges 0-2, 2-5, 5-7 and 7-10, ends excluded.
AreaScaler::AreaScaler(const QSize& sourceSize, QImage* target, Alpha alpha)
    : m_source(sourceSize), m_target(target), m_alpha(alpha)
{
    const int W = target->width();
    m_columnStart.resize(size_t(W));
    m_columnEnd.resize(size_t(W));
    for (int j = 0; j < W; ++j) {
        const int start = int(qint64(j) * m_source.width() / W);
        m_columnStart[size_t(j)] = start;
        // Enlarging repeats the nearest column instead of averaging an empty range.
        m_columnEnd[size_t(j)] = std::max(start + 1, int(qint64(j + 1) * m_source.width() / W));
    }
    m_sums.assign(size_t(W) * 4, 0);
}

qint64 AreaScaler::rowStart(int r) const
{
    return qint64(r) * m_source.height() / m_target->height();
}

qint64 AreaScaler::rowEnd(int r) const
{
    return std::max(rowStart(r) + 1, qint64(r + 1) * m_source.height() / m_target->height());
}

int AreaScaler::addRow(const uchar* rgba)
{
    const int y = m_sourceRow++;
    // Loops because one source row can finish several output rows when enlarging: from 2 rows to
    // 4, the first call writes rows 0 and 1 and returns 2.
    while (m_nextRow < m_target->height() && rowStart(m_nextRow) <= y) {
        accumulate(rgba);
        if (y + 1 < rowEnd(m_nextRow))
            break;
        emitRow(m_nextRow++);
        std::fill(m_sums.begin(), m_sums.end(), 0);
    }
    return m_nextRow;
}

void AreaScaler::accumulate(const uchar* rgba)
{
    quint64* sum = m_sums.data();
    const size_t W = m_columnStart.size();
    for (size_t j = 0; j < W; ++j, sum += 4) {
        quint64 r = 0, g = 0, b = 0, a = 0;
        const uchar* p = rgba + qsizetype(m_columnStart[j]) * 4;
        const uchar* end = rgba + qsizetype(m_columnEnd[j]) * 4;
        if (m_alpha == Alpha::Straight) {
            for (; p < end; p += 4) {
                r += quint64(p[0]) * p[3];
                g += quint64(p[1]) * p[3];
                b += quint64(p[2]) * p[3];
                a += p[3];
            }
        } else {
            for (; p < end; p += 4) {
                r += p[0];
                g += p[1];
                b += p[2];
                a += p[3];
            }
        }
        sum[0] += r;
        sum[1] += g;
        sum[2] += b;
        sum[3] += a;
    }
}

void AreaScaler::emitRow(int r)
{
    uchar* out = m_target->scanLine(r);
    const quint64 rows = quint64(rowEnd(r) - rowStart(r));
    const quint64* sum = m_sums.data();
    for (size_t j = 0; j < m_columnStart.size(); ++j, sum += 4, out += 4) {
        const quint64 n = rows * quint64(m_columnEnd[j] - m_columnStart[j]);
        if (m_alpha == Alpha::Opaque) {
            for (int c = 0; c < 3; ++c)
                out[c] = uchar((sum[c] + n / 2) / n);
            out[3] = 255;
            continue;
        }
        const quint64 alpha = sum[3];
        out[3] = uchar((alpha + n / 2) / n);
        // Colours are divided by the alpha sum, not by the pixel count, so transparent pixels do
        // not darken them: opaque red beside a clear pixel gives red 255 with alpha 128.
        for (int c = 0; c < 3; ++c) {
            if (alpha == 0)
                out[c] = 0;
            else if (m_alpha == Alpha::Straight)
                out[c] = uchar((sum[c] + alpha / 2) / alpha);
            else
                out[c] = uchar(std::min<quint64>(255, (sum[c] * 255 + alpha / 2) / alpha));
        }
    }
}

}  // namespace zoravi
