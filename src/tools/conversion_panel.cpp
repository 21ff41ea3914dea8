/*
 * Builds the conversion form and turns its state into a target format, an output size and a DPI.
 * Three exclusive buttons choose the size mode, and the pixel or centimetre editor is shown to
 * match. ConversionProportions keeps each width and height pair in ratio, while
 * ConversionResolution holds the DPI choice and is told of format and mode through
 * syncResolution(). In centimetre mode, changes to the boxes, format or resolution lead to
 * updateOutputText(), which shows the same size that outputSize() returns.
 */
#include "tools/conversion_panel.h"

#include "tools/conversion_proportions.h"
#include "tools/conversion_resolution.h"
#include "tools/section_label.h"
#include "tools/unit_field.h"

#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace zoravi {

namespace {

// Without focus, a click on the button does not take the keyboard away from the widget that has
// it.
QPushButton* choiceButton(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedHeight(30);
    return button;
}

// Two decimals match the rounding to hundredths in ConversionProportions; its check for a clamped
// value depends on that.
QDoubleSpinBox* centimetreBox(const QString& objectName, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(objectName);
    box->setRange(0.1, 1000);
    box->setDecimals(2);
    box->setSingleStep(0.5);
    box->setValue(10);
    box->setMinimumWidth(64);
    return box;
}

// The minimum of 1 keeps zero out of the ratios formed from these boxes. The maximum is only a
// start: ConversionProportions lowers it to suit the locked proportions.
QSpinBox* pixelBox(const QString& objectName, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(objectName);
    box->setRange(1, 200000);
    box->setValue(1);
    box->setMinimumWidth(64);
    return box;
}

// One row of a size pair: 宽 [width] unit [lock] 高 [height] unit.
void addSizeRow(QHBoxLayout* row, QWidget* parent, QWidget* width, QWidget* lock, QWidget* height,
                const QString& unit)
{
    row->addWidget(new QLabel(QStringLiteral("宽"), parent));
    row->addWidget(unitField(width, unit), 1);
    row->addWidget(lock);
    row->addWidget(new QLabel(QStringLiteral("高"), parent));
    row->addWidget(unitField(height, unit), 1);
}

}  // namespace

ConversionPanel::ConversionPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("formatOptions"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    layout->addWidget(new QLabel(QStringLiteral("目标格式"), this));
    auto* formats = new QGridLayout;
    formats->setSpacing(12);
    auto* formatGroup = new QButtonGroup(this);
    formatGroup->setExclusive(true);
    // These texts are also the values targetFormat() returns and updateOutputText() compares, so
    // they are not free to be translated or restyled. There must be as many names as formatButtons
    // has places.
    const QStringList names { QStringLiteral("PNG"), QStringLiteral("JPG"), QStringLiteral("TIF"),
                              QStringLiteral("WebP"), QStringLiteral("BMP"), QStringLiteral("ICO") };
    for (int i = 0; i < int(formatButtons.size()); ++i) {
        QPushButton* button = choiceButton(names.at(i), QStringLiteral("formatOption%1").arg(i), this);
        formatGroup->addButton(button, i);
        // Three to a row: BMP, index 4, lands in row 1, column 1.
        formats->addWidget(button, i / 3, i % 3);
        formatButtons[size_t(i)] = button;
    }
    // One format is checked from the start, and the exclusive group keeps it so; targetFormat()
    // then has an answer.
    formatButtons[0]->setChecked(true);
    layout->addLayout(formats);

    auto* hint = new QLabel(QStringLiteral("支持金昌 JCH 转换为以上格式；专色图层合成为平面图"), this);
    hint->setObjectName(QStringLiteral("conversionJchHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addWidget(sectionLabel(QStringLiteral("尺寸"), this));

    auto* modes = new QHBoxLayout;
    modes->setSpacing(12);
    auto* modeGroup = new QButtonGroup(this);
    modeGroup->setExclusive(true);
    defaultSizeButton = choiceButton(QStringLiteral("原图"), QStringLiteral("defaultSizeButton"), this);
    customSizeButton = choiceButton(QStringLiteral("按像素"), QStringLiteral("customSizeButton"), this);
    cmSizeButton = choiceButton(QStringLiteral("按厘米"), QStringLiteral("cmSizeButton"), this);
    for (QPushButton* button : { defaultSizeButton, customSizeButton, cmSizeButton }) {
        modeGroup->addButton(button);
        modes->addWidget(button);
    }
    defaultSizeButton->setChecked(true);
    layout->addLayout(modes);

    // Both editors start hidden, in line with the original-size button checked above.
    sizeEditor = new QWidget(this);
    sizeEditor->setObjectName(QStringLiteral("conversionSizeEditor"));
    cmEditor = new QWidget(this);
    cmEditor->setObjectName(QStringLiteral("conversionCmEditor"));
    widthSpin = pixelBox(QStringLiteral("conversionWidth"), sizeEditor);
    heightSpin = pixelBox(QStringLiteral("conversionHeight"), sizeEditor);
    widthCmSpin = centimetreBox(QStringLiteral("conversionWidthCm"), cmEditor);
    heightCmSpin = centimetreBox(QStringLiteral("conversionHeightCm"), cmEditor);
    // Needs all four boxes to exist, and must itself exist before the rows below ask it for their
    // lock buttons. It also connects to the boxes here, ahead of this panel, which the order of
    // updates further down relies on.
    proportions = new ConversionProportions(widthSpin, heightSpin, widthCmSpin, heightCmSpin, this);

    auto* pixelRow = new QHBoxLayout(sizeEditor);
    pixelRow->setContentsMargins(0, 0, 0, 0);
    pixelRow->setSpacing(6);
    addSizeRow(pixelRow, sizeEditor, widthSpin,
               proportions->lockButton(sizeEditor, QStringLiteral("conversionAspectLock")), heightSpin,
               QStringLiteral("px"));
    layout->addWidget(sizeEditor);
    sizeEditor->hide();

    auto* cmLayout = new QVBoxLayout(cmEditor);
    cmLayout->setContentsMargins(0, 0, 0, 0);
    cmLayout->setSpacing(6);
    auto* cmRow = new QHBoxLayout;
    cmRow->setSpacing(6);
    addSizeRow(cmRow, cmEditor, widthCmSpin,
               proportions->lockButton(cmEditor, QStringLiteral("conversionCmAspectLock")), heightCmSpin,
               QStringLiteral("cm"));
    cmLayout->addLayout(cmRow);
    computedPixelsLabel = new QLabel(cmEditor);
    computedPixelsLabel->setObjectName(QStringLiteral("computedPixelsLabel"));
    computedPixelsLabel->setWordWrap(true);
    cmLayout->addWidget(computedPixelsLabel);
    layout->addWidget(cmEditor);
    cmEditor->hide();

    resolution = new ConversionResolution(this);
    layout->addWidget(resolution);

    startButton = new QPushButton(QStringLiteral("转换"), this);
    startButton->setObjectName(QStringLiteral("startConversionButton"));
    startButton->setFocusPolicy(Qt::NoFocus);
    startButton->setFixedHeight(42);
    layout->addWidget(startButton);

    connect(customSizeButton, &QPushButton::toggled, sizeEditor, &QWidget::setVisible);
    // Fires on leaving centimetre mode as well as on entering it, so the resolution choice learns
    // of both.
    connect(cmSizeButton, &QPushButton::toggled, this, [this](bool checked) {
        cmEditor->setVisible(checked);
        syncResolution();
        updateOutputText();
    });
    // Slots run in the order they were connected, so the proportions object has already adjusted
    // the partner box when this one reads the values. The partner is set with its signals blocked;
    // the text is therefore updated once per edit, with the final pair.
    connect(widthCmSpin, &QDoubleSpinBox::valueChanged, this, &ConversionPanel::updateOutputText);
    connect(heightCmSpin, &QDoubleSpinBox::valueChanged, this, &ConversionPanel::updateOutputText);
    connect(resolution, &ConversionResolution::changed, this, &ConversionPanel::updateOutputText);
    for (QPushButton* button : formatButtons) {
        // Reacts to clicked, so only the user's choice counts, not a button that the group
        // unchecks.
        connect(button, &QPushButton::clicked, this, [this] {
            syncResolution();
            updateOutputText();
        });
    }
    connect(startButton, &QPushButton::clicked, this, &ConversionPanel::conversionRequested);
}

QString ConversionPanel::targetFormat() const
{
    for (QPushButton* button : formatButtons) {
        if (button->isChecked())
            return button->text();
    }
    return {};
}

QSize ConversionPanel::outputSize() const
{
    return outputSizeFor(sourceSize, sourceDpi);
}

// Applies the current choices to any source, not only the image set by setSource(). The source
// size matters only as known or unknown; the numbers come from the boxes.
QSize ConversionPanel::outputSizeFor(QSize source, int dpiOfSource) const
{
    if (cmSizeButton->isChecked()) {
        if (source.width() < 0 || source.height() < 0)
            return { -1, -1 };
        const int d = resolution->effectiveDpi(dpiOfSource);
        // Without a DPI, centimetres cannot be turned into pixels.
        if (d == 0)
            return { -1, -1 };
        // An inch is 2.54 cm: 10 × 5 cm at 300 DPI gives 1181.1 and 590.55, rounded to 1181 × 591.
        return { int(std::round(widthCmSpin->value() * d / 2.54)), int(std::round(heightCmSpin->value() * d / 2.54)) };
    }
    if (customSizeButton->isChecked())
        return { widthSpin->value(), heightSpin->value() };
    return { -1, -1 };
}

int ConversionPanel::dpi() const
{
    return resolution->dpi();
}

bool ConversionPanel::usesCentimetres() const
{
    return cmSizeButton->isChecked();
}

bool ConversionPanel::aspectLocked() const
{
    return proportions->isLocked();
}

// The new size and DPI are stored first, because checking the original-size button can leave
// centimetre mode and run the toggled handler at once, which works with the panel's state. Through
// that handler or the direct connection, the open editor is hidden.
void ConversionPanel::setSource(QSize size, int dpiOfSource)
{
    sourceSize = size;
    sourceDpi = dpiOfSource;
    defaultSizeButton->setChecked(true);
    resolution->reset();
    proportions->setSource(size);
}

void ConversionPanel::setBusy(bool busy)
{
    startButton->setEnabled(!busy);
    startButton->setText(busy ? QStringLiteral("正在转换...") : QStringLiteral("转换"));
}

// Call it whenever the format or the centimetre mode changes; the resolution choice does not watch
// these buttons itself.
void ConversionPanel::syncResolution()
{
    resolution->setFormat(targetFormat(), cmSizeButton->isChecked());
}

// Outside centimetre mode the label is hidden, and its old text may stay. The mode's toggled
// handler refreshes it on the way back in.
void ConversionPanel::updateOutputText()
{
    if (!cmSizeButton->isChecked())
        return;
    const int effective = resolution->effectiveDpi(sourceDpi);
    // Tested before the size, because a missing source DPI also makes the size (-1, -1) and would
    // otherwise show the message asking for an image.
    if (resolution->usesOriginal() && effective < 1) {
        computedPixelsLabel->setText(QStringLiteral("未能读取原图 DPI，请选择 150、300 或自定义分辨率"));
        return;
    }
    const QSize size = outputSizeFor(sourceSize, sourceDpi);
    if (size.width() < 0 || size.height() < 0) {
        computedPixelsLabel->setText(QStringLiteral("选择图片后计算输出尺寸"));
        return;
    }
    // The DPI is named only when it comes from the image; a value picked by the user is already on
    // view.
    QString note = resolution->usesOriginal() ? QStringLiteral("（按原图 %1 DPI）").arg(effective) : QString();
    const QString format = targetFormat();
    if (format == QLatin1String("WebP") || format == QLatin1String("ICO"))
        note += QStringLiteral("（该格式不保留 DPI 标记）");
    computedPixelsLabel->setText(
        QStringLiteral("将输出 %1 × %2 像素%3").arg(size.width()).arg(size.height()).arg(note));
}

}  // namespace zoravi

#include "moc_conversion_panel.cpp"
