// Walks root folders with a small team of threads into one sorted list of every file below them, with live
// progress, pause, cancellation and slow pacing. Never crosses into another mount and never descends into a
// symbolic link to a folder.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/path_table.h"

#include <QStringList>

#include <memory>

namespace zoravi {
class IndexScanProgressTracker;
}

namespace zoravi::fixed_drive_index_storage {

struct BuildResult {
    PathTable paths;           // sorted in path order without duplicates; unsorted when cancelled
    int unavailableRoots = 0;  // roots whose top folder could not be listed
    QList<qint64> folders;     // per root, the folders listed (the root included), as the progress counts them
    bool cancelled = false;
};

// Blocking; run it on a pool thread. threadCount above 1 uses up to 32 threads, the caller's included.
BuildResult scanRoots(const QStringList& roots, const CancelFlag& cancel, const CancelFlag& pause, int threadCount,
                      bool slow, const std::shared_ptr<IndexScanProgressTracker>& tracker);

}  // namespace zoravi::fixed_drive_index_storage
