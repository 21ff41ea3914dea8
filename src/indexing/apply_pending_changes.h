// The background job of the live index: brings the sorted path list and its search snapshot in line with the disk
// for a set of reported paths. Every reported path is treated alike: what the index holds at and below it is taken
// out and what exists there now is put back.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/filename_search_snapshot.h"

#include <QStringList>

namespace zoravi {

struct LiveIndexResult {
    QStringList paths;                 // the complete new list in path order
    FilenameSnapshotPointer snapshot;  // the given pointer when nothing changed; null when aborted
    bool cancelled = false;            // the result must be ignored
};

LiveIndexResult applyPendingChanges(const QStringList& paths, const QStringList& inflight, const QStringList& roots,
                                    const QStringList& excludedPaths, const FilenameSnapshotPointer& snapshot,
                                    const CancelFlag& cancel, bool slowMode);

// Appends to found what exists on disk at and below path; false only when cancelled inside.
bool probeChangedPath(const QString& path, const QStringList& paths, QStringList& found, const QStringList& roots,
                      const QStringList& excludedPaths, const CancelFlag& cancel, bool slowMode);

}  // namespace zoravi
