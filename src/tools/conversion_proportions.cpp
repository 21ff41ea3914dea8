/*
 * Keeps the height in step with the width, and the reverse, in a pixel pair and a centimetre pair
 * of boxes. Each pair has its own stored ratio, but both share one locked flag, shown by every
 * lock button made here. setSource() takes the ratios from an image and locks; locking by hand
 * takes them from the boxes as they stand. A value written by the code is set with signals
 * blocked, so that only edits from outside start a sync.
 */
#include "tools/conversion_proportions.h"

#include "ui_theme/theme.h"

#include <QColor>
#include <QDoubleSpinBox>
#include <QPainter>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace zoravi {

namespace {

// The side limit holds in both states; the limit on total pixels applies only while the ratio is
// locked.
constexpr int maxScaledSide = 200000;
constexpr double maxScaledPixels = 200000000.0;

// Halves away from zero.
int roundToInt(double value)
{
    return int(std::round(value));
}

// Gives the precision of the centimetre boxes. With more decimals, the box would round the value
// itself and the comparison after setValue() would take that for clamping.
double roundToHundredths(double value)
{
    return std::round(value * 100.0) / 100.0;
}

// The lock toggle: a chain drawn in the current theme's colours, linked when locked, broken when not.
class RatioButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Read at each paint, so a changed theme shows with the next repaint.
        const ui_theme::ThemeColors& colors = ui_theme::colors(-1);
        const bool checked = isChecked();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);

        // Hovering takes precedence over the checked colour.
        const QString& fill = underMouse() ? colors.hover : (checked ? colors.selection : colors.control);
        painter.setBrush(QColor::fromString(fill));
        painter.setPen(QPen(QColor::fromString(checked ? colors.accentBorder : colors.border), 1, Qt::SolidLine,
                            Qt::SquareCap, Qt::BevelJoin));
        // The half-pixel inset puts the one-pixel outline on whole pixels.
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 6, 6);

        // From here on the origin is the button's centre, and the chain is drawn level and tilted
        // by the rotation.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(-35);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromString(checked ? colors.accentBorder : colors.text), 1.5, Qt::SolidLine,
                            Qt::RoundCap, Qt::RoundJoin));
        if (checked) {
            // The linked loops span -8 to 2 and -2 to 8 and so overlap by 4; the broken ones below
            // end at -2 and begin at 2, leaving a gap of 4.
            painter.drawRoundedRect(QRectF(-8, -3.5, 10, 7), 3.5, 3.5);
            painter.drawRoundedRect(QRectF(-2, -3.5, 10, 7), 3.5, 3.5);
            painter.drawLine(QPointF(-2, 0), QPointF(2, 0));
        } else {
            painter.drawRoundedRect(QRectF(-10, -3.5, 8, 7), 3.5, 3.5);
            painter.drawRoundedRect(QRectF(2, -3.5, 8, 7), 3.5, 3.5);
        }
    }
};

}  // namespace

ConversionProportions::ConversionProportions(QSpinBox* widthPixels, QSpinBox* heightPixels,
                                             QDoubleSpinBox* widthCentimetres, QDoubleSpinBox* heightCentimetres,
                                             QObject* parent)
    : QObject(parent),
      widthPixels(widthPixels),
      heightPixels(heightPixels),
      widthCentimetres(widthCentimetres),
      heightCentimetres(heightCentimetres)
{
    connect(widthPixels, &QSpinBox::valueChanged, this, [this] { syncPixels(true); });
    connect(heightPixels, &QSpinBox::valueChanged, this, [this] { syncPixels(false); });
    connect(widthCentimetres, &QDoubleSpinBox::valueChanged, this, [this] { syncCentimetres(true); });
    connect(heightCentimetres, &QDoubleSpinBox::valueChanged, this, [this] { syncCentimetres(false); });
}

// Computes the other side from the edited one. With a ratio of 3000 × 2000, a width of 1500 gives
// a height of 1000. Nothing happens when unlocked or without a known source.
void ConversionProportions::syncPixels(bool fromWidth)
{
    if (!locked || sourceSize.width() < 0 || sourceSize.height() < 0)
        return;
    const double ratio = fromWidth ? double(pixelRatio.height()) / pixelRatio.width()
                                   : double(pixelRatio.width()) / pixelRatio.height();
    QSpinBox* from = fromWidth ? widthPixels : heightPixels;
    QSpinBox* to = fromWidth ? heightPixels : widthPixels;
    const int value = std::max(1, roundToInt(from->value() * ratio));
    {
        // Without this, the partner's change would come back as an edit and alter what the user
        // typed: at 300 × 100, a width of 100 gives a height of 33, which would in turn set the
        // width to 99.
        const QSignalBlocker blocked(to);
        to->setValue(value);
    }
    if (to->value() != value) {
        // The other box clamped the value: take the edited one back to a pair both ranges allow.
        const QSignalBlocker blocked(from);
        from->setValue(std::max(1, roundToInt(to->value() / ratio)));
    }
}

// The same in centimetres. With a ratio of 1 to 4, a width of 300 asks for a height of 1200; the
// box stops at 1000, and the width goes back to 250.
void ConversionProportions::syncCentimetres(bool fromWidth)
{
    if (!locked || sourceSize.width() < 0 || sourceSize.height() < 0)
        return;
    const double ratio = fromWidth ? centimetreRatio[1] / centimetreRatio[0]
                                   : centimetreRatio[0] / centimetreRatio[1];
    QDoubleSpinBox* from = fromWidth ? widthCentimetres : heightCentimetres;
    QDoubleSpinBox* to = fromWidth ? heightCentimetres : widthCentimetres;
    const double value = roundToHundredths(from->value() * ratio);
    {
        const QSignalBlocker blocked(to);
        to->setValue(value);
    }
    // qFuzzyCompare() is unreliable near zero, hence the 1 added to both sides.
    if (!qFuzzyCompare(to->value() + 1, value + 1)) {
        const QSignalBlocker blocked(from);
        from->setValue(roundToHundredths(to->value() / ratio));
    }
}

// Lowers the maximums so that a locked pair reaches its limits together. For 3000 × 2000 the pixel
// limit is the tightest, with a scale of about 5.77, giving 17320 × 11547. Signals are blocked
// because a smaller maximum can change a box's value.
void ConversionProportions::updateMaximums()
{
    const QSignalBlocker blockWidth(widthPixels);
    const QSignalBlocker blockHeight(heightPixels);
    if (!locked) {
        widthPixels->setMaximum(maxScaledSide);
        heightPixels->setMaximum(maxScaledSide);
        return;
    }
    const double w = pixelRatio.width();
    const double h = pixelRatio.height();
    const double scale = std::min({ std::sqrt(maxScaledPixels / (w * h)), maxScaledSide / w, maxScaledSide / h });
    widthPixels->setMaximum(std::max(1, int(std::floor(w * scale))));
    heightPixels->setMaximum(std::max(1, int(std::floor(h * scale))));
}

void ConversionProportions::refreshLockButtons()
{
    // The buttons belong to their parent widgets, so a pointer here turns null when one is deleted
    // first.
    for (const QPointer<QAbstractButton>& button : std::as_const(lockButtons)) {
        if (!button)
            continue;
        // Otherwise setChecked() would emit toggled and call setLocked() from within the refresh.
        const QSignalBlocker blocked(button);
        button->setChecked(locked);
        button->setToolTip(locked ? QStringLiteral("已锁定宽高比例，点击解除")
                                  : QStringLiteral("未锁定宽高比例，点击按当前宽高重新锁定"));
        button->update();
    }
}

void ConversionProportions::setLocked(bool on)
{
    if (on == locked)
        return;
    locked = on;
    if (locked) {
        // The lock keeps the proportions the user sees now.
        pixelRatio = QSize(widthPixels->value(), heightPixels->value());
        centimetreRatio[0] = widthCentimetres->value();
        centimetreRatio[1] = heightCentimetres->value();
    }
    // Reads the ratio stored just above. It may also shrink the boxes: 100000 × 100000, allowed
    // while unlocked, becomes 14142 × 14142 on locking.
    updateMaximums();
    refreshLockButtons();
}

// Sets the flag directly and not through setLocked(), which would take the ratio from the previous
// image's boxes. An invalid or empty size counts as unknown: the ratio falls back to 1 to 1 and
// the syncs stay idle.
void ConversionProportions::setSource(const QSize& size)
{
    const bool known = size.width() >= 1 && size.height() >= 1;
    sourceSize = known ? size : QSize(-1, -1);
    pixelRatio = known ? size : QSize(1, 1);
    locked = true;

    const QSignalBlocker blockWidth(widthPixels);
    const QSignalBlocker blockHeight(heightPixels);
    const QSignalBlocker blockWidthCm(widthCentimetres);
    const QSignalBlocker blockHeightCm(heightCentimetres);
    widthCentimetres->setValue(10);
    // The width starts at 10 cm; 3000 × 2000 gives a height of 6.67.
    heightCentimetres->setValue(known ? std::round(double(size.height()) * 10 / size.width() * 100) / 100 : 10);
    // Uses the image's size, not the rounded boxes: 30 cm then gives 20 cm exactly, where 10 to
    // 6.67 would give 20.01.
    centimetreRatio[0] = known ? size.width() : 1.0;
    centimetreRatio[1] = known ? size.height() : 1.0;
    // Must precede the values below, or the previous image's maximums would clamp them.
    updateMaximums();
    if (known) {
        widthPixels->setValue(std::min(size.width(), widthPixels->maximum()));
        heightPixels->setValue(std::min(size.height(), heightPixels->maximum()));
    }
    refreshLockButtons();
}

// May be called once per editor; the buttons mirror each other through setLocked(). The given
// parent owns the button, and this object only watches it.
QWidget* ConversionProportions::lockButton(QWidget* parent, const QString& objectName)
{
    auto* button = new RatioButton(parent);
    button->setCheckable(true);
    button->setFixedSize(24, 26);
    button->setCursor(Qt::PointingHandCursor);
    button->setObjectName(objectName);
    button->setAccessibleName(QStringLiteral("锁定宽高比例"));
    lockButtons.append(QPointer<QAbstractButton>(button));
    refreshLockButtons();
    connect(button, &QAbstractButton::toggled, this, &ConversionProportions::setLocked);
    return button;
}

}  // namespace zoravi

#include "moc_conversion_proportions.cpp"
