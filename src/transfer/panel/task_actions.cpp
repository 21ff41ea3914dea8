/*
 * Shows the buttons that fit one task row and passes their clicks to the controller. setTask
 * stores the row and decides what is visible; the click handlers read the id back from that stored
 * row, so they act on the row set last. Accepting also covers the ids given to setOfferGroup.
 * Opening a folder and removing a record take extra steps, because the one touches the desktop and
 * the other can destroy this widget.
 */
#include "transfer/panel/task_actions.h"

#include "gallery/folder_opening.h"
#include "transfer/engine/controller.h"
#include "transfer/engine/transfer_protocol.h"
#include "transfer/payload/file.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>

namespace zoravi::transfer {
namespace {

const QString fileFolderCaption = QStringLiteral("打开所在文件夹");
const QString folderCaption = QStringLiteral("打开文件夹");

}  // namespace

QString folderToOpen(const QString& localPath, bool folderTask)
{
    const QFileInfo info(localPath);
    // The disk decides, not the task: if /r/photos is a folder task but no longer a directory
    // there, the result is /r.
    if (folderTask && info.isDir())
        return info.absoluteFilePath();
    return info.absolutePath();
}

TaskActions::TaskActions(Controller& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
{
    setObjectName(QStringLiteral("transferFileActions"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(4);
    const auto addButton = [this, layout](const QString& caption, const QString& name) {
        auto* button = new QPushButton(caption, this);
        button->setObjectName(name);
        button->setMinimumSize(64, 34);
        button->setStyleSheet(QStringLiteral("QPushButton{padding:6px 14px;}"));
        layout->addWidget(button);
        return button;
    };
    m_accept = addButton(QStringLiteral("接受"), QStringLiteral("transferAccept"));
    m_decline = addButton(QStringLiteral("拒收"), QStringLiteral("transferDecline"));
    m_cancel = addButton(QStringLiteral("取消"), QStringLiteral("transferCancel"));
    m_retry = addButton(QStringLiteral("重试"), QStringLiteral("transferRetry"));
    m_openFolder = addButton(fileFolderCaption, QStringLiteral("transferOpenFileFolder"));
    m_remove = addButton(QStringLiteral("移除"), QStringLiteral("transferRemoveRecord"));
    m_remove->setToolTip(QStringLiteral("停止本机任务并移除记录，不删除原文件或已接收的文件"));

    connect(m_accept, &QPushButton::clicked, this, [this] {
        m_controller.accept(taskId());
        // The group contains this row's own id, accepted just above, so it is skipped here. With
        // an empty group the click accepts this row alone.
        for (const QString& id : std::as_const(m_offerGroup)) {
            if (id != taskId())
                m_controller.accept(id);
        }
    });
    connect(m_decline, &QPushButton::clicked, this, [this] { m_controller.decline(taskId()); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_controller.cancel(taskId()); });
    connect(m_retry, &QPushButton::clicked, this, [this] { m_controller.retry(taskId()); });
    connect(m_openFolder, &QPushButton::clicked, this, &TaskActions::openFolder);
    connect(m_remove, &QPushButton::clicked, this, &TaskActions::removeLater);
    // An empty row sends the new buttons through the same visibility rules before a real task
    // arrives.
    setTask({});
}

// Works from the row, except that the open-folder button also asks the controller for a local
// path. The offer group is left as it was, so a widget given another task needs setOfferGroup as
// well.
void TaskActions::setTask(const QJsonObject& row)
{
    m_row = row;
    setProperty("taskId", row.value(QLatin1String("id")).toVariant());
    const QString state = row.value(QLatin1String("state")).toString();
    const bool folder = row.value(QLatin1String("folder")).toBool();
    m_openFolder->setText(folder ? folderCaption : fileFolderCaption);

    const QString id = taskId();
    const bool validId = isValidId(id);
    // A row without "outgoing" counts as incoming, since a missing value reads as false.
    const bool incomingOffer =
        validId && !row.value(QLatin1String("outgoing")).toBool() && state == QLatin1String("offered");
    const bool active = validId && !isFinalState(row);
    const bool failed = !row.value(QLatin1String("error")).toString().isEmpty();
    m_accept->setVisible(incomingOffer);
    m_decline->setVisible(incomingOffer);
    // An incoming offer is answered with accept or decline instead of cancel; an outgoing offer
    // can be cancelled.
    m_cancel->setVisible(active && !incomingOffer);
    // A task in a final state gets no retry, even when it carries an error.
    m_retry->setVisible(active && (failed || state == QLatin1String("waiting")));
    m_openFolder->setVisible(validId && state == QLatin1String("completed")
                             && !m_controller.localPath(id).isEmpty());
    m_remove->setVisible(validId && row.value(QLatin1String("record_removable")).toBool());
}

// The tooltip's count includes this row, so it appears from two offers on; a single id clears it.
void TaskActions::setOfferGroup(const QStringList& ids)
{
    m_offerGroup = ids;
    m_accept->setToolTip(ids.size() > 1 ? QStringLiteral("接受一起发送的 %1 个文件").arg(ids.size()) : QString());
}

QString TaskActions::taskId() const
{
    return m_row.value(QLatin1String("id")).toString();
}

void TaskActions::openFolder()
{
    // Asked again at the click, because the path may have gone since setTask made the button
    // visible.
    const QString path = m_controller.localPath(taskId());
    if (path.isEmpty())
        return;
    // The path comes from task records: a file (or anything that is not a folder on disk) is never handed to the
    // desktop itself, only the folder holding it, so a script or launcher named by a task is never run.
    const QString folder = folderToOpen(path, m_row.value(QLatin1String("folder")).toBool());
    openFolderOrSay(this, folder);
}

// The id, device and user are captured at the click, so a later setTask cannot redirect the
// removal to another row.
void TaskActions::removeLater()
{
    const QString id = taskId();
    const QString deviceId = m_controller.deviceId();
    const qint64 userId = m_controller.userId();
    // Removing refreshes the list, which deletes this widget: never inside its own click.
    QTimer::singleShot(0, this, [this, id, deviceId, userId] {
        // If the user or device changed before the timer fired, the removal is dropped, as the id
        // was chosen under the earlier login. If this widget is destroyed first, the timer
        // callback does not run.
        if (m_controller.userId() == userId && m_controller.deviceId() == deviceId)
            m_controller.removeRecord(id);
    });
}

}  // namespace zoravi::transfer

#include "moc_task_actions.cpp"
