/*
 * Keeps a file-name index in step with the disk by applying reported changes to a snapshot.
 * Changed paths gather in pending and folders without watches in dueUnwatched; a single-shot timer
 * hands both to one background job at a time, whose snapshot replaces the current one and is saved
 * after a delay that grows with the cost of the last save. Jobs start only while monitoring is on
 * and once applyBaseline has supplied a snapshot; the two may come in either order. The generation
 * counter exposes results that were overtaken while their job ran.
 */
#include "indexing/live_file_index.h"

#include "indexing/background_jobs.h"
#include "indexing/drive_index_cache.h"
#include "indexing/recursive_file_monitor.h"
#include "platform/resource_usage.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QThreadPool>
#include <QtConcurrentRun>

namespace zoravi {

namespace {

constexpr qsizetype maxLivePendingPaths = 8192;
constexpr int fastDebounceMs = 180;
constexpr int slowDebounceMs = 1000;
constexpr int fastSaveDelayMs = 5000;
constexpr int slowSaveDelayMs = 30000;
// A save writes the whole index (a second of CPU for millions of paths): the next one waits at least this many
// times as long as the last one took. A trickle of changes waits longest, keeping saving near a thousandth of a
// core; many changes since the last save are written sooner, at about a hundredth. Nothing is lost meanwhile: a
// due save is written at exit, and a start catches up anyway.
constexpr qint64 trickleSaveCostMultiple = 1000;
constexpr qint64 busySaveCostMultiple = 100;
constexpr qint64 busyChangeCount = 4096;  // reported paths since the last save; a whole root counts as this many
constexpr qint64 longestSaveDelayMs = 30 * 60 * 1000;

qint64 threadCpuMicros()
{
    const auto times = platform::threadCpuTimes();
    // Without thread times a save appears to cost nothing, and startSaveTimer falls back to its
    // fixed delay.
    return times ? times->userMicros + times->kernelMicros : 0;
}

qint64 steadyMs()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

}  // namespace

LiveFileIndex::LiveFileIndex(const QStringList& roots, const QStringList& excludedPaths, UpdateCallback onUpdated,
                             QObject* parent)
    : QObject(parent)
    , roots(roots)
    , excludedPaths(excludedPaths)
    , cancel(makeCancelFlag())
    , monitor(new RecursiveFileMonitor(this))
    , onUpdated(std::move(onUpdated))
    , cacheDirectory(fixed_drive_index_storage::cacheDirectory())
{
    saveClocks = { threadCpuMicros, steadyMs };
    debounceTimer.setSingleShot(true);
    debounceTimer.setInterval(fastDebounceMs);
    saveTimer.setSingleShot(true);
    connect(&debounceTimer, &QTimer::timeout, this, &LiveFileIndex::runPending);
    connect(monitor, &RecursiveFileMonitor::pathsChanged, this, &LiveFileIndex::reconcile);
    // The flag only selects the status text of the next full catch-up; what gets walked depends on
    // the queued paths.
    connect(monitor, &RecursiveFileMonitor::changesOverflowed, this, [this] { burstCatchUp = true; });
    connect(monitor, &RecursiveFileMonitor::rootReady, this, &LiveFileIndex::onRootReady);
    connect(monitor, &RecursiveFileMonitor::rootUnavailable, this, &LiveFileIndex::onRootUnavailable);
    connect(monitor, &RecursiveFileMonitor::rootPartlyWatched, this, &LiveFileIndex::onRootPartlyWatched);
    connect(monitor, &RecursiveFileMonitor::unwatchedFoldersDue, this, &LiveFileIndex::checkUnwatched);
    connect(&saveTimer, &QTimer::timeout, this, &LiveFileIndex::saveNow);
}

LiveFileIndex::~LiveFileIndex()
{
    // The running update job holds this same flag. A running save does not look at it and is
    // waited for below, so that the final save cannot overlap it.
    cancel->store(true);
    monitor->stop();
    if (saving)
        saveFuture.waitForFinished();
    // A save that was due is written now, so nothing learned in this run is lost. It runs on the save thread and
    // is waited for: the save lowers its thread's priority, which this process could not raise again on the GUI
    // thread.
    if (baselineReady && snapshot && saveTimer.isActive()) {
        startJob(JobTarget(JobPool::LiveIndexSaves, true),
                          [key = fixed_drive_index_storage::rootsKey(roots), list = snapshot, folder = cacheDirectory] {
                              return fixed_drive_index_storage::saveCache(key, *list, folder);
                          })
            .waitForFinished();
    }
}

void LiveFileIndex::addPendingPaths(QSet<QString>& target, const QStringList& changed)
{
    for (const QString& path : changed)
        target.insert(path);
    // Too many small changes: rescan the roots instead.
    if (target.size() > maxLivePendingPaths) {
        // Replacing the set drops the single paths, which walking the whole roots covers. 8192
        // paths are still kept one by one; one more collapses them.
        target = QSet<QString>(roots.cbegin(), roots.cend());
        burstCatchUp = true;
    }
}

void LiveFileIndex::addPendingPaths(QSet<QString>& target, const QSet<QString>& changed)
{
    addPendingPaths(target, changed.values());
}

void LiveFileIndex::cancelRunningJob()
{
    // Both steps are needed: the flag ends the work early, while the generation makes
    // finishPending ignore a result that was complete before the flag was seen. running stays true
    // until the job reports back, so no second job starts beside it.
    ++generation;
    cancel->store(true);
}

void LiveFileIndex::setMonitoringEnabled(bool on)
{
    if (on == monitoringEnabled)
        return;
    monitoringEnabled = on;
    if (on) {
        monitor->setPreferredFolders(recentFolders);
        monitor->start(roots, excludedPaths, reportRootsWhenReady);
        // Asked again in case a handler called during start() has switched monitoring off; the
        // roots must not be queued behind the clearing below.
        if (monitoringEnabled) {
            // No watch saw what changed while monitoring was off, so every root is queued for a
            // complete walk.
            addPendingPaths(pending, roots);
            if (recording)
                addPendingPaths(recorded, roots);
            if (!debounceTimer.isActive())
                debounceTimer.start();
        }
        return;
    }
    // The paths in flight are not queued again, because switching on later queues the roots. The
    // save timer keeps running, so changes already applied to the snapshot still get written.
    cancelRunningJob();
    monitor->stop();
    debounceTimer.stop();
    pending.clear();
    dueUnwatched.clear();
    recorded.clear();
    recording = false;
}

void LiveFileIndex::setSlowMode(bool slow)
{
    const bool changed = slow != slowMode;
    slowMode = slow;
    debounceTimer.setInterval(slow ? slowDebounceMs : fastDebounceMs);
    // A due save keeps its time: setting the interval of a running timer would restart it, cutting short the
    // spacing after a costly save.
    if (changed && running) {
        // The job received the old mode when it started. It is overtaken and its paths go back to
        // pending, from where finishPending starts the timer for a run in the new mode.
        cancelRunningJob();
        requeueInflight();
    }
}

void LiveFileIndex::setReportRootsWhenReady(bool report)
{
    reportRootsWhenReady = report;
    if (monitoringEnabled) {
        monitor->setPreferredFolders(recentFolders);
        monitor->start(roots, excludedPaths, report);
    }
}

void LiveFileIndex::applyBaseline(const FilenameSnapshotPointer& newSnapshot, bool saveImmediately)
{
    cancel->store(true);
    ++generation;
    // The new snapshot may have been taken before these changes happened. Paths of an unfinished
    // job and those recorded meanwhile are therefore applied again on top of it.
    requeueInflight();
    addPendingPaths(pending, recorded);
    recorded.clear();
    recording = false;
    snapshot = newSnapshot;
    baselineReady = true;
    if (!debounceTimer.isActive())
        debounceTimer.start();
    if (saveImmediately)
        saveNow();
}

void LiveFileIndex::beginRecording()
{
    // From here on changes go into recorded as well as pending. An update job empties pending into
    // the present snapshot, and a later baseline would replace that one and lose them; the
    // recorded copy survives until then.
    recording = true;
}

void LiveFileIndex::discardRecording()
{
    // The present snapshot stays in use, and the same changes went through pending, so the
    // recorded copy is not needed.
    recording = false;
    recorded.clear();
    if (monitoringEnabled && !pending.isEmpty())
        debounceTimer.start();
}

bool LiveFileIndex::hasRootCatchUp() const
{
    // A root counts whether it still waits or is being walked, so the answer does not drop to
    // false when runPending moves it from one set to the other.
    return std::any_of(roots.cbegin(), roots.cend(), [&](const QString& root) {
        return pending.contains(root) || inflight.contains(root);
    });
}

void LiveFileIndex::setSaveClocks(SaveClocks clocks)
{
    saveClocks = std::move(clocks);
}

void LiveFileIndex::scheduleSave()
{
    // A running timer is left alone; repeated requests cannot push the save back.
    if (!saveTimer.isActive())
        startSaveTimer();
}

void LiveFileIndex::startSaveTimer()
{
    qint64 delay = slowMode ? slowSaveDelayMs : fastSaveDelayMs;
    const qint64 multiple = changesSinceSave >= busyChangeCount ? busySaveCostMultiple : trickleSaveCostMultiple;
    if (lastSaveFinishedMs >= 0) {
        const qint64 sinceSave = saveClocks.monotonicMs() - lastSaveFinishedMs;
        // Microseconds times the multiple, divided by 1000, gives milliseconds. A save that cost
        // 500000 µs and ended 20000 ms ago waits 500000 - 20000 = 480000 ms for a trickle, but
        // 50000 - 20000 = 30000 ms when busy. The fixed delay remains the lower bound.
        delay = std::max(delay, saveCostMicros->load() * multiple / 1000 - sinceSave);
    }
    // The cap also keeps the value within int: a cost of two seconds asks for 2000000 ms in a
    // trickle and gets at most 1800000.
    saveTimer.start(int(std::min(delay, longestSaveDelayMs)));
}

void LiveFileIndex::reconcile(const QStringList& changed)
{
    // A report that arrives after switching off can be dropped, as switching on again queues whole
    // roots.
    if (!monitoringEnabled)
        return;
    rememberChangedFolders(changed);
    addPendingPaths(pending, changed);
    if (recording)
        addPendingPaths(recorded, changed);
    // Never pushed back: a burst is cut one interval after its first change, however long it lasts.
    if (!debounceTimer.isActive())
        debounceTimer.start();
}

void LiveFileIndex::checkUnwatched(const QStringList& folders)
{
    if (!monitoringEnabled)
        return;
    // Only these folders are walked, however many they are: a whole root walked in their place would cost time in
    // proportion to the drive at every pass.
    for (const QString& folder : folders)
        dueUnwatched.insert(folder);
    if (!debounceTimer.isActive())
        debounceTimer.start();
}

void LiveFileIndex::requeueInflight()
{
    addPendingPaths(pending, inflight);
    // These return to their own set, which has no size limit, so they cannot set off the collapse
    // to whole roots.
    for (const QString& folder : std::as_const(inflightUnwatched))
        dueUnwatched.insert(folder);
}

void LiveFileIndex::runPending()
{
    // Returning here loses nothing: the queues stay filled, and setMonitoringEnabled,
    // applyBaseline or finishPending starts the timer again once the obstacle is gone.
    if (!monitoringEnabled || !baselineReady || running || (pending.isEmpty() && dueUnwatched.isEmpty()))
        return;
    inflight = pending.values();
    inflightUnwatched = dueUnwatched.values();
    pending.clear();
    dueUnwatched.clear();
    running = true;
    // The previous flag may have been raised and would cancel the new job at once.
    cancel = makeCancelFlag();
    const quint64 startedGeneration = generation;
    const bool fullCatchUp = std::all_of(roots.cbegin(), roots.cend(), [&](const QString& root) {
        return inflight.contains(root);
    });
    if (fullCatchUp && burstCatchUp) {
        emit statusChanged(QStringLiteral("短时间内文件变更超过 %1 项，改为在后台重新扫描全部索引范围...")
                               .arg(maxLivePendingPaths));
    } else if (fullCatchUp) {
        emit statusChanged(QStringLiteral("实时监听已开启，正在后台补查关闭期间的文件变更..."));
    }
    burstCatchUp = false;
    // The job works on copies and its own snapshot pointer, never on the members, which may change
    // while it runs. Its result comes back to finishPending with the generation it started under.
    runJob(this, JobTarget(JobPool::LiveIndexUpdates, slowMode),
           [changed = inflight + inflightUnwatched, roots = roots, excluded = excludedPaths, snapshot = snapshot,
            flag = cancel, slow = slowMode] {
               return applyPendingChanges(snapshot, changed, roots, excluded, flag, slow);
           },
           [this, startedGeneration, fullCatchUp](const LiveIndexResult& result) {
               finishPending(result, startedGeneration, fullCatchUp);
           });
}

void LiveFileIndex::finishPending(const LiveIndexResult& result, quint64 startedGeneration, bool fullCatchUp)
{
    // Cleared for dropped results too; otherwise runPending would refuse to start another job.
    running = false;
    if (monitoringEnabled && startedGeneration == generation && !result.cancelled && result.snapshot) {
        // Compares pointers, not contents: a new snapshot object counts as a change and leads to a
        // save, the same one does not.
        const bool changed = result.snapshot != snapshot;
        snapshot = result.snapshot;
        if (fullCatchUp || changed) {
            if (onUpdated)
                onUpdated(result, fullCatchUp);
        }
        if (changed) {
            const bool wholeRoot = std::any_of(inflight.cbegin(), inflight.cend(),
                                               [&](const QString& path) { return roots.contains(path); });
            // Noted before adding, so that only crossing the threshold restarts a running timer:
            // going from 4000 to 4200 does, from 4200 to 4300 leaves the due time alone.
            const bool wasBusy = changesSinceSave >= busyChangeCount;
            // A pass over unwatched folders alone has an empty inflight list and counts as one
            // change.
            changesSinceSave += wholeRoot ? busyChangeCount : std::max<qsizetype>(1, inflight.size());
            // Many changes bring a save that waits for a trickle forward.
            if (!saveTimer.isActive() || (!wasBusy && changesSinceSave >= busyChangeCount))
                startSaveTimer();
        }
        setFolderTotals(result.rootFolders);
        // One folder count for all roots, split into the watched and the unwatched ones, so that the numbers add
        // up to the folders the scan lists.
        qint64 folders = 0;
        qint64 unwatched = 0;
        bool known = true;
        for (const QString& root : std::as_const(roots)) {
            const WatchCounts counts = watchCounts(root);
            // A single root without a known total would make the sums too small, so the message
            // without numbers is chosen then.
            known = known && counts.unwatched >= 0 && (folderTotals.contains(root) || partlyWatched.contains(root));
            folders += counts.watched + std::max<qint64>(0, counts.unwatched);
            unwatched += std::max<qint64>(0, counts.unwatched);
        }
        const QLocale locale;
        if (!unavailableRoots.isEmpty()) {
            const QStringList names = unavailableRoots.values();
            emit statusChanged(QStringLiteral("文件名索引已更新；%1 的实时监听暂不可用，保留定期扫描")
                                   .arg(names.join(QStringLiteral("、"))));
        } else if (!partlyWatched.isEmpty() && !known) {
            emit statusChanged(QStringLiteral("文件名索引已更新；部分文件夹超出系统监听额度，改为定期检查"));
        } else if (!partlyWatched.isEmpty()) {
            emit statusChanged(QStringLiteral("文件名索引已更新；共 %1 个文件夹，其中 %2 个超出系统监听额度，改为定期检查")
                                   .arg(locale.toString(folders), locale.toString(unwatched)));
        } else {
            emit statusChanged(QStringLiteral("文件名索引已实时更新，新增、删除和改名自动同步"));
        }
    }
    // Emptied after an overtaken job as well: whoever overtook it has already queued the paths
    // again or, on switching monitoring off, given them up.
    inflight.clear();
    inflightUnwatched.clear();
    if (!pending.isEmpty() || !dueUnwatched.isEmpty())
        debounceTimer.start();
}

void LiveFileIndex::saveNow()
{
    if (!snapshot)
        return;
    if (saving) {
        // Only one save runs at a time; a request during it is put off, not dropped.
        startSaveTimer();
        return;
    }
    saving = true;
    // Reset at the start, not at the end: changes applied while this save runs are not in the
    // snapshot it writes and belong to the next one.
    changesSinceSave = 0;
    const quint64 startedGeneration = generation;
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this,
            [this, watcher, startedGeneration] { finishSave(watcher, startedGeneration); });
    saveFuture = startJob(JobTarget(JobPool::LiveIndexSaves, true), [key = fixed_drive_index_storage::rootsKey(roots),
                                                                      list = snapshot, folder = cacheDirectory,
                                                                      cost = saveCostMicros,
                                                                      cpuMicros = saveClocks.threadCpuMicros] {
        // Both readings are taken inside the job, because the default clock reads thread times and
        // must measure the thread that saves.
        const qint64 before = cpuMicros();
        const bool saved = fixed_drive_index_storage::saveCache(key, *list, folder);
        cost->store(cpuMicros() - before);
        return saved;
    });
    // Set after connecting, so that a save which finishes at once still reaches finishSave.
    watcher->setFuture(saveFuture);
}

void LiveFileIndex::finishSave(QFutureWatcher<bool>* watcher, quint64 startedGeneration)
{
    saving = false;
    // The spacing in startSaveTimer counts from the end of a save, successful or not.
    lastSaveFinishedMs = saveClocks.monotonicMs();
    // An overtaken save has still run to its end; only the signal is left out, since its outcome
    // concerns an earlier state.
    if (startedGeneration == generation)
        emit cacheSaved(watcher->result());
    watcher->deleteLater();
}

void LiveFileIndex::onRootReady(const QString& root)
{
    unavailableRoots.remove(root);
    emit rootReady(root);
}

void LiveFileIndex::setFolderTotals(const QHash<QString, qint64>& totals)
{
    for (auto it = totals.cbegin(); it != totals.cend(); ++it) {
        // An absent total reads as -1, so the first one to arrive counts as a change and completes
        // a message that had to do without it.
        const bool changed = folderTotals.value(it.key(), -1) != it.value();
        folderTotals.insert(it.key(), it.value());
        if (changed && partlyWatched.contains(it.key()))
            reportPartlyWatched(it.key());
    }
}

LiveFileIndex::WatchCounts LiveFileIndex::watchCounts(const QString& root) const
{
    const qint64 total = folderTotals.value(root, -1);
    const auto partly = partlyWatched.constFind(root);
    if (partly == partlyWatched.cend())
        return { std::max<qint64>(0, total), 0 };  // all watched
    // The watches follow the disk at once, the total only at the next walk: folders made since then count as
    // unwatched no less than the tops that are known to be.
    const qint64 watched = partly->first;
    const qint64 tops = partly->second;
    // -1 stands for an unknown number. With a total of 1000, 900 watched and 35 tops, 100 are
    // unwatched; at 980 watched the difference of 20 gives way to the 35 tops.
    return { watched, total < 0 ? -1 : std::max(tops, total - watched) };
}

void LiveFileIndex::reportPartlyWatched(const QString& root)
{
    const WatchCounts counts = watchCounts(root);
    const QLocale locale;
    if (counts.unwatched < 0) {
        emit statusChanged(QStringLiteral("%1 的实时监听已开启：%2 个文件夹实时更新；其余文件夹超出系统监听额度，改为定期检查")
                               .arg(root, locale.toString(counts.watched)));
        return;
    }
    emit statusChanged(QStringLiteral("%1 的实时监听已开启：共 %2 个文件夹，其中 %3 个实时更新，%4 个超出系统监听额度，改为定期检查")
                           .arg(root, locale.toString(counts.watched + counts.unwatched),
                                locale.toString(counts.watched), locale.toString(counts.unwatched)));
}

void LiveFileIndex::onRootPartlyWatched(const QString& root, int watchedFolders, int unwatchedTops)
{
    if (unwatchedTops == 0) {
        // Without an entry, watchCounts takes the root's whole total as watched.
        partlyWatched.remove(root);
        return;
    }
    partlyWatched.insert(root, { watchedFolders, unwatchedTops });
    reportPartlyWatched(root);
}

void LiveFileIndex::rememberChangedFolders(const QStringList& changed)
{
    constexpr qsizetype kept = 256;
    // Only the end of a large batch is looked at, which bounds the searches in removeOne: 1000
    // changes start at index 744.
    for (qsizetype i = std::max<qsizetype>(0, changed.size() - kept); i < changed.size(); ++i) {
        const QString& path = changed.at(i);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // Skips paths without a slash and entries directly below "/", whose folder part would be
        // empty.
        if (slash <= 0)
            continue;
        const QString folder = path.left(slash);
        // Removing before prepending keeps each folder once, the latest change first; the resize
        // below then cuts the oldest. The monitor gets this list as its preferred folders before a
        // start.
        recentFolders.removeOne(folder);
        recentFolders.prepend(folder);
    }
    if (recentFolders.size() > kept)
        recentFolders.resize(kept);
}

void LiveFileIndex::onRootUnavailable(const QString& root)
{
    // The counts belonged to watches that no longer hold. The root stays in unavailableRoots, and
    // in the status text of finishPending, until onRootReady removes it.
    partlyWatched.remove(root);
    unavailableRoots.insert(root);
    emit statusChanged(QStringLiteral("%1 实时监听暂不可用，正在重连；保留定期扫描").arg(root));
}

}  // namespace zoravi

#include "moc_live_file_index.cpp"
