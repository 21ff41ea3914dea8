/*
 * Draws a source from cached tiles and reads the missing ones in the background. A paint pass
 * records the tiles it needs in m_requests and draws those already stored; scheduleReads then
 * starts a short timer, startBatch sends a few missing tiles to the pool, and onBatchFinished
 * stores them, asks for a repaint and starts the timer again until nothing is missing. A batch
 * works on its own copies of the request list and the shared pointers, so the members are used
 * without a lock. Once the loader holds the whole raster, tiles are dropped and no longer read.
 */
#include "imaging/raster_tile_cache.h"

#include "platform/bounded_wait.h"
#include "platform/large_allocations.h"

#include <QPainter>
#include <QRectF>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi {

namespace {

// The cache counts cost in KiB. A full tile at 3 bytes per pixel costs 512 * 512 * 3 / 1024 = 768,
// so 128 of them fill the budget.
constexpr int tileBudgetKiB = 98304;
constexpr int maxRequests = 128;
// Small batches let a moved view get its tiles soon, since a new batch starts only after the
// running one ends.
constexpr int batchSize = 4;
constexpr int tileSide = 512;
constexpr int maxLevel = 8;

// Shared by every cache of the process: at most two batches read at once.
QThreadPool& tilePool()
{
    static QThreadPool pool;
    // The initialiser of a function-local static runs once, so the pool is set up on the first
    // call only.
    static const bool configured = [] {
        pool.setMaxThreadCount(2);
        platform::registerReaderPool(&pool);
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

// The coarsest level at which one tile pixel still covers no more than one screen pixel.
int levelForScale(double scale)
{
    // At scale 0.3 a level 1 pixel covers 0.6 screen pixels and a level 2 pixel 1.2, so the result
    // is level 1. At exactly 0.5 it is also level 1, as a cover of 1 is still allowed.
    if (2 * scale > 1)
        return 0;
    for (int k = 2; k <= maxLevel; ++k) {
        if (double(1 << k) * scale > 1)
            return k - 1;
    }
    return maxLevel;
}

// Level, row and column take separate bits, so keys cannot collide: tiles span at least 512 source
// pixels, which keeps rows and columns of an int-sized image below 2^22, well inside 28 bits.
quint64 tileKey(int level, int row, int column)
{
    return (quint64(level) << 56) | (quint64(row) << 28) | quint64(column);
}

QList<RasterTileCache::Tile> readBatch(const std::shared_ptr<RasterSource>& source,
                                       const std::shared_ptr<std::atomic<bool>>& cancel,
                                       const QList<RasterTileCache::TileRequest>& batch)
{
    // Tiles decode strips and convert cells: freed space is reused by the next batch, not given back between them.
    const platform::LargeWork work;
    QList<RasterTileCache::Tile> tiles;
    for (const RasterTileCache::TileRequest& request : batch) {
        // A cancelled batch returns fewer tiles, and the last may be null. onBatchFinished
        // discards such a batch whole, so these nulls are not taken for failed reads.
        if (cancel->load())
            break;
        tiles.append({ request.key, source->read(request.sourceRect, request.outputSize, cancel) });
    }
    return tiles;
}

}  // namespace

RasterTileCache::RasterTileCache(QObject* parent)
    : QObject(parent)
    , m_loader(new ResidentRasterLoader(this, queryMemoryStatus))
    , m_tiles(tileBudgetKiB)
{
    connect(m_loader, &ResidentRasterLoader::changed, this, &RasterTileCache::onResidentChanged);
    m_batchTimer.setSingleShot(true);
    // Calls to scheduleReads within these 16 ms share one batch.
    m_batchTimer.setInterval(16);
    connect(&m_batchTimer, &QTimer::timeout, this, &RasterTileCache::startBatch);
    connect(&m_batchWatcher, &QFutureWatcher<QList<Tile>>::finished, this, &RasterTileCache::onBatchFinished);
}

RasterTileCache::~RasterTileCache()
{
    // A running batch finishes on its own; its result is never looked at.
    if (m_batchCancel)
        m_batchCancel->store(true);
    m_batchCancel.reset();
    // Without this the finished signal could still call a slot of an object being destroyed. The
    // batch holds the source and the flag through its own shared pointers.
    m_batchWatcher.disconnect(this);
}

void RasterTileCache::setSource(std::shared_ptr<RasterSource> source, bool loadResident)
{
    if (m_batchCancel)
        m_batchCancel->store(true);
    // Keys do not name their source, so a late tile of the old one would be drawn in the new. The
    // changed generation makes onBatchFinished reject that batch; m_batchRunning stays true until
    // then, and the new source's first batch follows it.
    ++m_generation;
    m_source = std::move(source);
    m_batchTimer.stop();
    m_tiles.clear();
    m_failedKeys.clear();
    m_requests.clear();
    m_failureReported = false;
    m_loader->setSource(loadResident ? m_source : nullptr);
}

QSize RasterTileCache::sourceSize() const
{
    return m_source ? m_source->size() : QSize(-1, -1);
}

void RasterTileCache::clearRequests()
{
    m_requests.clear();
}

bool RasterTileCache::isResident() const
{
    return m_loader->state() == ResidentState::Resident;
}

void RasterTileCache::paint(QPainter* painter, const QRectF& target, const QRectF& sourceRect, double scale)
{
    if (!m_source || target.width() <= 0 || target.height() <= 0 || sourceRect.width() <= 0
        || sourceRect.height() <= 0)
        return;
    if (isResident()) {
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform, scale < 1);
        painter->drawImage(target, m_loader->residentImage(), sourceRect);
        painter->restore();
        return;
    }
    const int level = levelForScale(scale);
    // Source pixels along a tile side: 512 at level 0, 131,072 at level 8.
    const int span = tileSide << level;
    const int step = 1 << level;
    const QRect bounds(QPoint(0, 0), m_source->size());
    const QRect visible = sourceRect.toAlignedRect() & bounds;
    if (visible.isEmpty())
        return;
    const double kx = target.width() / sourceRect.width();
    const double ky = target.height() / sourceRect.height();

    painter->save();
    painter->setClipRect(target, Qt::IntersectClip);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, scale < 1);
    for (int row = visible.top() / span; row <= visible.bottom() / span; ++row) {
        for (int column = visible.left() / span; column <= visible.right() / span; ++column) {
            const quint64 key = tileKey(level, row, column);
            const QRect tileRect = QRect(column * span, row * span, span, span) & bounds;
            // A key already present is replaced, so repeat cells add no further requests. Past the
            // limit a tile is still drawn if stored, but not asked for in this pass.
            if (m_requests.size() < maxRequests) {
                // Rounds up for tiles cut off by the image edge: 1001 pixels at level 2 give (1000
                // + 4) / 4 = 251.
                const QSize output((tileRect.width() - 1 + step) / step, (tileRect.height() - 1 + step) / step);
                m_requests.insert(key, { key, tileRect, output });
            }
            // object() also marks the tile as recently used, which protects visible tiles from
            // eviction. A tile not stored draws nothing and leaves what is already painted there.
            if (const QImage* tile = m_tiles.object(key)) {
                // Places the whole tile, even where it reaches past the target; the clip cuts it.
                // With kx = 2 and the source starting at 500, a tile at 512 lands 24 to the right
                // of the target's left edge.
                const QRectF into(QPointF((tileRect.left() - sourceRect.left()) * kx + target.left(),
                                          (tileRect.top() - sourceRect.top()) * ky + target.top()),
                                  QSizeF(tileRect.width() * kx, tileRect.height() * ky));
                painter->drawImage(into, *tile);
            }
        }
    }
    painter->restore();
}

int RasterTileCache::missingTileCount() const
{
    if (isResident())
        return 0;
    int missing = 0;
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
        // Failed tiles do not count, or one unreadable tile would keep the count above 0.
        if (!m_tiles.contains(it.key()) && !m_failedKeys.contains(it.key()))
            ++missing;
    }
    return missing;
}

void RasterTileCache::scheduleReads()
{
    m_loader->setTilesPending(missingTileCount() > 0);
    if (m_batchRunning) {
        // The view moved away from the whole running batch: let the next one serve the new view.
        if (m_batchCancel) {
            // One tile still wanted is enough to let the batch finish. No timer is needed here,
            // because onBatchFinished starts it.
            bool stillWanted = false;
            for (quint64 key : std::as_const(m_inFlightKeys))
                stillWanted = stillWanted || m_requests.contains(key);
            if (!stillWanted)
                m_batchCancel->store(true);
        }
        return;
    }
    // An active timer is not restarted, so constant repainting cannot keep putting the batch off.
    if (m_source && !isResident() && !m_batchTimer.isActive())
        m_batchTimer.start();
}

void RasterTileCache::startBatch()
{
    // Checked again, since the state may have changed while the timer ran.
    if (m_batchRunning || !m_source || isResident())
        return;
    QList<TileRequest> batch;
    for (auto it = m_requests.cbegin(); it != m_requests.cend() && batch.size() < batchSize; ++it) {
        if (!m_tiles.contains(it.key()) && !m_failedKeys.contains(it.key()))
            batch.append(it.value());
    }
    // This ends the cycle of batches once all requested tiles are stored or failed.
    if (batch.isEmpty())
        return;
    m_batchRunning = true;
    m_batchGeneration = m_generation;
    // Each batch gets a new flag, because the previous one may already be set.
    m_batchCancel = std::make_shared<std::atomic<bool>>(false);
    m_inFlightKeys.clear();
    for (const TileRequest& request : std::as_const(batch))
        m_inFlightKeys.insert(request.key);
    m_batchWatcher.setFuture(QtConcurrent::run(&tilePool(), readBatch, m_source, m_batchCancel, batch));
}

void RasterTileCache::storeTile(quint64 key, const QImage& image)
{
    // QCache's insert rule: a tile above the budget drops the entry; else the least recently used tiles make room.
    const int cost = int((image.sizeInBytes() + 1023) / 1024);
    // The cache takes ownership of the new QImage and deletes it on eviction. The cost rounds up,
    // so even a tiny tile costs 1.
    m_tiles.insert(key, new QImage(image), cost);
}

void RasterTileCache::onBatchFinished()
{
    m_batchRunning = false;
    if (m_batchGeneration == m_generation && m_batchCancel && !m_batchCancel->load()) {
        const QList<Tile> tiles = m_batchWatcher.result();
        for (const Tile& tile : tiles) {
            if (tile.image.isNull()) {
                // A failed key is not tried again until setSource clears the set, and readFailed
                // is sent once per source.
                m_failedKeys.insert(tile.key);
                if (!m_failureReported) {
                    m_failureReported = true;
                    emit readFailed();
                }
            } else {
                storeTile(tile.key, tile.image);
            }
        }
    }
    m_inFlightKeys.clear();
    m_loader->setTilesPending(missingTileCount() > 0);
    emit updated();
    // Started even after a rejected batch, as the current view or a new source may be waiting;
    // startBatch returns if there is nothing to do.
    m_batchTimer.start();
}

void RasterTileCache::onResidentChanged(ResidentState state, int percent)
{
    if (state == ResidentState::Resident) {
        // A batch still running must not put tiles back into the emptied cache, so its result is
        // cancelled too.
        if (m_batchCancel)
            m_batchCancel->store(true);
        m_tiles.clear();
        m_requests.clear();
        m_batchTimer.stop();
        emit updated();
    }
    emit residentStatusChanged(state, percent);
}

}  // namespace zoravi

#include "moc_raster_tile_cache.cpp"
