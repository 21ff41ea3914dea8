// Re-walks one changed folder tree and brings what the index holds there in line with what the walk found.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/filename_search_snapshot.h"

namespace zoravi::fixed_drive_index_storage {

struct DirectoryRefreshResult {
    FilenameSnapshotPointer snapshot;  // the new list; null unless updated
    bool cancelled = false;            // the walk was cancelled; nothing else is valid
    bool updated = false;              // snapshot replaces the current list
};

// Blocking; runs on a pool thread. snapshot is the current list.
DirectoryRefreshResult refreshDirectories(const FilenameSnapshotPointer& snapshot, const QString& folder,
                                          const CancelFlag& cancel, const CancelFlag& pause, int threadCount,
                                          bool slow);

}  // namespace zoravi::fixed_drive_index_storage
