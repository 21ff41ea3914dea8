/*
 * Draws one card from the item's data roles, in the order background, icon, name, usage bar and
 * text line. The desktop card ends after the name. For a drive, the capacity flag chooses between
 * the free and total figures and the status text, and the bar needs a total other than 0 as well.
 * Each position derives from the item's rectangle, so the fixed offsets belong to a card 92 pixels
 * high.
 */
#include "folders/computer_home_delegate.h"

#include "folders/byte_size.h"
#include "folders/computer_home_view.h"
#include "ui_theme/theme.h"

#include <QPainter>

namespace zoravi {

namespace {

// The two fill colours of the bar are the same in every theme.
const QColor usedColor(QStringLiteral("#1599db"));
const QColor nearlyFullColor(QStringLiteral("#d84035"));

QColor themed(const QString& text)
{
    return QColor::fromString(text);
}

}  // namespace

ComputerHomeDelegate::~ComputerHomeDelegate() = default;

QSize ComputerHomeDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(310, 92);
}

void ComputerHomeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    const QRect& r = option.rect;
    const int L = r.left();
    const int T = r.top();
    const int R = r.right();

    if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
        painter->setPen(themed(colors.accentBorder));
        painter->setBrush(QBrush(themed(colors.hover)));
        painter->drawRoundedRect(QRectF(L + 3, T + 5, r.width() - 6, r.height() - 10), 10, 10);
    }

    const QVariant decoration = index.data(Qt::DecorationRole);
    const QIcon icon = decoration.canConvert<QIcon>() ? decoration.value<QIcon>() : QIcon();
    // A QRect made from two points includes both corners, so offsets 10 to 57 span 48 pixels.
    icon.paint(painter, QRect(QPoint(L + 10, T + 21), QPoint(L + 57, T + 68)), Qt::AlignCenter, QIcon::Normal,
               QIcon::Off);

    const bool desktop = index.data(ComputerHomeView::DesktopRole).toBool();
    // The desktop card has the name alone, centred vertically.
    const int top = desktop ? T + 33 : T + 12;
    // The name is 24 pixels high. On the desktop card it covers offsets 33 to 56, which shares its
    // middle with the icon at 21 to 68.
    const QRect nameRect(QPoint(L + 70, top), QPoint(R - 14, top + 23));
    const int nameWidth = nameRect.width();

    QFont font = option.font;
    font.setPixelSize(14);
    painter->setFont(font);
    painter->setPen(themed(colors.text));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                        nameWidth));
    if (desktop) {
        // This early exit must undo the save above, just as the normal end does.
        painter->restore();
        return;
    }

    const bool known = index.data(ComputerHomeView::CapacityKnownRole).toBool();
    const auto freeBytes = index.data(ComputerHomeView::FreeBytesRole).value<quint64>();
    const auto totalBytes = index.data(ComputerHomeView::TotalBytesRole).value<quint64>();
    if (totalBytes != 0 && known) {
        const QRectF bar(nameRect.left(), nameRect.bottom() + 5, nameWidth, 10);
        // For example, 40 GB free of 500 GB gives 0.92, so a bar 226 pixels wide is filled for
        // about 208 in the nearly full colour. More free than total space would give a negative
        // share, which becomes 0.
        double used = std::min(1.0, 1.0 - double(freeBytes) / double(totalBytes));
        if (!(used > 0))
            used = 0;
        painter->setPen(Qt::NoPen);
        painter->setBrush(themed(colors.border));
        painter->drawRoundedRect(bar, 3, 3);
        painter->setBrush(used >= 0.9 ? nearlyFullColor : usedColor);
        painter->drawRoundedRect(QRectF(bar.topLeft(), QSizeF(used * nameWidth, 10)), 3, 3);
    }

    font.setPixelSize(12);
    painter->setFont(font);
    painter->setPen(themed(colors.muted));
    const QString text = known ? QStringLiteral("%1 可用，共 %2").arg(formatByteSize(freeBytes), formatByteSize(totalBytes))
                               : index.data(ComputerHomeView::StatusTextRole).toString();
    const QRect lineRect(QPoint(nameRect.left(), nameRect.bottom() + 21), QPoint(nameRect.right(), nameRect.bottom() + 40));
    painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(text, Qt::ElideRight, nameWidth));
    painter->restore();
}

}  // namespace zoravi

#include "moc_computer_home_delegate.cpp"
