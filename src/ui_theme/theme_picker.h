// The theme picker: a small rounded popup listing the six themes with a swatch each; a click switches the whole
// application and closes the popup.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace zoravi::ui_theme {

// Builds, places (right edge under the anchor's right edge, 8 px below it) and shows a new picker.
void showThemePicker(QWidget* anchor);

// Where a picker of the given size goes for the anchor point, kept inside the available area.
QPoint themePickerPosition(const QPoint& anchorPoint, const QSize& size, const QRect& available);

}  // namespace zoravi::ui_theme
