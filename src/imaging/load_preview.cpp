#include "imaging/load_preview.h"

#include "imaging/eps_preview.h"
#include "imaging/illustrator_preview.h"
#include "imaging/image_completeness.h"
#include "imaging/jch_file.h"
#include "imaging/jpeg_picture.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/psd_preview.h"
#include "imaging/recorded_resolution.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/wic_preview_decoder.h"
#include "platform/file_identity.h"
#include "platform/file_name_codec.h"
#include "platform/qt_compat.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>

#include <cmath>


namespace zoravi {
namespace {

constexpr qint64 maxReaderPixels = 100'000'000;
constexpr qint64 maxMappedTiffPixels = 300'000'000;

const QString cancelledText = QStringLiteral("读取已取消；原文件未改动。");

// What the block reader leaves to Qt's reader (grey, 1-bit, palette...) is held to the same checks first. Opening
// fails only on what the later readers check again themselves.
QString tiffRefusal(const QString& path, qint64 fileBytes)
{
    const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
    return tiff ? tiffDecodeRefusal(tiff.get(), fileBytes) : QString();
}

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

QImage toScreenFormat(QImage image)
{
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    return image.convertToFormat(QImage::Format_RGBA8888);
}

Preview decodePreview(const QString& path, const std::function<void(QImage, int, QSize)>& onBand)
{
    const std::optional<platform::FileIdentity> identity = platform::fileIdentity(path);
    if (!identity || !identity->regularFile)
        return Preview::failure(QStringLiteral("文件不存在或无法访问"));
    const QString suffix = QFileInfo(path).suffix().toLower();
    const QSize bound(previewBound, previewBound);
    if (suffix == QLatin1String("jch"))
        return jchPreview(path, bound);
    if (suffix == QLatin1String("jc8"))
        return Preview::failure(QStringLiteral("金昌 JC8 是专有格式，目前没有可验证的只读解码器；原文件未改动。"));
    if (!supportedImageSuffixes().contains(suffix))
        return Preview::failure(QStringLiteral("暂不支持该格式；原文件未改动。"));
    if (suffix == QLatin1String("ai"))
        return illustratorPreview(path);
    if (suffix == QLatin1String("eps"))
        return epsPreview(path, nullptr);
    if (suffix == QLatin1String("psd"))
        return psdCompositePreview(path, bound);
    // A file cut short is refused before a reader pads the missing part with grey and calls the picture whole.
    if (const QString cutShort = incompleteImageRefusal(path); !cutShort.isEmpty())
        return Preview::failure(cutShort);

    // The raster path: TIFF, PNG, JPEG, BMP, WebP.
    QFile file;
    platform::openForReading(file, path);  // a file that cannot be opened leaves the reader nothing to read
    const bool jpeg = suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg");
    JpegPicture jpegPicture;
    if (jpeg && file.isOpen()) {
        // A scaled read of a progressive JPEG costs its whole declared size, however few bytes hold it.
        const QString refusal = jpegDecodeRefusal(file, file.size());
        if (!refusal.isEmpty())
            return Preview::failure(refusal);
        file.seek(0);
        // Our own decoder: it refuses blocks that are missing or damaged in the same pass.
        jpegPicture = readJpegPicture(file, bound, maxReaderPixels);
        if (!jpegPicture.refusal.isEmpty())
            return Preview::failure(jpegPicture.refusal);
        if (jpegPicture.image.isNull())
            return magickLimitedPreview(path, bound);
    }
    QImageReader reader(&file, suffix.toLatin1());
    reader.setAutoTransform(true);
    const bool tiff = suffix == QLatin1String("tif") || suffix == QLatin1String("tiff");
    QSize size(-1, -1);
    std::shared_ptr<RasterSource> source;
    bool decoded = false;
    bool byWic = false;
    bool cmyk = false;
    bool deep = false;
    bool cmykFallback = false;
    QImage image;
    QImage fullImage;
    std::shared_ptr<const FullImageMemory> fullImageOwner;
    if (!jpegPicture.image.isNull()) {
        image = std::move(jpegPicture.image);
        size = jpegPicture.size;
        decoded = true;
    }

    if (tiff) {
        source = openTiffBlockSource(path, &size, &cmyk, &deep);
        if (cmyk && !source) {
            source = openCmykTiffSource(path);
            cmykFallback = bool(source);
        }
        if (!source) {
            const QString refusal = tiffRefusal(path, qint64(identity->size));
            if (!refusal.isEmpty())
                return Preview::failure(refusal);
        }
        if (cmyk && !source) {
            Preview fallback = magickLimitedPreview(path, bound);
            if (!fallback.image.isNull() && fallback.error.isEmpty()) {
                // The fallback's note says the original is untouched already: the remark goes before it, once.
                const QString untouched = QStringLiteral("；原图未改动");
                fallback.note.remove(untouched);
                fallback.note += QStringLiteral("；CMYK 兼容预览，颜色可能与 Photoshop 有差异") + untouched;
            }
            return fallback;
        }
    }
    if (size.width() < 0 || size.height() < 0) {
        size = reader.size();
        if (size.width() < 0 || size.height() < 0)
            return magickLimitedPreview(path, bound);
    }

    const qint64 pixels = qint64(size.width()) * size.height();
    const bool oversized = size.width() > previewBound || size.height() > previewBound;
    if (tiff && (cmyk || deep)) {
        image = renderSourcePreview(source, bound);
        if (image.isNull())
            return Preview::failure(cmyk ? QStringLiteral("CMYK TIFF 色彩转换或读取未完成；原文件未改动。")
                                         : QStringLiteral("16 位 TIFF 色彩转换或读取未完成；原文件未改动。"));
        if (image.size() == size)
            source.reset();  // the preview is the whole image: no tiles needed
        decoded = true;
    } else if (tiff && oversized && pixels <= maxMappedTiffPixels) {
        if (!tiffPreview(path, size, bound, &image, &fullImage, &fullImageOwner))
            return magickLimitedPreview(path, bound);
        decoded = true;
    } else if (tiff && oversized) {
        image = renderSourcePreview(source, bound);
        if (image.isNull())
            return Preview::failure(QStringLiteral(
                "超大 TIFF 分块读取未完成：格式布局暂不支持、文件损坏或读取已取消；原文件未改动。"));
        decoded = true;
    } else if (tiff && source) {
        // Small files take the same bounded block reader as large ones; Qt's reader only gets what it refuses.
        image = renderSourcePreview(source, bound);
        decoded = !image.isNull();
        source.reset();
    } else if (!decoded && pixels > maxReaderPixels) {
        if (suffix != QLatin1String("png"))
            return magickLimitedPreview(path, bound);
        std::function<void(QImage, int, QSize)> bands;
        if (onBand) {
            bands = [&onBand](QImage band, int y, QSize previewSize) {
                band = toScreenFormat(std::move(band));
                if (!band.isNull())
                    onBand(band, y, previewSize);
            };
        }
        bool rawSized = false;
        if (!decodeWicRasterPreview(path, size, bound, &image, &rawSized, bands)) {
            if (interrupted())
                return Preview::failure(cancelledText);
            return magickLimitedPreview(path, bound);
        }
        byWic = true;
    }

    if (interrupted())
        return Preview::failure(cancelledText);
    if (!decoded && !byWic) {
        if (oversized)
            reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatio));
        image = reader.read();
    }
    if (image.isNull())
        return magickLimitedPreview(path, bound);

    QString note;
    if (tiff) {
        note = decoded && image.size() != size ? QStringLiteral("受限降采样屏幕预览；默认只读预览第一页")
                                               : QStringLiteral("默认只读预览第一页");
    } else if (byWic) {
        note = QStringLiteral("高像素 PNG 的限尺寸预览；原图未改动");
    }
    if (cmykFallback)
        note += QStringLiteral("；无内嵌 ICC 的 CMYK 兼容预览，颜色仅供参考；原图未改动");
    else if (cmyk)
        note += QStringLiteral("；按内嵌 CMYK ICC 转换为 sRGB 显示，原文件颜色未改动");
    if (deep || image.depth() > 32 || image.format() == QImage::Format_Grayscale16)
        note += QStringLiteral("；高位深转换为 8 位屏幕预览");

    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    else if (compat::isCmykImage(image))
        note += QStringLiteral("；无 ICC 的 CMYK 颜色仅供预览");
    QImage screen = image.convertToFormat(QImage::Format_RGBA8888);
    if (screen.isNull())
        return Preview::failure(QStringLiteral("无法转换为屏幕预览格式"));

    Preview preview;
    preview.dpi = recordedDpi(screen);
    preview.image = std::move(screen);
    preview.sourceSize = size;
    preview.format = suffix.toUpper();
    preview.note = note;
    preview.fullImage = fullImage;
    preview.fullImageOwner = fullImageOwner;
    preview.rasterSource = source;
    return preview;
}

}  // namespace

Preview loadPreview(const QString& path, const std::function<void(QImage, int, QSize)>& onBand)
{
    Preview preview = decodePreview(path, onBand);
    if (!preview.succeeded())
        return preview;
    // Decoded images cannot tell a recorded 96 dpi from none; these formats say so in the file itself.
    static const QStringList recordingSuffixes { QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("png"),
                                                 QStringLiteral("jpg"), QStringLiteral("jpeg") };
    if (recordingSuffixes.contains(QFileInfo(path).suffix().toLower())) {
        const RecordedResolution resolution = readRecordedResolution(path);
        preview.exactDpi = resolution.recorded() ? resolution.dotsPerInchX : 0.0;
        preview.dpi = int(std::lround(preview.exactDpi));
    } else {
        preview.exactDpi = preview.dpi;
    }
    return preview;
}

}  // namespace zoravi
