/*
 * Turns a file or an in-memory image into an sRGB ARGB32 working image, or into a result carrying
 * an error text. loadWorkingImage goes from cheap checks to costly ones: suffix, detected format,
 * TIFF tags, size and frame count, and only then decoding. It hands the decoded image to
 * prepareWorkingImage, which also serves callers that already have an image and therefore makes
 * its own size and depth checks. A cancelled load returns an empty result without an error text,
 * so the caller has to consult its flag.
 */
#include "recolor/working_image.h"

#include "imaging/tiff_layout.h"
#include "platform/qt_compat.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>

#include <tiffio.h>

namespace zoravi::recolor {
namespace {

const QString wrongSuffixText = QStringLiteral("请选择 PNG、JPG、BMP、WebP 或单页 8 位 TIFF。");
const QString wrongFormatText = QStringLiteral("实际文件格式不在换底色支持范围内。");
const QString tiffUnreadableText = QStringLiteral("无法读取 TIFF。");
const QString tiffPagesText = QStringLiteral("此 TIFF 含多页或图层数据；换底色体验版暂不处理。");
const QString tiffNotEightBitText = QStringLiteral("此 TIFF 不是 8 位 RGB/灰度；CMYK 与高位深素材暂不处理。");
const QString tiffExtraChannelText = QStringLiteral("此 TIFF 含无法保留的附加通道，已停止处理。");
const QString tiffProfileText = QStringLiteral("TIFF 色彩配置无法解析，已停止处理。");
const QString sizeText = QStringLiteral("文件尺寸超限、格式损坏或含多帧；未进行处理。");
const QString undecodableText = QStringLiteral("图片无法解码，原文件未改动。");
const QString prepareSizeText = QStringLiteral("换底色体验版最多处理 1600 万像素，且单边不超过 20000 像素。");
const QString prepareDepthText = QStringLiteral("换底色体验版只处理 8 位 RGB/灰度图片。");
const QString colorConversionText = QStringLiteral("色彩转换失败，原文件未改动。");
const QString prepareMemoryText = QStringLiteral("内存不足，无法准备工作图。");
const QString preparedNote = QStringLiteral("已准备 sRGB 工作图");
const QString unprofiledNote = QStringLiteral("未识别色彩配置，按 sRGB 处理");

// Compares case-sensitively, so callers pass the name in lower case.
bool acceptedKind(const QString& kind)
{
    static const QStringList kinds { QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                     QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("tif"),
                                     QStringLiteral("tiff") };
    return kinds.contains(kind);
}

// Both the sides and the area are limited: 4000 x 4000 is exactly 16,000,000 and passes the area
// test, 4001 x 4000 does not. Swapping width and height gives the same answer.
bool sizeAllowed(const QSize& size)
{
    return size.width() >= 1 && size.height() >= 1 && size.width() <= maxSide && size.height() <= maxSide
        && qint64(size.width()) * size.height() <= 16'000'000;
}

// Only one 8-bit grey or RGB image, with at most one alpha channel and a readable profile, passes; the tags are
// read before anything is decoded. Empty when the file passes.
QString checkTiff(const QString& path)
{
    const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
    if (!tiff)
        return tiffUnreadableText;
    uint16_t bitsPerSample = 0;
    uint16_t photometric = 0;
    uint16_t samplesPerPixel = 0;
    // An absent tag yields the TIFF default where there is one; a missing bits-per-sample tag
    // reads as 1 and is refused below.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);

    uint32_t layerBytes = 0;
    void* layerData = nullptr;
    uint16_t subImages = 0;
    uint64_t* subImageOffsets = nullptr;
    // TIFFLastDirectory is true only if no page follows the current one. The other two tags reveal
    // Photoshop layer data and nested images, which a plain page count would miss.
    if (!TIFFLastDirectory(tiff.get()) || TIFFGetField(tiff.get(), TIFFTAG_IMAGESOURCEDATA, &layerBytes, &layerData)
        || TIFFGetField(tiff.get(), TIFFTAG_SUBIFD, &subImages, &subImageOffsets))
        return tiffPagesText;
    // Values up to PHOTOMETRIC_RGB are the two grey kinds and RGB; palette, CMYK and YCbCr have
    // higher values and are refused.
    if (bitsPerSample != 8 || photometric > PHOTOMETRIC_RGB)
        return tiffNotEightBitText;

    // RGB may have 3 or 4 samples and grey 1 or 2; the one above the base must be alpha.
    const int base = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samplesPerPixel < base || samplesPerPixel > base + 1)
        return tiffExtraChannelText;
    if (samplesPerPixel == base + 1) {
        uint16_t extraCount = 0;
        uint16_t* extra = nullptr;
        // The extra channel must be declared as alpha, associated or not; an unspecified one is
        // refused because its meaning is unknown.
        if (!TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra) || extraCount != 1 || !extra
            || (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA))
            return tiffExtraChannelText;
    }

    uint32_t profileBytes = 0;
    void* profile = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profileBytes, &profile)) {
        // A tag without data gives an empty array, which fails to parse and is refused, while a
        // file with no profile tag passes.
        const QByteArray bytes(static_cast<const char*>(profile), profile ? qsizetype(profileBytes) : 0);
        if (!QColorSpace::fromIccProfile(bytes).isValid())
            return tiffProfileText;
    }
    return QString();
}

WorkingImage failed(const QString& error, const QString& name = QString())
{
    WorkingImage result;
    result.name = name;
    result.error = error;
    return result;
}

}  // namespace

WorkingImage loadWorkingImage(const QString& path, const std::atomic<bool>* cancel)
{
    const QFileInfo info(path);
    if (!acceptedKind(info.suffix().toLower()))
        return failed(wrongSuffixText);

    QImageReader reader(path);
    // The format comes from the content, so a GIF renamed to .png passes the suffix test but is
    // refused by the format test.
    reader.setDecideFormatFromContent(true);
    // The stored orientation is applied by read(), while size() reports the untransformed size; a
    // quarter turn only swaps the sides, which sizeAllowed treats alike.
    reader.setAutoTransform(true);
    const QString format = QString::fromLatin1(reader.format()).toLower();
    if (!acceptedKind(format))
        return failed(wrongFormatText);
    if (format == QLatin1String("tif") || format == QLatin1String("tiff")) {
        const QString refused = checkTiff(path);
        if (!refused.isEmpty())
            return failed(refused);
    }
    // An unknown size fails too, so nothing is decoded before its size is known.
    if (!sizeAllowed(reader.size()) || reader.imageCount() > 1)
        return failed(sizeText);
    // Last look at the flag; once decoding starts, the load runs to its end.
    if (cancel && cancel->load())
        return {};

    const QImage decoded = reader.read();
    if (decoded.isNull())
        return failed(undecodableText);
    return prepareWorkingImage(decoded, info.fileName());
}

WorkingImage prepareWorkingImage(const QImage& image, const QString& name)
{
    WorkingImage result;
    result.name = name;
    if (!sizeAllowed(image.size()))
        return failed(prepareSizeText, name);
    // Depth alone catches formats with 48 or 64 bits a pixel. 16-bit grey has a depth of 16 and
    // 8-bit CMYK one of 32, so both need their own test.
    if (image.depth() > 32 || image.format() == QImage::Format_Grayscale16 || compat::isCmykImage(image))
        return failed(prepareDepthText, name);

    const QColorSpace srgb(QColorSpace::SRgb);
    const bool profiled = image.colorSpace().isValid();
    // Pixel values are converted only when a valid profile differs from sRGB; an unprofiled image
    // keeps its values.
    QImage converted = profiled && image.colorSpace() != srgb ? image.convertedToColorSpace(srgb) : image;
    if (converted.isNull())
        return failed(colorConversionText, name);
    // Only labels the image and changes no pixel, which is how an unprofiled image comes to count
    // as sRGB.
    converted.setColorSpace(srgb);
    // The engine's edge pass expects this format, with alpha not premultiplied.
    converted = std::move(converted).convertToFormat(QImage::Format_ARGB32);
    if (converted.isNull())
        return failed(prepareMemoryText, name);
    result.image = std::move(converted);
    result.note = profiled ? preparedNote : unprofiledNote;
    return result;
}

}  // namespace zoravi::recolor
