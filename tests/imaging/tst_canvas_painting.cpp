// What the canvas paints, read back from offscreen grabs of its viewport: guide lines on the seams of each repeat
// layout (and none past 257 in a direction), repeat tiling from one pixmap, progressive bands in a repeat layout,
// and true detail from a full image or from tiles, read only for the exposed area.
#include "canvas_fixtures.h"
#include "fake_raster_source.h"
#include "imaging/raster_tile_cache.h"
#include "support/test_main.h"
#include "support/theme_settings.h"

#include <QGraphicsPixmapItem>
#include <QTest>

#include <cmath>

using namespace zoravi;
using namespace zoravi::test;

namespace {

bool isGuide(QRgb pixel)
{
    return qRed(pixel) == 0x4a && qGreen(pixel) == 0xff && qBlue(pixel) == 0xff;
}

// A vertical guide at scene x: the viewport column it maps to (or the one before it) is guide-coloured.
bool verticalGuideAt(Canvas& canvas, const QImage& grab, double x, double y)
{
    const QPoint p = canvas.mapFromScene(QPointF(x, y));
    return isGuide(grab.pixel(p)) || isGuide(grab.pixel(p.x() - 1, p.y()));
}

bool horizontalGuideAt(Canvas& canvas, const QImage& grab, double x, double y)
{
    const QPoint p = canvas.mapFromScene(QPointF(x, y));
    return isGuide(grab.pixel(p)) || isGuide(grab.pixel(p.x(), p.y() - 1));
}

QRgb pixelAtScene(Canvas& canvas, const QImage& grab, const QPointF& scenePoint)
{
    return grab.pixel(canvas.mapFromScene(scenePoint));
}

int guidePixelsInRow(const QImage& grab, int y)
{
    int count = 0;
    for (int x = 0; x < grab.width(); ++x)
        count += isGuide(grab.pixel(x, y));
    return count;
}

}  // namespace

class CanvasPaintingTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;

private slots:

    void guidesOnTheInnerSeamsOfAGrid()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(100, 80), QColor(200, 30, 30)));
        canvas.setRepeatGuidesVisible(true);  // the original layout has no seams: nothing is drawn
        canvas.showActualPixels();
        QImage grab = grabViewport(canvas);
        for (int y = 0; y < grab.height(); y += 7)
            QCOMPARE(guidePixelsInRow(grab, y), 0);

        canvas.setRepeatMode(Grid3);
        canvas.setRepeatGuidesVisible(true);
        canvas.showActualPixels();
        grab = grabViewport(canvas);
        QVERIFY(verticalGuideAt(canvas, grab, 100, 40));
        QVERIFY(verticalGuideAt(canvas, grab, 200, 200));
        QVERIFY(horizontalGuideAt(canvas, grab, 50, 80));
        QVERIFY(horizontalGuideAt(canvas, grab, 250, 160));
        // No line on the block's border, nor inside a cell.
        for (double x : { 0.0, 300.0, 50.0 })
            QVERIFY(!verticalGuideAt(canvas, grab, x + 0.5, 40));
        QVERIFY(!horizontalGuideAt(canvas, grab, 50, 0.5));
        QVERIFY(!horizontalGuideAt(canvas, grab, 50, 240.5));

        // Space peeks them while they are off.
        canvas.setRepeatGuidesVisible(false);
        QVERIFY(!verticalGuideAt(canvas, grabViewport(canvas), 100, 40));
        canvas.setGuidePeek(true);
        QVERIFY(verticalGuideAt(canvas, grabViewport(canvas), 100, 40));
    }

    void unboundedGuidesAndTheirCap()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(gradientImage(QSize(100, 100)));
        canvas.setRepeatMode(Unbounded);
        canvas.setRepeatGuidesVisible(true);
        canvas.showActualPixels();
        canvas.centerOn(50, 50);  // scene x from -150 to 250
        QImage grab = grabViewport(canvas);
        for (double x : { -100.0, 0.0, 100.0, 200.0 })
            QVERIFY(verticalGuideAt(canvas, grab, x, 25));
        QVERIFY(horizontalGuideAt(canvas, grab, -120, 0));
        QVERIFY(horizontalGuideAt(canvas, grab, 30, 100));
        // Tiled beyond the 3 x 3 block as well.
        QCOMPARE(pixelAtScene(canvas, grab, QPointF(-140, 40)), qRgb(60, 40, 0));

        // Zoomed out so far that thousands of vertical seams would show: none are drawn, the few horizontal ones are.
        canvas.setImage(gradientImage(QSize(2, 2000)));
        canvas.setRepeatMode(Unbounded);
        canvas.setRepeatGuidesVisible(true);
        canvas.zoomBy(1e-6, QPoint(200, 150));
        grab = grabViewport(canvas);
        int fullRows = 0;
        int bareRows = 0;
        for (int y = 0; y < grab.height(); ++y) {
            const int count = guidePixelsInRow(grab, y);
            fullRows += count == grab.width();
            bareRows += count == 0;
        }
        QVERIFY(fullRows >= 3);
        QVERIFY(bareRows > grab.height() - 2 * fullRows - 2);
    }

    void repeatTilingFromThePixmap()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(gradientImage(QSize(100, 80), 50));
        canvas.setRepeatMode(Grid3);
        canvas.showActualPixels();
        const QImage grab = grabViewport(canvas);
        for (const QPointF& p : { QPointF(10, 10), QPointF(150, 30), QPointF(250, 200), QPointF(299, 239) }) {
            const int x = int(p.x()) % 100;
            const int y = int(p.y()) % 80;
            QCOMPARE(pixelAtScene(canvas, grab, p), qRgb(x, y, 50));
        }
        // Outside the block nothing is painted.
        QCOMPARE(pixelAtScene(canvas, grab, QPointF(320, 30)), qRgb(0, 0, 0));
        QCOMPARE(canvas.scene()->items().size(), 1);
    }

    void progressiveBandsInAGrid()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.beginProgressive(QSize(500, 1000), false);
        canvas.setRepeatMode(Grid6);
        canvas.addProgressiveBand(gradientImage(QSize(500, 128), 77), 128);
        canvas.zoomBy(1000, QPoint(200, 150));
        canvas.zoomBy(1.0 / 32, QPoint(200, 150));  // exactly 1
        for (int row : { 0, 2, 5 }) {
            for (int column : { 0, 4 }) {
                const QPointF inBand(column * 500 + 10, row * 1000 + 128 + 20);
                canvas.centerOn(inBand);
                const QImage grab = grabViewport(canvas);
                QCOMPARE(pixelAtScene(canvas, grab, inBand), qRgb(10, 20, 77));
                QCOMPARE(pixelAtScene(canvas, grab, inBand + QPointF(0, -100)), qRgb(0, 0, 0));
            }
        }
        // The viewport's top edge cuts through a band: the band's rows stay in place.
        canvas.centerOn(QPointF(1250, 1000 + 128 + 30 + 150));
        const QImage grab = grabViewport(canvas);
        const double top = canvas.mapToScene(QPoint(0, 0)).y();
        const int bandRow = int(std::floor(top + 0.5)) - 1128;
        QVERIFY(bandRow > 0 && bandRow < 120);
        QCOMPARE(qGreen(grab.pixel(10, 0)), bandRow);
        QCOMPARE(qGreen(grab.pixel(10, 5)), bandRow + 5);
    }

    void detailFromTheFullImage()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        const QImage full = gradientImage(QSize(1000, 1000), 9);
        canvas.setImage(solidImage(QSize(100, 100), Qt::gray), full);
        auto source = std::make_shared<FakeRasterSource>(QSize(1000, 1000));
        canvas.setRasterSource(source);
        canvas.showActualPixels();  // view scale 10: one screen pixel per full-image pixel
        canvas.centerOn(62.3, 41.7);
        const QImage grab = grabViewport(canvas);
        for (const QPoint& v : { QPoint(3, 3), QPoint(200, 150), QPoint(390, 290) }) {
            const QPointF s = canvas.mapToScene(v) * 10;
            const QRgb pixel = grab.pixel(v);
            QVERIFY2(qAbs(qRed(pixel) - int(s.x()) % 256) <= 1 && qAbs(qGreen(pixel) - int(s.y()) % 256) <= 1,
                     qPrintable(QStringLiteral("at %1,%2").arg(v.x()).arg(v.y())));
            QCOMPARE(qBlue(pixel), 9);
        }
        QTest::qWait(50);
        QCOMPARE(source->readCount(), 0);  // the tile cache is never asked
    }

    void detailFromTilesOnlyWhereExposed()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(100, 100), Qt::gray));
        // A source that is never loaded whole, so every detail comes from tiles.
        auto source = std::make_shared<FakeRasterSource>(QSize(100, 100), QImage::Format_Invalid, 33);
        canvas.setRasterSource(source);
        canvas.showActualPixels();  // view scale 1: no detail pass
        grabViewport(canvas);
        QTest::qWait(50);
        QCOMPARE(source->readCount(), 0);

        auto big = std::make_shared<FakeRasterSource>(QSize(10000, 10000), QImage::Format_Invalid, 33);
        canvas.setRasterSource(big);
        canvas.showActualPixels();  // view scale 100
        canvas.centerOn(50, 50);
        const QRectF visible(canvas.mapToScene(canvas.viewport()->rect()).boundingRect());
        const QRect visibleSource = QRectF(visible.topLeft() * 100, visible.size() * 100).toAlignedRect();
        QTRY_COMPARE(qBlue(grabViewport(canvas).pixel(200, 150)), 33);
        const QImage grab = grabViewport(canvas);
        const QPointF s = canvas.mapToScene(QPoint(200, 150)) * 100;
        QCOMPARE(grab.pixel(200, 150), big->colorAt(int(s.x()), int(s.y())));
        QVERIFY(big->readCount() > 0);
        for (const RecordedRead& read : big->reads())
            QVERIFY(read.region.intersects(visibleSource));
        QCOMPARE(canvas.paintState().tileCache->missingTileCount(), 0);
    }
};

ZORAVI_TEST_MAIN(CanvasPaintingTest)
#include "tst_canvas_painting.moc"
