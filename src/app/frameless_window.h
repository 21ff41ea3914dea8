// Window frame functions: the main window's default placement and, with the system frame kept on this platform,
// the rules that a frameless window would follow.
#pragma once

#include <QRect>

class QWidget;

namespace zoravi {

// 73 % x 87 % of the available area, centred (inclusive right and bottom edges, as QRect has them).
QRect comfortableGeometry(const QRect& available);

// Applies comfortableGeometry on the window's screen, unless the window is minimised, maximised or full screen.
void placeComfortably(QWidget* window);

}  // namespace zoravi
