#include "indexing/recursive_file_monitor.h"

#include "indexing/drive_index_cache.h"
#include "platform/inotify_watch_tree.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zoravi {

namespace {

constexpr qsizetype maxPendingPaths = 8192;

}  // namespace

struct RecursiveFileMonitor::WatchState {
    QStringList roots;
    QStringList excludedPaths;
    std::atomic<bool> stopping { false };
    std::vector<std::thread> threads;
    std::mutex mutex;
    QSet<QString> pendingPaths;
    bool flushPosted = false;
    bool reportRootsWhenReady = true;
    int stopEvent = -1;  // eventfd, readable once stop began; shared by all watch threads
    int watchLimit = 0;
    int firstRetryMs = 0;
    int maxRetryMs = 0;

    ~WatchState()
    {
        if (stopEvent >= 0)
            ::close(stopEvent);
    }

    // Waits for the stop event at most timeoutMs (-1: no limit); true when stopping.
    bool waitForStop(int timeoutMs) const
    {
        pollfd descriptor { stopEvent, POLLIN, 0 };
        int result;
        do {
            result = ::poll(&descriptor, 1, timeoutMs);
        } while (result < 0 && errno == EINTR && !stopping.load());
        return result != 0;
    }
};

RecursiveFileMonitor::RecursiveFileMonitor(QObject* parent)
    : QObject(parent)
{
}

RecursiveFileMonitor::~RecursiveFileMonitor()
{
    stop();
}

void RecursiveFileMonitor::setWatchLimit(int watches)
{
    watchLimit = std::max(0, watches);
}

void RecursiveFileMonitor::setRetryDelays(int first, int max)
{
    firstRetryMs = std::max(1, first);
    maxRetryMs = std::max(firstRetryMs, max);
}

void RecursiveFileMonitor::start(const QStringList& roots, const QStringList& excludedPaths,
                                 bool reportRootsWhenReady)
{
    stop();
    state = std::make_unique<WatchState>();
    state->roots = roots;
    state->excludedPaths = excludedPaths;
    state->reportRootsWhenReady = reportRootsWhenReady;
    state->watchLimit = watchLimit;
    state->firstRetryMs = firstRetryMs;
    state->maxRetryMs = maxRetryMs;
    state->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopEvent < 0) {
        for (const QString& root : roots)
            emit rootUnavailable(root);
        return;
    }
    for (const QString& root : roots)
        state->threads.emplace_back([this, watched = state.get(), root] { watchRoot(watched, root); });
}

void RecursiveFileMonitor::stop()
{
    if (state) {
        state->stopping = true;
        const quint64 one = 1;
        if (state->stopEvent >= 0 && ::write(state->stopEvent, &one, sizeof one) < 0) {
            // The eventfd counter cannot overflow with one write; the stopping flag is set in any case.
        }
        for (std::thread& thread : state->threads)
            thread.join();
        state.reset();
    }
    // Nothing of the stopped watch may arrive later.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

void RecursiveFileMonitor::watchRoot(WatchState* watch, const QString& root)
{
    bool firstOpen = true;
    int exhaustedInARow = 0;
    while (!watch->stopping.load()) {
        const bool reportRoot = !firstOpen || watch->reportRootsWhenReady;
        platform::InotifyWatchTree tree(root, watch->watchLimit);
        platform::InotifyWatchTree::Status status = tree.arm(watch->stopping);
        if (status == platform::InotifyWatchTree::Status::Ok) {
            exhaustedInARow = 0;
            QMetaObject::invokeMethod(this, [this, root] { emit rootReady(root); }, Qt::QueuedConnection);
            if (reportRoot)
                reportPaths(watch, { root });
            pollfd descriptors[2] = { { watch->stopEvent, POLLIN, 0 }, { tree.fd(), POLLIN, 0 } };
            while (!watch->stopping.load()) {
                const int ready = ::poll(descriptors, 2, -1);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0 || descriptors[0].revents != 0) {
                    status = platform::InotifyWatchTree::Status::Failed;
                    break;
                }
                QStringList changed;
                status = tree.readEvents(changed, watch->stopping);
                if (!changed.isEmpty())
                    reportPaths(watch, changed);
                if (status == platform::InotifyWatchTree::Status::Overflow)
                    reportPaths(watch, { root });
                else if (status != platform::InotifyWatchTree::Status::Ok)
                    break;
            }
        }
        if (watch->stopping.load())
            return;
        QMetaObject::invokeMethod(this, [this, root] { emit rootUnavailable(root); }, Qt::QueuedConnection);
        reportPaths(watch, { root });
        // A root that cannot be opened is tried again soon; one that can be read but not fully watched would be
        // walked again on every retry, so it backs off.
        int delay = watch->firstRetryMs;
        if (status == platform::InotifyWatchTree::Status::Exhausted) {
            const int doublings = std::min(exhaustedInARow++, 20);
            delay = int(std::min<qint64>(qint64(watch->firstRetryMs) << doublings, watch->maxRetryMs));
        }
        if (watch->waitForStop(delay))
            return;
        firstOpen = false;
    }
}

void RecursiveFileMonitor::reportPaths(WatchState* watch, const QStringList& paths)
{
    std::lock_guard lock(watch->mutex);
    for (const QString& path : paths) {
        if (!fixed_drive_index_storage::isUnderRoot(watch->excludedPaths, path))
            watch->pendingPaths.insert(path);
    }
    if (watch->pendingPaths.size() > maxPendingPaths)
        watch->pendingPaths = QSet<QString>(watch->roots.cbegin(), watch->roots.cend());
    if (!watch->flushPosted && !watch->pendingPaths.isEmpty() && !watch->stopping.load()) {
        watch->flushPosted = true;
        QMetaObject::invokeMethod(this, &RecursiveFileMonitor::flushPaths, Qt::QueuedConnection);
    }
}

void RecursiveFileMonitor::flushPaths()
{
    if (!state)
        return;
    QStringList batch;
    {
        std::lock_guard lock(state->mutex);
        batch = state->pendingPaths.values();
        state->pendingPaths.clear();
        state->flushPosted = false;
    }
    emit pathsChanged(batch);
}

}  // namespace zoravi
