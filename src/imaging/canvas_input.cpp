// The canvas's keyboard, mouse, wheel and resize handling: H and Z choose the tools, Space gives a temporary hand
// and peeks the guides, a drag pans or zooms about its press point, a zoom-tool click zooms in, the wheel zooms
// about the pointer.
#include "imaging/canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zoravi {

namespace {

// These values are stored in the header's plain int m_dragState, which starts at 0, so NoDrag has
// to stay 0.
enum DragState { NoDrag = 0, PanDrag = 1, ZoomDrag = 2, ZoomOutClick = 3 };

// Horizontal distance from the press point at which a zoom drag stops counting as a click.
constexpr double zoomDragThreshold = 3;
// Exponent per pixel of movement: 50 pixels to the right give exp(0.6), a factor of about 1.82,
// and 50 to the left give its inverse. Because the factors of successive moves multiply, splitting
// a movement into several events asks for the same total zoom.
constexpr double zoomDragRate = 0.012;

QPoint rounded(const QPointF& point)
{
    return QPoint(int(std::lround(point.x())), int(std::lround(point.y())));
}

// The modifiers must be exactly none, so Ctrl+Z or Shift+H goes on to the base class instead of
// switching tools.
bool isPlainKey(const QKeyEvent* event, int key)
{
    return event->key() == key && event->modifiers() == Qt::NoModifier;
}

}  // namespace

void Canvas::keyPressEvent(QKeyEvent* event)
{
    if (isPlainKey(event, Qt::Key_H) || isPlainKey(event, Qt::Key_Z)) {
        setTool(int(event->key() == Qt::Key_H ? CanvasTool::Hand : CanvasTool::Zoom));
        event->accept();
        return;
    }
    // A held key sends repeated presses and releases. Skipping the repeats here and in
    // keyReleaseEvent keeps m_spaceHeld steady until the real release.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_spaceHeld = true;
        setGuidePeek(true);
        // A drag already running keeps its mode and cursor; mouseReleaseEvent calls
        // applyToolCursor once it ends.
        if (m_dragState == NoDrag) {
            setDragMode(QGraphicsView::ScrollHandDrag);
            viewport()->setCursor(Qt::OpenHandCursor);
        }
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void Canvas::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_spaceHeld = false;
        setGuidePeek(false);
        if (m_dragState == NoDrag)
            applyToolCursor();
        event->accept();
        return;
    }
    QGraphicsView::keyReleaseEvent(event);
}

void Canvas::focusOutEvent(QFocusEvent* event)
{
    // The guide peek stays: the main window ends it when the window or application is deactivated.
    m_spaceHeld = false;
    // Space may be released while another widget has the focus, so the hand is given up here
    // without waiting for that event. A running drag is left to finish first.
    if (m_dragState == NoDrag)
        applyToolCursor();
    QGraphicsView::focusOutEvent(event);
}

// The start position stays fixed for the click test, while the last position follows the pointer
// to give each move its own step.
void Canvas::startZoomDrag(const QPoint& position)
{
    m_dragState = ZoomDrag;
    m_zoomDragStartX = m_zoomDragLastX = position.x();
    m_zoomDragMoved = false;
    m_zoomDragAnchor = position;
    viewport()->setCursor(Qt::SizeHorCursor);
}

void Canvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !hasContent()) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    setFocus(Qt::OtherFocusReason);
    const bool alt = event->modifiers().testFlag(Qt::AltModifier);
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    // With Space held the modifiers decide and the tool is ignored: none pans, Alt alone zooms out
    // on release, and Ctrl, with or without Alt, starts a zoom drag. Without Space only the tool
    // counts.
    const bool pan = m_spaceHeld ? !alt && !ctrl : m_tool == CanvasTool::Hand;
    if (m_spaceHeld && alt && !ctrl) {
        m_dragState = ZoomOutClick;
        event->accept();
    } else if (pan) {
        m_dragState = PanDrag;
        // The mode must be set before the base handler runs, because QGraphicsView starts its hand
        // scrolling from the press event.
        setDragMode(QGraphicsView::ScrollHandDrag);
        QGraphicsView::mousePressEvent(event);
    } else {
        startZoomDrag(rounded(event->position()));
        event->accept();
    }
}

void Canvas::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragState == ZoomDrag && event->buttons().testFlag(Qt::LeftButton)) {
        const double x = event->position().x();
        if (std::abs(x - m_zoomDragStartX) >= zoomDragThreshold)
            m_zoomDragMoved = true;
        if (m_zoomDragMoved) {
            // Right zooms in, left zooms out, always about the press point.
            const double exponent = std::clamp((x - m_zoomDragLastX) * zoomDragRate, -30.0, 30.0);
            // The clamp is reached by a single move of 2500 pixels and keeps the factor finite and
            // above zero.
            zoomBy(std::exp(exponent), m_zoomDragAnchor);
        }
        // Updated below the threshold too, so the first zoom does not jump. Press at 100, then
        // move to 102 and 104: the first move zooms nothing, the second applies 2 pixels and not
        // 4.
        m_zoomDragLastX = x;
        event->accept();
        return;
    }
    // The base class scrolls first; the centre published below is then the one after the movement.
    QGraphicsView::mouseMoveEvent(event);
    if (m_dragState == PanDrag) {
        const QPoint centre = viewportCentre();
        publishSynchronizedView(mapToScene(centre), centre);
    }
}

void Canvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && (m_dragState == ZoomDrag || m_dragState == ZoomOutClick)) {
        // 0.8 is the inverse of 1.25, so a click out undoes the factor of a click in.
        if (m_dragState == ZoomOutClick)
            zoomBy(0.8, rounded(event->position()));
        else if (!m_zoomDragMoved)
            zoomBy(1.25, rounded(event->position()));
        m_dragState = NoDrag;
        applyToolCursor();
        event->accept();
        return;
    }
    // In hand-drag mode the base handler sets an open-hand cursor on release, so applyToolCursor
    // has to come after it.
    QGraphicsView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_dragState = NoDrag;
        applyToolCursor();
    }
}

void Canvas::wheelEvent(QWheelEvent* event)
{
    if (!hasContent()) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();
    if (angle.y() == 0 && pixels.y() == 0) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    // A wheel notch is 120 units, so one notch up zooms by 1.2, two by 1.44 and one down by about
    // 0.83. Pixel deltas serve when there is no vertical angle: 50 pixels make half a step, about
    // 1.1.
    const double steps = angle.y() != 0 ? angle.y() / 120.0 : pixels.y() / 100.0;
    zoomBy(std::pow(1.2, steps), rounded(event->position()));
    event->accept();
}

void Canvas::resizeEvent(QResizeEvent* event)
{
    // The viewport has its new size already; its centre before the resize comes from the old size.
    const QSize oldViewport = event->oldSize() - (size() - viewport()->size());
    const bool known = oldViewport.width() > 0 && oldViewport.height() > 0;
    const QPointF centre = mapToScene(QPoint((oldViewport.width() - 1) / 2, (oldViewport.height() - 1) / 2));
    // The old centre is mapped before this call, since the base handler can change the scroll
    // position.
    QGraphicsView::resizeEvent(event);
    if (!hasContent() || !known)
        return;
    // The scene rectangle limits how far the view can scroll, so it is updated before centring.
    applySceneRect();
    centerOn(centre);
}

}  // namespace zoravi
