// The canvas driven by keys, mouse and wheel: H and Z, Space as a temporary hand that peeks the guides, zoom-tool
// clicks and drags about the press point, Space + Alt clicks, wheel notches and pixel deltas, focus loss, presses
// without content, and resizing about the centre.
#include "canvas_fixtures.h"
#include "support/test_main.h"
#include "support/theme_settings.h"

#include <QApplication>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

using namespace zoravi;
using namespace zoravi::test;

namespace {

void sendMouse(Canvas& canvas, QEvent::Type type, const QPoint& position, Qt::MouseButton button,
               Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* viewport = canvas.viewport();
    QMouseEvent event(type, QPointF(position), QPointF(viewport->mapToGlobal(position)), button, buttons, modifiers);
    QApplication::sendEvent(viewport, &event);
}

void click(Canvas& canvas, const QPoint& position, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    sendMouse(canvas, QEvent::MouseButtonPress, position, Qt::LeftButton, Qt::LeftButton, modifiers);
    sendMouse(canvas, QEvent::MouseButtonRelease, position, Qt::LeftButton, Qt::NoButton, modifiers);
}

void wheel(Canvas& canvas, const QPoint& position, const QPoint& pixelDelta, const QPoint& angleDelta)
{
    QWidget* viewport = canvas.viewport();
    QWheelEvent event(QPointF(position), QPointF(viewport->mapToGlobal(position)), pixelDelta, angleDelta,
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
}

Qt::CursorShape cursor(const Canvas& canvas)
{
    return canvas.viewport()->cursor().shape();
}

void keyEvent(Canvas& canvas, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              bool autoRepeat = false)
{
    QKeyEvent event(type, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(&canvas, &event);
}

}  // namespace

class CanvasInputTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;

private slots:

    void toolKeys()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        QSignalSpy tools(&canvas, &Canvas::toolChanged);
        QCOMPARE(cursor(canvas), Qt::OpenHandCursor);
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_Z);
        QCOMPARE(tools.last().at(0).toString(), QStringLiteral("缩放"));
        QCOMPARE(cursor(canvas), Qt::CrossCursor);
        QCOMPARE(canvas.dragMode(), QGraphicsView::NoDrag);
        // With a modifier the keys are the view's own: the tool stays.
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_H, Qt::ControlModifier);
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier);
        QCOMPARE(tools.size(), 1);
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_H);
        QCOMPARE(tools.last().at(0).toString(), QStringLiteral("手形"));
        QCOMPARE(cursor(canvas), Qt::OpenHandCursor);
        QCOMPARE(canvas.dragMode(), QGraphicsView::ScrollHandDrag);
        canvas.setTool(7);  // any other tool is named the zoom tool
        QCOMPARE(tools.last().at(0).toString(), QStringLiteral("缩放"));
    }

    void spaceIsATemporaryHand()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(400, 300), Qt::red));
        canvas.setTool(int(CanvasTool::Zoom));
        QSignalSpy sync(&canvas, &Canvas::synchronizedViewChanged);

        keyEvent(canvas, QEvent::KeyPress, Qt::Key_Space);
        QVERIFY(canvas.paintState().guidePeek);
        QCOMPARE(cursor(canvas), Qt::OpenHandCursor);
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, true);  // auto-repeat: the view's own

        // A drag with Space held pans, whatever the tool, and publishes the view while it moves.
        const double scale = viewScale(canvas);
        const QPointF before = canvas.mapToScene(QPoint(200, 150));
        sendMouse(canvas, QEvent::MouseButtonPress, QPoint(200, 150), Qt::LeftButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseMove, QPoint(170, 130), Qt::NoButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(170, 130), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(viewScale(canvas), scale);
        const QPointF moved = canvas.mapToScene(QPoint(200, 150)) - before;
        QVERIFY(qAbs(moved.x() - 30 / scale) < 1.5 / scale);
        QVERIFY(qAbs(moved.y() - 20 / scale) < 1.5 / scale);
        QVERIFY(!sync.isEmpty());
        QCOMPARE(cursor(canvas), Qt::OpenHandCursor);

        keyEvent(canvas, QEvent::KeyRelease, Qt::Key_Space);
        QVERIFY(!canvas.paintState().guidePeek);
        QCOMPARE(cursor(canvas), Qt::CrossCursor);

        // Losing the focus ends the held Space but leaves the peek to the main window.
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_Space);
        QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(&canvas, &focusOut);
        QCOMPARE(cursor(canvas), Qt::CrossCursor);
        QVERIFY(canvas.paintState().guidePeek);
    }

    void zoomClicks()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(400, 300), Qt::red));
        canvas.setTool(int(CanvasTool::Zoom));
        const QPoint point(120, 90);
        const QPointF under = canvas.mapToScene(point);
        const double scale = viewScale(canvas);

        // A click (press and release within 3 px) zooms in about the release point.
        sendMouse(canvas, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
        QCOMPARE(cursor(canvas), Qt::SizeHorCursor);
        sendMouse(canvas, QEvent::MouseMove, point + QPoint(2, 0), Qt::NoButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton);
        QVERIFY(qAbs(viewScale(canvas) - scale * 1.25) < 1e-9);
        QVERIFY((canvas.mapToScene(point) - under).manhattanLength() < 2 / viewScale(canvas));
        QCOMPARE(cursor(canvas), Qt::CrossCursor);

        // Space + Alt click zooms out by 0.8.
        keyEvent(canvas, QEvent::KeyPress, Qt::Key_Space);
        click(canvas, point, Qt::AltModifier);
        QVERIFY(qAbs(viewScale(canvas) - scale) < 1e-9);
        // Space + Ctrl drags zoom even with the hand tool.
        canvas.setTool(int(CanvasTool::Hand));
        sendMouse(canvas, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton, Qt::ControlModifier);
        QCOMPARE(cursor(canvas), Qt::SizeHorCursor);
        sendMouse(canvas, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton, Qt::ControlModifier);
        keyEvent(canvas, QEvent::KeyRelease, Qt::Key_Space);
        QCOMPARE(cursor(canvas), Qt::OpenHandCursor);
    }

    void zoomDragAboutThePressPoint()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(400, 300), Qt::red));
        canvas.setTool(int(CanvasTool::Zoom));
        const QPoint press(150, 100);
        const QPointF under = canvas.mapToScene(press);
        const double scale = viewScale(canvas);
        sendMouse(canvas, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseMove, press + QPoint(2, 5), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(viewScale(canvas), scale);  // under 3 px: not yet a drag
        sendMouse(canvas, QEvent::MouseMove, press + QPoint(50, 5), Qt::NoButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseMove, press + QPoint(30, 40), Qt::NoButton, Qt::LeftButton);
        sendMouse(canvas, QEvent::MouseButtonRelease, press + QPoint(30, 40), Qt::LeftButton, Qt::NoButton);
        // Right by 48 px, then left by 20 px: e^(0.012 x 28), and no click zoom after a drag.
        QVERIFY(qAbs(viewScale(canvas) - scale * std::exp(0.012 * 28)) < 1e-6);
        QVERIFY((canvas.mapToScene(press) - under).manhattanLength() < 2 / viewScale(canvas));
    }

    void wheelZoomsAboutThePointer()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        wheel(canvas, QPoint(10, 10), QPoint(), QPoint(0, 120));  // nothing shown: the view's own scrolling
        canvas.setImage(solidImage(QSize(400, 300), Qt::red));
        const double scale = viewScale(canvas);
        const QPoint pointer(300, 60);
        const QPointF under = canvas.mapToScene(pointer);
        wheel(canvas, pointer, QPoint(0, 100), QPoint());
        QVERIFY(qAbs(viewScale(canvas) - scale * 1.2) < 1e-9);
        wheel(canvas, pointer, QPoint(0, 0), QPoint(0, -240));
        QVERIFY(qAbs(viewScale(canvas) - scale / 1.2) < 1e-9);
        QVERIFY((canvas.mapToScene(pointer) - under).manhattanLength() < 2 / viewScale(canvas));
        wheel(canvas, pointer, QPoint(30, 0), QPoint(120, 0));  // sideways only: no zoom
        QVERIFY(qAbs(viewScale(canvas) - scale / 1.2) < 1e-9);
    }

    void pressWithoutContent()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setTool(int(CanvasTool::Zoom));
        QSignalSpy zoom(&canvas, &Canvas::zoomChanged);
        click(canvas, QPoint(100, 100));
        QCOMPARE(cursor(canvas), Qt::CrossCursor);
        QCOMPARE(zoom.size(), 0);
    }

    void resizeKeepsTheCentre()
    {
        Canvas canvas;
        showCanvas(canvas, QSize(400, 300));
        canvas.setImage(solidImage(QSize(400, 300), Qt::red));
        canvas.zoomBy(4.0, QPoint(50, 60));
        const QPointF centre = canvas.mapToScene(QPoint(199, 149));
        canvas.resize(600, 500);
        QTRY_COMPARE(canvas.viewport()->size(), QSize(600, 500));
        // centerOn puts the remembered point at half the new viewport's size, give or take its pixel rounding.
        QVERIFY((canvas.mapToScene(QPoint(300, 250)) - centre).manhattanLength() < 2.5 / viewScale(canvas));
    }
};

ZORAVI_TEST_MAIN(CanvasInputTest)
#include "tst_canvas_input.moc"
