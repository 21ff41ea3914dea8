#include "gallery/thumbnail_decoders.h"

#include "gallery/decode_deadline.h"
#include "gallery/thumbnail_cache.h"
#include "imaging/area_scaler.h"
#include "imaging/image_completeness.h"
#include "imaging/jch_file.h"
#include "imaging/jpeg_picture.h"
#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/psd_preview.h"
#include "imaging/tiff_block_source.h"
#include "platform/file_name_codec.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>

namespace zoravi {

namespace {

std::atomic<int> decodes { 0 };

constexpr qint64 quickPixelLimit = 4000000;
constexpr qint64 scaledJpegPixelLimit = 100000000;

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

bool isLowDepth(QImage::Format format)
{
    return format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8;
}

// 1-bit and palette images are averaged in 32 bits, one row at a time: scaled in their own format they keep only
// palette entries, and a two-colour design turns into black-and-white noise.
QImage averagedLowDepthRead(QImageReader& reader)
{
    const QImage image = reader.read();
    if (image.isNull() || !isLowDepth(image.format()))
        return image;
    const QSize output = image.size().scaled(thumbnailSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    if (output.width() >= image.width() && output.height() >= image.height())
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    QImage target(output, QImage::Format_RGBA8888);
    if (target.isNull())
        return target;
    AreaScaler scaler(image.size(), &target,
                      image.hasAlphaChannel() ? AreaScaler::Alpha::Straight : AreaScaler::Alpha::Opaque);
    for (int y = 0; y < image.height(); ++y) {
        const QImage row = image.copy(0, y, image.width(), 1).convertToFormat(QImage::Format_RGBA8888);
        scaler.addRow(row.constBits());
    }
    target.setColorSpace(image.colorSpace());
    return target;
}

// A JPEG that declares far more pixels than its bytes could hold: a scaled read still costs a progressive file's
// whole size in memory and seconds. Leaves the file at its start.
bool implausibleJpeg(const QString& suffix, QFile& file)
{
    if (!isOneOf(suffix, { "jpg", "jpeg" }) || !file.isOpen())
        return false;
    const bool refused = !jpegDecodeRefusal(file, file.size()).isEmpty();
    return !file.seek(0) || refused;
}

// Reads a scaled picture when the source has at most `limit` pixels; *refused when it has more or its size is
// unknown.
QImage scaledRead(QImageReader& reader, qint64 limit, bool* refused)
{
    const QSize size = reader.size();
    *refused = size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > limit;
    if (*refused)
        return QImage();
    if (isLowDepth(reader.imageFormat()))
        return averagedLowDepthRead(reader);
    reader.setScaledSize(size.scaled(thumbnailSize, Qt::KeepAspectRatio));
    return reader.read();
}

// The whole image fitted into the thumbnail size, read once.
QImage renderWholeSource(const RasterSource& source, const std::shared_ptr<std::atomic<bool>>& cancel)
{
    const QSize size = source.size();
    const QSize output = size.width() <= thumbnailSize.width() && size.height() <= thumbnailSize.height()
        ? size
        : size.scaled(thumbnailSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    return source.read(QRect(QPoint(0, 0), size), output, cancel);
}

void setRefusal(QString* refusal, const QString& text)
{
    if (refusal && !interrupted())
        *refusal = text;
}

QImage magickPicture(const QString& path, QString* refusal)
{
    const Preview preview = magickLimitedPreview(path, thumbnailSize);
    if (!preview.succeeded())
        setRefusal(refusal, preview.error);
    return preview.succeeded() ? preview.image : QImage();
}

// Our own decoder, scaled in libjpeg; its refusal of missing or damaged blocks comes from the same pass.
QImage jpegThumbnail(QFile& file, QString* refusal)
{
    const JpegPicture picture = readJpegPicture(file, thumbnailSize, scaledJpegPixelLimit);
    setRefusal(refusal, picture.refusal);
    return toSrgbThumbnail(picture.image);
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

QImage decodeQuickThumbnail(const QString& path, QString* refusal)
{
    if (interrupted())
        return QImage();
    ++decodes;
    const QString suffix = lowerSuffix(path);
    // Embedded previews only: the pixels of these files are left to the full decode.
    if (suffix == QLatin1String("jch"))
        return jchThumbnail(path, thumbnailSize);
    if (isOneOf(suffix, { "tif", "tiff" }))
        return tiffEmbeddedThumbnail(path, thumbnailSize);
    if (suffix == QLatin1String("psd"))
        return psdEmbeddedThumbnail(path, thumbnailSize);
    if (isOneOf(suffix, { "eps", "ai" }))
        return QImage();
    // Qt's BMP reader pads a file cut short with black: no thumbnail rather than half of one.
    if (const QString cutShort = incompleteImageRefusal(path); !cutShort.isEmpty()) {
        setRefusal(refusal, cutShort);
        return QImage();
    }
    QFile file;
    platform::openForReading(file, path);  // a file that cannot be opened leaves the reader nothing to read
    if (implausibleJpeg(suffix, file))
        return QImage();
    if (isOneOf(suffix, { "jpg", "jpeg" }))
        return jpegThumbnail(file, refusal);
    QImageReader reader(&file, suffix.toLatin1());
    reader.setAutoTransform(true);
    bool refused = false;
    return toSrgbThumbnail(scaledRead(reader, quickPixelLimit, &refused));
}

QImage decodeFullThumbnail(const QString& path, std::chrono::milliseconds budget, bool* timedOut, QString* refusal)
{
    if (interrupted())
        return QImage();
    ++decodes;
    const QString suffix = lowerSuffix(path);
    if (!isOneOf(suffix, { "psd", "eps", "ai" })) {  // the PSD composite checks its own data
        if (const QString cutShort = incompleteImageRefusal(path); !cutShort.isEmpty()) {
            setRefusal(refusal, cutShort);
            return QImage();
        }
    }
    if (isOneOf(suffix, { "tif", "tiff" })) {
        bool cmyk = false;
        std::shared_ptr<RasterSource> source = openTiffBlockSource(path, nullptr, &cmyk);
        if (!source && cmyk)
            source = openCmykTiffSource(path);
        if (source) {
            std::optional<DecodeDeadline> deadline;
            if (budget.count() > 0)
                deadline.emplace(budget);
            const QImage image = renderWholeSource(*source, deadline ? deadline->flag() : nullptr);
            if (deadline && deadline->expired()) {
                if (timedOut)
                    *timedOut = true;
                return QImage();  // ImageMagick would only spend longer on the same blocks
            }
            if (!image.isNull())
                return toSrgbThumbnail(image);
        }
        return interrupted() ? QImage() : magickPicture(path, refusal);
    }
    if (isOneOf(suffix, { "psd", "eps", "ai" })) {
        const Preview preview = suffix == QLatin1String("psd") ? psdCompositePreview(path, thumbnailSize)
                                                                : loadPreview(path, {});
        if (preview.image.isNull() || !preview.error.isEmpty()) {
            setRefusal(refusal, preview.error);
            return QImage();
        }
        return toSrgbThumbnail(preview.image);
    }
    QFile file;
    platform::openForReading(file, path);  // a file that cannot be opened leaves the reader nothing to read
    if (implausibleJpeg(suffix, file))
        return QImage();  // ImageMagick's input check refuses it as well
    if (isOneOf(suffix, { "jpg", "jpeg" })) {
        const QImage image = jpegThumbnail(file, refusal);
        if (!image.isNull() || (refusal && !refusal->isEmpty()))
            return image;
        return interrupted() ? QImage() : magickPicture(path, refusal);
    }
    QImageReader reader(&file, suffix.toLatin1());
    reader.setAutoTransform(true);
    bool refused = false;
    const QImage image = scaledRead(reader, scaledJpegPixelLimit, &refused);
    if (image.isNull())
        return interrupted() ? QImage() : magickPicture(path, refusal);
    return toSrgbThumbnail(image);
}

}  // namespace zoravi
