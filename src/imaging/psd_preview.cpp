/*
 * Gets pictures out of Photoshop data in two ways. psdCompositePreview first refuses invalid,
 * oversized or truncated documents, then tries the direct composite reader, and when that gives no
 * image runs ImageMagick twice, once for the size and once for raw pixels. The two thumbnail
 * functions walk the same kind of image-resource blocks, one in a file and the other in a TIFF tag
 * held in memory, and both hand the first fitting thumbnail block to decodePhotoshopThumbnail. The
 * preview path reports failures as messages, the thumbnail paths as a null image.
 */
#include "imaging/psd_preview.h"

#include "imaging/image_completeness.h"
#include "imaging/jpeg_picture.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/psd_composite_reader.h"
#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <cmath>

#include <tiffio.h>

namespace zoravi {
namespace {

constexpr qint64 maxCompositePixels = 40'000'000;
constexpr quint32 maxResourceSection = 268'435'456;
constexpr quint32 maxThumbnailResource = 16'777'216;
constexpr qint64 maxThumbnailTagData = 32 * 1024 * 1024;

// Both ImageMagick runs get these ahead of the input file, because they must be in force when the
// picture is read.
const QStringList compositeLimits {
    QStringLiteral("-limit"), QStringLiteral("memory"), QStringLiteral("512MiB"),
    QStringLiteral("-limit"), QStringLiteral("map"),    QStringLiteral("1GiB"),
    QStringLiteral("-limit"), QStringLiteral("disk"),   QStringLiteral("2GiB"),
};

// The cast to uchar stops bytes from 128 up turning negative, and the cast to quint32 keeps the
// shift by 24 out of the sign bit.
quint32 bigEndian32(const char* data)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data);
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3];
}

quint16 bigEndian16(const char* data)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data);
    return quint16(bytes[0] << 8 | bytes[1]);
}

bool isThumbnailResource(quint16 id)
{
    return id == 1033 || id == 1036;
}

}  // namespace

Preview psdCompositePreview(const QString& path, const QSize& bound)
{
    {
        QFile file;
        if (!platform::openForReading(file, path) || file.read(4) != "8BPS")
            return Preview::failure(QStringLiteral("文件不是有效的 PSD；原文件未改动。"));
    }
    const QString executable = magickExecutable();
    if (executable.isEmpty() || !QFileInfo(executable).isFile())
        return Preview::failure(QStringLiteral("PSD 解码器未安装；原文件未改动。"));
    const QString capText = QStringLiteral("PSD 超过当前合成预览的 4000 万像素上限；原文件未改动。");
    // The header says as much as ImageMagick's size query, without the minutes it may spend on a huge canvas.
    const MagickInputCheck check = checkMagickInput(path, QStringLiteral("PSD"));
    if (!check.refusal.isEmpty())
        return Preview::failure(check.refusal);
    // The product is formed in 64 bits, since two int sides can overflow int. Exactly 40,000,000
    // pixels, such as 8000 x 5000, still pass. The same test follows the identify run, for files
    // whose size is not known here.
    if (check.declaredSize.isValid() && qint64(check.declaredSize.width()) * check.declaredSize.height() > maxCompositePixels)
        return Preview::failure(capText);
    // ImageMagick composites a document cut short with the missing rows left empty, and says so only in a warning.
    if (const QString cutShort = incompleteImageRefusal(path); !cutShort.isEmpty())
        return Preview::failure(cutShort);
    // Plain grey, RGB and CMYK composites are read here at the target size, without two ImageMagick runs over
    // every source pixel; other layouts and damaged data go on to ImageMagick as before.
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const PsdReducedComposite composite = readPsdComposite(&file, bound);
            // A null image covers unsupported layouts, damaged data and a bound below 1, so
            // control falls through to the ImageMagick path.
            if (!composite.image.isNull()) {
                Preview preview;
                preview.image = composite.image;
                preview.sourceSize = composite.sourceSize;
                preview.format = QStringLiteral("PSD");
                preview.note = QStringLiteral("合成只读预览；不支持 PSD 图层编辑或回存；印刷颜色需核对");
                return preview;
            }
        }
    }
    const std::unique_ptr<MagickInput> input = MagickInput::create(path, QStringLiteral("PSD"));
    QByteArray sizeOutput;
    const MagickCommand identify = magickIdentifyCommand(
        QStringList { QStringLiteral("-ping") } + compositeLimits
        + QStringList { QStringLiteral("-format"), QStringLiteral("%w %h"), input ? input->argument() : QString() });
    if (!input || !runMagick(identify.program, identify.arguments, &sizeOutput))
        return Preview::failure(QStringLiteral("PSD 尺寸读取失败；原文件未改动。"));
    QSize source;
    if (!parseMagickSize(sizeOutput, &source))
        return Preview::failure(QStringLiteral("PSD 尺寸无效；原文件未改动。"));
    if (qint64(source.width()) * source.height() > maxCompositePixels)
        return Preview::failure(capText);
    if (bound.width() < 0 || bound.height() < 0)
        return Preview::failure(QStringLiteral("预览尺寸无效"));

    const QSize target = psdTargetSize(source, bound);
    QStringList arguments = compositeLimits + QStringList { input->argument() };
    // The exclamation mark makes ImageMagick take the size as given. Without it the tool keeps the
    // aspect ratio by its own rounding, and the byte count tested below could differ.
    if (target != source)
        arguments << QStringLiteral("-resize") << QStringLiteral("%1x%2!").arg(target.width()).arg(target.height());
    // CMYK documents convert with their embedded profile, not with the plain formula of the RGBA output.
    if (check.cmykWithProfile)
        arguments << magickSrgbConversion(input->folderPath());
    arguments << QStringLiteral("-depth") << QStringLiteral("8") << QStringLiteral("RGBA:-");
    QByteArray pixels;
    if (!runMagick(executable, arguments, &pixels))
        return Preview::failure(QStringLiteral("PSD 合成预览读取失败或超时；原文件未改动。"));
    // Raw RGBA has no header, so the length is the one check that the picture has the expected
    // size: 2560 x 1707 needs 17,479,680 bytes.
    if (pixels.size() != qsizetype(target.width()) * target.height() * 4)
        return Preview::failure(QStringLiteral("PSD 预览像素数据不完整；原文件未改动。"));

    Preview preview;
    // This QImage constructor borrows the bytes, and pixels is gone when the function returns, so
    // copy() is needed to give the preview its own memory.
    preview.image = QImage(reinterpret_cast<const uchar*>(pixels.constData()), target.width(), target.height(),
                           qsizetype(target.width()) * 4, QImage::Format_RGBA8888)
                        .copy();
    preview.sourceSize = source;
    preview.format = QStringLiteral("PSD");
    preview.note = QStringLiteral("合成只读预览；不支持 PSD 图层编辑或回存；印刷颜色需核对");
    return preview;
}

// Walks the header, colour mode section and image resources by their length fields, checking a
// length against the bytes left before it is used. A malformed block ends the search with a null
// image.
QImage psdEmbeddedThumbnail(const QString& path, const QSize& bound)
{
    if (bound.width() < 0 || bound.height() < 0)
        return {};
    QFile file;
    if (!platform::openForReading(file, path))
        return {};
    const qint64 size = file.size();
    const QByteArray header = file.read(26);
    if (header.size() != 26 || !header.startsWith("8BPS") || header[4] != 0 || (header[5] != 1 && header[5] != 2))
        return {};
    QByteArray length = file.read(4);
    if (length.size() != 4)
        return {};
    const quint32 colorModeLength = bigEndian32(length.constData());
    if (colorModeLength > quint64(size - file.pos()) || !file.seek(file.pos() + colorModeLength))
        return {};
    length = file.read(4);
    if (length.size() != 4)
        return {};
    const quint32 resourcesLength = bigEndian32(length.constData());
    if (resourcesLength > maxResourceSection || quint64(file.pos()) + resourcesLength > quint64(size))
        return {};
    const qint64 sectionEnd = file.pos() + resourcesLength;

    while (sectionEnd - file.pos() >= 12) {
        const QByteArray head = file.read(7);
        if (head.size() != 7 || !head.startsWith("8BIM"))
            return {};
        const quint16 id = bigEndian16(head.constData() + 4);
        const int nameLength = quint8(head[6]);
        // The name with its length byte is padded to an even count: a 4-letter name takes 4 + 1
        // bytes after the length byte, a 3-letter one just 3.
        const qint64 dataSizeAt = file.pos() + nameLength + ((nameLength + 1) & 1);
        if (dataSizeAt + 4 > sectionEnd || !file.seek(dataSizeAt))
            return {};
        const QByteArray sizeBytes = file.read(4);
        if (sizeBytes.size() != 4)
            return {};
        const quint32 dataSize = bigEndian32(sizeBytes.constData());
        if (dataSize > quint64(sectionEnd - file.pos()))
            return {};
        // A thumbnail resource too small for its header or over the limit is stepped over like an
        // unrelated block, and the walk goes on. Once one is accepted here, its result is final,
        // even when null.
        if (isThumbnailResource(id) && dataSize >= 28 && dataSize <= maxThumbnailResource) {
            const QByteArray thumbnailHeader = file.read(28);
            if (thumbnailHeader.size() != 28)
                return {};
            const quint32 compressed = bigEndian32(thumbnailHeader.constData() + 20);
            if (compressed == 0 || compressed > dataSize - 28)
                return {};
            const QByteArray jpeg = file.read(compressed);
            if (jpeg.size() != qsizetype(compressed))
                return {};
            return decodePhotoshopThumbnail(thumbnailHeader, jpeg, bound);
        }
        // Data is padded to an even length, so 5 bytes of data move the position by 6. Without the
        // pad, the next signature test would fail.
        const qint64 next = file.pos() + dataSize + (dataSize & 1);
        if (next > sectionEnd || !file.seek(next))
            return {};
    }
    return {};
}

QImage tiffEmbeddedThumbnail(const QString& path, const QSize& bound)
{
    if (bound.width() < 0 || bound.height() < 0)
        return {};
    QByteArray resources;
    {
        tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path, maxThumbnailTagData);
        if (!tiff)
            return {};
        uint32_t count = 0;
        void* data = nullptr;
        if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOSHOP, &count, &data) || !data || count > maxThumbnailResource)
            return {};
        // libtiff owns the tag data and frees it with the handle, so the bytes are copied before
        // this scope closes the file.
        resources = QByteArray(static_cast<const char*>(data), qsizetype(count));
    }
    const qint64 total = resources.size();
    qint64 offset = 0;
    if (total < 12)
        return {};
    while (total - offset >= 12) {
        const char* block = resources.constData() + offset;
        if (QByteArray::fromRawData(block, 4) != "8BIM")
            return {};
        const quint16 id = bigEndian16(block + 4);
        const int nameLength = quint8(block[6]);
        const qint64 sizeAt = offset + 7 + nameLength + ((nameLength + 1) & 1);
        if (sizeAt + 4 > total)
            return {};
        const quint32 dataSize = bigEndian32(resources.constData() + sizeAt);
        const qint64 dataStart = sizeAt + 4;
        if (dataSize > quint64(total - dataStart))
            return {};
        if (isThumbnailResource(id) && dataSize >= 28 && dataSize <= maxThumbnailResource)
            return decodePhotoshopThumbnail(resources.mid(dataStart, 28), resources.mid(dataStart + 28, dataSize - 28),
                                            bound);
        offset = dataStart + dataSize + (dataSize & 1);
    }
    return {};
}

QImage decodePhotoshopThumbnail(const QByteArray& header, const QByteArray& jpeg, const QSize& bound)
{
    // Header fields are big-endian 32-bit numbers: format at 0, where 1 means JPEG, width at 4,
    // height at 8 and compressed size at 20. The last must equal the number of bytes passed in.
    if (header.size() != 28 || jpeg.isEmpty() || bigEndian32(header.constData()) != 1)
        return {};
    const quint32 width = bigEndian32(header.constData() + 4);
    const quint32 height = bigEndian32(header.constData() + 8);
    if (width < 1 || width > 99999 || height < 1 || height > 99999
        || bigEndian32(header.constData() + 20) != quint32(jpeg.size()))
        return {};
    QBuffer buffer;
    buffer.setData(jpeg);
    // The tests run left to right, and the seek comes last because the refusal check is given the
    // same buffer and may have moved it; decoding has to start at the first byte.
    if (!buffer.open(QIODevice::ReadOnly) || !jpegDecodeRefusal(buffer, jpeg.size()).isEmpty()
        || jpegStreamEnd(jpeg) == StoredImageEnd::CutShort || !buffer.seek(0))
        return {};
    // A damaged preview is no preview: our decoder refuses it in the same pass. A small one is fitted to the bound.
    const QImage image = readJpegPicture(buffer, bound).image;
    // The target comes from the size in the resource header, not from the JPEG: 160 x 120 into 256
    // x 256 gives 256 x 192, so small thumbnails grow.
    const QSize fitted = QSize(int(width), int(height)).scaled(bound, Qt::KeepAspectRatio);
    if (image.isNull() || image.size() == fitted)
        return image;
    return image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace zoravi
