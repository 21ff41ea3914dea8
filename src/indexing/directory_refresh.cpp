#include "indexing/directory_refresh.h"

#include "indexing/index_scanner.h"
#include "indexing/sorted_paths.h"
#include "platform/file_identity.h"

#include <QDir>

namespace zoravi::fixed_drive_index_storage {

DirectoryRefreshResult refreshDirectories(QStringList paths, const QString& folder, const CancelFlag& cancel,
                                          const CancelFlag& pause, int threadCount, bool slow)
{
    const BuildResult walk = scanRoots({ folder }, cancel, pause, threadCount, slow, nullptr);
    DirectoryRefreshResult result;
    if (walk.cancelled) {
        result.cancelled = true;
        return result;
    }
    // A folder that is there but cannot be read now keeps its entries.
    const auto identity = walk.unavailableRoots > 0 ? platform::fileIdentity(folder) : std::nullopt;
    if (identity && identity->directory)
        return result;

    const QString cleaned = QDir::cleanPath(folder);
    const QString prefix = sorted_paths::folderPrefix(cleaned);
    const auto [begin, end] = sorted_paths::caseBlockBelow(paths, cleaned);
    QStringList kept;
    kept.reserve(paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        if (path == cleaned || (i >= begin && i < end && path.startsWith(prefix)))
            continue;
        kept.append(path);
    }
    result.paths = sorted_paths::mergeUnique(kept, walk.paths);
    result.updated = true;
    return result;
}

}  // namespace zoravi::fixed_drive_index_storage
