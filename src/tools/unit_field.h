// A spin box with its unit label behind it, as one row widget ("px", "cm", "DPI"), shared by the tool panels.
#pragma once

#include <QString>

class QWidget;

namespace zoravi {

// Moves the box into a new row widget (parent: the box's parent; object name: the box's + "Field") followed by a
// label with the unit (object name: the box's + "Unit"). A spin box loses its own prefix and suffix.
QWidget* unitField(QWidget* spinBox, const QString& unit);

}  // namespace zoravi
