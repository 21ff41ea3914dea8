// The progress of the drive index: a live, thread-safe counter board that the scanner threads write, and the plain
// record a reading of it produces for the search controls.
#pragma once

#include <QMetaType>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <functional>

namespace zoravi {

// Phases: 0 indexing off, 1 preparing, 2 reading the saved index, 3 saved index loaded, 4 walking folders,
// 5 sorting and taking over, 6 pass complete, 7 cancelled.
struct IndexScanProgress {
    int phase = 1;
    qint64 filesScanned = 0;
    qint64 foldersScanned = 0;
    qint64 searchableFiles = 0;
    int completedRoots = 0;
    int totalRoots = 0;
    QStringList currentRoots;
    bool paused = false;
};

class IndexScanProgressTracker {
public:
    explicit IndexScanProgressTracker(int rootCount);

    void addFiles(qint64 n) { files.fetch_add(n, std::memory_order_relaxed); }
    void addFolder() { folders.fetch_add(1, std::memory_order_relaxed); }
    void setCurrentRoots(const QStringList& roots, int completed);
    void setPhase(int value);
    // Called on the scanning thread each time the phase changes, before the work of the new phase starts; set it
    // before the scan begins.
    void setPhaseHook(std::function<void(int phase)> hook) { phaseHook = std::move(hook); }
    IndexScanProgress progress() const;

private:
    const int rootCount;
    std::atomic<qint64> files { 0 };
    std::atomic<qint64> folders { 0 };
    std::atomic<int> phase { 4 };
    std::function<void(int)> phaseHook;
    mutable QMutex mutex;
    QStringList currentRoots;
    int completedRoots = 0;
};

// Registers the record for queued connections under the name "zoravi::IndexScanProgress".
void registerIndexScanProgressType();

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::IndexScanProgress)
