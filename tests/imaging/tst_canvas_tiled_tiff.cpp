// End to end on a real 20,000 x 20,000 TIFF (tiled, deflate, made cheaply by repeating one encoded tile): the
// canvas shows a small preview, the block source serves detail tiles at 100 %, the resident load is refused for
// lack of memory, and while the view wanders over more tiles than the budget holds the cache stays within it.
// Opening another file cancels the reduced levels still being made for a huge CMYK file shown before.
#include "canvas_fixtures.h"
#include "fake_raster_source.h"
#include "imaging/image_preview_controller.h"
#include "imaging/raster_tile_cache.h"
#include "imaging/tiff_block_source.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tiff_writer.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Pixel (x, y) of the file is (x % 256, y % 256, 77): one 256 x 256 tile repeated.
void fillPositions(int, int y, uint8_t* row, qsizetype size)
{
    for (qsizetype i = 0; i + 2 < size; i += 3) {
        row[i] = uint8_t((i / 3) % 256);
        row[i + 1] = uint8_t(y % 256);
        row[i + 2] = 77;
    }
}

// Waits batch by batch until the tiles of the last paint pass are all stored, however slow the reads are; only a
// batch that never ends (a minute without one) gives up.
bool allTilesArrive(RasterTileCache* cache)
{
    QSignalSpy arrived(cache, &RasterTileCache::updated);
    while (cache->missingTileCount() > 0) {
        if (!arrived.wait(zoravi::test::HangGuardMs))
            return false;
    }
    return true;
}

// The shown value is the expected coordinate's, give or take one pixel.
bool showsCoordinate(int value, double coordinate)
{
    const int expected = int(std::floor(coordinate)) % 256;
    const int distance = std::abs(value - expected);
    return distance <= 1 || distance >= 255;
}

}  // namespace

class CanvasTiledTiffTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;

private slots:

    void tilesOfAHugeTiff()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("huge.tif"));
        TiffFixture fixture;
        fixture.width = 20000;
        fixture.height = 20000;
        fixture.tileSize = QSize(256, 256);
        fixture.compression = COMPRESSION_ADOBE_DEFLATE;
        fixture.repeatFirstBlock = true;
        QCOMPARE(writeTiff(path, fixture, fillPositions), QString());
        QSize size;
        std::shared_ptr<RasterSource> tiff = openTiffBlockSource(path, &size, nullptr);
        QVERIFY(tiff);
        QCOMPARE(size, QSize(20000, 20000));
        auto source = std::make_shared<CountingSource>(tiff);

        // 1 GiB free: no budget for a resident raster, so every detail comes from tiles.
        QTemporaryFile meminfo;
        QVERIFY(meminfo.open());
        meminfo.write("MemTotal: 8388608 kB\nMemAvailable: 1048576 kB\nSwapFree: 0 kB\n");
        meminfo.close();
        ScopedEnv memory("ZORAVI_MEMINFO", QFile::encodeName(meminfo.fileName()));

        Canvas canvas;
        showCanvas(canvas, QSize(1600, 1200));
        QSignalSpy status(&canvas, &Canvas::fullImageStatusChanged);
        QSignalSpy failed(&canvas, &Canvas::detailReadFailed);
        canvas.setImage(solidImage(QSize(2000, 2000), Qt::gray));
        canvas.setRasterSource(source);
        QTRY_VERIFY(!status.isEmpty() && status.last().at(0).value<ResidentState>() == ResidentState::OverBudget);
        canvas.showActualPixels();
        QCOMPARE(canvas.zoomPercent(), 100);
        RasterTileCache* cache = canvas.paintState().tileCache;

        const QList<QPointF> centres { { 1000, 1000 }, { 137, 211 }, { 1900, 80 }, { 640, 1555 }, { 300, 300 },
                                       { 1234, 567 }, { 1800, 1800 }, { 90, 1930 }, { 990, 70 }, { 1500, 1200 },
                                       { 420, 870 }, { 1111, 1777 } };
        // Every centre keeps the 160 x 120 preview pixels of the view inside the image.
        for (const QPointF& centre : centres) {
            canvas.centerOn(centre);
            canvas.viewport()->repaint();
            QVERIFY(allTilesArrive(cache));
            QVERIFY(cache->storedTileCost() <= 98304);
            const QImage grab = grabViewport(canvas);
            for (const QPoint& v : { QPoint(5, 5), QPoint(800, 600), QPoint(1590, 1190) }) {
                const QPointF s = canvas.mapToScene(QPoint(v)) * 10;
                const QRgb pixel = grab.pixel(v);
                QVERIFY2(qBlue(pixel) == 77 && showsCoordinate(qRed(pixel), s.x())
                             && showsCoordinate(qGreen(pixel), s.y()),
                         qPrintable(QStringLiteral("viewport %1,%2 source %3,%4 shows %5")
                                        .arg(v.x()).arg(v.y()).arg(s.x()).arg(s.y()).arg(pixel, 8, 16)));
            }
        }
        // More tiles were needed than the budget holds, and none failed.
        QVERIFY(source->readCount() > 128);
        QCOMPARE(source->failedCount(), 0);
        QCOMPARE(failed.size(), 0);
    }

    void openingAnotherFileCancelsTheLevels()
    {
        QTemporaryDir dir;
        // Wide enough that half its size still holds the 2,560 px preview: its levels are made after the preview.
        const QString huge = dir.filePath(QStringLiteral("huge cmyk.tif"));
        TiffFixture fixture;
        fixture.width = 5200;
        fixture.height = 3000;
        fixture.samplesPerPixel = 4;
        fixture.photometric = PHOTOMETRIC_SEPARATED;
        fixture.iccProfile = ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        fixture.compression = COMPRESSION_LZW;
        fixture.rowsPerStrip = 128;
        QCOMPARE(writeTiff(huge, fixture, [](int, int y, uint8_t* row, qsizetype size) {
                     for (qsizetype i = 0; i < size; ++i)
                         row[i] = uint8_t((i / 4 + y) % 200);
                 }),
                 QString());
        const QString other = dir.filePath(QStringLiteral("other.tif"));
        TiffFixture small;
        small.width = 64;
        small.height = 48;
        QCOMPARE(writeTiff(other, small, fillPositions), QString());

        struct Events {
            std::mutex mutex;
            std::vector<ReducedLevelsEvent> seen;
            bool cancelledAtStart = false;
        };
        const auto events = std::make_shared<Events>();
        // The build waits as it starts until it is cancelled, however long the second file takes to open.
        setReducedLevelsHookForTesting([events, huge](ReducedLevelsEvent event, const QString& path,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
            if (path != huge)
                return;
            if (event == ReducedLevelsEvent::Starting) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangGuardMs);
                while (!cancel->load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::lock_guard lock(events->mutex);
            events->seen.push_back(event);
            if (event == ReducedLevelsEvent::Starting)
                events->cancelledAtStart = cancel->load();
        });
        const auto removeHook = qScopeGuard([] { setReducedLevelsHookForTesting({}); });
        const auto seen = [&] {
            const std::lock_guard lock(events->mutex);
            return events->seen;
        };

        Canvas canvas;
        showCanvas(canvas, QSize(800, 600));
        ImagePreviewController controller(&canvas, nullptr, &canvas);
        QSignalSpy shown(&controller, &ImagePreviewController::changed);
        controller.open(huge);
        QTRY_VERIFY(shown.size() == 1 && !controller.isReading());
        QCOMPARE(canvas.paintState().tileCache->sourceSize(), QSize(5200, 3000));
        controller.open(other);
        QTRY_VERIFY(shown.size() == 2 && !controller.isReading());
        QTRY_COMPARE(seen(), (std::vector { ReducedLevelsEvent::Starting, ReducedLevelsEvent::Dropped }));
        const std::lock_guard lock(events->mutex);
        QVERIFY(events->cancelledAtStart);
    }
};

ZORAVI_TEST_MAIN(CanvasTiledTiffTest)
#include "tst_canvas_tiled_tiff.moc"
