// The process-wide thread pools of the index and search components (each made on first use, never destroyed) and
// the runner that hands a pool job's result back to its requester on the requester's thread.
#pragma once

#include "platform/background_priority_scope.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrentRun>

#include <memory>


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

// Each kind has two pools. Threads of the background pool run their jobs in background mode; a normal user's
// process cannot raise such a thread again, so normal work never goes to them and their jobs never to normal ones.
enum class JobPriority { Normal, Background };

QThreadPool* jobPool(JobPool which, JobPriority priority = JobPriority::Normal);

// Where a job runs: a kind of pool, in background mode or not.
struct JobTarget {
    JobTarget(JobPool pool, bool background = false)  // NOLINT: a plain pool kind means normal priority
        : pool(pool)
        , background(background)
    {
    }
    JobPool pool;
    bool background;
};

// The job, run in background mode when the target asks for it, on the matching pool. A background job is handed
// over without its runnable: a thread waiting for the future would otherwise run a job that has not started yet
// itself, and stay in background mode for good.
template <typename Job>
auto startJob(JobTarget target, Job job)
{
    using Result = std::invoke_result_t<Job>;
    if (!target.background)
        return QtConcurrent::run(jobPool(target.pool), std::move(job));
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    jobPool(target.pool, JobPriority::Background)->start([promise, job = std::move(job)]() mutable {
        const BackgroundPriorityScope background(true);
        if constexpr (std::is_void_v<Result>)
            job();
        else
            promise->addResult(job());
        promise->finish();
    });
    return future;
}

// Runs job on target; finish(result) follows on owner's thread, only while owner exists and isCurrent() holds.
template <typename Job, typename Current, typename Finish>
void runJob(QObject* owner, JobTarget target, Job job, Current isCurrent, Finish finish)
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
    watcher->setFuture(startJob(target, std::move(job)));
}

template <typename Job, typename Finish>
void runJob(QObject* owner, JobTarget target, Job job, Finish finish)
{
    runJob(owner, target, std::move(job), [] { return true; }, std::move(finish));
}

}  // namespace zoravi
