// Writes PNG fixtures with libpng row by row (so very large images cost no memory): any colour type and bit depth,
// interlaced or not, with iCCP, sRGB and pHYs chunks on request (pHYs also behind the image data, where readers
// that stop at the image data no longer see it).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace zoravi::test {

struct PngFixture {
    int width = 16;
    int height = 16;
    int colorType = 2;         // PNG_COLOR_TYPE_RGB; 0 grey, 3 palette, 4 grey+alpha, 6 RGBA
    int bitDepth = 8;
    bool interlaced = false;
    QByteArray iccProfile;     // non-empty: an iCCP chunk
    bool srgbChunk = false;
    int pixelsPerMeter = 0;    // non-zero: a pHYs chunk in metres
    int pixelsPerMeterY = 0;   // vertical density of that chunk; 0: the same as pixelsPerMeter
    int physUnit = 1;          // the chunk's unit: 1 metre, 0 unknown
    bool physAfterImageData = false;
    int compressionLevel = 1;
    int paletteSize = 256;     // palette images: grey ramp of this many entries
};

// Fills one row of the stored samples (big-endian for 16 bits), `size` bytes.
using PngRowFiller = std::function<void(int y, uint8_t* row, qsizetype size)>;

void fillPngPattern(int y, uint8_t* row, qsizetype size);

// Returns an error text, empty on success.
QString writePng(const QString& path, const PngFixture& fixture, const PngRowFiller& fill = fillPngPattern);

}  // namespace zoravi::test
