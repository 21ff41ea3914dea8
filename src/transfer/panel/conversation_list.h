// The tree of a conversation's rows; draws a thin line above each row that starts a new batch.
#pragma once

#include <QTreeWidget>

namespace zoravi::transfer {

class ConversationList : public QTreeWidget {
    Q_OBJECT

public:
    using QTreeWidget::QTreeWidget;

    using QTreeWidget::itemFromIndex;

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace zoravi::transfer
