/*
 * Merges the saved peers with the controller's tasks into one entry list and feeds it to the
 * recipient picker and to the combo that opens it. Changes of the peers, the tasks and the theme
 * all lead to rebuild(), which refills the combo only when the entries differ. Two choices exist
 * side by side: the combo's current item, announced by selected, and the picker's ticks, which
 * supply the caption and the send targets. Remark edits and deletions come back from the picker
 * and reach the saved-peers model only if the account is still the same.
 */
#include "transfer/panel/peer_list.h"

#include "transfer/panel/connection_combo.h"
#include "transfer/pairing/contacts.h"
#include "transfer/engine/controller.h"
#include "transfer/engine/transfer_protocol.h"
#include "transfer/panel/completion_time.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/saved_peers.h"
#include "transfer/panel/status_dot.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "ui_theme/plain_tool_tip.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

const QString idKey = QStringLiteral("id");
// Added to each entry by rebuild(): true while that computer has a task that has not reached a
// final state.
const QString unfinishedKey = QStringLiteral("unfinished");

// The item's tool tip as plain text: the machine name, marked when it belongs to another account.
QString machineText(const QJsonObject& entry)
{
    QString text = entry.value(QStringLiteral("name")).toString();
    if (entry.value(QStringLiteral("external")).toBool())
        text += QStringLiteral(" · 跨账号");
    return text;
}

}  // namespace

PeerList::PeerList(Controller& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
{
    // Must stay ahead of the connections below. Qt calls slots in the order they were connected,
    // and the later handlers count on this model having updated itself first.
    m_peers = new SavedPeers(controller, this);
    setObjectName(QStringLiteral("transferSavedPeers"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);

    auto* heading = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("保存的连接"), this);
    title->setTextFormat(Qt::PlainText);
    heading->addWidget(title);
    heading->addStretch();
    auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
    refresh->setObjectName(QStringLiteral("transferRefreshPeers"));
    refresh->setFlat(true);
    refresh->setMaximumWidth(50);
    connect(refresh, &QPushButton::clicked, &m_controller, &Controller::refresh);
    heading->addWidget(refresh);
    layout->addLayout(heading);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    m_combo = new ConnectionCombo(this);
    m_combo->setObjectName(QStringLiteral("transferSavedConnections"));
    m_combo->setFixedHeight(36);
    m_combo->setPlaceholderText(QStringLiteral("请选择电脑"));
    m_combo->setMaxVisibleItems(8);
    // This policy, the one-character minimum and the zero minimum width together let the combo
    // shrink below its longest item, so a long remark does not widen the panel. The expanding
    // policy then takes up the free width.
    m_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_combo->setMinimumContentsLength(1);
    m_combo->setMinimumWidth(0);
    m_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_combo->setToolTip(QStringLiteral("右键修改备注；点击右侧 × 删除保存的连接。"));
    m_combo->setContextMenuPolicy(Qt::CustomContextMenu);
    m_combo->view()->setContextMenuPolicy(Qt::CustomContextMenu);
    m_combo->view()->setTextElideMode(Qt::ElideRight);
    m_picker = new RecipientPicker(this);
    m_combo->setPicker(m_picker);
    row->addWidget(m_combo, 1);
    layout->addLayout(row);

    connect(m_picker, &RecipientPicker::changed, this, &PeerList::updateCaption);
    connect(m_picker, &RecipientPicker::remarkEdited, this,
            [this](const QString& id, const QString& name, qlonglong account) {
                // An edit made under another account is dropped without a message. For the current
                // account, a label that could not be stored is reported back to the picker.
                if (account == m_controller.userId() && !m_peers->setLabel(id, name))
                    m_picker->remarkFailed(id);
            });
    // Queued: the row that asked for its deletion returns before the rows are rebuilt.
    connect(
        m_picker, &RecipientPicker::removeRequested, this,
        [this](const QString& id, qlonglong account) {
            // Delivery is queued, so the user may have changed since the click; the account sent
            // along is compared with the present one.
            if (account == m_controller.userId())
                removePeer(id);
        },
        Qt::QueuedConnection);
    // rebuild() and selectPeer() block the combo's signals while they set the index, so their
    // changes do not arrive here.
    connect(m_combo, &QComboBox::currentIndexChanged, this, &PeerList::applyCurrent);
    connect(m_combo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { showContextMenu(m_combo->mapToGlobal(pos)); });
    connect(m_peers, &SavedPeers::changed, this, &PeerList::rebuild);
    // After the saved peers, which are connected first: tasks start and end without the list changing.
    connect(&m_controller, &Controller::changed, this, &PeerList::rebuild);
    if (Contacts* contacts = m_controller.contacts()) {
        // The saved-peers model restored the computer in its own, earlier connected handler.
        connect(contacts, &Contacts::connected, this, [this](const QString& peer) {
            // A newly paired computer does not displace existing ticks: it then just joins the
            // list. With nothing ticked it becomes the current one.
            if (!selectedTargets().isEmpty())
                rebuild();
            else
                selectPeer(peer);
        });
    }
    ui_theme::installThemeHook(this, [this] { applyStyle(); });
    // Fills the list for the first time; if the theme hook has already done so, the comparison in
    // rebuild() makes this cheap.
    rebuild();
}

PeerList::~PeerList() = default;

void PeerList::applyStyle()
{
    const ui_theme::ThemeColors& c = ui_theme::colors();
    // The border colour %1 appears twice, and the multi-argument arg() fills all places in one
    // pass.
    setStyleSheet(ui_theme::styleSheet()
                  + QStringLiteral("#transferSavedConnections{border:1px solid %1;border-radius:12px;padding:5px 8px;}"
                                   "#transferSavedConnections::down-arrow{image:none;}"
                                   "#transferSavedConnections QAbstractItemView{border:1px solid %1;"
                                   "border-radius:10px;outline:0;}"
                                   "#transferSavedConnections QAbstractItemView::item{min-height:30px;padding:4px;}"
                                   "#transferSavedConnections QAbstractItemView::item:selected{background:%2;"
                                   "color:%3;}")
                        .arg(c.border, c.selection, c.text));
    // The status dots are drawn again in the new colours.
    m_entries = QJsonArray();
    // With the stored entries emptied, the comparison in rebuild() fails and the items are made
    // again. If there are no peers both lists are empty, it returns early, and there is no dot to
    // redraw.
    rebuild();
}

QJsonObject PeerList::current() const
{
    // An index of -1 means no current item; callers get an empty object, whose id reads as an
    // empty string.
    if (m_combo->currentIndex() < 0)
        return {};
    return m_combo->currentData(Qt::UserRole).toJsonObject();
}

bool PeerList::isMultiMode() const
{
    return m_picker->isMultiMode();
}

QList<QString> PeerList::selectedTargets() const
{
    return m_picker->selectedIds();
}

void PeerList::rebuild()
{
    // A computer with files still under way stays within reach while it is offline: ticked, its files can be seen
    // and cancelled.
    QSet<QString> busy;
    // Several tasks of one computer collapse into one set member, so a single unfinished task is
    // enough to mark it.
    for (const QJsonValue& value : m_controller.tasks()) {
        const QJsonObject task = value.toObject();
        if (!isFinalState(task))
            busy.insert(taskPeer(task));
    }
    QJsonArray peers;
    for (const QJsonValue& value : m_peers->peers()) {
        QJsonObject entry = value.toObject();
        entry.insert(unfinishedKey, busy.contains(entry.value(idKey).toString()));
        peers.append(entry);
    }
    // Comes before the early return, so the picker learns of a new user id even when the entries
    // are equal.
    m_picker->setPeers(peers, m_controller.userId());
    // Controller::changed would otherwise refill the combo each time. Task progress alone changes
    // nothing here: if one of a computer's two unfinished tasks ends, its flag stays true and the
    // lists are equal; when the second ends, the flag flips and the combo is refilled.
    if (peers == m_entries)
        return;
    m_entries = peers;
    // Read before clear() below, which drops the item data it comes from.
    const QString currentId = current().value(idKey).toString();
    int index = -1;
    {
        // Clearing, adding and selecting would each be able to emit currentIndexChanged and run
        // applyCurrent() on a half-filled list. It also means a rebuild emits no selected signal.
        const QSignalBlocker block(m_combo);
        m_combo->clear();
        const qreal ratio = devicePixelRatioF();
        for (const QJsonValue& value : std::as_const(m_entries)) {
            const QJsonObject entry = value.toObject();
            const bool online = entry.value(QStringLiteral("online")).toBool();
            QString text = entry.value(QStringLiteral("display_name")).toString();
            if (!online)
                text += QStringLiteral(" · 离线");
            m_combo->addItem(statusDotIcon(online, ratio), text, entry);
            m_combo->setItemData(m_combo->count() - 1, ui_theme::plainToolTip(machineText(entry)), Qt::ToolTipRole);
            if (index < 0 && !currentId.isEmpty() && entry.value(idKey).toString() == currentId)
                index = m_combo->count() - 1;
        }
        // A lone computer is chosen without asking. With two or more, and the former one gone, the
        // index stays -1 and nothing is current.
        if (index < 0 && m_combo->count() == 1)
            index = 0;
        m_combo->setCurrentIndex(index);
    }
    updateCaption();
}

// Passes the combo's current item on to the picker and the listeners. With nothing current they
// receive an empty id, an empty name and false.
void PeerList::applyCurrent()
{
    const QJsonObject entry = current();
    m_picker->setCurrent(entry.value(idKey).toString());
    m_combo->setToolTip(ui_theme::plainToolTip(machineText(entry) + QStringLiteral("\n右键修改备注；点击右侧 × 删除连接。")));
    emit selected(entry.value(idKey).toString(), entry.value(QStringLiteral("display_name")).toString(),
                  entry.value(QStringLiteral("online")).toBool());
    emit targetsChanged();
}

// Sums up the ticks for the closed combo. With three ticked and two of them online, the caption is
// "已选 3 台电脑", recipientOnline is false and the presence text is "1 台离线".
void PeerList::updateCaption()
{
    const QList<QString> ticked = m_picker->selectedIds();
    QString caption = QStringLiteral("请选择电脑");
    // A ticked computer may be offline (it keeps its tick while its files are under way): the dot tells its
    // presence, green only when every ticked computer is online.
    int online = 0;
    for (const QJsonValue& value : std::as_const(m_entries)) {
        const QJsonObject entry = value.toObject();
        if (!ticked.contains(entry.value(idKey).toString()))
            continue;
        if (entry.value(QStringLiteral("online")).toBool())
            ++online;
        // The name is used for a single tick only; for more, the count below replaces it, and with
        // none the prompt stays.
        if (ticked.size() == 1)
            caption = entry.value(QStringLiteral("display_name")).toString();
    }
    if (ticked.size() > 1)
        caption = QStringLiteral("已选 %1 台电脑").arg(ticked.size());
    const bool allOnline = !ticked.isEmpty() && online == ticked.size();
    m_combo->setProperty("recipientTicked", !ticked.isEmpty());
    m_combo->setProperty("recipientOnline", allOnline);
    QString presence;
    if (allOnline)
        presence = QStringLiteral("在线");
    else if (online == 0 && !ticked.isEmpty())
        presence = QStringLiteral("离线");
    else if (!ticked.isEmpty())
        presence = QStringLiteral("%1 台离线").arg(ticked.size() - online);
    // Puts into words what the dot shows by colour alone, for assistive tools.
    m_combo->setAccessibleDescription(presence);
    m_combo->setProperty("multiMode", true);
    m_combo->setProperty("recipientCaption", caption);
    m_combo->setAccessibleName(caption);
    m_combo->setToolTip(QStringLiteral("展开勾选接收电脑，可修改备注或删除连接。"));
    // Setting dynamic properties does not schedule a repaint by itself.
    m_combo->update();
    // Sent on each run, even when the ticks are the same as before, so receivers must cope with
    // repeats.
    emit targetsChanged();
}

void PeerList::selectPeer(const QString& id)
{
    // Brings a computer that was just added into the combo before the search. If the id is still
    // not found, the current item stays as it is.
    rebuild();
    for (int i = 0; i < m_combo->count(); ++i) {
        if (m_combo->itemData(i, Qt::UserRole).toJsonObject().value(idKey).toString() != id)
            continue;
        {
            // Blocked and followed by a direct call, so applyCurrent() runs exactly once, also
            // when the index was already i and no signal would come.
            const QSignalBlocker block(m_combo);
            m_combo->setCurrentIndex(i);
        }
        applyCurrent();
        return;
    }
}

void PeerList::removePeer(const QString& id)
{
    for (const QJsonValue& value : m_peers->peers()) {
        // A copy, so the external flag can still be read after hide() has changed the model.
        const QJsonObject entry = value.toObject();
        if (entry.value(idKey).toString() != id)
            continue;
        m_peers->hide(id);
        // The pairing across accounts ends even when the local list could not be written.
        if (entry.value(QStringLiteral("external")).toBool()) {
            if (Contacts* contacts = m_controller.contacts())
                contacts->disconnectPeer(id);
        }
        return;
    }
}

void PeerList::showContextMenu(const QPoint& globalPos)
{
    const QJsonObject entry = current();
    if (entry.isEmpty())
        return;
    // Fixed before the menu opens: exec() runs its own event loop, in which the list may be
    // rebuilt, and the action must apply to the computer the menu was opened for.
    const QString id = entry.value(idKey).toString();
    QMenu menu(this);
    QAction* remark = menu.addAction(QStringLiteral("修改备注"));
    QAction* remove = menu.addAction(QStringLiteral("删除连接"));
    // Null when the menu is dismissed, which matches neither action below.
    QAction* chosen = menu.exec(globalPos);
    if (chosen == remark) {
        // The remark is edited inside the picker, so that has to be open first.
        m_picker->popup(m_combo);
        m_picker->editRemark(id);
    } else if (chosen == remove) {
        removePeer(id);
    }
}

}  // namespace zoravi::transfer

#include "moc_peer_list.cpp"
