/*
 * Computes a dialog's size and then its position from the available geometry of one screen.
 */
#include "gallery/dialog_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace zoravi {

bool placeOnScreen(QWidget* dialog, double fraction)
{
    QScreen* screen = dialog->parentWidget() ? dialog->parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect available = screen->availableGeometry();
    dialog->resize(qRound(available.width() * fraction), qRound(available.height() * fraction));
    // Reads back the size the dialog really got, since its minimum or maximum size can alter the
    // request.
    dialog->move(available.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    return true;
}

}  // namespace zoravi
