// The main window's composite layers: creation and stacking, glaze and decorations that never cover shown
// images, the cut-outs of the canvas in its repeat layouts, and the cached button and panel shadows.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/widget_pixels.h"
#include "fake_canvas.h"
#include "ui_theme/composite_layer.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/surface_effect.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace zoravi::test;
using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

// Looks among direct children only. The result is null both when there is no such child and when
// the child of that name is some other kind of widget.
CompositeLayer* layer(QWidget* window, bool foreground)
{
    return dynamic_cast<CompositeLayer*>(window->findChild<QWidget*>(
        QLatin1String(foreground ? "websiteForegroundGlaze" : "websiteBackgroundGlaze"), Qt::FindDirectChildrenOnly));
}

// A main window showing a pixmap in a graphics view that is not the canvas (a dialog's preview, say): its pixmap
// items are cut out one by one. The canvas itself is tested with the canvas.
struct ImageWindow {
    QMainWindow window;
    // The window takes ownership of the view as its central widget, and the view owns its scene,
    // so nothing is deleted by hand.
    QGraphicsView* view = new QGraphicsView;
    QRect imageRect;

    ImageWindow()
    {
        window.resize(1000, 700);
        view->setFrameShape(QFrame::NoFrame);
        view->setScene(new QGraphicsScene(view));
        QPixmap pixmap(300, 200);
        pixmap.fill(QColor(0x12, 0x34, 0x56));
        view->scene()->addPixmap(pixmap);
        view->setSceneRect(0, 0, 300, 200);
        window.setCentralWidget(view);
        // No separate install call is made here: the test that uses this window counts on
        // refreshRoles to have put the layers in place.
        refreshRoles(&window);
        window.show();
        // The layout must have run before positions are mapped. The view is larger than the scene
        // and centres it, so the place of the image is known only afterwards.
        QApplication::processEvents();
        // Mapped from scene to viewport to window, because the layers use window coordinates. The
        // view is not scaled, so the image keeps its 300 by 200 pixels.
        const QPoint topLeft = view->viewport()->mapTo(&window, view->mapFromScene(QPointF(0, 0)));
        imageRect = QRect(topLeft, QSize(300, 200));
    }
};

}  // namespace

class CompositeLayerTest : public QObject {
    Q_OBJECT

private:
    // Held as a member so that the settings scope lasts for all tests of the class.
    zoravi::test::ThemeSettingsScope m_theme{ Cyber };

private slots:

    void installedOnceAndKeptInPlace()
    {
        QMainWindow window;
        window.setCentralWidget(new QLabel(QStringLiteral("x")));
        // Installing twice and refreshing the roles afterwards must still leave one layer of each
        // kind.
        installCompositeLayers(&window);
        installCompositeLayers(&window);
        refreshRoles(&window);
        QCOMPARE(window.findChildren<QWidget*>(QStringLiteral("websiteForegroundGlaze")).size(), 1);
        QCOMPARE(window.findChildren<QWidget*>(QStringLiteral("websiteBackgroundGlaze")).size(), 1);
        window.resize(640, 480);
        window.show();
        QCOMPARE(layer(&window, true)->geometry(), window.rect());
        QCOMPARE(layer(&window, false)->geometry(), window.rect());
        // The foreground layer lies over all widgets, so without this attribute it would take
        // their clicks.
        QVERIFY(layer(&window, true)->testAttribute(Qt::WA_TransparentForMouseEvents));
        // A new child goes to the end of the list, which is the top of the stack. The foreground
        // layer has to move back above it, which may take a turn of the event loop, hence the
        // retrying comparison.
        auto* late = new QLabel(&window);
        late->show();
        QTRY_COMPARE(window.children().last(), static_cast<QObject*>(layer(&window, true)));
        window.resize(800, 500);
        QCOMPARE(layer(&window, true)->size(), QSize(800, 500));

        // A direct child of that name, of any kind, keeps the layers out.
        QMainWindow other;
        auto* placeholder = new QWidget(&other);
        placeholder->setObjectName(QStringLiteral("websiteForegroundGlaze"));
        installCompositeLayers(&other);
        // The background layer is checked because the placeholder already holds the foreground
        // name; neither of the pair may be added on its own.
        QVERIFY(!layer(&other, false));
    }

    void glazeNeverCoversPixmapsOfOtherViews()
    {
        ImageWindow w;
        controller()->setTheme(Girl);
        const QImage foreground = renderedWidget(layer(&w.window, true));
        QVERIFY(transparentIn(foreground, w.imageRect));
        // Outside the image the glaze and the decorations are painted.
        QVERIFY(qAlpha(foreground.pixel(200, 140)) > 0);
        // The decoration sits at fractions of the window size, here (263, 102), which is well
        // outside the image.
        const QPoint orb(int(1000 * 0.2631), int(700 * 0.1458));
        QVERIFY(qAlpha(foreground.pixel(orb)) > 150);
        const QImage background = renderedWidget(layer(&w.window, false));
        QVERIFY(qAlpha(background.pixel(w.imageRect.center())) > 0);  // behind the widgets the glaze covers all

        // The whole window, grabbed: the image's pixels are exactly its own.
        const QImage grabbed = w.window.grab().toImage();
        // A foreground layer painting over the image would tint these colours. QRect's bottomRight
        // is the last pixel inside the rectangle, so all three points belong to the image.
        for (const QPoint& p : { w.imageRect.topLeft(), w.imageRect.center(), w.imageRect.bottomRight() })
            QCOMPARE(grabbed.pixelColor(p), QColor(0x12, 0x34, 0x56));

        // With this theme the foreground layer paints nothing. The switch also puts back the theme
        // the class began with.
        controller()->setTheme(Cyber);
        QVERIFY(transparentIn(renderedWidget(layer(&w.window, true)), w.window.rect().adjusted(0, 0, -1, -1)));
    }

    void canvasCutOuts()
    {
        QMainWindow window;
        auto* canvas = new zoravi::Canvas;
        canvas->setFrameShape(QFrame::NoFrame);
        window.setCentralWidget(canvas);
        window.resize(800, 600);
        refreshRoles(&window);
        window.show();
        QApplication::processEvents();
        CompositeLayer* foreground = layer(&window, true);
        const QPoint origin = canvas->viewport()->mapTo(&window, QPoint(0, 0));
        // Despite its name, cutOutPath describes the area that stays painted: a point inside the
        // path gets glaze, and a point missing from it has been cut out.
        const QRect viewport(origin, canvas->viewport()->size());

        // No image: nothing is cut out.
        QVERIFY(foreground->cutOutPath().contains(QPointF(viewport.center())));

        canvas->scene()->setSceneRect(0, 0, 100, 80);
        canvas->setExtent(QRectF(0, 0, 100, 80));
        // The scene is smaller than the viewport and centred in it, so the corner is mapped and
        // not assumed. (50, 40) is the middle of the 100 by 80 image, and (150, 40) lies 50 pixels
        // beyond its right edge.
        const QPoint imageTopLeft = origin + canvas->mapFromScene(QPointF(0, 0));
        QVERIFY(!foreground->cutOutPath().contains(QPointF(imageTopLeft + QPoint(50, 40))));
        QVERIFY(foreground->cutOutPath().contains(QPointF(imageTopLeft + QPoint(150, 40))));

        canvas->setRepeatMode(3);  // unbounded: the whole viewport
        QVERIFY(!foreground->cutOutPath().contains(QPointF(viewport.topLeft() + QPoint(3, 3))));
        // The second condition covers a viewport reaching to within a few pixels of the window's
        // bottom, where a point 5 further down may be outside the window.
        QVERIFY(foreground->cutOutPath().contains(QPointF(viewport.bottomRight() + QPoint(5, 5)))
                || viewport.bottomRight().y() >= window.height() - 6);

        // A canvas that is not visible leaves no hole, even though its extent and repeat mode are
        // still set.
        canvas->hide();
        QVERIFY(foreground->cutOutPath().contains(QPointF(viewport.center())));
    }

    void buttonShadowsAreCachedPerSignature()
    {
        QMainWindow window;
        auto* host = new QWidget;
        window.setCentralWidget(host);
        window.resize(600, 400);
        auto* first = new QPushButton(host);
        auto* second = new QPushButton(host);
        auto* hidden = new QPushButton(host);
        first->setGeometry(50, 50, 100, 30);
        second->setGeometry(250, 50, 100, 30);
        hidden->setGeometry(50, 200, 100, 30);
        installCompositeLayers(&window);
        window.show();
        const QString shadow = QStringLiteral("rgba(0, 0, 0, 0.6) 0px 6px 8px 0px");
        for (QPushButton* button : { first, second, hidden })
            applySurfaceEffect(button, shadow, 12, 2, 1);
        // Hidden only after its effect is set, so the missing shadow below is due to visibility
        // and not to a missing effect.
        hidden->hide();
        CompositeLayer* foreground = layer(&window, true);
        // The cache follows what was painted, so the layer is rendered before each count. Both
        // visible buttons have the same size and effect and share one entry.
        QImage image = renderedWidget(foreground);
        QCOMPARE(foreground->cachedOuterShadowCount(), 1);
        // The buttons are 30 high, so y = 33 is 3 pixels below the bottom edge, within reach of a
        // shadow moved down by 6.
        const QPoint firstBelow = first->mapTo(&window, QPoint(50, 33));
        const QPoint hiddenBelow = hidden->mapTo(&window, QPoint(50, 33));
        QVERIFY(qAlpha(image.pixel(firstBelow)) > 0);
        QCOMPARE(qAlpha(image.pixel(hiddenBelow)), 0);

        applySurfaceEffect(second, QStringLiteral("rgba(0, 0, 0, 0.6) 0px 2px 4px 0px"), 12, 2, 1);
        image = renderedWidget(foreground);
        QCOMPARE(foreground->cachedOuterShadowCount(), 2);
        // Entries that no button uses any more must go with the next painting, or the cache would
        // grow with each change of style.
        applySurfaceEffect(second, QStringLiteral("none"), 12, 2, 1);
        applySurfaceEffect(first, QStringLiteral("none"), 12, 2, 1);
        image = renderedWidget(foreground);
        QCOMPARE(foreground->cachedOuterShadowCount(), 0);
        QCOMPARE(qAlpha(image.pixel(firstBelow)), 0);
    }

    void railAndPanelShadows()
    {
        QMainWindow window;
        auto* host = new QWidget;
        window.setCentralWidget(host);
        window.resize(600, 500);
        auto* rail = new QWidget(host);
        // The object name alone earns this panel its shadow; no surface effect is applied to it.
        rail->setObjectName(QStringLiteral("workflowRail"));
        rail->setGeometry(40, 40, 80, 300);
        installCompositeLayers(&window);
        window.show();
        // Panel shadows belong to the background layer, behind the widgets, while the button
        // shadows above are painted by the foreground one.
        CompositeLayer* background = layer(&window, false);
        // The rail is 300 high, so y = 304 is 4 pixels below its bottom edge, halfway along its
        // width.
        const QPoint below = rail->mapTo(&window, QPoint(40, 304));
        QVERIFY(qAlpha(renderedWidget(background).pixel(below)) > 0);
        rail->hide();
        QCOMPARE(qAlpha(renderedWidget(background).pixel(below)), 0);
    }
};

ZORAVI_TEST_MAIN(CompositeLayerTest)
#include "tst_composite_layer.moc"
