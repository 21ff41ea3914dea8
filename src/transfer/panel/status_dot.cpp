/*
 * Paints a dot into a transparent pixmap; the theme colour is read per call, so an icon already
 * handed out keeps its colour.
 */
#include "transfer/panel/status_dot.h"

#include "ui_theme/theme.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace zoravi::transfer {

QIcon statusDotIcon(bool online, qreal devicePixelRatio)
{
    // Device pixels: ratio 1.5 gives 18, while painting below stays in 12 logical units.
    const int side = int(std::lround(12 * devicePixelRatio));
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(online ? colors.statusSuccess : colors.muted));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    painter.end();
    return QIcon(pixmap);
}

}  // namespace zoravi::transfer
