// Overlay children of themed widgets for what style sheets cannot draw: the dithered gradient surface under a
// "display" widget's children, the antialiased border ring over a themed button, and the border ring over a
// rail, panel or display. They cover their parent, take no input and follow it.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

class QWidget;

namespace zoravi::ui_theme::website {

// Once per widget: the "websiteSmoothBackground" surface repainting the display role's gradient.
void installSmoothSurface(QWidget* widget);

// Creates or updates the "websiteButtonBorder" ring of a button.
void applyButtonBorder(QWidget* button, const QColor& color, double width, double radius);

// Creates or updates the "websitePanelBorder" ring of a rail, panel or display.
void applyPanelBorder(QWidget* widget, const QColor& color, double width, double radius);

// The linear gradient with per-pixel dithering (interleaved gradient noise); null when nothing can be rendered.
QImage renderSmoothGradient(const QString& background, const QSize& size, double devicePixelRatio);

// The ring rendered at four times the resolution and scaled down; null for an empty size or ratio.
QImage renderBorderRing(const QSize& size, double devicePixelRatio, const QColor& color, double width,
                        double radius);

}  // namespace zoravi::ui_theme::website
