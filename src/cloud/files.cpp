/*
 * Wraps each file operation in a closure, runs it on a pool shared by all instances, and turns
 * whatever it throws into an error text. execute() is the common entry: m_busy admits one job per
 * object, and a future watcher brings the result back to the owner's thread. The atomic cancel
 * flag is shared between the owner and the running job, which has to poll it, so cancelling is a
 * request and not an immediate stop.
 */
#include "cloud/files.h"

#include "cloud/file_routines.h"
#include "cloud/print_chart.h"
#include "platform/background_priority_scope.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrentRun>

namespace zoravi::cloud {
namespace {

const char* const UnexpectedFailure = "文件操作失败，请稍后在原任务重试";

// The cloud's own pool: its threads run in background mode, which an unprivileged thread could not undo on the
// application-wide pool. Owned by the application object, so its threads are joined before the program ends.
QThreadPool* filePool()
{
    static QMutex mutex;
    static QPointer<QThreadPool> pool;
    // Guards the first creation against simultaneous callers; the QPointer turns null once the
    // application object has deleted the pool.
    const QMutexLocker lock(&mutex);
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        // Two submissions, the controller's save and the print chart copy run side by side.
        pool->setMaxThreadCount(4);
        pool->setObjectName(QStringLiteral("zoravi-cloud-files"));
    }
    return pool;
}

// Thrown QStrings already hold text for the user and pass through unchanged; anything else becomes
// the general message.
FileResult runJob(const Files::Job& job, const CancelFlag& cancel)
{
    const BackgroundPriorityScope background(true);
    try {
        return job(cancel);
    } catch (const QString& text) {
        return FileResult { {}, {}, text };
    } catch (...) {
        return FileResult { {}, {}, QString::fromUtf8(UnexpectedFailure) };
    }
}

}  // namespace

Files::Files(QObject* parent)
    : QObject(parent)
{
    static const int registered = qRegisterMetaType<FileResult>("zoravi::cloud::FileResult");
    Q_UNUSED(registered);
}

// Does not wait for the job, which owns a share of the flag and can read it after this object is
// gone.
Files::~Files()
{
    if (m_cancel)
        m_cancel->store(true);
    m_cancel.reset();
}

void Files::execute(Job job)
{
    if (m_busy)
        return;
    m_busy = true;
    // A new flag for each job keeps an earlier cancel from stopping this one.
    m_cancel = std::make_shared<std::atomic<bool>>(false);

    auto* watcher = new QFutureWatcher<FileResult>(this);
    connect(watcher, &QFutureWatcher<FileResult>::finished, this, [this, watcher] {
        const FileResult result = watcher->result();
        watcher->deleteLater();
        // Cleared before the signal, so a handler may start the next job at once.
        m_busy = false;
        emit finished(result);
    });
    watcher->setFuture(QtConcurrent::run(filePool(), [job = std::move(job), cancel = m_cancel] {
        return runJob(job, cancel);
    }));
}

void Files::inspect(const QString& path)
{
    execute([path](const CancelFlag& cancel) {
        return FileResult { inspectFile(path, cancel), path, {} };
    });
}

void Files::upload(const QString& path, const QJsonObject& ticket)
{
    execute([path, ticket](const CancelFlag& cancel) {
        uploadFile(path, ticket, cancel);
        return FileResult { {}, path, {} };
    });
}

void Files::download(const QString& folder, const QString& jobId, const QJsonArray& files)
{
    execute([folder, jobId, files](const CancelFlag& cancel) {
        return FileResult { {}, downloadResults(folder, jobId, files, cancel), {} };
    });
}

void Files::saveColorCard(const QString& path)
{
    execute([path](const CancelFlag& cancel) { return copyColorCard(path, cancel); });
}

// A cancelled job still ends with finished; without a running job this has no effect on the next
// one.
void Files::cancel()
{
    if (m_cancel)
        m_cancel->store(true);
}

}  // namespace zoravi::cloud

#include "moc_files.cpp"
