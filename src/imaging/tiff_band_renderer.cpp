#include "imaging/tiff_band_renderer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace zoravi::tiff_detail {
namespace {

qint64 boxStart(qint64 i, int length, int outputs, int step)
{
    if (step > 0)
        return std::min<qint64>(i * step, length);
    return i * length / outputs;
}

// Bytes of decoded blocks that one row of blocks across the region costs.
qint64 blockRowBytes(const TiffLayout& layout, const QRect& region)
{
    if (!layout.tiled)
        return layout.blockBytes;
    const qint64 first = region.left() / qint64(layout.blockWidth);
    const qint64 last = region.right() / qint64(layout.blockWidth);
    return (last - first + 1) * layout.blockBytes;
}

}  // namespace

void runWorkers(int count, const std::function<void(int)>& body)
{
    std::vector<std::thread> threads;
    std::vector<int> inline_;
    for (int i = 1; i < count; ++i) {
        try {
            threads.emplace_back(body, i);
        } catch (const std::system_error&) {
            inline_.push_back(i);
        }
    }
    if (count > 0)
        body(0);
    for (int i : inline_)
        body(i);
    for (std::thread& thread : threads)
        thread.join();
}

TiffBandRenderer::TiffBandRenderer(const QString& path, const TiffLayout& layout, qint64 cacheLimitBytes)
    : m_path(path), m_layout(layout),
      m_cache(std::make_shared<TiffBlockCache>(
          TiffBlockCache::capacityFor(layout, tileBandRows, minCacheBytes, std::min(cacheLimitBytes, maxCacheBytes)),
          layout.blockBytes))
{
}

bool TiffBandRenderer::ensureWorkers(int count)
{
    const int have = int(m_workers.size());
    if (have >= count)
        return true;
    // Opening a handle and making a colour transform take a while each: the new workers set up at once.
    std::vector<std::vector<std::unique_ptr<ParallelRenderWorker>>> fresh(size_t(count - have));
    runWorkers(count - have, [&](int i) { fresh[size_t(i)] = createParallelWorkers(m_path, m_layout, 1); });
    for (auto& one : fresh) {
        if (one.empty())
            return false;
    }
    for (auto& one : fresh)
        m_workers.push_back(std::move(one.front()));
    return true;
}

std::vector<TiffBandRenderer::Band> TiffBandRenderer::bands(const QRect& region, const QSize& outputSize, int step,
                                                            qint64 bandBytes) const
{
    const int H = outputSize.height();
    const int srcH = region.height();
    qint64 sourceRows = srcH;
    if (!m_layout.rawStrips) {
        const qint64 rowBytes = blockRowBytes(m_layout, region);
        sourceRows = std::max<qint64>(1, bandBytes / rowBytes) * m_layout.blockRows;
    }
    const int outputRows = int(std::clamp<qint64>(sourceRows * H / srcH, 1, H));
    std::vector<Band> result;
    for (int r = 0; r < H; r += outputRows) {
        const int end = std::min(r + outputRows, H);
        const int s0 = int(boxStart(r, srcH, H, step));
        const int s1 = int(boxStart(end, srcH, H, step));
        result.push_back({ r, end, QRect(region.left(), region.top() + s0, region.width(), std::max(s1 - s0, 1)) });
    }
    return result;
}

bool TiffBandRenderer::decode(const std::vector<quint32>& blocks, const TiffBlockCache& cache, int workers,
                              const CancelFlag& cancel)
{
    std::vector<quint32> missing;
    for (quint32 index : blocks) {
        if (!cache.contains(index))
            missing.push_back(index);
    }
    if (missing.empty())
        return true;
    std::atomic<size_t> next { 0 };
    std::atomic<bool> ok { true };
    runWorkers(std::min<int>(workers, int(missing.size())), [&](int w) {
        TiffBlockReader& reader = *m_workers[size_t(w)]->reader;
        for (size_t i = next++; i < missing.size() && ok.load(); i = next++) {
            if (isCancelled(cancel) || !reader.decodeBlock(missing[i]))
                ok.store(false);
        }
    });
    return ok.load();
}

bool TiffBandRenderer::renderBand(const Band& band, const QRect& region, const QSize& outputSize, bool averageInk,
                                  int step, int workers, QImage& image, const CancelFlag& cancel, qint64 timings[2])
{
    const int rows = band.endRow - band.firstRow;
    const int count = std::min(workers, rows);
    std::atomic<bool> ok { true };
    std::atomic<qint64> raw { 0 };
    std::atomic<qint64> convert { 0 };
    uchar* bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    runWorkers(count, [&](int w) {
        ParallelRenderWorker& worker = *m_workers[size_t(w)];
        const int first = band.firstRow + int(qint64(w) * rows / count);
        const int end = band.firstRow + int(qint64(w + 1) * rows / count);
        qint64 own[2] = { 0, 0 };
        const bool rendered = averageInk
            ? renderInkAveragedRows(*worker.reader, worker.layout, region, outputSize, first, end, bits, bytesPerLine,
                                    cancel, own, &worker.failureStage, &worker.failureRow, step)
            : renderRows(*worker.reader, worker.layout, region, outputSize, first, end, bits, bytesPerLine, cancel,
                         own, &worker.failureStage, &worker.failureRow, step);
        raw += own[0];
        convert += own[1];
        if (!rendered)
            ok.store(false);
    });
    timings[0] += raw.load();
    timings[1] += convert.load();
    return ok.load();
}

QImage TiffBandRenderer::render(const QRect& region, const QSize& outputSize, Reduction reduction,
                                const CancelFlag& cancel, int step)
{
    if (region.isEmpty() || outputSize.isEmpty())
        return {};
    QElapsedTimer timer;
    timer.start();
    const int workers = std::clamp(availableRenderThreads(), 1, maxParallelWorkers);
    if (!ensureWorkers(workers))
        return {};
    QImage image(outputSize, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const bool averageInk = reduction == Reduction::AverageInk && averagesInk(m_layout)
        && outputSize != region.size();

    // Blocks of a render bigger than half the cache would only push out what the tiles need: they stream through
    // a cache of their own, dropped at the end.
    const qint64 blockRows = region.bottom() / qint64(m_layout.blockRows) - region.top() / qint64(m_layout.blockRows) + 1;
    const bool streaming = !m_layout.rawStrips
        && blockRows * blockRowBytes(m_layout, region) > m_cache->capacityBytes() / 2;
    const qint64 bandBytes = streaming
        ? std::max(streamingBandBytes, 2 * qint64(workers) * m_layout.blockBytes)
        : m_cache->capacityBytes() / 2;
    const std::shared_ptr<TiffBlockCache> cache =
        streaming ? std::make_shared<TiffBlockCache>(2 * bandBytes, m_layout.blockBytes) : m_cache;
    for (int w = 0; w < workers; ++w)
        m_workers[size_t(w)]->reader->setSharedCache(cache);

    bool ok = true;
    qint64 timings[2] = { 0, 0 };
    for (const Band& band : bands(region, outputSize, step, bandBytes)) {
        QElapsedTimer decodeClock;
        decodeClock.start();
        if (!decode(blocksCovering(m_layout, band.source), *cache, workers, cancel)) {
            ok = false;
            break;
        }
        timings[0] += decodeClock.nsecsElapsed();
        if (!renderBand(band, region, outputSize, averageInk, step, workers, image, cancel, timings)) {
            ok = false;
            break;
        }
    }
    for (int w = 0; w < workers; ++w)
        m_workers[size_t(w)]->reader->setSharedCache(m_cache);
    if (!ok || isCancelled(cancel)) {
        reportWorkerFailure(m_workers);
        for (auto& worker : m_workers) {
            worker->failureStage = NoFailure;
            worker->failureRow = -1;
        }
        return {};
    }
    applyOutputMetadata(image, m_layout);
    reportRenderTimings(timer, region, outputSize, timings, QStringLiteral("tiff_block_source:render-bands"));
    return image;
}

}  // namespace zoravi::tiff_detail
