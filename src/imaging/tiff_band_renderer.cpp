#include "imaging/tiff_band_renderer.h"

#include "platform/guarded_file_mapping.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <mutex>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

namespace zoravi::tiff_detail {
namespace {

qint64 bandBoxStart(qint64 i, int length, int outputs, int step)
{
    if (step > 0)
        return std::min<qint64>(i * step, length);
    return i * length / outputs;
}

// Columns [first, second) that strips kept as windows hold once `source` is read: two tiles of the band's width
// beyond it on either side, on the tile grid, so that the tiles beside it read warm.
std::pair<qint64, qint64> columnWindow(const TiffLayout& layout, const QRect& source)
{
    const qint64 side = TiffConvertedCells::cellSide;
    const qint64 margin = 2 * std::max<qint64>(side, source.width());
    return { std::max<qint64>(0, source.left() / side * side - margin),
             std::min<qint64>(layout.size.width(), (source.right() / side + 1) * side + margin) };
}

// Bytes of decoded blocks that one row of blocks across the region costs: whole tiles and strips, or the window of
// columns that strips decoded row by row keep.
qint64 blockRowBytes(const TiffLayout& layout, const QRect& region)
{
    if (TiffBlockReader::keepsColumnWindows(layout)) {
        const auto [left, right] = columnWindow(layout, region);
        return (right - left) * layout.blockRows * layout.samplesPerPixel * layout.bytesPerSample();
    }
    if (!layout.tiled)
        return layout.blockBytes;
    const qint64 first = region.left() / qint64(layout.blockWidth);
    const qint64 last = region.right() / qint64(layout.blockWidth);
    return (last - first + 1) * layout.blockBytes;
}

}  // namespace

void runWorkers(int count, const std::function<void(int)>& body)
{
    RenderThreadPool::instance().run(count, body);
}

TiffBandRenderer::TiffBandRenderer(const QString& path, const TiffLayout& layout, qint64 cacheLimitBytes,
                                   qint64 convertedLimitBytes, Priority priority)
    : m_path(path), m_layout(layout), m_priority(priority),
      m_cache(std::make_shared<TiffBlockCache>(
          TiffBlockCache::capacityFor(layout, tileBandRows, std::min(minCacheBytes, cacheLimitBytes),
                                      std::min(cacheLimitBytes, maxCacheBytes)),
          layout.blockBytes)),
      m_cells(layout.size, std::min(convertedLimitBytes, maxConvertedBytes))
{
    // Uncompressed strips are read span by span from the file and gain nothing from a mapping. Strips decoded row by
    // row are read too: a worker's handle reads a strip into a buffer of its own, which costs far less than bringing
    // the strip's mapped pages in and giving them back (in a virtual machine a third of the decode's time and more).
    // Only strips too large for that buffer are decoded from the mapping.
    if (!m_layout.rawStrips
        && !(TiffBlockReader::keepsColumnWindows(m_layout) && readingHandlesHoldStrips(m_layout)))
        m_mapping = platform::GuardedFileMapping::map(path, QFileInfo(path).size());
    // The first tile converts many pixels at once: they should not wait for the tables behind Little CMS. An image
    // smaller than the transform's own threshold would never have them built.
    if (m_layout.transform
        && quint64(m_layout.size.width()) * quint64(m_layout.size.height()) >= CmykColorTransform::tabulateAfterPixels)
        m_layout.transform->tabulateSoon();
}

TiffBandRenderer::~TiffBandRenderer()
{
    stopPrefetch();
}

void TiffBandRenderer::runRenderWorkers(int count, const std::function<void(int)>& body) const
{
    if (m_priority == Priority::Background)
        runLowPriorityWorkers(count, body);
    else
        runWorkers(count, body);
}

void TiffBandRenderer::waitForPrefetch()
{
    if (m_prefetch)
        m_prefetch->wait();
}

void TiffBandRenderer::stopPrefetch(const QRect& wanted, const CancelFlag& cancel)
{
    if (!m_prefetch)
        return;
    m_prefetchStop.store(true);
    const qint64 cell = m_prefetchCell.load();
    // A wanted cell half converted is worth finishing, unless the read waiting for it is cancelled; anything else
    // gives way at the next row.
    if (cell < 0 || !wanted.contains(int(cell & 0xffffffff), int(cell >> 32))) {
        m_prefetchCancel->store(true);
    } else {
        // Woken as soon as the cell is done; the timeout only looks at the waiting read's cancellation.
        std::unique_lock lock(m_prefetchMutex);
        while (!m_prefetchDone.load()) {
            if (isCancelled(cancel))
                m_prefetchCancel->store(true);
            m_prefetchFinished.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    m_prefetch.reset();
}

void TiffBandRenderer::rememberRead(const QRect& cells)
{
    for (int row = cells.top(); row <= cells.bottom(); ++row) {
        for (int column = cells.left(); column <= cells.right(); ++column) {
            const TiffConvertedCells::Cell cell { row, column };
            m_recent.erase(std::remove(m_recent.begin(), m_recent.end(), cell), m_recent.end());
            m_recent.push_front(cell);
        }
    }
    while (m_recent.size() > size_t(2 * prefetchCells))
        m_recent.pop_back();
}

void TiffBandRenderer::startPrefetch()
{
    if (availableRenderThreads() < 2 || m_recent.empty() || m_priority == Priority::Background)
        return;
    const QRect grid = m_cells.cellsCovering(QRect(QPoint(0, 0), m_layout.size));
    std::vector<TiffConvertedCells::Cell> ahead;
    const auto consider = [&](TiffConvertedCells::Cell cell) {
        if (grid.contains(cell.column, cell.row) && std::find(ahead.begin(), ahead.end(), cell) == ahead.end()
            && !m_cells.contains(cell))
            ahead.push_back(cell);
    };
    // Beside the cells just read first (their strips are decoded), then above and below.
    for (const auto& cell : m_recent) {
        consider({ cell.row, cell.column + 1 });
        consider({ cell.row, cell.column - 1 });
    }
    for (const auto& cell : m_recent) {
        consider({ cell.row + 1, cell.column });
        consider({ cell.row - 1, cell.column });
    }
    // Cells converted ahead must not push out the ones just read: they take at most a quarter of the room.
    const qint64 cellBytes = qint64(TiffConvertedCells::cellSide) * TiffConvertedCells::cellSide * 3;
    const size_t limit = size_t(std::min<qint64>(prefetchCells, m_cells.capacityBytes() / 4 / cellBytes));
    if (ahead.size() > limit)
        ahead.resize(limit);
    if (ahead.empty())
        return;
    m_prefetchCancel = std::make_shared<std::atomic<bool>>(false);
    m_prefetchStop.store(false);
    m_prefetchDone.store(false);
    m_prefetch = RenderThreadPool::instance().start([this, ahead = std::move(ahead)] {
        for (const auto& cell : ahead) {
            if (m_prefetchStop.load())
                break;
            m_prefetchCell.store(qint64(cell.row) << 32 | cell.column);
            const QRect rect = m_cells.rectOf(cell);
            const QImage image = renderDirect(rect, rect.size(), false, m_prefetchCancel, 0, true);
            m_prefetchCell.store(-1);
            if (image.isNull())
                break;
            m_cells.insert(cell, image);
        }
        const std::lock_guard lock(m_prefetchMutex);
        m_prefetchDone.store(true);
        m_prefetchFinished.notify_all();
    });
}

QImage TiffBandRenderer::renderFullSize(const QRect& region, const CancelFlag& cancel)
{
    const QRect cells = m_cells.cellsCovering(region);
    stopPrefetch(cells, cancel);
    // Only reads made of whole cells (the canvas's tiles) keep what they convert, and only while they take no more
    // than half of the cells' room; other reads use held cells when every one they touch is there.
    const bool keep = m_cells.alignedToCells(region) && m_cells.bytesCovering(region) <= m_cells.capacityBytes() / 2;
    std::vector<QImage> images(size_t(cells.width()) * size_t(cells.height()));
    const auto at = [&](int row, int column) -> QImage& {
        return images[size_t(row - cells.top()) * size_t(cells.width()) + size_t(column - cells.left())];
    };
    bool complete = true;
    for (int row = cells.top(); row <= cells.bottom(); ++row) {
        for (int column = cells.left(); column <= cells.right(); ++column) {
            at(row, column) = m_cells.find({ row, column });
            complete = complete && !at(row, column).isNull();
        }
    }
    if (!complete && !keep)
        return renderDirect(region, region.size(), false, cancel, 0, false);

    // Missing cells side by side in a row of cells render as one region, their rows shared by the workers.
    for (int row = cells.top(); row <= cells.bottom() && !complete; ++row) {
        for (int column = cells.left(); column <= cells.right();) {
            if (!at(row, column).isNull()) {
                ++column;
                continue;
            }
            int end = column;
            while (end + 1 <= cells.right() && at(row, end + 1).isNull())
                ++end;
            const QRect run = m_cells.rectOf({ row, column }) | m_cells.rectOf({ row, end });
            const QImage image = renderDirect(run, run.size(), false, cancel, 0, false);
            if (image.isNull())
                return {};
            for (int c = column; c <= end; ++c) {
                const QRect rect = m_cells.rectOf({ row, c });
                QImage& cell = at(row, c);
                cell = column == end ? image : image.copy(rect.translated(-run.topLeft()));
                m_cells.insert({ row, c }, cell);
            }
            column = end + 1;
        }
    }
    if (keep) {
        rememberRead(cells);
        startPrefetch();
    }
    if (cells.width() == 1 && cells.height() == 1 && region == m_cells.rectOf({ cells.top(), cells.left() }))
        return images.front();

    // Cells already carry the output's resolution and colour space (and RGB files their conversion to sRGB).
    QImage image(region.size(), QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const QImage& first = images.front();
    image.setDotsPerMeterX(first.dotsPerMeterX());
    image.setDotsPerMeterY(first.dotsPerMeterY());
    image.setColorSpace(first.colorSpace());
    for (int row = cells.top(); row <= cells.bottom(); ++row) {
        for (int column = cells.left(); column <= cells.right(); ++column) {
            const QRect rect = m_cells.rectOf({ row, column });
            const QRect part = rect & region;
            const QImage& cell = at(row, column);
            for (int y = part.top(); y <= part.bottom(); ++y) {
                std::memcpy(image.scanLine(y - region.top()) + 3 * qsizetype(part.left() - region.left()),
                            cell.constScanLine(y - rect.top()) + 3 * qsizetype(part.left() - rect.left()),
                            size_t(part.width()) * 3);
            }
        }
    }
    return image;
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
        const int s0 = int(bandBoxStart(r, srcH, H, step));
        const int s1 = int(bandBoxStart(end, srcH, H, step));
        result.push_back({ r, end, QRect(region.left(), region.top() + s0, region.width(), std::max(s1 - s0, 1)) });
    }
    return result;
}

std::vector<TiffBandRenderer::Wanted> TiffBandRenderer::blocksToDecode(const QRect& source,
                                                                       const TiffBlockCache& cache) const
{
    if (TiffBlockReader::keepsColumnWindows(m_layout))
        return windowsToDecode(source, cache);
    // Strips that can be decoded in part are decoded up to the band's right edge, rounded up to the tile grid and
    // one tile of the band's width beyond (the tile to the right is the likeliest next). A strip held in part is
    // decoded again only when the band reads past what it holds; it is then decoded at least twice as far, so that
    // tiles read one by one to the right do not decode the start of their strips over and over.
    const qint64 pixelBytes = qint64(m_layout.samplesPerPixel) * m_layout.bytesPerSample();
    const qint64 side = TiffConvertedCells::cellSide;
    const qint64 right = std::min<qint64>(m_layout.size.width(),
                                          (source.right() / side + 1) * side + std::max<qint64>(side, source.width()));
    std::vector<Wanted> missing;
    for (quint32 index : blocksCovering(m_layout, source)) {
        const qint64 held = cache.bytesHeld(index);
        if (!m_layout.stripPrefixes) {
            if (held < 0)
                missing.push_back({ index, -1 });
            continue;
        }
        const qint64 firstRow = qint64(index) * m_layout.blockRows;
        const qint64 lastRow = std::min<qint64>(firstRow + m_layout.blockRows, source.bottom() + 1) - 1;
        const qint64 rowStart = (lastRow - firstRow) * m_layout.blockWidth;
        const qint64 needed = (rowStart + source.right() + 1) * pixelBytes;
        if (held >= needed)
            continue;
        missing.push_back({ index, std::max((rowStart + right) * pixelBytes, 2 * held) });
    }
    return missing;
}

std::vector<TiffBandRenderer::Wanted> TiffBandRenderer::windowsToDecode(const QRect& source,
                                                                         const TiffBlockCache& cache) const
{
    // Rows of tall strips decode whole whatever part of them is read (their codecs cannot skip), so a window only
    // saves memory: rows across the whole image would be fresh pages every time. A strip held too narrow is decoded
    // again at least twice as wide, towards the columns read.
    const qint64 width = m_layout.size.width();
    const auto [wantedLeft, wantedRight] = columnWindow(m_layout, source);
    const int pixelBytes = m_layout.samplesPerPixel * m_layout.bytesPerSample();
    std::vector<Wanted> missing;
    for (quint32 index : blocksCovering(m_layout, source)) {
        const qint64 firstRow = qint64(index) * m_layout.blockRows;
        const qint64 blockRows = std::min<qint64>(m_layout.blockRows, m_layout.size.height() - firstRow);
        // Strips that stop early are decoded down to the band's last row; parts of strips whole.
        const qint64 rows = m_layout.stripPrefixes
            ? std::min<qint64>(blockRows, source.bottom() + 1 - firstRow)
            : blockRows;
        const TiffBlockCache::Block held = cache.find(index);
        if (held && held->offsetOf(rows - 1, source.left(), source.width(), pixelBytes) >= 0)
            continue;
        qint64 left = wantedLeft;
        qint64 right = wantedRight;
        qint64 decodeRows = rows;
        if (held && held->width > 0) {
            const qint64 heldLeft = held->left;
            const qint64 heldRight = heldLeft + held->width;
            decodeRows = std::max(rows, qint64(held->bytes.size()) / (qint64(held->width) * pixelBytes));
            left = std::min(left, heldLeft);
            right = std::max(right, heldRight);
            const qint64 grown = std::min(width, std::max(right - left, 2 * qint64(held->width)));
            if (source.right() >= heldRight) {
                right = std::min(width, left + grown);
                left = right - grown;
            } else {
                left = std::max<qint64>(0, right - grown);
                right = left + grown;
            }
        }
        const qint64 bytes = m_layout.stripPrefixes ? decodeRows * m_layout.storedRowBytes() : -1;
        missing.push_back({ index, bytes, quint32(left), quint32(right) });
    }
    return missing;
}

bool TiffBandRenderer::renderBand(const Band& band, const QRect& region, const QSize& outputSize, bool averageInk,
                                  int step, int workers, const std::shared_ptr<TiffBlockCache>& cache, QImage& image,
                                  const CancelFlag& cancel, qint64 timings[2])
{
    const std::vector<Wanted> missing = blocksToDecode(band.source, *cache);
    // Where each worker's claim of blocks starts: every block alone, or every stored strip's parts together.
    std::vector<size_t> groups;
    const quint32 partsPerStrip = m_layout.stripRows ? m_layout.stripRows / m_layout.blockRows : 1;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i == 0 || missing[i].index / partsPerStrip != missing[i - 1].index / partsPerStrip)
            groups.push_back(i);
    }
    groups.push_back(missing.size());
    const int rows = band.endRow - band.firstRow;
    const int count = std::min(workers, std::max(rows, int(groups.size()) - 1));
    // Rows are handed out in small runs rather than one equal share each: a worker slowed down (another program,
    // a descheduled core) then holds up the band by one run at most.
    const int run = std::max(1, rows / (4 * std::min(count, rows)));
    enum : int { Pending, Decoded, Abandoned };
    std::vector<std::atomic<int>> states(missing.size());
    std::atomic<size_t> nextBlock { 0 };
    std::atomic<int> nextRow { band.firstRow };
    std::atomic<bool> ok { true };
    std::atomic<qint64> raw { 0 };
    std::atomic<qint64> convert { 0 };
    uchar* bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();

    // Every block that output rows [first, end) read, once decoded; false when one was given up.
    const auto blocksReady = [&](int first, int end) {
        const qint64 s0 = bandBoxStart(first, region.height(), outputSize.height(), step);
        const qint64 s1 = bandBoxStart(end, region.height(), outputSize.height(), step);
        const QRect source(region.left(), region.top() + int(s0), region.width(), int(std::max<qint64>(s1 - s0, 1)));
        for (quint32 index : blocksCovering(m_layout, source)) {
            const auto at = std::lower_bound(missing.begin(), missing.end(), index,
                                             [](const Wanted& wanted, quint32 i) { return wanted.index < i; });
            if (at == missing.end() || at->index != index)
                continue;
            std::atomic<int>& state = states[size_t(at - missing.begin())];
            state.wait(Pending);
            if (state.load() != Decoded)
                return false;
        }
        return true;
    };

    runRenderWorkers(count, [&](int w) {
        std::unique_ptr<ParallelRenderWorker>& slot = m_workers[size_t(w)];
        if (!slot) {
            // Opening a handle and making a colour cache take a while: each worker does it on its own thread.
            std::vector<std::unique_ptr<ParallelRenderWorker>> made = createParallelWorkers(m_path, m_layout, 1, m_mapping);
            if (made.empty()) {
                ok.store(false);
                return;
            }
            slot = std::move(made.front());
        }
        ParallelRenderWorker& worker = *slot;
        worker.reader->setSharedCache(cache);
        // Every block claimed is marked decoded or given up, so no worker waits on a block for good. The parts of
        // one stored strip go to one worker, in order: its decoder carries on from one part to the next.
        QElapsedTimer clock;
        clock.start();
        for (size_t g = nextBlock++; g + 1 < groups.size(); g = nextBlock++) {
            for (size_t i = groups[g]; i < groups[g + 1]; ++i) {
                const bool decoded = ok.load() && !isCancelled(cancel)
                    && worker.reader->decodeBlock(missing[i].index, missing[i].bytes, missing[i].left,
                                                  missing[i].right, cancel);
                if (!decoded)
                    ok.store(false);
                states[i].store(decoded ? Decoded : Abandoned);
                states[i].notify_all();
            }
        }
        qint64 own[2] = { clock.nsecsElapsed(), 0 };
        for (int first = nextRow.fetch_add(run); first < band.endRow && ok.load(); first = nextRow.fetch_add(run)) {
            const int end = std::min(first + run, band.endRow);
            const bool rendered = blocksReady(first, end)
                && (averageInk
                        ? renderInkAveragedRows(*worker.reader, worker.layout, region, outputSize, first, end, bits,
                                                bytesPerLine, cancel, own, &worker.failureStage, &worker.failureRow,
                                                step)
                        : renderRows(*worker.reader, worker.layout, region, outputSize, first, end, bits,
                                     bytesPerLine, cancel, own, &worker.failureStage, &worker.failureRow, step));
            if (!rendered)
                ok.store(false);
        }
        // The strips this worker decoded are held as decoded rows now, not as stored bytes too.
        worker.reader->releaseReadBuffer();
        raw += own[0];
        convert += own[1];
    });
    timings[0] += raw.load();
    timings[1] += convert.load();
    return ok.load();
}

namespace {

// The sums of one output row still taking source rows.
struct OpenRow {
    std::mutex mutex;
    std::vector<quint64> sums;
    int remaining = 0;
};

}  // namespace

bool TiffBandRenderer::renderStreamed(const QRect& region, const QSize& outputSize, bool averageInk, int step,
                                      QImage& image, const CancelFlag& cancel, qint64 timings[2])
{
    const int W = outputSize.width();
    const int H = outputSize.height();
    const int srcW = region.width();
    const int srcH = region.height();
    const bool reduced = outputSize != region.size() || step > 1;
    const bool samples = averageInk || (reduced && m_layout.bitsPerSample == 16);
    const bool deep = m_layout.bitsPerSample == 16;
    const int channels = samples ? m_layout.channels : 3;
    const std::vector<int> columns = boxBounds(srcW, W, step);
    std::vector<int> rowOf(size_t(srcH), -1);
    std::vector<int> rowsIn(size_t(H), 0);
    for (int r = 0; r < H; ++r) {
        const qint64 s0 = boxStart(r, srcH, H, step);
        const qint64 s1 = boxStart(r + 1, srcH, H, step);
        rowsIn[size_t(r)] = int(s1 - s0);
        if (s1 <= s0)
            return false;  // an output row without source rows: not a box filter of this region
        for (qint64 s = s0; s < s1; ++s)
            rowOf[size_t(s)] = r;
    }

    // Units of whole stored strips, at least 64 rows: one-row strips are read in runs.
    const qint64 stripRows = m_layout.storedBlockRows();
    const qint64 unitRows = std::max<qint64>(1, (64 + stripRows - 1) / stripRows) * stripRows;
    const qint64 firstUnit = region.top() / unitRows;
    const qint64 units = region.bottom() / unitRows - firstUnit + 1;
    std::vector<std::unique_ptr<OpenRow>> openRows(static_cast<size_t>(H));
    // Sums of finished output rows, taken again by the next ones: no allocation (and no fresh pages) per row.
    std::vector<std::unique_ptr<OpenRow>> spareRows;
    std::mutex openMutex;
    std::atomic<qint64> nextUnit { 0 };
    std::atomic<bool> ok { true };
    std::atomic<qint64> raw { 0 };
    std::atomic<qint64> convert { 0 };
    uchar* bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const int workers = int(std::min<qint64>(std::clamp(availableRenderThreads(), 1, maxParallelWorkers), units));

    runRenderWorkers(workers, [&](int) {
        // A handle of its own that only ever reads rows in order.
        std::vector<std::unique_ptr<ParallelRenderWorker>> made = createParallelWorkers(m_path, m_layout, 1);
        if (made.empty()) {
            ok.store(false);
            return;
        }
        ParallelRenderWorker& worker = *made.front();
        const int sampleBytes = m_layout.bytesPerSample();
        std::vector<quint32> pixels((size_t(srcW) * size_t(m_layout.channels) * size_t(sampleBytes) + 3) / 4);
        std::vector<uchar> rgb(samples ? 0 : size_t(srcW) * 3);
        std::vector<quint32> averaged((size_t(W) * size_t(channels) * size_t(deep && samples ? 2 : 1) + 3) / 4);
        std::vector<uchar> scratch;
        QElapsedTimer clock;
        qint64 own[2] = { 0, 0 };
        for (qint64 unit = nextUnit++; unit < units && ok.load(); unit = nextUnit++) {
            const qint64 from = std::max<qint64>(region.top(), (firstUnit + unit) * unitRows);
            const qint64 to = std::min<qint64>(region.bottom() + 1, (firstUnit + unit + 1) * unitRows);
            for (qint64 y = from; y < to; ++y) {
                if (isCancelled(cancel) || !ok.load()) {
                    ok.store(false);
                    break;
                }
                clock.start();
                uchar* row = reinterpret_cast<uchar*>(pixels.data());
                if (!worker.reader->readRowInOrder(int(y), region.left(), srcW, row)) {
                    worker.failureStage = RowUnreadable;
                    worker.failureRow = int(y);
                    ok.store(false);
                    break;
                }
                own[0] += clock.nsecsElapsed();
                if (!samples) {
                    clock.start();
                    convertPixels(worker.layout, row, rgb.data(), srcW, scratch);
                    own[1] += clock.nsecsElapsed();
                }
                const int r = rowOf[size_t(y - region.top())];
                OpenRow* target = nullptr;
                {
                    const std::lock_guard lock(openMutex);
                    std::unique_ptr<OpenRow>& slot = openRows[size_t(r)];
                    if (!slot) {
                        if (spareRows.empty()) {
                            slot = std::make_unique<OpenRow>();
                        } else {
                            slot = std::move(spareRows.back());
                            spareRows.pop_back();
                        }
                        slot->sums.assign(size_t(W) * size_t(channels), 0);
                        slot->remaining = rowsIn[size_t(r)];
                    }
                    target = slot.get();
                }
                int remaining = 0;
                {
                    const std::lock_guard lock(target->mutex);
                    if (!samples)
                        addBoxSamples(rgb.data(), columns, 3, target->sums.data());
                    else if (deep)
                        addBoxSamples(reinterpret_cast<const quint16*>(row), columns, channels, target->sums.data());
                    else
                        addBoxSamples(row, columns, channels, target->sums.data());
                    remaining = --target->remaining;
                }
                if (remaining > 0)
                    continue;
                // This worker added the row's last source row: nobody else touches it any more.
                uchar* out = bits + qsizetype(r) * bytesPerLine;
                const quint64 rows = quint64(rowsIn[size_t(r)]);
                if (!samples) {
                    averageBoxSamples(target->sums.data(), columns, 3, rows, out);
                } else {
                    uchar* average = reinterpret_cast<uchar*>(averaged.data());
                    if (deep)
                        averageBoxSamples(target->sums.data(), columns, channels, rows, reinterpret_cast<quint16*>(average));
                    else
                        averageBoxSamples(target->sums.data(), columns, channels, rows, average);
                    clock.start();
                    convertPixels(worker.layout, average, out, W, scratch);
                    own[1] += clock.nsecsElapsed();
                }
                const std::lock_guard lock(openMutex);
                spareRows.push_back(std::move(openRows[size_t(r)]));
            }
        }
        raw += own[0];
        convert += own[1];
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
    if (outputSize == region.size() && step <= 1)
        return renderFullSize(region, cancel);
    stopPrefetch();
    const bool averageInk = reduction == Reduction::AverageInk && averagesInk(m_layout) && outputSize != region.size();
    return renderDirect(region, outputSize, averageInk, cancel, step, false);
}

QImage TiffBandRenderer::renderDirect(const QRect& region, const QSize& outputSize, bool averageInk,
                                      const CancelFlag& cancel, int step, bool quiet)
{
    QElapsedTimer timer;
    timer.start();
    const int workers = std::clamp(availableRenderThreads(), 1, maxParallelWorkers);
    QImage image(outputSize, QImage::Format_RGB888);
    if (image.isNull())
        return {};

    // Blocks of a render bigger than half the cache would only push out what the tiles need: they stream through
    // a cache of their own, dropped at the end.
    const qint64 blockRows = region.bottom() / qint64(m_layout.blockRows) - region.top() / qint64(m_layout.blockRows) + 1;
    const bool streaming = !m_layout.rawStrips
        && blockRows * blockRowBytes(m_layout, region) > m_cache->capacityBytes() / 2;
    const qint64 bandBytes = streaming
        ? std::max(streamingBandBytes, 2 * qint64(workers) * m_layout.blockBytes)
        : m_cache->capacityBytes() / 2;
    bool ok = true;
    qint64 timings[2] = { 0, 0 };
    if (streaming && !m_layout.tiled) {
        ok = renderStreamed(region, outputSize, averageInk, step, image, cancel, timings);
        if (!ok || isCancelled(cancel))
            return {};
        applyOutputMetadata(image, m_layout);
        reportRenderTimings(timer, region, outputSize, timings, QStringLiteral("tiff_block_source:render-streamed"));
        return image;
    }
    const std::shared_ptr<TiffBlockCache> cache =
        streaming ? std::make_shared<TiffBlockCache>(2 * bandBytes, m_layout.blockBytes) : m_cache;
    if (m_workers.size() < size_t(workers))
        m_workers.resize(size_t(workers));

    for (const Band& band : bands(region, outputSize, step, bandBytes)) {
        if (!renderBand(band, region, outputSize, averageInk, step, workers, cache, image, cancel, timings)) {
            ok = false;
            break;
        }
    }
    // A slot whose worker could not be set up (or was not needed) is made again by a later render.
    m_workers.erase(std::remove(m_workers.begin(), m_workers.end(), nullptr), m_workers.end());
    for (auto& worker : m_workers)
        worker->reader->setSharedCache(m_cache);
    if (!ok || isCancelled(cancel)) {
        // Work given up for a read that came in is no failure.
        if (!quiet)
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
