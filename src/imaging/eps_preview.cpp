/*
 * Finds the TIFF section that a binary EPS header points to, loads only that section into memory
 * and decodes it to an RGBA image at most 2560 pixels on a side. Each step relies on the one
 * before: the range is checked before the read, the signature and layout before Qt's reader is
 * given the bytes, and the pixel count before decoding. The first step that fails ends the call
 * with a failure carrying a message for the user.
 */
#include "imaging/eps_preview.h"

#include "imaging/magick_input_check.h"
#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <iterator>

namespace zoravi {
namespace {

const QByteArray binaryEpsMagic("\xC5\xD0\xD3\xC6", 4);
// Classic and BigTIFF byte-order marks with their version numbers.
const QByteArray tiffSignatures[] = { QByteArray("II*\0", 4), QByteArray("MM\0*", 4), QByteArray("II+\0", 4),
                                      QByteArray("MM\0+", 4) };
constexpr quint32 minPreviewBytes = 8;
constexpr quint32 maxPreviewBytes = 64 * 1024 * 1024;
constexpr qint64 maxPreviewPixels = 100'000'000;
constexpr int previewSide = 2560;

// The cast to uchar keeps a byte of 0x80 or more from being sign-extended into the higher ones.
// Bytes 20 01 00 00 give 0x120, or 288. The caller must make sure that four bytes exist at offset.
quint32 littleEndian32(const QByteArray& bytes, int offset)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData() + offset);
    return quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
}

}  // namespace

Preview epsPreview(const QString& path, bool* notBinaryEps)
{
    // Cleared first, so a file that can't be opened, or has a bad section, isn't reported as
    // lacking the header.
    if (notBinaryEps)
        *notBinaryEps = false;
    QFile file;
    if (!platform::openForReading(file, path))
        return Preview::failure(QStringLiteral("无法读取 EPS 文件；原文件未改动。"));
    const QByteArray header = file.read(30);
    if (header.size() < 30 || !header.startsWith(binaryEpsMagic)) {
        if (notBinaryEps)
            *notBinaryEps = true;
        return Preview::failure(QStringLiteral(
            "此 EPS 没有可用的 Binary EPS 内嵌 TIFF 预览；目前只支持内嵌预览，不支持完整矢量渲染；原文件未改动。"));
    }
    const quint64 offset = littleEndian32(header, 20);
    const quint64 length = littleEndian32(header, 24);
    const quint64 size = quint64(file.size());
    // offset > size is tested before the unsigned subtraction, which would otherwise wrap to a
    // huge value. With size 1000, offset 900 and length 200, only 100 bytes remain, so the section
    // is refused.
    if (length < minPreviewBytes || length > maxPreviewBytes || offset < 30 || offset > size || size - offset < length)
        return Preview::failure(QStringLiteral("EPS 内嵌预览区间无效或超过读取上限；原文件未改动。"));
    // The only cancellation check here, placed before the read of up to 64 MiB.
    if (QThread::currentThread()->isInterruptionRequested())
        return Preview::failure(QStringLiteral("EPS 预览已取消；原文件未改动。"));
    if (!file.seek(qint64(offset)))
        return Preview::failure(QStringLiteral("无法定位 EPS 内嵌预览；原文件未改动。"));
    QByteArray bytes = file.read(qint64(length));
    if (bytes.size() != qsizetype(length))
        return Preview::failure(QStringLiteral("EPS 内嵌预览读取不完整；原文件未改动。"));

    // The section is meant to be a TIFF; anything else is refused rather than handed to a reader that guesses.
    if (std::none_of(std::begin(tiffSignatures), std::end(tiffSignatures),
                     [&](const QByteArray& signature) { return bytes.startsWith(signature); }))
        return Preview::failure(QStringLiteral("EPS 内嵌预览不是 TIFF 图像；原文件未改动。"));
    // The checks our own TIFF readers make, on the section's bytes alone, before Qt's reader allocates anything.
    {
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiffInMemory(bytes);
        if (!tiff)
            return Preview::failure(QStringLiteral("EPS 内嵌预览尺寸无效或超过像素上限；原文件未改动。"));
        const QString refusal = tiffDecodeRefusal(tiff.get(), bytes.size());
        if (!refusal.isEmpty())
            return Preview::failure(refusal);
    }
    // The buffer reads bytes in place, so bytes must stay alive and unchanged until decoding ends.
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return Preview::failure(QStringLiteral("无法读取 EPS 内嵌预览数据；原文件未改动。"));
    QImageReader reader(&buffer, "tiff");
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const QSize sourceSize = reader.size();
    // Multiplied in 64 bits, because 65536 x 65536 would overflow an int and could slip under the
    // limit.
    if (!sourceSize.isValid() || qint64(sourceSize.width()) * sourceSize.height() > maxPreviewPixels)
        return Preview::failure(QStringLiteral("EPS 内嵌预览尺寸无效或超过像素上限；原文件未改动。"));
    // Only shrinks: 5120 x 2560 becomes 2560 x 1280, while smaller previews keep their size.
    if (sourceSize.width() > previewSide || sourceSize.height() > previewSide)
        reader.setScaledSize(sourceSize.scaled(QSize(previewSide, previewSide), Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return Preview::failure(
            QStringLiteral("EPS 内嵌 TIFF 预览损坏或当前不支持其像素布局；原文件未改动。"));
    const int dpi = recordedDpi(image);
    QImage converted = image.convertToFormat(QImage::Format_RGBA8888);
    if (converted.isNull())
        return Preview::failure(QStringLiteral("EPS 内嵌预览转换失败；原文件未改动。"));

    Preview preview;
    preview.image = std::move(converted);
    // The size before shrinking, so it can be larger than the image returned.
    preview.sourceSize = sourceSize;
    preview.format = QStringLiteral("EPS");
    preview.note = QStringLiteral("仅使用 EPS 内嵌 TIFF 预览；分辨率有限，不代表矢量原始清晰度；原文件未改动。");
    preview.dpi = dpi;
    return preview;
}

}  // namespace zoravi
