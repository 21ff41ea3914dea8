// Test helper: a widget tree rendered into a transparent image, and a sampled check that a region of it stayed
// transparent (what the theme-layer tests use to prove a layer paints nothing over an image).
#pragma once

#include <QImage>
#include <QRect>

class QWidget;

namespace zoravi::test {

QImage renderedWidget(QWidget* widget);

// True when every third pixel of rect, in both directions, has alpha 0.
bool transparentIn(const QImage& image, const QRect& rect);

}  // namespace zoravi::test
