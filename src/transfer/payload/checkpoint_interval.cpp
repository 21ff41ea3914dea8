/*
 * Keeps the process-wide interval, starting from the struct's defaults; each half is loaded and
 * stored on its own, so set it before readers run to give them a matching pair.
 */
#include "transfer/payload/checkpoint_interval.h"

#include <atomic>

namespace zoravi::transfer {
namespace {

std::atomic<qint64> intervalMs { CheckpointInterval {}.milliseconds };
std::atomic<qint64> intervalBytes { CheckpointInterval {}.bytes };

}  // namespace

CheckpointInterval checkpointInterval()
{
    return { intervalMs.load(), intervalBytes.load() };
}

void setCheckpointInterval(const CheckpointInterval& interval)
{
    intervalMs.store(interval.milliseconds);
    intervalBytes.store(interval.bytes);
}

}  // namespace zoravi::transfer
