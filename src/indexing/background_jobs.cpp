/*
 * Hands out shared thread pools from an array that the first call builds whole.
 */
#include "indexing/background_jobs.h"

#include <QThreadPool>

#include <array>

namespace zoravi {

QThreadPool* jobPool(JobPool which, JobPriority priority)
{
    constexpr size_t kinds = 9;
    static const std::array<QThreadPool*, 2 * kinds> pools = [] {
        std::array<QThreadPool*, 2 * kinds> made {};
        for (size_t i = 0; i < made.size(); ++i) {
            made[i] = new QThreadPool;
            const auto kind = JobPool(i % kinds);
            made[i]->setMaxThreadCount(kind == JobPool::LiveIndexSaves || kind == JobPool::SnapshotRelease ? 1 : 2);
        }
        return made;
    }();
    // The background pools fill the second half: FolderSearch, number 7, is at 7 normally and at 7
    // + 9 = 16 in background.
    return pools[size_t(which) + (priority == JobPriority::Background ? kinds : 0)];
}

}  // namespace zoravi
