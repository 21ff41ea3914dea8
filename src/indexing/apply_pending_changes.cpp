#include "indexing/apply_pending_changes.h"

#include "indexing/drive_index_cache.h"
#include "indexing/index_scanner.h"
#include "indexing/indexing_settings.h"
#include "indexing/path_presence.h"
#include "indexing/sorted_paths.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <vector>

namespace zoravi {

namespace {

using Range = std::pair<qsizetype, qsizetype>;
using fixed_drive_index_storage::RootSet;

constexpr qsizetype changesPerCancelCheck = 256;

bool cancelled(const CancelFlag& cancel)
{
    return cancel->load(std::memory_order_relaxed);
}

// The entries of paths at or exactly below folder, as runs of indexes. Entries of a folder whose name differs only
// in letter case share the block of the binary search and are stepped over.
void addSubtreeRanges(const QStringList& paths, const QString& folder, std::vector<Range>& ranges)
{
    const qsizetype exact = sorted_paths::lowerBound(paths, folder);
    if (exact < paths.size() && paths.at(exact) == folder)
        ranges.emplace_back(exact, exact + 1);
    const QString prefix = sorted_paths::folderPrefix(folder);
    const auto [begin, end] = sorted_paths::caseBlockBelow(paths, folder);
    qsizetype runStart = -1;
    for (qsizetype i = begin; i < end; ++i) {
        const bool inside = paths.at(i).startsWith(prefix);
        if (inside && runStart < 0)
            runStart = i;
        if (!inside && runStart >= 0) {
            ranges.emplace_back(runStart, i);
            runStart = -1;
        }
    }
    if (runStart >= 0)
        ranges.emplace_back(runStart, end);
}

void keepOldEntries(const QString& path, const QStringList& paths, QStringList& found)
{
    std::vector<Range> ranges;
    addSubtreeRanges(paths, path, ranges);
    for (const auto& [begin, end] : ranges) {
        for (qsizetype i = begin; i < end; ++i)
            found.append(paths.at(i));
    }
}

bool lstatPath(const QString& path, struct stat& info)
{
    return ::lstat(platform::encodeFileName(path).constData(), &info) == 0;
}

// The root that holds path (the deepest of them); empty when none does.
QString rootOf(const QStringList& roots, const QString& path)
{
    QString best;
    for (const QString& root : roots) {
        if (root.size() > best.size() && platform::pathIsWithin(path, root))
            best = root;
    }
    return best;
}

// The full walk indexes neither what lies below a link to a folder nor what lies on another mount; a reported path
// there is taken out and not put back.
bool reachableByTheWalk(const QString& path, const QString& root)
{
    QString current = QFileInfo(path).path();
    struct stat info;
    while (current.size() > root.size() && platform::pathIsWithin(current, root)) {
        if (lstatPath(current, info) && S_ISLNK(info.st_mode))
            return false;
        current = QFileInfo(current).path();
    }
    struct stat rootInfo;
    if (!lstatPath(path, info) || ::stat(platform::encodeFileName(root).constData(), &rootInfo) != 0)
        return true;  // missing paths are judged later
    return info.st_dev == rootInfo.st_dev;
}

}  // namespace

bool probeChangedPath(const QString& path, const QStringList& paths, QStringList& found, const QStringList& roots,
                      const QStringList& excludedPaths, const CancelFlag& cancel, bool slowMode)
{
    if (!RootSet(roots).contains(path) || RootSet(excludedPaths).contains(path))
        return true;
    if (!reachableByTheWalk(path, rootOf(roots, path)))
        return true;
    struct stat info;
    if (!lstatPath(path, info)) {
        if (!isPathMissing(path))
            keepOldEntries(path, paths, found);
        return true;
    }
    bool folder = S_ISDIR(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
        // Like the walk: a link to a folder is not indexed, any other link is a file.
        struct stat target;
        if (::stat(platform::encodeFileName(path).constData(), &target) == 0 && S_ISDIR(target.st_mode))
            return true;
        folder = false;
    }
    if (!folder) {
        found.append(path);
        return true;
    }
    const int threads = slowMode ? 1 : fullSpeedThreadCount();
    const fixed_drive_index_storage::BuildResult walk =
        fixed_drive_index_storage::scanRoots({ path }, cancel, makeCancelFlag(), threads, slowMode, nullptr);
    if (walk.cancelled)
        return false;
    if (walk.unavailableRoots > 0) {
        keepOldEntries(path, paths, found);
        return true;
    }
    const RootSet excluded(excludedPaths);
    for (const QString& entry : walk.paths) {
        if (!excluded.contains(entry))
            found.append(entry);
    }
    return true;
}

LiveIndexResult applyPendingChanges(const QStringList& paths, const QStringList& inflight, const QStringList& roots,
                                    const QStringList& excludedPaths, const FilenameSnapshotPointer& snapshot,
                                    const CancelFlag& cancel, bool slowMode)
{
    const LiveIndexResult aborted { {}, nullptr, true };
    const LiveIndexResult unchanged { paths, snapshot, false };

    QStringList changed = inflight;
    platform::sortPaths(changed);
    const RootSet rootSet(roots);
    const RootSet excluded(excludedPaths);
    QStringList tops;
    for (const QString& path : std::as_const(changed)) {
        if (!rootSet.contains(path) || excluded.contains(path))
            continue;
        if (!tops.isEmpty() && platform::pathIsWithin(path, tops.last()))
            continue;
        tops.append(path);
    }
    if (cancelled(cancel))
        return aborted;
    if (tops.isEmpty() && snapshot)
        return unchanged;

    std::vector<Range> ranges;
    QStringList found;
    for (const QString& top : std::as_const(tops)) {
        if (cancelled(cancel))
            return aborted;
        addSubtreeRanges(paths, top, ranges);
        if (!probeChangedPath(top, paths, found, roots, excludedPaths, cancel, slowMode))
            return aborted;
    }
    std::sort(ranges.begin(), ranges.end());
    sorted_paths::sortUnique(found);
    if (cancelled(cancel))
        return aborted;

    if (snapshot) {
        // Unchanged when the entries taken out are exactly the entries found.
        qsizetype coveredEnd = 0;
        qsizetype k = 0;
        bool same = true;
        for (const auto& [begin, end] : ranges) {
            for (qsizetype j = std::max(coveredEnd, begin); j < end && same; ++j) {
                if (k % changesPerCancelCheck == 0 && cancelled(cancel))
                    same = false;
                else if (k < found.size() && paths.at(j) == found.at(k))
                    ++k;
                else
                    same = false;
            }
            coveredEnd = std::max(coveredEnd, end);
            if (!same)
                break;
        }
        if (same && k == found.size())
            return unchanged;
    }
    if (cancelled(cancel))
        return aborted;

    // The entries taken out are dropped and the found ones merged in, in one copy of the list.
    LiveIndexResult result;
    result.paths = sorted_paths::mergeOutside(paths, std::move(ranges), found);
    if (cancelled(cancel))
        return aborted;
    result.snapshot = buildFilenameSearchSnapshot(result.paths, cancel, snapshot);
    result.cancelled = cancelled(cancel);
    return result;
}

}  // namespace zoravi
