// CSS box shadows of the style data turned into pixels: the parser, the margin rule, one blurred layer (three
// running-sum box blurs approximating a Gaussian, cost independent of the blur radius) and the composite image
// of all outer layers.
#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>

#include <array>

namespace zoravi::ui_theme::website {

struct BoxShadow {
    QColor color;
    double x = 0;
    double y = 0;
    double blur = 0;
    double spread = 0;
    bool inset = false;
};

// The composited outer layers; draw the image at the box's top-left plus offset (-margin, -margin).
struct ShadowImage {
    QImage image;
    QPoint offset;
};

// "none" and the empty text give no layer; malformed layers end the process.
QList<BoxShadow> parseBoxShadow(const QString& text);

// How far the outer layers reach beyond the box, rounded up.
int shadowMargin(const QList<BoxShadow>& shadows);

// The radii of the three box-blur passes for a CSS blur at a device pixel ratio.
std::array<int, 3> shadowBlurRadii(double blur, double devicePixelRatio);

// One layer over the box grown by the margin, at the ratio (the image carries it).
QImage renderShadowLayer(const QSize& box, int margin, double devicePixelRatio, double radius, double border,
                         const BoxShadow& shadow);

ShadowImage boxShadowImage(const QSize& box, const QString& text, double radius, double border,
                           double devicePixelRatio);

}  // namespace zoravi::ui_theme::website
