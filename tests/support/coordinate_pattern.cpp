/*
 * Writes each pixel's position into its colour and checks image parts against the same formula, so
 * a comparison needs no second image.
 */
#include "support/coordinate_pattern.h"

namespace zoravi::test {

QRgb coordinatePixel(int x, int y)
{
    // Red and green hold the low eight bits, blue the next four of x and then of y: 300,513 gives
    // red 44, green 1 and blue 0x12.
    return qRgb(x & 0xff, y & 0xff, ((x >> 8) << 4) | (y >> 8));
}

QImage coordinatePattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = coordinatePixel(x, y);
    }
    return image;
}

QString patternDifference(const QImage& image, QPoint origin)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb expected = coordinatePixel(origin.x() + x, origin.y() + y);
            if (rgb.pixel(x, y) != expected) {
                return QStringLiteral("pixel %1,%2 is %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(rgb.pixel(x, y), 8, 16)
                    .arg(expected, 8, 16);
            }
        }
    }
    // An image without pixels also ends here and counts as equal.
    return {};
}

}  // namespace zoravi::test
