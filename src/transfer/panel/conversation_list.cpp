/*
 * Lets the tree draw each row, then adds a faint line near the top of rows marked as starting a
 * batch.
 */
#include "transfer/panel/conversation_list.h"

#include "transfer/panel/history_item.h"
#include "ui_theme/theme.h"

#include <QPainter>
#include <QPen>

namespace zoravi::transfer {

void ConversationList::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Must come first, or the row's own background would be painted over the line.
    QTreeWidget::drawRow(painter, option, index);
    if (!index.siblingAtColumn(0).data(BatchStartRole).toBool())
        return;
    painter->save();
    QColor colour = QColor::fromString(ui_theme::colors().border);
    colour.setAlpha(100);
    painter->setPen(QPen(colour, 1, Qt::SolidLine));
    const int y = option.rect.top() + 1;
    painter->drawLine(8, y, viewport()->width() - 9, y);
    painter->restore();
}

}  // namespace zoravi::transfer

#include "moc_conversation_list.cpp"
