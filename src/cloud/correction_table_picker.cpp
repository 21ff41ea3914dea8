/*
 * Replaces the drop-down list of a combo box with a themed popup whose rows carry a remark and a
 * remove button. The picker keeps the table list and hands it to the popup at each opening, where
 * the rows are built anew. A choice goes back by id to the combo box's own items, which
 * setProfiles() does not fill; the two buttons end in signals of the picker.
 */
#include "cloud/correction_table_picker.h"

#include "ui_theme/controller.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::cloud {
namespace {

constexpr int RowHeight = 44;
constexpr int PopupRadius = 12;
constexpr int MinimumPopupWidth = 420;
constexpr int ScreenMargin = 4;

// Clamps to [low, high]; an empty range gives its lower bound.
int clampToRange(int value, int low, int high)
{
    return std::max(low, std::min(value, high));
}

}  // namespace

// The user's remark takes precedence; a missing or empty one falls back to the table's name.
QString profileDisplayText(const QJsonObject& profile)
{
    const QString label = profile.value(QStringLiteral("label")).toString();
    return label.isEmpty() ? profile.value(QStringLiteral("name")).toString() : label;
}

ProfilePopup::ProfilePopup(ProfilePicker* picker)
    : QFrame(picker, Qt::Popup)
    , m_picker(picker)
{
    setObjectName(QStringLiteral("colorProfilePopup"));
    ui_theme::roundPopup(this, PopupRadius);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("选择校正表"), this));

    m_choiceList = new QTreeWidget(this);
    m_choiceList->setObjectName(QStringLiteral("colorProfileChoices"));
    m_choiceList->setColumnCount(3);
    m_choiceList->setHeaderHidden(true);
    m_choiceList->setRootIsDecorated(false);
    m_choiceList->setIndentation(0);
    m_choiceList->setUniformRowHeights(true);
    m_choiceList->setTextElideMode(Qt::ElideMiddle);
    m_choiceList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_choiceList->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView* header = m_choiceList->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->resizeSection(1, 60);
    header->resizeSection(2, 60);
    layout->addWidget(m_choiceList);

    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("colorProfileClose"));
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    layout->addWidget(close);

    // Clicks count in the text column alone, as the other two hold the buttons. itemActivated
    // below also covers choosing with the keyboard.
    connect(m_choiceList, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        if (item && column == 0)
            choose(item->data(0, Qt::UserRole).toString());
    });
    connect(m_choiceList, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
        if (item)
            choose(item->data(0, Qt::UserRole).toString());
    });

    // The transparent background leaves the panel to paintEvent(). The 44px in the style sheet
    // repeats RowHeight and has to change with it.
    ui_theme::installThemeHook(this, [this] {
        setPalette(ui_theme::palette(ui_theme::currentThemeId));
        setStyleSheet(ui_theme::styleSheet(ui_theme::currentThemeId)
                      + QStringLiteral("QFrame#colorProfilePopup{background:transparent;border:0;}"
                                       "QTreeWidget{border:0;background:transparent;}"
                                       "QTreeWidget::item{min-height:44px;}"));
        update();
    });
}

void ProfilePopup::choose(const QString& id)
{
    // Relies on the combo box holding the same ids under Qt::UserRole. An unknown id leaves the
    // current choice alone, and the popup closes either way.
    const int index = m_picker->findData(id, Qt::UserRole);
    if (index >= 0)
        m_picker->setCurrentIndex(index);
    hide();
    m_picker->setFocus(Qt::OtherFocusReason);
}

void ProfilePopup::setRows(const QJsonArray& profiles, const QString& currentId)
{
    m_choiceList->clear();
    for (const QJsonValue& value : profiles) {
        const QJsonObject profile = value.toObject();
        const QString id = profile.value(QStringLiteral("id")).toString();
        const QString text = profileDisplayText(profile);
        auto* item = new QTreeWidgetItem(m_choiceList);
        item->setText(0, text);
        item->setToolTip(0, text);
        item->setData(0, Qt::UserRole, id);
        item->setSizeHint(0, QSize(0, RowHeight));
        if (id == currentId)
            m_choiceList->setCurrentItem(item);

        const auto addButton = [this, item, id](int column, const QString& label, const QString& name, bool remark) {
            // Created without a parent, since setItemWidget() hands the button to the tree. The id
            // is captured by value because a later setRows() deletes the items.
            auto* button = new QPushButton(label);
            button->setObjectName(name);
            button->setProperty("profileId", id);
            button->setFixedHeight(32);
            // The popup hides first, so a dialog the owner opens afterwards is not stacked under it.
            connect(button, &QPushButton::clicked, this, [this, id, remark] {
                hide();
                if (remark)
                    emit m_picker->remarkRequested(id);
                else
                    emit m_picker->removeRequested(id);
            });
            m_choiceList->setItemWidget(item, column, button);
        };
        addButton(1, QStringLiteral("备注"), QStringLiteral("colorProfileRowRemark"), true);
        addButton(2, QStringLiteral("删除"), QStringLiteral("colorProfileRowRemove"), false);
    }
    // Three rows give 44 * 3 + 4 = 136. One row gives the minimum of 48, seven give the maximum of
    // 312, and from eight on the list scrolls.
    m_choiceList->setFixedHeight(std::clamp(RowHeight * int(profiles.size()) + 4, 48, 312));
}

void ProfilePopup::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ui_theme::ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
    QColor fill = QColor::fromString(colors.panel);
    // Forced opaque, because nothing else fills the area behind the rows.
    fill.setAlpha(255);
    painter.setBrush(fill);
    painter.setPen(QPen(QColor::fromString(colors.border), 1));
    // A pen of width 1 is centred on its path, so the half-pixel inset puts the border on whole
    // pixels inside the widget: at width 420 the path runs from 0.5 to 419.5.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), PopupRadius, PopupRadius);
}

void ProfilePopup::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // Closing by the button, by a choice or by a click outside passes through here, so the combo
    // box is reset in one place.
    m_picker->resetBasePopup();
}

ProfilePicker::ProfilePicker(QWidget* parent)
    : QComboBox(parent)
{
    m_popup = new ProfilePopup(this);
}

ProfilePicker::~ProfilePicker() = default;

// An equal list leaves an open popup undisturbed. A different one closes it, since its rows would
// be out of date; the next opening builds new ones.
void ProfilePicker::setProfiles(const QJsonArray& profiles)
{
    if (profiles == m_popupProfiles)
        return;
    m_popupProfiles = profiles;
    m_popup->hide();
}

void ProfilePicker::showPopup()
{
    if (!isEnabled() || m_popupProfiles.isEmpty())
        return;
    if (m_popup->isVisible()) {
        m_popup->hide();
        return;
    }
    // The rows have to be in place before the size is measured below, because they set the list's
    // fixed height.
    m_popup->setRows(m_popupProfiles, currentData(Qt::UserRole).toString());

    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect usable = shown->availableGeometry().adjusted(ScreenMargin, ScreenMargin, -ScreenMargin, -ScreenMargin);
    m_popup->adjustSize();
    // A picker 300 wide gets a popup of 420, unless the usable screen is narrower, in which case
    // the screen width wins.
    const int popupWidth = std::min(std::max(width(), MinimumPopupWidth), usable.width());
    const int popupHeight = std::min(m_popup->sizeHint().height(), usable.height());
    m_popup->resize(popupWidth, popupHeight);

    const QPoint below = mapToGlobal(QPoint(0, height() + 4));
    // QRect::right() is the last column inside the rectangle, hence the minus 1: with right at
    // 1915 and a width of 420, x is at most 1496 and the popup covers 1496 to 1915. Near the
    // bottom edge the popup slides up and may cover the picker.
    const int x = clampToRange(below.x(), usable.left(), usable.right() - (popupWidth - 1));
    const int y = clampToRange(below.y(), usable.top(), usable.bottom() - (popupHeight - 1));
    m_popup->move(x, y);

    m_popup->show();
    m_popup->raise();
    QTreeWidget* list = m_popup->choiceList();
    list->setFocus(Qt::OtherFocusReason);
    if (QTreeWidgetItem* current = list->currentItem())
        list->scrollToItem(current, QAbstractItemView::EnsureVisible);
}

void ProfilePicker::hidePopup()
{
    m_popup->hide();
}

void ProfilePicker::hideEvent(QHideEvent* event)
{
    // The popup is a window of its own and has to be hidden along with the picker.
    m_popup->hide();
    QComboBox::hideEvent(event);
}

void ProfilePicker::changeEvent(QEvent* event)
{
    QComboBox::changeEvent(event);
    // A disabled picker must not leave a popup open in which a table could still be chosen,
    // remarked or removed.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        m_popup->hide();
}

}  // namespace zoravi::cloud

#include "moc_correction_table_picker.cpp"
