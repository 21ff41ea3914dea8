// Window styling: the theme hook's sheets, one workspace shell, card and empty state per main window, the rounded
// display clip, the empty state over the canvas, the window shadow surface and the clearing outside the outline.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "fake_canvas.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsRectItem>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QVBoxLayout>
#include <QTest>

using namespace zoravi;
using namespace zoravi::ui_theme;

namespace {

// Runs the window styling functions on real widgets and checks the outcome by object name, style
// sheet text, mask or single pixels. Effects that arrive through the event loop are awaited with
// the QTRY macros, while plain checks demand a result at once. The shadow is a separate top-level
// widget and not a child of the styled window, so shadowSurface searches the application's
// top-level widgets and returns null when there is none. The tests share one theme setting, which
// starts as Cyber.
QWidget* shadowSurface()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("windowRoundedShadow"))
            return widget;
    }
    return nullptr;
}

}  // namespace

class WindowStyleTest : public QObject {
    Q_OBJECT

private:
    // Held as long as the test object, so a test that switches the theme has to put Cyber back:
    // dialogsGetOnlyTheHook compares against the Cyber sheets.
    zoravi::test::ThemeSettingsScope m_theme{ Cyber };

private slots:

    void mainWindowGetsOneShell()
    {
        QMainWindow window;
        auto* canvas = new zoravi::Canvas;
        window.setCentralWidget(canvas);
        styleWindow(&window);
        // The second call on the same window must find the existing shell, card and empty state
        // and add no others, which the three counts check.
        styleWindow(&window);
        QCOMPARE(window.findChildren<QFrame*>(QStringLiteral("workspaceShell")).size(), 1);
        QCOMPARE(window.findChildren<QFrame*>(QStringLiteral("workspaceCard")).size(), 1);
        QCOMPARE(window.findChildren<QWidget*>(QStringLiteral("workspaceEmptyState")).size(), 1);
        QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("workspaceShell"));
        // The canvas is no longer the central widget itself: the shell took that place and the
        // canvas was moved into the card.
        QCOMPARE(canvas->parentWidget()->objectName(), QStringLiteral("workspaceCard"));
        QCOMPARE(window.centralWidget()->layout()->contentsMargins(), QMargins(2, 8, 6, 8));
        // The window's own sheet, then (again after the second call's sheet) the rules of its "page" role.
        QVERIFY(window.styleSheet().startsWith(mainWindowStyleSheet(Cyber) + titleBarStyleSheet(Cyber)));
        QTRY_VERIFY(window.styleSheet().contains(QLatin1String("[websiteRole=\"page\"]{background:")));
        QCOMPARE(window.findChild<QWidget*>(QStringLiteral("workspaceCard"))->property("websiteRole").toString(),
                 QStringLiteral("display"));
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("websiteForegroundGlaze")));
        // Switching the theme must restyle a window that is already styled, without another
        // styleWindow call. The checks that follow do not wait, so the new sheet, the role rules
        // and the palette have to be in place when setTheme returns.
        controller()->setTheme(Light);
        QVERIFY(window.styleSheet().startsWith(mainWindowStyleSheet(Light) + titleBarStyleSheet(Light)));
        QVERIFY(window.styleSheet().contains(QLatin1String("[websiteRole=\"page\"]{background:")));
        QCOMPARE(window.palette().color(QPalette::Window), QColor::fromString(colors(Light).window));
        controller()->setTheme(Cyber);
        QVERIFY(!window.property("smoothWindowContour").toBool());  // the system frame stays here
    }

    // A plain QWidget with its own layout gets the sheets but no shell, so its content is not
    // moved into another parent.
    void dialogsGetOnlyTheHook()
    {
        QWidget dialog;
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QStringLiteral("预览")));
        styleWindow(&dialog);
        QVERIFY(!dialog.findChild<QFrame*>(QStringLiteral("workspaceShell")));
        QVERIFY(dialog.styleSheet().startsWith(mainWindowStyleSheet(Cyber) + titleBarStyleSheet(Cyber)));
    }

    void displayClip_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("outside");
        QTest::addColumn<QPoint>("inside");
        // Both points lie on the diagonal from the top left corner. On a quarter circle of radius
        // r the arc crosses that diagonal about 0.29r from the corner, so (2, 2) outside and (7,
        // 7) inside allow a radius of roughly 7 to 24, and the wide row one of roughly 14 to 27.
        QTest::newRow("narrow") << QSize(40, 100) << QPoint(2, 2) << QPoint(7, 7);
        QTest::newRow("wide") << QSize(300, 200) << QPoint(4, 4) << QPoint(8, 8);
    }
    void displayClip()
    {
        QFETCH(QSize, size);
        QFETCH(QPoint, outside);
        QFETCH(QPoint, inside);
        QMainWindow window;
        auto* central = new QWidget;
        window.setCentralWidget(central);
        styleWindow(&window);
        // The size is set after styling, so the mask has to follow the resize. It is read only
        // once the central widget has reached that size.
        central->setFixedSize(size);
        window.show();
        QTRY_COMPARE(central->size(), size);
        const QRegion mask = central->mask();
        QVERIFY(!mask.contains(outside));
        QVERIFY(mask.contains(inside));
        QVERIFY(mask.contains(QPoint(size.width() / 2, size.height() / 2)));
        // The central widget is no canvas here, so there is no scene to report on and no empty
        // state is made.
        QVERIFY(!window.findChild<QWidget*>(QStringLiteral("workspaceEmptyState")));
    }

    void emptyStateFollowsTheScene()
    {
        QMainWindow window;
        auto* canvas = new zoravi::Canvas;
        window.setCentralWidget(canvas);
        window.resize(900, 600);
        styleWindow(&window);
        window.show();
        QWidget* state = window.findChild<QWidget*>(QStringLiteral("workspaceEmptyState"));
        QVERIFY(state->isVisible());
        // The state lies over the canvas, so clicks and drops have to pass through it to the
        // canvas.
        QVERIFY(state->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(state->size(), QSize(380, 220));
        QCOMPARE(state->findChild<QLabel*>(QStringLiteral("workspaceEmptyHint"))->text(),
                 QStringLiteral("打开或拖入图片，开始你的创作\nCtrl+O 打开图片  ·  Ctrl+V 粘贴"));
        QVERIFY(!state->findChildren<QLabel*>().first()->pixmap().isNull());

        // The scene is changed directly, with no call to the styling code, so the state has to
        // notice both the first item and the clearing by itself.
        canvas->scene()->addRect(0, 0, 10, 10);
        QTRY_VERIFY(!state->isVisible());
        canvas->scene()->clear();
        QTRY_VERIFY(state->isVisible());

        // The viewport is smaller than the 380 by 220 state, so the centred position is negative:
        // (301 - 380) / 2 = -39.5 and (201 - 220) / 2 = -9.5. The odd sizes pin the rounding
        // towards zero, to -39 and -9; rounding down would give -40 and -10.
        canvas->viewport()->resize(301, 201);
        QCOMPARE(state->pos(), QPoint(-39, -9));
    }

    void windowShadowFollowsTheWindow()
    {
        QWidget window;
        window.setGeometry(200, 150, 400, 300);
        installWindowShadow(&window);
        installWindowShadow(&window);
        QCOMPARE(window.findChildren<QObject*>(QStringLiteral("roundedWindowShadowController")).size(), 1);
        QVERIFY(!shadowSurface() || !shadowSurface()->isVisible());
        window.show();
        QTRY_VERIFY(shadowSurface() && shadowSurface()->isVisible());
        QWidget* surface = shadowSurface();
        // The surface is a top-level window of its own. With this attribute set it could keep the
        // application running after the last real window has closed.
        QVERIFY(!surface->testAttribute(Qt::WA_QuitOnClose));
        // A margin of 40 on each side turns the window at (200, 150) sized 400 by 300 into a
        // surface at (160, 110) sized 480 by 380.
        QTRY_COMPARE(surface->geometry(), window.geometry().adjusted(-40, -40, 40, 40));
        window.move(260, 170);
        QTRY_COMPARE(surface->geometry(), window.geometry().adjusted(-40, -40, 40, 40));

        // The shadow: clear under the window, soft below its bottom edge, nothing at the far corners.
        const QImage image = surface->grab().toImage();
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 0);
        // Inside the surface the window covers rows 40 to 339, so row 346 lies just below its
        // bottom edge.
        QVERIFY(qAlpha(image.pixel(image.width() / 2, 40 + 300 + 6)) > 20);
        QCOMPARE(qAlpha(image.pixel(1, 1)), 0);

        window.showMaximized();
        QTRY_VERIFY(!surface->isVisible());
        window.showNormal();
        QTRY_VERIFY(surface->isVisible());
        window.hide();
        QTRY_VERIFY(!surface->isVisible());
    }

    void contourClearing()
    {
        QWidget window;
        window.resize(200, 100);
        QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
        const auto paint = [&] {
            // Each run starts from a fully opaque image, so a transparent pixel can only come from
            // the call in that run.
            image.fill(Qt::red);
            QPainter painter(&image);
            eraseOutsideWindowContour(painter, &window);
        };
        paint();
        QCOMPARE(qAlpha(image.pixel(0, 0)), 255);  // no contour property: untouched
        window.setProperty("smoothWindowContour", true);
        paint();
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(199, 99)), 0);
        QCOMPARE(qAlpha(image.pixel(100, 50)), 255);
        // The middle of the top edge stays opaque: only the corners are cut, not the whole outer
        // row.
        QCOMPARE(qAlpha(image.pixel(100, 0)), 255);
    }
};

ZORAVI_TEST_MAIN(WindowStyleTest)
#include "tst_window_style.moc"
