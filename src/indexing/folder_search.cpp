/*
 * Searches file names below one folder against a list of paths, read from a saved cache or built
 * by walking the folder. search() calls back at once with an empty list, while loadCachedIndex()
 * or startIndexBuild() fills folderIndex through a pool job if needed. applyLatestFilter() then
 * filters that list on the pool and delivers the matches. A cached list is used first and then
 * followed by a delayed background rebuild. Jobs remember the generation counters they started
 * under, and results from an older generation are dropped.
 */
#include "indexing/folder_search.h"

#include "imaging/preview.h"
#include "indexing/background_jobs.h"
#include "platform/directory_reader.h"
#include "platform/file_identity.h"
#include "platform/file_name_codec.h"
#include "platform/mount_history.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

namespace zoravi {

namespace {

// Limits the memory reserved up front: 100 paths reserve 100 slots, 500000 reserve 4096, and the
// list grows if more match.
constexpr qsizetype resultReservation = 4096;

// An empty suffix set accepts all types and an empty query all names. The name tests come first,
// so the identity lookup is made just for paths that pass them.
QStringList filterIndex(const QStringList& index, const QString& query, const QSet<QString>& suffixes)
{
    QStringList kept;
    kept.reserve(std::min(index.size(), resultReservation));
    for (const QString& path : index) {
        const QFileInfo info(path);
        if (!suffixes.isEmpty() && !suffixes.contains(info.suffix().toLower()))
            continue;
        if (!query.isEmpty() && !platform::displayFileName(info.fileName()).contains(query, Qt::CaseInsensitive))
            continue;
        // Asked through the name codec: QFileInfo would miss a name whose bytes are not UTF-8.
        const auto identity = platform::fileIdentity(path);
        // The index may be older than the disk: a path without an identity, or one that is now a
        // directory, is left out.
        if (identity && !identity->directory)
            kept.append(path);
    }
    return kept;
}

}  // namespace

namespace folder_index {

// Lists one folder and queues its subfolders in pendingFolders instead of recursing, so deep trees
// use no extra stack.
void scanFolder(const QString& folder, QStringList& pendingFolders, IndexResult& result, const CancelFlag& cancel,
                const QSet<QString>& mountPoints)
{
    platform::DirectoryReader reader(folder);
    const std::optional<unsigned long long> device = reader.deviceId();
    if (!reader.isOpen() || !device)
        return;  // a folder that cannot be listed is skipped
    // The root already ends in a slash: this gives "/home" and not "//home", which would not match
    // an entry in mountPoints.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        if (cancel->load()) {
            result.cancelled = true;
            return;
        }
        if (entry.name[0] == '.')
            continue;  // hidden
        const QString full = prefix + platform::decodeFileName(entry.name, qsizetype(entry.length));
        switch (reader.resolvedType(entry)) {
        case platform::EntryType::Directory: {
            // Another mount is not entered, as a link to a folder is not; a mount point is not even looked at.
            struct stat info;
            // The set is tested first because a stat on a mount point can hang when its server is
            // gone. The device comparison catches mounts that the set does not hold.
            if (!mountPoints.contains(full) && ::fstatat(reader.fd(), entry.name, &info, AT_SYMLINK_NOFOLLOW) == 0
                && info.st_dev == *device)
                pendingFolders.append(full);
            break;
        }
        case platform::EntryType::Symlink:
            // Links to folders are not followed, so a link pointing back up the tree cannot make
            // the walk endless.
            if (reader.linkTargetType(entry) != platform::EntryType::Directory)
                result.paths.append(full);
            break;
        case platform::EntryType::Unknown:
            break;
        default:
            result.paths.append(full);
        }
    }
}

// folderReadable tells an unreadable folder from an empty one. A cancelled result holds a partial,
// unsorted list that must not be used.
IndexResult buildIndex(const QString& folder, const CancelFlag& cancel)
{
    IndexResult result;
    const QDir dir(folder);
    if (!platform::DirectoryReader(dir.absolutePath()).isOpen())
        return result;  // missing, no folder, or not readable
    result.folderReadable = true;
    QStringList pending { dir.absolutePath() };
    const QSet<QString> mountPoints = platform::mountPointsBelow(pending);
    while (!pending.isEmpty()) {
        if (cancel->load()) {
            result.cancelled = true;
            return result;
        }
        // takeLast() returns the path by value, so it stays valid while scanFolder() appends to
        // the same list.
        scanFolder(pending.takeLast(), pending, result, cancel, mountPoints);
        if (result.cancelled)
            return result;
    }
    // The walk finds paths in directory order; filterIndex() keeps the order set here, so results
    // need no further sorting.
    platform::sortPaths(result.paths);
    return result;
}

}  // namespace folder_index

FolderSearch::FolderSearch(QObject* parent, int refreshDelayMs)
    : QObject(parent)
    , refreshTimer(new QTimer(this))
{
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(refreshDelayMs);
    connect(refreshTimer, &QTimer::timeout, this, &FolderSearch::startPendingRefresh);
}

FolderSearch::~FolderSearch()
{
    cancel();
}

bool FolderSearch::isCurrentFolder(const QString& folder) const
{
    return !currentFolder.isEmpty() && folder_index::folderKey(folder) == folder_index::folderKey(currentFolder);
}

void FolderSearch::deliver(const QStringList& results, bool notReady, bool usable)
{
    if (resultCallback) {
        // Called through a copy, because the callback may call search() or cancel() and replace
        // the member while it is running.
        const ResultCallback callback = resultCallback;
        callback(results, notReady, usable);
    }
}

void FolderSearch::search(const QString& folder, const QString& query, bool allTypes, ResultCallback callback)
{
    // Ends a background rebuild first, so that indexBusy below can only mean a load or build that
    // the user is waiting for.
    cancelRefresh();
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    latestQuery = query.trimmed();
    allFileTypes = allTypes;
    resultCallback = std::move(callback);
    ++queryGeneration;
    // An index that is ready but not complete stands for an unreadable folder: both flags go out
    // false and no filter runs.
    if (isCurrentFolder(root) && indexReady) {
        deliver({}, indexComplete, indexComplete);
        if (indexComplete)
            applyLatestFilter();
        return;
    }
    // The load or build under way ends in applyLatestFilter(), which picks up the query stored
    // above.
    if (isCurrentFolder(root) && indexBusy) {
        deliver({}, true, true);
        return;
    }
    if (cancelFlag)
        cancelFlag->store(true);
    cancelFlag.reset();
    currentFolder = root;
    folderIndex.clear();
    indexBusy = true;
    indexReady = false;
    indexComplete = false;
    freshKey.clear();
    ++folderGeneration;
    deliver({}, true, true);
    loadCachedIndex(root, folderGeneration);
}

void FolderSearch::loadCachedIndex(const QString& folder, quint64 generation)
{
    runJob(this, JobPool::FolderSearch, [folder] { return folder_index::loadCache(folder); },
                                      [this, folder, generation](folder_index::CacheResult result) {
                                          if (generation != folderGeneration)
                                              return;
                                          // indexBusy stays true here, so the build simply
                                          // continues the wait that search() announced.
                                          if (!result.loaded || !result.folderReadable) {
                                              startIndexBuild(folder, generation, false);
                                              return;
                                          }
                                          indexBusy = false;
                                          folderIndex = result.paths;
                                          indexReady = true;
                                          indexComplete = true;
                                          ++indexGeneration;
                                          // The refresh is requested after the filter has
                                          // delivered, so the cached results come first.
                                          refreshAfterFilter = true;
                                          applyLatestFilter();
                                      });
}

// The caller sets indexBusy and passes the current folderGeneration; an outdated number starts
// nothing.
void FolderSearch::startIndexBuild(const QString& folder, quint64 generation, bool background)
{
    if (generation != folderGeneration)
        return;
    // Every caller has raised or dropped the previous flag already; raising it again costs nothing.
    if (cancelFlag)
        cancelFlag->store(true);
    cancelFlag = makeCancelFlag();
    backgroundBuild = background;
    const CancelFlag flag = cancelFlag;
    runJob(
        this, JobTarget(JobPool::FolderSearch, background), [folder, flag] { return folder_index::buildIndex(folder, flag); },
        [this, folder, generation, flag](folder_index::IndexResult result) {
            // Tested before the fields are reset, since after a change of generation they may
            // belong to a newer build.
            if (generation != folderGeneration)
                return;
            cancelFlag.reset();
            indexBusy = false;
            backgroundBuild = false;
            // A cancelled build leaves the previous list in place.
            if (result.cancelled || flag->load())
                return;
            indexReady = true;
            indexComplete = result.folderReadable;
            folderIndex = result.paths;
            ++indexGeneration;
            refreshAfterFilter = false;
            // Marks this folder as just built, so scheduleRefresh() ignores it until the key is
            // cleared or another build replaces it.
            freshKey = folder_index::folderKey(folder);
            if (!result.folderReadable) {
                deliver({}, false, false);
                return;
            }
            applyLatestFilter();
            // The job captures copies and not this, so it can finish after the object is gone.
            jobPool(JobPool::FolderSearch)->start([folder, paths = result.paths] { folder_index::saveCache(folder, paths); });
        });
}

void FolderSearch::applyLatestFilter()
{
    if (!indexReady || !indexComplete || !resultCallback)
        return;
    QSet<QString> suffixes;
    if (!allFileTypes) {
        // Cuts the leading "*.": "*.png" becomes "png", the form that filterIndex() compares with.
        for (const QString& filter : supportedImageFilters())
            suffixes.insert(filter.mid(2).toLower());
    }
    // Three numbers are needed, as a new folder, a new query or a rebuilt index each make this
    // result outdated.
    const quint64 folders = folderGeneration;
    const quint64 queries = queryGeneration;
    const quint64 indexes = indexGeneration;
    runJob(this, JobPool::FolderSearch, [index = folderIndex, query = latestQuery, suffixes] {
        return filterIndex(index, query, suffixes);
    }, [this, folders, queries, indexes](QStringList results) {
        if (folders != folderGeneration || queries != queryGeneration || indexes != indexGeneration || !resultCallback)
            return;
        const QPointer<FolderSearch> self(this);
        deliver(results, false, true);
        // The callback may have destroyed the service or searched again.
        if (self && refreshAfterFilter && folders == folderGeneration) {
            // Cleared first, so one cache load asks for one refresh and later queries do not
            // repeat it.
            refreshAfterFilter = false;
            scheduleRefresh(currentFolder);
        }
    });
}

void FolderSearch::scheduleRefresh(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (path.isEmpty() || folder_index::folderKey(path) == freshKey)
        return;
    // A load or build in the foreground is left to finish.
    if (indexBusy && !backgroundBuild)
        return;
    if (backgroundBuild && cancelFlag)
        cancelRefresh();
    pendingFolder = path;
    // Starting an active timer restarts its delay, so requests in quick succession lead to one
    // rebuild of the last folder named.
    refreshTimer->start();
}

// Repeats the tests of scheduleRefresh(), because a search or build may have begun during the
// delay.
void FolderSearch::startPendingRefresh()
{
    const QString folder = pendingFolder;
    pendingFolder.clear();
    if (folder.isEmpty() || folder_index::folderKey(folder) == freshKey)
        return;
    if (indexBusy && !backgroundBuild)
        return;
    // For the same folder the old list is kept, so a search that cancels this rebuild can still be
    // answered from it.
    if (!isCurrentFolder(folder)) {
        currentFolder = folder;
        folderIndex.clear();
        indexReady = false;
        indexComplete = false;
    }
    indexBusy = true;
    ++folderGeneration;
    startIndexBuild(folder, folderGeneration, true);
}

// Stops background work alone; a foreground load or build goes on unless a timer was pending, when
// the raised generation drops its result.
void FolderSearch::cancelRefresh()
{
    const bool timerWasActive = refreshTimer->isActive();
    refreshTimer->stop();
    pendingFolder.clear();
    if (backgroundBuild) {
        if (cancelFlag)
            cancelFlag->store(true);
        // Gives up this object's share of the flag; the job has its own copy and sees the raised
        // value there.
        cancelFlag.reset();
        ++folderGeneration;
        indexBusy = false;
        backgroundBuild = false;
    } else if (timerWasActive) {
        ++folderGeneration;
    }
}

// Keeps currentFolder and folderIndex, so a later search in the same folder can be answered from
// memory. Clearing freshKey allows that folder to be refreshed again.
void FolderSearch::cancel()
{
    refreshTimer->stop();
    pendingFolder.clear();
    if (cancelFlag)
        cancelFlag->store(true);
    cancelFlag.reset();
    indexBusy = false;
    backgroundBuild = false;
    ++folderGeneration;
    ++queryGeneration;
    freshKey.clear();
    refreshAfterFilter = false;
    resultCallback = nullptr;
}

// An empty folder means the current one. For any other folder just the saved file is removed, and
// the running search is not disturbed.
void FolderSearch::clearCache(const QString& folder)
{
    const QString target = folder.isEmpty() ? currentFolder : folder;
    if (!target.isEmpty())
        QFile::remove(folder_index::cacheFilePath(target));
    if (!folder.isEmpty() && !isCurrentFolder(folder))
        return;
    refreshTimer->stop();
    pendingFolder.clear();
    if (cancelFlag)
        cancelFlag->store(true);
    cancelFlag.reset();
    ++indexGeneration;
    // Keeps a cache load or build still under way from refilling the cleared index or saving it
    // again.
    ++folderGeneration;
    ++queryGeneration;
    currentFolder.clear();
    folderIndex.clear();
    resultCallback = nullptr;
    indexBusy = false;
    backgroundBuild = false;
    indexReady = false;
    indexComplete = false;
    freshKey.clear();
    refreshAfterFilter = false;
}

}  // namespace zoravi

#include "moc_folder_search.cpp"
