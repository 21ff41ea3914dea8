// Renders a source rectangle of a TIFF image, scaled down to an output size with an area-averaging (box) filter,
// into RGB888 rows; CMYK rows go through the layout's colour transform or the plain formula.
#pragma once

#include "imaging/tiff_block_reader.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QSize>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace zoravi::tiff_detail {

enum FailureStage { NoFailure = 0, Cancelled = 1, RowUnreadable = 2 };

// The flag exists and is set, or the current QThread has been asked to stop.
bool isCancelled(const CancelFlag& cancel);

// Test hook: called on the checking thread at the start of every isCancelled (the work checks between rows and
// blocks), with the flag checked; it may set the flag or hold the thread. Null removes it.
void setCancelCheckHookForTesting(std::function<void(const CancelFlag&)> hook);

// Renders output rows firstRow to endRow - 1 of the scaled region into `bits` (RGB888 rows bytesPerLine apart,
// row 0 at bits). Adds nanoseconds of raw reading to timings[0] and of colour conversion to timings[1]. On failure
// writes the stage and the row through the pointers when they are not null. Output pixels average proportional
// boxes of the region, or boxes of step x step pixels (clipped by the region) when step is positive.
bool renderRows(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region, const QSize& outputSize,
                int firstRow, int endRow, uchar* bits, qsizetype bytesPerLine, const CancelFlag& cancel,
                qint64 timings[2], int* failureStage, int* failureRow, int step = 0);

// 16-bit images of at most this many pixels reduce exactly, every pixel converted before the average: a reduced read
// of the whole image converts no more pixels than one canvas tile.
inline constexpr qint64 exactDeepReductionPixels = 512 * 512;

// True for 8-bit CMYK with an embedded profile and for 16-bit images above exactDeepReductionPixels: the layouts
// whose reduced renders may average their stored samples (ink) before the colour conversion, one conversion per
// output pixel instead of one per source pixel.
bool averagesInk(const TiffLayout& layout);

// Like renderRows, but every output pixel is the average of the stored samples of its source box, converted once.
// Only for layouts that averagesInk accepts.
bool renderInkAveragedRows(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region,
                           const QSize& outputSize, int firstRow, int endRow, uchar* bits, qsizetype bytesPerLine,
                           const CancelFlag& cancel, qint64 timings[2], int* failureStage, int* failureRow,
                           int step = 0);

// Where box i of `outputs` boxes over `length` source pixels starts: proportional, or every `step` pixels.
qint64 boxStart(qint64 i, int length, int outputs, int step);
// The starts of all boxes and the end of the last (outputs + 1 values).
std::vector<int> boxBounds(int length, int outputs, int step);

// 16-bit samples to 8 bits with Little CMS's rounding, so every 16-bit path agrees on what a sample is in 8 bits.
void reduceTo8Bits(const quint16* samples, uchar* dst, qsizetype count);

namespace box_detail {

template <typename Sample, int Channels>
void addSamples(const Sample* pixels, const int* bounds, int outputs, int channels, quint64* sums)
{
    const int n = Channels > 0 ? Channels : channels;
    const Sample* pixel = pixels + qsizetype(bounds[0]) * n;
    if (n > 4) {
        for (int j = 0; j < outputs; ++j, sums += n) {
            for (const Sample* end = pixels + qsizetype(bounds[j + 1]) * n; pixel < end; pixel += n) {
                for (int c = 0; c < n; ++c)
                    sums[c] += pixel[c];
            }
        }
        return;
    }
    for (int j = 0; j < outputs; ++j, sums += n) {
        // A box's sums stay in registers while its pixels are added (the channel count known here unrolls them).
        quint64 box[4] = {};
        const Sample* end = pixels + qsizetype(bounds[j + 1]) * n;
        for (; pixel < end; pixel += n) {
            for (int c = 0; c < n; ++c)
                box[c] += pixel[c];
        }
        for (int c = 0; c < n; ++c)
            sums[c] += box[c];
    }
}

}  // namespace box_detail

// Adds one source row of pixels of `channels` samples (at most four) into the sums of the output boxes whose column
// bounds (boxBounds) are given, `channels` sums a box.
template <typename Sample>
void addBoxSamples(const Sample* pixels, const std::vector<int>& bounds, int channels, quint64* sums)
{
    const int outputs = int(bounds.size()) - 1;
    if (channels == 4)
        box_detail::addSamples<Sample, 4>(pixels, bounds.data(), outputs, 4, sums);
    else if (channels == 3)
        box_detail::addSamples<Sample, 3>(pixels, bounds.data(), outputs, 3, sums);
    else
        box_detail::addSamples<Sample, 0>(pixels, bounds.data(), outputs, channels, sums);
}

// The boxes' averages (rounded to the nearest) from their sums over `rows` source rows.
template <typename Sample>
void averageBoxSamples(const quint64* sums, const std::vector<int>& bounds, int channels, quint64 rows, Sample* out)
{
    const int outputs = int(bounds.size()) - 1;
    for (int j = 0; j < outputs; ++j) {
        const quint64 n = std::max<quint64>(rows * quint64(bounds[size_t(j) + 1] - bounds[size_t(j)]), 1);
        for (int c = 0; c < channels; ++c, ++out, ++sums)
            *out = Sample((*sums + n / 2) / n);
    }
}

// `count` pixels as readRow delivers them (the layout's channels, 8 or 16-bit samples; 8-bit CMYK 4-byte aligned) to
// RGB888, through the layout's transforms (which must be the caller's own) or the plain CMYK formula.
void convertPixels(const TiffLayout& layout, const uchar* pixels, uchar* rgb, int count,
                   std::vector<uchar>& scratch);

// The whole region scaled to outputSize as RGB888; null on failure or cancellation.
QImage renderRegion(TiffBlockReader& reader, const TiffLayout& layout, const QRect& region, const QSize& outputSize,
                    const CancelFlag& cancel);

// Resolution and colour space of a rendered image; an RGB image with its own profile leaves converted to sRGB.
void applyOutputMetadata(QImage& image, const TiffLayout& layout);

// The three timing events of one render.
void reportRenderTimings(const QElapsedTimer& total, const QRect& region, const QSize& outputSize,
                         const qint64 timings[2], const QString& location);

}  // namespace zoravi::tiff_detail
