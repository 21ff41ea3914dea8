/*
 * Builds a row of exclusive option buttons with a custom-value row beneath it, and turns the
 * checked button into a DPI on demand. The buttons themselves hold the choice: option() scans
 * them, and usesOriginal(), effectiveDpi() and dpi() derive their answers from it. Checking
 * another button or editing the custom value ends in changed(), while setFormat() emits nothing
 * and only sets the visibility and whether dpi() may report a value.
 */
#include "tools/conversion_resolution.h"

#include "tools/format_converter.h"
#include "tools/unit_field.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace zoravi {

namespace {

// These are positions in optionButtons and in the text list; cases 1 and 2 in effectiveDpi() rely
// on the same order.
constexpr int originalOption = 0;
constexpr int customOption = 3;

}  // namespace

ConversionResolution::ConversionResolution(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("conversionDpiOptions"));
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    const QStringList texts { QStringLiteral("原图"), QStringLiteral("150"), QStringLiteral("300"),
                              QStringLiteral("自定义") };
    for (int i = 0; i < int(optionButtons.size()); ++i) {
        auto* button = new QPushButton(texts.at(i), this);
        button->setObjectName(QStringLiteral("conversionDpiOption%1").arg(i));
        button->setCheckable(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedHeight(30);
        group->addButton(button, i);
        optionButtons[size_t(i)] = button;
    }

    customEditor = new QWidget(this);
    customEditor->setObjectName(QStringLiteral("conversionCustomDpiEditor"));
    customDpi = new QSpinBox(customEditor);
    customDpi->setObjectName(QStringLiteral("conversionCustomDpi"));
    customDpi->setRange(1, 9600);
    customDpi->setValue(300);
    customDpi->setButtonSymbols(QAbstractSpinBox::NoButtons);
    customDpi->setMinimumWidth(100);
    auto* customLayout = new QHBoxLayout(customEditor);
    customLayout->setContentsMargins(0, 0, 0, 0);
    customLayout->setSpacing(6);
    customLayout->addWidget(new QLabel(QStringLiteral("自定义分辨率"), customEditor));
    customLayout->addWidget(unitField(customDpi, QStringLiteral("DPI")), 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("分辨率（DPI）"), this));
    auto* options = new QHBoxLayout;
    options->setSpacing(6);
    for (QPushButton* button : optionButtons)
        options->addWidget(button, 1);
    layout->addLayout(options);
    layout->addWidget(customEditor);

    for (QPushButton* button : optionButtons) {
        // An exclusive switch toggles two buttons, one off and one on. Skipping the off signal
        // makes one choice emit changed() once.
        connect(button, &QPushButton::toggled, this, [this](bool on) {
            if (!on)
                return;
            customEditor->setVisible(optionButtons[customOption]->isChecked());
            emit changed();
        });
    }
    connect(customDpi, &QSpinBox::valueChanged, this, [this] { emit changed(); });
    optionButtons[originalOption]->setChecked(true);
    customEditor->hide();
}

void ConversionResolution::reset()
{
    // If this button is already checked, nothing toggles and changed() is not emitted. The number
    // in customDpi is kept.
    optionButtons[originalOption]->setChecked(true);
    customEditor->hide();
}

void ConversionResolution::setFormat(const QString& format, bool centimetres)
{
    formatCarriesDpi = formatSupportsDpi(format);
    // Sizes in centimetres need a DPI even when the format cannot store one, so the choice stays
    // visible while dpi() returns 0.
    setVisible(formatCarriesDpi || centimetres);
}

int ConversionResolution::option() const
{
    for (int i = 0; i < int(optionButtons.size()); ++i) {
        if (optionButtons[size_t(i)]->isChecked())
            return i;
    }
    return originalOption;
}

bool ConversionResolution::usesOriginal() const
{
    return option() == originalOption;
}

// Ignores the format: with 300 checked and a format without DPI, effectiveDpi(72) is 300 while
// dpi() is 0.
int ConversionResolution::effectiveDpi(int sourceDpi) const
{
    switch (option()) {
    case 1:
        return 150;
    case 2:
        return 300;
    case customOption:
        return customDpi->value();
    default:
        return sourceDpi;
    }
}

int ConversionResolution::dpi() const
{
    if (!formatCarriesDpi || usesOriginal())
        return 0;
    // The 0 passed here is never returned, because the original option has already left above.
    return effectiveDpi(0);
}

}  // namespace zoravi

#include "moc_conversion_resolution.cpp"
