// The style values of the embedded style data (colours, gradients, layer lists, radii). Values outside the subset
// end the process by design, so the input is not the text itself: its bytes pick the parts of a value inside the
// subset (forms, colour names, numbers, stop positions, box sizes), which then goes through every conversion the
// themes use.
#include "fuzz_driver.h"

#include "ui_theme/style_values.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace zoravi;

namespace {

// Turns the input into choices, one byte for each, so a mutated byte changes one choice and the
// ones after it keep their bytes. It only borrows the data, which must outlive it.
class Picker {
public:
    Picker(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // Gives 0 to count - 1, so count must be positive. Past the end every choice is 0, which lets
    // a value begun on the last byte still be completed: an empty input yields
    // linear-gradient(0deg, rgb(0, 0, 0), rgb(0, 0, 0)).
    int next(int count)
    {
        const int value = m_at < m_size ? m_data[m_at] : 0;
        ++m_at;
        return value % count;
    }
    bool more() const { return m_at < m_size; }

    // Angles and radii.
    QString number()
    {
        static const char* const forms[] = { "0", "1", "255", "256", "-1", ".5", "0.25", "1.", "100", "999999",
                                             "1e3", "33.333333", "00", "-0", "1.2.3" };
        // Two bytes per number: 3 then 7 gives "7", while 1 then 7 picks forms[7], "1.".
        return next(3) == 0 ? QString::number(next(256)) : QString::fromLatin1(forms[next(std::size(forms))]);
    }

    // Colour components stay in their range: the subset has no out-of-range colours.
    QString component()
    {
        static const char* const forms[] = { "0", "255", "127.5", "00", "1.", " 7 " };
        return next(2) == 0 ? QString::number(next(256)) : QString::fromLatin1(forms[next(std::size(forms))]);
    }

    QString alpha()
    {
        static const char* const forms[] = { "0", "1", ".5", "0.25", "1.0", "0.333333", ".05" };
        return QString::fromLatin1(forms[next(std::size(forms))]);
    }

    QString position()
    {
        // Unlike colour components, positions may leave their range (150) or not be a number at
        // all (1.2.3).
        static const char* const forms[] = { "0", "50", "100", "50.0", "33.3", ".5", "150", "0.001", "1.2.3" };
        return next(2) == 0 ? QString::number(next(101)) : QString::fromLatin1(forms[next(std::size(forms))]);
    }

    QString color()
    {
        static const char* const names[] = { "transparent", "red", "white", "black", "darkslateblue", "#fff",
                                             "#123456", "#80ff0000", "#AbCdEf" };
        switch (next(3)) {
        case 0:
            return QStringLiteral("rgb(%1, %2, %3)").arg(component(), component(), component());
        case 1:
            return QStringLiteral("rgba(%1,%2,%3,%4)").arg(component(), component(), component(), alpha());
        default:
            return QString::fromLatin1(names[next(std::size(names))]);
        }
    }

    QString stops(int minimum)
    {
        QStringList parts;
        // Two to five stops for a linear gradient, one to four for a radial one. Their positions
        // are not sorted, so they may repeat or run backwards.
        const int count = minimum + next(4);
        for (int i = 0; i < count; ++i)
            parts << (next(2) ? color() + QLatin1Char(' ') + position() + QLatin1Char('%') : color());
        return parts.join(QStringLiteral(", "));
    }

    QString value()
    {
        switch (next(3)) {
        case 0:
            // One arg call fills all markers in a single pass, so the percent signs inside the
            // stops are not scanned as markers.
            return QStringLiteral("linear-gradient(%1deg, %2)").arg(number(), stops(2));
        case 1:
            return next(2) ? QStringLiteral("radial-gradient(circle, %1)").arg(stops(1))
                           : QStringLiteral("radial-gradient(circle at %1% %2%, %3)").arg(position(), position(), stops(1));
        default:
            return color();
        }
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    // Keeps counting past m_size, so compare it with m_size before reading.
    std::size_t m_at = 0;
};

// A colour standing for a gradient lies between the colours of its stops.
void checkRepresentative(const QString& value)
{
    const QColor representative = ui_theme::website::representativeColor(value);
    if (!representative.isValid())
        std::abort();
    if (!value.startsWith(QLatin1String("linear-gradient(")))
        return;
    // Only the colours of the stops are compared, so any box will do.
    const QGradientStops stops = ui_theme::website::linearGradient(value, QSizeF(1, 1)).stops();
    const auto within = [&](auto channel) {
        // The limits start crossed, so the first stop sets both; with no stops at all the check
        // fails.
        float low = 1;
        float high = 0;
        for (const QGradientStop& stop : stops) {
            low = std::min(low, channel(stop.second));
            high = std::max(high, channel(stop.second));
        }
        const float got = channel(representative);
        // The tolerance covers about two steps of an 8-bit channel (1/255 is about 0.004).
        return got >= low - 0.01f && got <= high + 0.01f;
    };
    if (!within([](const QColor& c) { return c.redF(); }) || !within([](const QColor& c) { return c.greenF(); })
        || !within([](const QColor& c) { return c.blueF(); }) || !within([](const QColor& c) { return c.alphaF(); }))
        std::abort();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(style_values)
{
    // Explicit lengths keep the zero bytes. The third byte picks the first layer's form: in turn a
    // radial gradient at a position, a plain colour, a linear gradient and a centred radial one.
    return { QByteArray("\x00\x05\x01\x02\x03\x01\x07", 7), QByteArray("\x01\x01\x02\x00\x03\x01\x04\x02\x05", 9),
             QByteArray("\x02\x02\x09\x03\x04\x05\x06\x07\x08\x01\x01", 11), QByteArray(24, '\x07') };
}

ZORAVI_FUZZ_TARGET(style_values)(const std::uint8_t* data, std::size_t size)
{
    // At most 240 bytes are ever read: 2 for the box, 59 for each of four layers and 2 for the
    // radius.
    if (size > 4096)
        return 0;
    Picker pick(data, size);
    static const double sides[] = { 0, 1, 7, 24, 1000 };
    const QSizeF box(sides[pick.next(5)], sides[pick.next(5)]);
    QStringList layers;
    do {
        const QString value = pick.value();
        layers << value;
        ui_theme::website::brush(value, box);
        // Radial gradients go through brush and paintLayers only.
        if (!value.startsWith(QLatin1String("radial-gradient("))) {
            if (ui_theme::website::styleSheetBrush(value, box).isEmpty())
                std::abort();
            checkRepresentative(value);
        }
    } while (pick.more() && layers.size() < 4);
    QImage canvas(8, 6, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        // The separator also occurs inside gradients and rgb(), so the layers have to be split at
        // the outer commas only.
        ui_theme::website::paintLayers(&painter, QRectF(1, 1, 6, 4), layers.join(QStringLiteral(", ")));
    }
    const QString sheet = QStringLiteral("QFrame { border-radius: %1px; }").arg(pick.number());
    const double radius = ui_theme::website::borderRadius(sheet, -1);
    // A negative radius is accepted, since both the text and the fallback can be -1.
    if (std::isnan(radius))
        std::abort();
    return 0;
}
