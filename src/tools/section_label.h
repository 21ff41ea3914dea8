// The heading that the tool panels put between their groups of controls.
#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace zoravi {

// A new label with the text and 12 px of space above it (contents margins 0, 12, 0, 0).
QLabel* sectionLabel(const QString& text, QWidget* parent);

}  // namespace zoravi
