/*
 * Translates CSS-like text into Qt colours, gradients and brushes, and into style-sheet text,
 * keeping nothing between calls but compiled patterns. Gradient text takes one path: its wrapper
 * is cut off, splitTopLevel separates the arguments, gradientStops turns those after the first
 * into positioned colours, and linearGradient or brush lays them over a box. styleSheetBrush and
 * representativeColor start from such a laid-out gradient, and paintLayers fills one brush per
 * layer. Gradient geometry depends on the box, so a caller has to convert again after a resize.
 */
#include "ui_theme/style_values.h"

#include <QPainter>
#include <QRadialGradient>
#include <QRectF>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace zoravi::ui_theme::website {
namespace {

const QLatin1String linearGradientPrefix("linear-gradient(");
const QLatin1String radialPrefix("radial-gradient(");
// Both prefixes are 16 characters long, so one length serves linear and radial text.
constexpr qsizetype gradientPrefixLength = 16;

// Cuts by position without looking, so the text must end exactly at its closing parenthesis.
QString gradientArgumentsText(const QString& text)
{
    QString arguments = text.mid(gradientPrefixLength);
    arguments.chop(1);
    return arguments;
}

// arg formats with the C locale here, so a decimal comma can't mix with the commas of the
// generated gradient.
QString styleNumber(double value)
{
    return QStringLiteral("%1").arg(value, 0, 'g', 12);
}

}  // namespace

QColor parseColor(const QString& text)
{
    if (text == QLatin1String("transparent"))
        return QColor::fromRgbF(0, 0, 0, 0);
    if (text.startsWith(QLatin1String("rgb"))) {
        const qsizetype open = text.indexOf(QLatin1Char('('));
        QString inner = open < 0 ? text : text.mid(open + 1);
        inner.chop(1);
        const QStringList parts = inner.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (parts.size() != 3 && parts.size() != 4)
            qFatal("Invalid website rgb color");
        const auto component = [&parts](int index) { return parts.at(index).trimmed().toDouble(); };
        // Channels run from 0 to 255 and are scaled down below, while alpha is already a fraction;
        // three parts mean opaque.
        const double alpha = parts.size() == 4 ? component(3) : 1.0;
        return QColor::fromRgbF(float(component(0) / 255.0), float(component(1) / 255.0),
                                float(component(2) / 255.0), float(alpha));
    }
    // Qt reads eight hex digits alpha first, the order colorName writes, not the CSS order with
    // alpha last.
    const QColor color = QColor::fromString(text.trimmed());
    if (!color.isValid())
        qFatal("Unsupported website color: %s", text.toLocal8Bit().constData());
    return color;
}

QString colorName(const QString& text)
{
    return parseColor(text).name(QColor::HexArgb);
}

// The depth count keeps a colour's own commas together: "90deg, rgba(0,0,0,.5) 10%, red" gives
// three parts. Empty text still yields one empty part.
QStringList splitTopLevel(const QString& text)
{
    QStringList parts;
    int depth = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        else if (c == QLatin1Char(',') && depth == 0) {
            parts.append(text.mid(start, i - start).trimmed());
            start = i + 1;
        }
    }
    parts.append(text.mid(start).trimmed());
    return parts;
}

// Returns positions as fractions that never decrease. A missing first or last position becomes 0
// or 1, one below its predecessor is lifted to it, and gaps are spaced evenly. Four colours with
// only the third placed, at 80%, end at 0, 0.4, 0.8 and 1.
QGradientStops gradientStops(const QStringList& arguments)
{
    static const QRegularExpression positionPattern(QStringLiteral("\\s+([\\d.]+)%$"));
    std::vector<std::optional<double>> positions;
    std::vector<QColor> colors;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        const QRegularExpressionMatch match = positionPattern.match(argument);
        if (match.hasMatch()) {
            positions.push_back(match.captured(1).toDouble() / 100.0);
            colors.push_back(parseColor(argument.left(match.capturedStart(0))));
        } else {
            positions.push_back(std::nullopt);
            colors.push_back(parseColor(argument));
        }
    }
    const std::size_t count = positions.size();
    if (count == 0)
        return {};
    if (!positions.front())
        positions.front() = 0.0;
    if (!positions.back())
        positions.back() = 1.0;
    for (std::size_t i = 1; i < count; ++i) {
        if (positions[i]) {
            positions[i] = std::max(*positions[i], *positions[i - 1]);
            continue;
        }
        // The last position is set by now, so the search for the next placed stop ends inside the
        // vector.
        std::size_t j = i + 1;
        while (!positions[j])
            ++j;
        const double before = *positions[i - 1];
        const double after = std::max(*positions[j], before);
        const double steps = double(j - i + 1);
        for (std::size_t k = 1; k <= j - i; ++k)
            positions[i - 1 + k] = before + double(k) * (after - before) / steps;
        // The loop's increment then lands on j, so the placed stop is still compared with the
        // values just filled in.
        i = j - 1;
    }
    QGradientStops stops;
    stops.reserve(qsizetype(count));
    for (std::size_t i = 0; i < count; ++i)
        stops.append({ *positions[i], colors[i] });
    return stops;
}

// Angle 0 points up and angles grow clockwise. The line is just long enough for the perpendiculars
// at its ends to touch the box corners: at 90deg on a 200 by 100 box its length is 200, from (0,
// 50) to (200, 50).
QLinearGradient linearGradient(const QString& text, const QSizeF& size)
{
    const QStringList arguments = splitTopLevel(gradientArgumentsText(text));
    if (arguments.size() < 3 || !arguments.front().endsWith(QLatin1String("deg")))
        qFatal("Unsupported website gradient");
    const double angle = arguments.front().chopped(3).toDouble() * 0.017453292519943295;
    const double w = size.width();
    const double h = size.height();
    const double length = std::abs(std::cos(angle)) * h + std::abs(std::sin(angle)) * w;
    const QPointF direction(std::sin(angle), -std::cos(angle));
    const QPointF centre(w / 2.0, h / 2.0);
    QLinearGradient gradient(centre - direction * (length / 2.0), centre + direction * (length / 2.0));
    gradient.setStops(gradientStops(arguments));
    return gradient;
}

QString styleSheetBrush(const QString& text, const QSizeF& size)
{
    if (!text.startsWith(linearGradientPrefix))
        return colorName(text);
    const QLinearGradient gradient = linearGradient(text, size);
    const double w = size.width();
    const double h = size.height();
    const QPointF delta = gradient.finalStop() - gradient.start();
    const double m = delta.x() * delta.x() + delta.y() * delta.y();
    // Style-sheet gradients use coordinates from 0 to 1 on each axis, and stretching those over a
    // box that isn't square tilts the colour bands; the half-extents below cancel that tilt. At
    // 45deg on 200 by 100, delta is (150, -150), m 45000 and o 1.125e9, so hx is 0.6, hy is -0.3,
    // and the line runs from (-0.1, 0.8) to (1.1, 0.2). The box needs a width and a height,
    // because o is a divisor.
    const double o = w * w * delta.x() * delta.x() + h * h * delta.y() * delta.y();
    const double hx = m * w * delta.x() / (2.0 * o);
    const double hy = m * h * delta.y() / (2.0 * o);
    QString result = QStringLiteral("qlineargradient(x1:%1,y1:%2,x2:%3,y2:%4")
                         .arg(styleNumber(0.5 - hx), styleNumber(0.5 - hy), styleNumber(0.5 + hx),
                              styleNumber(0.5 + hy));
    for (const QGradientStop& stop : gradient.stops())
        result += QStringLiteral(",stop:%1 %2").arg(styleNumber(stop.first), stop.second.name(QColor::HexArgb));
    result += QLatin1Char(')');
    return result;
}

QColor representativeColor(const QString& text)
{
    if (!text.startsWith(linearGradientPrefix))
        return parseColor(text);
    // Stop positions don't depend on the box, so a unit box is enough here.
    const QGradientStops stops = linearGradient(text, QSizeF(1, 1)).stops();
    for (qsizetype i = 1; i < stops.size(); ++i) {
        const double position = stops.at(i).first;
        if (position < 0.5)
            continue;
        const double previous = stops.at(i - 1).first;
        const QColor& a = stops.at(i - 1).second;
        const QColor& b = stops.at(i).second;
        // Before the first stop its colour holds, and past a hard stop the later colour: never extrapolate.
        if (position <= previous)
            return b;
        // Stops at 0, 0.4 and 1 give t = 0.1 / 0.6, a sixth of the way into the last span. A first
        // stop past one half makes t negative, and the clamp then holds that stop's colour.
        const double t = std::clamp((0.5 - previous) / (position - previous), 0.0, 1.0);
        const auto mix = [t](float from, float to) { return float(from + (to - from) * t); };
        return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                                mix(a.alphaF(), b.alphaF()));
    }
    return stops.isEmpty() ? QColor() : stops.last().second;
}

QBrush brush(const QString& text, const QSizeF& size)
{
    if (text.startsWith(linearGradientPrefix))
        return QBrush(linearGradient(text, size));
    if (text.startsWith(radialPrefix)) {
        static const QRegularExpression shapePattern(QStringLiteral("circle(?: at ([\\d.]+)% ([\\d.]+)%)?"));
        const QStringList arguments = splitTopLevel(gradientArgumentsText(text));
        const QRegularExpressionMatch match = shapePattern.match(arguments.front());
        // A radial gradient without a colour stop has no meaning; treat it like an unsupported shape.
        if (!match.hasMatch() || arguments.size() < 2)
            qFatal("Unsupported website radial gradient");
        const double px = match.hasCaptured(1) ? match.captured(1).toDouble() : 50.0;
        const double py = match.hasCaptured(2) ? match.captured(2).toDouble() : 50.0;
        const double w = size.width();
        const double h = size.height();
        const QPointF centre(px / 100.0 * w, py / 100.0 * h);
        // The radius reaches the farthest corner: a centre at 25% 50% of a 200 by 100 box is (50,
        // 50), so dx is 150, dy is 50 and the radius about 158.
        const double dx = std::max(centre.x(), w - centre.x());
        const double dy = std::max(centre.y(), h - centre.y());
        QRadialGradient gradient(centre, std::sqrt(dx * dx + dy * dy));
        gradient.setStops(gradientStops(arguments));
        return QBrush(gradient);
    }
    return QBrush(parseColor(text));
}

void paintLayers(QPainter* painter, const QRectF& target, const QString& layers)
{
    if (layers.isEmpty() || layers == QLatin1String("none"))
        return;
    const QStringList parts = splitTopLevel(layers);
    painter->save();
    // Brushes are laid out from the origin, so the painter moves there; otherwise gradients would
    // start at the painter's zero and not at the target's corner.
    painter->translate(target.topLeft());
    const QRectF box(0, 0, target.width(), target.height());
    for (qsizetype i = parts.size() - 1; i >= 0; --i)
        painter->fillRect(box, brush(parts.at(i), target.size()));
    painter->restore();
}

double borderRadius(const QString& styleSheet, double fallback)
{
    static const QRegularExpression radiusPattern(QStringLiteral("border-radius\\s*:\\s*([\\d.]+)px"));
    const QRegularExpressionMatch match = radiusPattern.match(styleSheet);
    return match.hasMatch() ? match.captured(1).toDouble() : fallback;
}

}  // namespace zoravi::ui_theme::website
