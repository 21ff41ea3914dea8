// Writes JPEG fixtures with libjpeg: grey, RGB or CMYK (Adobe-style inverted), with a density, an Exif orientation
// and an ICC profile, to a file or into memory (for embedded previews of PSD, JCH and EPS fixtures).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

namespace zoravi::test {

struct JpegFixture {
    int width = 16;
    int height = 16;
    int components = 3;   // 1 grey, 3 RGB, 4 CMYK
    int quality = 90;
    int dotsPerInch = 0;  // 0: no density
    // With dotsPerInch 0: the JFIF density in this unit (0 aspect ratio only, 1 per inch, 2 per centimetre), written
    // when xDensity is above 0.
    int densityUnit = 0;
    int xDensity = 0;
    int yDensity = 0;
    bool jfif = true;          // false: no JFIF header (libjpeg never writes one for CMYK)
    int exifOrientation = 0;   // 1 to 8: an Exif block holding this orientation
    QByteArray iccProfile;     // non-empty: APP2 ICC markers
    bool progressive = false;  // libjpeg's standard progressive scan script
};

// CMYK rows hold the stored samples: with the Adobe marker, readers take 255 minus each as the ink.

// An APP1 payload "Exif\0\0" + a little-endian TIFF block whose first directory holds one Orientation entry.
QByteArray exifOrientationBlock(int orientation);

using JpegRowFiller = std::function<void(int y, uint8_t* row, qsizetype size)>;

void fillJpegPattern(int y, uint8_t* row, qsizetype size);

// The encoded bytes; empty on failure.
QByteArray encodeJpeg(const JpegFixture& fixture, const JpegRowFiller& fill = fillJpegPattern);

// An RGB JPEG of the image's pixels (converted to RGB888 first).
QByteArray encodeJpeg(const QImage& image, int quality = 90);

// Returns an error text, empty on success.
QString writeJpeg(const QString& path, const JpegFixture& fixture, const JpegRowFiller& fill = fillJpegPattern);

}  // namespace zoravi::test
