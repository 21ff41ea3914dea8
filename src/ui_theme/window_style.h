// A top-level window's themed look: the theme hook with the main-window and title-bar sheets, the rounded
// workspace shell and card around the central widget, the empty state over the canvas, and, for windows whose
// outline the application draws itself, the soft window shadow and the clearing outside the rounded outline.
#pragma once

class QPainter;
class QWidget;

namespace zoravi::ui_theme {

// Once on a freshly built window; a second call adds no second shell.
void styleWindow(QWidget* window);

// Frameless with an application-drawn rounded outline ("smoothWindowContour") and the window shadow; without a
// compositing manager only frameless and opaque, with neither.
void makeFrameless(QWidget* window);

// Attaches the shadow controller and its click-through surface window (once per window).
void installWindowShadow(QWidget* window);

// Asks for one re-placement of the shadow on the next event-loop turn.
void updateWindowShadow(QWidget* window);

// Makes everything outside the rounded outline of a "smoothWindowContour" window transparent.
void eraseOutsideWindowContour(QPainter& painter, QWidget* widget);

}  // namespace zoravi::ui_theme
