// A drag over the category rail's buttons, driven the way a widget window delivers one: Qt gives moves and drops to
// the widget that accepted the drag-enter, so passing to another button leaves the old one and enters the new one.
// The cursor is placed on the button first, where the rail looks for a drag that rests.
#pragma once

#include <QPoint>
#include <Qt>

class QAbstractButton;
class QMimeData;
class QWidget;

namespace zoravi::test {

struct RailDrag {
    const QMimeData* mime;
    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;

    static QPoint place(QAbstractButton* button, QPoint offset);
    // Ends the drag's passage over the widget (Qt forgets its drop target).
    static void leave(QWidget* widget);

    bool enter(QAbstractButton* button, QPoint offset = {}) const;
    bool move(QAbstractButton* button, QPoint offset = {}) const;
    bool drop(QAbstractButton* button) const;
    // Enters and drops, as a drop on a button always follows an accepted drag-enter.
    bool enterAndDrop(QAbstractButton* button) const { return enter(button) && drop(button); }
};

}  // namespace zoravi::test
