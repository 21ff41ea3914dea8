// Photoshop documents: the merged composite through ImageMagick, and the small JPEG thumbnail Photoshop stores
// among its image resources (in PSD/PSB files and in the Photoshop tag of TIFF files).
#pragma once

#include "imaging/preview.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace zoravi {

// The composite scaled into the bound, at most 40,000,000 source pixels.
Preview psdCompositePreview(const QString& path, const QSize& bound);

// The embedded thumbnail of a PSD or PSB file fitted into the bound; null when there is none usable.
QImage psdEmbeddedThumbnail(const QString& path, const QSize& bound);

// The embedded thumbnail from the Photoshop image-resource tag (34377) of a TIFF file; null when none usable.
QImage tiffEmbeddedThumbnail(const QString& path, const QSize& bound);

// Decodes a thumbnail resource: its 28-byte header and the JPEG data that follows it.
QImage decodePhotoshopThumbnail(const QByteArray& header, const QByteArray& jpeg, const QSize& bound);

}  // namespace zoravi
