#include "indexing/apply_pending_changes.h"

#include "indexing/drive_index_cache.h"
#include "indexing/index_scanner.h"
#include "indexing/indexing_settings.h"
#include "indexing/path_presence.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace zoravi {

namespace {

using fixed_drive_index_storage::RootSet;

bool cancelled(const CancelFlag& cancel)
{
    return cancel->load(std::memory_order_relaxed);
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
// there is taken out and not put back. The folders above the paths are judged once per batch: a periodic pass
// reports tens of thousands of folders that share them.
class WalkReach {
public:
    bool reachable(const QString& path, const QString& root)
    {
        if (!aboveIsReachable(QFileInfo(path).path(), root))
            return false;
        struct stat info;
        if (!lstatPath(path, info))
            return true;  // missing paths are judged later
        auto device = rootDevices.constFind(root);
        if (device == rootDevices.cend()) {
            struct stat rootInfo;
            const bool known = ::stat(platform::encodeFileName(root).constData(), &rootInfo) == 0;
            device = rootDevices.insert(root, known ? std::optional<dev_t>(rootInfo.st_dev) : std::nullopt);
        }
        return !device->has_value() || info.st_dev == **device;
    }

private:
    // Whether folder and the folders above it, up to the root, are no links.
    bool aboveIsReachable(const QString& folder, const QString& root)
    {
        if (folder.size() <= root.size() || !platform::pathIsWithin(folder, root))
            return true;
        const auto known = folders.constFind(folder);
        if (known != folders.cend())
            return *known;
        struct stat info;
        const bool reachable = !(lstatPath(folder, info) && S_ISLNK(info.st_mode))
            && aboveIsReachable(QFileInfo(folder).path(), root);
        folders.insert(folder, reachable);
        return reachable;
    }

    QHash<QString, bool> folders;
    QHash<QString, std::optional<dev_t>> rootDevices;
};

// The reported paths that need a look of their own: a path below another one is covered by that one's look, unless
// a root lies between them (the walk of the outer path does not enter another root).
QStringList topPaths(const QStringList& inflight, const QStringList& roots, const QStringList& excludedPaths)
{
    QStringList changed = inflight;
    platform::sortPaths(changed);  // a folder before everything below it
    const RootSet rootSet(roots);
    const RootSet excluded(excludedPaths);
    QStringList tops;
    QSet<QString> chosen;
    for (const QString& path : std::as_const(changed)) {
        if (!rootSet.contains(path) || excluded.contains(path))
            continue;
        const QString root = rootOf(roots, path);
        bool covered = false;
        for (QString above = path; !covered; above = QFileInfo(above).path()) {
            covered = chosen.contains(above);
            if (above.size() <= root.size())
                break;
        }
        if (covered)
            continue;
        tops.append(path);
        chosen.insert(path);
    }
    return tops;
}

// What the list holds at and below top, without what lies inside another root below top.
std::vector<qsizetype> entriesOfTop(const FilenameSearchSnapshot& snapshot, const QString& top,
                                    const QStringList& roots)
{
    std::vector<qsizetype> entries = snapshot.entriesAtOrBelow(top);
    QStringList inner;
    for (const QString& root : roots) {
        if (root != top && platform::pathIsWithin(root, top))
            inner.append(root.endsWith(u'/') ? root : root + u'/');
    }
    if (inner.isEmpty())
        return entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](qsizetype entry) {
                                     const auto located = snapshot.locate(entry);
                                     return std::any_of(inner.cbegin(), inner.cend(), [&](const QString& prefix) {
                                         return located.first->paths.startsWith(located.second, prefix);
                                     });
                                 }),
                  entries.end());
    return entries;
}

void keepEntries(const FilenameSearchSnapshot* snapshot, const std::vector<qsizetype>& held, PathTableBuilder& files)
{
    for (const qsizetype entry : held) {
        const auto [table, index] = snapshot->locate(entry);
        files.addEntry(table->paths, index);
    }
}

// What exists on disk at one reported path: a file goes to files, and entries that cannot be judged now (a path
// whose volume does not answer) are kept as they are. True when the path is a folder to walk.
bool probeChangedPath(const QString& path, const FilenameSearchSnapshot* snapshot, const std::vector<qsizetype>& held,
                      PathTableBuilder& files, const QStringList& roots, WalkReach& reach)
{
    if (!reach.reachable(path, rootOf(roots, path)))
        return false;
    struct stat info;
    if (!lstatPath(path, info)) {
        if (!isPathMissing(path))
            keepEntries(snapshot, held, files);
        return false;
    }
    bool folder = S_ISDIR(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
        // Like the walk: a link to a folder is not indexed, any other link is a file.
        struct stat target;
        if (::stat(platform::encodeFileName(path).constData(), &target) == 0 && S_ISDIR(target.st_mode))
            return false;
        folder = false;
    }
    if (!folder)
        files.addPath(path);
    return folder;
}

// Whether an entry of a found table lies at or below an excluded path. A name holds no "/", so an entry lies below
// an excluded folder exactly when its folder text does: that is judged once per folder.
class ExcludedEntries {
public:
    explicit ExcludedEntries(const QStringList& excludedPaths)
    {
        for (const QString& path : excludedPaths) {
            const QString cleaned = QDir::cleanPath(path);
            paths.append(cleaned);
            prefixes.append(cleaned.endsWith(u'/') ? cleaned : cleaned + u'/');
        }
    }

    bool operator()(const PathTable& table, qsizetype i)
    {
        if (paths.isEmpty())
            return false;
        if (!table.isSameTable(judgedTable)) {
            judgedTable = table;
            folders.assign(size_t(table.folders().size()), -1);
        }
        signed char& below = folders[table.folderNumber(i)];
        if (below < 0) {
            const QString& folder = table.folders().at(table.folderNumber(i));
            below = std::any_of(prefixes.cbegin(), prefixes.cend(),
                                [&](const QString& prefix) { return folder.startsWith(prefix); });
        }
        return below
            || std::any_of(paths.cbegin(), paths.cend(), [&](const QString& path) { return table.equals(i, path); });
    }

private:
    QStringList paths;
    QStringList prefixes;
    PathTable judgedTable;
    std::vector<signed char> folders;
};

}  // namespace

LiveIndexResult applyPendingChanges(const FilenameSnapshotPointer& snapshot, const QStringList& inflight,
                                    const QStringList& roots, const QStringList& excludedPaths,
                                    const CancelFlag& cancel, bool slowMode)
{
    const LiveIndexResult aborted { nullptr, true, {} };
    const QStringList tops = topPaths(inflight, roots, excludedPaths);
    if (cancelled(cancel))
        return aborted;
    if (tops.isEmpty() && snapshot)
        return { snapshot, false, {} };

    std::vector<qsizetype> taken;
    PathTableBuilder files;
    std::vector<PathTable> walks;
    QHash<QString, qint64> rootFolders;
    QStringList folderTops;
    std::vector<std::vector<qsizetype>> folderHeld;
    WalkReach reach;
    for (const QString& top : tops) {
        if (cancelled(cancel))
            return aborted;
        std::vector<qsizetype> held = snapshot ? entriesOfTop(*snapshot, top, roots) : std::vector<qsizetype>();
        taken.insert(taken.end(), held.cbegin(), held.cend());
        if (probeChangedPath(top, snapshot.get(), held, files, roots, reach)) {
            folderTops.append(top);
            folderHeld.push_back(std::move(held));
        }
    }
    // All folders in one walk: tens of thousands of small ones (a periodic pass over the folders beyond the watch
    // budget) share its threads. A folder that cannot be listed now keeps what the list held below it.
    if (!folderTops.isEmpty()) {
        const int threads = slowMode ? 1 : fullSpeedThreadCount();
        fixed_drive_index_storage::BuildResult walk =
            fixed_drive_index_storage::scanRoots(folderTops, cancel, makeCancelFlag(), threads, slowMode, nullptr);
        if (walk.cancelled)
            return aborted;
        for (qsizetype i = 0; i < folderTops.size(); ++i) {
            const qint64 listed = walk.folders.value(i);
            if (listed == 0)
                keepEntries(snapshot.get(), folderHeld[size_t(i)], files);
            else if (roots.contains(folderTops.at(i)))
                rootFolders.insert(folderTops.at(i), listed);
        }
        walks.push_back(std::move(walk.paths));
    }
    if (tops.size() > 1) {
        // Tops whose names sort between a folder and its contents can repeat entries: once each, in list order.
        // The base table is in path order, so two of its entries compare by number.
        const qsizetype baseSize = snapshot->base->paths.size();
        std::sort(taken.begin(), taken.end(), [&](qsizetype a, qsizetype b) {
            return a < baseSize && b < baseSize ? a < b : snapshot->compare(a, b) < 0;
        });
        taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    }
    PathTable found;
    if (walks.size() == 1 && files.size() == 0) {
        found = walks.front();  // one walk is sorted already: the catch-up of a root, say
    } else {
        for (const PathTable& walk : walks) {
            for (qsizetype i = 0; i < walk.size(); ++i)
                files.addEntry(walk, i);
        }
        walks.clear();
        files.sortUnique();
        found = files.take();
    }
    if (cancelled(cancel))
        return aborted;

    ExcludedEntries excluded(excludedPaths);
    const FilenameSnapshotPointer next = applySnapshotChanges(
        snapshot, taken, found, [&](const PathTable& table, qsizetype i) { return excluded(table, i); }, cancel);
    if (!next)
        return aborted;
    return { next, cancelled(cancel), rootFolders };
}

}  // namespace zoravi
