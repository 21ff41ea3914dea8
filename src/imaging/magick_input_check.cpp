#include "imaging/magick_input_check.h"

#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <tiffio.h>

namespace zoravi {

const QString magickOversizedBlockText =
    QStringLiteral("TIFF 的分块大于图像本身，文件可能已损坏；为避免耗尽内存未解码；原文件未改动。");
const QString magickDeclaredTooLargeText = QStringLiteral(
    "文件声明的像素远超其数据所能容纳的量，文件可能已损坏；为避免耗尽内存和磁盘未解码；原文件未改动。");
const QString tiffUnknownCompressionText =
    QStringLiteral("TIFF 使用了无法解码的压缩方式，文件可能已损坏；未解码；原文件未改动。");
const QString tiffOverlappingBlocksText = QStringLiteral(
    "TIFF 的多个压缩数据块指向文件中的同一段字节，文件可能已损坏；为避免耗尽内存未解码；原文件未改动。");
const QString tiffSharedRawBlocksText = QStringLiteral(
    "TIFF 的多个未压缩数据块指向文件中的同一段字节，图像数据缺失，文件可能已损坏；未解码；原文件未改动。");
const QString tiffBlocksPastEndText =
    QStringLiteral("TIFF 的数据块超出了文件末尾，文件可能不完整或已损坏；未解码；原文件未改动。");

namespace {

// Below this many decoded bytes a file is cheap whatever it declares: no proportion check.
constexpr double cheapDecodedBytes = 64.0 * 1024 * 1024;
// A tile may exceed the image it covers by this much a side (small images written with a fixed tile size).
constexpr quint32 tileSideAllowance = 2048;

// Decoded bytes one compressed byte can give at most, twice the codec's own limit so that only files that
// cannot be what they say are refused. Zero: no known bound (CCITT, SGILog, ZSTD, ...).
double tiffExpansionLimit(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return 2;
    case COMPRESSION_PACKBITS:
        return 128;  // two bytes give at most 128
    case COMPRESSION_LZW:
        return 2800;  // about 1,340 within one code table
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 2100;  // 1,032 for deflate
    case COMPRESSION_JPEG:
        return 4096;  // a Huffman-coded block needs at least one bit
    default:
        return 0;
    }
}

quint32 roundUp16(quint32 value)
{
    return quint32(std::min<quint64>((quint64(value) + 15) / 16 * 16, 0xffffffffu));
}

bool declaresTooMuch(double decodedBytes, double fileBytes, double expansionLimit)
{
    return expansionLimit > 0 && decodedBytes > cheapDecodedBytes && decodedBytes > fileBytes * expansionLimit;
}

QString tiffDeclaredWorkRefusal(TIFF* tiff, qint64 fileBytes)
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 1;
    uint16_t bits = 1;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const double decoded = double(width) * height * samples * bits / 8.0;
    return declaresTooMuch(decoded, double(fileBytes), tiffExpansionLimit(compression)) ? magickDeclaredTooLargeText
                                                                                          : QString();
}

MagickInputCheck checkTiff(const QString& path, qint64 fileBytes)
{
    MagickInputCheck check;
    const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
    if (!tiff)
        return check;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 1;
    uint16_t photometric = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (width == 0 || height == 0)
        return check;
    if (width <= 0x7fffffffu && height <= 0x7fffffffu)
        check.declaredSize = QSize(int(width), int(height));

    uint32_t count = 0;
    void* profile = nullptr;
    check.cmykWithProfile = photometric == PHOTOMETRIC_SEPARATED && samples >= 4
                            && TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &count, &profile) && count > 0 && profile;

    if (TIFFIsTiled(tiff.get())) {
        uint32_t tileWidth = 0;
        uint32_t tileLength = 0;
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileLength);
        // ImageMagick decodes a whole tile at a time, however little of it lies on the image.
        if (tileWidth > std::max(roundUp16(width), tileSideAllowance)
            || tileLength > std::max(roundUp16(height), tileSideAllowance)) {
            check.refusal = magickOversizedBlockText;
            return check;
        }
    }
    check.refusal = tiff_detail::tiffBlocksOverlap(tiff.get()) ? tiffOverlappingBlocksText
                                                                : tiffDeclaredWorkRefusal(tiff.get(), fileBytes);
    return check;
}

quint32 bigEndian(const QByteArray& bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

quint64 bigEndian64(const QByteArray& bytes, qsizetype at)
{
    return quint64(bigEndian(bytes, at, 4)) << 32 | bigEndian(bytes, at + 4, 4);
}

MagickInputCheck checkJpeg(QIODevice& file, qint64 fileBytes)
{
    MagickInputCheck check;
    if (file.read(2) != QByteArray("\xff\xd8", 2))
        return check;
    bool profile = false;
    // Segments up to the frame header; an ICC profile sits in an APP2 segment before it.
    for (int segments = 0; segments < 4096; ++segments) {
        const QByteArray marker = file.read(2);
        if (marker.size() != 2 || quint8(marker[0]) != 0xff)
            return check;
        const int code = quint8(marker[1]);
        if (code == 0xff) {  // fill byte
            file.seek(file.pos() - 1);
            continue;
        }
        const QByteArray lengthBytes = file.read(2);
        if (lengthBytes.size() != 2)
            return check;
        const int length = int(bigEndian(lengthBytes, 0, 2));
        if (length < 2)
            return check;
        const qint64 next = file.pos() + length - 2;
        if (code == 0xe2) {
            profile = profile || file.peek(12) == QByteArray("ICC_PROFILE\0", 12);
        } else if (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc) {
            const QByteArray frame = file.read(6);
            if (frame.size() != 6)
                return check;
            const int height = int(bigEndian(frame, 1, 2));
            const int width = int(bigEndian(frame, 3, 2));
            const int components = quint8(frame[5]);
            if (width == 0 || height == 0)
                return check;  // height given later (DNL): nothing to judge
            check.declaredSize = QSize(width, height);
            check.cmykWithProfile = profile && components == 4;
            // Only Huffman-coded frames have a known least cost per block; arithmetic coding may go below it.
            const bool huffman = code <= 0xc2;
            if (huffman && declaresTooMuch(double(width) * height * components, double(fileBytes), 4096))
                check.refusal = magickDeclaredTooLargeText;
            return check;
        }
        if (!file.seek(next))
            return check;
    }
    return check;
}

MagickInputCheck checkPng(QFile& file, qint64 fileBytes)
{
    MagickInputCheck check;
    const QByteArray head = file.read(33);
    if (head.size() != 33 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return check;
    const quint32 width = bigEndian(head, 16, 4);
    const quint32 height = bigEndian(head, 20, 4);
    const int depth = quint8(head[24]);
    const int colorType = quint8(head[25]);
    const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
        return check;
    check.declaredSize = QSize(int(width), int(height));
    // Every row costs a filter byte and its samples; deflate gives at most 1,032 bytes for one.
    const double decoded = double(height) * (1.0 + double(width) * channels * depth / 8.0);
    if (declaresTooMuch(decoded, double(fileBytes), 2100))
        check.refusal = magickDeclaredTooLargeText;
    return check;
}

MagickInputCheck checkBmp(QFile& file, qint64 fileBytes)
{
    MagickInputCheck check;
    const QByteArray head = file.read(34);
    if (head.size() != 34 || !head.startsWith("BM"))
        return check;
    const auto little = [&head](int at, int size) {
        quint32 value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | quint8(head[at + i]);
        return value;
    };
    if (little(14, 4) < 40)
        return check;  // old OS/2 headers: left to ImageMagick
    const qint64 width = qint32(little(18, 4));
    const qint64 height = std::abs(qint64(qint32(little(22, 4))));
    const int bits = int(little(28, 2));
    const quint32 compression = little(30, 4);
    if (width <= 0 || height <= 0 || width > 0x7fffffff || height > 0x7fffffff)
        return check;
    check.declaredSize = QSize(int(width), int(height));
    // Uncompressed rows must all be in the file; run-length BMPs may skip any number of pixels.
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    const double decoded = double(height) * ((double(width) * bits + 31) / 32) * 4;
    if (uncompressed && declaresTooMuch(decoded, double(fileBytes), 2))
        check.refusal = magickDeclaredTooLargeText;
    return check;
}

MagickInputCheck checkPsd(QFile& file, qint64 fileBytes)
{
    MagickInputCheck check;
    const QByteArray head = file.read(26);
    if (head.size() != 26 || !head.startsWith("8BPS"))
        return check;
    const int version = int(bigEndian(head, 4, 2));
    if (version != 1 && version != 2)
        return check;
    const int channels = int(bigEndian(head, 12, 2));
    const quint32 height = bigEndian(head, 14, 4);
    const quint32 width = bigEndian(head, 18, 4);
    const int depth = int(bigEndian(head, 22, 2));
    const int mode = int(bigEndian(head, 24, 2));
    if (width == 0 || height == 0 || channels == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
        return check;
    check.declaredSize = QSize(int(width), int(height));

    // Colour mode data, then the image resources (the ICC profile is resource 1039).
    QByteArray length = file.read(4);
    if (length.size() != 4 || !file.seek(file.pos() + bigEndian(length, 0, 4)))
        return check;
    length = file.read(4);
    if (length.size() != 4)
        return check;
    const qint64 resourcesEnd = file.pos() + bigEndian(length, 0, 4);
    if (resourcesEnd > fileBytes)
        return check;
    bool profile = false;
    while (resourcesEnd - file.pos() >= 12) {
        const QByteArray resource = file.read(7);
        if (resource.size() != 7 || !resource.startsWith("8BIM"))
            break;
        const quint32 id = bigEndian(resource, 4, 2);
        const int nameLength = quint8(resource[6]);
        if (!file.seek(file.pos() + nameLength + ((nameLength + 1) & 1)))
            break;
        const QByteArray sizeBytes = file.read(4);
        if (sizeBytes.size() != 4)
            break;
        const quint32 size = bigEndian(sizeBytes, 0, 4);
        profile = profile || (id == 1039 && size > 0);
        if (!file.seek(file.pos() + size + (size & 1)))
            break;
    }
    check.cmykWithProfile = profile && mode == 4;

    // Layer and mask information, then the merged image: compression and its data.
    if (!file.seek(resourcesEnd))
        return check;
    const QByteArray layers = file.read(version == 2 ? 8 : 4);
    if (layers.size() != (version == 2 ? 8 : 4))
        return check;
    const quint64 layersLength = version == 2 ? bigEndian64(layers, 0) : bigEndian(layers, 0, 4);
    if (layersLength > quint64(fileBytes) || !file.seek(file.pos() + qint64(layersLength)))
        return check;
    const QByteArray compressionBytes = file.read(2);
    if (compressionBytes.size() != 2)
        return check;
    const int compression = int(bigEndian(compressionBytes, 0, 2));
    const double remaining = double(fileBytes - file.pos());
    const double rowBytes = std::max(1.0, double(width) * std::max(depth, 1) / 8.0);
    double least = 0;
    if (compression == 0)
        least = rowBytes * height * channels;
    else if (compression == 1)  // a row-length table, then at least two bytes per run of 128
        least = double(height) * channels * (version == 2 ? 4 : 2) + double(height) * channels * 2 * (rowBytes / 128);
    if (least > remaining * 2 && least > cheapDecodedBytes / 64)
        check.refusal = magickDeclaredTooLargeText;
    return check;
}

}  // namespace

QString jpegDecodeRefusal(QIODevice& device, qint64 bytes)
{
    return checkJpeg(device, bytes).refusal;
}

QString tiffDecodeRefusal(TIFF* tiff, qint64 fileBytes)
{
    // A codec libtiff lacks cannot be decoded anyway, and its size has no bound to check: Qt's reader would still
    // allocate the declared strips before failing.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression))
        return tiffUnknownCompressionText;
    if (!tiff_detail::tiffBlocksFitImage(tiff))
        return magickOversizedBlockText;
    if (tiff_detail::tiffBlocksOverlap(tiff))
        return tiffOverlappingBlocksText;
    if (tiff_detail::tiffBlocksPastEnd(tiff, fileBytes))
        return tiffBlocksPastEndText;
    if (tiff_detail::tiffRawBlocksShared(tiff))
        return tiffSharedRawBlocksText;
    return tiffDeclaredWorkRefusal(tiff, fileBytes);
}

MagickInputCheck checkMagickInput(const QString& path, const QString& coder)
{
    if (coder == QLatin1String("TIFF"))
        return checkTiff(path, QFileInfo(path).size());
    QFile file;
    if (!platform::openForReading(file, path))
        return {};
    const qint64 size = file.size();
    if (coder == QLatin1String("JPEG"))
        return checkJpeg(file, size);
    if (coder == QLatin1String("PNG"))
        return checkPng(file, size);
    if (coder == QLatin1String("BMP"))
        return checkBmp(file, size);
    if (coder == QLatin1String("PSD"))
        return checkPsd(file, size);
    return {};
}

}  // namespace zoravi
