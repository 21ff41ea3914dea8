/*
 * Paints the file cell of completed rows by hand and leaves other cells to the standard delegate.
 * The style first draws the cell without its text, then paint places the name in the upper half
 * and the detail, with the time if it fits, in the lower half. The texts come from the task and
 * progress roles that the conversation stores on column 0. For the action column, sizeHint
 * measures the row's button widget, which the standard hint does not take into account.
 */
#include "transfer/panel/conversation_delegate.h"

#include "transfer/panel/history_item.h"
#include "transfer/panel/status_texts.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QJsonObject>
#include <QPainter>
#include <QtMath>
#include <QStyle>

namespace zoravi::transfer {

QString taskDetailText(const QJsonObject& task)
{
    const QString direction =
        task.value(QLatin1String("outgoing")).toBool() ? QStringLiteral("发送") : QStringLiteral("接收");
    const QString folder = task.value(QLatin1String("folder")).toBool() ? QStringLiteral("文件夹") : QString();
    // A missing size becomes 0; the 64-bit value keeps files above 2 GB exact.
    const qint64 size = task.value(QLatin1String("size")).toVariant().toLongLong();
    return direction + folder + QStringLiteral(" · ") + formatBytes(size);
}

void ConversationDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The task is stored on column 0 only, so cells of other columns have to look there.
    const QJsonObject task = index.siblingAtColumn(0).data(TaskRowRole).toJsonObject();
    if (index.column() != 0 || task.value(QLatin1String("state")).toString() != QLatin1String("completed")) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    QStyleOptionViewItem background = opt;
    // With the text cleared, the style draws background, selection and icon, and the text is not
    // painted twice.
    background.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, opt.widget);

    const QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget).adjusted(2, 0, -4, 0);
    // One less than the pixel width of r: with left 10 and right 209 this is 199 while 200 pixels
    // are free, hence the width + 1 below.
    const int width = r.right() - r.left();
    const int midY = (r.top() + r.bottom()) / 2;
    const QFontMetrics metrics(opt.font);
    const int h = metrics.height();
    const QString progress = index.data(ProgressTextRole).toString();
    const QString detailText = taskDetailText(task);
    // The time is drawn whole beside the whole direction and size, or not at all: a narrow row would otherwise cut
    // both ("接收 · …  …钟前"). Widths are rounded up: a width rounded down would make the eliding cut a text that
    // fits.
    const QFontMetricsF exact(opt.font);
    const int advance = qCeil(exact.horizontalAdvance(progress));
    const int detailAdvance = qCeil(exact.horizontalAdvance(detailText));
    // With width 199, detail 100 and time 60, 100 + 13 + 60 = 173 fits and the time is drawn. At
    // width 170 it does not, and the detail gets the whole line.
    const int timeWidth = detailAdvance + 13 + advance <= width ? advance : 0;

    painter->save();
    painter->setClipRect(r);
    painter->setFont(opt.font);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));

    const QString name = metrics.elidedText(task.value(QLatin1String("name")).toString(), Qt::ElideRight, width + 1);
    painter->drawText(QRect(QPoint(r.left(), midY - h), QPoint(r.right(), midY - 1)),
                      Qt::AlignLeft | Qt::AlignVCenter, name);
    // In the example the detail gets 199 - 60 - 13 = 126 pixels, at least its own 100, so it is
    // never cut while the time is shown.
    const int detailWidth = timeWidth > 0 ? qMax(0, width - timeWidth - 13) : width + 1;
    const QString detail = metrics.elidedText(detailText, Qt::ElideRight, detailWidth);
    painter->drawText(QRect(QPoint(r.left(), midY), QPoint(r.left() + detailWidth - 1, midY + h - 1)),
                      Qt::AlignLeft | Qt::AlignVCenter, detail);
    if (timeWidth > 0)
        painter->drawText(QRect(QPoint(r.right() - timeWidth + 1, midY), QPoint(r.right(), midY + h - 1)),
                          Qt::AlignRight | Qt::AlignVCenter, progress);
    painter->restore();
}

QSize ConversationDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (index.column() != 2)
        return size;
    const auto* view = qobject_cast<const QAbstractItemView*>(parent());
    const QWidget* widget = view ? view->indexWidget(index) : nullptr;
    // A row without buttons keeps the standard size.
    if (!widget)
        return size;
    const QSize hint = widget->sizeHint();
    QStyleOptionViewItem opt = option;
    opt.rect.setSize(hint);
    const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    // Lays out a cell of exactly the widget's size to see how much the style takes off. With a
    // hint of 80 and a text area of 74 the margin is 6, and the column asks for 86.
    const int margin = opt.rect.width() - style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget).width();
    const int width = margin >= 0 ? hint.width() + margin : hint.width();
    return { qMax(size.width(), width), qMax(size.height(), hint.height()) };
}

}  // namespace zoravi::transfer

#include "moc_conversation_delegate.cpp"
