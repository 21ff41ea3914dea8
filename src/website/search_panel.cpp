/*
 * Shows the search state as buttons and turns clicks into signals, without running a search
 * itself. State comes in through setState, which passes the website list on to setSources; that
 * fills the chips and keeps the full list for the counts. The two filter strings decide what is
 * checked: click handlers change them first, then let refreshChecks or updateMatchButtons derive
 * labels and check marks, and emit last, so a listener reading the filters sees the new values.
 * Chips carry their key, name and count as dynamic properties, which painting, checking and
 * clicking read back.
 */
#include "website/search_panel.h"

#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/theme.h"
#include "ui_theme/plain_tool_tip.h"
#include "website/tag_search_controls.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace zoravi::website {
namespace {

const QString uploadText = QStringLiteral("点击上传图片或拖放图片\n支持 Ctrl+V 粘贴");

// A website chip: name on the left, elided, and its count on the right, all from the panel's properties.
class SourceButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // The base class is not called, so the button's text() is not what appears; name and count are
    // drawn separately from the properties set in setSources. Colours are read on each paint, so a
    // repaint is enough to pick up a new theme.
    void paintEvent(QPaintEvent*) override
    {
        const ui_theme::ThemeColors& theme = ui_theme::colors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool checked = isChecked();
        painter.setPen(QPen(QColor::fromString(checked ? theme.accent : theme.border), 1.0));
        painter.setBrush(QColor::fromString(checked ? theme.selection : underMouse() ? theme.hover : theme.control));
        // The half-pixel inset keeps the 1-pixel outline inside the widget: at width 100 the line
        // runs from 0.5 to 99.5 and covers whole pixels.
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 11, 11);

        const QString count = property("countLabel").toString();
        const int countWidth = fontMetrics().horizontalAdvance(count);
        // 19 is the 7-pixel margin on both sides plus a gap of 5. With width 100 and a count 20
        // wide, the name gets 61 pixels (7 to 68) and the count starts at 73. The clamp keeps a
        // very narrow chip from asking for a negative width.
        const int nameWidth = std::max(0, width() - countWidth - 19);
        painter.setFont(font());
        painter.setPen(QColor::fromString(theme.text));
        painter.drawText(QRect(7, 0, nameWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(property("sourceName").toString(), Qt::ElideRight, nameWidth));
        painter.setPen(QColor::fromString(property("hasResults").toBool() ? theme.statusSuccess : theme.muted));
        painter.drawText(QRect(7, 0, std::max(0, width() - 14), height()), Qt::AlignRight | Qt::AlignVCenter, count);
    }
};

// The status matters only when nothing was found. 3 results read "3" even while running, but 0
// reads "…" while running and "0" only once the search is complete; idle and partial give a dash,
// because there zero is not a confirmed answer.
QString countText(int count, const QString& status)
{
    if (count > 0)
        return QString::number(count);
    if (status == QLatin1String("running"))
        return QStringLiteral("…");
    if (status == QLatin1String("complete"))
        return QStringLiteral("0");
    return QStringLiteral("—");
}

}  // namespace

SearchPanel::SearchPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("websiteSearchPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    // Built for the day the service offers more than one mode; hidden until then.
    auto* modes = new QWidget(this);
    modes->setObjectName(QStringLiteral("websiteSearchModes"));
    auto* modeLayout = new QHBoxLayout(modes);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    auto* modeGroup = new QButtonGroup(this);
    // Exclusive, so clicking the chosen mode again cannot leave both buttons unchecked.
    modeGroup->setExclusive(true);
    for (const QString& mode : { QStringLiteral("ultra"), QStringLiteral("pro") }) {
        auto* button = new QPushButton(mode == QLatin1String("ultra") ? QStringLiteral("极速版") : QStringLiteral("最强版"),
                                       modes);
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("websiteSearchMode") + mode);
        button->setProperty("searchMode", mode);
        button->setChecked(mode == QLatin1String("ultra"));
        button->setMinimumHeight(30);
        button->setToolTip(QStringLiteral("选图前选择，仅应用于本次图片搜索；切换不会自动重搜已有结果"));
        modeLayout->addWidget(button, 1);
        modeGroup->addButton(button);
        // clicked() comes from the user and not from setChecked(), so setSearchMode can update the
        // buttons without sending searchModeChanged back.
        connect(button, &QPushButton::clicked, this, [this, mode] { emit searchModeChanged(mode); });
        m_modeButtons.append(button);
    }
    modes->hide();
    layout->addWidget(modes);

    layout->addWidget(new QLabel(QStringLiteral("上传查询图片"), this));

    m_upload = new QPushButton(uploadText, this);
    m_upload->setObjectName(QStringLiteral("websiteUpload"));
    m_upload->setFixedHeight(110);
    // The button stays enabled during a search, so the click has to be refused here through
    // m_ready.
    connect(m_upload, &QPushButton::clicked, this, [this] {
        if (m_ready)
            emit choose();
    });
    layout->addWidget(m_upload);

    m_tagControls = new TagSearchControls(this);
    connect(m_tagControls, &TagSearchControls::search, this, &SearchPanel::tags);
    layout->addWidget(m_tagControls);

    auto* matchRow = new QHBoxLayout;
    // The empty kind is the button for all results. These buttons belong to no group, so a click
    // toggles the clicked one by itself; matchClicked then sets every check mark again from the
    // filters.
    for (const QString& kind : { QString(), QStringLiteral("match"), QStringLiteral("similar") }) {
        auto* button = new QPushButton(this);
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("websiteMatchFilter") + (kind.isEmpty() ? QStringLiteral("All") : kind));
        button->setProperty("matchType", kind);
        button->setMinimumHeight(28);
        matchRow->addWidget(button, 1);
        connect(button, &QPushButton::clicked, this, [this, kind] { matchClicked(kind); });
        m_matchButtons.append(button);
    }
    layout->addLayout(matchRow);
    updateMatchButtons();

    m_chipGrid = new QGridLayout;
    m_chipGrid->setSpacing(4);
    layout->addLayout(m_chipGrid);
    layout->addStretch(1);

    // Has to come after the chip grid and the match buttons exist, because setSources adds chips
    // to the grid and relabels those buttons.
    setSources(groupSources(QJsonArray(), {}), QStringLiteral("idle"));
    ui_theme::installThemeHook(this, [this] { applyStyle(); });
}

void SearchPanel::setState(bool running, bool signedIn, const QImage& queryImage, const QList<Source>& sources,
                           const QString& status)
{
    // Must be set before the controls below, which take their enabled state from it. The upload
    // button depends on signedIn alone, so that during a search it still shows its picture and the
    // waiting tooltip.
    m_ready = signedIn && !running;
    m_tagControls->setEnabled(m_ready);
    for (QPushButton* button : std::as_const(m_modeButtons))
        button->setEnabled(m_ready);
    m_upload->setEnabled(signedIn);
    m_upload->setCursor(m_ready ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_upload->setText(queryImage.isNull() ? uploadText : QString());

    // Copies that share the same image data have the same cache key, so the pixmap is rebuilt only
    // for a different picture and not on every state change. A null image has key 0, which matches
    // the initial m_queryImageKey.
    if (queryImage.cacheKey() != m_queryImageKey) {
        m_queryImageKey = queryImage.cacheKey();
        QIcon icon;
        if (!queryImage.isNull()) {
            // The disabled mode gets the same picture: the query stays in colour while its search runs.
            const QPixmap pixmap = QPixmap::fromImage(queryImage);
            icon.addPixmap(pixmap, QIcon::Normal);
            icon.addPixmap(pixmap, QIcon::Disabled);
        }
        m_upload->setIcon(icon);
        m_upload->setIconSize(QSize(220, 100));
    }

    if (!signedIn)
        m_upload->setToolTip(QStringLiteral("登录后可上传图片搜索网站图库"));
    else if (running)
        m_upload->setToolTip(QStringLiteral("搜索中，请等待完成"));
    else
        m_upload->setToolTip(QStringLiteral("点击此处选图或换图，选图后自动搜索"));

    setSources(sources, status);
}

// Updates the chips by position: chip i shows the i-th website that passes showsSourceButton. The
// filters are left alone, so a chosen website stays chosen while new counts arrive.
void SearchPanel::setSources(const QList<Source>& sources, const QString& status)
{
    QList<Source> shown;
    for (const Source& source : sources) {
        if (showsSourceButton(source.name))
            shown.append(source);
    }

    // Chips are rebuilt only when their number changes; otherwise the same widgets are relabelled.
    // An equal number of different websites therefore reuses the chips, which is why the key is
    // stored again below on every call.
    if (shown.size() != m_chips.size()) {
        qDeleteAll(m_chips);
        m_chips.clear();
        for (int i = 0; i < shown.size(); ++i) {
            auto* chip = new SourceButton(this);
            chip->setCheckable(true);
            chip->setFixedHeight(32);
            // Ignoring the width hint lets the columns shrink with the panel; a long name is
            // elided in paintEvent instead of widening the dock.
            chip->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            // Three chips to a row: index 4 lands in row 1, column 1.
            m_chipGrid->addWidget(chip, i / 3, i % 3);
            ui_theme::website::bindRole(chip, QStringLiteral("parameter"));
            connect(chip, &QPushButton::clicked, this, [this, i] { chipClicked(i); });
            m_chips.append(chip);
        }
    }
    // Keeps the whole list, not just the websites with a chip, so the totals on the match buttons
    // include the ones left out. It must be stored before refreshChecks, which counts from it.
    m_sources = sources;

    for (int i = 0; i < shown.size(); ++i) {
        const Source& source = shown.at(i);
        QPushButton* chip = m_chips.at(i);
        const QString count = countText(source.count, status);
        chip->setText(source.name + QLatin1Char(' ') + count);
        chip->setToolTip(ui_theme::plainToolTip(QStringLiteral("%1：本轮已返回 %2 张，筛选不会补搜；再次点击可取消网站筛选")
                                          .arg(source.name)
                                          .arg(source.count)));
        chip->setProperty("sourceKey", source.key);
        chip->setProperty("hasResults", source.count > 0);
        chip->setProperty("sourceName", source.name);
        chip->setProperty("countLabel", count);
        // Changing a dynamic property does not schedule a repaint, and setText does nothing for an
        // unchanged text, so the repaint is requested explicitly.
        chip->update();
    }
    refreshChecks();
}

void SearchPanel::setSearchMode(const QString& mode)
{
    // In an exclusive group the checked button ignores setChecked(false); it gives way when the
    // other one is checked. A mode that matches neither button therefore leaves the current choice
    // standing.
    for (QPushButton* button : std::as_const(m_modeButtons))
        button->setChecked(button->property("searchMode").toString() == mode);
}

void SearchPanel::showMatchFilters()
{
    for (QPushButton* button : std::as_const(m_matchButtons))
        button->show();
}

void SearchPanel::resetFilters()
{
    // Both filters are emptied before the single refresh, since the button for all results is
    // checked only when neither is set.
    m_matchFilter.clear();
    m_websiteFilter.clear();
    refreshChecks();
}

void SearchPanel::clearTagQuery()
{
    m_tagControls->clear();
}

void SearchPanel::chipClicked(int index)
{
    // The key is read at click time because setSources may have given this position to another
    // website since the connection was made. An index without a chip yields an empty key, which
    // clears the filter.
    const QString key = m_chips.value(index) ? m_chips.at(index)->property("sourceKey").toString() : QString();
    // A second click on the chosen website removes the website filter.
    m_websiteFilter = key == m_websiteFilter ? QString() : key;
    refreshChecks();
    emit filter(m_websiteFilter);
}

void SearchPanel::matchClicked(const QString& kind)
{
    m_matchFilter = kind;
    // Choosing all results also drops the website filter and announces that first. The other two
    // kinds keep the website, so both filters can apply together and the chips need no refresh.
    if (kind.isEmpty()) {
        m_websiteFilter.clear();
        refreshChecks();
        emit filter(QString());
    } else {
        updateMatchButtons();
    }
    emit matchFilter(kind);
}

// The total covers all websites whatever the filter, while the match and similar counts follow the
// chosen website. With A holding 2 matches and 3 similar out of 5, and B 1 and 3 out of 4, no
// website filter gives 9, 3 and 6; choosing A gives 9, 2 and 3.
void SearchPanel::updateMatchButtons()
{
    int total = 0;
    int matchTotal = 0;
    int similarTotal = 0;
    for (const Source& source : std::as_const(m_sources)) {
        total += source.count;
        if (m_websiteFilter.isEmpty() || source.key == m_websiteFilter) {
            matchTotal += source.matchCount;
            similarTotal += source.similarCount;
        }
    }
    for (QPushButton* button : std::as_const(m_matchButtons)) {
        const QString kind = button->property("matchType").toString();
        if (kind.isEmpty()) {
            button->setText(QStringLiteral("全部 %1").arg(total));
            button->setChecked(m_matchFilter.isEmpty() && m_websiteFilter.isEmpty());
            button->setToolTip(QStringLiteral("显示所有网站的全部结果，数量为各网站合计；不会重新搜索"));
            continue;
        }
        const bool match = kind == QLatin1String("match");
        button->setText((match ? QStringLiteral("匹配 %1") : QStringLiteral("相似 %1")).arg(match ? matchTotal : similarTotal));
        button->setChecked(kind == m_matchFilter);
        button->setToolTip(QStringLiteral("仅筛选本次结果，不会重新搜索；未提供分类的旧设备结果仅在全部显示"));
    }
}

// Sets every check mark from the filters, which also overrides the toggle a checkable chip
// performs by itself when clicked.
void SearchPanel::refreshChecks()
{
    updateMatchButtons();
    for (QPushButton* chip : std::as_const(m_chips))
        chip->setChecked(chip->property("sourceKey").toString() == m_websiteFilter);
}

void SearchPanel::applyStyle()
{
    const ui_theme::ThemeColors& theme = ui_theme::colors();
    // All colours go in through one arg() call, so their order must follow the markers %1 to %8;
    // %6, the text of a checked button, takes the same colour as %1.
    setStyleSheet(QStringLiteral("#websiteSearchPanel{background:transparent;}QLabel{background:transparent;color:%1;}"
                                 "QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:9px;padding:3px;"
                                 "font-size:11px;}QPushButton:hover{background:%4;}QPushButton:checked{background:%5;"
                                 "color:%6;}QPushButton[hasResults=\"true\"]{border-color:%7;}QPushButton:disabled{"
                                 "color:%8;}#websiteUpload{border-style:dashed;}")
                      .arg(theme.text, theme.control, theme.border, theme.hover, theme.selection, theme.text,
                           theme.statusSuccess, theme.muted));
    refreshChecks();
}

}  // namespace zoravi::website

#include "moc_search_panel.cpp"
