// The canvas's state and operations: fitting, 100 %, zoom steps and clamps, the synchronised view without echo,
// repeat layouts and extents, layers and their pixmaps, progressive bands, full images and raster sources.
#include "canvas_fixtures.h"
#include "fake_raster_source.h"
#include "imaging/raster_tile_cache.h"
#include "support/test_main.h"
#include "support/theme_settings.h"

#include <QGraphicsPixmapItem>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The view scale of fitToWindow: Qt's fit within a 2 px margin, then 95 % of it.
double fittedScale(const QSizeF& extent, const QSize& viewport)
{
    return std::min((viewport.width() - 4) / extent.width(), (viewport.height() - 4) / extent.height()) * 0.95;
}

QPointF sceneAtCentre(const Canvas& canvas)
{
    const QWidget* viewport = canvas.viewport();
    return canvas.mapToScene(QPoint((viewport->width() - 1) / 2, (viewport->height() - 1) / 2));
}

}  // namespace

class CanvasTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;

private slots:

    void fitAndActualPixels()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        QSignalSpy zoom(&canvas, &Canvas::zoomChanged);
        canvas.fitToWindow();  // nothing shown: nothing happens
        canvas.showActualPixels();
        canvas.zoomStep(1);
        QCOMPARE(zoom.size(), 0);
        QCOMPARE(canvas.repeatExtent(), QRectF(0, 0, 0, 0));

        // A preview whose source is forty times wider: 100 % is a view scale of 40, beyond the zoom clamp.
        canvas.setImage(solidImage(QSize(100, 50), Qt::red), solidImage(QSize(4000, 2000), Qt::blue));
        QCOMPARE(canvas.sourceScale(), 40.0);
                QVERIFY(qAbs(viewScale(canvas) - fittedScale(QSizeF(100, 50), QSize(400, 300))) < 1e-6);
        QCOMPARE(zoom.last().at(0).toInt(), canvas.zoomPercent());
        QVERIFY((sceneAtCentre(canvas) - QPointF(50, 25)).manhattanLength() < 1);
        canvas.showActualPixels();
        QCOMPARE(viewScale(canvas), 40.0);
        QCOMPARE(canvas.zoomPercent(), 100);
        QCOMPARE(zoom.last().at(0).toInt(), 100);

        // A full image smaller than the preview is not taken.
        canvas.setImage(solidImage(QSize(100, 50), Qt::red), solidImage(QSize(99, 500), Qt::blue));
        QCOMPARE(canvas.sourceScale(), 1.0);
        QVERIFY(canvas.paintState().fullImage.isNull());
    }

    void zoomStepsAndClamps()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(200, 100), Qt::red));
        QSignalSpy zoom(&canvas, &Canvas::zoomChanged);
        QSignalSpy sync(&canvas, &Canvas::synchronizedViewChanged);
        const double fitted = viewScale(canvas);
        canvas.zoomStep(0);
        QVERIFY(qAbs(viewScale(canvas) - fitted * 0.8) < 1e-9);
        canvas.zoomStep(1);
        QVERIFY(qAbs(viewScale(canvas) - fitted) < 1e-9);
        QCOMPARE(zoom.size(), 2);
        QCOMPARE(sync.size(), 2);

        // The point under the anchor stays where it is.
        const QPoint anchor(100, 80);
        const QPointF before = canvas.mapToScene(anchor);
        canvas.zoomBy(3.0, anchor);
        QVERIFY((canvas.mapToScene(anchor) - before).manhattanLength() < 1.5 / viewScale(canvas));

        canvas.zoomBy(1000, anchor);
        QCOMPARE(viewScale(canvas), 32.0);
        zoom.clear();
        sync.clear();
        canvas.zoomBy(1.25, anchor);
        QCOMPARE(zoom.size(), 0);
        QCOMPARE(sync.size(), 0);
        canvas.zoomBy(1e-6, anchor);
        QCOMPARE(viewScale(canvas), 0.02);
    }

    void synchronisedCanvasesDoNotEcho()
    {
        Canvas left;
        Canvas right;
        showCanvas(left, QSize(400, 300));
        showCanvas(right, QSize(300, 200));
        left.setImage(solidImage(QSize(200, 100), Qt::red));
        // The right one shows the same picture as a preview of a source twice as large.
        right.setImage(solidImage(QSize(100, 50), Qt::red), solidImage(QSize(400, 200), Qt::red));
        connect(&left, &Canvas::synchronizedViewChanged, &right, &Canvas::applySynchronizedView);
        connect(&right, &Canvas::synchronizedViewChanged, &left, &Canvas::applySynchronizedView);
        QSignalSpy leftSync(&left, &Canvas::synchronizedViewChanged);
        QSignalSpy rightSync(&right, &Canvas::synchronizedViewChanged);
        QSignalSpy rightZoom(&right, &Canvas::zoomChanged);

        left.zoomBy(2.0, QPoint(100, 75));
        QCOMPARE(leftSync.size(), 1);
        QCOMPARE(rightSync.size(), 0);
        QCOMPARE(rightZoom.size(), 1);
        QVERIFY(qAbs(right.relativeZoom() - left.relativeZoom()) < 1e-9);
        // The same image point lies under the same relative viewport position.
        const QPointF leftPoint = left.mapToScene(QPoint(100, 75));
        const QPointF rightPoint = right.mapToScene(QPoint(75, 50));
        QVERIFY(qAbs(leftPoint.x() / 200 - rightPoint.x() / 100) < 0.02);
        QVERIFY(qAbs(leftPoint.y() / 100 - rightPoint.y() / 50) < 0.02);

        // Taken over views stay within the clamp: relative zoom 1 at a source scale of 50 is a view scale of 32.
        Canvas third;
        showCanvas(third, QSize(300, 200));
        third.setImage(solidImage(QSize(100, 50), Qt::red), solidImage(QSize(5000, 2500), Qt::red));
        third.applySynchronizedView(1.0, QPointF(0.5, 0.5), QPointF(0.5, 0.5));
        QCOMPARE(viewScale(third), 32.0);
    }

    void repeatLayouts()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        QSignalSpy modes(&canvas, &Canvas::repeatModeChanged);
        canvas.setRepeatMode(Grid3);  // nothing shown: refused
        QCOMPARE(canvas.repeatMode(), NoRepeat);
        QCOMPARE(modes.size(), 0);

        canvas.setImage(solidImage(QSize(100, 80), Qt::red));
        const QList<std::pair<RepeatMode, QRectF>> extents {
            { Grid3, QRectF(0, 0, 300, 240) }, { Grid6, QRectF(0, 0, 600, 480) },
            { Unbounded, QRectF(0, 0, 300, 240) }, { NoRepeat, QRectF(0, 0, 100, 80) } };
        for (const auto& [mode, extent] : extents) {
            canvas.setRepeatMode(mode);
            QCOMPARE(canvas.repeatExtent(), extent);
            QCOMPARE(modes.last().at(0).value<RepeatMode>(), mode);
            // The layer item shows only in the original layout; the others are tiled while painting.
            QCOMPARE(canvas.paintState().layerItems.first()->isVisible(), mode == NoRepeat);
            QCOMPARE(canvas.scene()->items().size(), 1);
        }
        QCOMPARE(canvas.property("repeatMode").toInt(), 0);
        canvas.setRepeatMode(Unbounded);
        QCOMPARE(canvas.property("repeatMode").toInt(), 3);
        QCOMPARE(canvas.property("repeatExtent").toRectF(), QRectF(0, 0, 300, 240));
        QCOMPARE(canvas.scene()->sceneRect().width(), 20000000.0);

        // A new image returns to the original layout; guides go off.
        canvas.setRepeatGuidesVisible(true);
        canvas.setImage(solidImage(QSize(100, 80), Qt::red));
        QCOMPARE(canvas.repeatMode(), NoRepeat);
        QVERIFY(!canvas.paintState().guidesVisible);

        // During a band display a layout is accepted.
        canvas.beginProgressive(QSize(100, 80), false);
        modes.clear();
        canvas.setRepeatMode(Grid6);
        QCOMPARE(modes.size(), 1);
    }

    void layersKeepTheirPixmaps()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        QSignalSpy tools(&canvas, &Canvas::toolChanged);
        const QImage first = solidImage(QSize(120, 90), Qt::red);
        const QImage second = solidImage(QSize(120, 90), Qt::green);
        canvas.setLayers({ { QStringLiteral("a"), first, true, 100 }, { QStringLiteral("b"), second, false, 40 } },
                         false);
        QCOMPARE(tools.last().at(0).toString(), QStringLiteral("手形"));  // the empty canvas fits and resets
        const QList<QGraphicsPixmapItem*> items = canvas.paintState().layerItems;
        QCOMPARE(items.size(), 2);
        QVERIFY(!items.at(1)->isVisible());
        QCOMPARE(items.at(1)->opacity(), 0.4);
        QCOMPARE(items.at(1)->zValue(), 1.0);
        const qint64 pixmapKey = items.at(0)->pixmap().cacheKey();

        // Opacity or visibility edits with the same images convert nothing again and keep the view.
        canvas.zoomBy(2.0, QPoint(10, 10));
        const double zoomed = viewScale(canvas);
        canvas.setLayers({ { QStringLiteral("a"), first, true, 70 }, { QStringLiteral("b"), second, true, 40 } },
                         false);
        QCOMPARE(items.at(0)->pixmap().cacheKey(), pixmapKey);
        QCOMPARE(items.at(0)->opacity(), 0.7);
        QVERIFY(items.at(1)->isVisible());
        QCOMPARE(viewScale(canvas), zoomed);

        canvas.setLayerOpacity(5, 10);  // outside the layers: ignored
        canvas.setLayerVisible(1, false);
        QVERIFY(!items.at(1)->isVisible());
        canvas.setRepeatMode(Grid3);
        canvas.setLayerVisible(1, true);
        QVERIFY(!items.at(1)->isVisible());  // hidden while the layout repeats
        canvas.setRepeatMode(NoRepeat);
        QVERIFY(items.at(1)->isVisible());

        // The same preview twice: converted once, but refitted with the hand tool and the original layout.
        canvas.setImage(first);
        const qint64 previewKey = canvas.paintState().layerItems.first()->pixmap().cacheKey();
        canvas.setTool(int(CanvasTool::Zoom));
        canvas.setRepeatMode(Grid3);
        canvas.zoomBy(3.0, QPoint(10, 10));
        const double fitted = fittedScale(QSizeF(120, 90), QSize(400, 300));
        canvas.setImage(first);
        QCOMPARE(canvas.paintState().layerItems.first()->pixmap().cacheKey(), previewKey);
        QCOMPARE(canvas.repeatMode(), NoRepeat);
        QCOMPARE(tools.last().at(0).toString(), QStringLiteral("手形"));
        QVERIFY(qAbs(viewScale(canvas) - fitted) < 1e-6);
        QCOMPARE(canvas.scene()->items().size(), 1);
    }

    void progressiveBands()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.beginProgressive(QSize(-1, 10), false);
        QVERIFY(!canvas.isProgressive());
        canvas.addProgressiveBand(solidImage(QSize(200, 10), Qt::red), 0);  // no band display: dropped
        QCOMPARE(canvas.scene()->items().size(), 0);

        canvas.beginProgressive(QSize(200, 100), false);
        QVERIFY(canvas.isProgressive());
        QCOMPARE(canvas.repeatExtent(), QRectF(0, 0, 200, 100));
        canvas.addProgressiveBand(solidImage(QSize(200, 40), Qt::red), 60);
        canvas.addProgressiveBand(solidImage(QSize(200, 40), Qt::red), 0);
        canvas.addProgressiveBand(solidImage(QSize(199, 10), Qt::red), 0);  // wrong width
        canvas.addProgressiveBand(solidImage(QSize(200, 10), Qt::red), 95);  // beyond the bottom
        canvas.addProgressiveBand(solidImage(QSize(200, 10), Qt::red), -1);
        canvas.addProgressiveBand(QImage(), 0);
        QCOMPARE(canvas.paintState().bandItems.size(), 2);
        QCOMPARE(canvas.paintState().bandItems.first()->pos(), QPointF(0, 60));

        // Finishing in place keeps the zoom and the centre.
        canvas.zoomBy(2.0, QPoint(50, 50));
        const double zoomed = viewScale(canvas);
        const QPointF centre = sceneAtCentre(canvas);
        canvas.finishProgressive(solidImage(QSize(200, 100), Qt::blue));
        QVERIFY(!canvas.isProgressive());
        QCOMPARE(canvas.paintState().bandItems.size(), 0);
        QCOMPARE(canvas.scene()->items().size(), 1);
        QCOMPARE(viewScale(canvas), zoomed);
        QVERIFY((sceneAtCentre(canvas) - centre).manhattanLength() < 1);

        // A finished image survives clear; finishing without bands behaves as setImage.
        canvas.clear();
        QCOMPARE(canvas.scene()->items().size(), 1);
        canvas.zoomBy(2.0, QPoint(50, 50));
        canvas.finishProgressive(solidImage(QSize(200, 100), Qt::green));
        QVERIFY(qAbs(viewScale(canvas) - fittedScale(QSizeF(200, 100), QSize(400, 300))) < 1e-6);

        // clear drops a half-built display; a null finished preview does the same.
        canvas.beginProgressive(QSize(200, 100), false);
        canvas.addProgressiveBand(solidImage(QSize(200, 40), Qt::red), 0);
        canvas.clear();
        QVERIFY(!canvas.isProgressive());
        QCOMPARE(canvas.scene()->items().size(), 0);
        canvas.beginProgressive(QSize(200, 100), true);
        canvas.addProgressiveBand(solidImage(QSize(200, 40), Qt::red), 0);
        canvas.finishProgressive(QImage());
        QCOMPARE(canvas.scene()->items().size(), 0);
    }

    void rasterSourceAndFullImageStatus()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        QSignalSpy status(&canvas, &Canvas::fullImageStatusChanged);
        QSignalSpy zoom(&canvas, &Canvas::zoomChanged);
        canvas.setImage(solidImage(QSize(100, 50), Qt::red));
        canvas.setRasterSource(std::make_shared<FakeRasterSource>(QSize(1000, 500), QImage::Format_Invalid));
        QCOMPARE(canvas.sourceScale(), 10.0);
        QCOMPARE(zoom.last().at(0).toInt(), canvas.zoomPercent());
        QCOMPARE(canvas.paintState().tileCache->sourceSize(), QSize(1000, 500));

        // With a full image of its own the canvas loads nothing and says the full image is there.
        canvas.setImage(solidImage(QSize(100, 50), Qt::red), solidImage(QSize(200, 100), Qt::red));
        status.clear();
        canvas.setRasterSource(std::make_shared<FakeRasterSource>(QSize(200, 100)));
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().at(0).value<ResidentState>(), ResidentState::Resident);
        QCOMPARE(status.first().at(1).toInt(), 100);
        QCOMPARE(canvas.paintState().tileCache->sourceSize(), QSize(200, 100));

        // Any new image drops the source and the full image.
        canvas.setImage(solidImage(QSize(100, 50), Qt::red));
        QCOMPARE(canvas.paintState().tileCache->sourceSize(), QSize(-1, -1));
        QCOMPARE(canvas.sourceScale(), 1.0);
    }
};

ZORAVI_TEST_MAIN(CanvasTest)
#include "tst_canvas.moc"
