#include "gallery/thumbnail_decoders.h"

#include "gallery/thumbnail_cache.h"
#include "imaging/tiff_block_source.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace zoravi {

namespace {

std::atomic<int> decodes { 0 };

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

QString lowerSuffix(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

bool isOneOf(const QString& suffix, std::initializer_list<const char*> suffixes)
{
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* one) { return suffix == QLatin1String(one); });
}

// Reads a scaled picture when the source has at most `limit` pixels; *refused when it has more or its size is
// unknown.
QImage scaledRead(QImageReader& reader, qint64 limit, bool* refused)
{
    const QSize size = reader.size();
    *refused = size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > limit;
    if (*refused)
        return QImage();
    reader.setScaledSize(size.scaled(thumbnailSize, Qt::KeepAspectRatio));
    return reader.read();
}

}  // namespace

int thumbnailDecodeCount()
{
    return decodes.load();
}

QImage toSrgbThumbnail(QImage image)
{
    if (image.isNull())
        return image;
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    return image.scaled(thumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage decodeQuickThumbnail(const QString& path)
{
    if (interrupted())
        return QImage();
    ++decodes;
    const QString suffix = lowerSuffix(path);
    if (isOneOf(suffix, { "jch", "tif", "tiff", "psd", "eps", "ai" }))
        return QImage();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Scaled JPEG reads decode at a fraction of the size, so far larger photos are still cheap.
    const bool scaledJpeg = isOneOf(suffix, { "jpg", "jpeg" }) && reader.supportsOption(QImageIOHandler::ScaledSize);
    bool refused = false;
    return toSrgbThumbnail(scaledRead(reader, scaledJpeg ? 100000000 : 4000000, &refused));
}

QImage decodeFullThumbnail(const QString& path)
{
    if (interrupted())
        return QImage();
    ++decodes;
    const QString suffix = lowerSuffix(path);
    if (isOneOf(suffix, { "tif", "tiff" })) {
        bool cmyk = false;
        std::shared_ptr<RasterSource> source = openTiffBlockSource(path, nullptr, &cmyk);
        if (!source && cmyk)
            source = openCmykTiffSource(path);
        if (source) {
            const QImage image = renderSourcePreview(source, thumbnailSize);
            if (!image.isNull())
                return toSrgbThumbnail(image);
        }
        return QImage();
    }
    if (isOneOf(suffix, { "psd", "eps", "ai", "jch" }))
        return QImage();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    bool refused = false;
    return toSrgbThumbnail(scaledRead(reader, 100000000, &refused));
}

}  // namespace zoravi
