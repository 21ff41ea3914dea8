// Paints the rows of a conversation list: a completed task's file cell in two lines (name above; direction, size
// and completion time below, the time right-aligned), and sizes the action column to its buttons.
#pragma once

#include <QJsonObject>
#include <QStyledItemDelegate>

namespace zoravi::transfer {

class ConversationDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// "发送文件夹 · 1.5 MB": direction, folder word and size of a task row, as the list's second line starts.
QString taskDetailText(const QJsonObject& task);

}  // namespace zoravi::transfer
