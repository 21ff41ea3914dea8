#include "app/frameless_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace zoravi {

QRect comfortableGeometry(const QRect& available)
{
    const int width = int(std::lround(available.width() * 0.73));
    const int height = int(std::lround(available.height() * 0.87));
    const int left = (available.left() + available.right()) / 2 - width / 2;
    const int top = (available.top() + available.bottom()) / 2 - height / 2;
    return QRect(left, top, width, height);
}

void placeComfortably(QWidget* window)
{
    if (!window || window->isMinimized() || window->isMaximized() || window->isFullScreen())
        return;
    QScreen* screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    window->setGeometry(comfortableGeometry(screen->availableGeometry()));
}

}  // namespace zoravi
