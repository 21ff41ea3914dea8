// Renders regions of one compressed TIFF image on several threads that share one decoded-block cache: the strips or
// tiles a band of rows needs are decoded once, in parallel (one libtiff handle per worker), then the band's output
// rows are rendered in parallel (one colour transform per worker). Not thread-safe: its owner serialises calls.
#pragma once

#include "imaging/tiff_parallel_render.h"

#include <functional>
#include <memory>
#include <vector>

namespace zoravi::tiff_detail {

class TiffBandRenderer {
public:
    enum class Reduction { Exact, AverageInk };

    // Canvas tiles reach 1,024 source rows (a 512 px tile one level down); the shared cache holds two such bands.
    static constexpr int tileBandRows = 1024;
    static constexpr qint64 minCacheBytes = 32 * 1024 * 1024;
    static constexpr qint64 maxCacheBytes = 256 * 1024 * 1024;
    // Renders whose blocks do not fit the cache stream through bands of about this size, kept apart from it.
    static constexpr qint64 streamingBandBytes = 32 * 1024 * 1024;

    // The shared cache takes what two bands of tile rows need, within [minCacheBytes, cacheLimitBytes] (the limit
    // itself never above maxCacheBytes).
    TiffBandRenderer(const QString& path, const TiffLayout& layout, qint64 cacheLimitBytes = maxCacheBytes);

    // The region scaled to outputSize as RGB888 (see renderRows for step), or null on failure or cancellation.
    // AverageInk applies only to layouts that averagesInk accepts; others render exactly.
    QImage render(const QRect& region, const QSize& outputSize, Reduction reduction, const CancelFlag& cancel,
                  int step = 0);

    qint64 cacheCapacityBytes() const { return m_cache->capacityBytes(); }

private:
    struct Band {
        int firstRow;
        int endRow;
        QRect source;
    };

    bool ensureWorkers(int count);
    std::vector<Band> bands(const QRect& region, const QSize& outputSize, int step, qint64 bandBytes) const;
    bool decode(const std::vector<quint32>& blocks, const TiffBlockCache& cache, int workers,
                const CancelFlag& cancel);
    bool renderBand(const Band& band, const QRect& region, const QSize& outputSize, bool averageInk, int step,
                    int workers, QImage& image, const CancelFlag& cancel, qint64 timings[2]);

    QString m_path;
    TiffLayout m_layout;
    std::shared_ptr<TiffBlockCache> m_cache;
    std::vector<std::unique_ptr<ParallelRenderWorker>> m_workers;
};

// Runs body(0) .. body(count - 1) at once, body(0) on the calling thread; a worker whose thread cannot be started
// runs on the calling thread afterwards. Returns after every call has ended.
void runWorkers(int count, const std::function<void(int)>& body);

}  // namespace zoravi::tiff_detail
