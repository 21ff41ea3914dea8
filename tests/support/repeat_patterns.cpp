/*
 * Computes RGB888 images from formulas or seeded random numbers, so a call with the same arguments
 * gives the same pixels again. smoothTile is behind both the seamless and the seamed tiles,
 * seamlessUnit mirrors a texture instead, and tiled repeats a finished tile over a larger area.
 * pngHeaderOnly stands apart: it assembles PNG bytes by hand with zlib's CRC.
 */
#include "support/repeat_patterns.h"

#include "support/continuous_tone.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <zlib.h>

namespace zoravi::test {

namespace {

uchar clampByte(double value)
{
    // Clamps before narrowing, so -3 becomes 0 instead of wrapping to 253.
    return uchar(std::clamp(int(std::lround(value)), 0, 255));
}

QImage smoothTile(QSize size, int noise, unsigned seed, bool leftRightSeam, bool topBottomSeam)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    QImage tile(size, QImage::Format_RGB888);
    const double tau = 2 * std::numbers::pi;
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = tile.scanLine(y);
        // Divides by the size, not by size - 1: the line after the last would have v = 1, where
        // the waves are back at their v = 0 value. The step from the last line to the first is
        // then like any other.
        const double v = double(y) / size.height();
        for (int x = 0; x < size.width(); ++x) {
            const double u = double(x) / size.width();
            double red = 128 + 60 * std::sin(tau * u) + 40 * std::cos(tau * v);
            // Ramps divide by size - 1 to reach their full height on the last line, so a seamed
            // side needs at least two pixels. At width 201 a single left-right ramp climbs 1 per
            // column from 28 to 228. With both seams each direction gets 100 of that range.
            if (leftRightSeam && topBottomSeam)
                red = 28 + 100.0 * x / (size.width() - 1) + 100.0 * y / (size.height() - 1);
            else if (leftRightSeam)
                red = 28 + 200.0 * x / (size.width() - 1);
            else if (topBottomSeam)
                red = 28 + 200.0 * y / (size.height() - 1);
            // Green and blue use whole multiples of u and v, so they wrap even in a seamed tile
            // and the seam shows in red alone.
            const double green = 128 + 50 * std::cos(tau * (u + v));
            const double blue = 128 + 45 * std::sin(tau * (2 * u - v));
            row[x * 3] = clampByte(red + (noise ? jitter(random) : 0));
            row[x * 3 + 1] = clampByte(green + (noise ? jitter(random) : 0));
            row[x * 3 + 2] = clampByte(blue + (noise ? jitter(random) : 0));
        }
    }
    return tile;
}

}  // namespace

QImage seamlessTile(QSize size, int noise, unsigned seed)
{
    return smoothTile(size, noise, seed, false, false);
}

QImage seamedTile(QSize size, bool leftRightSeam, bool topBottomSeam)
{
    return smoothTile(size, 0, 1, leftRightSeam, topBottomSeam);
}

QImage seamlessUnit(QSize size)
{
    // Rounds up so that an odd size keeps its middle column: width 5 reads columns 0 1 2 1 0,
    // width 4 reads 0 1 1 0.
    const int quarterWidth = (size.width() + 1) / 2;
    std::vector<uint8_t> quarterRow(size_t(quarterWidth) * 3);
    QImage unit(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        // Mirrored rows make the first and last lines equal, which is what joins one unit to the
        // next.
        const int sourceRow = std::min(y, size.height() - 1 - y);
        fillContinuousTone(sourceRow, quarterRow.data(), quarterWidth, 3);
        uchar* row = unit.scanLine(y);
        for (int x = 0; x < size.width(); ++x)
            std::copy_n(quarterRow.data() + std::min(x, size.width() - 1 - x) * 3, 3, row + x * 3);
    }
    return unit;
}

QImage tiled(const QImage& tile, QSize size)
{
    // The copies below move three bytes per pixel, so a tile in another format is converted first.
    const QImage source = tile.convertToFormat(QImage::Format_RGB888);
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        // The modulo cuts the last copy short when the size is no multiple of the tile.
        const uchar* from = source.constScanLine(y % source.height());
        uchar* to = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x)
            std::copy_n(from + (x % source.width()) * 3, 3, to + x * 3);
    }
    return image;
}

QImage leftRightRepeat(QSize size, int period, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> offset(-40, 40);
    const double tau = 2 * std::numbers::pi;
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        // Drawn once per row, so the whole row moves together and its left-right repeat stays
        // exact. A braced list is evaluated left to right, which fixes the channel each draw goes
        // to.
        const int shift[3] = { offset(random), offset(random), offset(random) };
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            // Taking x modulo period first makes pixels one period apart identical, with no
            // rounding drift. Red stays within 128 ± (70 + 40), 18 to 238, so clamping never
            // flattens the wave.
            const double u = double(x % period) / period;
            row[x * 3] = clampByte(128 + 70 * std::sin(tau * u) + shift[0]);
            row[x * 3 + 1] = clampByte(128 + 60 * std::cos(tau * u) + shift[1]);
            row[x * 3 + 2] = clampByte(128 + 50 * std::sin(2 * tau * u) + shift[2]);
        }
    }
    return image;
}

QImage noiseImage(QSize size, unsigned seed)
{
    std::mt19937 random(seed);
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width() * 3; ++x)
            row[x] = uchar(random() & 0xff);
    }
    return image;
}

QByteArray pngHeaderOnly(QSize size)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    const auto appendChunk = [&png](const QByteArray& chunk) {  // type + data
        char number[4];
        // The length field leaves out the four type bytes, 13 for the 17-byte IHDR passed here,
        // while the CRC covers type and data together.
        qToBigEndian<quint32>(quint32(chunk.size() - 4), number);
        png.append(number, 4);
        png.append(chunk);
        const auto* bytes = reinterpret_cast<const Bytef*>(chunk.constData());
        qToBigEndian<quint32>(quint32(crc32(0, bytes, uInt(chunk.size()))), number);
        png.append(number, 4);
    };
    QByteArray header("IHDR");
    char number[4];
    qToBigEndian<quint32>(quint32(size.width()), number);
    header.append(number, 4);
    qToBigEndian<quint32>(quint32(size.height()), number);
    header.append(number, 4);
    header.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    appendChunk(header);
    // An empty data chunk ends the header for readers; the pixels that should follow are missing.
    appendChunk(QByteArray("IDAT"));
    return png;
}

}  // namespace zoravi::test
