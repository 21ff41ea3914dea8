/*
 * Writes a PNG through libpng one row at a time, with a single row buffer that the filler
 * overwrites. writePng owns the FILE, the libpng structs and the buffer, while writeRows holds the
 * calls that may longjmp. When pHYs is to stand after the pixels, the finished file is read back
 * and its chunks are reordered in place.
 */
#include "support/png_writer.h"

#include <QFile>
#include <QtEndian>

#include <png.h>

#include <cstdio>
#include <vector>

namespace zoravi::test {

void fillPngPattern(int y, uint8_t* row, qsizetype size)
{
    // Wraps modulo 256: byte 60 of row 10 is 300 + 30 - 256 = 74.
    for (qsizetype i = 0; i < size; ++i)
        row[i] = uint8_t(i * 5 + y * 3);
}

namespace {

int channelsOf(int colorType)
{
    // Palette images store one index per pixel, hence one channel; types not listed count as four,
    // like RGBA.
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

// libpng reports errors by longjmp: nothing with a destructor lives in this frame.
bool writeRows(png_structp png, png_infop info, FILE* out, const PngFixture& f, const PngRowFiller& fill,
               uint8_t* row, size_t rowBytes)
{
    // An error in a libpng call below lands here, and writePng still destroys the structs and
    // closes the file.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, out);
    png_set_compression_level(png, f.compressionLevel);
    png_set_IHDR(png, info, png_uint_32(f.width), png_uint_32(f.height), f.bitDepth, f.colorType,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
        // Entry 100 becomes (100, 155, 50). The array bounds paletteSize to 256.
        for (int i = 0; i < f.paletteSize; ++i)
            palette[i] = { png_byte(i), png_byte(255 - i), png_byte(i / 2) };
        png_set_PLTE(png, info, palette, f.paletteSize);
    }
    if (!f.iccProfile.isEmpty())
        png_set_iCCP(png, info, "icc", 0, reinterpret_cast<png_const_bytep>(f.iccProfile.constData()),
                     png_uint_32(f.iccProfile.size()));
    if (f.srgbChunk)
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (f.pixelsPerMeter)
        png_set_pHYs(png, info, png_uint_32(f.pixelsPerMeter),
                     png_uint_32(f.pixelsPerMeterY ? f.pixelsPerMeterY : f.pixelsPerMeter), f.physUnit);
    png_write_info(png, info);
    // Adam7 wants the whole image once per pass, and libpng picks each pass's pixels out of full
    // rows. The filler is therefore called again for the same y and must give the same bytes.
    const int passes = f.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < f.height; ++y) {
            fill(y, row, qsizetype(rowBytes));
            png_write_row(png, row);
        }
    }
    png_write_end(png, info);
    return true;
}

// Moves the pHYs chunk behind the first IDAT chunk.
QString movePhysBehindImageData(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return QStringLiteral("cannot reopen %1").arg(path);
    const QByteArray png = file.readAll();
    QByteArray head = png.left(8), phys, rest;
    bool pastImageData = false;
    // A chunk is length, type, data and CRC, 12 bytes besides the data: a 9-byte pHYs takes 21.
    // Chunks move whole, so their CRCs stay right.
    for (qsizetype pos = 8; pos + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + pos);
        const QByteArray chunk = png.mid(pos, qsizetype(length) + 12);
        const QByteArray type = png.mid(pos + 4, 4);
        pos += qsizetype(length) + 12;
        if (type == "pHYs") {
            phys = chunk;
            continue;
        }
        (pastImageData ? rest : head) += chunk;
        // pHYs was met earlier, as libpng writes it before the pixels; without one, phys is empty
        // and the order stays as it was.
        if (type == "IDAT" && !pastImageData) {
            pastImageData = true;
            head += phys;
        }
    }
    const QByteArray moved = head + rest;
    // Reordering keeps the total size, so the new bytes cover the old ones and nothing needs
    // truncating.
    if (!file.seek(0) || file.write(moved) != moved.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace

QString writePng(const QString& path, const PngFixture& fixture, const PngRowFiller& fill)
{
    FILE* out = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!out)
        return QStringLiteral("cannot create %1").arg(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Rounds bits up to whole bytes: 10 grey pixels of 1 bit need (10 + 7) / 8 = 2.
    const size_t rowBytes = (size_t(fixture.width) * channelsOf(fixture.colorType) * fixture.bitDepth + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    const bool ok = info && writeRows(png, info, out, fixture, fill, row.data(), rowBytes);
    png_destroy_write_struct(&png, &info);
    // fclose flushes the last buffered bytes, so its failure counts as a write error.
    const bool closed = std::fclose(out) == 0;
    if (!ok || !closed)
        return QStringLiteral("cannot write %1").arg(path);
    return fixture.physAfterImageData ? movePhysBehindImageData(path) : QString();
}

}  // namespace zoravi::test
