/*
 * Shows the original and the recoloured image side by side and turns a click on the original into
 * a position relative to that image. Painting and hit testing both take their rectangles from
 * imageRect, so a click is matched to what is drawn under it. The owner first sets both images and
 * later replaces the right one alone.
 */
#include "recolor/comparison.h"

#include <QMouseEvent>
#include <QPainter>

namespace zoravi::recolor {

Comparison::Comparison(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("recolorComparison"));
    setMinimumSize(480, 320);
    setCursor(Qt::CrossCursor);
    setToolTip(QStringLiteral("点击左侧原图取底色；右侧实时展示换色结果。"));
    if (parent)
        setPalette(parent->palette());
}

void Comparison::setImages(const QImage& image)
{
    m_left = image;
    // The original stands in on the right until setPreview brings a result.
    m_right = image;
    update();
}

void Comparison::setPreview(const QImage& image)
{
    m_right = image;
    update();
}

QRectF Comparison::imageRect(int side) const
{
    // Three margins of 8 pixels share the width: at 480 each panel is 228 wide, starting at 8 and
    // 244.
    const double panelWidth = (width() - 24) / 2.0;
    const double panelHeight = height() - 54.0;
    const QRectF panel(side == 0 ? 8.0 : panelWidth + 16.0, 38.0, panelWidth, panelHeight);
    if (m_left.isNull())
        return panel;
    // Both sides are fitted by the left image, so that the preview lines up with the original.
    QSizeF fitted = QSizeF(m_left.size());
    fitted.scale(panel.size(), Qt::KeepAspectRatio);
    QRectF rect(QPointF(), fitted);
    rect.moveCenter(panel.center());
    return rect;
}

void Comparison::mousePressEvent(QMouseEvent* event)
{
    const QRectF left = imageRect(0);
    const QPointF position = event->position();
    if (event->button() == Qt::LeftButton && !m_left.isNull() && left.contains(position)) {
        // Fractions of the shown image, from 0 to 1 inclusive, so the receiver can apply them to
        // an image of another size.
        emit sourcePointPicked(QPointF((position.x() - left.left()) / left.width(),
                                       (position.y() - left.top()) / left.height()));
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void Comparison::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(palette().color(QPalette::Text));
    const int half = width() / 2;
    painter.drawText(QRect(8, 4, half - 12, 28), Qt::AlignCenter, QStringLiteral("原图 · 点击取底色"));
    painter.drawText(QRect(half + 4, 4, half - 12, 28), Qt::AlignCenter, QStringLiteral("换色预览"));
    if (m_left.isNull()) {
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("打开图片或载入示例花型"));
        return;
    }
    painter.drawImage(imageRect(0), m_left);
    painter.drawImage(imageRect(1), m_right);
}

}  // namespace zoravi::recolor

#include "moc_comparison.cpp"
