/*
 * Shows one peer's tasks as rows of a three-column tree and keeps them in step with the
 * controller. The controller's change signal and a one-second timer both lead to refresh, which
 * filters the tasks by peer and mode, rebuilds the rows if the filtered array differs from the
 * last one, and then renews texts, icons and the announced selection. Each row stores its task
 * object under TaskRowRole, so painting, icons and opening read the item and not the controller.
 * Code that changes rows blocks the list's signals, and refresh announces the outcome once at its
 * end.
 */
#include "transfer/panel/conversation.h"

#include "folders/image_file.h"
#include "transfer/engine/controller.h"
#include "transfer/engine/transfer_protocol.h"
#include "transfer/link/relay_queue.h"
#include "transfer/panel/completion_time.h"
#include "transfer/panel/conversation_delegate.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/panel/history_item.h"
#include "transfer/panel/task_actions.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QList>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

// Links the labels that rebuild creates to the search in applyTheme, which has to restyle them.
const QString completedStatusName = QStringLiteral("transferCompletedStatus");
constexpr int statusColumnMinimum = 110;

bool isCompleted(const QJsonObject& task)
{
    // A missing or non-string state compares unequal, so such a task counts as not completed.
    return task.value(QLatin1String("state")) == QJsonValue(QStringLiteral("completed"));
}

QString completedStatusStyle()
{
    // The colour is written into the text, so labels keep the old one after a theme change until
    // this is called again.
    return QStringLiteral("QLabel{color:%1;background:transparent;padding-left:4px;}")
        .arg(ui_theme::colors().statusSuccess);
}

QJsonObject taskOf(const QTreeWidgetItem* item)
{
    // A null item gives an empty object, which emitSelected relies on when no row is current.
    return item ? item->data(0, TaskRowRole).toJsonObject() : QJsonObject();
}

}  // namespace

Conversation::Conversation(Controller& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_thumbnails(this)
{
    setObjectName(QStringLiteral("transferConversation"));
    // Must run before the first refresh, because updateTexts reads the elapsed time for the
    // transfer rates.
    m_clock.start();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_list = new ConversationList(this);
    m_list->setObjectName(QStringLiteral("transferConversationList"));
    // The list has to be the delegate's parent: sizeHint casts the parent to the view to find the
    // buttons of a row.
    m_list->setItemDelegate(new ConversationDelegate(m_list));
    m_list->setRootIsDecorated(false);
    m_list->setHeaderHidden(true);
    m_list->setColumnCount(3);
    m_list->setTextElideMode(Qt::ElideRight);
    m_list->setIconSize(QSize(40, 40));
    m_list->setMinimumSize(0, 0);
    m_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    QHeaderView* header = m_list->header();
    // Otherwise the last column would take spare width that belongs to the file column.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Fixed keeps the user from dragging the column; its width comes from resizeSection, here and
    // in fitStatusColumn.
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, statusColumnMinimum);
    // Sizing to contents asks the delegate, which adds the width of the button widget.
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(m_list, 1);

    // The layout sits on the viewport, so the label stays centred over the empty area when the
    // list is resized.
    auto* emptyLayout = new QVBoxLayout(m_list->viewport());
    m_emptyLabel = new QLabel(m_list->viewport());
    m_emptyLabel->setObjectName(QStringLiteral("transferConversationEmpty"));
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    emptyLayout->addStretch();
    emptyLayout->addWidget(m_emptyLabel);
    emptyLayout->addStretch();

    m_list->installEventFilter(this);
    connect(m_list, &QTreeWidget::itemActivated, this, &Conversation::openRow);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &Conversation::emitSelected);
    // updateIcons skips rows outside the viewport, so rows scrolled into view need another pass.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &Conversation::updateIcons);
    connect(&m_thumbnails, &Thumbnails::ready, this, &Conversation::updateIcons);
    connect(&m_controller, &Controller::changed, this, &Conversation::refresh);

    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    // Rates and relative times move on even when no task changes. A hidden panel skips the tick
    // but still follows the changed signal.
    connect(timer, &QTimer::timeout, this, [this] {
        if (isVisible())
            refresh();
    });
    timer->start();

    ui_theme::installThemeHook(this, [this] { applyTheme(); });
    refresh();
}

Conversation::~Conversation() = default;

void Conversation::setPeer(const QString& id)
{
    if (id == m_peerId)
        return;
    // The rows go before refresh, so rebuild finds no current item and carries no selection over
    // from the previous peer.
    m_peerId = id;
    clearRows();
    refresh();
}

void Conversation::setMode(int mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    clearRows();
    refresh();
}

void Conversation::clearRows()
{
    // Has to be emptied together with the list: if the next filtered array equalled the old one,
    // refresh would skip rebuild and leave the list blank.
    m_lastRows = QJsonArray();
    // Losing the current row stays silent here; the refresh that follows or is already running
    // emits the selection.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
}

void Conversation::selectTask(const QString& id)
{
    const QSignalBlocker blocker(m_list);
    // Selection and current item are dropped first, so an id that matches no row leaves nothing
    // selected.
    m_list->clearSelection();
    m_list->setCurrentItem(nullptr);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        if (item->data(0, TaskIdRole).toString() == id) {
            m_list->setCurrentItem(item);
            m_list->scrollToItem(item, QAbstractItemView::PositionAtTop);
            break;
        }
    }
}

void Conversation::refresh()
{
    const QJsonArray tasks = m_controller.tasks();
    // Every task gets its group here, whichever computer and list is shown, so batches never depend on the view.
    m_batches.update(m_controller.userId(), m_controller.deviceId(), tasks);

    // Rates and thumbnails belong to one user's tasks. The remembered id starts at 0, so the first
    // other user id also passes through here.
    if (m_controller.userId() != m_lastUserId) {
        m_lastUserId = m_controller.userId();
        m_rateHistory.clear();
        m_thumbnails.clear();
        clearRows();
    }

    // Without a peer this stays empty, and rows still shown are removed by rebuild.
    QJsonArray rows;
    if (!m_peerId.isEmpty()) {
        const QJsonValue peer(m_peerId);
        for (const QJsonValue& value : tasks) {
            QJsonObject task = value.toObject();
            const bool outgoing = task.value(QLatin1String("outgoing")).toBool();
            // A cancelled, declined or expired task is over: it goes with the finished ones of its direction.
            const bool finished = isFinalState(task);
            // The other computer is the recipient of an outgoing task and the sender of an
            // incoming one.
            if (task.value(outgoing ? QLatin1String("recipient") : QLatin1String("sender")) != peer)
                continue;
            // Unfinished tasks of both directions appear in Transferring. A finished outgoing task
            // gives true == true in Sent and is taken, but false == true in Received and is left
            // out.
            const bool taken = (m_mode == Transferring && !finished)
                || ((m_mode == Received || m_mode == Sent) && finished && (m_mode == Sent) == outgoing);
            if (!taken)
                continue;
            // Added before the comparison with m_lastRows, so a changed path alone also triggers a
            // rebuild and reaches the copy that updateIcons and openRow read.
            task.insert(QLatin1String("local_path"),
                        m_controller.localPath(task.value(QLatin1String("id")).toString()));
            rows.append(task);
        }
    }
    if (rows != m_lastRows) {
        m_lastRows = rows;
        rebuild(rows);
    }

    // Runs even when the rows are unchanged, since the texts depend on the time as well as on the
    // task.
    updateTexts();
    if (m_peerId.isEmpty())
        m_emptyLabel->setText(QStringLiteral("请选择一台电脑"));
    else
        m_emptyLabel->setText(m_mode == Transferring ? QStringLiteral("暂无传输中的文件")
                                                     : QStringLiteral("暂无已完成文件"));
    m_emptyLabel->setVisible(m_list->topLevelItemCount() == 0);
    updateIcons();
    // Emitted on each refresh, also for the same row, because rebuild swaps the task object
    // without a signal.
    emitSelected();
}

void Conversation::rebuild(const QJsonArray& rows)
{
    // The current row is remembered by id, not by pointer, since its item may be deleted below.
    const QString currentId = m_list->currentItem() ? m_list->currentItem()->data(0, TaskIdRole).toString() : QString();
    const int scroll = m_list->verticalScrollBar()->value();
    const QSignalBlocker blocker(m_list);

    // Items by task id; a repeated id keeps its items in list order, so each is either reused once or deleted.
    QHash<QString, QList<QTreeWidgetItem*>> existing;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        existing[item->data(0, TaskIdRole).toString()].append(item);
    }

    // A batch takes the latest time among its shown rows: members at 1000 and 4000 both get 4000,
    // so they sort as one block. A new entry starts at 0.
    QHash<QString, qint64> batchTimes;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        qint64& time = batchTimes[m_batches.groupOf(row.value(QLatin1String("id")).toString())];
        time = qMax(time, completionTime(row));
    }

    // Incoming offers by the group they came in: files sent together are accepted together.
    QHash<QString, QStringList> offerGroups;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (!row.value(QLatin1String("outgoing")).toBool()
            && row.value(QLatin1String("state")).toString() == QLatin1String("offered")
            && row.value(QLatin1String("error")).toString().isEmpty()) {
            const QString id = row.value(QLatin1String("id")).toString();
            const QString group = m_batches.groupOf(id);
            // An offer without a group stands alone under its own id; otherwise all ungrouped
            // offers would be joined under the empty key.
            offerGroups[group.isEmpty() ? id : group].append(id);
        }
    }

    // In Transferring each batch key is empty and each batch time 0, so rows sort by their own
    // time and no batch line appears.
    const bool grouped = m_mode != Transferring;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString id = row.value(QLatin1String("id")).toString();
        QTreeWidgetItem* item = nullptr;
        auto found = existing.find(id);
        if (found != existing.end() && !found->isEmpty()) {
            // Taking the item out of the hash marks it as used. Reuse also keeps its button widget
            // alive across updates.
            item = found->takeFirst();
        } else {
            item = new HistoryItem(m_list);
            m_list->setItemWidget(item, 2, new TaskActions(m_controller, m_list));
        }
        const bool completed = isCompleted(row);
        const QString group = m_batches.groupOf(id);
        const QString batchKey = grouped ? group : QString();
        item->setData(0, TaskIdRole, id);
        item->setData(0, TaskRowRole, row);
        item->setData(0, TaskTimeRole, completionTime(row));
        item->setData(0, BatchKeyRole, batchKey);
        item->setData(0, BatchTimeRole, batchKey.isEmpty() ? qint64(0) : batchTimes.value(batchKey));

        const QString status = taskStatusText(row);
        // A completed row shows its status in a coloured label, so the cell text must be empty or
        // both would be drawn.
        item->setText(1, completed ? QString() : status);
        if (completed && !m_list->itemWidget(item, 1)) {
            auto* label = new QLabel(status, m_list);
            label->setObjectName(completedStatusName);
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setStyleSheet(completedStatusStyle());
            m_list->setItemWidget(item, 1, label);
        }
        item->setToolTip(0, row.value(QLatin1String("name")).toString() + QLatin1Char('\n')
                                + (completed ? QStringLiteral("完成时间：") : QStringLiteral("开始时间："))
                                + completionTimeText(row));
        const QString error = row.value(QLatin1String("error")).toString();
        if (isRelayQueued(row))
            item->setToolTip(1, row.value(QLatin1String("phase")).toString());
        else
            item->setToolTip(1, error.isEmpty() ? status : error);
        if (auto* actions = qobject_cast<TaskActions*>(m_list->itemWidget(item, 2))) {
            actions->setTask(row);
            // A row gets the group's offers only if it is one of them. With a and b offered and c
            // of the same group already accepted, a and b get both ids and c gets an empty list.
            const QStringList offers = offerGroups.value(group.isEmpty() ? id : group);
            actions->setOfferGroup(offers.contains(id) ? offers : QStringList());
        }
    }

    // What is left has no task in the new rows. Deleting an item also takes it out of the tree.
    for (const QList<QTreeWidgetItem*>& items : std::as_const(existing))
        qDeleteAll(items);

    // Newest first, in the order of HistoryItem's comparison. It must come before the loop below,
    // which compares neighbouring rows.
    m_list->sortItems(0, Qt::DescendingOrder);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        // The first row never starts a batch. For keys A, A, B only the third row does, and it
        // gets 62 pixels instead of 54 to leave room for the line.
        const bool batchStart = i > 0
            && item->data(0, BatchKeyRole) != m_list->topLevelItem(i - 1)->data(0, BatchKeyRole);
        item->setData(0, BatchStartRole, batchStart);
        item->setData(0, Qt::SizeHintRole, QSize(0, batchStart ? 62 : 54));
    }

    // Lay the new rows out first, so the scroll range allows the remembered position.
    m_list->doItemsLayout();
    // Selecting scrolls the row to the top, so the remembered position has to be set afterwards.
    selectTask(currentId);
    m_list->verticalScrollBar()->setValue(scroll);
}

void Conversation::updateTexts()
{
    // Read once, so all rows of a pass measure their age from the same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        const QJsonObject task = taskOf(item);
        // Finished tasks show their age by the wall clock. Running ones show a rate based on the
        // elapsed timer, which does not jump when the system time is set.
        const QString progress = isFinalState(task) ? relativeTimeText(task, now)
                                                   : rateText(m_rateHistory, task, m_clock.elapsed());
        // The delegate reads this role to draw the time of a completed row by itself; other rows
        // are painted from the column text set next.
        item->setData(0, ProgressTextRole, progress);
        item->setText(0, task.value(QLatin1String("name")).toString() + QLatin1Char('\n') + taskDetailText(task)
                             + QStringLiteral(" · ") + progress);
    }
}

void Conversation::updateIcons()
{
    const QRect visible = m_list->viewport()->rect();
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        // Thumbnails are requested for rows in view only, so a long list does not ask for all its
        // images at once.
        if (!m_list->visualItemRect(item).intersects(visible))
            continue;
        const QJsonObject task = taskOf(item);
        if (task.value(QLatin1String("folder")).toBool())
            item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
        else
            item->setIcon(0, m_thumbnails.icon(task.value(QLatin1String("id")).toString(),
                                               task.value(QLatin1String("local_path")).toString()));
    }
}

void Conversation::applyTheme()
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    // The completed rows' own painting takes the selected text colour from the palette, which selection-color sets;
    // the item rule alone reaches only the standard painting.
    setStyleSheet(QStringLiteral("QTreeWidget{background:transparent;border:0;selection-color:%2;}"
                                 "QTreeWidget::item{min-height:46px;padding:4px;border:0;color:%2;}"
                                 "QTreeWidget::item:selected{background:%1;color:%2;}QLabel{color:%3;}")
                      .arg(colors.selection, colors.text, colors.muted));
    // Each status label has its own style sheet, which wins over the QLabel rule above, so the new
    // colour must be set label by label.
    const QString status = completedStatusStyle();
    for (QLabel* label : m_list->findChildren<QLabel*>(completedStatusName))
        label->setStyleSheet(status);
    fitStatusColumn();
}

bool Conversation::eventFilter(QObject* watched, QEvent* event)
{
    // Style sheets set the list's font when it is polished, after construction, and themes change it; the header
    // settles its sections after the change, so the column is fitted on the next turn of the event loop.
    if (watched == m_list && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        QTimer::singleShot(0, this, &Conversation::fitStatusColumn);
    // The event is only observed; the list still handles it.
    return QWidget::eventFilter(watched, event);
}

void Conversation::fitStatusColumn()
{
    // The longest status texts a running task shows, percentages at two digits; a phase shown as it is may still
    // be cut and is whole in the tool tip.
    const auto running = [](bool outgoing, const char* phase) {
        return QJsonObject { { "state", "accepted" }, { "outgoing", outgoing }, { "phase", QString::fromUtf8(phase) },
                             { "size", 100 },         { "bytes", 99 } };
    };
    // Built once, as the texts do not depend on font or theme. Their widths are measured again on
    // each call.
    static const QStringList texts {
        taskStatusText(running(false, "直连传输中")), taskStatusText(running(true, "直连传输中")),
        taskStatusText(running(false, "中转下载中")), taskStatusText(running(true, "中转上传中")),
        taskStatusText(QJsonObject { { "state", "offered" }, { "outgoing", true } }),
        taskStatusText(QJsonObject { { "state", "accepted" }, { "error", "-" } }),
        taskStatusText(QJsonObject { { "state", "accepted" }, { "phase", "等待中转" } }),
        taskStatusText(QJsonObject { { "state", "accepted" }, { "phase", "确认" } }),
    };
    QStyleOptionViewItem option;
    option.initFrom(m_list);
    option.font = m_list->font();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.textElideMode = m_list->textElideMode();
    int width = statusColumnMinimum;
    for (const QString& text : texts) {
        option.text = text;
        // The style does the measuring, so the padding from the item rule in applyTheme is
        // included in the width.
        const QSize size = m_list->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), m_list);
        width = qMax(width, size.width());
    }
    m_list->header()->resizeSection(1, width);
}

void Conversation::openRow(QTreeWidgetItem* item)
{
    // The file is checked at this moment because it may have been moved or deleted since the row
    // was built. A cancelled task is final but not completed, so it does not open.
    const QJsonObject task = taskOf(item);
    const QString path = task.value(QLatin1String("local_path")).toString();
    // Only a finished image file that Zoravi reads; folders and other files have the open-folder button.
    if (!isCompleted(task) || task.value(QLatin1String("folder")).toBool() || path.isEmpty() || !isImageFile(path)
        || !QFileInfo(path).isFile())
        return;
    emit openRequested(path);
}

void Conversation::emitSelected()
{
    emit selectedTask(taskOf(m_list->currentItem()));
}

}  // namespace zoravi::transfer

#include "moc_conversation.cpp"
