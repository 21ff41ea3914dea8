// Paints the cards of the computer home: a 48 x 48 icon, the name, and for drives a usage bar and a line with the
// free and total space (or a status text). Colours come from the current theme on every paint.
#pragma once

#include <QStyledItemDelegate>

namespace zoravi {

class ComputerHomeDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~ComputerHomeDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace zoravi
