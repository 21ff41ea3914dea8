/*
 * Draws a normal push button and adds a dot while the count last given to setUnreadCount() is not
 * 0.
 */
#include "transfer/panel/completion_tab.h"

#include "ui_theme/theme.h"

#include <QPainter>

namespace zoravi::transfer {

CompletionTab::CompletionTab(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void CompletionTab::setUnreadCount(int count)
{
    m_unread = count;
    setProperty("unreadCount", count);
    const QString text = count != 0 ? QStringLiteral("有 %1 个新完成的文件，点击查看").arg(count) : QString();
    setToolTip(text);
    setAccessibleDescription(text);
    update();
}

void CompletionTab::paintEvent(QPaintEvent* event)
{
    // The button is painted first so that the dot lies on top of it.
    QPushButton::paintEvent(event);
    if (m_unread == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(ui_theme::colors().statusError));
    // Placed from the current width, so the 8-pixel dot stays 6 pixels from the right edge after a
    // resize.
    painter.drawEllipse(QRectF(width() - 14, 3, 8, 8));
}

}  // namespace zoravi::transfer
