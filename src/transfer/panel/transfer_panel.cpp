/*
 * Builds the transfer page and keeps its summary card, upload buttons and details popup in step
 * with the computer list and the engine's tasks. Changes in the controller, the sender and the
 * ticked computers lead to refresh(), which derives what is shown anew; only the batches in
 * m_batches and the shown computer carry over. Chosen or dropped files go through sendPaths() to
 * the sender, once per target computer. The popup asks for another computer by signal and relies
 * on showPeer() having run when the emit returns. A change of user clears the carried state and
 * raises a counter that makes a file choice begun earlier void.
 */
#include "transfer/panel/transfer_panel.h"

#include "transfer/engine/auto_sender.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/batch_stats.h"
#include "transfer/panel/connection_card.h"
#include "transfer/panel/connection_panel.h"
#include "transfer/panel/folder_send_confirm.h"
#include "transfer/panel/peer_list.h"
#include "transfer/panel/status_texts.h"
#include "transfer/panel/transfer_details.h"
#include "transfer/panel/transport_section.h"
#include "transfer/panel/upload_buttons.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QSet>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

const char* const BuildVersion = "版本1.0.5.42";

// A rounded, tinted frame around one section of the page.
class ConnectionSection : public QWidget {
public:
    ConnectionSection(const QString& name, QWidget* content, QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(name);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(content);
        // paintEvent() reads the theme colours afresh each time, so a repaint is enough to follow
        // a theme change.
        ui_theme::installThemeHook(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromString(ui_theme::colors(-1).border), 1.0, Qt::SolidLine));
        painter.setBrush(tintColor(false));
        // The half-pixel inset puts the one-pixel border fully on the outermost pixels. At a width
        // of 100 the outline runs from 0.5 to 99.5, so its pen covers columns 0 and 99 without
        // blurring.
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 16, 16);
    }
};

// An object without an id gives an empty string, which the page treats as no computer being shown.
QString entryId(const QJsonObject& entry)
{
    return entry.value(QLatin1String("id")).toString();
}

QString entryName(const QJsonObject& entry)
{
    return entry.value(QLatin1String("display_name")).toString();
}

bool entryOnline(const QJsonObject& entry)
{
    return entry.value(QLatin1String("online")).toBool(false);
}

}  // namespace

// m_shownUserId starts as the controller's present user, so the first refresh() does not mistake
// that user for a new sign-in.
Panel::Panel(Controller& controller, PathChooser chooser, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_chooser(std::move(chooser))
    , m_shownUserId(controller.userId())
{
    setObjectName(QStringLiteral("fileTransferPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("文件传输"), this);
    title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:600;"));
    auto* version = new QLabel(QString::fromUtf8(BuildVersion), this);
    version->setObjectName(QStringLiteral("transferBuildVersion"));
    version->setStyleSheet(QStringLiteral("font-size:10px;"));
    header->addWidget(title, 1);
    header->addWidget(version, 0);
    layout->addLayout(header);

    auto* pairing = new QWidget(this);
    auto* pairingLayout = new QVBoxLayout(pairing);
    pairingLayout->setContentsMargins(0, 0, 0, 0);
    pairingLayout->setSpacing(8);
    pairingLayout->addWidget(new QLabel(QStringLiteral("连接电脑"), pairing));
    pairingLayout->addWidget(new ConnectionPanel(*controller.contacts(), pairing));
    layout->addWidget(new ConnectionSection(QStringLiteral("transferPairingSection"), pairing, this));

    auto* saved = new QWidget(this);
    auto* savedLayout = new QVBoxLayout(saved);
    savedLayout->setContentsMargins(0, 0, 0, 0);
    savedLayout->setSpacing(12);
    m_peerList = new PeerList(controller, saved);
    m_card = new ConnectionCard(saved);
    m_uploadButtons = new UploadButtons(saved);
    savedLayout->addWidget(m_peerList);
    savedLayout->addWidget(m_card);
    savedLayout->addWidget(m_uploadButtons);
    layout->addWidget(new ConnectionSection(QStringLiteral("transferSavedSection"), saved, this));

    layout->addWidget(createTransportSection(controller, this));
    layout->addStretch();

    m_sender = new AutoSender(controller, this);
    m_details = new TransferDetails(controller, this);

    connect(m_card, &ConnectionCard::clicked, this, &Panel::toggleDetails);
    // This must remain a direct connection. The popup checks its current computer right after
    // emitting, and a queued call would still show it the old one.
    connect(m_details, &TransferDetails::peerRequested, this, &Panel::showPeer);
    connect(m_details, &TransferDetails::openFileRequested, this, &Panel::openFileRequested);
    // The page's button sends to the ticked computers, while the popup's button below sends only
    // to the computer it shows, ticked or not.
    connect(m_uploadButtons, &UploadButtons::choosePaths, this, [this] {
        if (isSignedIn())
            chooseAndSend(tickedTargets());
    });
    connect(m_details, &TransferDetails::choosePaths, this, [this] { chooseAndSend(dropTargets(m_details)); });
    connect(m_details, &TransferDetails::cancelPacking, this, [this] { m_sender->cancel(m_currentId); });
    connect(m_sender, &AutoSender::changed, this, &Panel::refresh);
    connect(m_peerList, &PeerList::selected, this, &Panel::setCurrentPeer);
    connect(m_peerList, &PeerList::targetsChanged, this, &Panel::refresh);
    connect(&controller, &Controller::changed, this, &Panel::refresh);
    connect(&controller, &Controller::recordRemoved, this, &Panel::onRecordRemoved);

    // The hook leads to refresh(), which uses the sender and the popup, so it is installed only
    // after both exist.
    ui_theme::installThemeHook(this, [this] { applyTheme(); });
    ui_theme::website::refreshRoles(this);

    // The connection to the list reports only later selections, so the one it already holds is
    // fetched here.
    const QJsonObject current = m_peerList->current();
    setCurrentPeer(entryId(current), entryName(current), entryOnline(current));
}

Panel::~Panel() = default;

void Panel::applyTheme()
{
    setStyleSheet(ui_theme::styleSheet(-1));
    refresh();
}

bool Panel::isSignedIn() const
{
    return m_controller.userId() != 0;
}

QList<QString> Panel::tickedTargets() const
{
    return isSignedIn() ? m_peerList->selectedTargets() : QList<QString>();
}

// First settles who is signed in and which computer is shown, then works out batch figures per
// listed computer, and finally passes the results to the card and the popup.
void Panel::refresh()
{
    if (m_controller.userId() != m_shownUserId) {
        // chooseAndSend() compares this number before and after its dialogs to notice a change of
        // user.
        ++m_signInGeneration;
        m_shownUserId = m_controller.userId();
        m_batches.clear();
        m_details->hide();
        m_currentId.clear();
        m_currentName.clear();
        m_currentOnline = false;
    }
    const bool multiSelect = m_peerList->isMultiMode();
    // With single selection the shown computer follows the list. With several ticked it stays as
    // setCurrentPeer() or showPeer() left it, since the popup's choice need not match a tick.
    if (!multiSelect) {
        const QJsonObject current = m_peerList->current();
        m_currentId = entryId(current);
        m_currentName = entryName(current);
        m_currentOnline = entryOnline(current);
    }

    // A null widget is never inside the popup, so this gives the ticked computers.
    const QList<QString> targets = dropTargets(nullptr);
    m_uploadButtons->setVisible(!targets.isEmpty());

    const QJsonArray entries = m_peerList->entries();
    const QJsonArray tasks = m_controller.tasks();
    QHash<QString, BatchStats> progress;
    QList<QJsonObject> targetEntries;
    QList<QString> preparationTexts;
    QList<QString> unfinished;
    QSet<QString> listed;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString id = entryId(entry);
        listed.insert(id);
        // The index operator creates a batch for a computer seen for the first time. The batch is
        // kept between refreshes, while the figures are worked out from the current tasks.
        const BatchStats stats = m_batches[id].stats(m_shownUserId, id, tasks);
        progress.insert(id, stats);
        if (id == m_currentId) {
            m_currentName = entryName(entry);
            m_currentOnline = entryOnline(entry);
        }
        // Both lists grow together, so the same index refers to the same computer when the status
        // lines are put together below.
        if (targets.contains(id)) {
            targetEntries.append(entry);
            preparationTexts.append(m_sender->statusText(id));
        }
        // A file that ended for a reason of its own stays in sight with that reason until the next batch.
        if (stats.active > 0 || !stats.ending.isEmpty())
            unfinished.append(id);
    }
    // Batches of computers that have left the list are dropped, as nothing here would show them
    // any more. erase() yields the next iterator, so only the other branch advances.
    for (auto it = m_batches.begin(); it != m_batches.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = m_batches.erase(it);
    }

    // With nothing ticked (as after every start) the card stands for the computers whose files are still under
    // way, in either direction: a file waiting for this user is never out of sight.
    m_cardPeers = targets.isEmpty() && isSignedIn() ? unfinished : targets;
    m_card->setVisible(!m_cardPeers.isEmpty());
    // The card sums the figures of its computers and counts as online as soon as one of them is.
    BatchStats totals;
    QStringList cardNames;
    bool cardOnline = false;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        if (!m_cardPeers.contains(entryId(entry)))
            continue;
        totals += progress.value(entryId(entry));
        cardNames.append(entryName(entry));
        cardOnline = cardOnline || entryOnline(entry);
    }

    // Nothing is shown yet although the card stands for some computers, so the first of them is
    // taken. Its name and state are looked up again because the loop above ran before the id was
    // known.
    if (m_currentId.isEmpty() && !m_cardPeers.isEmpty()) {
        m_currentId = m_cardPeers.first();
        for (const QJsonValue& value : entries) {
            const QJsonObject entry = value.toObject();
            if (entryId(entry) == m_currentId) {
                m_currentName = entryName(entry);
                m_currentOnline = entryOnline(entry);
            }
        }
    }
    // value() gives default figures when no listed computer is shown, and adds no entry to the
    // map.
    const BatchStats current = progress.value(m_currentId);

    // The shown computer is set first, because setPeers() passes the popup's current computer on
    // to its tabs.
    m_details->setPeer(m_currentId, m_currentName, m_currentOnline);
    m_details->setProgress(current);
    m_details->setPeers(entries, multiSelect);

    // Two ticked computers give a label with the number 2, a single one gives its name, and with
    // none ticked the names of the computers still busy are joined.
    const qsizetype count = targets.size();
    QString label;
    if (count > 1) {
        label = QStringLiteral("已选 %1 台电脑").arg(count);
    } else if (count == 1) {
        for (const QJsonObject& entry : targetEntries) {
            if (entryId(entry) == targets.first())
                label = entryName(entry);
        }
    } else {
        label = cardNames.join(QStringLiteral("、"));
    }
    // The key changes with the user and with the set or order of the card's computers. User 7 with
    // computers a and b gives "7:a,b".
    const QString key =
        QString::number(m_shownUserId) + QLatin1Char(':') + QStringList(m_cardPeers).join(QLatin1Char(','));
    m_card->setSummary(label, cardOnline, totals, key);

    QStringList lines;
    for (qsizetype i = 0; i < targetEntries.size(); ++i) {
        const QString& text = preparationTexts.at(i);
        if (text.isEmpty())
            continue;
        lines.append(multiSelect ? entryName(targetEntries.at(i)) + QStringLiteral("：") + text : text);
    }
    m_card->setStatusText(lines.join(QLatin1Char('\n')));

    const bool droppable = canDrop(nullptr);
    m_uploadButtons->setEnabled(droppable);
    // The popup gets its own answer, which depends on its computer being online and not on any
    // tick.
    m_details->setPanelState(canDrop(m_details), m_sender->isPreparing(m_currentId), m_sender->statusText(m_currentId));
    // The last tick can go, or the user sign out, while a drag is highlighted; the page then has
    // no target left for a drop.
    if (!droppable) {
        m_card->setDropHighlighted(false);
        m_details->setDropHighlighted(false);
    }
}

// The popup already shows the new computer when peerChanged goes out. The refresh() that follows
// brings the card and the batch figures into line.
void Panel::setCurrentPeer(const QString& id, const QString& name, bool online)
{
    m_currentId = id;
    m_currentName = name;
    m_currentOnline = online;
    m_details->setPeer(id, name, online);
    emit peerChanged(id, name);
    refresh();
}

// An id that is not in the list changes nothing, and the popup recognises that by its unchanged
// current computer. With single selection refresh() takes the list's own computer again, so a
// different one stays shown only while several can be ticked.
void Panel::showPeer(const QString& id)
{
    for (const QJsonValue& value : m_peerList->entries()) {
        const QJsonObject entry = value.toObject();
        if (entryId(entry) != id)
            continue;
        m_currentId = id;
        m_currentName = entryName(entry);
        m_currentOnline = entryOnline(entry);
        m_details->setPeer(m_currentId, m_currentName, m_currentOnline);
        refresh();
        if (!m_details->isVisible())
            m_details->showBeside(m_card);
        return;
    }
}

bool Panel::isInDetails(QWidget* widget) const
{
    return widget && (widget == m_details || m_details->isAncestorOf(widget));
}

// True exactly when dropTargets() would return at least one computer for the same widget; the two
// conditions must be changed together.
bool Panel::canDrop(QWidget* over) const
{
    if (!isSignedIn())
        return false;
    if (isInDetails(over))
        return m_currentOnline && !m_currentId.isEmpty();
    return !m_peerList->selectedTargets().isEmpty();
}

// Over the popup only its computer counts, and only while online. Elsewhere the ticked computers
// are returned without looking at whether they are online.
QList<QString> Panel::dropTargets(QWidget* over) const
{
    if (!isSignedIn())
        return {};
    if (isInDetails(over)) {
        if (m_currentOnline && !m_currentId.isEmpty())
            return { m_currentId };
        return {};
    }
    return m_peerList->selectedTargets();
}

void Panel::setDropHighlighted(bool on)
{
    m_card->setDropHighlighted(on);
    m_details->setDropHighlighted(on);
}

void Panel::dropPaths(const QList<QString>& paths, QWidget* over)
{
    sendPaths(paths, dropTargets(over));
}

void Panel::sendPaths(const QList<QString>& paths, const QList<QString>& targets)
{
    // A target that occurs twice gets the files once: a, b, a leads to one send for a and one for
    // b.
    QSet<QString> handled;
    for (const QString& target : targets) {
        if (handled.contains(target))
            continue;
        handled.insert(target);
        m_sender->send(paths, target);
    }
    // If the popup's computer is among the targets, the popup turns to the files in transfer,
    // where the new ones belong.
    if (targets.contains(m_currentId))
        m_details->showActiveView();
}

// The targets were fixed before the dialog opened, so ticks changed while it is open do not
// redirect the files. Without a target or a chooser nothing happens.
void Panel::chooseAndSend(const QList<QString>& targets)
{
    if (targets.isEmpty() || !m_chooser)
        return;
    // A counter is compared rather than the user id, which would be the same after signing out and
    // in again. Two changes seen by refresh() take it from 3 to 5. The folder question also waits
    // for the user, hence the second comparison after it.
    const qint64 generation = m_signInGeneration;
    const QList<QString> paths = m_chooser(this);
    // The chooser ran its own event loop: the user may have signed out and in again meanwhile.
    if (paths.isEmpty() || generation != m_signInGeneration)
        return;
    // A folder is what confirming the chooser with nothing selected gives: a whole tree goes only when the user
    // says so, after seeing which one and how large.
    if (paths.size() == 1 && QFileInfo(paths.first()).isDir()
        && (!confirmFolderSend(this, paths.first()) || generation != m_signInGeneration))
        return;
    sendPaths(paths, targets);
}

// Closes an open popup. Otherwise it tries a waiting offer, then the latest completed file, and
// only then a plain opening on a suitable computer; each attempt that returns false leads to the
// next.
void Panel::toggleDetails()
{
    if (m_details->isVisible()) {
        m_details->close();
        return;
    }
    // The computers the card stands for: the ticked ones, or those with files under way.
    const QList<QString> targets = isSignedIn() ? m_cardPeers : QList<QString>();
    // A file waiting for acceptance is what the card reports first, so the popup opens on it.
    if (m_details->openWaiting(targets))
        return;
    // Files already viewed are considered only when the card reports everything as completed. If
    // the card never set the property, it reads as false.
    if (m_details->openLatestCompleted(targets, m_card->property("allCompleted").toBool()))
        return;
    const bool multiSelect = m_peerList->isMultiMode();
    const QJsonArray entries = m_peerList->entries();
    // The computer shown last is preferred when the card stands for it, otherwise the first of the
    // card's computers is taken.
    if (multiSelect && !targets.isEmpty())
        showPeer(targets.contains(m_currentId) ? m_currentId : targets.first());
    else if (multiSelect && !entries.isEmpty())
        showPeer(entryId(entries.first().toObject()));
    else if (!m_currentId.isEmpty())
        showPeer(m_currentId);
    else
        m_details->showBeside(m_card);
}

// Each batch that held the removed task forgets it and is closed if that leaves it complete. The
// rest concerns the ticked computers, whose figures the card adds up into one total.
void Panel::onRecordRemoved(const QString& taskId)
{
    const QList<QString> targets = tickedTargets();
    bool heldByTarget = false;
    for (auto it = m_batches.begin(); it != m_batches.end(); ++it) {
        if (it.value().forget(taskId)) {
            it.value().closeIfCompleted(it.key());
            heldByTarget = heldByTarget || targets.contains(it.key());
        }
    }
    if (!heldByTarget)
        return;
    const QJsonArray tasks = m_controller.tasks();
    for (const QString& target : targets) {
        // One ticked computer with unfinished files, say 3 of 4 completed, keeps the others from
        // being closed here. An empty batch, 0 of 0, does not stand in the way.
        const BatchStats stats = m_batches[target].stats(m_shownUserId, target, tasks);
        if (stats.total != stats.completed)
            return;
    }
    for (const QString& target : targets)
        m_batches[target].closeIfCompleted(target);
}

void Panel::hideEvent(QHideEvent* event)
{
    setDropHighlighted(false);
    // The popup is a window of its own and would stay on screen when the page is hidden.
    m_details->hide();
    QWidget::hideEvent(event);
}

}  // namespace zoravi::transfer

#include "moc_transfer_panel.cpp"
