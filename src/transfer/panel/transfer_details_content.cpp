// The content half of the details popup: the shown computer, its three views with counts and unread badges, the
// status line, the batch progress and the automatic acceptance of the computer's offers.
#include "transfer/panel/transfer_details.h"

#include "transfer/engine/controller.h"
#include "transfer/engine/transfer_protocol.h"
#include "transfer/link/relay_queue.h"
#include "transfer/pairing/auto_accept_choices.h"
#include "transfer/panel/batch_stats.h"
#include "transfer/panel/completion_tab.h"
#include "transfer/panel/completion_time.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/peer_tabs.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/upload_buttons.h"
#include "transfer/panel/viewed_store.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include <iterator>

namespace zoravi::transfer {
namespace {

const QString acceptAllTip = QStringLiteral(
    "默认自动接受当前所选电脑的文件，可手动取消；关闭详情仍有效。各电脑的选择分别保留，重新启动后仍有效。");
const QString externalAcceptTip
    = QStringLiteral("这台电脑属于其它帐号，默认不自动接受它的文件；勾选后自动接受，并为这台电脑记住此选择。");
const QString viewedSaveFailed = QStringLiteral("无法保存已查看状态，请重试。");
const QString choiceSaveFailed = QStringLiteral("无法保存自动接受设置，请重试。");
const QString offlineText = QStringLiteral("对方当前离线，历史文件仍可查看。");

// A missing key or a value that is not a string gives an empty string, so callers need only one
// test for both.
QString text(const QJsonObject& task, const char* key)
{
    return task.value(QLatin1String(key)).toString();
}

// A task without the "outgoing" field counts as incoming. autoAccept() passes the task's own
// sender as the peer, which reduces the test to direction and state.
bool isOfferFrom(const QJsonObject& task, const QString& peer)
{
    return !task.value(QLatin1String("outgoing")).toBool() && text(task, "sender") == peer
        && text(task, "state") == QLatin1String("offered");
}

}  // namespace

// The map filled by setPeers() decides first; the controller's device records serve for a computer
// that is not in it. A record without the flag counts as same-account, unlike a computer with no
// record at all.
bool TransferDetails::isExternal(const QString& peer) const
{
    const auto known = m_external.constFind(peer);
    if (known != m_external.cend())
        return known.value();
    for (const QJsonValue& device : m_controller.devices()) {
        const QJsonObject record = device.toObject();
        if (text(record, "id") == peer)
            return record.value(QLatin1String("external")).toBool();
    }
    // A computer nobody vouches for is treated as one of another account: nothing of it is taken unasked.
    return true;
}

bool TransferDetails::acceptsAll() const
{
    return acceptsAllFrom(m_currentPeer);
}

// The two sets hold exceptions to opposite defaults. A same-account computer found in neither set
// is accepted, while an external one found in neither is not. With nobody signed in, or an empty
// id, nothing is accepted.
bool TransferDetails::acceptsAllFrom(const QString& peer) const
{
    if (m_userId <= 0 || peer.isEmpty())
        return false;
    if (isExternal(peer))
        return m_externalOptIn.contains(peer);
    return !m_acceptAllOff.contains(peer);
}

// The steps depend on their order: the user's choices are loaded before they are applied, the
// viewed store is synced before the badges are read, and the large offers are counted before the
// status line mentions them.
void TransferDetails::refresh()
{
    // On a change of user the choices, the handed-over offers and the message of the former user
    // are replaced before autoAccept() runs below, so they cannot decide about the new user's
    // offers.
    if (m_controller.userId() != m_userId) {
        m_userId = m_controller.userId();
        m_statusText.clear();
        m_autoAccepted.clear();
        m_acceptAllOff = loadAcceptAllOff(m_userId);
        m_externalOptIn = loadAutoAcceptPeers(m_userId);
        m_sizeLimit = autoAcceptLimit();
        m_view = 0;
        hide();
    }
    const QJsonArray tasks = m_controller.tasks();
    // updateTabs() reads its unread counts from this store, so the store has to know the current
    // tasks first.
    m_viewed->sync(m_userId, m_controller.deviceId(), tasks);

    const QString folder = QDir::toNativeSeparators(m_controller.receiveDirectory());
    m_openFolder->setToolTip(folder);
    m_changeFolder->setToolTip(folder);

    {
        // setChecked() emits a signal when the state changes. Blocking it keeps a mere change of
        // the shown computer from looking like the user turning the switch.
        const QSignalBlocker block(m_acceptAllBox);
        const bool shown = m_userId > 0 && !m_currentPeer.isEmpty();
        m_acceptAllBox->setChecked(shown && acceptsAll());
        m_acceptAllBox->setEnabled(shown);
        m_acceptAllBox->setToolTip(shown && isExternal(m_currentPeer) ? externalAcceptTip : acceptAllTip);
    }
    updateTabs();

    // Counted only while the switch is on, because otherwise size is not what holds an offer back.
    // The comparison is strict, as in autoAccept(): with a limit of 100, a file of 100 is accepted
    // and one of 101 is counted here.
    m_largeWaiting = 0;
    if (acceptsAll()) {
        for (const QJsonValue& value : tasks) {
            const QJsonObject task = value.toObject();
            if (isOfferFrom(task, m_currentPeer) && task.value(QLatin1String("size")).toInteger() > m_sizeLimit)
                ++m_largeWaiting;
        }
    }
    const QString line = statusLine(tasks);
    m_status->setText(line);
    m_status->setVisible(!line.isEmpty());

    // Acceptance comes last, so the counts and the status line above describe the offers as they
    // were before it.
    autoAccept();
    if (isVisible())
        reposition();
}

// The first text that applies wins: a message set by the panel or by a failed save, large files
// waiting, the relay phase, the offline note, then the engine's own text. An empty result makes
// refresh() hide the label.
QString TransferDetails::statusLine(const QJsonArray& tasks) const
{
    if (!m_statusText.isEmpty())
        return m_statusText;
    if (m_largeWaiting > 0)
        return QStringLiteral("%1 个超过 %2 的文件等待确认，请在列表中点“接受”。")
            .arg(m_largeWaiting)
            .arg(formatBytes(m_sizeLimit));
    // Only the first relay-queued task of the shown computer is asked. If it has no phase text the
    // search ends there and the texts below get their turn.
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        if (isRelayQueued(task) && taskPeer(task) == m_currentPeer) {
            const QString phase = text(task, "phase");
            if (!phase.isEmpty())
                return phase;
            break;
        }
    }
    if (!m_currentPeer.isEmpty() && !m_peerOnline)
        return offlineText;
    const QString engine = m_controller.notice().isEmpty()
        ? m_controller.statusText()
        : m_controller.notice() + QLatin1Char('\n') + m_controller.statusText();
    // The prefix is looked for at the start of the joined text, so a status line that begins with
    // it is hidden when it stands alone but still appears beneath a notice.
    return engine.startsWith(QStringLiteral("本机：")) ? QString() : engine;
}

// Runs with each refresh(), so m_autoAccepted remembers which offers were already handed over. An
// id stays there until its sender's switch is turned off or the user changes.
void TransferDetails::autoAccept()
{
    // Each computer's choice holds whichever computer is shown, or whether any is: after a start nothing is.
    for (const QJsonValue& value : m_controller.tasks()) {
        const QJsonObject task = value.toObject();
        const QString id = text(task, "id");
        const QString sender = text(task, "sender");
        // Only computers of the list (or the one shown): one the user deleted here sends nothing unasked. Large
        // files wait for the row's own accept button.
        if (!isOfferFrom(task, sender) || m_autoAccepted.contains(id)
            || (!m_external.contains(sender) && sender != m_currentPeer) || !acceptsAllFrom(sender)
            || task.value(QLatin1String("size")).toInteger() > m_sizeLimit)
            continue;
        // Noted before accept() is called, so that a refresh() arriving during the call would skip
        // this task instead of accepting it twice.
        m_autoAccepted.insert(id, sender);
        m_controller.accept(id);
    }
}

// The two kinds of computer treat a failed save differently: an external one is not turned on
// unless the choice was stored, while turning any computer off takes effect at once.
void TransferDetails::switchToggled(bool checked)
{
    if (!m_currentPeer.isEmpty()) {
        if (isExternal(m_currentPeer)) {
            // The change is made on a copy, so the set in use still holds the old choice if saving
            // fails.
            QSet<QString> choices = m_externalOptIn;
            if (checked)
                choices.insert(m_currentPeer);
            else
                choices.remove(m_currentPeer);
            if (saveAutoAcceptPeers(m_userId, choices)) {
                m_externalOptIn = choices;
            } else if (checked) {
                // Not stored, so not on: a restart would silently turn it off again.
                m_statusText = choiceSaveFailed;
                // The set still lacks this computer, so refresh() clears the box again and shows
                // the message.
                refresh();
                return;
            } else {
                // Off for this sign-in at least; the stored choice stays until a save succeeds.
                m_externalOptIn.remove(m_currentPeer);
                m_statusText = choiceSaveFailed;
            }
        } else {
            // Off holds for this sign-in even when it cannot be stored; the message says it was not kept.
            if (checked)
                m_acceptAllOff.remove(m_currentPeer);
            else
                m_acceptAllOff.insert(m_currentPeer);
            if (!saveAcceptAllOff(m_userId, m_acceptAllOff))
                m_statusText = choiceSaveFailed;
        }
    }
    // Turned on again later, the computer's still-offered files go to the engine again; other computers' stay
    // as they are.
    if (!checked) {
        // Only the shown computer's ids are dropped. With task a from the shown computer and task
        // b from another, b remains noted. erase() returns the next iterator, which is why the
        // loop header does not advance.
        for (auto it = m_autoAccepted.begin(); it != m_autoAccepted.end();)
            it = it.value() == m_currentPeer ? m_autoAccepted.erase(it) : std::next(it);
    }
    refresh();
}

// The panel calls this on each of its refreshes, so the view goes back to the files in transfer
// only when the computer really changes. The conversation and the tabs get the new id before
// refresh() fills in the rest.
void TransferDetails::setPeer(const QString& id, const QString& name, bool online)
{
    if (id != m_currentPeer)
        m_view = 0;
    m_currentPeer = id;
    m_peerOnline = online;
    m_conversation->setPeer(id);
    m_peerTabs->setCurrentPeer(id);
    m_title->setText(id.isEmpty() ? QStringLiteral("请选择一台电脑") : QStringLiteral("与 %1 的传输").arg(name));
    refresh();
}

// Besides the tabs, the map built here decides whose offers autoAccept() considers while another
// computer is shown.
void TransferDetails::setPeers(const QJsonArray& peers, bool multiSelect)
{
    QHash<QString, bool> external;
    for (const QJsonValue& value : peers) {
        const QJsonObject entry = value.toObject();
        external.insert(text(entry, "id"), entry.value(QLatin1String("external")).toBool());
    }
    // Compared before the map is replaced. Without this test each call from the panel would cause
    // one more full refresh().
    const bool changed = external != m_external;
    m_external = external;

    if (multiSelect) {
        m_peerTabs->setPeers(peers, m_currentPeer);
        // The tabs take the place of the title from two computers on; with one or none the title
        // is shown instead.
        m_peerTabs->setVisible(peers.size() > 1);
        m_title->setVisible(peers.size() <= 1);
    } else {
        m_peerTabs->setPeers({}, m_currentPeer);
        m_peerTabs->hide();
        m_title->show();
    }
    // The switch of the shown computer depends on its account.
    if (changed)
        refresh();
}

// Unfinished tasks of both directions share one count, and only finished ones are split. One file
// being sent, one being received and one already sent give 2, 1 and 0 for active, sent and
// received.
void TransferDetails::updateTabs()
{
    int active = 0;
    int sent = 0;
    int received = 0;
    if (!m_currentPeer.isEmpty()) {
        for (const QJsonValue& value : m_controller.tasks()) {
            const QJsonObject task = value.toObject();
            if (taskPeer(task) != m_currentPeer)
                continue;
            if (!isFinalState(task))
                ++active;
            else if (task.value(QLatin1String("outgoing")).toBool())
                ++sent;
            else
                ++received;
        }
    }
    m_activeTab->setText(QStringLiteral("传输中（%1）").arg(active));
    m_sentTab->setText(QStringLiteral("已发送完成（%1）").arg(sent));
    m_receivedTab->setText(QStringLiteral("已接收完成（%1）").arg(received));
    m_sentTab->setUnreadCount(m_currentPeer.isEmpty() ? 0 : m_viewed->unreadCount(m_currentPeer, true));
    m_receivedTab->setUnreadCount(m_currentPeer.isEmpty() ? 0 : m_viewed->unreadCount(m_currentPeer, false));
    // Applies the view again without marking it viewed: a refresh in the background must not clear
    // the unread badges.
    showView(m_view, false);
}

// View 0 is the files in transfer, 1 the received and 2 the sent ones. Only the latter two can be
// marked as viewed.
void TransferDetails::showView(int view, bool markViewed)
{
    m_view = view;
    m_activeTab->setChecked(view == 0);
    m_receivedTab->setChecked(view == 1);
    m_sentTab->setChecked(view == 2);
    m_conversation->setMode(view);
    if ((view != 1 && view != 2) || !markViewed)
        return;
    // updateTabs() calls back into showView() with markViewed off, so the recursion ends after one
    // round.
    if (m_viewed->markViewed(m_currentPeer, view == 2)) {
        updateTabs();
    } else {
        m_statusText = viewedSaveFailed;
        refresh();
    }
}

void TransferDetails::showActiveView()
{
    showView(0, false);
}

// Tries the store's unviewed tasks first and falls back to viewed ones only when the caller allows
// it.
bool TransferDetails::openLatestCompleted(const QStringList& peers, bool includeViewed)
{
    QJsonObject task = m_viewed->latestTask(peers, true);
    if (task.isEmpty() && includeViewed)
        task = m_viewed->latestTask(peers, false);
    if (task.isEmpty())
        return false;
    const QString peer = taskPeer(task);
    // The panel answers this signal with showPeer() before emit returns, so the next line can tell
    // whether the switch succeeded. A computer missing from the panel's list leaves m_currentPeer
    // as it was.
    emit peerRequested(peer);
    if (peer != m_currentPeer || !isVisible())
        return false;
    showView(task.value(QLatin1String("outgoing")).toBool() ? 2 : 1, true);
    m_conversation->selectTask(text(task, "id"));
    return true;
}

bool TransferDetails::openWaiting(const QStringList& peers)
{
    // A file waiting for this user before one waiting for the other computer, the shown computer's before
    // another's, else the first in list order.
    const auto rank = [this](const QJsonObject& task) {
        // An incoming file of the shown computer ranks 3, an incoming one of another computer 2,
        // an outgoing one to the shown computer 1 and any other 0.
        return (task.value(QLatin1String("outgoing")).toBool() ? 0 : 2) + (taskPeer(task) == m_currentPeer ? 1 : 0);
    };
    QJsonObject waiting;
    for (const QJsonValue& value : m_controller.tasks()) {
        const QJsonObject task = value.toObject();
        const QString peer = taskPeer(task);
        // An offer that carries an error text is passed over, although its state still reads as
        // offered.
        if (text(task, "state") != QLatin1String("offered") || !text(task, "error").isEmpty() || !peers.contains(peer))
            continue;
        // Only a strictly higher rank replaces the candidate, which keeps the earlier task on a
        // tie.
        if (waiting.isEmpty() || rank(task) > rank(waiting))
            waiting = task;
    }
    if (waiting.isEmpty())
        return false;
    const QString peer = taskPeer(waiting);
    emit peerRequested(peer);
    if (peer != m_currentPeer || !isVisible())
        return false;
    showActiveView();
    m_conversation->selectTask(text(waiting, "id"));
    return true;
}

void TransferDetails::setProgress(const BatchStats& progress)
{
    const int percent = progress.percent();
    m_progressBar->setValue(percent);
    // The three texts go in with a single arg() call, so a percent sign followed by a digit inside
    // one of them is not taken for a placeholder.
    m_progressText->setText(QStringLiteral("总进度 %1% · %2\n%3 / %4")
                                .arg(percent)
                                .arg(batchSummaryText(progress), formatBytes(progress.shownDone()),
                                     formatBytes(progress.shownTotal())));
}

void TransferDetails::setPanelState(bool canUpload, bool preparing, const QString& statusText)
{
    m_uploadButtons->setEnabled(canUpload);
    m_cancelPreparation->setEnabled(preparing);
    m_cancelPreparation->setVisible(preparing);
    // This replaces any earlier message, including one about a failed save. An empty text lets
    // statusLine() choose among its other sources.
    m_statusText = statusText;
    refresh();
}

}  // namespace zoravi::transfer
