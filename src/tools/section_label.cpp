/*
 * Builds a parented label whose top margin sets it apart from what precedes it.
 */
#include "tools/section_label.h"

#include <QLabel>

namespace zoravi {

QLabel* sectionLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setContentsMargins(0, 12, 0, 0);
    return label;
}

}  // namespace zoravi
