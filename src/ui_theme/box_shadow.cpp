/*
 * Turns the text of a CSS box shadow into a premultiplied image. boxShadowImage parses the text,
 * derives one margin for the outer layers and has renderShadowLayer draw them one by one. A layer
 * starts as a plain white shape, is reduced to a plane of alpha bytes, blurred three times, tinted
 * and clipped to the side of the box edge where it may show. The blur works in device pixels,
 * while box, margin, radius and border are logical units scaled by the device pixel ratio.
 */
#include "ui_theme/box_shadow.h"

#include "ui_theme/style_values.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zoravi::ui_theme::website {
namespace {

// (sum + rho) / (2 rho + 1) for every possible window sum, so that no pixel pays for a division.
std::vector<uchar> windowAverages(int rho)
{
    const int window = 2 * rho + 1;
    // A window holds 2 rho + 1 bytes of at most 255, hence the table size. Adding rho rounds to
    // nearest: with rho 1, sum 4 gives 5 / 3 = 1 and sum 5 gives 6 / 3 = 2.
    std::vector<uchar> averages(std::size_t(255 * window + 1));
    for (int sum = 0; sum <= 255 * window; ++sum)
        averages[std::size_t(sum)] = uchar((sum + rho) / window);
    return averages;
}

// One running-sum box blur of radius rho along a row, with clamped edges.
void blurRow(uchar* row, int count, int rho, const std::vector<uchar>& averages, std::vector<uchar>& source)
{
    // The row is overwritten from left to right while old pixels behind p still have to leave the
    // sum, so the sums read from a copy.
    source.assign(row, row + count);
    const int last = count - 1;
    const auto at = [&source, last](int i) { return int(source[std::size_t(std::clamp(i, 0, last))]); };
    int sum = 0;
    for (int k = -rho; k <= rho; ++k)
        sum += at(k);
    for (int p = 0; p < count; ++p) {
        row[p] = averages[std::size_t(sum)];
        // Moves the window from p to p + 1. The sum stays the total of 2 rho + 1 bytes and thus a
        // valid table index.
        sum += at(std::min(p + rho + 1, last));
        sum -= at(std::max(p - rho, 0));
    }
}

// The same down every column at once: one running sum per column, walking the rows in memory order so that a
// large plane is read sequentially.
void blurColumns(std::vector<uchar>& plane, int width, int height, int rho, const std::vector<uchar>& averages,
                 std::vector<uchar>& source, std::vector<int>& sums)
{
    // Rows must follow each other without padding, as row y is taken to start at y * width.
    source = plane;
    const int last = height - 1;
    const auto row = [&source, width, last](int y) {
        return source.data() + qsizetype(std::clamp(y, 0, last)) * width;
    };
    sums.assign(std::size_t(width), 0);
    for (int k = -rho; k <= rho; ++k) {
        const uchar* r = row(k);
        for (int x = 0; x < width; ++x)
            sums[std::size_t(x)] += r[x];
    }
    for (int p = 0; p < height; ++p) {
        uchar* out = plane.data() + qsizetype(p) * width;
        const uchar* added = row(std::min(p + rho + 1, last));
        const uchar* removed = row(std::max(p - rho, 0));
        for (int x = 0; x < width; ++x) {
            int& sum = sums[std::size_t(x)];
            out[x] = averages[std::size_t(sum)];
            sum += added[x] - removed[x];
        }
    }
}

void boxBlur(std::vector<uchar>& plane, int width, int height, int rho)
{
    // Radius 0 would change nothing. An empty plane has to stop here, since the clamps in both
    // passes need a last index of at least 0.
    if (rho <= 0 || width <= 0 || height <= 0)
        return;
    const std::vector<uchar> averages = windowAverages(rho);
    std::vector<uchar> source;
    for (int y = 0; y < height; ++y)
        blurRow(plane.data() + qsizetype(y) * width, width, rho, averages, source);
    std::vector<int> sums;
    blurColumns(plane, width, height, rho, averages, source, sums);
}

}  // namespace

QList<BoxShadow> parseBoxShadow(const QString& text)
{
    QList<BoxShadow> shadows;
    if (text.isEmpty() || text == QLatin1String("none"))
        return shadows;
    static const QRegularExpression colorPattern(QStringLiteral("(rgba?\\([^)]*\\)|#[a-fA-F\\d]+)"));
    // Only numbers with a px unit count, so a zero offset has to be written 0px to keep its place
    // in the order x, y, blur, spread.
    static const QRegularExpression lengthPattern(QStringLiteral("(-?[\\d.]+)px"));
    for (QString layer : splitTopLevel(text)) {
        const QRegularExpressionMatch colorMatch = colorPattern.match(layer);
        if (!colorMatch.hasMatch())
            qFatal("Unsupported website box shadow");
        BoxShadow shadow;
        shadow.color = parseColor(colorMatch.captured(1));
        layer.remove(colorMatch.capturedStart(0), colorMatch.capturedLength(0));
        shadow.inset = layer.contains(QLatin1String("inset"));
        QList<double> lengths;
        for (const QRegularExpressionMatch& match : lengthPattern.globalMatch(layer))
            lengths.append(match.captured(1).toDouble());
        if (lengths.size() < 2)
            qFatal("Invalid website box shadow geometry");
        // Lengths go by position: "inset 0px 2px 4px #000" gives x 0, y 2, blur 4 and, without a
        // fourth length, spread 0.
        shadow.x = lengths.at(0);
        shadow.y = lengths.at(1);
        shadow.blur = lengths.value(2, 0.0);
        shadow.spread = lengths.value(3, 0.0);
        shadows.append(shadow);
    }
    return shadows;
}

int shadowMargin(const QList<BoxShadow>& shadows)
{
    // Sigma is half the CSS blur, so 1.5 * blur covers three sigma. The larger offset serves both
    // axes, which gives one margin for the four sides: offsets 0 and 4, blur 10 and spread 0 need
    // 4 + 0 + 15 + 2 = 21. Inset layers alone give 0.
    double reach = 0;
    for (const BoxShadow& shadow : shadows) {
        if (!shadow.inset)
            reach = std::max(reach, std::max(std::abs(shadow.x), std::abs(shadow.y)) + shadow.spread
                                        + 1.5 * shadow.blur + 2.0);
    }
    return int(std::ceil(reach));
}

std::array<int, 3> shadowBlurRadii(double blur, double devicePixelRatio)
{
    // Three equal boxes match the Gaussian's variance at width sqrt(4 sigma^2 + 1). wl is the odd
    // width at or below that, and n tells how many passes use wl while the others use wl + 2. Blur
    // 8 at ratio 1 gives sigma 4, width 8.06, wl 7 and n 1.5, rounded to 2: radii 3, 3 and 4. Blur
    // 0 gives three zeros, which boxBlur skips.
    const double sigma = blur * devicePixelRatio * 0.5;
    int wl = int(std::floor(std::sqrt(4.0 * sigma * sigma + 1.0)));
    if (wl % 2 == 0)
        --wl;
    wl = std::max(wl, 1);
    const double n = (12.0 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0);
    const int smaller = std::clamp(int(std::lround(n)), 0, 3);
    std::array<int, 3> radii {};
    for (int i = 0; i < 3; ++i)
        radii[std::size_t(i)] = i < smaller ? (wl - 1) / 2 : (wl + 1) / 2;
    return radii;
}

QImage renderShadowLayer(const QSize& box, int margin, double devicePixelRatio, double radius, double border,
                         const BoxShadow& shadow)
{
    const double r = devicePixelRatio;
    const double w = box.width();
    const double h = box.height();
    const int width = int(std::ceil((w + 2.0 * margin) * r));
    const int height = int(std::ceil((h + 2.0 * margin) * r));

    QImage shape(width, height, QImage::Format_ARGB32_Premultiplied);
    // An outer shadow starts as a white box on transparent ground, an inset one as a transparent
    // hole in white, because its shadow falls inwards from the surroundings. A positive spread
    // grows the box but shrinks the hole, so s changes sign.
    shape.fill(shadow.inset ? Qt::white : Qt::transparent);
    const double s = shadow.inset ? -shadow.spread : shadow.spread;
    const QRectF base = shadow.inset ? QRectF(margin + border, margin + border, w - 2 * border, h - 2 * border)
                                     : QRectF(margin, margin, w, h);
    const QRectF shapeRect(base.x() + shadow.x - s, base.y() + shadow.y - s, base.width() + 2 * s,
                           base.height() + 2 * s);
    const double shapeRadius = std::max(0.0, radius + s - (shadow.inset ? border : 0.0));
    {
        QPainter painter(&shape);
        painter.scale(r, r);
        painter.setRenderHint(QPainter::Antialiasing);
        // Source mode replaces pixels; with the default mode the transparent brush would leave the
        // white ground untouched and make no hole.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow.inset ? QColor(Qt::transparent) : QColor(Qt::white));
        painter.drawRoundedRect(shapeRect, shapeRadius, shapeRadius, Qt::AbsoluteSize);
    }

    // Scan lines may be padded, so the alpha values are packed into rows of exactly width bytes
    // for boxBlur.
    std::vector<uchar> alpha(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)] = uchar(qAlpha(row[x]));
    }
    for (int rho : shadowBlurRadii(shadow.blur, r))
        boxBlur(alpha, width, height, rho);

    // The shape image is no longer needed: it becomes the tinted layer.
    QImage& tint = shape;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(tint.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = QRgb(alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)]) << 24;
    }
    {
        QPainter painter(&tint);
        // The layer is black with the blurred alpha at this point; SourceIn puts the shadow colour
        // in its place, multiplied by that alpha.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tint.rect(), shadow.color);
    }
    tint.setDevicePixelRatio(r);

    QImage output(width, height, QImage::Format_ARGB32_Premultiplied);
    output.setDevicePixelRatio(r);
    output.fill(Qt::transparent);
    QPainter painter(&output);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    if (shadow.inset) {
        const double innerRadius = std::max(radius - border, 0.0);
        clip.addRoundedRect(QRectF(margin + border, margin + border, w - 2 * border, h - 2 * border), innerRadius,
                            innerRadius, Qt::AbsoluteSize);
    } else {
        QPainterPath boxPath;
        boxPath.addRoundedRect(QRectF(margin, margin, w, h), std::max(radius, 0.0), std::max(radius, 0.0),
                               Qt::AbsoluteSize);
        clip.addRect(QRectF(0, 0, width / r, height / r));
        // The box area is cut out, so a translucent box does not show its own shadow through
        // itself.
        clip = clip.subtracted(boxPath);
    }
    painter.setClipPath(clip, Qt::ReplaceClip);
    painter.drawImage(QPointF(0, 0), tint);
    // Ended by hand because the painter would otherwise still be active on the image while it is
    // being returned.
    painter.end();
    return output;
}

ShadowImage boxShadowImage(const QSize& box, const QString& text, double radius, double border,
                           double devicePixelRatio)
{
    const QList<BoxShadow> shadows = parseBoxShadow(text);
    if (shadows.isEmpty())
        return {};
    const int margin = shadowMargin(shadows);
    ShadowImage result;
    // CSS puts the first shadow on top, so the list is drawn from its end.
    for (qsizetype i = shadows.size() - 1; i >= 0; --i) {
        if (shadows.at(i).inset)
            continue;
        const QImage layer = renderShadowLayer(box, margin, devicePixelRatio, radius, border, shadows.at(i));
        if (result.image.isNull()) {
            result.image = QImage(layer.size(), layer.format());
            result.image.setDevicePixelRatio(devicePixelRatio);
            result.image.fill(Qt::transparent);
        }
        QPainter painter(&result.image);
        painter.drawImage(QPointF(0, 0), layer);
    }
    // With inset layers alone no image was created, and the result keeps a null image and a zero
    // offset.
    if (!result.image.isNull())
        result.offset = QPoint(-margin, -margin);
    return result;
}

}  // namespace zoravi::ui_theme::website
