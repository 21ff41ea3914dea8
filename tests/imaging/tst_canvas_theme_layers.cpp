// The main window's theme layers over the real canvas: the glaze never covers a shown image, is cut out over the
// whole repeat block in a grid layout and over the whole viewport in the unbounded one, and the empty state
// shows exactly while the canvas is empty.
#include "canvas_fixtures.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/widget_pixels.h"
#include "ui_theme/composite_layer.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QMainWindow>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;
using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

CompositeLayer* foregroundLayer(QWidget* window)
{
    return dynamic_cast<CompositeLayer*>(
        window->findChild<QWidget*>(QStringLiteral("websiteForegroundGlaze"), Qt::FindDirectChildrenOnly));
}

// A main window whose central widget is the canvas, with the theme's layers.
struct CanvasWindow {
    QMainWindow window;
    Canvas* canvas = new Canvas;

    CanvasWindow()
    {
        window.resize(1000, 700);
        canvas->setFrameShape(QFrame::NoFrame);
        window.setCentralWidget(canvas);
        refreshRoles(&window);
        window.show();
        QApplication::processEvents();
    }

    // The scene rectangle as it lies in the window.
    QRect inWindow(const QRectF& sceneRect) const
    {
        const QPoint origin = canvas->viewport()->mapTo(&window, QPoint(0, 0));
        return canvas->mapFromScene(sceneRect).boundingRect().translated(origin);
    }
};

}  // namespace

class CanvasThemeLayersTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme { Cyber };

private slots:

    void glazeNeverCoversTheImage()
    {
        CanvasWindow w;
        CompositeLayer* foreground = foregroundLayer(&w.window);
        QVERIFY(foreground);
        const QPoint viewportOrigin = w.canvas->viewport()->mapTo(&w.window, QPoint(0, 0));
        const QRect viewport(viewportOrigin, w.canvas->viewport()->size());
        QVERIFY(foreground->cutOutPath().contains(QPointF(viewport.center())));  // nothing shown: nothing cut

        w.canvas->setImage(solidImage(QSize(300, 200), QColor(0x12, 0x34, 0x56)));
        w.canvas->showActualPixels();
        controller()->setTheme(Girl);
        const QRect image = w.inWindow(QRectF(0, 0, 300, 200)).adjusted(1, 1, -1, -1);
        QVERIFY(transparentIn(renderedWidget(foreground), image));
        QVERIFY(!transparentIn(renderedWidget(foreground), QRect(20, 20, 60, 60)));  // the glaze is there elsewhere
        const QImage grabbed = w.window.grab().toImage();
        for (const QPoint& p : { image.topLeft(), image.center(), image.bottomRight() })
            QCOMPARE(grabbed.pixelColor(p), QColor(0x12, 0x34, 0x56));

        // A grid layout: the whole block is cut out, and follows zooming.
        w.canvas->setRepeatMode(Grid3);
        w.canvas->zoomStep(-1);
        const QRect block = w.inWindow(w.canvas->repeatExtent());
        QVERIFY(!foreground->cutOutPath().contains(QPointF(block.topLeft() + QPoint(3, 3))));
        QVERIFY(!foreground->cutOutPath().contains(QPointF(block.bottomRight() - QPoint(3, 3))));
        QVERIFY(foreground->cutOutPath().contains(QPointF(block.bottomRight() + QPoint(8, 8))));

        // Unbounded: the whole viewport.
        w.canvas->setRepeatMode(Unbounded);
        QVERIFY(!foreground->cutOutPath().contains(QPointF(viewport.topLeft() + QPoint(3, 3))));
        QVERIFY(!foreground->cutOutPath().contains(QPointF(viewport.bottomRight() - QPoint(3, 3))));
        controller()->setTheme(Cyber);
    }

    void emptyStateFollowsTheCanvas()
    {
        QMainWindow window;
        auto* canvas = new Canvas;
        window.setCentralWidget(canvas);
        window.resize(900, 600);
        styleWindow(&window);
        window.show();
        QWidget* state = window.findChild<QWidget*>(QStringLiteral("workspaceEmptyState"));
        QVERIFY(state);
        QVERIFY(state->isVisible());
        canvas->setImage(solidImage(QSize(50, 40), Qt::red));
        QTRY_VERIFY(!state->isVisible());
        // A band display that has no band yet shows nothing of its own.
        canvas->beginProgressive(QSize(50, 40), false);
        QTRY_VERIFY(state->isVisible());
        canvas->addProgressiveBand(solidImage(QSize(50, 10), Qt::red), 0);
        QTRY_VERIFY(!state->isVisible());
    }
};

ZORAVI_TEST_MAIN(CanvasThemeLayersTest)
#include "tst_canvas_theme_layers.moc"
