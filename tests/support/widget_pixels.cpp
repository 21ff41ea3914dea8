/*
 * Renders a widget without its window background and samples the alpha of the result.
 */
#include "support/widget_pixels.h"

#include <QWidget>

namespace zoravi::test {

QImage renderedWidget(QWidget* widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so unpainted places would otherwise read as random
    // alpha.
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out DrawWindowBackground, which would fill the transparent places.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool transparentIn(const QImage& image, const QRect& rect)
{
    // rect must lie inside the image; an empty one gives true.
    for (int y = rect.top(); y <= rect.bottom(); y += 3)
        for (int x = rect.left(); x <= rect.right(); x += 3)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

}  // namespace zoravi::test
