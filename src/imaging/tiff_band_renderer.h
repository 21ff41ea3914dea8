// Renders regions of one compressed TIFF image on several threads that share one decoded-block cache: the strips or
// tiles a band of rows needs are decoded once, top to bottom (one libtiff handle per worker), and each worker turns
// to rendering output rows (one colour cache per worker) as soon as no block is left to decode, taking rows whose
// blocks are done. A worker sets itself up on its own thread, so the first read does not wait for every handle to
// open. Full-size pixels are converted once per cell of the canvas's tile grid and kept; while no read runs, the
// cells next to the last ones read are converted ahead. Renders of striped images too big for the cache (the
// whole-image preview) keep no blocks at all: they stream, each row decoded once. Not thread-safe: its owner
// serialises calls.
#pragma once

#include "imaging/render_thread_pool.h"
#include "imaging/tiff_converted_cells.h"
#include "imaging/tiff_parallel_render.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zoravi::tiff_detail {

class TiffBandRenderer {
public:
    enum class Reduction { Exact, AverageInk };
    // Background renders run their workers on threads of their own at low priority, and convert nothing ahead.
    enum class Priority { Interactive, Background };

    // Canvas tiles reach 1,024 source rows (a 512 px tile one level down); the shared cache holds two such bands.
    static constexpr int tileBandRows = 1024;
    static constexpr qint64 minCacheBytes = 32 * 1024 * 1024;
    static constexpr qint64 maxCacheBytes = 256 * 1024 * 1024;
    // Renders whose blocks do not fit the cache stream through bands of about this size, kept apart from it.
    static constexpr qint64 streamingBandBytes = 32 * 1024 * 1024;
    // Converted full-size cells: as many as the canvas keeps tiles of its own (it shares the cells it was given).
    static constexpr qint64 maxConvertedBytes = 96 * 1024 * 1024;
    // Cells converted ahead after a full-size read, at most, before the next read.
    static constexpr int prefetchCells = 8;

    // The shared cache takes what two bands of tile rows need, within [minCacheBytes, cacheLimitBytes] (the limit
    // itself never above maxCacheBytes; a limit below minCacheBytes is kept); converted cells take at most
    // convertedLimitBytes.
    TiffBandRenderer(const QString& path, const TiffLayout& layout, qint64 cacheLimitBytes = maxCacheBytes,
                     qint64 convertedLimitBytes = maxConvertedBytes, Priority priority = Priority::Interactive);
    ~TiffBandRenderer();
    TiffBandRenderer(const TiffBandRenderer&) = delete;
    TiffBandRenderer& operator=(const TiffBandRenderer&) = delete;

    // The region scaled to outputSize as RGB888 (see renderRows for step), or null on failure or cancellation.
    // AverageInk applies only to layouts that averagesInk accepts; others render exactly.
    QImage render(const QRect& region, const QSize& outputSize, Reduction reduction, const CancelFlag& cancel,
                  int step = 0);

    qint64 cacheCapacityBytes() const { return m_cache->capacityBytes(); }
    const TiffConvertedCells& convertedCells() const { return m_cells; }
    const TiffBlockCache& blockCache() const { return *m_cache; }
    // Waits until cells being converted ahead are done (tests and benchmarks: a state without background work).
    void waitForPrefetch();

private:
    struct Band {
        int firstRow;
        int endRow;
        QRect source;
    };

    QImage renderDirect(const QRect& region, const QSize& outputSize, bool averageInk, const CancelFlag& cancel,
                        int step, bool quiet);
    QImage renderFullSize(const QRect& region, const CancelFlag& cancel);
    // Striped images: every worker takes runs of whole stored strips, decodes their rows in order through a libtiff
    // handle of its own (no strip is held, whatever its height) and adds each row into the sums of the output row
    // whose box holds it; the worker that adds an output row's last source row averages and converts it. Reduced
    // 8-bit CMYK with a profile and 16-bit images average their samples and convert once per output pixel.
    bool renderStreamed(const QRect& region, const QSize& outputSize, bool averageInk, int step, QImage& image,
                        const CancelFlag& cancel, qint64 timings[2]);
    void runRenderWorkers(int count, const std::function<void(int)>& body) const;
    void rememberRead(const QRect& cells);
    void startPrefetch();
    // Ends the conversion ahead: a cell of `wanted` (rows and columns of cells) being converted is finished first,
    // unless `cancel` is set meanwhile.
    void stopPrefetch(const QRect& wanted = QRect(), const CancelFlag& cancel = nullptr);
    struct Wanted {
        quint32 index;
        qint64 bytes;  // decoded at least this far (-1: the whole block)
        quint32 left = 0;   // columns kept of every row, for strips kept as windows (right 0: all of them)
        quint32 right = 0;
    };

    std::vector<Band> bands(const QRect& region, const QSize& outputSize, int step, qint64 bandBytes) const;
    // The blocks that the source rectangle needs and the cache does not hold (far enough), in index order.
    std::vector<Wanted> blocksToDecode(const QRect& source, const TiffBlockCache& cache) const;
    // The same for strips kept as windows of columns.
    std::vector<Wanted> windowsToDecode(const QRect& source, const TiffBlockCache& cache) const;
    // Decodes what the band needs and renders its rows on up to `workers` workers (slots of m_workers), setting up
    // those not made yet.
    bool renderBand(const Band& band, const QRect& region, const QSize& outputSize, bool averageInk, int step,
                    int workers, const std::shared_ptr<TiffBlockCache>& cache, QImage& image,
                    const CancelFlag& cancel, qint64 timings[2]);

    QString m_path;
    TiffLayout m_layout;
    Priority m_priority;
    // The file as the workers decode it, shared by their handles; null when they read it instead (uncompressed and
    // row-by-row strips) or it cannot be mapped.
    std::shared_ptr<const platform::GuardedFileMapping> m_mapping;
    std::shared_ptr<TiffBlockCache> m_cache;
    std::vector<std::unique_ptr<ParallelRenderWorker>> m_workers;  // null while a slot's thread sets it up
    TiffConvertedCells m_cells;
    std::deque<TiffConvertedCells::Cell> m_recent;  // cells of the last full-size reads, newest first
    std::unique_ptr<RenderThreadPool::Task> m_prefetch;  // converts cells ahead on a render thread
    CancelFlag m_prefetchCancel;
    std::atomic<bool> m_prefetchStop { false };
    std::atomic<bool> m_prefetchDone { true };
    std::mutex m_prefetchMutex;
    std::condition_variable m_prefetchFinished;
    std::atomic<qint64> m_prefetchCell { -1 };  // row << 32 | column of the cell being converted ahead
};

// Runs body(0) .. body(count - 1) at once on the render threads, body(0) on the calling thread; a worker that no
// thread takes runs on the calling thread afterwards. Returns after every call has ended.
void runWorkers(int count, const std::function<void(int)>& body);

}  // namespace zoravi::tiff_detail
