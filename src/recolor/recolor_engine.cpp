/*
 * Replaces a background colour in an image and suggests which colour that is. recolorImage gives
 * each pixel a state by its distance from the source colour, can narrow the selection to
 * background reachable from the image edge, recolours it through Replacement and leaves the
 * blended outline pixels to refineEdges. The states are final before the first pixel is written,
 * and the later steps only read them. Colours are computed from the unchanged working copy and
 * written to a separate result, so the order of pixels has no influence.
 */
#include "recolor/recolor_engine.h"

#include "platform/qt_compat.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace zoravi::recolor {
namespace {

const QString emptyOrTooLargeText = QStringLiteral("图片为空或超过换底色的 1600 万像素上限。");
const QString notEightBitText = QStringLiteral("换底色需要 8 位 RGB/灰度工作图。");
const QString invalidSettingsText = QStringLiteral("换底色参数无效。");
const QString outOfMemoryText = QStringLiteral("内存不足，未生成换色结果。");

struct Rgb {
    int r;
    int g;
    int b;
};

Rgb rgbOf(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return { rgb.red(), rgb.green(), rgb.blue() };
}

bool cancelled(const std::atomic<bool>* cancel)
{
    // A null pointer means the work cannot be cancelled. Relaxed order is enough, since no other
    // data is read on the strength of the flag.
    return cancel && cancel->load(std::memory_order_relaxed);
}

Result cancelledResult()
{
    Result result;
    result.cancelled = true;
    return result;
}

Result failedResult(const QString& error)
{
    Result result;
    result.error = error;
    return result;
}

// Half away from zero, then truncated towards zero.
int roundAway(double value)
{
    return int(value >= 0 ? value + 0.5 : value - 0.5);
}

int clampChannel(int value)
{
    return std::clamp(value, 0, 255);
}

// The largest difference in one channel, not the sum: (240, 244, 236) is 10 away from (250, 244,
// 232).
int channelDistance(QRgb pixel, const Rgb& source)
{
    return std::max({ std::abs(qRed(pixel) - source.r), std::abs(qGreen(pixel) - source.g),
                      std::abs(qBlue(pixel) - source.b) });
}

// How far a channel has moved from the background towards the far end of its range, as a share of
// that way. Background 250 and pixel 150 give 100 / 250 = 0.4; background 45 and pixel 150 give
// 105 / 210 = 0.5. Moves of 3 levels or less, or towards the near end, count as 0. The split at
// 127 keeps both divisors at 128 or more.
double channelCoverage(int pixel, int source)
{
    if (source <= 127) {
        const int diff = pixel - source;
        return diff > 3 ? double(diff) / double(255 - source) : 0.0;
    }
    const int diff = source - pixel;
    return diff > 3 ? double(diff) / double(source) : 0.0;
}

double strokeAlphaOf(QRgb pixel, const Rgb& source)
{
    const double coverage = std::max({ channelCoverage(qRed(pixel), source.r),
                                       channelCoverage(qGreen(pixel), source.g),
                                       channelCoverage(qBlue(pixel), source.b) });
    return std::clamp(coverage, 0.0, 1.0);
}

// A negative number turns into a huge unsigned one, so one comparison tests both ends of a range.
bool settingsValid(const Settings& settings)
{
    return settings.sourceColor.isValid() && settings.targetColor.isValid() && unsigned(settings.tolerance) <= 255
        && unsigned(settings.softness) <= 255 && unsigned(settings.edgeRadius) <= 5 && unsigned(settings.scope) <= 1;
}

// Both images are 32-bit, so rows follow each other without padding and index = y * width + x addresses the
// pixels directly.
const QRgb* pixelsOf(const QImage& image)
{
    return reinterpret_cast<const QRgb*>(image.constBits());
}

QRgb* pixelsOf(QImage& image)
{
    return reinterpret_cast<QRgb*>(image.bits());
}

// Moves each selected pixel towards the target colour.
class Replacement {
public:
    explicit Replacement(const Settings& settings)
        : source(rgbOf(settings.sourceColor))
        , target(rgbOf(settings.targetColor))
        , tolerance(settings.tolerance)
        , softness(settings.softness)
        , preserveShading(settings.preserveShading)
        , protectArtwork(settings.protectArtwork)
        , flatShadeThreshold(settings.tolerance > 23 ? settings.tolerance / 6 : 3)
    {
    }

    // Expects a selected pixel and keeps its alpha. Without protectArtwork the distance from the
    // source sets the weight. With it, flat shades of the background are replaced in full, while
    // strokes change only by a share that falls as their opacity grows.
    QRgb operator()(QRgb pixel) const
    {
        if (!protectArtwork)
            return rampMix(pixel, rampWeight(channelDistance(pixel, source)));
        const int er = qRed(pixel) - source.r;
        const int eg = qGreen(pixel) - source.g;
        const int eb = qBlue(pixel) - source.b;
        // Nearly equal shifts in all channels count as a lighter or darker background, not as ink:
        // (240, 234, 222) against (250, 244, 232) has spread 0.
        const int spread = std::max({ er, eg, eb }) - std::min({ er, eg, eb });
        if (spread <= flatShadeThreshold)
            return rampMix(pixel, 1.0);
        const double alpha = strokeAlphaOf(pixel, source);
        double s = 0;
        if (alpha == 0) {
            if (!preserveShading)
                return qRgba(target.r, target.g, target.b, qAlpha(pixel));
        } else {
            // Rises from 0 at opacity 0.4 to 1 at 0.65, the limit up to which recolorImage accepts
            // strokes.
            s = std::clamp((alpha - 0.4) * 4.0, 0.0, 1.0);
        }
        // The smoothstep curve fades the change out, so a stroke at 0.65 stays as it is and no
        // step shows against the unselected ones. Opacity 0.5 gives s = 0.4, a curve value of
        // 0.352 and a share of 0.648 * 0.5 = 0.324.
        const double share = (1.0 - s * s * (3.0 - 2.0 * s)) * (1.0 - alpha);
        return qRgba(clampChannel(roundAway(qRed(pixel) + (target.r - source.r) * share)),
                     clampChannel(roundAway(qGreen(pixel) + (target.g - source.g) * share)),
                     clampChannel(roundAway(qBlue(pixel) + (target.b - source.b) * share)), qAlpha(pixel));
    }

private:
    // With tolerance 38 and softness 12 the weight is 1 up to distance 26, 0.5 at 32 and 0 at 38.
    double rampWeight(int distance) const
    {
        // Distance 0 is settled first, because with tolerance 0 the ramp would give an exact match
        // the weight 0.
        if (distance == 0 || softness == 0)
            return 1.0;
        const int inner = std::max(0, tolerance - softness);
        if (inner > 0 && distance <= inner)
            return 1.0;
        return double(tolerance - distance) / double(std::max(1, tolerance - inner));
    }

    int mixChannel(int value, int sourceValue, int targetValue, double weight) const
    {
        // With shading kept, the pixel's offset from the source carries over to the target: value
        // 240, source 250 and target 45 aim at 35, and weight 0.5 then gives 137.5, rounded to
        // 138.
        const int aim = preserveShading ? clampChannel(value + targetValue - sourceValue) : targetValue;
        return clampChannel(roundAway(value + (aim - value) * weight));
    }

    QRgb rampMix(QRgb pixel, double weight) const
    {
        return qRgba(mixChannel(qRed(pixel), source.r, target.r, weight),
                     mixChannel(qGreen(pixel), source.g, target.g, weight),
                     mixChannel(qBlue(pixel), source.b, target.b, weight), qAlpha(pixel));
    }

    Rgb source;
    Rgb target;
    int tolerance;
    int softness;
    bool preserveShading;
    bool protectArtwork;
    int flatShadeThreshold;
};

struct Offset {
    double r;
    double g;
    double b;
};

Offset offsetOf(QRgb pixel, const Rgb& source)
{
    return { double(qRed(pixel) - source.r), double(qGreen(pixel) - source.g), double(qBlue(pixel) - source.b) };
}

double squaredLength(const Offset& offset)
{
    return offset.r * offset.r + offset.g * offset.g + offset.b * offset.b;
}

constexpr std::array<std::array<int, 2>, 8> directions { { { -1, 0 },
                                                          { 1, 0 },
                                                          { 0, -1 },
                                                          { 0, 1 },
                                                          { -1, -1 },
                                                          { 1, -1 },
                                                          { -1, 1 },
                                                          { 1, 1 } } };

}  // namespace

double strokeAlpha(QRgb pixel, const QColor& source)
{
    return strokeAlphaOf(pixel, rgbOf(source));
}

// Corrects pixels near the selection border that are blends of background and artwork. A distance
// map finds them; each then looks along eight directions for an artwork colour that explains it,
// and unmix shifts it by its background share. Needs the final states and a result already filled
// by the main pass. Returns false only when cancelled.
bool refineEdges(const QImage& working, const std::vector<quint8>& states, quint8 targetState,
                 const Settings& settings, Result& result, const std::atomic<bool>* cancel)
{
    const int radius = settings.edgeRadius;
    if (radius <= 0)
        return true;
    const int width = working.width();
    const int height = working.height();
    const qsizetype count = qsizetype(width) * height;
    const QRgb* pixels = pixelsOf(working);
    QRgb* output = pixelsOf(result.image);
    const Rgb source = rgbOf(settings.sourceColor);
    const Rgb target = rgbOf(settings.targetColor);
    const auto inTarget = [&](qsizetype index) { return states[size_t(index)] == targetState; };

    // City-block distance to the selection border, capped at the radius; both sides of the border are 0.
    std::vector<qint8> distance(static_cast<size_t>(count), static_cast<qint8>(radius));
    // Neighbours with different membership form the border. Without any border the map stays at
    // the radius and no pixel is treated.
    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return false;
        const qsizetype row = qsizetype(y) * width;
        for (int x = 1; x < width; ++x) {
            if (inTarget(row + x) != inTarget(row + x - 1))
                distance[size_t(row + x - 1)] = distance[size_t(row + x)] = 0;
        }
        if (y == 0)
            continue;
        for (int x = 0; x < width; ++x) {
            if (inTarget(row + x) != inTarget(row + x - width))
                distance[size_t(row + x - width)] = distance[size_t(row + x)] = 0;
        }
    }
    // Two sweeps complete the map: this one carries distances from the left and above, the next
    // from the right and below. With radius 2, a single row of two selected and four other pixels
    // ends as 1 0 0 1 2 2, so two pixels on each side are treated.
    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return false;
        const qsizetype row = qsizetype(y) * width;
        for (int x = 0; x < width; ++x) {
            qint8 value = distance[size_t(row + x)];
            if (x > 0)
                value = std::min<qint8>(value, qint8(distance[size_t(row + x - 1)] + 1));
            if (y > 0)
                value = std::min<qint8>(value, qint8(distance[size_t(row + x - width)] + 1));
            distance[size_t(row + x)] = value;
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        if (cancelled(cancel))
            return false;
        const qsizetype row = qsizetype(y) * width;
        for (int x = width - 1; x >= 0; --x) {
            qint8 value = distance[size_t(row + x)];
            if (x + 1 < width)
                value = std::min<qint8>(value, qint8(distance[size_t(row + x + 1)] + 1));
            if (y + 1 < height)
                value = std::min<qint8>(value, qint8(distance[size_t(row + x + width)] + 1));
            distance[size_t(row + x)] = value;
        }
    }

    const int steps = radius + 1;
    const auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height; };

    // The background share of p: the nearby colour farthest from the background that, mixed with the background,
    // explains p within 4 levels per channel.
    const auto unmix = [&](int px, int py, const Offset& e, double d2) {
        // The bar a colour must pass: clearly farther from the background than p, then farther
        // than the best one so far.
        double best = d2 + 64.0;
        double alpha = 0.0;
        for (const auto& direction : directions) {
            for (int step = 1; step <= steps; ++step) {
                const int qx = px + direction[0] * step;
                const int qy = py + direction[1] * step;
                if (!inside(qx, qy))
                    break;
                const qsizetype q = qsizetype(qy) * width + qx;
                // Selected and transparent pixels are not taken as artwork, but artwork may lie
                // behind them, so the search goes on.
                if (inTarget(q) || qAlpha(pixels[q]) == 0)
                    continue;
                const Offset c = offsetOf(pixels[q], source);
                const double c2 = squaredLength(c);
                if (!(c2 > best))
                    continue;
                // Projection of p's offset on the candidate's offset, which is the artwork share.
                // For e = (-60, -30, 0) and c = (-120, -60, 0) it is 9000 / 18000 = 0.5 with
                // residual 0, so alpha becomes 0.5.
                const double f = (e.r * c.r + e.g * c.g + e.b * c.b) / c2;
                const double residual =
                    std::max({ std::abs(e.r - f * c.r), std::abs(e.g - f * c.g), std::abs(e.b - f * c.b) });
                if (f > 0.01 && f < 0.99 && residual <= 4.0) {
                    alpha = 1.0 - f;
                    best = c2;
                }
            }
        }
        if (alpha == 0.0)
            return;
        const qsizetype p = qsizetype(py) * width + px;
        const QRgb pixel = pixels[p];
        output[p] = qRgba(clampChannel(roundAway(qRed(pixel) + (target.r - source.r) * alpha)),
                          clampChannel(roundAway(qGreen(pixel) + (target.g - source.g) * alpha)),
                          clampChannel(roundAway(qBlue(pixel) + (target.b - source.b) * alpha)), qAlpha(pixel));
        // The main pass has already counted the selected pixels.
        if (!inTarget(p))
            ++result.selectedPixels;
    };

    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return false;
        for (int x = 0; x < width; ++x) {
            const qsizetype p = qsizetype(y) * width + x;
            if (distance[size_t(p)] >= radius || qAlpha(pixels[p]) == 0)
                continue;
            // Near-background pixels enclosed by artwork stay protected when only connected background is replaced.
            if (states[size_t(p)] == NearSource && targetState != NearSource)
                continue;
            const Offset e = offsetOf(pixels[p], source);
            const double d2 = squaredLength(e);
            if (d2 < 1.0)
                continue;
            if (inTarget(p)) {
                unmix(x, y, e, d2);
                continue;
            }
            // A pixel outside the selection is treated only when a path of pixels no farther from the background
            // than itself leads to the selection.
            bool handled = false;
            for (const auto& direction : directions) {
                for (int step = 1; step <= steps; ++step) {
                    const int qx = x + direction[0] * step;
                    const int qy = y + direction[1] * step;
                    if (!inside(qx, qy))
                        break;
                    const qsizetype q = qsizetype(qy) * width + qx;
                    if (qAlpha(pixels[q]) == 0)
                        break;
                    if (inTarget(q)) {
                        unmix(x, y, e, d2);
                        handled = true;
                        break;
                    }
                    // Reached only when connected background is replaced; enclosed near-background
                    // pixels then block the path.
                    if (states[size_t(q)] == NearSource)
                        break;
                    // A small rise is tolerated, but a clearly stronger colour means the path
                    // crosses artwork.
                    if (squaredLength(offsetOf(pixels[q], source)) > d2 + 16.0)
                        break;
                }
                if (handled)
                    break;
            }
        }
    }
    return true;
}

Result recolorImage(const QImage& image, const Settings& settings, const std::atomic<bool>* cancel)
{
    if (cancelled(cancel))
        return cancelledResult();
    // Multiplied in 64 bits, so a huge image cannot overflow into an accepted size.
    if (image.isNull() || qint64(image.width()) * image.height() > maxPixels)
        return failedResult(emptyOrTooLargeText);
    // The depth test alone misses two kinds: 16-bit grayscale has a depth of only 16, and 8-bit
    // CMYK has exactly 32.
    if (image.depth() > 32 || image.format() == QImage::Format_Grayscale16 || compat::isCmykImage(image))
        return failedResult(notEightBitText);
    if (!settingsValid(settings))
        return failedResult(invalidSettingsText);

    // Format_ARGB32 is not premultiplied, so translucent pixels compare by their true colour, and
    // it has the 32-bit layout pixelsOf needs.
    const QImage working = image.convertToFormat(QImage::Format_ARGB32);
    if (working.isNull())
        return failedResult(outOfMemoryText);
    const int width = working.width();
    const int height = working.height();
    const qsizetype count = qsizetype(width) * height;
    const QRgb* pixels = pixelsOf(working);
    const Rgb source = rgbOf(settings.sourceColor);
    const int tolerance = settings.tolerance;
    const bool strokes = settings.protectArtwork && tolerance > 0;
    // For the whole image a stroke is selected at once; for connected background it stays a
    // candidate until the fill reaches it.
    const quint8 strokeState = settings.scope == 1 ? NearSource : StrokeCandidate;

    std::vector<quint8> states(size_t(count), NotBackground);
    qsizetype candidates = 0;
    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return cancelledResult();
        const qsizetype row = qsizetype(y) * width;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = pixels[row + x];
            // Transparent pixels remain NotBackground, so the fill below does not pass through
            // them either.
            if (qAlpha(pixel) == 0)
                continue;
            quint8 state = NotBackground;
            if (channelDistance(pixel, source) <= tolerance)
                state = NearSource;
            else if (strokes && strokeAlphaOf(pixel, source) <= 0.65)
                state = strokeState;
            if (state != NotBackground) {
                states[size_t(row + x)] = state;
                ++candidates;
            }
        }
    }

    quint8 targetState = NearSource;
    if (settings.scope == 0) {
        targetState = Filled;
        // Every pixel enters the list at most once, so it never needs more than the candidates.
        std::vector<quint32> fifo;
        fifo.reserve(size_t(candidates));
        const auto push = [&](qsizetype index) {
            quint8& state = states[size_t(index)];
            if (state == NearSource || state == StrokeCandidate) {
                // Marked on entry, not on removal, so a pixel with several filled neighbours is
                // queued once.
                state = Filled;
                fifo.push_back(quint32(index));
            }
        };
        // A stroke touching the image edge cannot start a fill; it can only carry on one begun by
        // near-background.
        const auto seed = [&](qsizetype index) {
            if (states[size_t(index)] == NearSource)
                push(index);
        };
        for (int x = 0; x < width; ++x) {
            seed(x);
            seed(qsizetype(height - 1) * width + x);
        }
        for (int y = 0; y < height; ++y) {
            seed(qsizetype(y) * width);
            seed(qsizetype(y) * width + width - 1);
        }
        // Indices fit 32 bits (at most 16,000,000 pixels), and a 32-bit division is the cheaper one.
        const quint32 columns = quint32(width);
        // The list is the queue: i reads while push appends, and the loop ends when i catches up.
        // Background touching only at a corner is not joined.
        for (size_t i = 0; i < fifo.size(); ++i) {
            if (i % 4096 == 0 && cancelled(cancel))
                return cancelledResult();
            const quint32 index = fifo[i];
            const quint32 x = index % columns;
            // The column tests keep a step sideways from ending in the previous or next row.
            if (x > 0)
                push(qsizetype(index) - 1);
            if (x + 1 < columns)
                push(qsizetype(index) + 1);
            if (index >= columns)
                push(qsizetype(index) - width);
            if (qsizetype(index) + width < count)
                push(qsizetype(index) + width);
        }
    }

    Result result;
    result.image = working.copy();
    if (result.image.isNull())
        return failedResult(outOfMemoryText);
    QRgb* output = pixelsOf(result.image);
    const Replacement replace(settings);
    for (int y = 0; y < height; ++y) {
        if (cancelled(cancel))
            return cancelledResult();
        const qsizetype row = qsizetype(y) * width;
        for (int x = 0; x < width; ++x) {
            if (states[size_t(row + x)] != targetState)
                continue;
            output[row + x] = replace(pixels[row + x]);
            ++result.selectedPixels;
        }
    }

    if (!refineEdges(working, states, targetState, settings, result, cancel))
        return cancelledResult();
    return result;
}

// Finds the most frequent colour along the four image edges. Similar colours share a bucket of 8
// levels per channel, so slight noise rarely splits the count. White is returned for a null image
// or when no sampled pixel is opaque enough.
QColor defaultSourceColor(const QImage& image)
{
    if (image.isNull())
        return Qt::white;
    const int width = image.width();
    const int height = image.height();
    // Large images are sampled: 6000 + 4000 gives 10000 >> 11 = 4, so one pixel in four is read.
    const int step = width + height <= 4095 ? 1 : (width + height) >> 11;

    struct Bucket {
        int key = 0;
        qint64 count = 0;
        qint64 red = 0;
        qint64 green = 0;
        qint64 blue = 0;
    };
    QHash<int, Bucket> buckets;
    const auto sample = [&](int x, int y) {
        const QColor color = image.pixelColor(x, y);
        if (color.alpha() <= 239)
            return;
        // Five bits per channel: (250, 244, 232) gives 31, 30 and 29, together 32733.
        const int key = (color.red() >> 3) << 10 | (color.green() >> 3) << 5 | (color.blue() >> 3);
        Bucket& bucket = buckets[key];
        bucket.key = key;
        ++bucket.count;
        bucket.red += color.red();
        bucket.green += color.green();
        bucket.blue += color.blue();
    };
    for (int x = 0; x < width; x += step) {
        sample(x, 0);
        sample(x, height - 1);
    }
    for (int y = 0; y < height; y += step) {
        sample(0, y);
        sample(width - 1, y);
    }

    const Bucket* winner = nullptr;
    for (const Bucket& bucket : std::as_const(buckets)) {
        // The larger key wins a tie, as QHash has no fixed order and the answer must not depend on
        // it.
        if (!winner || bucket.count > winner->count || (bucket.count == winner->count && bucket.key > winner->key))
            winner = &bucket;
    }
    if (!winner)
        return Qt::white;
    // The mean of the real samples, not the bucket's middle: reds 248 and 251 give 249.5, rounded
    // to 250.
    const auto average = [&](qint64 sum) { return roundAway(double(sum) / double(winner->count)); };
    return QColor(average(winner->red), average(winner->green), average(winner->blue));
}

}  // namespace zoravi::recolor
