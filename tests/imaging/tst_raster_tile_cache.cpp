// The raster tile cache against a fake source that counts, blocks and fails reads: pyramid levels and clipped
// tiles, painting only what is stored, the request cap and the tile budget, failures reported once, stale and
// abandoned batches, and painting from the resident raster.
#include "fake_raster_source.h"
#include "imaging/raster_tile_cache.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// One paint pass as the canvas makes it.
void pass(RasterTileCache& cache, const QRectF& sourceRect, double scale, QImage* into = nullptr)
{
    QImage scratch(8, 8, QImage::Format_ARGB32_Premultiplied);
    QImage& target = into ? *into : scratch;
    QPainter painter(&target);
    cache.clearRequests();
    cache.paint(&painter, QRectF(QPointF(0, 0), QSizeF(target.size())), sourceRect, scale);
    cache.scheduleReads();
}

// Repeats the pass until nothing it needs is missing. Each round waits for the next batch to end, however slow
// the reads are; only a batch that never ends (a minute without one) gives up.
bool settle(RasterTileCache& cache, const QRectF& sourceRect, double scale)
{
    QSignalSpy updated(&cache, &RasterTileCache::updated);
    for (;;) {
        pass(cache, sourceRect, scale);
        if (cache.missingTileCount() == 0)
            return true;
        if (!updated.wait(zoravi::test::HangGuardMs))
            return false;
    }
}

}  // namespace

class RasterTileCacheTest : public QObject {
    Q_OBJECT

private slots:

    void levelFollowsTheScale_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("level");
        QTest::newRow("4.0") << 4.0 << 0;
        QTest::newRow("1.0") << 1.0 << 0;
        QTest::newRow("0.51") << 0.51 << 0;
        QTest::newRow("0.5") << 0.5 << 1;
        QTest::newRow("0.3") << 0.3 << 1;
        QTest::newRow("0.25") << 0.25 << 2;
        QTest::newRow("1/256") << 1.0 / 256 << 8;
        QTest::newRow("1/1000") << 0.001 << 8;
    }
    void levelFollowsTheScale()
    {
        QFETCH(double, scale);
        QFETCH(int, level);
        auto source = std::make_shared<FakeRasterSource>(QSize(300000, 300000));
        RasterTileCache cache;
        cache.setSource(source, false);
        pass(cache, QRectF(10, 10, 50, 50), scale);
        QTRY_VERIFY(source->readCount() >= 1);
        const RecordedRead read = source->reads().first();
        // One tile at the origin: 512 << level source pixels a side, always rendered at 512 x 512.
        QCOMPARE(read.region, QRect(0, 0, 512 << level, 512 << level));
        QCOMPARE(read.output, QSize(512, 512));
    }

    void clippedTilesAtTheImageEdges()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(1000, 700));
        RasterTileCache cache;
        cache.setSource(source, false);
        QVERIFY(settle(cache, QRectF(0, 0, 1000, 700), 1.0));
        QList<QRect> regions;
        for (const RecordedRead& read : source->reads()) {
            regions.append(read.region);
            QCOMPARE(read.output, read.region.size());
        }
        std::sort(regions.begin(), regions.end(), [](const QRect& a, const QRect& b) {
            return std::pair(a.y(), a.x()) < std::pair(b.y(), b.x());
        });
        QCOMPARE(regions, (QList<QRect> { QRect(0, 0, 512, 512), QRect(512, 0, 488, 512), QRect(0, 512, 512, 188),
                                          QRect(512, 512, 488, 188) }));

        // Level 1: one tile, at half the resolution.
        auto coarse = std::make_shared<FakeRasterSource>(QSize(1000, 700));
        cache.setSource(coarse, false);
        QVERIFY(settle(cache, QRectF(0, 0, 1000, 700), 0.4));
        QCOMPARE(coarse->readCount(), 1);
        QCOMPARE(coarse->reads().first().output, QSize(500, 350));
    }

    void paintsWhatIsStoredAndRepaintsOnArrival()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(4000, 3000));
        RasterTileCache cache;
        QSignalSpy updated(&cache, &RasterTileCache::updated);
        cache.setSource(source, false);
        const QRectF area(1000, 600, 200, 100);
        QImage image(400, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        pass(cache, area, 2.0, &image);
        QCOMPARE(image.pixel(5, 5), qRgba(0, 0, 0, 0));  // nothing stored yet: the preview below shows
        QVERIFY(cache.missingTileCount() > 0);
        QVERIFY(!updated.isEmpty() || updated.wait(zoravi::test::HangGuardMs));
        QVERIFY(settle(cache, area, 2.0));
        pass(cache, area, 2.0, &image);
        for (const QPoint& p : { QPoint(1, 1), QPoint(201, 101), QPoint(398, 198) }) {
            const int sx = int(area.x() + p.x() / 2.0);
            const int sy = int(area.y() + p.y() / 2.0);
            QCOMPARE(image.pixel(p), source->colorAt(sx, sy));
        }
        QCOMPARE(cache.sourceSize(), QSize(4000, 3000));
        cache.setSource(nullptr, false);
        QCOMPARE(cache.sourceSize(), QSize(-1, -1));
    }

    void requestCapAndTileBudget()
    {
        // 20 x 20 tiles needed at once: only the first 128 are read, and they fill the budget exactly.
        auto source = std::make_shared<FakeRasterSource>(QSize(10240, 10240));
        RasterTileCache cache;
        cache.setSource(source, false);
        const QRectF everything(0, 0, 10240, 10240);
        QVERIFY(settle(cache, everything, 1.0));
        QCOMPARE(source->readCount(), 128);
        QCOMPARE(cache.storedTileCost(), 128 * 768);
        QTest::qWait(100);
        QCOMPARE(source->readCount(), 128);  // satisfied passes start no more reads

        // Another view of 128 tiles: the least recently used make room, the budget holds.
        QVERIFY(settle(cache, QRectF(0, 5120, 10240, 5120), 1.0));
        QVERIFY(cache.storedTileCost() <= 98304);
        QVERIFY(source->readCount() > 128);
    }

    void failuresAreReportedOnceAndNotRetried()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(2048, 1024));
        source->setFailing(true);
        RasterTileCache cache;
        QSignalSpy failed(&cache, &RasterTileCache::readFailed);
        cache.setSource(source, false);
        QVERIFY(settle(cache, QRectF(0, 0, 2048, 1024), 1.0));
        QCOMPARE(source->readCount(), 8);
        QCOMPARE(failed.size(), 1);
        pass(cache, QRectF(0, 0, 2048, 1024), 1.0);
        QTest::qWait(100);
        QCOMPARE(source->readCount(), 8);
        QCOMPARE(failed.size(), 1);
    }

    void staleBatchesAreDropped()
    {
        auto old = std::make_shared<FakeRasterSource>(QSize(2048, 2048), QImage::Format_RGB888, 10);
        old->closeGate();
        RasterTileCache cache;
        QSignalSpy failed(&cache, &RasterTileCache::readFailed);
        cache.setSource(old, false);
        pass(cache, QRectF(0, 0, 1024, 1024), 1.0);
        QTRY_VERIFY(old->readCount() >= 1);

        // A new source while the old batch reads: the batch is cancelled, and nothing of it is stored or failed.
        auto fresh = std::make_shared<FakeRasterSource>(QSize(2048, 2048), QImage::Format_RGB888, 200);
        cache.setSource(fresh, false);
        old->openGate();
        QVERIFY(settle(cache, QRectF(0, 0, 1024, 1024), 1.0));
        QImage painted(64, 64, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        pass(cache, QRectF(0, 0, 64, 64), 1.0, &painted);
        QCOMPARE(qBlue(painted.pixel(10, 10)), 200);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(old->readCount(), 1);
    }

    void batchAbandonedWhenTheViewMovesAway()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(20480, 20480));
        source->closeGate();
        RasterTileCache cache;
        cache.setSource(source, false);
        pass(cache, QRectF(0, 0, 1024, 1024), 1.0);
        QTRY_VERIFY(source->readCount() >= 1);
        // The view leaves all four tiles of the running batch: it stops after its current read.
        const QRectF elsewhere(15000, 15000, 512, 512);
        pass(cache, elsewhere, 1.0);
        source->openGate();
        QVERIFY(settle(cache, elsewhere, 1.0));
        const QList<RecordedRead> reads = source->reads();
        QVERIFY(reads.size() <= 1 + 4);
        QVERIFY(!reads.first().region.intersects(elsewhere.toRect()));
        for (qsizetype i = 1; i < reads.size(); ++i)
            QVERIFY(reads.at(i).region.intersects(elsewhere.toRect()));
    }

    void residentRasterReplacesTiles()
    {
        QTemporaryFile meminfo;
        QVERIFY(meminfo.open());
        meminfo.write("MemTotal: 33554432 kB\nMemAvailable: 20971520 kB\nSwapFree: 0 kB\n");
        meminfo.close();
        ScopedEnv memory("ZORAVI_MEMINFO", QFile::encodeName(meminfo.fileName()));

        auto source = std::make_shared<FakeRasterSource>(QSize(1500, 900));
        RasterTileCache cache;
        QSignalSpy resident(&cache, &RasterTileCache::residentStatusChanged);
        cache.setSource(source, true);
        QTRY_VERIFY(!resident.isEmpty()
                    && resident.last().at(0).value<ResidentState>() == ResidentState::Resident);
        QCOMPARE(resident.last().at(1).toInt(), 100);
        const int readsWhenResident = source->readCount();

        QImage image(300, 180, QImage::Format_ARGB32_Premultiplied);
        pass(cache, QRectF(600, 300, 150, 90), 2.0, &image);
        QCOMPARE(cache.missingTileCount(), 0);
        QCOMPARE(image.pixel(101, 61), source->colorAt(650, 330));
        QTest::qWait(100);
        QCOMPARE(source->readCount(), readsWhenResident);  // no tile is read while the raster is resident

        cache.setSource(nullptr, false);  // back to tiles: the loader reports idle
        QCOMPARE(resident.last().at(0).value<ResidentState>(), ResidentState::Idle);
    }
};

ZORAVI_TEST_MAIN(RasterTileCacheTest)
#include "tst_raster_tile_cache.moc"
