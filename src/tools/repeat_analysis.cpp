/*
 * Decides whether an image file repeats seamlessly and packs the answer into a JSON object.
 * analyzeRepeat first turns away unsupported, oversized or undecodable files, then works on a
 * reduced RGB888 copy. For each direction findRepeatPeriod proposes a period, acceptPeriod checks
 * that the image really matches itself at that shift, and seamBrokenAtPeriod looks for a jump at
 * the multiples of the period; each step runs only if the one before succeeded. The edge check of
 * the decoded picture is added beside these results without changing them. The shared cancel flag
 * is polled inside the pixel loops.
 */
#include "tools/repeat_analysis.h"

#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/tiff_layout.h"
#include "platform/file_identity.h"
#include "tools/preview_edge_check.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zoravi {

namespace {

const QString unsupportedText = QStringLiteral("无法判断：此格式暂不支持回位检查");
const QString tooLargeText = QStringLiteral("无法判断：图像超出当前自动检查的尺寸上限");
const QString tooSmallText = QStringLiteral("无法判断：图像尺寸太小");
const QString noPeriodText = QStringLiteral("无法判断：未找到可信的重复周期");
const QString brokenPattern = QStringLiteral("回位不正常：%1边缘%2明显断层接缝（请人工核对）");
const QString allClearText = QStringLiteral("上下左右回位正常，未发现有明显接缝。");
const QString oneDirectionPattern = QStringLiteral("仅%1方向检测到回位，其他方向未确认（请人工核对）");

// A limit on the pixel count, not on a side: 5000 x 4000 is exactly 20,000,000 and still passes.
constexpr qint64 pixelLimit = 20'000'000;
constexpr int analysisSide = 1200;
constexpr int coarseSide = 900;
constexpr int smallestSide = 32;
constexpr int shortestPeriod = 8;
constexpr double foundConfidence = 1.5;
constexpr double seamFloor = 12;
// Stands for "no usable difference": it is never smaller than the best value so far, so such a
// shift cannot win the search, and it fails the threshold in acceptPeriod.
constexpr double infinity = std::numeric_limits<double>::infinity();

using Cancel = std::shared_ptr<std::atomic<bool>>;

bool cancelled(const Cancel& cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// The measures are defined on 3-byte RGB pixels; other formats are converted first.
QImage asRgb888(const QImage& image)
{
    return image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
}

// Pixel (x, y) of the copy is pixel (x·step, y·step) of the image: point sampling, no filtering, so that a zero
// difference in the image stays exactly zero in the copy.
QImage pointSampled(const QImage& image, int step)
{
    // Rounded up, so a partial last step still gives a pixel while the source index stays inside:
    // width 1199 at step 2 gives 600 columns, the last one read from column 1198.
    const int width = (image.width() + step - 1) / step;
    const int height = (image.height() + step - 1) / step;
    QImage copy(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        const uchar* source = image.constScanLine(y * step);
        uchar* target = copy.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const uchar* pixel = source + qsizetype(x) * step * 3;
            target[x * 3] = pixel[0];
            target[x * 3 + 1] = pixel[1];
            target[x * 3 + 2] = pixel[2];
        }
    }
    return copy;
}

QJsonObject statusOnly(const QString& text)
{
    return { { QStringLiteral("status"), text }, { QStringLiteral("abnormal"), false } };
}

// Suffixes whose files only the program's own readers decode.
const QStringList& ownReaderSuffixes()
{
    static const QStringList suffixes { QStringLiteral("psd"), QStringLiteral("jch"), QStringLiteral("ai"),
                                        QStringLiteral("eps") };
    return suffixes;
}

bool tooLarge(QSize size)
{
    // The product is taken in 64 bits because large sides would overflow int. An unknown size (a
    // side of zero or less) does not count as too large, which is why analyzeRepeat asks again
    // after decoding.
    return size.width() > 0 && size.height() > 0 && qint64(size.width()) * qint64(size.height()) > pixelLimit;
}

// reason: why the reader refused the file (cut short, damaged...), for the panel to say; may be empty.
QJsonObject decodeError(const QString& reason = {})
{
    QJsonObject error { { QStringLiteral("error"), QStringLiteral("decode") } };
    if (!reason.isEmpty())
        error.insert(QStringLiteral("reason"), reason);
    return error;
}

bool supportedFormat(const QByteArray& format)
{
    // Names are compared in upper case, so the caller converts first. A file Qt cannot identify
    // has an empty format name and is not in the list.
    static const QList<QByteArray> formats { "PNG", "JPEG", "JPG", "TIFF", "TIF", "WEBP", "BMP" };
    return formats.contains(format);
}

// A broken direction takes precedence over an unconfirmed one: left-right broken with no
// top-bottom period gives the broken text, not the one-direction text. The caller sets a broken
// flag only together with its found flag. The panel's checkStateOf looks for phrases of these
// texts.
QString verdictText(bool hFound, bool vFound, bool hBroken, bool vBroken)
{
    if (!hFound && !vFound)
        return noPeriodText;
    if (hBroken && vBroken)
        return QString(brokenPattern).replace(QStringLiteral("%1"), QStringLiteral("左右和上下"))
            .replace(QStringLiteral("%2"), QStringLiteral("都有"));
    if (hBroken || vBroken)
        return QString(brokenPattern).replace(QStringLiteral("%1"), hBroken ? QStringLiteral("左右") : QStringLiteral("上下"))
            .replace(QStringLiteral("%2"), QStringLiteral("有"));
    if (hFound && vFound)
        return allClearText;
    return QString(oneDirectionPattern).replace(QStringLiteral("%1"), hFound ? QStringLiteral("左右") : QStringLiteral("上下"));
}

}  // namespace

namespace repeat_detail {

uint64_t absoluteDifferenceSumScalar(const uchar* a, const uchar* b, qsizetype bytes)
{
    uint64_t sum = 0;
    for (qsizetype i = 0; i < bytes; ++i)
        sum += uint64_t(std::abs(int(a[i]) - int(b[i])));
    return sum;
}

uint64_t absoluteDifferenceSum(const uchar* a, const uchar* b, qsizetype bytes)
{
    qsizetype done = 0;
    uint64_t sum = 0;
#if defined(__SSE2__)
    // 16 pixels a turn: each psadbw adds eight byte differences into a 16-bit total, widened into a 64-bit lane.
    __m128i total = _mm_setzero_si128();
    // Only whole 48-byte blocks are taken here, and the scalar loop finishes the rest: of 100
    // bytes, 96 go through two turns and 4 are left. The loads are unaligned because a shifted row
    // can start at any multiple of three bytes. Without SSE2 `done` stays 0 and the scalar loop
    // does it all.
    for (; done + 48 <= bytes; done += 48) {
        const auto load = [](const uchar* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        total = _mm_add_epi64(total, _mm_sad_epu8(load(a + done), load(b + done)));
        total = _mm_add_epi64(total, _mm_sad_epu8(load(a + done + 16), load(b + done + 16)));
        total = _mm_add_epi64(total, _mm_sad_epu8(load(a + done + 32), load(b + done + 32)));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
    sum = lanes[0] + lanes[1];
#endif
    return sum + absoluteDifferenceSumScalar(a + done, b + done, bytes - done);
}

}  // namespace repeat_detail

double shiftDifference(const QImage& source, int shift, bool horizontal, const Cancel& cancel)
{
    const QImage image = asRgb888(source);
    const int width = image.width();
    const int height = image.height();
    if (shift < 0)
        return infinity;
    uint64_t sum = 0;
    uint64_t count = 0;
    if (horizontal) {
        // Only the overlap of the image with its shifted self is compared: at width 1200 and shift
        // 900, columns 0 to 299 against 900 to 1199. A shift of the full width or more leaves
        // nothing, so the count stays 0 and the result is infinity.
        const qsizetype pixels = qMax(0, width - shift);
        for (int y = 0; y < height; ++y) {
            if (cancelled(cancel))
                return infinity;
            if (pixels == 0)
                continue;
            const uchar* row = image.constScanLine(y);
            sum += repeat_detail::absoluteDifferenceSum(row, row + qsizetype(shift) * 3, pixels * 3);
            count += uint64_t(pixels) * 3;
        }
    } else {
        for (int y = 0; y < height - shift; ++y) {
            if (cancelled(cancel))
                return infinity;
            sum += repeat_detail::absoluteDifferenceSum(image.constScanLine(y), image.constScanLine(y + shift),
                                                        qsizetype(width) * 3);
            count += uint64_t(width) * 3;
        }
    }
    if (count == 0)
        return infinity;
    // Shifts are ranked on single-precision means: nearly equal shifts tie, and the smaller one wins.
    return double(float(double(sum) / double(count)));
}

// Searches in two passes: every candidate shift on a point-sampled copy, then the shifts around
// the winner on the full image. The period comes from the second pass, the confidence from the
// first. A default estimate, with period and confidence 0, means that nothing was found.
PeriodEstimate findRepeatPeriod(const QImage& source, bool horizontal, const Cancel& cancel)
{
    const QImage image = asRgb888(source);
    const int width = image.width();
    const int height = image.height();
    const int length = horizontal ? width : height;
    // Brings the longer side to at most 900: a side of 900 keeps step 1, 1200 gives step 2 and a
    // copy 600 long. Both directions share the step, so the copy keeps its proportions.
    const int step = std::max(1, (std::max(width, height) + coarseSide - 1) / coarseSide);
    const QImage coarse = step == 1 ? image : pointSampled(image, step);
    const int coarseLength = horizontal ? coarse.width() : coarse.height();
    // nearbyint rounds halves to even under the default rounding mode.
    const int lo = std::max(shortestPeriod, int(std::nearbyint(0.45 * coarseLength)));
    // The upper bound leaves at least 8 coarse lines to compare. For a coarse length of 600 the
    // range is 270 to 552. A shorter true period is still met through a multiple: 100 coarse lines
    // match at 300, 400 and 500, and the strict comparison below keeps 300 when they tie. At a
    // length of 15 the range is empty.
    const int hi = std::min(coarseLength - shortestPeriod, int(std::nearbyint(0.92 * coarseLength)));
    if (lo > hi)
        return {};

    QList<double> differences;
    differences.reserve(hi - lo + 1);
    double bestCoarse = infinity;
    int bestShift = 0;
    for (int k = lo; k <= hi; ++k) {
        if (cancelled(cancel))
            return {};
        const double difference = shiftDifference(coarse, k, horizontal, cancel);
        differences.append(difference);
        if (difference < bestCoarse) {
            bestCoarse = difference;
            bestShift = step * k;
        }
    }
    // The flag is read again because a cancel during the last shift leaves an infinite entry in
    // the list.
    if (!std::isfinite(bestCoarse) || cancelled(cancel))
        return {};

    PeriodEstimate estimate;
    double bestFine = infinity;
    // The coarse winner is only exact to the sampling step, so two steps on either side are tried
    // at full resolution: coarse shift 300 at step 2 means 600, refined over 596 to 604.
    const int first = std::max(1, bestShift - 2 * step);
    const int last = std::min(length - 1, bestShift + 2 * step);
    for (int shift = first; shift <= last; ++shift) {
        const double difference = shiftDifference(image, shift, horizontal, cancel);
        if (difference < bestFine) {
            bestFine = difference;
            estimate.period = shift;
        }
    }
    // A true period stands out from the typical shift: a median of 30 over a best of 5 gives 6.
    // The small divisor floor keeps an exact match, with best 0, finite but very large. In a
    // single-colour image the median is 0 too, so the confidence is 0 and no period is claimed.
    estimate.confidence = medianOf(differences) / std::max(0.000001, bestCoarse);
    return estimate;
}

// Confidence only says that one shift beats the others; this test asks whether the match is good
// in absolute terms, allowing more difference in images with more contrast. Periods under 8, or
// not shorter than the image, are refused.
bool acceptPeriod(const QImage& source, int period, bool horizontal, const Cancel& cancel)
{
    const QImage image = asRgb888(source);
    const int width = image.width();
    const int height = image.height();
    if (period <= 7 || period >= (horizontal ? width : height))
        return false;
    uint64_t sums[3] = {};
    uint64_t squares[3] = {};
    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return false;
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint64_t value = row[x * 3 + c];
                sums[c] += value;
                squares[c] += value * value;
            }
        }
    }
    const double pixels = double(width) * double(height);
    double deviations = 0;
    for (int c = 0; c < 3; ++c) {
        const double mean = double(sums[c]) / pixels;
        const double variance = double(squares[c]) / pixels - mean * mean;
        // Rounding can push the variance of a flat channel slightly below zero, where the square
        // root would give NaN.
        deviations += variance > 0 ? std::sqrt(variance) / 3 : 0;
    }
    double threshold = 0.3 * deviations;
    // The limit is 0.3 of the mean channel deviation, held between 8 and 24: a deviation of 20
    // gives 6 and is raised to 8, 60 gives 18, and 100 gives 30 and is cut to 24.
    threshold = threshold <= 8 ? 8 : std::min(threshold, 24.0);
    return shiftDifference(image, period, horizontal, cancel) <= threshold;
}

bool seamBrokenAtPeriod(const QImage& source, int period, bool horizontal, const Cancel& cancel)
{
    const QImage image = asRgb888(source);
    const int width = image.width();
    const int height = image.height();
    const int length = horizontal ? width : height;
    const int across = horizontal ? height : width;
    if (period <= 7 || period >= length || length <= 1)
        return false;

    // lineSums[k]: summed channel differences between line k and line k - 1.
    std::vector<uint64_t> lineSums(size_t(length), 0);
    if (horizontal) {
        // Columns are summed row by row, which reads the image in memory order.
        for (int y = 0; y < height; ++y) {
            if (cancelled(cancel))
                return false;
            const uchar* row = image.constScanLine(y);
            // Starts at 1 because each pixel is compared with its left neighbour, three bytes
            // back.
            for (int x = 1; x < width; ++x) {
                const uchar* pixel = row + x * 3;
                lineSums[size_t(x)] += uint64_t(std::abs(pixel[0] - pixel[-3]) + std::abs(pixel[1] - pixel[-2])
                                                + std::abs(pixel[2] - pixel[-1]));
            }
        }
    } else {
        for (int y = 1; y < height; ++y) {
            if (cancelled(cancel))
                return false;
            lineSums[size_t(y)] = repeat_detail::absoluteDifferenceSum(image.constScanLine(y), image.constScanLine(y - 1),
                                                                       qsizetype(width) * 3);
        }
    }

    QList<double> lineDifferences;
    lineDifferences.reserve(length - 1);
    double seamSum = 0;
    int seamCount = 0;
    for (int k = 1; k < length; ++k) {
        // Divided by the channel values in a line, so the result is a mean from 0 to 255 that does
        // not depend on the image size: a sum of 60,000 over 1000 pixels gives 20.
        const double difference = double(lineSums[size_t(k)]) / (3.0 * across);
        lineDifferences.append(difference);
        if (k % period == 0) {
            seamSum += difference;
            ++seamCount;
        }
    }
    if (seamCount == 0)
        return false;
    const double seamMean = seamSum / seamCount;
    if (seamMean < seamFloor)
        return false;
    // The median is hardly moved by the seam lines themselves or by a few strong contours. With a
    // median of 10 the seam must exceed 16; with 2.5 the reference is 4, and the floor already
    // passed is enough.
    const double reference = 1.6 * medianOf(lineDifferences);
    // A very smooth image: any line reaching the floor is a seam.
    return reference > 4 ? seamMean > reference : true;
}

// Takes the list by value because it sorts it; the caller's order is untouched. An even count
// averages the two middle values: 1, 3, 4, 10 gives 3.5.
double medianOf(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values.at(middle);
    return (values.at(middle - 1) + values.at(middle)) * 0.5;
}

QJsonObject analyzeRepeat(const QString& path, const Cancel& cancel)
{
    // Qt's reader only identifies the plain raster formats by their content; the documents the program reads with
    // its own readers (PSD, JCH, Illustrator, EPS) are taken by their suffix, as everywhere else.
    QImageReader reader(path);
    const QString suffix = QFileInfo(path).suffix().toLower();
    const std::optional<platform::FileIdentity> identity = platform::fileIdentity(path);
    // The suffix alone is not enough: the path must also name a regular file before the program's
    // own readers are chosen.
    const bool document = identity && identity->regularFile && ownReaderSuffixes().contains(suffix);
    if (!document && !supportedFormat(reader.format().toUpper()))
        return statusOnly(unsupportedText);
    if (reader.format() == "tiff") {
        // Only what our TIFF readers would decode: no block or strip beyond the file's bytes.
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        const QString refusal = tiff ? tiffDecodeRefusal(tiff.get(), QFileInfo(path).size()) : QString();
        if (!refusal.isEmpty())
            return statusOnly(refusal);
    }
    // The size from the header, before anything is decoded; the documents say theirs when they are read.
    QSize size = document ? checkMagickInput(path, magickInputCoder(suffix)).declaredSize : reader.size();
    if (!document && (size.width() < 0 || size.height() < 0))
        return decodeError();
    if (tooLarge(size))
        return statusOnly(tooLargeText);
    if (cancelled(cancel))
        return {};
    // The program's own readers, as for the canvas: 16-bit and CMYK TIFFs, PSDs, JCH designs, and no file cut short.
    const Preview preview = loadPreview(path, {});
    if (!preview.succeeded())
        return decodeError(preview.error);
    // The second size check covers files whose header check gave no usable size, such as a
    // document that declares none.
    if (tooLarge(preview.sourceSize))
        return statusOnly(tooLargeText);
    QImage image = preview.image;
    // Bounds the cost of the shift search and keeps the proportions: 5000 x 4000 becomes 1200 x
    // 960. The minimum side is tested after this, so a 6000 x 100 strip shrinks to 1200 x 20 and
    // is reported as too small.
    if (image.width() > analysisSide || image.height() > analysisSide)
        image = image.scaled(analysisSide, analysisSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Converted once here, so asRgb888 in each measure returns the image as it is instead of
    // converting it again on every call.
    image = image.convertToFormat(QImage::Format_RGB888);
    if (std::min(image.width(), image.height()) < smallestSide)
        return statusOnly(tooSmallText);
    // A single repeat unit repeats nowhere inside itself: its edges tell, as they do for the picture on the canvas.
    const RepeatVerdict edges = checkPreviewEdges(preview.image);

    const PeriodEstimate horizontalEstimate = findRepeatPeriod(image, true, cancel);
    const PeriodEstimate verticalEstimate = findRepeatPeriod(image, false, cancel);
    if (cancelled(cancel))
        return {};

    // The confidence is tested first, so an empty estimate with period 0 goes no further. A median
    // of 30 over a best of 20 is just enough at 1.5.
    const bool hFound = horizontalEstimate.confidence >= foundConfidence
        && acceptPeriod(image, horizontalEstimate.period, true, cancel);
    const bool vFound = verticalEstimate.confidence >= foundConfidence
        && acceptPeriod(image, verticalEstimate.period, false, cancel);
    const bool hBroken = hFound && seamBrokenAtPeriod(image, horizontalEstimate.period, true, cancel);
    const bool vBroken = vFound && seamBrokenAtPeriod(image, verticalEstimate.period, false, cancel);

    // "abnormal" follows the period analysis alone; a seam seen only by the edge check appears in
    // the edge fields.
    return {
        { QStringLiteral("status"), verdictText(hFound, vFound, hBroken, vBroken) },
        { QStringLiteral("abnormal"), hBroken || vBroken },
        { QStringLiteral("periodFound"), hFound || vFound },
        { QStringLiteral("horizontalBroken"), hBroken },
        { QStringLiteral("verticalBroken"), vBroken },
        { QStringLiteral("horizontalPeriodFound"), hFound },
        { QStringLiteral("verticalPeriodFound"), vFound },
        { QStringLiteral("edgeStatus"), int(edges.status) },
        { QStringLiteral("edgeText"), edges.text },
        { QStringLiteral("edgeHorizontalBroken"), edges.horizontalBroken },
        { QStringLiteral("edgeVerticalBroken"), edges.verticalBroken },
    };
}

}  // namespace zoravi
