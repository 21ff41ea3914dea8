// Sizes a gallery dialog to a fraction of its screen's available area and centres it there.
#pragma once

class QWidget;

namespace zoravi {

// The screen of the dialog's parent widget, else the primary screen; false (nothing changed) without any screen.
bool placeOnScreen(QWidget* dialog, double fraction);

}  // namespace zoravi
