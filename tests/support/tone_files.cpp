/*
 * Writes one synthetic picture in a choice of raster formats, so that readers of different formats
 * can be compared on like content. writeToneFile turns the kind into parameters for one of the
 * static helpers; these take their rows from fillContinuousTone and hand them to the format's
 * writer through a callback or, for BMP and WebP, through a QImage. An error text travels back up
 * unchanged, and an empty one means success. cutShort works afterwards on the finished file and
 * knows nothing of its format.
 */
#include "support/tone_files.h"

#include "support/continuous_tone.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zoravi::test {

namespace {

// One 8-bit row of `samples` channels.
std::vector<uint8_t> toneRow(int y, int width, int samples)
{
    // Both factors are widened before the multiplication, so a large width cannot overflow int.
    std::vector<uint8_t> row(size_t(width) * size_t(samples));
    fillContinuousTone(y, row.data(), width, samples);
    return row;
}

QImage toneImage(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    // Filled line by line because QImage pads scan lines to four bytes: a width of 5 needs 15
    // bytes but occupies 16.
    for (int y = 0; y < size.height(); ++y)
        fillContinuousTone(y, image.scanLine(y), size.width(), 3);
    return image;
}

QString writeJpegKind(const QString& path, QSize size, int components, bool progressive)
{
    JpegFixture fixture;
    fixture.width = size.width();
    fixture.height = size.height();
    fixture.components = components;
    fixture.progressive = progressive;
    // JFIF only covers grey and YCbCr, so the four-component file goes without its marker.
    fixture.jfif = components != 4;
    return writeJpeg(path, fixture, [&](int y, uint8_t* row, qsizetype bytes) {
        const std::vector<uint8_t> tone = toneRow(y, size.width(), components);
        // The writer sets the byte count, which must not exceed width * components, the length of
        // the tone row.
        std::copy_n(tone.data(), bytes, row);
    });
}

QString writePngKind(const QString& path, QSize size, int depth, bool interlaced)
{
    PngFixture fixture;
    fixture.width = size.width();
    fixture.height = size.height();
    fixture.bitDepth = depth;
    fixture.interlaced = interlaced;
    return writePng(path, fixture, [&](int y, uint8_t* row, qsizetype) {
        const std::vector<uint8_t> tone = toneRow(y, size.width(), 3);
        for (size_t i = 0; i < tone.size(); ++i) {
            if (depth == 16) {
                // PNG stores 16-bit samples high byte first, so the tone goes into the first byte.
                // In row 3 a tone of 200 becomes the bytes 200 and 203 (200 ^ 3).
                row[i * 2] = tone[i];
                row[i * 2 + 1] = uint8_t(tone[i] ^ (y & 0xff));  // low bytes that vary too
            } else {
                row[i] = tone[i];
            }
        }
    });
}

QString writeTiffKind(const QString& path, QSize size, int samples, int bits, int compression, int rowsPerStrip)
{
    TiffFixture fixture;
    fixture.width = size.width();
    fixture.height = size.height();
    fixture.samplesPerPixel = samples;
    // Four samples are written as CMYK (photometric 5, separated), anything else as RGB.
    fixture.photometric = samples == 4 ? 5 : 2;
    fixture.bitsPerSample = bits;
    fixture.compression = compression;
    fixture.rowsPerStrip = rowsPerStrip;
    const QString error = writeTiff(path, fixture, [&](int, int y, uint8_t* row, qsizetype) {
        const std::vector<uint8_t> tone = toneRow(y, size.width(), samples);
        for (size_t i = 0; i < tone.size(); ++i) {
            if (bits == 16) {
                // Multiplying by 257 repeats the byte in both halves, which maps the full 8-bit
                // range onto the full 16-bit one: 128 becomes 0x8080 and 255 becomes 65535. The
                // value is copied in the machine's byte order, as writeTiff expects its rows, and
                // memcpy avoids a misaligned store.
                const quint16 value = quint16(tone[i] * 257);
                std::memcpy(row + i * 2, &value, 2);
            } else {
                row[i] = tone[i];
            }
        }
    });
    // The move needs a single-image little-endian classic TIFF, which the untouched defaults for
    // pages, bigEndian and bigTiff provide. It is only tried when the file was written.
    return error.isEmpty() ? moveTiffDirectoryToFront(path) : error;
}

QString writePsdKind(const QString& path, QSize size, int depth, bool runLength)
{
    PsdFixture fixture;
    fixture.width = size.width();
    fixture.height = size.height();
    fixture.depth = depth;
    fixture.runLength = runLength;
    // The PSD writer asks for single samples by position and channel, so the whole picture is kept
    // as rows instead of being recomputed per sample.
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < size.height(); ++y)
        rows.push_back(toneRow(y, size.width(), 3));
    return writePsdSamples(path, fixture, [&](int x, int y, int channel) {
        // Samples are interleaved: x 10, channel 2 reads index 32. The value is widened to 16 bits
        // at either depth.
        return quint16(rows[size_t(y)][size_t(x) * 3 + size_t(channel)] * 257);
    });
}

QString saved(const QImage& image, const QString& path, const char* format)
{
    // The format name picks Qt's image writer, so the path's suffix has no say. Saving also fails
    // when Qt has no plugin for the format.
    return image.save(path, format) ? QString() : QStringLiteral("cannot write %1").arg(path);
}

}  // namespace

QString toneFileSuffix(ToneFile kind)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new kind here and in writeToneFile.
    switch (kind) {
    case ToneFile::Jpeg:
    case ToneFile::ProgressiveJpeg:
    case ToneFile::CmykJpeg:
        return QStringLiteral("jpg");
    case ToneFile::Png:
    case ToneFile::Png16:
    case ToneFile::InterlacedPng:
        return QStringLiteral("png");
    case ToneFile::TiffLzw16Rows:
    case ToneFile::TiffCmyk16Bit128Rows:
    case ToneFile::Tiff1Row:
        return QStringLiteral("tif");
    case ToneFile::Psd:
    case ToneFile::PsdRle16Bit:
        return QStringLiteral("psd");
    case ToneFile::Bmp:
        return QStringLiteral("bmp");
    case ToneFile::Webp:
        return QStringLiteral("webp");
    }
    return {};
}

QString writeToneFile(const QString& path, ToneFile kind, QSize size)
{
    switch (kind) {
    case ToneFile::Jpeg:
        return writeJpegKind(path, size, 3, false);
    case ToneFile::ProgressiveJpeg:
        return writeJpegKind(path, size, 3, true);
    case ToneFile::CmykJpeg:
        return writeJpegKind(path, size, 4, false);
    case ToneFile::Png:
        return writePngKind(path, size, 8, false);
    case ToneFile::Png16:
        return writePngKind(path, size, 16, false);
    case ToneFile::InterlacedPng:
        return writePngKind(path, size, 8, true);
    case ToneFile::TiffLzw16Rows:
        // The numbers are samples per pixel, bits per sample, compression (5 is LZW, 1 none) and
        // rows per strip.
        return writeTiffKind(path, size, 3, 8, 5, 16);
    case ToneFile::TiffCmyk16Bit128Rows:
        return writeTiffKind(path, size, 4, 16, 1, 128);
    case ToneFile::Tiff1Row:
        return writeTiffKind(path, size, 3, 8, 1, 1);
    case ToneFile::Psd:
        return writePsdKind(path, size, 8, false);
    case ToneFile::PsdRle16Bit:
        return writePsdKind(path, size, 16, true);
    case ToneFile::Bmp:
        return saved(toneImage(size), path, "BMP");
    case ToneFile::Webp:
        return saved(toneImage(size), path, "WEBP");
    }
    return QStringLiteral("unknown kind");
}

bool cutShort(const QString& path, double fraction)
{
    const qint64 size = QFileInfo(path).size();
    // The new length is rounded down: 1000 bytes at the default fraction leave 333. A missing or
    // empty file has size 0 and gives false.
    return size > 0 && QFile::resize(path, qint64(double(size) * fraction));
}

}  // namespace zoravi::test
