// Writes JPEG fixtures with libjpeg: grey, RGB or CMYK (Adobe-style inverted), with a density, to a file or into
// memory (for embedded previews of PSD, JCH and EPS fixtures).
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
};

using JpegRowFiller = std::function<void(int y, uint8_t* row, qsizetype size)>;

void fillJpegPattern(int y, uint8_t* row, qsizetype size);

// The encoded bytes; empty on failure.
QByteArray encodeJpeg(const JpegFixture& fixture, const JpegRowFiller& fill = fillJpegPattern);

// An RGB JPEG of the image's pixels (converted to RGB888 first).
QByteArray encodeJpeg(const QImage& image, int quality = 90);

// Returns an error text, empty on success.
QString writeJpeg(const QString& path, const JpegFixture& fixture, const JpegRowFiller& fill = fillJpegPattern);

}  // namespace zoravi::test
