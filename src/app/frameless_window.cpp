/*
 * Computes and applies window geometry. Placement requests are gathered into one posted call that
 * centres the window on its screen, and the frame rules are plain calculations on points and sizes
 * that touch no window state.
 */
#include "app/frameless_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace zoravi {

// For an available area of 1920 x 1080 at 0,0 this gives 1402 x 940 at 258,69: 1919 / 2 is 959,
// less 701, and 1079 / 2 is 539, less 470.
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

void scheduleComfortableRestore(QObject* window)
{
    if (!window || window->property("comfortableRestorePending").toBool())
        return;
    // The flag lives on the window as a property and is cleared when the posted call runs, so a
    // later request can schedule again.
    window->setProperty("comfortableRestorePending", true);
    QTimer::singleShot(0, window, [window] {
        window->setProperty("comfortableRestorePending", false);
        placeComfortably(qobject_cast<QWidget*>(window));
    });
}

void minimizeWindow(QWidget* window)
{
    window->showMinimized();
}

void toggleMaximized(QWidget* window)
{
    if (window->isMaximized())
        window->showNormal();
    else
        window->showMaximized();
}

// At ratio 1 with a frame of 8, m is 32 and t is 24. The point 10,10 has r = o = 22, and 968 is at
// least 576, so it is a corner. The point 20,20 has 12 and 12, and 288 is less, so it goes on to
// the edge tests and matches none.
std::optional<FrameArea> frameResizeArea(const QPoint& point, const QSize& windowSize, int frameX, int frameY,
                                         double devicePixelRatio)
{
    const int x = point.x();
    const int y = point.y();
    const int wd = windowSize.width();
    const int ht = windowSize.height();
    const int m = int(std::lround(32 * devicePixelRatio));
    const int t = m - std::min(frameX, frameY);

    const bool left = x < m;
    const bool top = y < m;
    if ((left || x >= wd - m) && (top || y >= ht - m)) {
        const FrameArea corner = top ? (left ? FrameArea::TopLeft : FrameArea::TopRight)
                                     : (left ? FrameArea::BottomLeft : FrameArea::BottomRight);
        // The frame is as thick as the corner zone, which leaves no rounding: the whole square is
        // the corner.
        if (t < 1)
            return corner;
        const long r = left ? m - x : x - (wd - m - 1);
        const long o = top ? m - y : y - (ht - m - 1);
        if (r * r + o * o >= long(t) * t)
            return corner;
    }
    // Corners are tested before edges, since a corner point would also pass the edge tests.
    if (x < frameX && y < frameY)
        return FrameArea::TopLeft;
    if (x >= wd - frameX && y < frameY)
        return FrameArea::TopRight;
    if (x < frameX && y >= ht - frameY)
        return FrameArea::BottomLeft;
    if (x >= wd - frameX && y >= ht - frameY)
        return FrameArea::BottomRight;
    if (x < frameX)
        return FrameArea::Left;
    if (x >= wd - frameX)
        return FrameArea::Right;
    if (y < frameY)
        return FrameArea::Top;
    if (y >= ht - frameY)
        return FrameArea::Bottom;
    return std::nullopt;
}

FrameArea captionArea(const QWidget* titleBar, const QPoint& windowPoint)
{
    if (!titleBar)
        return FrameArea::Client;
    const QPoint local = titleBar->mapFrom(titleBar->window(), windowPoint);
    if (!titleBar->rect().contains(local))
        return FrameArea::Client;
    return qobject_cast<const QToolButton*>(titleBar->childAt(local)) ? FrameArea::Client : FrameArea::Caption;
}

std::optional<QSize> minimumTrackSize(const QSize& minimum, double devicePixelRatio)
{
    if (minimum.width() < 0 || minimum.height() < 0)
        return std::nullopt;
    // A minimum of 640 x 420 at ratio 1.5 gives 960 x 630.
    return QSize(int(std::lround(minimum.width() * devicePixelRatio)),
                 int(std::lround(minimum.height() * devicePixelRatio)));
}

MaximizedBounds maximizedBounds(const QRect& workArea, const QRect& monitor)
{
    // A monitor at 1920,0 whose work area starts at 1920,30 gives the position 0,30.
    return { workArea.size(), workArea.topLeft() - monitor.topLeft() };
}

}  // namespace zoravi
