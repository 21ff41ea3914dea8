#include "gallery/thumbnail_decoders.h"

#include "gallery/thumbnail_cache.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>

#include <atomic>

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

// A scaled read of at most `limit` source pixels; null (and *tooLarge set) beyond it or for an unknown size.
QImage scaledRead(const QString& path, qint64 limit, bool* refused)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    *refused = size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > limit;
    if (*refused)
        return QImage();
    reader.setScaledSize(size.scaled(thumbnailSize, Qt::KeepAspectRatio));
    return toSrgbThumbnail(reader.read());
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
    if (suffix == QLatin1String("eps") || suffix == QLatin1String("ai"))
        return QImage();
    QImageReader probe(path);
    const bool scaledJpeg = (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        && probe.supportsOption(QImageIOHandler::ScaledSize);
    bool refused = false;
    return scaledRead(path, scaledJpeg ? 100000000 : 4000000, &refused);
}

QImage decodeFullThumbnail(const QString& path)
{
    if (interrupted())
        return QImage();
    ++decodes;
    bool refused = false;
    return scaledRead(path, 100000000, &refused);
}

}  // namespace zoravi
