#include "indexing/background_jobs.h"

#include <QThreadPool>

#include <array>

namespace zoravi {

QThreadPool* jobPool(JobPool which)
{
    static const std::array<QThreadPool*, 9> pools = [] {
        std::array<QThreadPool*, 9> made {};
        for (size_t i = 0; i < made.size(); ++i) {
            made[i] = new QThreadPool;
            const auto kind = JobPool(i);
            made[i]->setMaxThreadCount(kind == JobPool::LiveIndexSaves || kind == JobPool::SnapshotRelease ? 1 : 2);
        }
        return made;
    }();
    return pools[size_t(which)];
}

}  // namespace zoravi
