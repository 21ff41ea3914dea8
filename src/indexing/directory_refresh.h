// Re-walks one changed folder tree and splices what it found into the index's sorted path list.
#pragma once

#include "indexing/cancel_flag.h"

#include <QStringList>

namespace zoravi::fixed_drive_index_storage {

struct DirectoryRefreshResult {
    QStringList paths;       // the complete new list; empty unless updated
    bool cancelled = false;  // the walk was cancelled; nothing else is valid
    bool updated = false;    // paths replaces the current list
};

// Blocking; runs on a pool thread. paths is the current list in path order.
DirectoryRefreshResult refreshDirectories(QStringList paths, const QString& folder, const CancelFlag& cancel,
                                          const CancelFlag& pause, int threadCount, bool slow);

}  // namespace zoravi::fixed_drive_index_storage
