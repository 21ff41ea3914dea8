/*
 * Judges a picture file by what its header declares, before any pixel is decoded. checkCloudInput
 * opens the file and passes it to the reader for the given coder, which returns a Header or
 * nothing when the bytes do not fit that format. The declared sides, the pixel count and the ratio
 * of decoded to stored bytes are then tested in that order, since the pixel count relies on the
 * sides being bounded. The first test that fails sets the refusal text.
 */
#include "service/cloud_input_check.h"

#include "service/service_text.h"

#include <QFile>

#include <tiffio.h>

#include <optional>

namespace zoravi::service {
namespace {

// Below this many decoded bytes a file is cheap whatever it declares: no proportion check.
constexpr double CheapDecodedBytes = 64.0 * 1024 * 1024;

// Byte counts are doubles because a header can declare more than 64 bits hold: a PNG with sides
// near 2^32 at 8 bytes a pixel comes to about 2^67.
struct Header {
    quint64 width = 0;
    quint64 height = 0;
    double decodedBytes = 0;
    double expansionLimit = 0;  // decoded bytes one stored byte can give at most; 0: no known bound
};

// The caller must have checked that size bytes exist from at on, and size may be at most 4. The
// quint8 cast keeps bytes above 0x7f from being sign-extended: 0x01 0x80 gives 384.
quint32 bigEndian(const QByteArray& bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

// Twice each codec's own limit, so that only files that cannot be what they say are refused.
double tiffExpansionLimit(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return 2;
    case COMPRESSION_PACKBITS:
        return 128;
    case COMPRESSION_LZW:
        return 2800;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 2100;
    case COMPRESSION_JPEG:
        return 4096;
    default:
        return 0;
    }
}

std::optional<Header> readPng(QFile& file)
{
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length, type, 13 bytes of data
    // and checksum. That puts the width at offset 16 and the height at 20.
    const QByteArray head = file.read(33);
    if (head.size() != 33 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return std::nullopt;
    Header header;
    header.width = bigEndian(head, 16, 4);
    header.height = bigEndian(head, 20, 4);
    const int depth = quint8(head[24]);
    const int colorType = quint8(head[25]);
    // Palette images (type 3) count as one channel, because their rows store one index per pixel.
    const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    // Every row costs a filter byte and its samples; deflate gives at most 1,032 bytes for one.
    header.decodedBytes = double(header.height) * (1.0 + double(header.width) * channels * depth / 8.0);
    header.expansionLimit = 2100;
    return header;
}

std::optional<Header> readJpeg(QFile& file)
{
    if (file.read(2) != QByteArray("\xff\xd8", 2))
        return std::nullopt;
    // Bounds the work on a file made of endless tiny segments; fill bytes use up rounds too.
    for (int segments = 0; segments < 4096; ++segments) {
        const QByteArray marker = file.read(2);
        if (marker.size() != 2 || quint8(marker[0]) != 0xff)
            return std::nullopt;
        const int code = quint8(marker[1]);
        if (code == 0xff) {  // fill byte
            // Steps back one byte so that the second 0xff can open the next marker: ff ff c0 is
            // read as ff c0.
            file.seek(file.pos() - 1);
            continue;
        }
        const QByteArray lengthBytes = file.read(2);
        if (lengthBytes.size() != 2 || bigEndian(lengthBytes, 0, 2) < 2)
            return std::nullopt;
        // The stored length includes its own two bytes, which are already read: a length of 16
        // leaves 14 to skip. The check above for less than 2 keeps this from moving backwards.
        const qint64 next = file.pos() + bigEndian(lengthBytes, 0, 2) - 2;
        // 0xc4, 0xc8 and 0xcc lie within the range of frame markers but do not start a frame.
        if (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc) {
            // A frame header holds the sample precision, height, width and component count, in
            // that order, so height comes before width.
            const QByteArray frame = file.read(6);
            if (frame.size() != 6)
                return std::nullopt;
            Header header;
            header.height = bigEndian(frame, 1, 2);
            header.width = bigEndian(frame, 3, 2);
            header.decodedBytes = double(header.width) * double(header.height) * quint8(frame[5]);
            // Only Huffman-coded frames have a known least cost per block; arithmetic coding may go below it.
            header.expansionLimit = code <= 0xc2 ? 4096 : 0;
            return header;
        }
        if (!file.seek(next))
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Header> readTiff(const QString& path)
{
    // Warnings and errors of a hostile file are not the service's log's business.
    TIFFSetWarningHandler(nullptr);
    // libtiff's handlers are process-wide, so they stay silent after this call returns.
    TIFFSetErrorHandler(nullptr);
    // "m" turns off memory mapping, so a file cut short while being read gives a read error
    // instead of a bus fault.
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "rm");
    if (!tiff)
        return std::nullopt;
    // TIFFGetField leaves its target untouched when the tag is absent, so a missing size stays 0
    // and checkCloudInput refuses the file. The Defaulted calls fill in the format's default
    // instead.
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
    TIFFClose(tiff);
    Header header;
    header.width = width;
    header.height = height;
    header.decodedBytes = double(width) * double(height) * samples * bits / 8.0;
    header.expansionLimit = tiffExpansionLimit(compression);
    return header;
}

}  // namespace

CloudInputCheck checkCloudInput(const QString& path, const QString& coder)
{
    CloudInputCheck check;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        check.refusal = text("图片文件无法读取，请重新上传");
        return check;
    }
    const qint64 fileBytes = file.size();
    std::optional<Header> header;
    if (coder == QLatin1String("PNG"))
        header = readPng(file);
    else if (coder == QLatin1String("JPEG"))
        header = readJpeg(file);
    else if (coder == QLatin1String("TIFF"))
        header = readTiff(path);
    // A coder other than the three above also ends here, since no reader has filled the header.
    if (!header || header->width == 0 || header->height == 0) {
        check.refusal = text("图片文件头无法识别，文件可能已损坏或与扩展名不符");
        return check;
    }
    // Set before the pixel count is judged, so a picture refused for its pixels still reports its
    // size. The bound also keeps the casts to int from overflowing.
    if (header->width <= quint64(MaxCloudImageSide) && header->height <= quint64(MaxCloudImageSide))
        check.declaredSize = QSize(int(header->width), int(header->height));
    if (header->width > quint64(MaxCloudImageSide) || header->height > quint64(MaxCloudImageSide)) {
        check.refusal = text("图片宽或高超过 16384 像素，云端处理不接受");
        return check;
    }
    // Both sides are within the limit by now, so this product cannot overflow.
    if (header->width * header->height > quint64(MaxCloudImagePixels)) {
        check.refusal = text("图片超过 6400 万像素，云端处理不接受");
        return check;
    }
    // For example, a 10000 x 5000 RGBA PNG with 8-bit samples decodes to 200,005,000 bytes;
    // divided by 2100, that refuses a file smaller than about 95 kB. A limit of 0 skips the test.
    if (header->expansionLimit > 0 && header->decodedBytes > CheapDecodedBytes
        && header->decodedBytes > double(fileBytes) * header->expansionLimit)
        check.refusal = text("文件声明的像素远超其数据所能容纳的量，文件可能已损坏；为避免耗尽内存和磁盘未处理。");
    return check;
}

}  // namespace zoravi::service
