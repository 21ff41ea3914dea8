// The one value record every decoder returns, and the program-wide set of supported image suffixes.
#pragma once

#include "imaging/full_image_memory.h"

#include <QImage>
#include <QMetaType>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

namespace zoravi {

class RasterSource;

struct Preview {
    QImage image;               // RGBA8888 sRGB screen preview, no side over 2,560; null on failure
    QSize sourceSize { -1, -1 };
    QString format;             // upper-case suffix, or the special decoder's own name
    QString note;               // status remarks; each part begins with "；"
    QString error;              // empty exactly on success
    int dpi = 0;                // the recorded resolution rounded, as shown; 0 when the file records none
    double exactDpi = 0;        // the same with full precision, for physical sizes
    std::shared_ptr<const FullImageMemory> fullImageOwner;  // keeps the memory behind fullImage alive
    QImage fullImage;
    std::shared_ptr<RasterSource> rasterSource;

    static Preview failure(const QString& error);
    bool succeeded() const { return !image.isNull() && error.isEmpty(); }
};

// The bound every decoder that takes a target size is given.
inline constexpr int previewBound = 2560;

// Lower-case suffixes of the supported image files ("tif", "tiff", "psd", ...).
const QStringList& supportedImageSuffixes();

// "*." + suffix for each supported suffix; callers must not depend on the order.
QStringList supportedImageFilters();

// Dots per inch from the image's horizontal resolution, rounded; 0 when the decoder recorded none (Qt's readers
// then leave the screen default in the image).
int recordedDpi(const QImage& image);

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::Preview)
