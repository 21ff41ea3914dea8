#include "indexing/recursive_file_monitor.h"

#include "indexing/drive_index_cache.h"
#include "platform/inotify_watch_tree.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zoravi {

namespace {

constexpr qsizetype maxPendingPaths = 8192;
// After changes were read the thread rests this long, so that a steady trickle wakes it (and the owner) a few
// times a second rather than once per file; the kernel queues what comes meanwhile.
constexpr int eventGatherMs = 250;

}  // namespace

struct RecursiveFileMonitor::WatchState {
    QStringList roots;
    fixed_drive_index_storage::RootSet excluded { {} };  // cleaned once: every reported path is tested
    std::atomic<bool> stopping { false };
    std::vector<std::thread> threads;
    std::mutex mutex;
    QSet<QString> pendingPaths;
    bool flushPosted = false;
    bool overflowed = false;
    bool reportRootsWhenReady = true;
    int stopEvent = -1;  // eventfd, readable once stop began; shared by all watch threads
    std::vector<int> passEvents;  // eventfd per root (in root order), readable when passNow asks for a pass
    std::unique_ptr<platform::WatchBudget> budget;
    QStringList preferredFolders;
    int unwatchedPassMs = 0;
    int retryMs = 0;

    ~WatchState()
    {
        if (stopEvent >= 0)
            ::close(stopEvent);
        for (const int event : passEvents)
            ::close(event);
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

    // As waitForStop, but a pass asked for on passEvent also ends the wait (false).
    bool waitForStopOrPass(int timeoutMs, int passEvent) const
    {
        pollfd descriptors[2] = { { stopEvent, POLLIN, 0 }, { passEvent, POLLIN, 0 } };
        int result;
        do {
            result = ::poll(descriptors, 2, timeoutMs);
        } while (result < 0 && errno == EINTR && !stopping.load());
        if (result > 0 && descriptors[0].revents == 0)
            takePass(passEvent);
        return result < 0 || descriptors[0].revents != 0;
    }

    static void takePass(int passEvent)
    {
        quint64 count = 0;
        if (::read(passEvent, &count, sizeof count) < 0) {
            // Nothing asked (EAGAIN): the descriptor is non-blocking.
        }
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

void RecursiveFileMonitor::setPreferredFolders(const QStringList& folders)
{
    preferredFolders = folders;
}

void RecursiveFileMonitor::setUnwatchedPassInterval(int ms)
{
    unwatchedPassMs = std::max(1, ms);
}

void RecursiveFileMonitor::setRetryDelay(int ms)
{
    retryMs = std::max(1, ms);
}

void RecursiveFileMonitor::passNow()
{
    if (!state)
        return;
    const quint64 one = 1;
    for (const int event : state->passEvents) {
        if (::write(event, &one, sizeof one) < 0) {
            // A counter cannot overflow from these writes; a pass is already asked for in any case.
        }
    }
}

void RecursiveFileMonitor::start(const QStringList& roots, const QStringList& excludedPaths,
                                 bool reportRootsWhenReady)
{
    stop();
    state = std::make_unique<WatchState>();
    state->roots = roots;
    state->excluded = fixed_drive_index_storage::RootSet(excludedPaths);
    state->reportRootsWhenReady = reportRootsWhenReady;
    state->budget = std::make_unique<platform::WatchBudget>(watchLimit > 0 ? watchLimit
                                                                           : platform::defaultWatchBudget());
    state->preferredFolders = preferredFolders;
    state->unwatchedPassMs = unwatchedPassMs;
    state->retryMs = retryMs;
    state->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (qsizetype i = 0; i < roots.size() && state->stopEvent >= 0; ++i) {
        const int passEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (passEvent < 0) {
            ::close(state->stopEvent);
            state->stopEvent = -1;
        } else {
            state->passEvents.push_back(passEvent);
        }
    }
    if (state->stopEvent < 0) {
        for (const QString& root : roots)
            emit rootUnavailable(root);
        return;
    }
    for (qsizetype i = 0; i < roots.size(); ++i) {
        state->threads.emplace_back([this, watched = state.get(), root = roots.at(i), event = state->passEvents.at(i)] {
            watchRoot(watched, root, event);
        });
    }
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

void RecursiveFileMonitor::watchRoot(WatchState* watch, const QString& root, int passEvent)
{
    using Status = platform::InotifyWatchTree::Status;
    bool firstOpen = true;
    bool failureReported = false;
    while (!watch->stopping.load()) {
        const bool reportRoot = !firstOpen || watch->reportRootsWhenReady;
        platform::InotifyWatchTree tree(root, watch->budget.get(), watch->preferredFolders);
        Status status = tree.arm(watch->stopping);
        if (status == Status::Ok) {
            failureReported = false;
            QMetaObject::invokeMethod(this, [this, root] { emit rootReady(root); }, Qt::QueuedConnection);
            if (reportRoot)
                reportPaths(watch, { root }, false);
            int lastUnwatched = 0;
            QDeadlineTimer nextPass(watch->unwatchedPassMs);
            pollfd descriptors[3] = { { watch->stopEvent, POLLIN, 0 }, { tree.fd(), POLLIN, 0 },
                                      { passEvent, POLLIN, 0 } };
            while (!watch->stopping.load()) {
                // Asked after every event: counted, never listed (tens of thousands when the watches ran out).
                const int unwatched = tree.unwatchedCount();
                if (unwatched != lastUnwatched) {
                    lastUnwatched = unwatched;
                    QMetaObject::invokeMethod(
                        this, [this, root, watched = tree.watchCount(), unwatched] {
                            emit rootPartlyWatched(root, watched, unwatched);
                        },
                        Qt::QueuedConnection);
                }
                const int timeout = unwatched > 0 ? int(std::min<qint64>(nextPass.remainingTime(), INT_MAX)) : -1;
                const int ready = ::poll(descriptors, 3, timeout);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0 || descriptors[0].revents != 0) {
                    status = Status::Failed;
                    break;
                }
                const bool asked = descriptors[2].revents != 0;
                if (asked)
                    WatchState::takePass(passEvent);
                if (ready == 0 || asked) {
                    // The periodic pass: watch what freed watches (ours or the system's) allow, report the rest
                    // for a check.
                    tree.watchMore(watch->stopping);
                    QStringList rest = tree.unwatchedFolders();
                    rest.removeIf([&](const QString& folder) { return watch->excluded.contains(folder); });
                    if (!rest.isEmpty())
                        QMetaObject::invokeMethod(
                            this, [this, rest] { emit unwatchedFoldersDue(rest); }, Qt::QueuedConnection);
                    nextPass.setRemainingTime(watch->unwatchedPassMs);
                    if (descriptors[1].revents == 0)
                        continue;
                }
                QStringList changed;
                status = tree.readEvents(changed, watch->stopping);
                if (!changed.isEmpty())
                    reportPaths(watch, changed);
                if (status == Status::Overflow) {
                    {
                        std::lock_guard lock(watch->mutex);
                        watch->overflowed = true;
                    }
                    reportPaths(watch, { root });
                } else if (status != Status::Ok) {
                    break;
                }
                if (!changed.isEmpty())
                    watch->waitForStop(eventGatherMs);
            }
        }
        if (watch->stopping.load())
            return;
        QMetaObject::invokeMethod(this, [this, root] { emit rootUnavailable(root); }, Qt::QueuedConnection);
        // Once per run of failures: a root that stays readable but unwatched (the user's watches spent) would
        // otherwise be walked whole at every retry. The re-open reports it again in any case.
        if (!failureReported)
            reportPaths(watch, { root }, false);
        failureReported = true;
        // Only a root that cannot be opened or watched at all gets here: trying it again costs no walk.
        if (watch->waitForStopOrPass(watch->retryMs, passEvent))
            return;
        firstOpen = false;
    }
}

void RecursiveFileMonitor::reportPaths(WatchState* watch, const QStringList& paths, bool burst)
{
    std::lock_guard lock(watch->mutex);
    for (const QString& path : paths) {
        if (!watch->excluded.contains(path))
            watch->pendingPaths.insert(path);
    }
    if (watch->pendingPaths.size() > maxPendingPaths) {
        watch->pendingPaths = QSet<QString>(watch->roots.cbegin(), watch->roots.cend());
        watch->overflowed = watch->overflowed || burst;
    }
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
    bool overflowed = false;
    {
        std::lock_guard lock(state->mutex);
        batch = state->pendingPaths.values();
        state->pendingPaths.clear();
        state->flushPosted = false;
        std::swap(overflowed, state->overflowed);
    }
    if (overflowed)
        emit changesOverflowed();
    emit pathsChanged(batch);
}

}  // namespace zoravi

#include "moc_recursive_file_monitor.cpp"
