// True source detail for a magnified preview: square tiles on a nine-level pyramid, read in small batches on a
// shared two-thread pool for what the last paint pass needed, kept in a 96 MiB least-recently-used cache, and
// replaced by the whole raster once the resident loader has it in memory.
#pragma once

#include "imaging/raster_source.h"
#include "imaging/resident_raster_loader.h"

#include <QCache>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QRect>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <memory>

class QPainter;
class QRectF;

namespace zoravi {

class RasterTileCache : public QObject {
    Q_OBJECT

public:
    struct TileRequest {
        quint64 key = 0;
        QRect sourceRect;
        QSize outputSize;
    };
    struct Tile {
        quint64 key = 0;
        QImage image;  // null when the read failed or was cancelled
    };

    explicit RasterTileCache(QObject* parent = nullptr);
    ~RasterTileCache() override;

    // Shows a new source (empty: nothing); the resident loader gets it only when loadResident is true.
    void setSource(std::shared_ptr<RasterSource> source, bool loadResident);
    // (-1, -1) without a source.
    QSize sourceSize() const;

    // A paint pass: clearRequests, one paint per repeat cell, scheduleReads.
    void clearRequests();
    // target in the painter's coordinates, sourceRect in source pixels, scale in screen pixels per source pixel.
    void paint(QPainter* painter, const QRectF& target, const QRectF& sourceRect, double scale);
    void scheduleReads();

    // Tiles the last pass needed that are neither stored nor failed; 0 while the raster is resident.
    int missingTileCount() const;
    // Cost of the stored tiles in KiB (at most 98,304).
    int storedTileCost() const { return m_tiles.totalCost(); }

signals:
    void updated();
    void readFailed();
    void residentStatusChanged(zoravi::ResidentState state, int percent);

private:
    void startBatch();
    void onBatchFinished();
    void onResidentChanged(ResidentState state, int percent);
    bool isResident() const;
    void storeTile(quint64 key, const QImage& image);

    std::shared_ptr<RasterSource> m_source;
    ResidentRasterLoader* m_loader;
    QCache<quint64, QImage> m_tiles;
    QSet<quint64> m_failedKeys;
    QHash<quint64, TileRequest> m_requests;
    QSet<quint64> m_inFlightKeys;
    QFutureWatcher<QList<Tile>> m_batchWatcher;
    QTimer m_batchTimer;
    std::shared_ptr<std::atomic<bool>> m_batchCancel;
    quint64 m_generation = 0;
    quint64 m_batchGeneration = 0;
    bool m_batchRunning = false;
    bool m_failureReported = false;
};

}  // namespace zoravi
