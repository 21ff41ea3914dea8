/*
 * Sends drag events straight to a rail button, each built around a position from place(), so the
 * cursor already rests on the button when its handler runs.
 */
#include "rail_drag.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>

namespace zoravi::test {

QPoint RailDrag::place(QAbstractButton* button, QPoint offset)
{
    // The offset counts from the button's centre. The cursor needs global coordinates, while the
    // events take the returned local point.
    const QPoint point = button->rect().center() + offset;
    QCursor::setPos(button->mapToGlobal(point));
    return point;
}

void RailDrag::leave(QWidget* widget)
{
    QDragLeaveEvent event;
    QCoreApplication::sendEvent(widget, &event);
}

bool RailDrag::enter(QAbstractButton* button, QPoint offset) const
{
    // Clears any earlier passage over this button, so every enter starts afresh.
    leave(button);
    QDragEnterEvent event(place(button, offset), actions, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
    return event.isAccepted();
}

bool RailDrag::move(QAbstractButton* button, QPoint offset) const
{
    QDragMoveEvent event(place(button, offset), actions, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
    return event.isAccepted();
}

bool RailDrag::drop(QAbstractButton* button) const
{
    QDropEvent event(QPointF(place(button, {})), actions, mime, Qt::LeftButton, Qt::NoModifier);
    // Starts as refused, so a true result can only come from the button's own handler.
    event.setAccepted(false);
    QCoreApplication::sendEvent(button, &event);
    return event.isAccepted();
}

}  // namespace zoravi::test
