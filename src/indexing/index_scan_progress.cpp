/*
 * Collects what scanner threads report and copies it into a plain record whenever a reader asks.
 */
#include "indexing/index_scan_progress.h"

#include <QMutexLocker>

namespace zoravi {

IndexScanProgressTracker::IndexScanProgressTracker(int rootCount)
    : rootCount(rootCount)
{
}

void IndexScanProgressTracker::setPhase(int value)
{
    // Stored before the hook runs, and without the mutex, so a hook may call progress() and finds
    // the new phase there.
    phase.store(value);
    if (phaseHook)
        phaseHook(value);
}

void IndexScanProgressTracker::setCurrentRoots(const QStringList& roots, int completed)
{
    QMutexLocker lock(&mutex);
    currentRoots = roots;
    completedRoots = completed;
}

IndexScanProgress IndexScanProgressTracker::progress() const
{
    IndexScanProgress record;
    // Keeps the current roots and the completed count a matching pair; the relaxed counters may be
    // a moment apart.
    QMutexLocker lock(&mutex);
    record.phase = phase.load();
    record.filesScanned = files.load(std::memory_order_relaxed);
    record.foldersScanned = folders.load(std::memory_order_relaxed);
    record.completedRoots = completedRoots;
    record.totalRoots = rootCount;
    record.currentRoots = currentRoots;
    return record;
}

void registerIndexScanProgressType()
{
    qRegisterMetaType<IndexScanProgress>("zoravi::IndexScanProgress");
}

}  // namespace zoravi
