/*
 * Puts a spin box and a label naming its unit side by side in a new row widget, which takes the
 * box's place under the same parent.
 */
#include "tools/unit_field.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>

namespace zoravi {

QWidget* unitField(QWidget* spinBox, const QString& unit)
{
    // The unit is shown by the label instead.
    if (auto* box = qobject_cast<QSpinBox*>(spinBox)) {
        box->setPrefix(QString());
        box->setSuffix(QString());
    } else if (auto* box = qobject_cast<QDoubleSpinBox*>(spinBox)) {
        box->setPrefix(QString());
        box->setSuffix(QString());
    }
    // The parent is read here because adding the box to the layout below makes the row its parent.
    auto* row = new QWidget(spinBox->parentWidget());
    row->setObjectName(spinBox->objectName() + QStringLiteral("Field"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Stretch 1 against the label's 0 gives spare width to the box.
    layout->addWidget(spinBox, 1);
    auto* label = new QLabel(unit, row);
    label->setObjectName(spinBox->objectName() + QStringLiteral("Unit"));
    label->setBuddy(spinBox);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(label, 0);
    return row;
}

}  // namespace zoravi
