/*
 * Produces RGB888 rows from a region of a TIFF, shrinking by averaging boxes of source pixels.
 * renderRows converts each source row to RGB and then averages; renderInkAveragedRows averages the
 * stored samples and converts only the result. Both take their box edges from boxStart and
 * boxBounds and fill just the output rows from firstRow up to endRow, so separate ranges can be
 * rendered independently with a reader each. renderRegion runs renderRows over the full height,
 * then sets resolution and colour space and reports the timings.
 */
#include "imaging/tiff_region_render.h"

#include "diagnostics/diagnostics.h"

#include <QColorSpace>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zoravi::tiff_detail {
namespace {

// Allocated once per renderRows call and reused for each row. Four-channel layouts size cmyk and
// 16-bit layouts size deep, so 16-bit CMYK has both; 8-bit RGB needs neither.
struct RowBuffers {
    std::vector<quint32> cmyk;  // one 8-bit CMYK row, read as little-endian words by the transform
    std::vector<quint16> deep;  // one 16-bit row
};

// Scales each inverted ink by the inverted black, truncating the division. C 0, M 128, Y 255, K 51
// gives k = 204 and RGB 204, 101, 0.
void convertUnprofiledCmyk(const uchar* cmyk, uchar* rgb, int count)
{
    for (int i = 0; i < count; ++i, cmyk += 4, rgb += 3) {
        const unsigned k = 255u - cmyk[3];
        rgb[0] = uchar((255u - cmyk[0]) * k / 255u);
        rgb[1] = uchar((255u - cmyk[1]) * k / 255u);
        rgb[2] = uchar((255u - cmyk[2]) * k / 255u);
    }
}

// One source row of the region's columns as RGB888 into dst.
bool readSourceRow(TiffBlockReader& reader, const TiffLayout& layout, int y, int x, int count, uchar* dst,
                   RowBuffers& buffers, qint64 timings[2], int* failureStage, int* failureRow)
{
    QElapsedTimer clock;
    clock.start();
    const bool deep = layout.bitsPerSample == 16;
    // The 16-bit test comes first because 16-bit CMYK also has four channels. 8-bit RGB is read
    // straight into dst and needs no conversion step.
    uchar* target = deep                  ? reinterpret_cast<uchar*>(buffers.deep.data())
        : layout.channels == 4 ? reinterpret_cast<uchar*>(buffers.cmyk.data())
                               : dst;
    const bool ok = reader.readRow(y, x, count, target);
    timings[0] += clock.nsecsElapsed();
    if (!ok) {
        if (failureStage)
            *failureStage = RowUnreadable;
        if (failureRow)
            *failureRow = y;
        return false;
    }
    if (deep) {
        clock.restart();
        if (layout.deepTransform) {
            layout.deepTransform->convert(buffers.deep.data(), dst, count);
        } else {
            // A 16-bit layout without deepTransform is CMYK without a profile, so cmyk was sized
            // for four channels and can hold the reduced samples.
            uchar* cmyk = reinterpret_cast<uchar*>(buffers.cmyk.data());
            reduceTo8Bits(buffers.deep.data(), cmyk, qsizetype(count) * 4);
            convertUnprofiledCmyk(cmyk, dst, count);
        }
        timings[1] += clock.nsecsElapsed();
    } else if (layout.channels == 4) {
        clock.restart();
        if (layout.transform)
            layout.transform->convert(buffers.cmyk.data(), dst, count);
        else
            convertUnprofiledCmyk(target, dst, count);
        timings[1] += clock.nsecsElapsed();
    }
    return true;
}

// Either pointer may be null, as in renderRegion, which does not ask for failure details.
void fail(int stage, int row, int* failureStage, int* failureRow)
{
    if (failureStage)
        *failureStage = stage;
    if (failureRow)
        *failureRow = row;
}

}  // namespace

// Divides by 257 with rounding, using a multiply and a shift: 128 gives 0, 129 gives 1 and 65535
// gives 255. Even for 65535 the sum is 4286578943, which still fits 32 bits.
void reduceTo8Bits(const quint16* samples, uchar* dst, qsizetype count)
{
    for (qsizetype i = 0; i < count; ++i)
        dst[i] = uchar((quint32(samples[i]) * 65281u + 8388608u) >> 24);
}

// First source index of box i. A positive step makes boxes of that fixed size and cuts the last
// one at length: length 10, step 4 gives 0, 4, 8, 10. Otherwise the length is spread over the
// outputs: 10 over 4 gives 0, 2, 5, 7, 10. The index is 64-bit, so the products are too.
qint64 boxStart(qint64 i, int length, int outputs, int step)
{
    if (step > 0)
        return std::min<qint64>(i * step, length);
    return i * length / outputs;
}

// Holds one more entry than there are outputs: box j runs from bounds[j] up to, but not including,
// bounds[j + 1]. Neighbours share an edge, so no column is counted twice or skipped between them.
// With more outputs than source columns some boxes are empty: 2 over 4 gives 0, 0, 1, 1, 2.
std::vector<int> boxBounds(int length, int outputs, int step)
{
    std::vector<int> bounds(size_t(outputs) + 1);
    for (int j = 0; j <= outputs; ++j)
        bounds[size_t(j)] = int(boxStart(j, length, outputs, step));
    return bounds;
}

// Makes the same choices as readSourceRow, for pixels already in memory. The pointer must be
// aligned for 16-bit samples, or for 32-bit words when 8-bit CMYK goes through the transform.
// scratch is used just for 16-bit CMYK without a profile; passing the same vector again saves
// allocations.
void convertPixels(const TiffLayout& layout, const uchar* pixels, uchar* rgb, int count, std::vector<uchar>& scratch)
{
    if (layout.bitsPerSample == 16) {
        const auto* deep = reinterpret_cast<const quint16*>(pixels);
        if (layout.deepTransform) {
            layout.deepTransform->convert(deep, rgb, count);
        } else {
            scratch.resize(size_t(count) * 4);
            reduceTo8Bits(deep, scratch.data(), qsizetype(count) * 4);
            convertUnprofiledCmyk(scratch.data(), rgb, count);
        }
    } else if (layout.channels == 4) {
        if (layout.transform)
            layout.transform->convert(reinterpret_cast<const quint32*>(pixels), rgb, count);
        else
            convertUnprofiledCmyk(pixels, rgb, count);
    } else {
        std::memcpy(rgb, pixels, size_t(count) * 3);
    }
}

// The hook runs inside isCancelled on whichever thread is rendering, possibly on several at once,
// so it must cope with that and be set before rendering starts.
std::function<void(const CancelFlag&)>& cancelCheckHook()
{
    static std::function<void(const CancelFlag&)> hook;
    return hook;
}

void setCancelCheckHookForTesting(std::function<void(const CancelFlag&)> hook)
{
    cancelCheckHook() = std::move(hook);
}

bool isCancelled(const CancelFlag& cancel)
{
    // Called before the flag is read, so a hook that sets the flag cancels at this very check.
    if (const auto& hook = cancelCheckHook())
        hook(cancel);
    if (cancel && cancel->load())
        return true;
    return QThread::currentThread()->isInterruptionRequested();
}

// bits points at row 0 of the whole image, not at the first row of the range, because rows are
// addressed by their absolute number. Times are added to timings without resetting it, so the
// caller zeroes it. When false is returned, rows finished earlier stay in the image.
bool renderRows(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region, const QSize& outputSize,
                int firstRow, int endRow, uchar* bits, qsizetype bytesPerLine, const CancelFlag& cancel,
                qint64 timings[2], int* failureStage, int* failureRow, int step)
{
    // An empty range counts as success, even if the render has been cancelled.
    if (firstRow >= endRow)
        return true;
    const int srcW = region.width();
    const int srcH = region.height();
    const int W = outputSize.width();
    const int H = outputSize.height();
    // With equal sizes and no larger step each box is a single pixel, so rows go directly into the
    // image and the averaging buffers stay empty.
    const bool unscaled = srcW == W && srcH == H && step <= 1;

    RowBuffers buffers;
    if (layout.channels == 4)
        buffers.cmyk.resize(size_t(srcW));
    if (layout.bitsPerSample == 16)
        buffers.deep.resize(size_t(srcW) * size_t(layout.channels));
    std::vector<uchar> row(unscaled ? 0 : size_t(srcW) * 3);
    std::vector<quint64> sums(unscaled ? 0 : size_t(W) * 3);
    const std::vector<int> bounds = boxBounds(srcW, W, step);

    for (int r = firstRow; r < endRow; ++r) {
        if (isCancelled(cancel)) {
            // The row recorded here is an output row; a cancel noticed inside the box loop below
            // records the source row.
            fail(Cancelled, r, failureStage, failureRow);
            return false;
        }
        uchar* out = bits + qsizetype(r) * bytesPerLine;
        if (unscaled) {
            if (!readSourceRow(reader, layout, region.top() + r, region.left(), srcW, out, buffers, timings,
                               failureStage, failureRow))
                return false;
            continue;
        }
        // The edges depend on r and the full height, not on firstRow or endRow, so an output row
        // averages the same source rows however the image is split among threads.
        const qint64 s0 = boxStart(r, srcH, H, step);
        const qint64 s1 = boxStart(r + 1, srcH, H, step);
        std::fill(sums.begin(), sums.end(), 0);
        for (qint64 s = s0; s < s1; ++s) {
            const int y = region.top() + int(s);
            if (isCancelled(cancel)) {
                fail(Cancelled, y, failureStage, failureRow);
                return false;
            }
            if (!readSourceRow(reader, layout, y, region.left(), srcW, row.data(), buffers, timings, failureStage,
                               failureRow))
                return false;
            // The pointer is not reset between boxes: they start at column 0 and follow one
            // another without gaps, so one walk along the row serves them all.
            const uchar* pixel = row.data();
            quint64* sum = sums.data();
            for (int j = 0; j < W; ++j, sum += 3) {
                quint64 red = 0, green = 0, blue = 0;
                for (int x = bounds[size_t(j)]; x < bounds[size_t(j) + 1]; ++x, pixel += 3) {
                    red += pixel[0];
                    green += pixel[1];
                    blue += pixel[2];
                }
                sum[0] += red;
                sum[1] += green;
                sum[2] += blue;
            }
        }
        const quint64 rows = quint64(s1 - s0);
        for (int j = 0; j < W; ++j) {
            // Adding n / 2 rounds to nearest: 10, 10, 11, 11 sum to 42, and (42 + 2) / 4 gives 11
            // where plain division gives 10. The floor of 1 avoids dividing by zero for an empty
            // box, which comes out as 0.
            const quint64 n = std::max<quint64>(rows * quint64(bounds[size_t(j) + 1] - bounds[size_t(j)]), 1);
            for (int c = 0; c < 3; ++c)
                out[3 * j + c] = uchar((sums[size_t(3 * j + c)] + n / 2) / n);
        }
    }
    return true;
}

// Tells which layouts renderInkAveragedRows accepts. For 16-bit the size of the whole image
// decides, not that of the region, so all regions of one image get the same answer. 8-bit layouts
// qualify only as CMYK with a transform; 8-bit RGB and CMYK without a profile do not.
bool averagesInk(const TiffLayout& layout)
{
    if (layout.bitsPerSample == 16)
        return (layout.deepTransform != nullptr || layout.unprofiledCmyk)
            && qint64(layout.size.width()) * layout.size.height() > exactDeepReductionPixels;
    return layout.channels == 4 && layout.bitsPerSample == 8 && layout.transform != nullptr;
}

// Converts one row of W pixels per output row instead of every source row: shrinking 4000 columns
// to 500 with 8 rows per box means 500 conversions rather than 32000. A colour transform need not
// be linear, so the pixels can differ from those of renderRows, and the two should not be mixed
// within one image.
bool renderInkAveragedRows(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region,
                           const QSize& outputSize, int firstRow, int endRow, uchar* bits, qsizetype bytesPerLine,
                           const CancelFlag& cancel, qint64 timings[2], int* failureStage, int* failureRow,
                           int step)
{
    // This refusal records no failure stage, so callers should ask averagesInk beforehand to tell
    // it from a failed read.
    if (!averagesInk(layout))
        return false;
    const bool deep = layout.bitsPerSample == 16;
    const int channels = layout.channels;
    const int srcW = region.width();
    const int srcH = region.height();
    const int W = outputSize.width();
    const int H = outputSize.height();
    // Words, so that 8-bit CMYK pixels reach the transform 4-byte aligned.
    const auto words = [&](int pixels) { return (size_t(pixels) * size_t(channels) * (deep ? 2 : 1) + 3) / 4; };
    // The word count is rounded up: 5 pixels of 16-bit RGB take 30 bytes, hence 8 words. For 8-bit
    // CMYK it equals the pixel count.
    std::vector<quint32> row(words(srcW));
    std::vector<quint64> sums(size_t(W) * size_t(channels));
    std::vector<quint32> averaged(words(W));
    std::vector<uchar> scratch;
    const std::vector<int> bounds = boxBounds(srcW, W, step);
    QElapsedTimer clock;

    for (int r = firstRow; r < endRow; ++r) {
        const qint64 s0 = boxStart(r, srcH, H, step);
        const qint64 s1 = boxStart(r + 1, srcH, H, step);
        std::fill(sums.begin(), sums.end(), 0);
        for (qint64 s = s0; s < s1; ++s) {
            const int y = region.top() + int(s);
            if (isCancelled(cancel)) {
                fail(Cancelled, y, failureStage, failureRow);
                return false;
            }
            clock.start();
            // The row stays in its stored samples here, with all channels interleaved; no colour
            // work happens until the box is complete.
            const bool ok = reader.readRow(y, region.left(), srcW, reinterpret_cast<uchar*>(row.data()));
            timings[0] += clock.nsecsElapsed();
            if (!ok) {
                fail(RowUnreadable, y, failureStage, failureRow);
                return false;
            }
            if (deep)
                addBoxSamples(reinterpret_cast<const quint16*>(row.data()), bounds, channels, sums.data());
            else
                addBoxSamples(reinterpret_cast<const uchar*>(row.data()), bounds, channels, sums.data());
        }
        const quint64 rows = quint64(s1 - s0);
        if (deep)
            averageBoxSamples(sums.data(), bounds, channels, rows, reinterpret_cast<quint16*>(averaged.data()));
        else
            averageBoxSamples(sums.data(), bounds, channels, rows, reinterpret_cast<uchar*>(averaged.data()));
        // start() on a running timer restarts it, so the one clock serves both reading and
        // converting. The averaged pixels go directly into output row r.
        clock.start();
        convertPixels(layout, reinterpret_cast<const uchar*>(averaged.data()), bits + qsizetype(r) * bytesPerLine, W,
                      scratch);
        timings[1] += clock.nsecsElapsed();
    }
    return true;
}

// Returns a null image when the allocation fails, a row cannot be read or the render is cancelled,
// without saying which. It uses renderRows as the parallel workers do, which keeps the serial
// fallback of renderRegionParallel identical to their output.
QImage renderRegion(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region, const QSize& outputSize,
                    const CancelFlag& cancel)
{
    QElapsedTimer total;
    total.start();
    QImage image(outputSize, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    qint64 timings[2] = { 0, 0 };
    if (!renderRows(reader, layout, region, outputSize, 0, outputSize.height(), image.bits(), image.bytesPerLine(),
                    cancel, timings, nullptr, nullptr))
        return {};
    applyOutputMetadata(image, layout);
    reportRenderTimings(total, region, outputSize, timings, QStringLiteral("tiff_block_source:render"));
    return image;
}

void applyOutputMetadata(QImage& image, const TiffLayout& layout)
{
    if (layout.dotsPerMeterX > 0)
        image.setDotsPerMeterX(layout.dotsPerMeterX);
    if (layout.dotsPerMeterY > 0)
        image.setDotsPerMeterY(layout.dotsPerMeterY);
    // These pixels have been through a colour conversion already, so they are only labelled as
    // sRGB. 8-bit RGB still holds the file's own values: it must be labelled with the file's
    // colour space first, since convertToColorSpace needs a source space to change the pixels.
    // Without a valid one the image stays unlabelled.
    if (layout.channels == 4 || layout.bitsPerSample == 16) {
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    } else if (layout.colorSpace.isValid()) {
        image.setColorSpace(layout.colorSpace);
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
}

void reportRenderTimings(const QElapsedTimer& total, const QRect& region, const QSize& outputSize,
                         const qint64 timings[2], const QString& location)
{
    const double totalMs = double(total.nsecsElapsed()) / 1e6;
    const double rawMs = double(timings[0]) / 1e6;
    const double convertMs = double(timings[1]) / 1e6;
    // What is left after reading and converting, mainly resampling: 120 ms in total with 70
    // reading and 30 converting leaves 20. Parallel renders pass times summed over threads, which
    // can make this negative, so it is reported as 0 then.
    const double remaining = totalMs - rawMs - convertMs;
    const QJsonObject data {
        { QStringLiteral("sourceWidth"), region.width() },
        { QStringLiteral("sourceHeight"), region.height() },
        { QStringLiteral("outputWidth"), outputSize.width() },
        { QStringLiteral("outputHeight"), outputSize.height() },
        { QStringLiteral("rawReadMs"), rawMs },
        { QStringLiteral("colorConvertMs"), convertMs },
        { QStringLiteral("totalRenderMs"), totalMs },
        { QStringLiteral("remainingRenderMs"), remaining > 0 ? remaining : 0.0 },
    };
    // The three events carry the same data and differ in their label and message, so each can be
    // read without the others.
    debugEvent(QStringLiteral("B"), location, QStringLiteral("CMYK conversion duration"), data);
    debugEvent(QStringLiteral("C"), location, QStringLiteral("TIFF row-read duration"), data);
    debugEvent(QStringLiteral("D"), location, QStringLiteral("Preview resampling duration"), data);
}

}  // namespace zoravi::tiff_detail
