#include "transfer/payload/task_cleanup.h"

#include "platform/directory_chain.h"
#include "platform/serial_pool.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/state_store.h"
#include "transfer/payload/stream_writer.h"

#include <QFile>
#include <QFutureWatcher>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent>

#include <fcntl.h>
#include <unistd.h>

namespace zoravi::transfer {

namespace {

constexpr int pendingLimit = 16;
constexpr int doneLimit = 2048;

// One thread for every cleanup object of the process, so two cleanups never race on the same folders. Each object
// waits for its own jobs when it goes, so none is left for the destruction of the statics.
QThreadPool& cleanupPool()
{
    static SerialPool pool;
    return pool;
}

void removePlainPart(const QString& receiveFolder, const QString& id)
{
    const QString rel = QStringLiteral(".zoravi-partial/") + id + QStringLiteral(".part");
    if (!checkLinkFree(receiveFolder, rel, false))
        return;
    platform::DirectoryChain partial;
    if (partial.hold(longPath(receiveFolder) + QStringLiteral("/.zoravi-partial")))
        ::unlinkat(partial.fd(), (id + QStringLiteral(".part")).toUtf8().constData(), 0);
}

// A completed folder's partial folder holds only the writer's records, the saved folder's name among them (kept
// so that a stop before the task kept its result finds the folder again): they go, and the folder once empty.
// Anything else found there stays.
void removeFolderRecords(const QString& receiveFolder, const QString& id)
{
    const QString name = id + QStringLiteral(".folder");
    const QString rel = QStringLiteral(".zoravi-partial/") + name;
    if (!checkLinkFree(receiveFolder, rel, false))
        return;
    platform::DirectoryChain folder;
    if (!folder.hold(longPath(receiveFolder) + QLatin1Char('/') + rel))
        return;
    for (const char* record : { "saved", "state.json", "header", "saved2", "state2.json", "journal2" }) {
        ::unlinkat(folder.fd(), record, 0);
        platform::removeTemporariesAt(folder.fd(), record);
    }
    ::unlinkat(folder.parentFd(), name.toUtf8().constData(), AT_REMOVEDIR);
}

}  // namespace

TaskCleanup::TaskCleanup(QObject* parent, Worker worker)
    : QObject(parent), m_worker(worker ? std::move(worker) : Worker(&TaskCleanup::run))
{
}

TaskCleanup::~TaskCleanup()
{
    // Not QFuture::waitForFinished(): that would take a queued job off the shared thread and run it here, beside
    // the job in progress there.
    QMutexLocker lock(&m_running->mutex);
    while (m_running->count > 0)
        m_running->idle.wait(&m_running->mutex);
}

bool TaskCleanup::enqueue(CleanupRequest request)
{
    if (request.userId <= 0 || !isValidId(request.task.id))
        return false;
    const QString key = QString::number(request.userId) + QLatin1Char(':') + request.task.id;
    if (m_pending.contains(key) || m_done.contains(key))
        return true;
    if (m_pending.size() >= pendingLimit)
        return false;
    m_pending.insert(key);

    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, key] {
        watcher->deleteLater();
        finished(key);
    });
    {
        QMutexLocker lock(&m_running->mutex);
        ++m_running->count;
    }
    watcher->setFuture(QtConcurrent::run(&cleanupPool(), [worker = m_worker, running = m_running,
                                                          request = std::move(request)] {
        worker(request);
        QMutexLocker lock(&running->mutex);
        if (--running->count == 0)
            running->idle.wakeAll();
    }));
    return true;
}

void TaskCleanup::finished(const QString& key)
{
    m_pending.remove(key);
    m_done.insert(key);
    m_doneOrder.append(key);
    if (m_doneOrder.size() > doneLimit)
        m_done.remove(m_doneOrder.takeFirst());
}

void TaskCleanup::run(const CleanupRequest& request)
{
    if (!request.receiveFolder.isEmpty()) {
        // Resolved as the receive target resolved it: the partial files lie below the real folder.
        const QString receiveFolder = resolvedFolder(request.receiveFolder);
        removePlainPart(receiveFolder, request.task.id);
        if (isStream(request.task))
            stream::removeCheckpoint(receiveFolder, request.task.id);
        if (isFolder(request.task) && !request.completed)
            removePartialFolder(receiveFolder, request.task.id);
        else if (isFolder(request.task))
            removeFolderRecords(receiveFolder, request.task.id);
    }
    const QString upload = uploadStatePath(request.userId, request.task.id);
    if (!upload.isEmpty())
        QFile::remove(upload);
    if (!request.source.manifest.isEmpty())
        removeFolderSource(request.source);
}

}  // namespace zoravi::transfer
