// The selection overlay: mapping to screenshot pixels, the drag with its minimum size and clipping, the image and
// position it hands on, the clipboard copy that outlives the overlay, Escape, and what it paints.
#include "app/screenshot_selection.h"
#include "support/coordinate_pattern.h"
#include "support/test_main.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;

namespace {

// Drives the selection overlay with simulated mouse and key events and compares what it hands on
// with a patterned screenshot, so that a crop from the wrong place shows up as a pixel difference.
// Overlays expected to close themselves are created with new and watched through a QPointer; tests
// that only inspect one keep it on the stack. The clipboard is shared by the whole process, so the
// tests that read it first put a known text there. A selection passes through three coordinate
// systems: overlay pixels for the mouse, device pixels for the image and screen coordinates for
// the position.
QPixmap patternScreenshot(QSize pixels, double ratio)
{
    QPixmap pixmap = QPixmap::fromImage(test::coordinatePattern(pixels));
    // The size given is in device pixels, and the ratio only changes how large the pixmap counts
    // as: 600 x 450 at 1.5 covers an overlay of 400 x 300.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Both points are in widget coordinates. The moves pass through the midpoint, so the overlay sees
// a drag in progress before the end point, and the release repeats that end point.
void drag(QWidget* widget, QPoint from, QPoint to)
{
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    QTest::mouseMove(widget, (from + to) / 2);
    QTest::mouseMove(widget, to);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to);
}

}  // namespace

class ScreenshotSelectionTest : public QObject {
    Q_OBJECT

private slots:
    void sourceRect_data()
    {
        QTest::addColumn<QSize>("overlay");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("ratio 1") << QSize(400, 300) << QSize(400, 300) << QRect(10, 20, 30, 40)
                                 << QRect(10, 20, 30, 40);
        // Both edges are scaled and the size is their difference: 10 x 1.5 = 15 and (10 + 100) x
        // 1.5 = 165, which leaves 150.
        QTest::newRow("ratio 1.5") << QSize(400, 300) << QSize(600, 450) << QRect(10, 10, 100, 100)
                                   << QRect(15, 15, 150, 150);
        // 1 x 1.5 = 1.5 rounds away from zero to 2; (1 + 1) x 1.5 = 3.
        QTest::newRow("half pixels round up") << QSize(400, 300) << QSize(600, 450) << QRect(1, 1, 1, 1)
                                              << QRect(2, 2, 1, 1);
        // Edges are rounded one by one, not the size: across, 1.25 gives 1 and 3.75 gives 4, so 3
        // wide; down, 2.5 gives 3 and 6.25 gives 6, so 3 high. Rounding the width 2 x 1.25 = 2.5
        // alone would hide a shifted edge.
        QTest::newRow("ratio 1.25") << QSize(400, 300) << QSize(500, 375) << QRect(1, 2, 2, 3)
                                    << QRect(1, 3, 3, 3);
        // 37 x 246 / 148 is exactly 61.5; through the rounded ratio 246 / 148 it falls just short of it.
        QTest::newRow("exact half, inexact ratio") << QSize(148, 100) << QSize(246, 100) << QRect(37, 0, 10, 10)
                                                   << QRect(62, 0, 16, 10);
        // The horizontal factor is 2 and the vertical one is 1, so a single factor for both axes
        // would fail here.
        QTest::newRow("different ratios per axis") << QSize(400, 300) << QSize(800, 300) << QRect(5, 5, 10, 10)
                                                   << QRect(10, 5, 20, 10);
        // The far edges land at 410 x 1.5 = 615 and 310 x 1.5 = 465 and are cut to 600 and 450;
        // the near edges stay at 585 and 435, which leaves 15 each way.
        QTest::newRow("clamped at the far edges") << QSize(400, 300) << QSize(600, 450) << QRect(390, 290, 20, 20)
                                                  << QRect(585, 435, 15, 15);
        // The near edges move from -5 to 0 while the far ones stay at 15, so the size shrinks from
        // 20 to 15 instead of the rectangle being shifted.
        QTest::newRow("clamped at the near edges") << QSize(400, 300) << QSize(400, 300) << QRect(-5, -5, 20, 20)
                                                   << QRect(0, 0, 15, 15);
    }

    void sourceRect()
    {
        QFETCH(QSize, overlay);
        QFETCH(QSize, pixels);
        QFETCH(QRect, rect);
        QFETCH(QRect, expected);
        QPixmap screenshot(pixels);
        // The ratio is taken from the widths alone. In the row with different ratios per axis it
        // is therefore wrong for the height, and the expected result can only come from the two
        // sizes.
        screenshot.setDevicePixelRatio(double(pixels.width()) / overlay.width());
        ScreenshotSelection selection(screenshot, QRect(QPoint(0, 0), overlay));
        QCOMPARE(selection.sourceRect(rect), expected);
    }

    void finishedDrag_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<QRect>("selection");  // in overlay coordinates; empty: dropped
        QTest::newRow("plain click") << 1.0 << QPoint(50, 50) << QPoint(50, 50) << QRect();
        // Both end points count: 50 to 51 is 2 pixels wide and 50 to 90 is 41 high. One short side
        // is enough to drop the drag.
        QTest::newRow("two pixels wide") << 1.0 << QPoint(50, 50) << QPoint(51, 90) << QRect();
        QTest::newRow("two pixels high") << 1.0 << QPoint(50, 50) << QPoint(90, 51) << QRect();
        QTest::newRow("three by three") << 1.0 << QPoint(50, 50) << QPoint(52, 52) << QRect(50, 50, 3, 3);
        // QRect::normalized() leaves out both corner points of a reversed rectangle.
        QTest::newRow("bottom-right to top-left") << 1.0 << QPoint(200, 150) << QPoint(100, 100)
                                                  << QRect(101, 101, 99, 49);
        // The overlay is 400 x 300, so from (350, 250) only columns 350 to 399 and rows 250 to 299
        // remain, 50 each way.
        QTest::newRow("leaves the overlay") << 1.0 << QPoint(350, 250) << QPoint(520, 410)
                                            << QRect(350, 250, 50, 50);
        QTest::newRow("ratio 1.5") << 1.5 << QPoint(10, 10) << QPoint(109, 109) << QRect(10, 10, 100, 100);
        QTest::newRow("ratio 2") << 2.0 << QPoint(7, 3) << QPoint(26, 12) << QRect(7, 3, 20, 10);
    }

    void finishedDrag()
    {
        QFETCH(double, ratio);
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QRect, selection);
        const QRect screen(300, 200, 400, 300);  // a second screen right of and below the first
        const QSize pixels(qRound(400 * ratio), qRound(300 * ratio));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        // The finished overlay deletes itself, so it must live on the heap; the QPointer turns
        // null when that has happened.
        QPointer<ScreenshotSelection> overlay = new ScreenshotSelection(patternScreenshot(pixels, ratio), screen);
        QCOMPARE(overlay->geometry(), screen);
        QSignalSpy spy(overlay.data(), &ScreenshotSelection::selected);
        overlay->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay, zoravi::test::HangGuardMs));
        drag(overlay, from, to);

        if (selection.isEmpty()) {
            // Too small: dropped, and the overlay waits for another drag.
            QCOMPARE(spy.count(), 0);
            // Gives a delayed close or clipboard copy time to happen before the checks that
            // neither did.
            QTest::qWait(20);
            QVERIFY(overlay && overlay->isVisible());
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
            drag(overlay, QPoint(10, 10), QPoint(40, 40));
            QCOMPARE(spy.count(), 1);
            QTRY_VERIFY(!overlay);
            return;
        }

        QCOMPARE(spy.count(), 1);
        // The spy keeps its own copies of the signal's arguments, so image and position stay
        // usable after the overlay is gone.
        const auto image = spy.at(0).at(0).value<QPixmap>();
        const auto position = spy.at(0).at(1).value<QPoint>();
        // The position is in screen coordinates: a selection at (350, 250) on the screen at (300,
        // 200) is reported at (650, 450).
        QCOMPARE(position, screen.topLeft() + selection.topLeft());
        QCOMPARE(image.devicePixelRatio(), ratio);
        QCOMPARE(image.deviceIndependentSize(), QSizeF(selection.size()));
        // The pattern is compared from the crop's origin in device pixels; at ratio 2 a selection
        // at (7, 3) starts at (14, 6).
        const QPoint origin(qRound(selection.left() * ratio), qRound(selection.top() * ratio));
        QCOMPARE(test::patternDifference(image.toImage(), origin), QString());
        // The overlay is gone before the clipboard copy runs; the copy still arrives.
        QTRY_VERIFY(!overlay);
        // The text set at the start holds no image, so this cannot succeed before the copy has
        // replaced it.
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasImage());
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), image.size());
        QCOMPARE(test::patternDifference(copied, origin), QString());
    }

    void escapeCancels_data()
    {
        QTest::addColumn<bool>("dragging");
        QTest::newRow("idle") << false;
        QTest::newRow("during a drag") << true;
    }

    void escapeCancels()
    {
        QFETCH(bool, dragging);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QPointer<ScreenshotSelection> overlay =
            new ScreenshotSelection(patternScreenshot(QSize(400, 300), 1.0), QRect(0, 0, 400, 300));
        QSignalSpy spy(overlay.data(), &ScreenshotSelection::selected);
        overlay->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay, zoravi::test::HangGuardMs));
        if (dragging) {
            // The button is never released, so Escape arrives while the drag is still open.
            QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(10, 10));
            QTest::mouseMove(overlay, QPoint(100, 100));
        }
        QTest::keyClick(overlay, Qt::Key_Escape);
        QTRY_VERIFY(!overlay);
        QCOMPARE(spy.count(), 0);
        // A copy that was wrongly scheduled would come after the close, so the clipboard is read
        // only after a short wait.
        QTest::qWait(20);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    }

    void otherButtonsDoNotSelect()
    {
        ScreenshotSelection overlay(patternScreenshot(QSize(400, 300), 1.0), QRect(0, 0, 400, 300));
        // The overlay is on the stack here, so a close must not delete it.
        overlay.setAttribute(Qt::WA_DeleteOnClose, false);
        QSignalSpy spy(&overlay, &ScreenshotSelection::selected);
        QTest::mousePress(&overlay, Qt::RightButton, {}, QPoint(10, 10));
        QTest::mouseRelease(&overlay, Qt::RightButton, {}, QPoint(100, 100));
        QCOMPARE(spy.count(), 0);
        // QRect counts both corner points, so two equal corners at (0, 0) make a 1 x 1 rectangle;
        // a press that was taken would have moved it to (10, 10).
        QCOMPARE(overlay.selectionRect(), QRect(0, 0, 1, 1));
    }

    // The frozen screen is dimmed; the dragged part shows undimmed with a one-pixel blue frame on its outermost
    // pixels.
    void painting()
    {
        ScreenshotSelection overlay(patternScreenshot(QSize(400, 300), 1.0), QRect(0, 0, 400, 300));
        overlay.setAttribute(Qt::WA_DeleteOnClose, false);
        QImage dimmed = patternScreenshot(QSize(400, 300), 1.0).toImage();
        {
            // The inner block ends the painter before the image is read. Blending the same black
            // over the same pattern gives the expected colours without working out the rounding by
            // hand.
            QPainter painter(&dimmed);
            painter.fillRect(dimmed.rect(), QColor(0, 0, 0, 100));
        }
        const QImage idle = overlay.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(idle.pixel(5, 5), dimmed.pixel(5, 5));
        QCOMPARE(idle.pixel(300, 200), dimmed.pixel(300, 200));

        QTest::mousePress(&overlay, Qt::LeftButton, {}, QPoint(100, 100));
        // The drag stays open, so the selection is still painted: columns 100 to 199 and rows 100
        // to 149, both ends included.
        QTest::mouseMove(&overlay, QPoint(199, 149));
        const QImage image = overlay.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb frame = qRgb(60, 160, 255);
        for (const QPoint corner : { QPoint(100, 100), QPoint(199, 100), QPoint(100, 149), QPoint(199, 149),
                                     QPoint(150, 100), QPoint(100, 120), QPoint(199, 120), QPoint(150, 149) })
            QCOMPARE(image.pixel(corner), frame);
        // These points include the first pixels diagonally inside two corners, so a frame thicker
        // than one pixel would fail.
        for (const QPoint inside : { QPoint(101, 101), QPoint(150, 120), QPoint(198, 148) })
            QCOMPARE(image.pixel(inside), test::coordinatePixel(inside.x(), inside.y()));
        // These points lie directly beside the frame, so one drawn a pixel too far out would fail.
        for (const QPoint outside : { QPoint(99, 99), QPoint(200, 150), QPoint(150, 99), QPoint(150, 150) })
            QCOMPARE(image.pixel(outside), dimmed.pixel(outside));
    }
};

ZORAVI_TEST_MAIN(ScreenshotSelectionTest)
#include "tst_screenshot_selection.moc"
