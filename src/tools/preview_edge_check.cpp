/*
 * Judges from one picture whether it would tile: the pixels on opposite edges are compared, and
 * their mean difference is weighed against that of adjacent lines near the same edges.
 * checkPreviewEdges measures each direction on its own and merges the two measures into one status
 * with its text. Nothing is kept between calls.
 */
#include "tools/preview_edge_check.h"

#include <QRgb>

#include <cstdlib>

namespace zoravi {

namespace {

constexpr int shortestSide = 24;

bool opaque(QRgb pixel)
{
    return qAlpha(pixel) >= 128;
}

double channelDifference(QRgb a, QRgb b)
{
    return (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b))) / 3.0;
}

QString brokenText(const QString& where, const QString& amount)
{
    // With the arguments used below, the text contains the phrases that checkStateOf in
    // repeat_panel.cpp searches for, so a change of wording here can change the card's colour.
    return QStringLiteral("回位不正常：%1边缘%2明显断层接缝（预览检查，请人工核对）").arg(where, amount);
}

}  // namespace

EdgeSeamMeasure measureEdgeSeam(const QImage& image, bool horizontal)
{
    const int distance = horizontal ? image.width() : image.height();
    const int edgeLength = horizontal ? image.height() : image.width();
    if (distance < shortestSide || edgeLength < shortestSide)
        return {};
    // Caps the work on long edges: up to 1023 every position is read, beyond that 512 to 768 of
    // them (1024 gives step 2 and 512 samples, 1535 gives step 2 and 768).
    const int step = edgeLength <= 1023 ? 1 : edgeLength / 512;
    // At most a quarter of the image is read from each side, so the two bands never overlap: 24
    // lines give depth 6, 48 or more give 12.
    const int depth = distance >= 48 ? 12 : distance / 4;
    // The pixel on line `line` (a column when horizontal) at position `s` along it.
    const auto at = [&](int line, int s) { return horizontal ? image.pixel(line, s) : image.pixel(s, line); };

    double edgeSum = 0;
    double innerSum = 0;
    int edgeSamples = 0;
    int innerSamples = 0;
    for (int s = 0; s < edgeLength; s += step) {
        const QRgb first = at(0, s);
        const QRgb last = at(distance - 1, s);
        if (!opaque(first) || !opaque(last))
            continue;
        edgeSum += channelDifference(first, last);
        ++edgeSamples;
        for (int g = 1; g <= depth; ++g) {
            for (const int line : { g, distance - g }) {
                const QRgb before = at(line - 1, s);
                const QRgb after = at(line, s);
                if (opaque(before) && opaque(after)) {
                    innerSum += channelDifference(before, after);
                    ++innerSamples;
                }
            }
        }
    }
    // At least 12 edge pairs, and on average 4 opaque inner pairs for each, out of 2 * depth
    // possible ones.
    if (edgeSamples <= 11 || innerSamples < 4 * edgeSamples)
        return {};
    const double edgeMean = edgeSum / edgeSamples;
    const double innerMean = innerSum / innerSamples;
    if (edgeMean < 12)
        return { true, false, false };
    const double reference = 2.2 * innerMean;
    if (reference <= 5)
        return { true, true, true };  // a smooth interior: any clear edge step is a seam
    // With an inner mean of 10, an edge mean of 12 passes, 15 is doubtful (above 13) and 23 is a
    // seam (above 22).
    return { true, edgeMean > reference, innerMean > 28 || 1.3 * innerMean <= 5 || edgeMean > 1.3 * innerMean };
}

RepeatVerdict checkPreviewEdges(const QImage& preview)
{
    if (preview.isNull())
        return { RepeatCannotJudge, QStringLiteral("无法判断：尚无预览图"), false, false };
    const EdgeSeamMeasure horizontal = measureEdgeSeam(preview, true);
    const EdgeSeamMeasure vertical = measureEdgeSeam(preview, false);
    if (horizontal.seam && vertical.seam)
        return { RepeatBothBroken, brokenText(QStringLiteral("左右和上下"), QStringLiteral("都有")), true, true };
    if (horizontal.seam)
        return { RepeatOneDirection, brokenText(QStringLiteral("左右"), QStringLiteral("有")), true, false };
    if (vertical.seam)
        return { RepeatOneDirection, brokenText(QStringLiteral("上下"), QStringLiteral("有")), false, true };
    // Seams were handled above, so a clear seam in one direction is reported even if the other
    // could not be measured. A normal verdict needs both directions measured and free of doubt.
    if (!horizontal.measured || !vertical.measured || horizontal.doubtful || vertical.doubtful)
        return { RepeatCannotJudge, QStringLiteral("无法判断：边缘透明、尺寸过小或纹理复杂，请人工核对"), false, false };
    return { RepeatNormal, QStringLiteral("上下左右回位正常，未发现有明显接缝。"), false, false };
}

}  // namespace zoravi
