/*
 * Paints a fixed sheet of flower sprigs with QPainter onto a cream ARGB32 image. Three rows of
 * four sprigs each get a curved stem, three leaves, a large flower and a small companion flower.
 * The two drawing helpers work around their own origin and restore the painter before returning,
 * so the calls for one sprig can follow each other in the sprig's rotated coordinates.
 */
#include "recolor/sample_pattern.h"

#include <QColorSpace>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace zoravi::recolor {
namespace {

QPen pen(const QColor& color, double width)
{
    return QPen(QBrush(color), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

void drawLeaf(QPainter& painter, QPointF position, double angle, double length)
{
    painter.save();
    painter.translate(position);
    painter.rotate(angle);
    QPainterPath leaf(QPointF(0, 0));
    leaf.cubicTo(QPointF(0.25 * length, -0.42 * length), QPointF(0.8 * length, -0.28 * length), QPointF(length, 0));
    leaf.cubicTo(QPointF(0.65 * length, 0.2 * length), QPointF(0.2 * length, 0.25 * length), QPointF(0, 0));
    leaf.closeSubpath();
    painter.setPen(pen(QColor(61, 84, 73), 1.6));
    painter.setBrush(QColor(127, 150, 114));
    painter.drawPath(leaf);
    painter.drawLine(QPointF(3, 0), QPointF(0.87 * length, 0));
    painter.restore();
}

// The scale applies to the pen too, so the 1.7 outline is drawn about 0.75 wide at scale 0.44.
void drawFlower(QPainter& painter, QPointF position, double angle, double scale)
{
    painter.save();
    painter.translate(position);
    painter.rotate(angle);
    painter.scale(scale, scale);
    painter.setPen(pen(QColor(115, 73, 82), 1.7));
    for (int i = 0; i < 7; ++i) {
        painter.save();
        painter.rotate(i * 360.0 / 7.0);
        painter.setBrush(i % 2 ? QColor(226, 171, 163) : QColor(244, 207, 190));
        // The ellipse spans y from -52 to 4, so each petal covers the origin and turning it by i *
        // 360 / 7 fans the petals around the centre.
        painter.drawEllipse(QRectF(-15, -52, 30, 56));
        painter.restore();
    }
    // The disc has the same cream as the sheet but is enclosed by its outline, which gives a
    // background-coloured area not connected to the image border.
    painter.setBrush(QColor(250, 244, 232));
    painter.drawEllipse(QRectF(-13, -13, 26, 26));
    painter.setBrush(QColor(171, 123, 71));
    for (int i = 0; i < 8; ++i) {
        const double theta = i * 2.0 * std::numbers::pi / 8.0;
        painter.drawEllipse(QPointF(7 * std::cos(theta), 7 * std::sin(theta)), 1.5, 1.5);
    }
    painter.restore();
}

}  // namespace

QImage samplePattern()
{
    QImage image(960, 720, QImage::Format_ARGB32);
    image.fill(QColor(250, 244, 232));
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    image.setDotsPerMeterX(11811);
    image.setDotsPerMeterY(11811);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int row = 0; row < 3; ++row) {
        const double y = 95 + 255 * row;
        const double start = row == 1 ? 170 : 105;
        for (int k = 0; k < 4; ++k) {
            const double x = start + 245 * k;
            painter.save();
            painter.translate(x, y);
            // Neighbours lean opposite ways in the first two rows: row 0 alternates -16 and 18
            // degrees, row 1 -8 and 26, row 2 0 and 34.
            painter.rotate(k % 2 == 0 ? 8 * row - 16 : 8 * row + 18);
            painter.setPen(pen(QColor(82, 106, 84), 2));
            painter.setBrush(Qt::NoBrush);
            QPainterPath stem(QPointF(0, 85));
            stem.cubicTo(QPointF(-12, 30), QPointF(12, -15), QPointF(0, -75));
            painter.drawPath(stem);
            drawLeaf(painter, QPointF(0, 60), -36, 56);
            drawLeaf(painter, QPointF(-2, 28), -145, 62);
            drawLeaf(painter, QPointF(2, -3), -38, 48);
            drawFlower(painter, QPointF(0, -65), 15, 0.85);
            painter.restore();
            drawFlower(painter, QPointF(x + 95, y + 75), 30, 0.44);
        }
    }
    // Painting must end before the image is returned, while the painter is still attached to it.
    painter.end();
    return image;
}

}  // namespace zoravi::recolor
