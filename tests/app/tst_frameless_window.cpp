// The frame rules of a frameless window as case tables (resize zones, caption test, track sizes), the deferred
// comfortable restore, maximise toggling and the frameless set-up.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "app/frameless_window.h"
#include "app/title_bar.h"
#include "ui_theme/controller.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QToolButton>

using namespace zoravi;

// QTest keeps column values in QVariant, so the optional has to be a registered metatype before
// addColumn and QFETCH can name it. An empty optional is a row's way of expecting no resize zone.
Q_DECLARE_METATYPE(std::optional<zoravi::FrameArea>)

class FramelessWindowTest : public QObject {
    Q_OBJECT

private:
    // A member rather than a local, so it spans every test function run on this object.
    zoravi::test::ThemeSettingsScope m_theme;

private slots:

    // Points and sizes share one pixel unit, counted from the window's top-left corner. With an 8
    // px frame on a 1000 x 700 window the right strip starts at 992 and the bottom one at 692, so
    // 995 and 696 fall inside them.
    void resizeZones_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("frame");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<std::optional<FrameArea>>("area");
        const QSize normal(1000, 700);
        // At 100 %: frame 4 + padded border 4 = 8 px; corner zone 32.
        QTest::newRow("2 px inside top-left") << QPoint(2, 2) << normal << 8 << 1.0 << std::optional(FrameArea::TopLeft);
        QTest::newRow("left edge half way") << QPoint(2, 350) << normal << 8 << 1.0 << std::optional(FrameArea::Left);
        QTest::newRow("right edge") << QPoint(995, 350) << normal << 8 << 1.0 << std::optional(FrameArea::Right);
        QTest::newRow("top edge") << QPoint(500, 3) << normal << 8 << 1.0 << std::optional(FrameArea::Top);
        QTest::newRow("bottom edge") << QPoint(500, 696) << normal << 8 << 1.0 << std::optional(FrameArea::Bottom);
        // 15 px from the right side and 10 px from the bottom: outside both 8 px strips but within
        // the 32 px corner zone, so only the corner rule can claim this point.
        QTest::newRow("bottom-right corner zone") << QPoint(985, 690) << normal << 8 << 1.0
                                                  << std::optional(FrameArea::BottomRight);
        QTest::newRow("top-right along the curve") << QPoint(990, 15) << normal << 8 << 1.0
                                                   << std::optional(FrameArea::TopRight);
        // Also within 32 px of both sides, yet no area is expected: the corner zone follows the
        // curve and does not fill its square.
        QTest::newRow("inside the rounded corner") << QPoint(20, 20) << normal << 8 << 1.0 << std::optional<FrameArea>();
        QTest::newRow("client area") << QPoint(500, 350) << normal << 8 << 1.0 << std::optional<FrameArea>();
        // At 150 %: corner zone 48 device px, frame from the 144-dpi metrics (here 6 + 6).
        QTest::newRow("150 % corner") << QPoint(5, 40) << QSize(1500, 1050) << 12 << 1.5 << std::optional(FrameArea::TopLeft);
        // The zone scales with the ratio, 32 * 1.5 = 48. At y = 500 the point is far below it, so
        // x = 5 within the 12 px frame means the plain left edge.
        QTest::newRow("150 % edge") << QPoint(5, 500) << QSize(1500, 1050) << 12 << 1.5 << std::optional(FrameArea::Left);
        QTest::newRow("150 % beyond the zone") << QPoint(20, 49) << QSize(1500, 1050) << 12 << 1.5 << std::optional<FrameArea>();
        // A frame as thick as the zone leaves whole square corners.
        QTest::newRow("square corner") << QPoint(31, 31) << normal << 32 << 1.0 << std::optional(FrameArea::TopLeft);
    }
    void resizeZones()
    {
        QFETCH(QPoint, point);
        QFETCH(QSize, size);
        QFETCH(int, frame);
        QFETCH(double, ratio);
        QFETCH(std::optional<FrameArea>, area);
        // The one frame value serves as both the horizontal and the vertical thickness.
        QCOMPARE(frameResizeArea(point, size, frame, frame, ratio), area);
    }

    void captionTest()
    {
        QMainWindow window;
        window.resize(900, 600);
        TitleBar* bar = installTitleBar(&window);
        window.setCentralWidget(new QLabel(QStringLiteral("内容")));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        // captionArea is given points in window coordinates, so each widget's centre is mapped
        // first. The window must be exposed by then, because the layout places the children only
        // when it is shown.
        const auto centreOf = [&window](QWidget* widget) {
            return widget->mapTo(&window, widget->rect().center());
        };
        QCOMPARE(captionArea(bar, centreOf(bar->findChild<QLabel*>(QStringLiteral("titleBarTitle")))), FrameArea::Caption);
        QCOMPARE(captionArea(bar, centreOf(bar->findChild<QLabel*>(QStringLiteral("titleBarLogo")))), FrameArea::Caption);
        QCOMPARE(captionArea(bar, bar->mapTo(&window, QPoint(500, 26))), FrameArea::Caption);
        // The button must count as client area although it sits on the bar, or its clicks would be
        // taken as a drag of the window.
        QCOMPARE(captionArea(bar, centreOf(bar->findChild<QToolButton*>(QStringLiteral("closeButton")))), FrameArea::Client);
        QCOMPARE(captionArea(bar, centreOf(window.centralWidget())), FrameArea::Client);
        QCOMPARE(captionArea(nullptr, QPoint(5, 5)), FrameArea::Client);
    }

    void trackSizes()
    {
        // Logical sizes become device pixels: 640 * 1.25 = 800 and 420 * 1.25 = 525.
        QCOMPARE(minimumTrackSize(QSize(640, 420), 1.25), std::optional(QSize(800, 525)));
        QCOMPARE(minimumTrackSize(QSize(640, 420), 1.0), std::optional(QSize(640, 420)));
        // One negative dimension is enough to give no minimum at all.
        QCOMPARE(minimumTrackSize(QSize(-1, 420), 1.0), std::optional<QSize>());
        // A secondary monitor to the right with a taskbar at its bottom.
        const MaximizedBounds bounds = maximizedBounds(QRect(1920, 0, 2560, 1400), QRect(1920, 0, 2560, 1440));
        QCOMPARE(bounds.size, QSize(2560, 1400));
        // The position is relative to the monitor's own origin, not the desktop's: 1920 - 1920 =
        // 0. With a 40 px bar at the top it becomes (0, 40).
        QCOMPARE(bounds.position, QPoint(0, 0));
        QCOMPARE(maximizedBounds(QRect(0, 40, 1920, 1040), QRect(0, 0, 1920, 1080)).position, QPoint(0, 40));
    }

    void comfortableRestoreHappensOnce()
    {
        QWidget window;
        window.setGeometry(10, 10, 200, 100);
        int placements = 0;
        scheduleComfortableRestore(&window);
        QVERIFY(window.property("comfortableRestorePending").toBool());
        // Asked again while the first request is still pending; this must not queue a second
        // placement.
        scheduleComfortableRestore(&window);
        // Installed after the initial setGeometry, so only moves made from here on are counted.
        window.installEventFilter(this);
        connect(this, &FramelessWindowTest::moved, this, [&placements] { ++placements; });
        QTRY_VERIFY(!window.property("comfortableRestorePending").toBool());
        QCOMPARE(window.geometry(), comfortableGeometry(window.screen()->availableGeometry()));
        QVERIFY(placements <= 1);
    }

    void maximiseToggle()
    {
        QWidget window;
        window.resize(300, 200);
        window.show();
        toggleMaximized(&window);
        QTRY_VERIFY(window.isMaximized());
        toggleMaximized(&window);
        QTRY_VERIFY(!window.isMaximized());
        minimizeWindow(&window);
        QTRY_VERIFY(window.isMinimized());
    }

    void framelessSetUp()
    {
        QWidget window;
        ui_theme::makeFrameless(&window);
        QVERIFY(window.property("smoothWindowContour").toBool());
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        // Qt switches this attribute on together with WA_TranslucentBackground, so makeFrameless
        // has to clear it after setting the other.
        QVERIFY(!window.testAttribute(Qt::WA_NoSystemBackground));
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window.findChild<QObject*>(QStringLiteral("roundedWindowShadowController")));
    }

signals:
    void moved();

protected:
    // Turns the watched window's move events into the signal that comfortableRestoreHappensOnce
    // counts. Returning false lets each event go on to the window.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Move)
            emit moved();
        return false;
    }
};

ZORAVI_TEST_MAIN(FramelessWindowTest)
#include "tst_frameless_window.moc"
