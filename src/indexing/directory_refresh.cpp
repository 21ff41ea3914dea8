/*
 * Walks one folder and swaps what the snapshot held at and below it for what the walk found.
 */
#include "indexing/directory_refresh.h"

#include "indexing/index_scanner.h"
#include "platform/file_identity.h"

#include <QDir>

namespace zoravi::fixed_drive_index_storage {

DirectoryRefreshResult refreshDirectories(const FilenameSnapshotPointer& snapshot, const QString& folder,
                                          const CancelFlag& cancel, const CancelFlag& pause, int threadCount,
                                          bool slow)
{
    const BuildResult walk = scanRoots({ folder }, cancel, pause, threadCount, slow, nullptr);
    DirectoryRefreshResult result;
    if (walk.cancelled) {
        result.cancelled = true;
        return result;
    }
    // A folder that is there but cannot be read now keeps its entries.
    const auto identity = walk.unavailableRoots > 0 ? platform::fileIdentity(folder) : std::nullopt;
    // Leaves before the swap, which would take out the entries with nothing to put back. A path
    // without an identity, or one that is no directory, goes on and loses them.
    if (identity && identity->directory)
        return result;

    const std::vector<qsizetype> taken = snapshot ? snapshot->entriesAtOrBelow(QDir::cleanPath(folder))
                                                  : std::vector<qsizetype>();
    const FilenameSnapshotPointer next = applySnapshotChanges(snapshot, taken, walk.paths, {}, cancel);
    if (!next) {
        result.cancelled = true;
        return result;
    }
    // applySnapshotChanges hands the given pointer back when nothing changed, so comparing
    // pointers is enough and an unchanged list is not passed on as new.
    result.updated = next != snapshot;
    if (result.updated)
        result.snapshot = next;
    return result;
}

}  // namespace zoravi::fixed_drive_index_storage
