// The small CSS subset of the embedded style data (colours, linear and radial gradients, layer lists, radii) and
// its conversion into Qt colours, brushes and style-sheet text. Values outside the subset end the process: they can
// only come from broken embedded data or from constants of the callers.
#pragma once

#include <QBrush>
#include <QColor>
#include <QGradient>
#include <QLinearGradient>
#include <QSizeF>
#include <QString>
#include <QStringList>

class QPainter;
class QRectF;

namespace zoravi::ui_theme::website {

// "transparent", "rgb(…)"/"rgba(…)" (alpha with or without a leading zero), "#hex" and SVG colour names.
QColor parseColor(const QString& text);

// "#aarrggbb" in lower case.
QString colorName(const QString& text);

// Splits at commas outside parentheses; every part trimmed.
QStringList splitTopLevel(const QString& text);

// The colour stops of a gradient's argument list (the first argument, angle or shape, is skipped).
QGradientStops gradientStops(const QStringList& arguments);

// "linear-gradient(<angle>deg, stops…)" laid out over a box of the given size, origin at its top-left corner.
QLinearGradient linearGradient(const QString& text, const QSizeF& size);

// A colour or linear gradient as a Qt style-sheet value that renders like the CSS on a box of exactly that size.
QString styleSheetBrush(const QString& text, const QSizeF& size);

// One flat colour standing for a background: the colour itself, or a gradient's colour half way along.
QColor representativeColor(const QString& text);

// A colour, linear gradient or "radial-gradient(circle [at x% y%], stops…)" as a brush over the box.
QBrush brush(const QString& text, const QSizeF& size);

// Paints a CSS background layer list into the rectangle; the first listed layer ends on top.
void paintLayers(QPainter* painter, const QRectF& target, const QString& layers);

// The first pixel "border-radius" in a style sheet, else the fallback.
double borderRadius(const QString& styleSheet, double fallback);

}  // namespace zoravi::ui_theme::website
