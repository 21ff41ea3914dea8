/*
 * Answers a typed search over one folder tree, from the drive index's snapshot where that covers
 * the folder and otherwise from a snapshot made by walking it. search() stores the request and
 * starts the debounce timer, whose timeout enters run(). run() either queues a match on a pool or
 * leaves it to a walk, whose end calls run() again. Matches reach publishResults(), which puts
 * matching folder names in front. Two counters drop late results: generation for matching,
 * walkGeneration for walks.
 */
#include "indexing/folder_directory_search.h"

#include "imaging/preview.h"
#include "indexing/background_jobs.h"
#include "indexing/drive_index_cache.h"
#include "indexing/fixed_drive_index.h"
#include "indexing/index_scanner.h"
#include "indexing/recursive_file_monitor.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

namespace zoravi {

namespace {

constexpr int typingDebounceMs = 80;
// Lower bound of the pause before a repeated walk: after a 50 ms walk the pause is 180 ms, after a
// 2000 ms walk it is 2000 ms.
constexpr int changeDebounceMs = 180;

// Runs on a pool, so all it needs comes in as arguments. With a listing, the snapshot's direct
// children are replaced by the listed files: for folder /a, a snapshot match /a/x.png is dropped
// and returns only if listed, while /a/b/x.png stays.
QStringList matchFolder(const FilenameSnapshotPointer& snapshot, const QString& folder, const QString& query,
                        const CancelFlag& cancel, const std::optional<QStringList>& listedFiles, bool allFileTypes)
{
    QStringList results = matchFilenameSnapshot(snapshot, query, allFileTypes, cancel, folder);
    if (!listedFiles || cancel->load())
        return results;
    // The folder's own level comes from its listing, which is fresher than any snapshot.
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [&](const QString& path) { return QFileInfo(path).path() == folder; }),
                  results.end());
    const QStringList imageFilters = supportedImageFilters();
    for (const QString& file : *listedFiles) {
        const QString name = QFileInfo(file).fileName();
        // The listed files have not passed through the snapshot matcher, so name and file type are
        // tested here.
        if (platform::displayFileName(name).indexOf(query, 0, Qt::CaseInsensitive) == -1)
            continue;
        if (!allFileTypes && !QDir::match(imageFilters, name))
            continue;
        results.append(file);
    }
    // Listed files were appended behind the deeper matches; sorting merges both into one order.
    platform::sortPaths(results);
    return results;
}

}  // namespace

FolderDirectorySearch::FolderDirectorySearch(FixedDriveIndex* index, QObject* parent)
    : QObject(parent)
    , index(index)
    , monitor(new RecursiveFileMonitor(this))
    , debounceTimer(new QTimer(this))
    , rewalkTimer(new QTimer(this))
{
    debounceTimer->setSingleShot(true);
    debounceTimer->setInterval(typingDebounceMs);
    rewalkTimer->setSingleShot(true);
    connect(debounceTimer, &QTimer::timeout, this, &FolderDirectorySearch::run);
    connect(rewalkTimer, &QTimer::timeout, this, &FolderDirectorySearch::walkAgainIfStale);
    connect(monitor, &RecursiveFileMonitor::pathsChanged, this, &FolderDirectorySearch::onFolderChanged);
    connect(monitor, &RecursiveFileMonitor::unwatchedFoldersDue, this, &FolderDirectorySearch::onFolderChanged);
    // Without an index, run() falls back to walking. onIndexProgress() uses index unchecked
    // because this connection is its sole caller.
    if (index)
        connect(index, &FixedDriveIndex::progressChanged, this, &FolderDirectorySearch::onIndexProgress);
}

FolderDirectorySearch::~FolderDirectorySearch()
{
    stop();
}

void FolderDirectorySearch::search(const QString& shownFolder, const QString& text, const QStringList& folders,
                                   std::optional<QStringList> files, bool allTypes)
{
    const QString cleaned = QDir::cleanPath(shownFolder);
    // Compared after cleaning, so "/a/b/" and "/a/b" count as one folder and the walked snapshot
    // is kept between queries.
    if (folder != cleaned) {
        stop();
        folder = cleaned;
    }
    // Raised here and not just in run(), so a match for the old text cannot publish during the
    // debounce.
    ++generation;
    if (cancelFlag)
        cancelFlag->store(true);
    query = text.trimmed();
    directories = folders;
    listedFiles = std::move(files);
    allFileTypes = allTypes;
    // stop() also forgets the folder and its snapshot, so the next query starts afresh.
    if (query.isEmpty()) {
        stop();
        return;
    }
    resultsPublished = false;
    emit statusChanged(QStringLiteral("正在搜索当前目录及子目录..."));
    debounceTimer->start();
}

void FolderDirectorySearch::run()
{
    if (query.isEmpty())
        return;
    const quint64 runNumber = ++generation;
    if (cancelFlag)
        cancelFlag->store(true);
    cancelFlag = makeCancelFlag();
    // Asked again on every run, so the source changes as soon as the index gains or loses the
    // folder.
    snapshot = index ? index->snapshotFor(folder) : nullptr;
    if (snapshot) {
        monitor->stop();
        monitoredFolder.clear();
    } else {
        // The monitor starts before the walk, so a change made while walking can mark that walk
        // stale.
        if (monitoredFolder != folder) {
            monitoredFolder = folder;
            // The walk below starts now: the root's report when the watch is armed would only repeat it.
            monitor->start({ folder }, { fixed_drive_index_storage::cacheDirectory() }, false);
        }
        // Text typed during a walk simply waits: the walk does not depend on the query, and the
        // run() at its end uses the latest one.
        if (!folderSnapshot) {
            if (!walkRunning)
                startWalk();
            return;  // the walk's end runs the search
        }
        snapshot = folderSnapshot;
    }
    // The job holds its own copies, so the members may change while it works; the runNumber test
    // discards its answer after a newer search, run or stop.
    runJob(this, JobPool::DirectoryMatching,
           [snapshot = snapshot, root = folder, text = query, cancel = cancelFlag, listed = listedFiles,
            allTypes = allFileTypes] { return matchFolder(snapshot, root, text, cancel, listed, allTypes); },
           [this, runNumber] { return runNumber == generation; },
           [this](const QStringList& results) { publishResults(results, true); });
}

void FolderDirectorySearch::startWalk()
{
    const quint64 walkNumber = ++walkGeneration;
    walkRunning = true;
    // Cleared before the scan starts, so that a change reported during it leads to another walk.
    walkStale = false;
    walkCancel = makeCancelFlag();
    const auto scan = [root = folder, cancel = walkCancel] {
        QElapsedTimer clock;
        clock.start();
        const fixed_drive_index_storage::BuildResult walk =
            fixed_drive_index_storage::scanRoots({ root }, cancel, makeCancelFlag(), 1, true, nullptr);
        DirectorySnapshot result;
        result.accessible = walk.unavailableRoots == 0;
        // A cancelled or failed walk leaves the snapshot null, so a partial list cannot replace
        // the current one.
        if (!walk.cancelled && result.accessible)
            result.snapshot = buildFilenameSearchSnapshot(walk.paths, cancel);
        result.elapsedMs = clock.elapsed();
        return result;
    };
    runJob(this, JobTarget(JobPool::DirectoryScans, true), scan,
           [this, walkNumber] { return walkNumber == walkGeneration; },
           [this](const DirectorySnapshot& result) {
               walkRunning = false;
               lastWalkMs = result.elapsedMs;
               if (!result.accessible) {
                   publishResults({}, false);
               } else if (result.snapshot) {
                   // Set with walkRunning already false, so run() goes on to matching instead of
                   // waiting.
                   folderSnapshot = result.snapshot;
                   run();
               }
               if (walkStale)
                   rewalkTimer->start(int(std::max<qint64>(changeDebounceMs, lastWalkMs)));
           });
}

// Changes arrived since the last walk began: walk again, paced by how long a walk takes.
void FolderDirectorySearch::walkAgainIfStale()
{
    // An empty monitoredFolder means that the index answers now or the search was stopped. A
    // running walk checks walkStale itself when it ends.
    if (walkStale && !walkRunning && !query.isEmpty() && !monitoredFolder.isEmpty())
        startWalk();
}

void FolderDirectorySearch::publishResults(const QStringList& files, bool folderAccessible)
{
    QStringList matched;
    // Folder names match only when all file types are wanted, and only those in the shown folder's
    // listing.
    if (allFileTypes) {
        for (const QString& directory : std::as_const(directories)) {
            if (platform::displayFileName(QFileInfo(directory).fileName()).indexOf(query, 0, Qt::CaseInsensitive)
                != -1)
                matched.append(directory);
        }
        platform::sortPaths(matched);
    }
    const QStringList combined = matched + files;
    // A repeated walk that changed nothing is not announced again.
    if (resultsPublished && combined == lastResults)
        return;
    lastResults = combined;
    resultsPublished = true;
    emit resultsReady(combined);
    if (!folderAccessible)
        emit statusChanged(QStringLiteral("文件夹暂不可访问"));
}

void FolderDirectorySearch::onFolderChanged()
{
    // The current snapshot keeps answering until the next walk replaces it; a running walk goes on.
    walkStale = true;
    // An active timer is not restarted, or a steadily changing folder would postpone its walk for
    // ever.
    if (!walkRunning && !rewalkTimer->isActive())
        rewalkTimer->start(int(std::max<qint64>(changeDebounceMs, lastWalkMs)));
}

void FolderDirectorySearch::onIndexProgress()
{
    // Pointers are compared, so progress reports without a new snapshot start no match.
    const FilenameSnapshotPointer current = index->snapshotFor(folder);
    if (!query.isEmpty() && current && current != snapshot)
        debounceTimer->start();
}

void FolderDirectorySearch::stop()
{
    // With both counters raised, callbacks of jobs still running are ignored, which is why
    // walkRunning can be cleared below before the walk has really ended.
    ++generation;
    ++walkGeneration;
    debounceTimer->stop();
    rewalkTimer->stop();
    monitor->stop();
    if (cancelFlag)
        cancelFlag->store(true);
    if (walkCancel)
        walkCancel->store(true);
    walkRunning = false;
    walkStale = false;
    lastWalkMs = 0;
    folder.clear();
    query.clear();
    monitoredFolder.clear();
    directories.clear();
    lastResults.clear();
    resultsPublished = false;
    snapshot.reset();
    folderSnapshot.reset();
    listedFiles.reset();
}

}  // namespace zoravi

#include "moc_folder_directory_search.cpp"
