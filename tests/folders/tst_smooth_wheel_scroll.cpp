/*
 * Feeds hand-made wheel and mouse events to a SmoothWheelScroll filter and reads the result from
 * the list's scroll bar. Each test builds a fresh ScrolledList, sends events, then uses movedPast
 * to catch the motion midway or settled to read where it ends. End positions are compared exactly,
 * as notch plus glide in pixels, while positions during the motion are only checked against a
 * range because they depend on timing.
 */
#include "folders/smooth_wheel_scroll.h"
#include "support/test_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

using namespace zoravi;

namespace {

struct ScrolledList {
    QListWidget list;
    SmoothWheelScroll* filter;

    ScrolledList(int notch, int glide, double speed)
    {
        // Makes one unit of the bar one pixel, so bar values compare directly with notch and
        // glide.
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list.resize(200, 300);
        for (int i = 0; i < 400; ++i)
            list.addItem(QStringLiteral("row %1").arg(i));
        filter = new SmoothWheelScroll(&list, notch, glide, speed);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list, zoravi::test::HangGuardMs));
        // Ensures enough room that only the tests that go to an edge on purpose are cut short by
        // one.
        QVERIFY(bar()->maximum() > 2000);
    }
    QScrollBar* bar() const { return list.verticalScrollBar(); }

    // The filter's answer for one wheel event on the viewport.
    bool wheel(int dy, QPoint pixelDelta = QPoint(), int dx = 0)
    {
        const QPointF at(50, 50);
        // A negative dy scrolls down, and 120 is one notch of a standard wheel.
        QWheelEvent event(at, list.viewport()->mapToGlobal(at), pixelDelta, QPoint(dx, dy), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // Calling the filter directly exposes its answer and keeps the event from the list, so any
        // movement comes from the filter alone.
        return filter->eventFilter(list.viewport(), &event);
    }
    // Waits, in small steps, until the value has moved past `value`.
    int movedPast(int value)
    {
        QElapsedTimer clock;
        clock.start();
        // Works for downward motion only. If nothing moves, the guard ends the loop and the
        // unchanged value fails the caller's check.
        while (bar()->value() <= value && clock.elapsed() < zoravi::test::HangGuardMs)
            QTest::qWait(1);
        return bar()->value();
    }
    // Waits until the value has stayed put for a while (animations end well within that).
    int settled()
    {
        int last = bar()->value();
        // Ten unchanged readings in a row, about 400 ms, count as settled; any change starts the
        // count again.
        for (int quiet = 0; quiet < 10;) {
            QTest::qWait(40);
            quiet = bar()->value() == last ? quiet + 1 : 0;
            last = bar()->value();
        }
        return last;
    }
};

}  // namespace

class TestSmoothWheelScroll : public QObject {
    Q_OBJECT

private slots:
    void oneNotchScrollsNotchPlusGlide_data()
    {
        QTest::addColumn<int>("notch");
        QTest::addColumn<int>("glide");
        QTest::addColumn<double>("speed");
        QTest::newRow("folder tree") << 64 << 8 << 1.6;
        QTest::newRow("file lists") << 216 << 36 << 1.8;
    }
    void oneNotchScrollsNotchPlusGlide()
    {
        QFETCH(int, notch);
        QFETCH(int, glide);
        QFETCH(double, speed);
        ScrolledList view(notch, glide, speed);
        QCOMPARE(view.bar()->singleStep(), 28);
        QVERIFY(view.wheel(-120));
        const int midway = view.movedPast(0);
        QVERIFY(midway > 0 && midway < notch);  // moving, not jumping
        // 64 + 8 = 72 for the first row, 216 + 36 = 252 for the second.
        QCOMPARE(view.settled(), notch + glide);

        QVERIFY(view.wheel(120));
        QCOMPARE(view.settled(), 0);  // back up the notch; no room for a glide at the top
    }

    void fastWheelNeverLeadsByMoreThanOneNotch()
    {
        ScrolledList view(64, 8, 1.6);
        // No event loop runs between the events, so the bar has not moved yet. Five notches ask
        // for 320 pixels, but the target stays one notch ahead: 64, plus the glide of 8, gives 72.
        for (int i = 0; i < 5; ++i)
            QVERIFY(view.wheel(-120));
        QCOMPARE(view.settled(), 72);
    }

    void smallDeltasAccumulate()
    {
        ScrolledList view(64, 8, 1.6);
        QVERIFY(view.wheel(-10));  // 5.33 pixels: 5 now, the fraction carried
        QCOMPARE(view.settled(), 5 + 8);
        view.bar()->setValue(0);
        // Twelve steps of 10 make one notch of 120. Carrying the fractions gives 12 x 5.33 = 64
        // pixels; dropping them would give only 60.
        for (int i = 0; i < 12; ++i)
            QVERIFY(view.wheel(-10));
        QCOMPARE(view.settled(), 64 + 8);
    }

    void edgesCutTheMotion()
    {
        ScrolledList view(64, 8, 1.6);
        const int maximum = view.bar()->maximum();
        view.bar()->setValue(maximum);
        QVERIFY(view.wheel(-120));  // consumed, nothing moves
        QCOMPARE(view.settled(), maximum);

        view.bar()->setValue(maximum - 70);
        QVERIFY(view.wheel(-120));  // 64 down, then only 6 of room for the glide
        QCOMPARE(view.settled(), maximum);
    }

    void reversingTurnsAtOnce()
    {
        ScrolledList view(64, 8, 1.6);
        view.bar()->setValue(500);
        QVERIFY(view.wheel(-120));
        QVERIFY(view.movedPast(500) > 500);
        QVERIFY(view.wheel(120));
        // The first notch aimed at 564, so the way back is 564 - 64 - 8 = 492, wherever the turn
        // caught the list. Counting from the position at the turn would give a different end each
        // time.
        QCOMPARE(view.settled(), 500 - 8);
    }

    void pressOnTheBarStops()
    {
        ScrolledList view(216, 36, 1.8);
        QVERIFY(view.wheel(-120));
        QVERIFY(view.movedPast(0) > 0);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), view.bar()->mapToGlobal(QPointF(2, 2)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QVERIFY(!view.filter->eventFilter(view.bar(), &press));  // the press still reaches the bar
        const int stopped = view.bar()->value();
        // Below 216 means that the press caught the motion before the notch was done, so the next
        // check also shows that neither the rest nor the glide follows.
        QVERIFY(stopped > 0 && stopped < 216);
        QCOMPARE(view.settled(), stopped);
    }

    void otherWheelsAreLeftToTheView()
    {
        ScrolledList view(64, 8, 1.6);
        QVERIFY(!view.wheel(-120, QPoint(0, -30)));  // touchpad: pixel delta
        QVERIFY(!view.wheel(0, QPoint(), -120));     // horizontal only
        // The events never reached the list, so 0 shows that the filter began no motion of its
        // own.
        QCOMPARE(view.settled(), 0);
    }
};

ZORAVI_TEST_MAIN(TestSmoothWheelScroll)
#include "tst_smooth_wheel_scroll.moc"
