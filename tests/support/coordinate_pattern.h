// An image whose every pixel names its own coordinates, so that a copied, grabbed or cropped part shows exactly
// where it came from.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRgb>
#include <QSize>
#include <QString>

namespace zoravi::test {

// Unique for coordinates below 4,096.
QRgb coordinatePixel(int x, int y);

QImage coordinatePattern(QSize size);

// Empty when image equals the pattern's part starting at origin; else where the first difference is.
QString patternDifference(const QImage& image, QPoint origin);

}  // namespace zoravi::test
