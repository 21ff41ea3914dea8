// Opens large TIFF files as tiled RasterSources, renders whole-image previews from a source, the large-TIFF
// preview path, and the direct mapping of uncompressed contiguous RGB files as a full-resolution image.
#pragma once

#include "imaging/raster_source.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <memory>

namespace zoravi {

// A block source for the first image; size and cmyk (may be null) are filled even when no source results, for
// every TIFF whose tags can be read. deep (may be null) tells whether the source renders 16-bit samples.
std::shared_ptr<RasterSource> openTiffBlockSource(const QString& path, QSize* size, bool* cmyk, bool* deep = nullptr);

// Test hook: the bytes that the reduced levels kept from a source's first preview may take, whatever the machine's
// memory allows (RasterPyramid::budgetFor); 0 gives the machine's again.
void setPyramidBudgetForTesting(qint64 bytes);

// A source for a CMYK TIFF without an embedded profile (plain CMYK formula); empty for every other file.
std::shared_ptr<RasterSource> openCmykTiffSource(const QString& path);

// The whole image read once, at its own size when it fits the bounds, else fitted into them.
QImage renderSourcePreview(const std::shared_ptr<RasterSource>& source, const QSize& bounds);

// Preview of a large TIFF (at most 300,000,000 pixels) and, when the file qualifies, its full-resolution mapped
// image with the owner that keeps the mapping alive. False when no decoder could make the preview.
bool tiffPreview(const QString& path, const QSize& sourceSize, const QSize& bounds, QImage* preview,
                 QImage* fullImage, std::shared_ptr<const void>* fullImageOwner);

// Sets both outputs when the file is uncompressed contiguous RGB in gap-free strips; leaves them untouched else.
// The mapping survives the file being truncated by another program (lost pages read as black).
void mapContiguousRgbTiff(const QString& path, const QSize& sourceSize, const QImage& preview, QImage* fullImage,
                          std::shared_ptr<const void>* fullImageOwner);

}  // namespace zoravi
