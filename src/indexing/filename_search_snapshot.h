// The immutable companion of a sorted path list that file-name queries run against: per path the case-folded file
// name and whether it is a supported image. Built and matched on pool threads, released off the GUI thread.
#pragma once

#include "indexing/cancel_flag.h"

#include <QBitArray>
#include <QStringList>

#include <memory>

namespace zoravi {

struct FilenameSearchSnapshot {
    QStringList paths;        // shared copy of the list the snapshot was built from
    QStringList foldedNames;  // entry i: the folded text after the last "/" of path i
    QBitArray imageFlags;     // bit i: folded name i ends in "." plus a supported image suffix
};

using FilenameSnapshotPointer = std::shared_ptr<const FilenameSearchSnapshot>;

// The snapshot of paths (kept in path order by the callers), reusing the per-path data of previous where both
// lists hold a path; null when the cancel flag was seen set. An empty list always gives an empty snapshot.
FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel,
                                                    const FilenameSnapshotPointer& previous);

// The stored paths whose file name contains the query (folded, used as given: no trimming, no wildcards), in
// snapshot order; only images unless allFileTypes; only paths inside folder when it is not empty. Empty when
// cancelled. snapshot must not be null.
QStringList matchFilenameSnapshot(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                  const CancelFlag& cancel, const QString& folder);

// The deleter of every snapshot: on the GUI thread the memory is freed on a one-thread release pool instead.
void releaseFilenameSearchSnapshot(const FilenameSearchSnapshot* snapshot);

}  // namespace zoravi
