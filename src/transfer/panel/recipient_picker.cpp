/*
 * Lets the user tick receiving computers in a popup. m_ticked holds the selection and the boxes
 * only mirror it. Fresh data enters through setPeers, which prunes the ticks, reconciles the rows
 * and reports a changed selection. Clicks come back from the rows as signals: the box leads to
 * setChecked, the area beside it to choose, the remark button to editRemark. Boxes are set with
 * their signals blocked, so drawing the state does not feed back into it. Hiding the popup
 * discards remark editors that are still open.
 */
#include "transfer/panel/recipient_picker.h"

#include "transfer/panel/recipient_row.h"
#include "transfer/panel/status_texts.h"
#include "ui_theme/controller.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

constexpr int rowHeight = 36;

QString pickerEntryId(const QJsonValue& value)
{
    return value.toObject().value(QStringLiteral("id")).toString();
}

bool isEntryOnline(const QJsonValue& value)
{
    return value.toObject().value(QStringLiteral("online")).toBool();
}

// Online, or offline with files still under way (whose batch, list and cancel buttons stay within reach).
bool isEntryTickable(const QJsonValue& value)
{
    return isEntryOnline(value) || value.toObject().value(QStringLiteral("unfinished")).toBool();
}

}  // namespace

RecipientPicker::RecipientPicker(QWidget* parent)
    : QFrame(parent, Qt::Tool)
{
    ui_theme::roundPopup(this, 12);
    // Presses outside this tool window go to other widgets, so the filter that closes it has to
    // sit on the application object.
    QCoreApplication::instance()->installEventFilter(this);
    setObjectName(QStringLiteral("transferRecipientPopup"));
    setMinimumWidth(300);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("选择接收电脑"), this);
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    m_selectAll = new QCheckBox(QStringLiteral("全选在线电脑"), this);
    m_selectAll->setObjectName(QStringLiteral("transferSelectAllRecipients"));
    // Besides showing a partial selection, this makes each click step from unchecked to partial to
    // checked and back to unchecked; selectAllClicked relies on that order.
    m_selectAll->setTristate(true);
    layout->addWidget(m_selectAll);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("transferRecipientChoices"));
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_list);
    auto* finish = new QPushButton(QStringLiteral("完成"), this);
    finish->setObjectName(QStringLiteral("transferFinishRecipients"));
    layout->addWidget(finish);

    connect(finish, &QPushButton::clicked, this, &RecipientPicker::done);
    connect(m_selectAll, &QCheckBox::clicked, this, &RecipientPicker::selectAllClicked);
    ui_theme::installThemeHook(this, [this] {
        setPalette(ui_theme::palette());
        setStyleSheet(ui_theme::styleSheet()
                      + QStringLiteral("QFrame#transferRecipientPopup{background:transparent;border:1px solid "
                                       "transparent;border-radius:12px;}QListWidget{border:0;background:transparent;}"
                                       "QListWidget::item{min-height:34px;}"));
    });
    rebuildRows();
}

RecipientRow* RecipientPicker::row(const QString& id) const
{
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        if (item->data(Qt::UserRole).toString() == id)
            return qobject_cast<RecipientRow*>(m_list->itemWidget(item));
    }
    return nullptr;
}

bool RecipientPicker::isTickable(const QString& id) const
{
    bool tickable = false;
    for (const QJsonValue& value : m_peers) {
        if (pickerEntryId(value) == id)
            tickable = isEntryTickable(value);
    }
    return tickable;
}

// The old selection is remembered first, because selectedIds reads both m_ticked and m_peers and
// both change below. Ticks are pruned against the new list before the two selections are compared.
void RecipientPicker::setPeers(const QJsonArray& peers, qlonglong account)
{
    const QList<QString> before = selectedIds();
    const bool multiBefore = m_multiMode;
    const bool accountChanged = account != m_account;
    if (accountChanged) {
        // Hiding comes before clearing, so that hideEvent can still reach the editors of the old
        // rows. Rows cannot be kept across accounts, even for the same id, because their
        // connections have captured the old account.
        hide();
        m_list->clear();
        m_account = account;
        m_ticked.clear();
        m_multiMode = account > 0;
    }
    // A sole online computer is ticked unasked, but only when the list grows from empty to one
    // entry, so the test must run before m_peers is replaced. Going from [A, B] to [A] ticks
    // nothing new.
    if (m_peers.isEmpty() && peers.size() == 1 && account > 0
        && peers.first().toObject().value(QStringLiteral("online")).toBool())
        m_ticked.insert(pickerEntryId(peers.first()));
    const bool peersChanged = peers != m_peers;
    m_peers = peers;
    QSet<QString> tickable;
    for (const QJsonValue& value : m_peers) {
        if (isEntryTickable(value))
            tickable.insert(pickerEntryId(value));
    }
    m_ticked.intersect(tickable);
    if (!accountChanged && !peersChanged && selectedIds() == before && m_multiMode == multiBefore)
        return;
    rebuildRows();
    if (selectedIds() != before || m_multiMode != multiBefore)
        emit changed();
}

// Reconciles the rows with m_peers instead of starting over: vanished computers lose their row,
// known ones are updated in place, new ones are appended. Keeping the widgets lets an open remark
// editor survive a refresh.
void RecipientPicker::rebuildRows()
{
    const QSignalBlocker blockList(m_list);
    QSet<QString> ids;
    for (const QJsonValue& value : std::as_const(m_peers))
        ids.insert(pickerEntryId(value));
    for (int i = m_list->count() - 1; i >= 0; --i) {
        QListWidgetItem* item = m_list->item(i);
        if (ids.contains(item->data(Qt::UserRole).toString()))
            continue;
        if (auto* gone = qobject_cast<RecipientRow*>(m_list->itemWidget(item)))
            gone->cancelEdit();
        delete m_list->takeItem(i);
    }
    for (const QJsonValue& value : std::as_const(m_peers)) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        RecipientRow* row = nullptr;
        for (int i = 0; i < m_list->count(); ++i) {
            if (m_list->item(i)->data(Qt::UserRole).toString() == id)
                row = qobject_cast<RecipientRow*>(m_list->itemWidget(m_list->item(i)));
        }
        if (row) {
            row->setPeer(entry);
        } else {
            auto* item = new QListWidgetItem(m_list);
            item->setData(Qt::UserRole, id);
            item->setFlags(Qt::ItemIsEnabled);
            item->setSizeHint(QSize(0, rowHeight));
            row = new RecipientRow(entry, m_list);
            m_list->setItemWidget(item, row);
            // Captured by value, so that edits and deletions are reported for the account the row
            // was built under.
            const qlonglong account = m_account;
            connect(row->checkBox(), &QCheckBox::toggled, this,
                    [this, id](bool checked) { setChecked(id, checked); });
            connect(row, &RecipientRow::selected, this, [this, id] { choose(id); });
            connect(row, &RecipientRow::editRequested, this, [this, id] { editRemark(id); });
            connect(row, &RecipientRow::remarkEdited, this,
                    [this, id, account](const QString& name) { emit remarkEdited(id, name, account); });
            connect(row->deleteButton(), &QToolButton::clicked, this, [this, id, account] {
                hide();
                emit removeRequested(id, account);
            });
        }
        // The box only mirrors m_ticked here; the blocker keeps toggled from running setChecked
        // for a change no user made.
        const QSignalBlocker blockBox(row->checkBox());
        row->checkBox()->setChecked(m_ticked.contains(id));
    }
    // One row gives 36, raised to 44; five give 180; eight give 288, cut to 252, and the list
    // scrolls.
    m_list->setFixedHeight(std::clamp(int(m_list->count()) * rowHeight, 44, 252));
    updateSelectAll();
}

// Checked means that the ticked set is exactly the set of online computers. Three online and
// ticked give checked; a ticked fourth that is offline makes it 3 against 4, so partial. The empty
// set is tested first, since with nobody online all counts are 0 and would pass as checked.
void RecipientPicker::updateSelectAll()
{
    int online = 0;
    int tickedOnline = 0;
    for (const QJsonValue& value : std::as_const(m_peers)) {
        if (isEntryOnline(value)) {
            ++online;
            tickedOnline += m_ticked.contains(pickerEntryId(value)) ? 1 : 0;
        }
    }
    const QSignalBlocker block(m_selectAll);
    m_selectAll->setEnabled(online > 0);
    if (m_ticked.isEmpty())
        m_selectAll->setCheckState(Qt::Unchecked);
    else if (tickedOnline == online && tickedOnline == m_ticked.size())
        m_selectAll->setCheckState(Qt::Checked);
    else
        m_selectAll->setCheckState(Qt::PartiallyChecked);
}

QList<QString> RecipientPicker::selectedIds() const
{
    QList<QString> ids;
    for (const QJsonValue& value : m_peers) {
        const QString id = pickerEntryId(value);
        if (m_ticked.contains(id))
            ids.append(id);
    }
    return ids;
}

// Changes one tick and then redraws all boxes from m_ticked. Asking to tick a computer that is not
// tickable takes the removing branch, and a call that changes nothing emits nothing.
void RecipientPicker::setChecked(const QString& id, bool checked)
{
    if (!m_multiMode)
        return;
    const QSet<QString> before = m_ticked;
    if (checked && isTickable(id))
        m_ticked.insert(id);
    else
        m_ticked.remove(id);
    if (m_ticked == before)
        return;
    {
        const QSignalBlocker blockList(m_list);
        const QList<QCheckBox*> boxes
            = m_list->findChildren<QCheckBox*>(QStringLiteral("transferRecipientCheck"));
        for (QCheckBox* box : boxes) {
            const QSignalBlocker blockBox(box);
            box->setChecked(m_ticked.contains(box->property("peerId").toString()));
        }
    }
    updateSelectAll();
    emit changed();
}

// Each real step emits changed. With A and B ticked, setCurrent of C passes through [B] and an
// empty selection to [C], so listeners must cope with the states between. The loop runs over a
// separate list while setChecked alters m_ticked.
void RecipientPicker::setCurrent(const QString& id)
{
    for (const QString& other : selectedIds()) {
        if (other != id)
            setChecked(other, false);
    }
    setChecked(id, true);
}

void RecipientPicker::choose(const QString& id)
{
    if (!m_multiMode)
        return;
    for (const QJsonValue& value : std::as_const(m_peers)) {
        if (pickerEntryId(value) != id)
            continue;
        if (isEntryTickable(value)) {
            // An open remark is stored first, because hide would discard it; if its row refuses,
            // popup and selection stay as they are.
            if (!commitAll())
                return;
            setCurrent(id);
            hide();
        } else {
            QToolTip::showText(QCursor::pos(), QStringLiteral("该电脑已离线，无法选择"), this, QRect());
        }
        return;
    }
}

// The click has already advanced the box. Coming from unchecked it is now partial, and from
// partial it is checked; both tick the online computers. Coming from checked it is unchecked,
// which clears the set. rebuildRows then puts the box into its true state.
void RecipientPicker::selectAllClicked()
{
    const Qt::CheckState state = m_selectAll->checkState();
    m_ticked.clear();
    if (state != Qt::Unchecked) {
        for (const QJsonValue& value : std::as_const(m_peers)) {
            if (value.toObject().value(QStringLiteral("online")).toBool())
                m_ticked.insert(pickerEntryId(value));
        }
    }
    rebuildRows();
    emit changed();
}

void RecipientPicker::done()
{
    if (commitAll())
        hide();
}

bool RecipientPicker::commitAll()
{
    for (int i = 0; i < m_list->count(); ++i) {
        auto* row = qobject_cast<RecipientRow*>(m_list->itemWidget(m_list->item(i)));
        if (row && !row->commitEdit())
            return false;
    }
    return true;
}

void RecipientPicker::cancelAll()
{
    for (int i = 0; i < m_list->count(); ++i) {
        if (auto* row = qobject_cast<RecipientRow*>(m_list->itemWidget(m_list->item(i))))
            row->cancelEdit();
    }
}

// Commits the other rows before opening this one; while one of them refuses, for instance because
// its remark is empty, no second editor opens.
void RecipientPicker::editRemark(const QString& id)
{
    if (!m_multiMode || !commitAll())
        return;
    if (RecipientRow* target = row(id))
        target->beginEdit();
}

// When this runs while remarkEdited is being delivered, the row counts as editing again and its
// commitEdit returns false, which keeps the popup open.
void RecipientPicker::remarkFailed(const QString& id)
{
    if (RecipientRow* target = row(id))
        target->showSaveFailed();
}

void RecipientPicker::popup(QWidget* anchor)
{
    if (!m_multiMode || !anchor)
        return;
    // remarkFailed can open an editor while the picker is hidden, so a fresh opening clears such
    // leftovers.
    if (!isVisible())
        cancelAll();
    m_anchor = anchor;
    adjustSize();
    resize(std::max(anchor->width(), 300), sizeHint().height());
    QPoint pos = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // A popup larger than the screen puts high below low, which std::clamp does not allow; low
        // wins then. On a screen from 0 to 1920, a popup 300 wide stays between 4 and 1616.
        auto bound = [](int wanted, int low, int high) { return high > low ? std::clamp(wanted, low, high) : low; };
        pos.setX(bound(pos.x(), area.left() + 4, area.left() + area.width() - 4 - width()));
        pos.setY(bound(pos.y(), area.top() + 4, area.top() + area.height() - 4 - height()));
    }
    move(pos);
    show();
    raise();
    // eventFilter takes Escape only from the picker and its children, so the focus has to move
    // inside.
    activateWindow();
    m_list->setFocus(Qt::OtherFocusReason);
}

void RecipientPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(tintedSurfaceColor());
    painter.setPen(QPen(QColor::fromString(ui_theme::colors().border), 1));
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 12, 12);
}

void RecipientPicker::hideEvent(QHideEvent* event)
{
    // Every way of hiding, other than done and choose, discards an unfinished remark.
    cancelAll();
    QWidget::hideEvent(event);
}

bool RecipientPicker::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ApplicationDeactivate:
        // Called explicitly because hide sends no hide event when the picker is already hidden.
        cancelAll();
        hide();
        break;
    case QEvent::MouseButtonPress:
        if (isVisible()) {
            const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            if (!frameGeometry().contains(global)) {
                hide();
                // A press on the combo closes the picker and must not open it again.
                if (m_anchor && m_anchor->rect().contains(m_anchor->mapFromGlobal(global)))
                    return true;
            }
        }
        break;
    case QEvent::KeyPress:
        if (isVisible() && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            auto* widget = qobject_cast<QWidget*>(watched);
            // Escape in a remark editor is left to its row, which closes the editor and focuses
            // the remark button; the next Escape then closes the picker.
            if (widget && (widget == this || isAncestorOf(widget)) && !widget->inherits("QLineEdit")) {
                hide();
                return true;
            }
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace zoravi::transfer

#include "moc_recipient_picker.cpp"
