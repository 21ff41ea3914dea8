/*
 * Test helpers that put a canvas on screen at a known size, make small images and read back the
 * view's scale and pixels.
 */
#include "canvas_fixtures.h"
#include "support/hang_guard.h"

#include <QTest>

namespace zoravi::test {

void showCanvas(Canvas& canvas, const QSize& viewport)
{
    // A frame would take its width out of the viewport, and the size check below would fail.
    canvas.setFrameShape(QFrame::NoFrame);
    canvas.resize(viewport);
    canvas.show();
    // A failed check returns from this helper only, so the calling test still runs on.
    QVERIFY(QTest::qWaitForWindowExposed(&canvas, zoravi::test::HangGuardMs));
    QCOMPARE(canvas.viewport()->size(), viewport);
}

double viewScale(const Canvas& canvas)
{
    return canvas.transform().m11();
}

QImage solidImage(const QSize& size, const QColor& colour)
{
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(colour);
    return image;
}

QImage gradientImage(const QSize& size, int tint)
{
    QImage image(size, QImage::Format_RGBA8888);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, tint));
    return image;
}

QImage grabViewport(Canvas& canvas)
{
    // Dropping alpha gives opaque pixels that compare directly with qRgb values.
    return canvas.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace zoravi::test
