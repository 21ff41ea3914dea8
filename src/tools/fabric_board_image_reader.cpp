/*
 * Decodes PNG and JPEG sources into 8-bit rows in a mapped pixel file and fills in the input's
 * size, colour, ICC profile and resolution. Size, cancel and completeness are checked before the
 * pixels are taken. After that a CMYK JPEG goes to its own decoder, an image with more than 32
 * bits per pixel or 16-bit grey is reduced row by row, and the rest is converted to RGB, with
 * transparency laid over white. The mapping is attached to the input as the last step, so a failed
 * read does not hand over unfinished pixels.
 */
#include "tools/fabric_board_image_reader.h"

#include "imaging/image_completeness.h"
#include "imaging/tiff_region_render.h"
#include "tools/fabric_board_cmyk_jpeg.h"
#include "tools/fabric_board_input.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QtEndian>

#include <cstring>
#include <vector>

namespace zoravi {

namespace {

constexpr int maxBoardSide = 100'000;
constexpr qint64 maxPixels = 250'000'000;
// The header scans give up beyond this position, so a file with endless segments costs bounded
// reading.
constexpr qint64 lastScannedByte = 4'194'303;

QString cancelledText()
{
    return QStringLiteral("已取消");
}

// An invalid QSize is -1 x -1 and fails the first tests; the product is widened to 64 bits because
// two accepted sides can reach 10,000,000,000.
bool acceptableSize(QSize size)
{
    return size.width() > 0 && size.height() > 0 && size.width() <= maxBoardSide && size.height() <= maxBoardSide
        && qint64(size.width()) * size.height() <= maxPixels;
}

bool readCancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load();
}

// Walks the chunks after the 8-byte signature, each made of length, type, data and checksum. A
// pHYs chunk counts only with unit 1, the metre; unit 0 gives an aspect ratio.
bool pngDeclaresResolution(QFile& file)
{
    qint64 position = 8;
    if (!file.seek(position))
        return false;
    for (;;) {
        if (position > lastScannedByte)
            return false;
        const QByteArray head = file.read(8);
        if (head.size() < 8)
            return false;
        const quint32 length = qFromBigEndian<quint32>(head.constData());
        const QByteArray type = head.mid(4, 4);
        if (type == "IDAT")
            return false;
        if (type == "pHYs" && length == 9) {
            const QByteArray data = file.read(9);
            return data.size() == 9 && data[8] == 1;
        }
        // Adds head, data and checksum: IHDR at 8 with 13 data bytes puts the next chunk at 33.
        // The 64-bit sum cannot wrap on a huge length.
        position += 8 + qint64(length) + 4;
        if (!file.seek(position))
            return false;
    }
}

bool jpegDeclaresResolution(QFile& file)
{
    if (!file.seek(2))
        return false;
    for (;;) {
        if (file.pos() > lastScannedByte)
            return false;
        const QByteArray head = file.read(4);
        if (head.size() < 4)
            return false;
        const auto marker = uint8_t(head[1]);
        const quint16 length = qFromBigEndian<quint16>(head.constData() + 2);
        // Ends at the end-of-image or start-of-scan marker. The length includes its own two bytes,
        // so a value below 2 would make the read size negative.
        if (uint8_t(head[0]) != 0xFF || marker == 0xD9 || marker == 0xDA || length < 2)
            return false;
        const QByteArray payload = file.read(length - 2);
        // Byte 7 follows the five-byte tag and two version bytes; 1 is per inch, 2 per centimetre,
        // and 0 is only an aspect ratio.
        if (marker == 0xE0 && payload.size() >= 12 && payload.startsWith(QByteArray("JFIF\0", 5)))
            return payload[7] == 1 || payload[7] == 2;
        if (marker == 0xE1 && payload.startsWith(QByteArray("Exif\0\0", 6)))
            return true;
    }
}

// Writes the rows of an 8-bit image into a new pixel file and maps it.
QString cachePixels(FabricBoardInput& input, const QString& folder, const std::atomic<bool>* cancel,
                    const std::function<const uint8_t*(int)>& rowAt)
{
    // rowAt needs to keep a row valid only until the next call, so callers may reuse one buffer.
    // The file is attached to the input after the mapping succeeds.
    auto pixels = std::make_unique<MappedPixelFile>(folder, QStringLiteral("pixels-XXXXXX"));
    if (!pixels->isOpen())
        return QStringLiteral("无法创建图案像素缓存。");
    for (int y = 0; y < input.height; ++y) {
        if (readCancelled(cancel))
            return cancelledText();
        if (!pixels->write(rowAt(y), input.rowBytes()))
            return QStringLiteral("写入图案像素缓存失败。");
    }
    // Flushed before mapping so the mapping covers rows still held in a write buffer.
    if (!pixels->flush())
        return QStringLiteral("刷新图案像素缓存失败。");
    if (!pixels->map(input.rowBytes() * input.height))
        return QStringLiteral("无法读取图案像素缓存。");
    input.setMappedPixels(std::move(pixels));
    return {};
}

// The resolution Qt's JPEG reader would give an image: the JFIF density when it has a unit, else QImage's default.
QPoint jpegDotsPerMeter(const CmykJpegHeader& header)
{
    // Truncated to whole dots per metre: 300 per inch gives 11811, which setResolution() turns
    // into 299.9994.
    if (header.densityUnit == 1)
        return { int(100. * header.xDensity / 2.54), int(100. * header.yDensity / 2.54) };
    if (header.densityUnit == 2)
        return { int(100. * header.xDensity), int(100. * header.yDensity) };
    const QImage defaults(1, 1, QImage::Format_RGB888);
    return { defaults.dotsPerMeterX(), defaults.dotsPerMeterY() };
}

// The resolution a file declares through the reader's dots per metre, else 300 dpi.
void setResolution(FabricBoardInput& input, bool declared, QPoint dotsPerMeter)
{
    input.dpiX = input.dpiY = 300;
    if (!declared)
        return;
    input.dpiX = dotsPerMeter.x() > 0 ? dotsPerMeter.x() * 0.0254 : 300;
    input.dpiY = dotsPerMeter.y() > 0 ? dotsPerMeter.y() * 0.0254 : input.dpiX;
}

// CMYK JPEG: decoded straight into the mapped pixel file, with the stored orientation applied on the way.
QString readCmykJpeg(FabricBoardInput& input, const QString& folder, const std::atomic<bool>* cancel,
                     const CmykJpegHeader& header, QImageIOHandler::Transformations transformation)
{
    const QString name = QFileInfo(input.path).fileName();
    // The header comes from a second opening of the file, so its size is checked again.
    if (!acceptableSize(header.size))
        return QStringLiteral("图片尺寸无效或超出安全范围：%1").arg(name);
    const int storedWidth = header.size.width();
    const int storedHeight = header.size.height();
    // This bit is also part of Qt's 270 degree value, which adds mirror and flip, so the two flags
    // below cover that case.
    const bool turned = transformation.testFlag(QImageIOHandler::TransformationRotate90);
    input.width = turned ? storedHeight : storedWidth;
    input.height = turned ? storedWidth : storedHeight;
    input.photometric = 5;
    input.channels = 4;
    if (header.iccProfile.size() > maxBoardIccBytes)
        return QStringLiteral("图片 ICC 配置超出安全范围。");
    input.iccProfile = header.iccProfile;
    setResolution(input, declaresResolution(input.path, false), jpegDotsPerMeter(header));
    // Density belongs to the stored axes, so a quarter turn swaps it along with width and height.
    if (turned)
        std::swap(input.dpiX, input.dpiY);

    auto pixels = std::make_unique<MappedPixelFile>(folder, QStringLiteral("pixels-XXXXXX"));
    if (!pixels->isOpen())
        return QStringLiteral("无法创建图案像素缓存。");
    const qint64 size = input.rowBytes() * input.height;
    // Given its full size first, because the decoder callback writes through the mapping and a
    // flipped image fills it from the last row up.
    if (!pixels->resize(size))
        return QStringLiteral("写入图案像素缓存失败。");
    uint8_t* target = pixels->map(size);
    if (!target)
        return QStringLiteral("无法读取图案像素缓存。");

    const bool mirror = transformation.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = transformation.testFlag(QImageIOHandler::TransformationFlip);
    const qint64 rowBytes = input.rowBytes();
    // Mirror and flip first, then a quarter turn clockwise, as Qt applies an Exif orientation.
    // The decoder hands over only rows of the size the pixel file was made for, even if the file changed.
    const bool decoded = decodeCmykJpeg(input.path, header.size, cancel, [&](int y, const uint8_t* line) {
        const int y1 = flip ? storedHeight - 1 - y : y;
        if (!turned && !mirror) {
            std::memcpy(target + qint64(y1) * rowBytes, line, size_t(rowBytes));
            return true;
        }
        for (int x = 0; x < storedWidth; ++x) {
            // For a 4 x 3 image turned without mirror or flip, stored pixel (0, 0) lands at (2,
            // 0), the top right of the 3 x 4 result, and (3, 0) at (2, 3).
            const int x1 = mirror ? storedWidth - 1 - x : x;
            const int outX = turned ? storedHeight - 1 - y1 : x1;
            const int outY = turned ? x1 : y1;
            std::memcpy(target + qint64(outY) * rowBytes + qint64(outX) * 4, line + qint64(x) * 4, 4);
        }
        return true;
    });
    // Tested before the decode result, so a stop on request is not reported as an unreadable
    // picture.
    if (readCancelled(cancel))
        return cancelledText();
    if (!decoded)
        return QStringLiteral("无法读取图片：%1").arg(name);
    input.setMappedPixels(std::move(pixels));
    return {};
}

// 16-bit images (as the format converter writes them from 16-bit sources) come down to 8 bits the way the board's
// 16-bit TIFF sources do, a row at a time; transparency becomes white before the rounding.
QString cacheDeepPixels(FabricBoardInput& input, const QString& folder, const std::atomic<bool>* cancel, QImage image)
{
    const bool grey = image.format() == QImage::Format_Grayscale16;
    if (!grey && image.format() != QImage::Format_RGBA64 && image.format() != QImage::Format_RGBX64)
        image = image.convertToFormat(QImage::Format_RGBA64);
    if (image.isNull())
        return QStringLiteral("无法准备图案像素数据。");
    const int width = image.width();
    std::vector<quint16> deep(size_t(width) * 3);
    std::vector<uint8_t> row(size_t(width) * 3);
    return cachePixels(input, folder, cancel, [&](int y) {
        if (grey) {
            const auto* line = reinterpret_cast<const quint16*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x)
                deep[size_t(x) * 3] = deep[size_t(x) * 3 + 1] = deep[size_t(x) * 3 + 2] = line[x];
        } else {
            const auto* line = reinterpret_cast<const QRgba64*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const quint32 alpha = line[x].alpha();
                const auto onWhite = [alpha](quint32 value) {
                    // Blends over white with rounding: alpha 0 gives 65535, alpha 65535 leaves the
                    // value. The largest sum, 65535 x 65535 + 32767, is 4294868992 and still fits
                    // 32 bits.
                    return quint16((value * alpha + 65535u * (65535u - alpha) + 32767u) / 65535u);
                };
                deep[size_t(x) * 3] = onWhite(line[x].red());
                deep[size_t(x) * 3 + 1] = onWhite(line[x].green());
                deep[size_t(x) * 3 + 2] = onWhite(line[x].blue());
            }
        }
        tiff_detail::reduceTo8Bits(deep.data(), row.data(), qsizetype(row.size()));
        return static_cast<const uint8_t*>(row.data());
    });
}

}  // namespace

bool declaresResolution(const QString& path, bool png)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return png ? pngDeclaresResolution(file) : jpegDeclaresResolution(file);
}

QString readFabricBoardImage(FabricBoardInput& input, const QString& folder, const std::atomic<bool>* cancel)
{
    const QString name = QFileInfo(input.path).fileName();
    // The suffix picks the decoder and detection is off, so a file whose content does not match
    // its name is not handed to another decoder.
    const bool png = QFileInfo(input.path).suffix().compare(u"png", Qt::CaseInsensitive) == 0;
    QImageReader reader(input.path, png ? "png" : "jpeg");
    reader.setAutoDetectImageFormat(false);
    // Applies a stored orientation in read(); the CMYK path does not use read() and gets the
    // transformation passed instead.
    reader.setAutoTransform(true);
    if (!acceptableSize(reader.size()))
        return QStringLiteral("图片尺寸无效或超出安全范围：%1").arg(name);
    if (readCancelled(cancel))
        return cancelledText();
    // Qt's reader and our CMYK decoder would both fill a file cut short with grey: a board must never print that.
    const QString cutShort = incompleteImageRefusal(input.path, CompletenessCheck::FullDecode, cancel);
    if (readCancelled(cancel))
        return cancelledText();
    if (!cutShort.isEmpty())
        return QStringLiteral("无法读取 %1：%2").arg(name, cutShort);

    // Decided before read(), because this path keeps the four ink channels and uses the reader
    // only for its orientation.
    if (!png) {
        CmykJpegHeader header;
        if (readCmykJpegHeader(input.path, &header) && header.cmyk)
            return readCmykJpeg(input, folder, cancel, header, reader.transformation());
    }

    QImage image = reader.read();
    if (image.isNull())
        return QStringLiteral("无法读取图片：%1").arg(name);
    input.width = image.width();
    input.height = image.height();
    input.photometric = 2;
    input.channels = 3;
    const QByteArray icc = image.colorSpace().iccProfile();
    if (icc.size() > maxBoardIccBytes)
        return QStringLiteral("图片 ICC 配置超出安全范围。");
    input.iccProfile = icc;
    setResolution(input, declaresResolution(input.path, png), { image.dotsPerMeterX(), image.dotsPerMeterY() });

    // 16-bit grey has a depth of 16, so the depth test alone would miss it.
    if (image.depth() > 32 || image.format() == QImage::Format_Grayscale16)
        return cacheDeepPixels(input, folder, cancel, std::move(image));
    QImage rgb;
    if (image.hasAlphaChannel()) {
        rgb = QImage(image.size(), QImage::Format_RGB888);
        if (!rgb.isNull()) {
            rgb.setColorSpace(image.colorSpace());
            rgb.fill(Qt::white);
            QPainter painter(&rgb);
            painter.drawImage(0, 0, image);
        }
    } else {
        rgb = image.convertToFormat(QImage::Format_RGB888);
    }
    // Frees the decoded image before the cache is written, so the run does not hold two full
    // copies in memory.
    image = QImage();
    if (rgb.isNull())
        return QStringLiteral("无法准备图案像素数据。");
    return cachePixels(input, folder, cancel, [&rgb](int y) { return rgb.constScanLine(y); });
}

}  // namespace zoravi
