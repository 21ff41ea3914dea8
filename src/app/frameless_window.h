// Window frame functions: the main window's default placement, minimising and maximising, and the frameless
// frame that the application can draw itself. On this platform windows keep the system frame; the frameless
// frame's resize-zone, caption and track-size rules are kept as plain functions so that they stay exact.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QObject;
class QWidget;

namespace zoravi {

// 73 % x 87 % of the available area, centred (inclusive right and bottom edges, as QRect has them).
QRect comfortableGeometry(const QRect& available);

// Applies comfortableGeometry on the window's screen, unless the window is minimised, maximised or full screen.
void placeComfortably(QWidget* window);

// One placeComfortably on the next event-loop turn, however many requests arrive before it.
void scheduleComfortableRestore(QObject* window);

void minimizeWindow(QWidget* window);
void toggleMaximized(QWidget* window);

// Where a pointer over a frameless window acts; the values are those of the native hit-test codes.
enum class FrameArea {
    Client = 1,
    Caption = 2,
    Left = 10,
    Right = 11,
    Top = 12,
    TopLeft = 13,
    TopRight = 14,
    Bottom = 15,
    BottomLeft = 16,
    BottomRight = 17,
};

// The resize zone at a point of a normal (not maximised, not full-screen) window in device pixels, relative to its
// outer rectangle: frame thickness frameX/frameY, rounded corner zones of 32 logical px. Empty: not a resize zone,
// ask the caption test.
std::optional<FrameArea> frameResizeArea(const QPoint& point, const QSize& windowSize, int frameX, int frameY,
                                         double devicePixelRatio);

// Caption over the title bar except its tool buttons, client elsewhere; the point in the window's logical pixels.
FrameArea captionArea(const QWidget* titleBar, const QPoint& windowPoint);

// The minimum track size in device pixels; empty for an unset (negative) minimum size.
std::optional<QSize> minimumTrackSize(const QSize& minimum, double devicePixelRatio);

// Size and position (relative to the monitor) that make a maximised window cover exactly the work area.
struct MaximizedBounds {
    QSize size;
    QPoint position;
};
MaximizedBounds maximizedBounds(const QRect& workArea, const QRect& monitor);

}  // namespace zoravi
