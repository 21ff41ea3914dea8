/*
 * Turns a JCH file into one picture, either from the small JPEG kept in block 0 or by drawing the
 * layers onto white. open must come first: it fills the file size, decoded header, block table and
 * canvas size that both routes read. Each failed check throws through jchRequire, and jchThumbnail
 * and jchPreview turn the throw into a null image or a failed Preview. Those two try the routes in
 * opposite order, the second serving when the first fails.
 */
#include "imaging/jch_file.h"

#include "imaging/image_completeness.h"
#include "imaging/jch_unscramble.h"
#include "imaging/jpeg_picture.h"
#include "platform/file_name_codec.h"

#include <QBuffer>
#include <QColorSpace>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace zoravi {
namespace {

constexpr quint32 jchVersion = 0x1450;
constexpr qint64 headerBytes = 512;
constexpr qint64 maxFileBytes = 512LL * 1024 * 1024;
constexpr quint32 maxCanvasSide = 200'000;
constexpr qint64 maxCanvasPixels = 256'000'000;
// Run-length rows let a few bytes declare a whole canvas. Real designs carry far more than a byte per 1,024 pixels;
// beyond that a full-size conversion is refused unless the canvas is small enough to be cheap whatever the file holds.
constexpr qint64 maxPixelsPerFileByte = 1024;
// Example: a 16,000 x 16,000 canvas at full size needs a file of at least 250,000 bytes, while one
// of 4,000 x 4,000 passes at any file size.
constexpr qint64 unconditionalCanvasPixels = 16'000'000;
constexpr qint64 maxBoundedOutputPixels = 120'000'000;
constexpr qint64 maxPreviewBlockBytes = 16 * 1024 * 1024;
constexpr qint64 maxPreviewJpegPixels = 16'000'000;
constexpr int maxLayers = 32;
// 224 + 35 * 8 = 504, so the longest accepted table still ends inside the 512 header bytes.
constexpr int maxTableEntries = 35;
constexpr int blockTableOffset = 224;
constexpr quint16 previewRecordId = 0x040C;

bool hasBound(const QSize& bound)
{
    return bound.width() >= 0 && bound.height() >= 0;
}

}  // namespace

void jchRequire(bool condition, const char* message)
{
    if (!condition)
        throw std::runtime_error(message);
}

void jchThrowIfCancelled()
{
    jchRequire(!QThread::currentThread()->isInterruptionRequested(), "JCH 读取已取消");
}

JchFile::JchFile(const QString& path) : m_path(path) {}

// No range check here: the caller guarantees the bytes. Little-endian, so 50 14 reads as 0x1450.
quint16 JchFile::u16At(const QByteArray& bytes, qsizetype offset)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData() + offset);
    return quint16(data[0] | data[1] << 8);
}

quint32 JchFile::u32At(const QByteArray& bytes, qsizetype offset)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData() + offset);
    return quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
}

void JchFile::open(bool allowLarge)
{
    jchRequire(platform::openForReading(m_file, m_path), "无法打开 JCH 文件");
    m_fileSize = m_file.size();
    jchRequire(m_fileSize >= headerBytes && m_fileSize <= maxFileBytes, "JCH 文件不完整或超过 512 MB 读取限制");
    parseHeader(allowLarge);
}

void JchFile::parseHeader(bool allowLarge)
{
    const QByteArray stored = readBlock(0, headerBytes);
    jchRequire(stored.startsWith("GTAP") && u32At(stored, 4) == jchVersion,
               "暂不支持此 JCH 版本；当前支持 GTAPP / 0x1450");
    const qint32 variant = qint32(u32At(stored, 8));
    jchRequire(variant >= -1 && variant <= 1, "暂不支持此 JCH 数据编码变体");
    // The first 12 bytes are stored plain. Keeping them in front leaves offsets in m_header equal
    // to file offsets.
    m_header = stored.left(12) + jchUnscramble(stored.mid(12));
    jchRequire(u32At(m_header, 12) == jchVersion, "JCH 文件头解码校验失败");

    const quint32 width = u32At(m_header, 20);
    const quint32 height = u32At(m_header, 24);
    jchRequire(width >= 1 && width <= maxCanvasSide && height >= 1 && height <= maxCanvasSide
                   && (allowLarge || qint64(width) * height <= maxCanvasPixels),
               "JCH 图像尺寸无效或超过 2.56 亿像素限制");
    m_canvasSize = QSize(int(width), int(height));

    // At least one block precedes the layers and at least one layer exists, so m_blocks.first()
    // and m_blocks[m_firstLayerBlock] are valid after open.
    const int layers = u16At(m_header, 28);
    const int firstLayer = u16At(m_header, 34);
    jchRequire(layers >= 1 && layers <= maxLayers && firstLayer >= 1 && layers + firstLayer <= maxTableEntries,
               "暂不支持此 JCH 区块表布局");
    m_firstLayerBlock = firstLayer;

    // Blocks must ascend and may touch: after one ending at 900 the next may start at 900, not
    // 899. An empty block passes here.
    quint32 previousEnd = 0;
    for (int i = 0; i < layers + firstLayer; ++i) {
        const Block block { u32At(m_header, blockTableOffset + 8 * i), u32At(m_header, blockTableOffset + 8 * i + 4) };
        jchRequire(block.end >= block.start && block.start >= headerBytes && block.end <= m_fileSize
                       && block.start >= previousEnd,
                   "JCH 区块越界或重叠");
        previousEnd = block.end;
        m_blocks.append(block);
    }
}

// Returns exactly length bytes or throws. Checking for cancellation here lets a layer that is read
// row by row stop between rows.
QByteArray JchFile::readBlock(qint64 offset, qint64 length)
{
    jchThrowIfCancelled();
    jchRequire(offset >= 0 && length >= 0 && offset + length <= m_fileSize, "JCH 区块越界，文件可能不完整");
    jchRequire(m_file.seek(offset), "无法读取 JCH 文件");
    const QByteArray bytes = m_file.read(length);
    jchRequire(bytes.size() == length, "JCH 文件读取不完整");
    return bytes;
}

QImage JchFile::embeddedPreview(const QSize& bound)
{
    const Block block0 = m_blocks.first();
    const qint64 blockLength = qint64(block0.end) - block0.start;
    jchRequire(blockLength <= maxPreviewBlockBytes, "JCH 内嵌预览区块超过读取限制");
    const QByteArray container = jchUnscramble(readBlock(block0.start, blockLength));
    jchRequire(container.startsWith("R6XE"), "JCH 没有可识别的内嵌预览");
    // The walk below ends at the length from the header, not at the block's end, so bytes after
    // the container are not taken for records.
    const qint64 containerLength = u32At(m_header, 52);
    jchRequire(containerLength > 3 && containerLength <= blockLength, "JCH 预览容器长度无效");

    QByteArray jpeg;
    bool found = false;
    qint64 at = 4;
    // Each record has an 8-byte head with the id at +2 and the length at +4. A 100-byte record at
    // 4 puts the next at 112. The length check keeps the position within the container, and each
    // step advances at least 8, so the loop ends.
    while (containerLength - at >= 8) {
        const quint16 id = u16At(container, at + 2);
        const qint64 length = u32At(container, at + 4);
        jchRequire(length <= containerLength - (at + 8), "JCH 内嵌预览长度无效");
        if (id == previewRecordId) {
            jpeg = container.mid(at + 8, length);
            found = true;
            break;
        }
        at += 8 + length;
    }
    jchRequire(found, "JCH 文件没有内嵌 JPEG 预览");
    jchRequire(jpeg.startsWith("\xFF\xD8\xFF"), "JCH 内嵌 JPEG 标识无效");
    jchRequire(jpegStreamEnd(jpeg) != StoredImageEnd::CutShort, "JCH 内嵌 JPEG 已损坏");

    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    // Our decoder refuses missing or damaged blocks in the same pass.
    JpegPicture picture = readJpegPicture(buffer, hasBound(bound) ? bound : QSize(), maxPreviewJpegPixels);
    jchRequire(picture.size.isValid() && !picture.tooLarge, "JCH 内嵌 JPEG 尺寸无效或超限");
    QImage image = std::move(picture.image);
    jchRequire(!image.isNull(), "JCH 内嵌 JPEG 已损坏");
    applyResolution(image);
    return image;
}

QImage JchFile::composite(const QSize& bound)
{
    const qint64 canvasPixels = qint64(m_canvasSize.width()) * m_canvasSize.height();
    // Needed although open checks the canvas: open(true) skips that limit, and only a bounded
    // picture may come from a larger canvas.
    jchRequire(hasBound(bound) || canvasPixels <= maxCanvasPixels, "JCH 原图超过 2.56 亿像素转换限制");
    // A reduced picture decodes only the rows it shows; a full-size one costs the whole canvas in memory and work.
    jchRequire(hasBound(bound) || canvasPixels <= std::max(unconditionalCanvasPixels, maxPixelsPerFileByte * m_fileSize),
               "JCH 声明的画布远超文件数据所能容纳的内容，文件可能已损坏");
    // Pictures are never enlarged: 4,000 x 2,000 in a 1,000 x 1,000 bound gives 1,000 x 500, while
    // 800 x 600 stays as it is.
    const bool fits = m_canvasSize.width() <= bound.width() && m_canvasSize.height() <= bound.height();
    const QSize output = !hasBound(bound) || fits ? m_canvasSize : m_canvasSize.scaled(bound, Qt::KeepAspectRatio);
    jchRequire(qint64(output.width()) * output.height()
                   <= (hasBound(bound) ? maxBoundedOutputPixels : maxCanvasPixels),
               "JCH 输出尺寸超过像素限制");
    QImage image(output, QImage::Format_RGB888);
    // A side scaled to 0 also gives a null image, as for a 200,000 x 1 canvas in a 1,000 x 1,000
    // bound, and is refused here.
    jchRequire(!image.isNull(), "JCH 图像内存分配失败");
    image.fill(Qt::white);
    for (int i = m_firstLayerBlock; i < m_blocks.size(); ++i)
        drawLayer(m_blocks[i], image);
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    applyResolution(image);
    return image;
}

int JchFile::dpi() const
{
    // The header holds 16.16 fixed point: 0x012C0000 is 300 dpi, which applyResolution turns into
    // 11,811 dots per metre.
    return int(u32At(m_header, 44) / 65536.0 + 0.5);
}

void JchFile::applyResolution(QImage& image) const
{
    image.setDotsPerMeterX(int(u32At(m_header, 44) / 65536.0 / 0.0254 + 0.5));
    image.setDotsPerMeterY(int(u32At(m_header, 48) / 65536.0 / 0.0254 + 0.5));
}

QImage jchThumbnail(const QString& path, const QSize& size)
{
    try {
        JchFile file(path);
        file.open(true);
        try {
            return file.embeddedPreview(size);
        } catch (const std::exception&) {
            // A cancelled read must not fall through to the composite, so cancellation is thrown
            // again before the second route starts.
            jchThrowIfCancelled();
            return file.composite(size);
        }
    } catch (const std::exception&) {
        return {};
    }
}

Preview jchPreview(const QString& path, const QSize& bound)
{
    try {
        JchFile file(path);
        file.open(true);
        Preview preview;
        try {
            preview.image = file.composite(bound);
            preview.note = QStringLiteral("JCH 原始图层合成预览；转换另存平面图，不保留可编辑图层");
        } catch (const std::exception&) {
            jchThrowIfCancelled();
            preview.image = file.embeddedPreview(bound);
            preview.note = QStringLiteral("JCH 内嵌小图预览；原图解码未完成，转换时将重新校验");
        }
        // Canvas size and resolution come from the header, so they describe the full design even
        // when the image is the small JPEG.
        preview.sourceSize = file.canvasSize();
        preview.format = QStringLiteral("JCH");
        preview.dpi = file.dpi();
        return preview;
    } catch (const std::exception& error) {
        return Preview::failure(QString::fromUtf8(error.what()) + QStringLiteral("；原文件未改动。"));
    }
}

}  // namespace zoravi
