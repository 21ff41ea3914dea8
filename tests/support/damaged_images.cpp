/*
 * Makes small whole pictures, breaks each at a computed spot and stores the result under a case
 * name. The table in damagedCases() pairs file names with the functions that write them; the
 * public functions list the names, filter them by suffix, or look one up and run it. The JPEG, PNG
 * and TIFF helpers build the whole picture and take a callback that damages its bytes. Errors
 * travel back as text, and an empty byte array stands for a failure until storeDamagedBytes turns
 * it into one.
 */
#include "support/damaged_images.h"

#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <utility>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

namespace zoravi::test {
namespace {

QByteArray damagedFileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty input is refused before the file is opened, so a damage step that could not do its work
// returns an empty array and ends as an error here. A short write counts as a failure too.
QString storeDamagedBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

// Going through quint8 first keeps a negative char from spreading its sign over the higher bytes.
// Four bytes must exist at the offset; 00 00 20 00 gives 8192.
quint32 damagedBigEndianAt(const QByteArray& bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16
        | quint32(quint8(bytes[at + 2])) << 8 | quint8(bytes[at + 3]);
}

void putDamagedBigEndian32(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 3; i >= 0; --i, value >>= 8)
        bytes[at + i] = char(value & 0xff);
}

void putDamagedLittleEndian(QByteArray& bytes, qsizetype at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i, value >>= 8)
        bytes[at + i] = char(value & 0xff);
}

// A noisy picture: many coded bytes per block, so a cut at any fraction lands inside scan data.
QByteArray wholeDamageJpeg(bool progressive)
{
    JpegFixture fixture;
    fixture.width = 192;
    fixture.height = 128;
    fixture.quality = 92;
    fixture.progressive = progressive;
    return encodeJpeg(fixture, [](int y, uint8_t* row, qsizetype size) {
        // The seed depends on the row number alone and the arithmetic wraps at 32 bits, so
        // repeated calls draw the same picture. The top five bits add noise of 0 to 31 to a smooth
        // slope.
        quint32 state = quint32(y) * 2654435761u + 12345u;
        for (qsizetype i = 0; i < size; ++i) {
            state = state * 1103515245u + 12345u;
            row[i] = uint8_t((i * 3 + y * 5) + (state >> 27));
        }
    });
}

// Where each scan's start-of-scan marker begins (coded data stuffs every 0xFF, so these are all markers).
std::vector<qsizetype> jpegScanStarts(const QByteArray& jpeg)
{
    std::vector<qsizetype> starts;
    for (qsizetype at = jpeg.indexOf("\xff\xda"); at >= 0; at = jpeg.indexOf("\xff\xda", at + 2))
        starts.push_back(at);
    return starts;
}

const QByteArray jpegEndOfImage("\xff\xd9", 2);

QString damagedJpegCase(const QString& path, bool progressive, const std::function<QByteArray(const QByteArray&)>& damage)
{
    const QByteArray whole = wholeDamageJpeg(progressive);
    if (whole.isEmpty())
        return QStringLiteral("no JPEG encoded");
    return storeDamagedBytes(path, damage(whole));
}

QByteArray wholeDamagePng(int colorType)
{
    PngFixture fixture;
    fixture.width = 96;
    fixture.height = 64;
    fixture.colorType = colorType;
    fixture.compressionLevel = 0;  // stored blocks: a flipped byte changes pixels without breaking the stream
    const QString path = QStringLiteral("%1/zoravi-damaged-%2.png").arg(QDir::tempPath()).arg(quintptr(&fixture));
    if (!writePng(path, fixture).isEmpty())
        return {};
    const QByteArray bytes = damagedFileBytes(path);
    QFile::remove(path);
    return bytes;
}

// The first IDAT chunk: offset of its length field and its data length.
std::pair<qsizetype, quint32> firstPngImageData(const QByteArray& png)
{
    // A PNG chunk is a four-byte length, a four-byte type, the data and a four-byte CRC, so the
    // length sits just before the type name. Offset -1 means no such chunk was found.
    const qsizetype type = png.indexOf("IDAT");
    return type < 4 ? std::pair<qsizetype, quint32>(-1, 0) : std::pair(type - 4, damagedBigEndianAt(png, type - 4));
}

void fixPngChunkCrc(QByteArray& png, qsizetype chunk, quint32 length)
{
    // The CRC covers the type and the data but not the length field: it starts 4 bytes into the
    // chunk, spans length + 4 bytes and is stored right behind the data, at chunk + 8 + length.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + chunk + 4), uInt(length + 4));
    putDamagedBigEndian32(png, chunk + 8 + length, quint32(crc));
}

// A whole PNG with its first image data chunk (offset of the length field, data length) damaged by `damage`.
QString damagedPngCase(const QString& path, const std::function<void(QByteArray&, qsizetype, quint32)>& damage)
{
    QByteArray png = wholeDamagePng(2);
    const auto [chunk, length] = firstPngImageData(png);
    if (png.isEmpty() || chunk < 0)
        return QStringLiteral("no PNG to damage");
    damage(png, chunk, length);
    return storeDamagedBytes(path, png);
}

// An 8-bit palette BMP in run-length form (RLE8), 64 x 48: runs of eight pixels, an end-of-line code per row and
// the end-of-bitmap code. The stored size and the file size in the headers describe what is kept.
QString runLengthDamagedBmp(const QString& path, double kept, bool sizeInHeader)
{
    constexpr int width = 64;
    constexpr int height = 48;
    QByteArray runs;
    for (int y = 0; y < height; ++y) {
        // Eight pairs of run length and palette index cover the 64 pixels of a row and the pair 0,
        // 0 ends it, so a row takes 18 bytes.
        for (int x = 0; x < width; x += 8) {
            runs.append(char(8));
            runs.append(char((x * 3 + y * 5) & 0xff));
        }
        runs.append(char(0));
        runs.append(char(0));
    }
    runs.append(char(0));
    runs.append(char(1));
    // Rounding down to an even count keeps the two-byte codes whole. The 48 rows take 864 bytes
    // and the final code 2, so kept = 0.5 gives 433, rounded to 432: exactly 24 complete rows with
    // no end-of-bitmap code behind them.
    runs = runs.left(qsizetype(runs.size() * kept) & ~qsizetype(1));
    constexpr int paletteBytes = 256 * 4;
    constexpr int pixelsAt = 14 + 40 + paletteBytes;
    QByteArray bmp(pixelsAt, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    putDamagedLittleEndian(bmp, 2, quint32(pixelsAt + runs.size()), 4);
    putDamagedLittleEndian(bmp, 10, pixelsAt, 4);
    putDamagedLittleEndian(bmp, 14, 40, 4);
    putDamagedLittleEndian(bmp, 18, width, 4);
    // A positive height stores the rows bottom up, so the rows lost are the upper ones of the
    // picture.
    putDamagedLittleEndian(bmp, 22, height, 4);
    putDamagedLittleEndian(bmp, 26, 1, 2);
    putDamagedLittleEndian(bmp, 28, 8, 2);
    putDamagedLittleEndian(bmp, 30, 1, 4);  // BI_RLE8
    // With 0 here the header gives no length for the runs, so it cannot be compared with what is
    // there.
    putDamagedLittleEndian(bmp, 34, sizeInHeader ? quint32(runs.size()) : 0, 4);
    putDamagedLittleEndian(bmp, 46, 256, 4);
    for (int i = 0; i < 256; ++i) {
        const qsizetype at = 54 + 4 * i;
        bmp[at] = char(i);
        bmp[at + 1] = char(255 - i);
        bmp[at + 2] = char((i * 7) & 0xff);
    }
    return storeDamagedBytes(path, bmp + runs);
}

// Every StripOffsets value of a little-endian classic TIFF's first directory set to the first strip's.
bool pointTiffStripsAtFirst(QByteArray& tiff)
{
    if (!tiff.startsWith("II"))
        return false;
    auto value = [&tiff](qsizetype at, int size) {
        quint32 v = 0;
        for (int i = size - 1; i >= 0; --i)
            v = v << 8 | quint8(tiff[at + i]);
        return v;
    };
    const qsizetype directory = value(4, 4);
    const int entries = int(value(directory, 2));
    for (int i = 0; i < entries; ++i) {
        const qsizetype entry = directory + 2 + 12 * i;
        if (value(entry, 2) != TIFFTAG_STRIPOFFSETS)
            continue;
        const int size = value(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
        const quint32 count = value(entry + 4, 4);
        // With fewer than two strips there is nothing to share, so the case fails rather than
        // storing an undamaged file.
        if (count < 2)
            return false;
        // Values that fit in four bytes sit in the entry itself, longer lists elsewhere: two SHORT
        // offsets take 4 bytes and stay inline, eight LONG ones take 32 and are reached through
        // the offset.
        const qsizetype at = qsizetype(count) * size <= 4 ? entry + 8 : qsizetype(value(entry + 8, 4));
        const quint32 first = value(at, size);
        for (quint32 n = 1; n < count; ++n)
            putDamagedLittleEndian(tiff, at + qsizetype(n) * size, first, size);
        return true;
    }
    return false;
}

QString damagedTiffCase(const QString& path, int compression, const std::function<bool(QByteArray&)>& damage)
{
    TiffFixture fixture;
    fixture.width = 96;
    fixture.height = 64;
    fixture.rowsPerStrip = 8;
    fixture.compression = compression;
    // The whole file is written to the final path first and overwritten later, so a damage
    // callback can still examine the intact TIFF there; the LZW case depends on that order.
    if (const QString error = writeTiff(path, fixture); !error.isEmpty())
        return error;
    QByteArray tiff = damagedFileBytes(path);
    if (!damage(tiff))
        return QStringLiteral("no TIFF to damage");
    return storeDamagedBytes(path, tiff);
}

using DamagedCaseWriter = std::function<QString(const QString&)>;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// A new case needs just an entry here.
const std::vector<std::pair<QString, DamagedCaseWriter>>& damagedCases()
{
    static const std::vector<std::pair<QString, DamagedCaseWriter>> table = {
        { QStringLiteral("jpeg-marker-in-scan.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, false, [](QByteArray jpeg) {
                  const qsizetype at = jpeg.size() / 2;
                  jpeg[at] = char(0xff);
                  jpeg[at + 1] = char(0xd3);  // a restart marker in a file without restarts
                  return jpeg;
              });
          } },
        { QStringLiteral("jpeg-scan-spliced.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, false, [](const QByteArray& jpeg) {
                  // A fifth of the file is taken out of the middle: of 10000 bytes, 0 to 3999 and
                  // 6000 to 9999 stay, the end marker among them.
                  return jpeg.left(jpeg.size() * 2 / 5) + jpeg.mid(jpeg.size() * 3 / 5);
              });
          } },
        { QStringLiteral("jpeg-cut-end-appended.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, false, [](const QByteArray& jpeg) { return jpeg.left(jpeg.size() * 3 / 5) + jpegEndOfImage; });
          } },
        { QStringLiteral("jpeg-cut.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, false, [](const QByteArray& jpeg) { return jpeg.left(jpeg.size() / 2); });
          } },
        { QStringLiteral("jpeg-progressive-scans-missing-end-appended.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, true, [](const QByteArray& jpeg) {
                  const std::vector<qsizetype> starts = jpegScanStarts(jpeg);
                  // Cutting right at a start-of-scan marker drops whole scans: of ten, the first
                  // seven stay. At least six are demanded so that three or more remain; the empty
                  // array returned otherwise becomes an error when stored.
                  return starts.size() < 6 ? QByteArray() : jpeg.left(starts[starts.size() - 3]) + jpegEndOfImage;
              });
          } },
        { QStringLiteral("jpeg-progressive-scans-missing.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, true, [](const QByteArray& jpeg) {
                  const std::vector<qsizetype> starts = jpegScanStarts(jpeg);
                  return starts.size() < 6 ? QByteArray() : jpeg.left(starts[starts.size() - 2]);
              });
          } },
        { QStringLiteral("jpeg-progressive-cut-end-appended.jpg"),
          [](const QString& path) {
              return damagedJpegCase(path, true, [](const QByteArray& jpeg) { return jpeg.left(jpeg.size() / 2) + jpegEndOfImage; });
          } },
        { QStringLiteral("png-crc-failed.png"),
          [](const QString& path) {
              return damagedPngCase(path, [](QByteArray& png, qsizetype chunk, quint32 length) {
                  // The data starts 8 bytes into the chunk, so this is its middle byte. XOR with a
                  // non-zero mask is sure to change it, while the stored CRC stays as it was.
                  png[chunk + 8 + length / 2] = char(png[chunk + 8 + length / 2] ^ 0x55);
              });
          } },
        { QStringLiteral("png-data-check-failed.png"),
          [](const QString& path) {
              return damagedPngCase(path, [](QByteArray& png, qsizetype chunk, quint32 length) {
                  png[chunk + 8 + length / 2] = char(png[chunk + 8 + length / 2] ^ 0x55);
                  fixPngChunkCrc(png, chunk, length);  // only the stream's own check finds it
              });
          } },
        { QStringLiteral("png-image-data-short.png"),
          [](const QString& path) {
              return damagedPngCase(path, [](QByteArray& png, qsizetype chunk, quint32 length) {
                  const quint32 kept = length / 2;
                  const qsizetype after = png.indexOf("IEND") - 4;
                  // Joins the first half of the first image data chunk, four bytes of room for its
                  // new CRC, and all from the length field of IEND on; later image data chunks
                  // fall away with the other half.
                  QByteArray cut = png.left(chunk + 8 + kept) + QByteArray(4, '\0') + png.mid(after);
                  putDamagedBigEndian32(cut, chunk, kept);
                  fixPngChunkCrc(cut, chunk, kept);
                  png = cut;  // every chunk whole, IEND in place: only the image data is short
              });
          } },
        { QStringLiteral("bmp-runs-cut-sized.bmp"), [](const QString& path) { return runLengthDamagedBmp(path, 0.5, true); } },
        { QStringLiteral("bmp-runs-cut-unsized.bmp"),
          [](const QString& path) { return runLengthDamagedBmp(path, 0.5, false); } },
        { QStringLiteral("psd-unknown-mode.psd"),
          [](const QString& path) {
              PsdFixture fixture;
              fixture.width = 48;
              fixture.height = 32;
              if (const QString error = writePsd(path, fixture); !error.isEmpty())
                  return error;
              QByteArray psd = damagedFileBytes(path);
              // The colour mode is the big-endian 16-bit number at offset 24, the last field of
              // the PSD header.
              psd[24] = 0;
              psd[25] = 5;  // no such mode
              return storeDamagedBytes(path, psd);
          } },
        { QStringLiteral("tiff-strips-share-first.tif"),
          [](const QString& path) { return damagedTiffCase(path, COMPRESSION_NONE, pointTiffStripsAtFirst); } },
        { QStringLiteral("tiff-lzw-damaged.tif"),
          [](const QString& path) {
              return damagedTiffCase(path, COMPRESSION_LZW, [&path](QByteArray& tiff) {
                  const TiffBlocks blocks = readTiffBlocks(path);
                  if (blocks.offsets.size() < 4)
                      return false;
                  const qsizetype at = qsizetype(blocks.offsets[3]);
                  // The first two bytes stay because they hold the 9-bit clear code that opens a
                  // strip; the all-ones codes after it read as 511 while the table has only just
                  // begun to grow past 257. The signed count makes a strip of two bytes or fewer
                  // skip the loop.
                  for (qsizetype i = 0; i < qsizetype(blocks.byteCounts[3]) - 2; ++i)
                      tiff[at + 2 + i] = char(0xff);  // codes past the table
                  return true;
              });
          } },
    };
    return table;
}

}  // namespace

QStringList damagedImageNames()
{
    QStringList names;
    for (const auto& entry : damagedCases())
        names.append(entry.first);
    return names;
}

QStringList damagedCloudImageNames(bool tiff)
{
    QStringList names;
    for (const QString& name : damagedImageNames()) {
        const QString suffix = QFileInfo(name).suffix();
        if (suffix == QLatin1String("jpg") || suffix == QLatin1String("png") || (tiff && suffix == QLatin1String("tif")))
            names.append(name);
    }
    return names;
}

// Matches the file name alone, so the folder is free; an unknown name gives an error text and
// writes nothing.
QString writeDamagedImage(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    for (const auto& entry : damagedCases()) {
        if (entry.first == name)
            return entry.second(path);
    }
    return QStringLiteral("no damaged case %1").arg(name);
}

QString writeJpegWithoutEndMarker(const QString& path, bool progressive, const QString& wholePath)
{
    const QByteArray jpeg = wholeDamageJpeg(progressive);
    // This also catches an empty result, and it makes sure that the two bytes dropped below are
    // the end marker and not picture data.
    if (!jpeg.endsWith(jpegEndOfImage))
        return QStringLiteral("no JPEG encoded");
    if (!wholePath.isEmpty()) {
        if (const QString error = storeDamagedBytes(wholePath, jpeg); !error.isEmpty())
            return error;
    }
    return storeDamagedBytes(path, jpeg.left(jpeg.size() - 2));
}

}  // namespace zoravi::test
