/*
 * Keeps one searchable list of the paths on the fixed drives as an immutable snapshot and answers
 * file-name queries from it. start() reads the saved list, and a full walk of the roots builds one
 * when there is none or when a refresh interval has passed. Finished jobs and live updates replace
 * the snapshot and raise the index revision; live updates, walks and folder refreshes then run the
 * current request again. Background jobs work on captured copies and shared flags, while their
 * completion callbacks change the shared state. Each job carries a generation or revision number,
 * and a result whose number is out of date is dropped.
 */
#include "indexing/fixed_drive_index.h"

#include "indexing/background_jobs.h"
#include "indexing/directory_refresh.h"
#include "indexing/drive_index_cache.h"
#include "indexing/index_scanner.h"
#include "indexing/live_file_index.h"
#include "platform/file_identity.h"
#include "platform/path_identity.h"
#include "platform/walk_reach.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace zoravi {

namespace storage = fixed_drive_index_storage;

namespace {

constexpr int progressIntervalMs = 500;
// How soon the refresh timer asks again whether the live index has finished catching up its roots.
constexpr int catchUpRecheckMs = 1000;

// Whether the full walk of some root reaches path. Below "/" lie other mounts (tmpfs, network shares, loop images)
// and links to folders that the walk never enters, so lying under a root's path is not enough: the index holds
// nothing there.
bool indexWalkReaches(const QStringList& roots, const QString& path)
{
    return std::any_of(roots.cbegin(), roots.cend(),
                       [&](const QString& root) { return platform::walkReaches(root, path); });
}

// What every background job of the index hands back: its result and, when one was built, the new snapshot.
template <typename Result>
struct PreparedIndex {
    // Its path list is emptied before the cache and build jobs hand it back, so the paths are to
    // be read from the snapshot.
    Result result;
    // Null when no cache was loaded or when building the snapshot was cancelled, so callbacks
    // check it or the cancelled mark before taking it over.
    FilenameSnapshotPointer snapshot;
};

}  // namespace

struct FixedDriveIndex::State {
    // Null until start() has found roots, and null for good when the live index is disabled by the
    // environment; each use checks it.
    LiveFileIndex* live = nullptr;
    FilenameSnapshotPointer snapshot;
    // Replaced by a new flag for each matching run. The job before keeps the old, set flag, so
    // clearing and reusing one flag would bring a cancelled scan back to life.
    CancelFlag searchCancel = makeCancelFlag();
    CancelFlag scanCancel = makeCancelFlag();
    // Set from the beginning and lifted in start() once there are roots to index.
    CancelFlag pauseFlag = makeCancelFlag(true);
    // Shared by the cache load, the full walk and the folder refresh: starting one of them makes
    // the results of those before it out of date.
    quint64 jobGeneration = 0;
    // Raised by search() and cancelSearch(), so it names one request; index updates leave it
    // alone.
    quint64 searchGeneration = 0;
    // Raised whenever the snapshot is replaced, which outdates running matches and the report of a
    // running save.
    quint64 indexRevision = 0;
    // The request deliveredResults belongs to. 0 stands for none, as search() raises
    // searchGeneration before the first delivery.
    quint64 deliveredGeneration = 0;
    PathResults deliveredResults;
    // The last matches of request matchedGeneration, from which the next index version's are worked out.
    quint64 matchedGeneration = 0;
    FilenameMatches lastMatches;
    bool started = false;
    // Once true it stays true, so the old list keeps answering searches during a rebuild and after
    // scanning is turned off.
    bool available = false;
    // No walk may start while this is true: its higher job number would make the load's result be
    // dropped, and finishCacheLoad(), which clears this, would not run.
    bool loadingCache = false;
    // True during a full walk and during a folder refresh alike, which keeps the two from running
    // at the same time.
    bool scanRunning = false;
    bool fullScanRunning = false;
    // Settled in the constructor; while false, no choice of mode can turn scanning on.
    bool scanningAllowed = true;
    bool scanningEnabled = true;
    // Asks for a new full walk, under the new mode, once the cancelled job has reported back.
    bool restartRequested = false;
    bool usable = true;
    // Not valid until a saved list was loaded, a walk finished or a full live catch-up arrived;
    // until then onRefreshTimeout() does not wait for the interval.
    QElapsedTimer lastFullPass;
    // Null until the first full walk and kept after it ends; progress() uses this to tell a list
    // that came from the cache from one that was walked.
    std::shared_ptr<IndexScanProgressTracker> tracker;
};

// The settings initializer reads the member rootsProvider, since the parameter has been moved from
// by then; the member must therefore be declared before settings. With a provider the settings
// path stays empty unless the environment variable asks for the real file. Out-of-range times are
// clamped: a delay of -5 becomes 0, an interval of 0 becomes 1 ms.
FixedDriveIndex::FixedDriveIndex(QObject* parent, RootsProvider provider, int initialBuildDelay, int refreshInterval)
    : QObject(parent)
    , rootsProvider(std::move(provider))
    , settings(!rootsProvider || qEnvironmentVariableIsSet("ZORAVI_INDEX_SETTINGS")
                   ? IndexingSettings::settingsFilePath()
                   : QString())
    , initialBuildDelayMs(std::max(0, initialBuildDelay))
    , refreshIntervalMs(std::max(1, refreshInterval))
    , refreshTimer(new QTimer(this))
    , progressTimer(new QTimer(this))
    , state(std::make_unique<State>())
{
    // The environment variable counts only for an index without its own roots provider.
    state->scanningAllowed = rootsProvider || !qEnvironmentVariableIsSet("ZORAVI_DISABLE_INDEX_SCANNING");
    state->scanningEnabled = state->scanningAllowed && settings.mode() != IndexingSettings::Off;

    registerIndexScanProgressType();
    progressTimer->setInterval(progressIntervalMs);
    connect(progressTimer, &QTimer::timeout, this, &FixedDriveIndex::emitProgress);
    // First connection: every status text is followed at once by a progress record.
    connect(this, &FixedDriveIndex::statusChanged, this, &FixedDriveIndex::emitProgress);
    // It fires once per start, so whoever handles the timeout or finishes a walk has to arm it
    // again.
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(refreshIntervalMs);
    connect(refreshTimer, &QTimer::timeout, this, &FixedDriveIndex::onRefreshTimeout);
}

FixedDriveIndex::~FixedDriveIndex()
{
    state->searchCancel->store(true);
    state->scanCancel->store(true);
    // Lifted after the cancel flags are set, so that a job waking from a pause already finds
    // itself cancelled.
    state->pauseFlag->store(false);
}

void FixedDriveIndex::emitProgress()
{
    emit progressChanged(progress());
}

// Takes effect once; later calls return at once, so the roots stay the same for the life of the
// object. Other methods rely on that when they match walk results to roots by position.
void FixedDriveIndex::start()
{
    if (state->started)
        return;
    state->started = true;
    QStringList found = rootsProvider ? rootsProvider() : storage::fixedDriveRoots();
    // Different spellings of a root must become equal before duplicates are removed: "/data/" and
    // "/data/../data" both turn into "/data".
    for (QString& root : found)
        root = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    found.removeDuplicates();
    platform::sortPaths(found);
    roots = found;

    // With nothing to index the state is available but has no snapshot; the matching job answers a
    // null snapshot with empty matches.
    if (roots.isEmpty()) {
        state->available = true;
        emit availabilityChanged(true);
        emit statusChanged(QStringLiteral("未发现本机固定磁盘，搜索可用"));
        return;
    }

    // With a live index, the save reports come from its cacheSaved signal; without one, this class
    // saves the list itself through persistSnapshot().
    if (!qEnvironmentVariableIsSet("ZORAVI_DISABLE_LIVE_INDEX")) {
        state->live = new LiveFileIndex(roots, { storage::cacheDirectory() },
                                        [this](const LiveIndexResult& result, bool fullCatchUp) {
                                            onLiveUpdate(result, fullCatchUp);
                                        },
                                        this);
        connect(state->live, &LiveFileIndex::statusChanged, this, &FixedDriveIndex::statusChanged);
        connect(state->live, &LiveFileIndex::cacheSaved, this, [this](bool ok) {
            emit statusChanged(ok ? QStringLiteral("索引已保存，下次启动可直接读取")
                                  : QStringLiteral("索引可用，但缓存未保存，下次启动可能需要重建"));
        });
        state->live->setMonitoringEnabled(state->scanningEnabled);
        state->live->setSlowMode(settings.mode() != IndexingSettings::Full);
        state->live->setReportRootsWhenReady(false);
    }

    state->pauseFlag->store(false);
    state->loadingCache = true;
    emit availabilityChanged(false);
    emit statusChanged(QStringLiteral("正在检查本机固定磁盘索引..."));

    const QString key = storage::rootsKey(roots);
    const quint64 generation = ++state->jobGeneration;
    using Prepared = PreparedIndex<storage::CacheResult>;
    // Read at normal priority whatever the mode: under load a background read took longer than a rebuild.
    const auto readCache = [roots = roots, key, cancel = state->scanCancel] {
        Prepared prepared { storage::loadCache(roots, key), nullptr };
        // A cancelled snapshot build leaves null here although the cache was read, which is why
        // finishCacheLoad() tests both.
        if (prepared.result.loaded)
            prepared.snapshot = buildFilenameSearchSnapshot(prepared.result.paths, cancel);
        prepared.result.paths = PathTable();  // the snapshot holds the list
        return prepared;
    };
    runJob(this, JobPool::DriveIndexJobs, readCache, [this, generation] { return generation == state->jobGeneration; },
                     [this](Prepared prepared) { finishCacheLoad(prepared.result, prepared.snapshot); });
}

// Takes over the saved list, or arranges the first walk when there is none. With scanning off a
// loaded list is still put to use, but no timer is started.
void FixedDriveIndex::finishCacheLoad(const fixed_drive_index_storage::CacheResult& result,
                                      const FilenameSnapshotPointer& snapshot)
{
    state->loadingCache = false;
    if (result.loaded && snapshot) {
        state->snapshot = snapshot;
        state->available = true;
        ++state->indexRevision;
        if (state->live)
            state->live->applyBaseline(state->snapshot, false);
        emit availabilityChanged(true);
        emit statusChanged(state->scanningEnabled
                               ? QStringLiteral("已载入保存的索引，可直接搜索；关闭期间变更由定期核对补齐")
                               : QStringLiteral("不扫描，使用已保存的索引搜索"));
        if (state->scanningEnabled) {
            // The load counts as a full pass, so the first walk comes a whole interval later
            // instead of right after startup.
            state->lastFullPass.start();
            refreshTimer->start(refreshIntervalMs);
        }
        return;
    }
    emit statusChanged(state->scanningEnabled ? QStringLiteral("正在建立本机固定磁盘索引，完成前搜索不可用")
                                              : QStringLiteral("不扫描；尚无可用索引，请选择慢速或全速索引建立索引"));
    // With a delay the walk goes through onRefreshTimeout(), which does not hold it back because
    // lastFullPass is not valid yet.
    if (state->scanningEnabled) {
        if (initialBuildDelayMs < 1)
            startIndexBuild();
        else
            refreshTimer->start(initialBuildDelayMs);
    }
}

void FixedDriveIndex::onRefreshTimeout()
{
    if (!state->started || !state->scanningEnabled || roots.isEmpty() || state->loadingCache || state->scanRunning)
        return;
    // A full catch-up by the live index makes a walk needless for now: onLiveUpdate() then
    // restarts lastFullPass, and the check below puts the walk off.
    if (state->available && state->live && state->live->hasRootCatchUp()) {
        refreshTimer->start(catchUpRecheckMs);
        return;
    }
    // lastFullPass can be restarted without the timer, so the timer may fire early. With an
    // interval of 60000 ms and a pass 45000 ms ago, it is armed again for the remaining 15000 ms.
    if (state->lastFullPass.isValid()) {
        const qint64 remaining = refreshIntervalMs - state->lastFullPass.elapsed();
        if (remaining > 0) {
            refreshTimer->start(int(remaining));
            return;
        }
    }
    startIndexBuild();
}

// Walks all roots in a job and builds a new snapshot, while searches go on with the old one. The
// recording begun on the live index is closed by the callback on either way out, with
// applyBaseline() or discardRecording().
void FixedDriveIndex::startIndexBuild()
{
    if (!state->scanningEnabled || state->scanRunning || roots.isEmpty())
        return;
    if (state->live)
        state->live->beginRecording();
    state->scanRunning = true;
    state->fullScanRunning = true;
    state->tracker = std::make_shared<IndexScanProgressTracker>(int(roots.size()));
    progressTimer->start();
    // The flag of the job before may still be set and would stop this walk at once.
    state->scanCancel = makeCancelFlag();
    const int threads = settings.threadCount();
    const bool full = settings.mode() == IndexingSettings::Full;
    emit statusChanged((full ? QStringLiteral("正在全速索引（%1 线程）...") : QStringLiteral("正在慢速索引（%1 线程）..."))
                           .arg(threads));

    const quint64 generation = ++state->jobGeneration;
    using Prepared = PreparedIndex<storage::BuildResult>;
    // Everything is captured by value, as the mode and the flags in the state can be replaced
    // while the job runs; a running walk thus keeps the thread count it started with.
    const auto build = [roots = roots, cancel = state->scanCancel, pause = state->pauseFlag, tracker = state->tracker,
                        threads, slow = !full] {
        Prepared prepared { storage::scanRoots(roots, cancel, pause, threads, slow, tracker), nullptr };
        if (!prepared.result.cancelled) {
            prepared.snapshot = buildFilenameSearchSnapshot(prepared.result.paths, cancel);
            // No snapshot means the cancel came after the walk but during the build; marked as
            // cancelled, it cannot replace the usable list with null.
            if (!prepared.snapshot)
                prepared.result.cancelled = true;
        }
        prepared.result.paths = PathTable();  // the snapshot holds the list
        return prepared;
    };
    runJob(this, JobTarget(JobPool::DriveIndexJobs, !full), build, [this, generation] { return generation == state->jobGeneration; },
                     [this](Prepared prepared) {
                         state->scanRunning = false;
                         state->fullScanRunning = false;
                         progressTimer->stop();
                         // Scanning is tested again because it can be turned off after the job has
                         // finished its work but before this callback runs.
                         if (!prepared.result.cancelled && state->scanningEnabled) {
                             state->snapshot = prepared.snapshot;
                             if (state->live) {
                                 QHash<QString, qint64> totals;
                                 // Folder counts belong to the roots by position; the loop stops
                                 // at the shorter of the two lists.
                                 for (qsizetype i = 0; i < roots.size() && i < prepared.result.folders.size(); ++i)
                                     totals.insert(roots.at(i), prepared.result.folders.at(i));
                                 state->live->setFolderTotals(totals);
                             }
                             applyBuildResult(prepared.result.unavailableRoots);
                             return;
                         }
                         if (state->live)
                             state->live->discardRecording();
                         restartIfRequested();
                     });
}

// The request is cleared before the walk starts, so one request gives one walk. startIndexBuild()
// reads the settings anew and so picks up the changed mode.
void FixedDriveIndex::restartIfRequested()
{
    if (!state->restartRequested)
        return;
    state->restartRequested = false;
    if (state->scanningEnabled && !state->loadingCache)
        startIndexBuild();
}

void FixedDriveIndex::applyBuildResult(int unavailableRoots)
{
    // A mode change that came too late to stop this walk needs no second one, since the list is
    // complete.
    state->restartRequested = false;
    state->lastFullPass.start();
    refreshTimer->start(refreshIntervalMs);
    if (state->live)
        state->live->applyBaseline(state->snapshot, true);
    // Must come before applyLatestSearch(), which captures the revision: raised afterwards, it
    // would make that run's own result out of date.
    ++state->indexRevision;
    state->usable = true;
    state->available = true;
    emit availabilityChanged(true);
    emit statusChanged(unavailableRoots == 0 ? QStringLiteral("本机固定磁盘索引完成")
                                             : QStringLiteral("索引完成，%1 个磁盘暂不可访问").arg(unavailableRoots));
    applyLatestSearch();
    if (!state->live)
        persistSnapshot();
    // Folders reported during the walk were only queued; they are worked off now.
    startDirectoryRefresh();
}

void FixedDriveIndex::persistSnapshot()
{
    const quint64 revision = state->indexRevision;
    if (!state->snapshot)
        return;
    // The job shares the immutable snapshot, so the list being written does not change when a
    // newer one takes its place.
    const auto save = [key = storage::rootsKey(roots), list = state->snapshot, folder = storage::cacheDirectory()] {
        return storage::saveCache(key, *list, folder);
    };
    // A save overtaken by a newer list reports nothing.
    runJob(this, JobTarget(JobPool::DriveIndexJobs, true), save, [this, revision] { return revision == state->indexRevision; },
                 [this](bool ok) {
                     emit statusChanged(ok ? QStringLiteral("索引已保存，下次启动可直接读取")
                                           : QStringLiteral("索引可用，但缓存未保存，下次启动可能需要重建"));
                 });
}

void FixedDriveIndex::onLiveUpdate(const LiveIndexResult& result, bool fullCatchUp)
{
    state->snapshot = result.snapshot;
    ++state->indexRevision;
    // A full catch-up stands in for a walk and starts the interval anew.
    if (fullCatchUp)
        state->lastFullPass.start();
    emitProgress();
    applyLatestSearch();
}

// Replaces the request before it. Without a list the callback is called at once, before this
// returns, with no results and with whether a load or a scan may still provide one.
void FixedDriveIndex::search(const QString& text, bool allTypes, ResultCallback callback)
{
    query = text.trimmed();
    allFileTypes = allTypes;
    resultCallback = std::move(callback);
    ++state->searchGeneration;
    if (state->available) {
        applyLatestSearch();
        return;
    }
    if (resultCallback)
        resultCallback(PathResults(), state->loadingCache || state->scanningEnabled, state->usable);
}

// Runs the current request against the current snapshot, both for a new request and after the list
// has changed. The match job is handed its inputs and reads no members.
void FixedDriveIndex::applyLatestSearch()
{
    if (!state->available || !resultCallback)
        return;
    state->searchCancel->store(true);
    state->searchCancel = makeCancelFlag();
    const quint64 generation = state->searchGeneration;
    const quint64 revision = state->indexRevision;
    // A live batch changes a few names: the request's matches are brought up to date from those alone, unless the
    // batch was folded into a new table.
    const FilenameMatches previous =
        state->matchedGeneration == generation ? state->lastMatches : FilenameMatches();
    // For a new request previous is empty, which forces a full scan: matches of another text
    // cannot be brought up to date from changed names. If request 7 was matched last and the text
    // changes, the generation is 8 and the matches of 7 are not used.
    const auto match = [snapshot = state->snapshot, text = query, allTypes = allFileTypes, cancel = state->searchCancel,
                        previous] {
        if (!snapshot)
            return FilenameMatches();
        if (std::optional<FilenameMatches> updated =
                rematchFilenameEntries(previous, snapshot, text, allTypes, cancel, QString()))
            return *std::move(updated);
        return matchFilenameEntries(snapshot, text, allTypes, cancel, QString());
    };
    // A cancelled scan gives empty matches, which look like a query without hits. They are not
    // delivered, because a new run or cancelSearch() goes along with a raised generation or
    // revision.
    const auto isCurrent = [this, generation, revision] {
        return generation == state->searchGeneration && revision == state->indexRevision && resultCallback;
    };
    runJob(this, JobPool::DriveIndexQueries, match, isCurrent, [this, generation](const FilenameMatches& matches) {
        // Kept even when the delivery below is skipped, so that the next update starts from the
        // newest version of the list.
        state->matchedGeneration = generation;
        state->lastMatches = matches;
        const PathResults results(matches);
        // The caller already shows exactly this list.
        if (state->deliveredGeneration == generation && results == state->deliveredResults)
            return;
        state->deliveredGeneration = generation;
        state->deliveredResults = results;
        // The callback may call search() or cancelSearch(), which replace the member; the copy
        // keeps the running function alive. For the same reason the delivered state is recorded
        // before the call.
        const ResultCallback callback = resultCallback;
        callback(results, false, state->usable);
    });
}

// The raised generation outdates a job that has already finished but not yet reported, which the
// cancel flag alone could not stop. It also differs from matchedGeneration, so the emptied matches
// are not taken for those of a later request.
void FixedDriveIndex::cancelSearch()
{
    state->searchCancel->store(true);
    ++state->searchGeneration;
    resultCallback = nullptr;
    state->lastMatches = FilenameMatches();
}

// Null means that the index cannot speak for this folder, not that the folder is empty. A snapshot
// returned stays valid and unchanged when the index moves on.
FilenameSnapshotPointer FixedDriveIndex::snapshotFor(const QString& folder) const
{
    if (!state->available || !storage::isUnderRoot(roots, folder) || !indexWalkReaches(roots, folder))
        return nullptr;
    return state->snapshot;
}

bool FixedDriveIndex::isAvailable() const
{
    return state->available;
}

int FixedDriveIndex::indexMode() const
{
    return settings.mode();
}

IndexScanProgress FixedDriveIndex::progress() const
{
    // The phase is worked out in layers: the tracker's own value, or 1 without a tracker, is the
    // start, and the conditions below override it. Loading the cache goes before everything else,
    // then scanning being off gives 0. A tracker's 6 is shown as 5 until the callback has taken
    // over the walk's result.
    IndexScanProgress record = state->tracker ? state->tracker->progress() : IndexScanProgress();
    if (!state->tracker)
        record.phase = 1;
    record.totalRoots = int(roots.size());
    // Counts the list that searches use now, so it keeps the old number during a rebuild.
    record.searchableFiles = state->snapshot ? state->snapshot->size() : 0;
    if (state->loadingCache) {
        record.phase = 2;
    } else {
        if (!roots.isEmpty() && state->available && !state->tracker)
            record.phase = 3;
        else if (roots.isEmpty() && state->available)
            record.phase = 6;
        else if (record.phase == 6 && state->fullScanRunning)
            record.phase = 5;
        if (!state->scanningEnabled)
            record.phase = 0;
    }
    record.paused = false;
    return record;
}

// Queues the folder of path for a new look. Nothing is queued without a list to change, as the
// refresh works on the current snapshot.
void FixedDriveIndex::refreshDirectory(const QString& path)
{
    if (!state->scanningEnabled || !state->available || path.trimmed().isEmpty())
        return;
    // Judged before the disk is asked whether the path is a folder: a path on a network share is never looked at.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!storage::isUnderRoot(roots, absolute) || !indexWalkReaches(roots, absolute))
        return;
    const auto identity = platform::fileIdentity(absolute);
    // A file, or a path that no longer exists, stands for its parent: for the file "/data/a/b.txt"
    // the folder "/data/a" is refreshed, which also covers a deletion.
    const QString folder = identity && identity->directory ? absolute : QFileInfo(absolute).path();
    // The folder being refreshed right now has already left the queue, so a change reported
    // meanwhile queues it once more.
    if (pendingFolders.contains(folder))
        return;
    pendingFolders.append(folder);
    startDirectoryRefresh();
}

// Takes one folder from the queue per job; finishDirectoryRefresh() calls this again until the
// queue is empty. During another scan the queue simply waits.
void FixedDriveIndex::startDirectoryRefresh()
{
    if (!state->scanningEnabled || pendingFolders.isEmpty() || state->scanRunning)
        return;
    const QString folder = pendingFolders.takeFirst();
    if (state->live)
        state->live->beginRecording();
    state->scanRunning = true;
    const quint64 generation = ++state->jobGeneration;
    state->scanCancel = makeCancelFlag();
    using Prepared = PreparedIndex<storage::DirectoryRefreshResult>;
    const bool slow = settings.mode() != IndexingSettings::Full;
    const auto refresh = [list = state->snapshot, folder, cancel = state->scanCancel, pause = state->pauseFlag,
                          threads = settings.threadCount(), slow] {
        Prepared prepared { storage::refreshDirectories(list, folder, cancel, pause, threads, slow), nullptr };
        prepared.snapshot = prepared.result.snapshot;
        // Looks at the flag once more, so that a cancel arriving late in the refresh still counts.
        if (cancel->load())
            prepared.result.cancelled = true;
        return prepared;
    };
    runJob(this, JobTarget(JobPool::DriveIndexJobs, slow), refresh, [this, generation] { return generation == state->jobGeneration; },
                     [this](Prepared prepared) { finishDirectoryRefresh(prepared.result, prepared.snapshot); });
}

// Closes the live index's recording in each outcome: a changed list becomes its new baseline,
// while a cancelled or unchanged refresh discards it.
void FixedDriveIndex::finishDirectoryRefresh(const fixed_drive_index_storage::DirectoryRefreshResult& result,
                                             const FilenameSnapshotPointer& snapshot)
{
    state->scanRunning = false;
    state->fullScanRunning = false;
    if (result.cancelled || !state->scanningEnabled) {
        if (state->live)
            state->live->discardRecording();
        // The folder of the cancelled refresh is no longer queued; a restarted full walk covers
        // it.
        restartIfRequested();
        return;
    }
    if (result.updated && snapshot) {
        state->snapshot = snapshot;
        if (state->live)
            state->live->applyBaseline(state->snapshot, true);
        ++state->indexRevision;
        emitProgress();
        applyLatestSearch();
        if (!state->live)
            persistSnapshot();
    } else if (state->live) {
        state->live->discardRecording();
    }
    // Queued folders go first. A restart is looked at only when no further refresh has started, as
    // both would claim scanRunning.
    startDirectoryRefresh();
    if (!state->scanRunning)
        restartIfRequested();
}

// Applies the mode to this session even when saving it fails. Values outside the range from Slow
// to Off are ignored.
void FixedDriveIndex::setIndexMode(int mode)
{
    if (mode < IndexingSettings::Slow || mode > IndexingSettings::Off)
        return;
    // Read before saveMode(), which may change what settings.mode() returns.
    const int previous = settings.mode();
    const bool wasEnabled = state->scanningEnabled;
    const bool saved = settings.saveMode(mode);
    state->scanningEnabled = mode != IndexingSettings::Off && state->scanningAllowed;
    if (state->live) {
        state->live->setSlowMode(mode != IndexingSettings::Full);
        state->live->setMonitoringEnabled(state->scanningEnabled);
    }
    if (!state->scanningEnabled) {
        refreshTimer->stop();
        progressTimer->stop();
        pendingFolders.clear();
        state->restartRequested = false;
        // scanRunning stays true until the cancelled job reports back; turning scanning on again
        // before that goes through the restart request below.
        if (state->scanRunning)
            state->scanCancel->store(true);
    } else if (mode != previous) {
        // A running job captured its thread count and speed at the start, so it is stopped and a
        // full walk follows under the new mode, even if the job was a folder refresh.
        if (state->scanRunning) {
            state->restartRequested = true;
            state->scanCancel->store(true);
        } else if (state->started && !state->loadingCache) {
            // An idle index without a list starts building now. One with a list waits a whole
            // interval if scanning was off before; a change between slow and full needs nothing
            // here, since the next job reads the settings itself.
            if (!state->available) {
                startIndexBuild();
            } else if (!wasEnabled) {
                state->lastFullPass.start();
                refreshTimer->start(refreshIntervalMs);
            }
        }
    }
    // A failed save is reported ahead of the mode's own text, because the choice then lasts only
    // for this session.
    QString text;
    if (!saved)
        text = QStringLiteral("索引模式本次已生效，但无法保存设置，请检查磁盘权限");
    else if (mode == IndexingSettings::Off)
        text = state->available ? QStringLiteral("已停止扫描和自动更新，已有索引可继续搜索；重启保持")
                                : QStringLiteral("已停止扫描；尚无可用索引，选择慢速或全速索引可建立索引");
    else if (mode == IndexingSettings::Slow)
        text = QStringLiteral("已选择慢速索引，下次启动保持此设置");
    else
        text = QStringLiteral("已选择全速索引，下次启动保持此设置");
    emit statusChanged(text);
}

void FixedDriveIndex::noteUserActivity()
{
}

}  // namespace zoravi

#include "moc_fixed_drive_index.cpp"
