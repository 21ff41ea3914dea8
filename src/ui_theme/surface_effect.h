// The graphics effect that gives a themed button its box shadows and its role opacity. Inside a main window the
// button's outer shadows go to the foreground composite layer instead (through dynamic properties), and the effect
// keeps only the inset layers.
#pragma once

#include <QString>

class QWidget;

namespace zoravi::ui_theme::website {

void applySurfaceEffect(QWidget* widget, const QString& shadow, double radius, double border, double opacity);

}  // namespace zoravi::ui_theme::website
