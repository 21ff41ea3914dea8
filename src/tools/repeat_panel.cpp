/*
 * Builds the repeat-check controls and turns clicks into signals, leaving the work to whoever is
 * connected. The checked layout button is itself the stored mode, and its index doubles as the
 * RepeatMode value. Clicks reach the outside through the button group, while changes made by code
 * emit the request themselves or stay silent. Verdicts come back through showResult, which sets
 * the text and a "checkState" property for the style to colour.
 */
#include "tools/repeat_panel.h"

#include "tools/section_label.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace zoravi {

namespace {

constexpr int buttonHeight = 30;

QPushButton* panelButton(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    // A button with focus would take the space key as a press, while the guide button's tooltip
    // gives that key another use.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedHeight(buttonHeight);
    return button;
}

// The card's colour state from the verdict's wording; the service builds its texts so that these tests hold.
QString checkStateOf(const QString& text)
{
    if (text.startsWith(QStringLiteral("上下左右回位正常，未发现有明显接缝")))
        return QStringLiteral("normal");
    // The two-direction text has an extra character before "有", so it does not match the
    // single-direction phrases below. Progress messages match none of them and end up neutral.
    if (text.contains(QStringLiteral("左右和上下边缘都有明显断层接缝")))
        return QStringLiteral("critical");
    for (const char* phrase : { "左右边缘有明显断层接缝", "上下边缘有明显断层接缝", "仅左右方向检测到回位",
                                "仅上下方向检测到回位" }) {
        if (text.contains(QString::fromUtf8(phrase)))
            return QStringLiteral("warning");
    }
    return QStringLiteral("neutral");
}

}  // namespace

RepeatPanel::RepeatPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("repeatOptions"));

    statusLabel = new QLabel(QStringLiteral("请先打开图片"), this);
    statusLabel->setObjectName(QStringLiteral("repeatCheckStatus"));
    // Text that happens to look like markup is shown as written instead of being interpreted by
    // the label.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->setProperty("checkState", QStringLiteral("neutral"));

    checkAllButton = panelButton(QStringLiteral("全部检查"), QStringLiteral("checkAllRepeatButton"), this);

    guideButton = panelButton(QStringLiteral("显示回位线"), QStringLiteral("repeatGuideButton"), this);
    guideButton->setCheckable(true);
    guideButton->setToolTip(QStringLiteral("勾选后常显；在排布模式下按住空格键可临时查看，松开即隐藏"));

    // The order is part of the contract: the index becomes the group id, which is cast to
    // RepeatMode, and index 0 has to stay the layout that resetMode announces as RepeatSingle.
    const QString texts[] = { QStringLiteral("原图"), QStringLiteral("3×3"), QStringLiteral("6×6"),
                              QStringLiteral("无限") };
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int index = 0; index < int(layoutButtons.size()); ++index) {
        QPushButton* button = panelButton(texts[index], QStringLiteral("repeatOption%1").arg(index), this);
        button->setCheckable(true);
        group->addButton(button, index);
        layoutButtons[size_t(index)] = button;
    }
    layoutButtons[0]->setChecked(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("回位排布"), this);
    title->setObjectName(QStringLiteral("repeatTitle"));
    layout->addWidget(title);
    auto* row = new QHBoxLayout;
    row->setSpacing(5);
    for (QPushButton* button : layoutButtons)
        row->addWidget(button, 1);
    layout->addLayout(row);
    layout->addWidget(guideButton);
    layout->addWidget(sectionLabel(QStringLiteral("检查提示"), this));
    layout->addWidget(statusLabel);
    layout->addWidget(checkAllButton);

    // clicked, not toggled: a click on the layout already checked asks for it again.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { emit repeatModeRequested(RepeatMode(id)); });
    // toggled also fires when code changes the button, so uncheckGuides sends the request to hide
    // the guides as well.
    connect(guideButton, &QPushButton::toggled, this, &RepeatPanel::repeatGuidesRequested);
    connect(checkAllButton, &QPushButton::clicked, this, &RepeatPanel::checkAllRequested);
}

void RepeatPanel::resetMode()
{
    if (layoutButtons[0]->isChecked())
        return;
    layoutButtons[0]->setChecked(true);
    // Emitted by hand because setChecked does not trigger the group's idClicked.
    emit repeatModeRequested(RepeatSingle);
}

void RepeatPanel::setMode(int mode)
{
    if (mode < 0 || mode >= int(layoutButtons.size()))
        return;
    layoutButtons[size_t(mode)]->setChecked(true);
    emit repeatModeRequested(RepeatMode(mode));
}

void RepeatPanel::selectModeSilently(int mode)
{
    // Checking the button emits no request, since the group is connected only through idClicked.
    // The exclusive group unchecks the previous layout.
    if (mode >= 0 && mode < int(layoutButtons.size()))
        layoutButtons[size_t(mode)]->setChecked(true);
}

int RepeatPanel::mode() const
{
    for (int index = 0; index < int(layoutButtons.size()); ++index) {
        if (layoutButtons[size_t(index)]->isChecked())
            return index;
    }
    return 0;
}

bool RepeatPanel::guidesChecked() const
{
    return guideButton->isChecked();
}

void RepeatPanel::uncheckGuides()
{
    // Emits repeatGuidesRequested(false) if the guides were on; if they were already off, nothing
    // is sent.
    guideButton->setChecked(false);
}

void RepeatPanel::showResult(const QString& text)
{
    statusLabel->setText(text);
    setCheckState(checkStateOf(text));
}

// Use this overload when the status is known: the colour then does not depend on the wording,
// which may be reworded freely.
void RepeatPanel::showResult(const QString& text, RepeatStatus verdict)
{
    statusLabel->setText(text);
    switch (verdict) {
    case RepeatNormal:
        setCheckState(QStringLiteral("normal"));
        break;
    case RepeatOneDirection:
        setCheckState(QStringLiteral("warning"));
        break;
    case RepeatBothBroken:
        setCheckState(QStringLiteral("critical"));
        break;
    default:
        setCheckState(QStringLiteral("neutral"));
        break;
    }
}

void RepeatPanel::setCheckState(const QString& state)
{
    // Skips the restyling when the colour stays the same, as with a run of progress texts. The
    // constructor sets the property to neutral, so the first comparison already has a value.
    if (statusLabel->property("checkState").toString() == state)
        return;
    statusLabel->setProperty("checkState", state);
    // A dynamic property does not restyle by itself.
    statusLabel->style()->unpolish(statusLabel);
    statusLabel->style()->polish(statusLabel);
}

}  // namespace zoravi

#include "moc_repeat_panel.cpp"
