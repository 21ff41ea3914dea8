// The heading above a group of controls in the workflow panels: a plain label with 12 px of space above it.
#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace zoravi {

QLabel* sectionLabel(const QString& text, QWidget* parent);

}  // namespace zoravi
