// The process-wide thread pools of the index and search components (each made on first use, never destroyed) and
// the runner that hands a pool job's result back to its requester on the requester's thread.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QtConcurrentRun>

class QThreadPool;

namespace zoravi {

enum class JobPool {
    DriveIndexJobs,     // saved index reads, full builds, folder refreshes, saves (2 threads)
    DriveIndexQueries,  // whole-computer queries (2)
    LiveIndexUpdates,   // live index jobs (2)
    LiveIndexSaves,     // live index saves (1)
    DirectoryMatching,  // directory search matching (2)
    DirectoryScans,     // directory search folder scans (2)
    PresenceChecks,     // presence checks of both result pagers (2)
    FolderSearch,       // the folder search service (2)
    SnapshotRelease,    // snapshots dropped on the GUI thread (1)
};

QThreadPool* jobPool(JobPool which);

// Runs job on pool; finish(result) follows on owner's thread, only while owner exists and isCurrent() holds.
template <typename Job, typename Current, typename Finish>
void runJob(QObject* owner, JobPool pool, Job job, Current isCurrent, Finish finish)
{
    using Result = std::invoke_result_t<Job>;
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, owner,
                     [self = QPointer(owner), watcher, isCurrent, finish]() mutable {
                         Result result = watcher->result();
                         watcher->deleteLater();
                         if (self && isCurrent())
                             finish(std::move(result));
                     });
    watcher->setFuture(QtConcurrent::run(jobPool(pool), std::move(job)));
}

template <typename Job, typename Finish>
void runJob(QObject* owner, JobPool pool, Job job, Finish finish)
{
    runJob(owner, pool, std::move(job), [] { return true; }, std::move(finish));
}

}  // namespace zoravi
