/*
 * Builds the parameter panel and packs its state into a Settings value on request. The two colours
 * are kept in members and mirrored on their buttons; the other parameters live in the widgets and
 * are read from them when settings() is called. User edits, presets and the colour setters end in
 * settingsChanged, which carries no values, so a listener asks for them with settings(). The value
 * widgets are connected after their initial values are in place, so building the panel announces
 * nothing.
 */
#include "recolor/controls.h"

#include "tools/unit_field.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace zoravi::recolor {
namespace {

QIcon swatch(const QColor& color)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// An empty form row of fixed height, since QFormLayout has one vertical spacing for all its rows.
QWidget* gap(QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setFixedHeight(8);
    return widget;
}

}  // namespace

Controls::Controls(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("recolorControls"));
    setFixedWidth(270);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);

    auto* title = new QLabel(QStringLiteral("换底色"), this);
    QFont titleFont = title->font();
    titleFont.setPointSize(16);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    layout->addWidget(title);
    auto* steps = new QLabel(QStringLiteral("1  点击原图取底色\n2  选择新底色\n3  调整容差并核对结果"), this);
    steps->setWordWrap(true);
    layout->addWidget(steps);
    layout->addSpacing(14);

    auto* form = new QFormLayout;
    form->setSpacing(12);
    layout->addLayout(form);

    m_sourceButton = new QPushButton(this);
    m_sourceButton->setObjectName(QStringLiteral("recolorSourceColor"));
    form->addRow(QStringLiteral("原底色"), m_sourceButton);
    m_targetButton = new QPushButton(this);
    m_targetButton->setObjectName(QStringLiteral("recolorTargetColor"));
    form->addRow(QStringLiteral("新底色"), m_targetButton);

    auto* presets = new QHBoxLayout;
    for (const QColor& color : { QColor(45, 96, 100), QColor(38, 52, 78), QColor(137, 65, 78), QColor(176, 137, 91),
                                 QColor(240, 232, 213), QColor(45, 45, 45) }) {
        auto* preset = new QToolButton(this);
        preset->setIcon(swatch(color));
        preset->setIconSize(QSize(24, 24));
        preset->setToolTip(color.name().toUpper());
        preset->setAccessibleName(QStringLiteral("新底色 ") + color.name());
        // The colour is captured by value, because the loop variable is gone when the button is
        // clicked.
        connect(preset, &QToolButton::clicked, this, [this, color] { setTargetColor(color); });
        presets->addWidget(preset);
    }
    form->addRow(presets);
    form->addRow(gap(this));

    m_tolerance = new QSlider(Qt::Horizontal, this);
    m_tolerance->setObjectName(QStringLiteral("recolorTolerance"));
    // recolorImage refuses a tolerance outside 0 to 255, so both widgets share that range and the
    // same start value.
    m_tolerance->setRange(0, 255);
    m_tolerance->setValue(38);
    m_toleranceValue = new QSpinBox(this);
    m_toleranceValue->setObjectName(QStringLiteral("recolorToleranceValue"));
    m_toleranceValue->setRange(0, 255);
    m_toleranceValue->setValue(38);
    auto* toleranceRow = new QHBoxLayout;
    toleranceRow->addWidget(m_tolerance, 1);
    toleranceRow->addWidget(m_toleranceValue, 0);
    form->addRow(QStringLiteral("容差"), toleranceRow);

    m_softness = new QSpinBox(this);
    m_softness->setObjectName(QStringLiteral("recolorSoftness"));
    m_softness->setRange(0, 255);
    m_softness->setValue(12);
    m_softness->setToolTip(QStringLiteral("关闭花纹保护时使用容差渐变；开启保护时由去底色边处理轮廓。"));
    form->addRow(QStringLiteral("容差过渡"), m_softness);
    form->addRow(gap(this));

    m_scope = new QComboBox(this);
    m_scope->setObjectName(QStringLiteral("recolorScope"));
    // The order matters: settings() passes the index on as the scope, 0 for background connected
    // to the image edge, 1 for the whole image.
    m_scope->addItems({ QStringLiteral("仅边缘连通底色"), QStringLiteral("全图相近颜色") });
    form->addRow(QStringLiteral("范围"), m_scope);

    m_preserveShading = new QCheckBox(QStringLiteral("保留底色明暗变化"), this);
    m_preserveShading->setObjectName(QStringLiteral("recolorPreserveShading"));
    form->addRow(m_preserveShading);
    m_protectArtwork = new QCheckBox(QStringLiteral("精细换底色（保留笔触）"), this);
    m_protectArtwork->setObjectName(QStringLiteral("recolorProtectArtwork"));
    m_protectArtwork->setToolTip(
        QStringLiteral("按透明笔触近似去除旧底色；浅色填充也可能随底色改变。关闭可与原方式对比。"));
    form->addRow(m_protectArtwork);

    m_edgeRadius = new QSpinBox(this);
    m_edgeRadius->setObjectName(QStringLiteral("recolorEdgeRadius"));
    // The same 0 to 5 that recolorImage accepts; 0 turns the edge pass off.
    m_edgeRadius->setRange(0, 5);
    m_edgeRadius->setValue(2);
    m_edgeRadius->setToolTip(QStringLiteral("仅处理轮廓附近的旧底色混合像素；0 为关闭，建议 1～2。"));
    form->addRow(QStringLiteral("去底色边"), unitField(m_edgeRadius, QStringLiteral("px")));

    layout->addStretch();
    auto* scopeNote = new QLabel(
        QStringLiteral("仅边缘连通：保护被花纹包围的相近色区域。\n\n全图相近色：可同时替换图案内部颜色，请核对浅色细节。"),
        this);
    scopeNote->setWordWrap(true);
    layout->addWidget(scopeNote);
    refreshColorButtons();

    // Slider and spin box follow each other. The echo ends because setValue with an unchanged
    // value emits nothing: typing 50 moves the slider to 50, whose signal sets the box to 50 again
    // without effect. Only the slider reports settingsChanged, so one edit is announced once, and
    // settings() reads the slider.
    connect(m_tolerance, &QSlider::valueChanged, m_toleranceValue, &QSpinBox::setValue);
    connect(m_toleranceValue, &QSpinBox::valueChanged, m_tolerance, &QSlider::setValue);
    connect(m_tolerance, &QSlider::valueChanged, this, &Controls::settingsChanged);
    connect(m_softness, &QSpinBox::valueChanged, this, &Controls::settingsChanged);
    connect(m_edgeRadius, &QSpinBox::valueChanged, this, &Controls::settingsChanged);
    connect(m_scope, &QComboBox::currentIndexChanged, this, &Controls::settingsChanged);
    connect(m_preserveShading, &QCheckBox::toggled, this, &Controls::settingsChanged);
    connect(m_protectArtwork, &QCheckBox::toggled, this, &Controls::settingsChanged);
    // Softness shapes only the tolerance ramp, which the stroke model does not use.
    m_softness->setEnabled(!m_protectArtwork->isChecked());
    // The disabled box keeps its value, and settings() still reports it.
    connect(m_protectArtwork, &QCheckBox::toggled, m_softness, [this](bool on) { m_softness->setEnabled(!on); });
    connect(m_sourceButton, &QPushButton::clicked, this, [this] { chooseColor(true); });
    connect(m_targetButton, &QPushButton::clicked, this, [this] { chooseColor(false); });
}

Settings Controls::settings() const
{
    Settings settings;
    settings.sourceColor = m_source;
    settings.targetColor = m_target;
    settings.tolerance = m_tolerance->value();
    settings.softness = m_softness->value();
    // Any index but 0 becomes 1, so the engine gets a scope it accepts.
    settings.scope = m_scope->currentIndex() != 0 ? 1 : 0;
    settings.preserveShading = m_preserveShading->isChecked();
    settings.protectArtwork = m_protectArtwork->isChecked();
    settings.edgeRadius = m_edgeRadius->value();
    return settings;
}

// Announces the change even when the colour is the same. With this panel's signals blocked the
// buttons still update, which the dialog uses to propose a colour without an announcement.
void Controls::setSourceColor(const QColor& color)
{
    m_source = color;
    refreshColorButtons();
    emit settingsChanged();
}

void Controls::setTargetColor(const QColor& color)
{
    m_target = color;
    refreshColorButtons();
    emit settingsChanged();
}

// Has to follow each change of m_source or m_target, or the buttons show a stale colour.
void Controls::refreshColorButtons()
{
    for (const auto& [button, color] : { std::pair { m_sourceButton, m_source }, std::pair { m_targetButton, m_target } }) {
        button->setIcon(swatch(color));
        button->setText(color.name().toUpper());
        button->setMinimumHeight(34);
    }
}

void Controls::chooseColor(bool source)
{
    // Blocks in a modal dialog that starts from the current colour.
    const QColor chosen = QColorDialog::getColor(source ? m_source : m_target, this,
                                                 source ? QStringLiteral("选择原底色") : QStringLiteral("选择新底色"));
    // An invalid colour means the dialog was cancelled; the old colour stays and nothing is
    // announced.
    if (!chosen.isValid())
        return;
    (source ? m_source : m_target) = chosen;
    refreshColorButtons();
    emit settingsChanged();
}

}  // namespace zoravi::recolor

#include "moc_controls.cpp"
