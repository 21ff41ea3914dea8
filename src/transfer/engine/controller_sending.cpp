// Sending files: each dropped or chosen path becomes a visible "preparing" entry at once, its payload is prepared on
// the one-thread preparation pool, and a finished preparation becomes a queued source that is offered.
#include "transfer/engine/controller.h"

#include "transfer/payload/payload_source.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/stream_payload.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>
#include <QtConcurrent>

namespace zoravi::transfer {

namespace {

const QString sendingFolderRefusedText =
    QStringLiteral("对方版本暂不支持文件夹直传，请双方更新到新版后再发送。");
const QString oldPeerText = QStringLiteral("对方为旧版，正在校验文件；双方升级可免预读");
const QString preparationCancelledText = QStringLiteral("已取消文件准备");
const QString sendingUnreadableText = QStringLiteral("文件“%1”无法读取或已改变，请重新添加");

// Upper bound on remembered paths. They outlive their preparation, because localPath falls back on
// them, so without a bound the map would grow with each file sent.
constexpr int preparationPathLimit = 1000;

}  // namespace

// Runs on the preparation pool, so it gets what it needs as arguments and touches no controller
// member. A folder is recognised first; takesStreams decides only between the two ways for a
// single file.
File preparePayload(const QString& path, const QString& id, const CancelFlag& cancel, qint64 userId,
                    const PreparationProgress& progress, bool takesStreams)
{
    if (QFileInfo(path).isDir())
        return prepareFolder(path, id, userId, cancel, progress);
    if (takesStreams)
        return prepareStream(path, id, cancel);
    // Reported before the work starts, so the entry explains the wait from its beginning.
    progress(0, oldPeerText);
    return prepareFile(path, id, cancel);
}

void Controller::sendFiles(const QList<QString>& paths, const QString& recipient)
{
    if (!isValidId(recipient) || recipient == m_deviceId || m_userId == 0)
        return;
    m_notice.clear();
    // Generation and mode are read once for the whole batch: changing the mode while files are
    // being prepared does not affect them, and finishPreparation compares the generation to notice
    // that the user changed.
    const quint64 generation = m_generation;
    const QString mode = m_transportMode;
    QJsonObject device;
    for (const QJsonValue& value : std::as_const(m_deviceList)) {
        if (value.toObject().value(QLatin1String("id")).toString() == recipient) {
            device = value.toObject();
            break;
        }
    }
    // A recipient that is not in the device list leaves this object empty, so both abilities read
    // as false: folders are refused and files take the older preparation.
    const bool takesStreams = device.value(QLatin1String("file_stream")).toBool();
    const bool takesFolders = device.value(QLatin1String("folder_stream2")).toBool();

    for (const QString& path : paths) {
        const QFileInfo info(path);
        // Only the folder is skipped; the other paths of the same batch go on.
        if (info.isDir() && !takesFolders) {
            m_notice = sendingFolderRefusedText;
            continue;
        }
        // 32 hexadecimal digits without dashes. The id stays the same from the preparation to the
        // source, which is how tasks() matches a source with its task.
        const QString id = QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
        // At 1000 entries one is dropped for each new one. The ids are random, so the one that
        // goes is not chosen by age.
        if (m_preparationPaths.size() >= preparationPathLimit)
            m_preparationPaths.erase(m_preparationPaths.begin());
        m_preparationPaths.insert(id, path);
        // One flag shared by the worker, the progress callback and finishPreparation, so setting
        // it once reaches all three.
        const CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        m_preparationFlags.insert(id, flag);
        // Shaped like a task record, so tasks() can put it in the list as it is.
        m_preparations.append(QJsonObject {
            { QLatin1String("id"), id },
            { QLatin1String("name"), info.fileName() },
            { QLatin1String("size"), info.size() },
            { QLatin1String("sender"), m_deviceId },
            { QLatin1String("recipient"), recipient },
            { QLatin1String("state"), QStringLiteral("preparing") },
            { QLatin1String("folder"), info.isDir() },
        });

        auto* watcher = new QFutureWatcher<File>(this);
        // Connected before setFuture, so that even a preparation that ends at once is not missed.
        connect(watcher, &QFutureWatcher<File>::finished, this,
                [this, watcher, id, recipient, generation, path, flag, mode] {
                    finishPreparation(watcher, id, recipient, generation, path, flag, mode);
                });
        const PreparationProgress progress = preparationProgress(id, generation, flag);
        // Copied here because the lambda runs on a pool thread, where reading the member would
        // race with the GUI thread.
        const qint64 userId = m_userId;
        watcher->setFuture(QtConcurrent::run(&m_preparationPool, [path, id, flag, userId, progress, takesStreams] {
            return preparePayload(path, id, flag, userId, progress, takesStreams);
        }));
    }
    emit changed();
}

void Controller::finishPreparation(QFutureWatcher<File>* watcher, const QString& id, const QString& recipient,
                                   quint64 generation, const QString& path, const CancelFlag& flag,
                                   const QString& mode)
{
    const File file = watcher->future().resultCount() > 0 ? watcher->future().result() : File {};
    watcher->deleteLater();
    // The lists now belong to another sign-in, so none of them is touched; only the folder source
    // made for this preparation is removed.
    if (generation != m_generation) {
        removeFolderSource(file);
        return;
    }
    // Removed first of all: applyPreparationProgress takes a missing flag as the end of the
    // preparation and drops texts still in the queue.
    m_preparationFlags.remove(id);
    for (qsizetype i = 0; i < m_preparations.size(); ++i) {
        if (m_preparations.at(i).toObject().value(QLatin1String("id")).toString() == id) {
            m_preparations.removeAt(i);
            break;
        }
    }
    // A hash marks success. The flag is checked as well, since a cancel can arrive after the
    // worker has finished but before this runs.
    if (!file.sha256.isEmpty() && !cancelled(flag)) {
        QJsonObject source = file.toSource();
        source.insert(QLatin1String("recipient"), recipient);
        source.insert(QLatin1String("queued"), true);
        // The mode chosen when the files were added, which confirmTransport later compares with
        // the one on the service's task.
        source.insert(QLatin1String("transport_mode"), mode);
        m_sources.insert(id, source);
        saveRecords();
        offerQueued();
        return;
    }
    removeFolderSource(file);
    // A cancel comes before any error, which may merely be its consequence; the general text with
    // the file name is used only when the preparation gave no reason.
    if (cancelled(flag))
        m_notice = preparationCancelledText;
    else if (file.error.isEmpty())
        m_notice = sendingUnreadableText.arg(QFileInfo(path).fileName());
    else
        m_notice = file.error;
    emit changed();
}

}  // namespace zoravi::transfer
