// The background job of the live index: brings the index's list in line with the disk for a set of reported paths.
// Every reported path is treated alike: what the list holds at and below it is taken out and what exists there now
// is put back. The new list is a new version of the snapshot that shares the old one's table (see
// applySnapshotChanges), so that a batch costs time in proportion to the batch, not to the list.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/filename_search_snapshot.h"

#include <QHash>
#include <QStringList>

namespace zoravi {

struct LiveIndexResult {
    FilenameSnapshotPointer snapshot;  // the new list; the given pointer when nothing changed; null when aborted
    bool cancelled = false;            // the result must be ignored
    QHash<QString, qint64> rootFolders;  // per root walked whole in this batch, its folders as a full scan counts them
};

// With no snapshot the list counts as empty and a snapshot is always made.
LiveIndexResult applyPendingChanges(const FilenameSnapshotPointer& snapshot, const QStringList& inflight,
                                    const QStringList& roots, const QStringList& excludedPaths,
                                    const CancelFlag& cancel, bool slowMode);

}  // namespace zoravi
