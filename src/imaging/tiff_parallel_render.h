// Splits one region render of a CMYK TIFF across up to eight threads, each with its own libtiff handle, row reader
// and colour transform; the result is bit-identical to the serial render.
#pragma once

#include "imaging/tiff_region_render.h"

#include <functional>
#include <memory>
#include <vector>

namespace zoravi::tiff_detail {

struct ParallelRenderWorker {
    TiffLayout layout;
    std::unique_ptr<TiffBlockReader> reader;
    int failureStage = NoFailure;
    int failureRow = -1;
};

struct ParallelRenderResult {
    bool ok = true;
    bool startupFailed = false;
    int startedWorkers = 0;
    qint64 rawReadNs = 0;
    qint64 colorConvertNs = 0;
};

inline constexpr int maxParallelWorkers = 8;

// The threads a render may use: the machine's processors, or what a test set.
int availableRenderThreads();

// The region scaled to outputSize as RGB888, or null (too few threads, a one-row output, a worker that cannot be
// set up, a failed or cancelled worker). Falls back to the serial render when a thread cannot be started.
QImage renderRegionParallel(const QString& path, const TiffLayout& layout, const QRect& region,
                            const QSize& outputSize, const CancelFlag& cancel);

// `count` ready workers, or none when any of them cannot be set up. With a mapping of the file, their handles
// decode from it (openMappedTiffFor).
std::vector<std::unique_ptr<ParallelRenderWorker>> createParallelWorkers(
    const QString& path, const TiffLayout& layout, int count,
    const std::shared_ptr<const platform::GuardedFileMapping>& mapping = nullptr);

// Renders every worker's slice of `image`; returns after all started threads have ended.
ParallelRenderResult runParallelRows(std::vector<std::unique_ptr<ParallelRenderWorker>>& workers, const QRect& region,
                                     const QSize& outputSize, QImage& image, const CancelFlag& cancel);

// The failure event naming the most telling worker (read failures first); nothing when no worker failed.
void reportWorkerFailure(const std::vector<std::unique_ptr<ParallelRenderWorker>>& workers);

// Test hook: when set, starting the thread of worker i (0-based) for which it returns true fails as if the system
// had refused the thread.
void setThreadStartFailureForTesting(std::function<bool(int)> fail);

// Test hook: makes availableRenderThreads() return `count` whatever the machine has; 0 restores the machine's count.
void setAvailableRenderThreadsForTesting(int count);

}  // namespace zoravi::tiff_detail
