// Opens large TIFF files as tiled RasterSources, renders whole-image previews from a source, the large-TIFF
// preview path, and the direct mapping of uncompressed contiguous RGB files as a full-resolution image.
#pragma once

#include "imaging/full_image_memory.h"
#include "imaging/raster_source.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi {

// A block source for the first image; size and cmyk (may be null) are filled even when no source results, for
// every TIFF whose tags can be read. deep (may be null) tells whether the source renders 16-bit samples.
std::shared_ptr<RasterSource> openTiffBlockSource(const QString& path, QSize* size, bool* cmyk, bool* deep = nullptr);

// Test hook: the bytes that the reduced levels kept from a source's first preview may take, whatever the machine's
// memory allows (RasterPyramid::budgetFor); 0 gives the machine's again.
void setPyramidBudgetForTesting(qint64 bytes);

// The reduced levels are made after a source's first whole-image preview, on a low-priority thread; dropping the
// source cancels them. Test hook: called on that thread as a build starts (before any pixel is read) and as it ends
// with or without levels, with the file's path and the build's cancel flag. An empty hook removes it.
enum class ReducedLevelsEvent { Starting, Built, Dropped };
void setReducedLevelsHookForTesting(
    std::function<void(ReducedLevelsEvent, const QString&, const std::shared_ptr<std::atomic<bool>>&)> hook);

// Tests and benchmarks: returns once the reduced levels of a block source have been built or given up (at once
// when none were started).
void waitForReducedLevels(const std::shared_ptr<RasterSource>& source);

// A source for a CMYK TIFF without an embedded profile (plain CMYK formula); empty for every other file.
std::shared_ptr<RasterSource> openCmykTiffSource(const QString& path);

// The whole image read once, at its own size when it fits the bounds, else fitted into them.
QImage renderSourcePreview(const std::shared_ptr<RasterSource>& source, const QSize& bounds);

// Preview of a large TIFF (at most 300,000,000 pixels) and, when the file qualifies, its full-resolution mapped
// image with the owner that keeps the mapping alive. False when no decoder could make the preview.
bool tiffPreview(const QString& path, const QSize& sourceSize, const QSize& bounds, QImage* preview,
                 QImage* fullImage, std::shared_ptr<const FullImageMemory>* fullImageOwner);

// Sets both outputs when the file is uncompressed contiguous RGB in gap-free strips; leaves them untouched else.
// The mapping survives the file being truncated by another program (lost pages read as black, and its memory says
// so); the memory maps the file again on request.
void mapContiguousRgbTiff(const QString& path, const QSize& sourceSize, const QImage& preview, QImage* fullImage,
                          std::shared_ptr<const FullImageMemory>* fullImageOwner);

}  // namespace zoravi
