// What the theme layers need to know of the image canvas, which lives in a higher area: the canvas is the first
// QGraphicsView of class zoravi::Canvas below a window. It is read through the meta-object: the read-only
// properties "repeatExtent" (QRectF, scene rectangle of the repeat layout, empty without an image) and
// "repeatMode" (int-convertible; 3 = unbounded), and the signals zoomChanged and repeatModeChanged.
#pragma once

#include <QRectF>

class QGraphicsView;
class QObject;
class QWidget;

namespace zoravi::ui_theme {

inline constexpr int unboundedRepeatMode = 3;

bool isCanvas(const QObject* object);

// The first canvas below the window, or null.
QGraphicsView* findCanvas(const QWidget* window);

QRectF canvasRepeatExtent(const QGraphicsView* canvas);
int canvasRepeatMode(const QGraphicsView* canvas);

// Calls receiver->update() on the canvas's zoom and repeat-layout changes, for as long as the receiver lives.
void connectCanvasChanges(QGraphicsView* canvas, QWidget* receiver);

}  // namespace zoravi::ui_theme
