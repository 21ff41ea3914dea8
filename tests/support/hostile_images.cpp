/*
 * Writes small image files whose headers declare far larger pictures than their data holds. Most
 * cases encode a valid little fixture with the writer helpers and then overwrite its size fields
 * in place, while the repeated-strip TIFF and the BMP are assembled byte by byte.
 * writeHostileImage chooses the case from the file name alone, and hostileImageBytes goes through
 * it with a temporary folder. The builders return an empty string on success and otherwise the
 * reason.
 */
#include "support/hostile_images.h"

#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <iterator>

#include <tiffio.h>
#include <zlib.h>

namespace zoravi::test {
namespace {

// Overwrites `size` bytes in place, last byte first, so the range must already exist. 10,000 in
// two bytes becomes 27 10 in hex; higher bytes that do not fit are dropped.
void putBigEndian(QByteArray& bytes, qsizetype at, quint32 value, int size)
{
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes[at + i] = char(value & 0xff);
}

void putLittleEndian(QByteArray& bytes, qsizetype at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i, value >>= 8)
        bytes[at + i] = char(value & 0xff);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one look the same to the caller, which is why the callers
    // check sizes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A real 16 x 16 tiled TIFF whose tile size tags then claim `side` x `side`.
QString tiffWithTile(const QString& path, quint32 side)
{
    TiffFixture f;
    f.tileSize = QSize(16, 16);
    f.compression = COMPRESSION_LZW;
    QString error = writeTiff(path, f);
    // Patched after writing, so the stored tile data still belongs to 16 x 16 pixels.
    if (error.isEmpty() && !(patchTiffTag(path, TIFFTAG_TILEWIDTH, side) && patchTiffTag(path, TIFFTAG_TILELENGTH, side)))
        error = QStringLiteral("tile tags not patched");
    return error;
}

// A real 10 x 8 grey TIFF in one uncompressed strip of 80 bytes whose tags then claim 40,592 rows of 64,254
// samples per pixel in strips of 819 rows: a few hundred bytes declaring about 500 MB a strip.
QString tiffManySamples(const QString& path)
{
    TiffFixture f;
    f.width = 10;
    f.height = 8;
    f.samplesPerPixel = 1;
    f.photometric = PHOTOMETRIC_MINISBLACK;
    f.rowsPerStrip = 8;
    QString error = writeTiff(path, f);
    // The width stays 10, so one full strip claims 10 x 64,254 x 819 = 526,240,260 bytes. The
    // claimed rows would need 50 strips, while the file was written with one.
    if (error.isEmpty()
        && !(patchTiffTag(path, TIFFTAG_IMAGELENGTH, 40592) && patchTiffTag(path, TIFFTAG_SAMPLESPERPIXEL, 64254)
             && patchTiffTag(path, TIFFTAG_ROWSPERSTRIP, 819)))
        error = QStringLiteral("tags not patched");
    return error;
}

void putLittleEndian32(QByteArray& bytes, quint32 value)
{
    for (int i = 0; i < 4; ++i, value >>= 8)
        bytes.append(char(value & 0xff));
}

// 40,000 x 40,000 RGB in 625 LZW strips of 64 rows that all point at the same compressed bytes: a file of a few
// kilobytes. The strip itself is real, encoded by libtiff.
QString tiffRepeatedStrips(const QString& path)
{
    constexpr quint32 side = 40000;
    constexpr quint32 rows = 64;
    // 40,000 / 64 is exactly 625, so no shorter last strip is needed and the same data can serve
    // for all of them.
    constexpr quint32 strips = side / rows;
    const QString single = path + QStringLiteral(".strip");
    TiffFixture f;
    f.width = int(side);
    f.height = int(rows);
    f.rowsPerStrip = int(rows);
    f.compression = COMPRESSION_LZW;
    // A constant row compresses very well. With three 8-bit samples a strip unpacks to 40,000 x 3
    // x 64 = 7,680,000 bytes.
    QString error = writeTiff(single, f, [](int, int, uint8_t* row, qsizetype size) { memset(row, 0x80, size_t(size)); });
    const TiffBlocks blocks = readTiffBlocks(single);
    const QByteArray whole = readAll(single);
    // Removed before the checks, so that an early return leaves no helper file behind.
    QFile::remove(single);
    if (!error.isEmpty() || blocks.offsets.size() != 1
        || blocks.offsets[0] + blocks.byteCounts[0] > quint64(whole.size()))
        return error.isEmpty() ? QStringLiteral("no strip") : error;
    const QByteArray strip = whole.mid(qsizetype(blocks.offsets[0]), qsizetype(blocks.byteCounts[0]));

    // Header, the strip, the bits per sample, both strip tables, then the directory.
    QByteArray bytes("II*\0", 4);
    putLittleEndian32(bytes, 0);  // directory offset, set below
    const quint32 stripAt = quint32(bytes.size());
    bytes += strip;
    const quint32 bitsAt = quint32(bytes.size());
    // Three little-endian 16-bit values of 8, one per sample, followed by two bytes of padding.
    bytes += QByteArray("\x08\0\x08\0\x08\0\0\0", 8);
    const quint32 offsetsAt = quint32(bytes.size());
    for (quint32 i = 0; i < strips; ++i)
        putLittleEndian32(bytes, stripAt);
    const quint32 countsAt = quint32(bytes.size());
    for (quint32 i = 0; i < strips; ++i)
        putLittleEndian32(bytes, quint32(strip.size()));
    const quint32 directoryAt = quint32(bytes.size());
    // TIFF wants the entries in ascending tag order. Type 3 is a 16-bit and type 4 a 32-bit
    // number. A value of up to four bytes sits in the entry itself; longer ones are given by
    // offset, here the 6 bytes of tag 258 and the 2,500 bytes of each strip table (273 and 279).
    const struct { quint16 tag, type; quint32 count, value; } entries[] = {
        { 256, 4, 1, side }, { 257, 4, 1, side }, { 258, 3, 3, bitsAt }, { 259, 3, 1, COMPRESSION_LZW },
        { 262, 3, 1, PHOTOMETRIC_RGB }, { 273, 4, strips, offsetsAt }, { 277, 3, 1, 3 }, { 278, 4, 1, rows },
        { 279, 4, strips, countsAt }, { 284, 3, 1, PLANARCONFIG_CONTIG },
    };
    bytes.append(char(std::size(entries)));
    bytes.append('\0');
    for (const auto& entry : entries) {
        bytes.append(char(entry.tag & 0xff)).append(char(entry.tag >> 8));
        bytes.append(char(entry.type & 0xff)).append(char(entry.type >> 8));
        putLittleEndian32(bytes, entry.count);
        putLittleEndian32(bytes, entry.value);
    }
    // A next-directory offset of zero ends the chain: the file has one image.
    putLittleEndian32(bytes, 0);
    // The directory comes last, so its position is known only now and goes into header bytes 4 to
    // 7.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = char((directoryAt >> (8 * i)) & 0xff);
    return writeBytes(path, bytes) ? QString() : QStringLiteral("not written");
}

// A real 16 x 16 JPEG whose frame header then claims 16,000 x 10,000.
QString jpegClaiming(const QString& path, int width, int height)
{
    QByteArray bytes = encodeJpeg(JpegFixture {});
    // FF C0 opens a baseline frame header. Two length bytes and one precision byte follow the
    // marker, which puts the height at +5 and the width at +7, two bytes each.
    const qsizetype frame = bytes.indexOf(QByteArray("\xff\xc0", 2));
    if (frame < 0)
        return QStringLiteral("no frame header");
    putBigEndian(bytes, frame + 5, quint32(height), 2);
    putBigEndian(bytes, frame + 7, quint32(width), 2);
    return writeBytes(path, bytes) ? QString() : QStringLiteral("not written");
}

}  // namespace

// The name selects the case, as it becomes the file name in the temporary folder. An unknown name
// or a failed write gives an empty array.
QByteArray hostileImageBytes(const QString& name)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    return dir.isValid() && writeHostileImage(path).isEmpty() ? readAll(path) : QByteArray();
}

QByteArray progressiveJpegClaiming(int width, int height)
{
    JpegFixture f;
    f.progressive = true;
    QByteArray bytes = encodeJpeg(f);
    // Progressive frames start with FF C2 instead of FF C0; the fields after the marker lie the
    // same way.
    const qsizetype frame = bytes.indexOf(QByteArray("\xff\xc2", 2));
    if (frame < 0)
        return {};
    putBigEndian(bytes, frame + 5, quint32(height), 2);
    putBigEndian(bytes, frame + 7, quint32(width), 2);
    return bytes;
}

namespace {

// A real 16 x 16 PNG whose header (with a valid checksum) then claims 100,000 x 100,000.
QString pngClaiming(const QString& path, quint32 side)
{
    QString error = writePng(path, PngFixture {});
    QByteArray bytes = readAll(path);
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13,
    // checksum 4.
    if (!error.isEmpty() || bytes.size() < 33)
        return error.isEmpty() ? QStringLiteral("no header") : error;
    putBigEndian(bytes, 16, side, 4);
    putBigEndian(bytes, 20, side, 4);
    // The checksum covers type and data, 4 + 13 = 17 bytes from offset 12. Without a new one a
    // decoder could reject the chunk before looking at the size.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.constData() + 12), 17);
    putBigEndian(bytes, 29, quint32(crc), 4);
    return writeBytes(path, bytes) ? QString() : QStringLiteral("not written");
}

// An uncompressed 24-bit BMP header claiming 50,000 x 50,000 in front of a few bytes.
QString bmpClaiming(const QString& path)
{
    // 14 bytes of file header, 40 of info header and 48 zero bytes as pixels. The claimed picture
    // would need 50,000 rows of 150,000 bytes, 7.5 billion in all, against a file of 102.
    QByteArray bytes(54 + 48, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    putLittleEndian(bytes, 2, quint32(bytes.size()), 4);
    putLittleEndian(bytes, 10, 54, 4);
    putLittleEndian(bytes, 14, 40, 4);
    putLittleEndian(bytes, 18, 50000, 4);
    putLittleEndian(bytes, 22, 50000, 4);
    putLittleEndian(bytes, 26, 1, 2);
    putLittleEndian(bytes, 28, 24, 2);
    return writeBytes(path, bytes) ? QString() : QStringLiteral("not written");
}

// A real 16 x 16 PSB whose header then claims 300,000 x 300,000.
QString psbClaiming(const QString& path)
{
    PsdFixture f;
    // Version 2 is the large-document form, whose sides may reach 300,000; version 1 stops at
    // 30,000.
    f.version = 2;
    QString error = writePsd(path, f, [](int x, int y, int channel) { return uint8_t(x * 9 + y * 5 + channel); });
    QByteArray bytes = readAll(path);
    if (!error.isEmpty() || bytes.size() < 26)
        return error.isEmpty() ? QStringLiteral("no header") : error;
    // Signature, version, reserved bytes and channel count fill the first 14 bytes; then come
    // height and width.
    putBigEndian(bytes, 14, 300000, 4);
    putBigEndian(bytes, 18, 300000, 4);
    return writeBytes(path, bytes) ? QString() : QStringLiteral("not written");
}

}  // namespace

// A name listed here needs its branch in writeHostileImage. codec.tif has a branch but is not in
// the list, so a loop over these names does not meet it.
QStringList hostileImageNames()
{
    return { QStringLiteral("tile.tif"),  QStringLiteral("tile8192.tif"), QStringLiteral("strips.tif"),
             QStringLiteral("samples.tif"), QStringLiteral("claim.jpg"), QStringLiteral("claim.png"),    QStringLiteral("claim.bmp"),
             QStringLiteral("claim.psd") };
}

QString writeHostileImage(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    // 65,520 is the largest multiple of 16 that fits in 16 bits, and TIFF tile sides must be
    // multiples of 16. Squared it gives 4,292,870,400 pixels, just below 2^32.
    if (name == QLatin1String("tile.tif"))
        return tiffWithTile(path, 65520);
    if (name == QLatin1String("tile8192.tif"))
        return tiffWithTile(path, 8192);
    if (name == QLatin1String("strips.tif"))
        return tiffRepeatedStrips(path);
    if (name == QLatin1String("samples.tif"))
        return tiffManySamples(path);
    if (name == QLatin1String("codec.tif")) {
        // The same strips under a compression number no libtiff codec has.
        const QString error = tiffManySamples(path);
        return error.isEmpty() && !patchTiffTag(path, TIFFTAG_COMPRESSION, 2049) ? QStringLiteral("tag not patched")
                                                                                 : error;
    }
    if (name == QLatin1String("claim.jpg"))
        return jpegClaiming(path, 16000, 10000);
    if (name == QLatin1String("claim.png"))
        return pngClaiming(path, 100000);
    if (name == QLatin1String("claim.bmp"))
        return bmpClaiming(path);
    if (name == QLatin1String("claim.psd"))
        return psbClaiming(path);
    return QStringLiteral("no such case");
}

}  // namespace zoravi::test
