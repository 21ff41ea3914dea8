// Shared by the canvas tests: a shown canvas with a known viewport, and small images whose pixels tell where
// they came from.
#pragma once

#include "imaging/canvas.h"

#include <QImage>
#include <QSize>

namespace zoravi::test {

// A frameless canvas, shown, with a viewport of exactly `viewport`.
void showCanvas(Canvas& canvas, const QSize& viewport);

QImage solidImage(const QSize& size, const QColor& colour);

// Red grows with x and green with y (value = coordinate % 256), blue is the tint.
QImage gradientImage(const QSize& size, int tint = 0);

// How many viewport pixels one image pixel takes now.
double viewScale(const Canvas& canvas);

// The canvas's viewport as it is painted now.
QImage grabViewport(Canvas& canvas);

}  // namespace zoravi::test
