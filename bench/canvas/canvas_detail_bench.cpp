// Canvas detail on a 40,000 x 30,000 CMYK TIFF with an embedded profile (LZW in 64-row strips, or uncompressed):
// the time from each zoom step to complete detail in a 1600 x 1000 viewport (against vips crop + resize of the
// same visible region), tile reads per second while panning at 100 %, the resident load in MB/s against reading
// the file (cat) and decoding it (vips avg), and the longest stall of the GUI event loop during our own work
// (peers run outside those windows), next to the stall of an idle event loop on this machine.
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/canvas.h"
#include "imaging/raster_tile_cache.h"
#include "imaging/resident_raster_loader.h"
#include "imaging/tiff_block_source.h"
#include "support/counting_raster_source.h"
#include "support/tiff_writer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

// Gaps between the ticks of a 1 ms GUI timer: how long the event loop was kept from running.
class StallMeter : public QObject {
public:
    // Each tick stores the time since the tick before it, so a blocked loop shows up as one long
    // gap rather than as lost ticks. The precise timer type matters here: a coarse one may shift
    // its own ticks, and that would look like a stall.
    StallMeter()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_gaps.push_back((now - m_last) / 1e6);
            m_last = now;
        });
    }
    // Starting again after a stop keeps the gaps already recorded. Only the clock and the last
    // tick are reset, so the pause between two windows is not counted as a stall, and one meter
    // can cover zooming and panning together.
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    // A gap is stored only when the next tick is delivered. In the zoom and pan runs, the idle
    // time at the end of waitForDetail lets that tick arrive before the meter stops.
    void stop() { m_timer.stop(); }
    // Longest gap and the 99th percentile, in ms.
    std::pair<double, double> result() const
    {
        // Sorting a copy leaves the recorded gaps in the order they came, so the meter can be
        // started again after a result was read.
        std::vector<double> gaps = m_gaps;
        if (gaps.empty())
            return { 0, 0 };
        std::sort(gaps.begin(), gaps.end());
        // The index rounds down: of 200 gaps it is 199 * 0.99 = 197.01, so element 197, with two
        // gaps above it. A single gap gives index 0 and is both results.
        return { gaps.back(), gaps[size_t(double(gaps.size() - 1) * 0.99)] };
    }
    void print(const QString& what) const
    {
        const auto [longest, p99] = result();
        reportValue(QStringLiteral("GUI event-loop stall %1: longest").arg(what), longest, QStringLiteral("ms"));
        reportValue(QStringLiteral("  99th percentile gap"), p99, QStringLiteral("ms"));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<double> m_gaps;
};

// The canvas, with the duration of each of its viewport paints.
class TimedCanvas : public Canvas {
public:
    // The size of this list also serves as a paint counter: waitForDetail compares it with the
    // size taken before a change.
    std::vector<double> paints;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QElapsedTimer clock;
        clock.start();
        Canvas::paintEvent(event);
        // Added after the base class has painted, so a larger list means a finished paint, not one
        // that has just begun.
        paints.push_back(clock.nsecsElapsed() / 1e6);
    }
};

// One measurement has no spread, so it stands for minimum, median and maximum alike.
Timing single(double ms)
{
    return { ms, ms, ms, 0 };
}

// An empty list gives a default Timing instead of reading past the end, which happens when no zoom
// step needed a detail pass. For an even count the median is the upper of the two middle values:
// the third of four.
Timing summary(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Timing timing;
    if (samples.empty())
        return timing;
    timing.minMs = samples.front();
    timing.maxMs = samples.back();
    timing.medianMs = samples[samples.size() / 2];
    return timing;
}

// Runs the event loop until a paint after the change (which schedules its own repaint) left nothing missing,
// then lets it idle a moment so that the harness never keeps the loop busy between two steps.
bool waitForDetail(TimedCanvas& canvas, size_t paintsBefore, int timeoutMs = 600000)
{
    // The canvas must already have its raster source, since the wait reads the tile cache on every
    // turn.
    RasterTileCache* cache = canvas.paintState().tileCache;
    QElapsedTimer clock;
    clock.start();
    // Both conditions are needed. Right after a change the missing count may still be the 0 of the
    // previous view, and without the paint count the wait would end before the new view had asked
    // for its tiles.
    while (canvas.paints.size() == paintsBefore || cache->missingTileCount() > 0) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    // The idle time is counted from here, 30,000,000 ns or 30 ms. zoomAndPan subtracts the same 30
    // ms from each step, so the two numbers must change together.
    const qint64 done = clock.nsecsElapsed();
    while (clock.nsecsElapsed() - done < 30000000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return true;
}

// The vips peer: the visible source region cropped, then scaled to the screen's size.
std::optional<Timing> peerRegion(const QString& folder, const QString& path, const QRect& region, double scale)
{
    const QString crop = folder + QStringLiteral("/crop.v");
    std::optional<Timing> cropped = timePeer(1, findTool(QStringLiteral("vips")),
                                             { QStringLiteral("crop"), path, crop, QString::number(region.x()),
                                               QString::number(region.y()), QString::number(region.width()),
                                               QString::number(region.height()) });
    // At full scale the crop already has the screen's pixels and no resize is due. A failed crop
    // also leaves here, as an empty result.
    if (!cropped || scale >= 1.0)
        return cropped;
    const auto resized = timePeer(1, findTool(QStringLiteral("vips")),
                                  { QStringLiteral("resize"), crop, folder + QStringLiteral("/view.v"),
                                    QString::number(scale) });
    // The crop's time alone would make the peer look faster than it is, so a failed resize drops
    // the whole comparison.
    if (!resized)
        return std::nullopt;
    // The two commands run one after the other, so their times add up.
    cropped->minMs += resized->minMs;
    cropped->medianMs += resized->medianMs;
    cropped->maxMs += resized->maxMs;
    return cropped;
}

// Turns the viewport into source pixels, the unit vips crop expects. The scene is measured in
// preview pixels: with a 2560 px preview of a 40,000 px source the ratio is 15.625, and a 1600 px
// wide view at 100 % covers 102.4 scene units, or 1600 source pixels.
QRect visibleSource(Canvas& canvas)
{
    const QRectF scene = canvas.mapToScene(canvas.viewport()->rect()).boundingRect();
    const double ratio = canvas.sourceScale();
    const QSize size = canvas.paintState().tileCache->sourceSize();
    // Rounding outwards keeps pixels that are only partly visible. The intersection cuts off what
    // lies beyond the image, as when the whole image is fitted into a viewport of another shape.
    return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect() & QRect(QPoint(0, 0), size);
}

// Pumps events with the same call as the measured loops, so a longer stall there comes from the
// work and not from the way the loop is run.
void idleBaseline()
{
    StallMeter stalls;
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    stalls.stop();
    stalls.print(QStringLiteral("of an idle event loop (3 s, this machine's noise)"));
}

// What the vips peer needs later to repeat a zoom step: the region in source pixels and the exact
// zoom as a fraction, where 1 is 100 %. The rounded percentage is for the label only.
struct LevelStep {
    int percent;
    double ms;
    QRect region;
    double zoom;
};

// Zooms from fit to 100 %, then pans at 100 %, waiting for complete detail after each change. A
// wait that times out ends the function without the remaining reports.
void zoomAndPan(const QString& folder, const QString& path)
{
    // 1 GiB free: no resident raster, every detail comes from tiles.
    QTemporaryFile meminfo;
    if (!meminfo.open())
        return;
    meminfo.write("MemTotal: 8388608 kB\nMemAvailable: 1048576 kB\nSwapFree: 0 kB\n");
    // Closing writes the buffered text out so that it can be read through the path. The file
    // itself stays until the object is destroyed at the end of the function.
    meminfo.close();
    qputenv("ZORAVI_MEMINFO", QFile::encodeName(meminfo.fileName()));

    auto source = std::make_shared<test::CountingSource>(openTiffBlockSource(path, nullptr, nullptr));
    const QSize sourceSize = source->size();
    // For 40,000 x 30,000 this gives 2560 x 1920. The preview's content does not matter, so a
    // plain grey image stands in for it, while the source supplies the detail.
    const QSize previewSize = sourceSize.scaled(2560, 2560, Qt::KeepAspectRatio);
    QImage preview(previewSize, QImage::Format_RGBA8888);
    preview.fill(Qt::gray);
    TimedCanvas canvas;
    canvas.setFrameShape(QFrame::NoFrame);
    canvas.resize(1600, 1000);
    canvas.show();
    canvas.setImage(preview);
    canvas.setRasterSource(source);
    // Lets the window's first events pass before the meter starts, so that setting it up is not
    // counted as a stall.
    QApplication::processEvents();

    StallMeter stalls;
    stalls.start();
    std::vector<double> steps;
    std::vector<LevelStep> levelChanges;
    int tilesBefore = 0;
    // The margin below 1 keeps a rounding error in the zoom factor from causing one more step past
    // 100 %.
    while (canvas.relativeZoom() < 0.999) {
        QElapsedTimer step;
        step.start();
        // Taken before the zoom, so that even a paint made inside zoomStep counts as new.
        const size_t paintsBefore = canvas.paints.size();
        canvas.zoomStep(1);
        if (!waitForDetail(canvas, paintsBefore))
            return;
        const double ms = step.nsecsElapsed() / 1e6 - 30;
        const int tiles = source->deliveredCount() - tilesBefore;
        // Moved forward before the branch below, so that tiles delivered during a skipped step are
        // not charged to the next one.
        tilesBefore = source->deliveredCount();
        // These steps are printed but kept out of the samples, as they would pull the time to
        // complete detail down.
        if (canvas.paintState().viewScale <= 1.0) {
            std::printf("  zoom %5.1f %%: no detail pass, %.1f ms\n", canvas.relativeZoom() * 100, ms);
            continue;
        }
        std::printf("  zoom %5.1f %%: %.1f ms, %d new tiles\n", canvas.relativeZoom() * 100, ms, tiles);
        steps.push_back(ms);
        // A step that brought no new tiles was served from those already held, so it gets no peer.
        // The region has to be taken now, because the next step changes the view.
        if (tiles > 0)
            levelChanges.push_back({ qRound(canvas.relativeZoom() * 100), ms, visibleSource(canvas),
                                     canvas.relativeZoom() });
    }
    // Stopped before the reports, so that printing does not count as a stall.
    stalls.stop();
    report(QStringLiteral("zoom step to complete detail, every step from fit to 100 % (%1 steps)").arg(steps.size()),
           summary(steps));
    report(QStringLiteral("canvas viewport paints while zooming (1600 x 1000, %1 paints)").arg(canvas.paints.size()),
           summary(canvas.paints));

    // Panning at 100 %: a sweep of views across the image.
    const int panBefore = source->deliveredCount();
    // The source's counters run on from the zooming; the starting values make the figures below
    // those of the pan alone.
    const qint64 readBefore = source->readNanoseconds();
    const qint64 bytesBefore = source->outputBytes();
    stalls.start();
    QElapsedTimer pan;
    pan.start();
    for (int i = 0; i < 12; ++i) {
        const size_t paintsBefore = canvas.paints.size();
        // The centre moves from 10 % to 87 % of the width and from 15 % to 81 % of the height. On
        // the default image one move is 2800 x 1800 source pixels, more than the 1600 x 1000
        // viewport, so no view overlaps the one before it.
        canvas.centerOn(QPointF(previewSize.width() * (0.1 + 0.07 * i), previewSize.height() * (0.15 + 0.06 * i)));
        if (!waitForDetail(canvas, paintsBefore))
            return;
    }
    const double panSeconds = pan.nsecsElapsed() / 1e9;
    stalls.stop();
    report(QStringLiteral("canvas viewport paints, zooming and panning (%1 paints)").arg(canvas.paints.size()),
           summary(canvas.paints));
    const int panTiles = source->deliveredCount() - panBefore;
    reportValue(QStringLiteral("tile reads while panning at 100 % (%1 tiles of 512 px)").arg(panTiles),
                panTiles / panSeconds, QStringLiteral("tiles/s"));
    // The lower bound of 1 avoids a division by zero when the pan brought no tiles.
    reportValue(QStringLiteral("  time inside the source's read per tile"),
                (source->readNanoseconds() - readBefore) / 1e6 / std::max(1, panTiles), QStringLiteral("ms"));
    reportValue(QStringLiteral("  tile output"), (source->outputBytes() - bytesBefore) / 1e6 / panSeconds,
                QStringLiteral("MB/s"));
    stalls.print(QStringLiteral("while zooming and panning"));
    // The resident load runs later in the same process and asks for the memory status, so it must
    // not meet the figures made up for this part.
    qunsetenv("ZORAVI_MEMINFO");

    // The peer renders the same visible regions, after our own measurements.
    for (const LevelStep& step : levelChanges) {
        report(QStringLiteral("zoom step to complete detail at %1 % (new tile level)").arg(step.percent),
               single(step.ms), peerRegion(folder, path, step.region, step.zoom), QStringLiteral("vips crop+resize"));
    }
}

// The source's own speed for the tiles the cache asks for, read one after another on this thread.
void directReads(const QString& path)
{
    auto source = openTiffBlockSource(path, nullptr, nullptr);
    const QSize size = source->size();
    for (int level : { 0, 3 }) {
        // Side of the source square behind one tile: 512 px at level 0 and 4096 px at level 3,
        // both delivered as 512 x 512.
        const int span = 512 << level;
        std::vector<double> samples;
        for (int i = 0; i < 12; ++i) {
            const int columns = size.width() / span;
            const int rows = size.height() / span;
            // Steps of 7 columns and 5 rows scatter the reads instead of following the file's
            // order. At level 3 the default image has 9 x 7 whole tiles, so i = 1 reads at (28672,
            // 20480). Counting whole tiles only keeps each region inside the image.
            const QRect region(QPoint((i * 7 % columns) * span, (i * 5 % rows) * span), QSize(span, span));
            QElapsedTimer clock;
            clock.start();
            const QImage tile = source->read(region, QSize(512, 512), nullptr);
            samples.push_back(clock.nsecsElapsed() / 1e6);
            if (tile.isNull())
                std::printf("read of %d,%d failed\n", region.x(), region.y());
        }
        report(QStringLiteral("one 512 px tile read straight from the source, level %1").arg(level), summary(samples));
    }
}

// Loads the raster once through the loader while pumping the event loop, then runs the peers after
// the stall meter has stopped.
void residentLoad(const QString& path)
{
    auto source = openTiffBlockSource(path, nullptr, nullptr);
    const QSize size = source->size();
    // Three bytes per pixel, with each row rounded up to a multiple of 4: a 5 px row has 15 bytes
    // and takes 16. The default image comes to 120,000 x 30,000 bytes, or 3600 MB.
    const double rasterMb = double((3 * qint64(size.width()) + 3) / 4 * 4) * size.height() / 1e6;
    const double fileMb = QFileInfo(path).size() / 1e6;
    ResidentRasterLoader loader(nullptr, queryMemoryStatus);
    // Printed before the load, so that a run ending in another state can be compared with the
    // memory there was.
    std::printf("resident budget now: %.0f MB for a raster of %.0f MB\n", residentBudget(queryMemoryStatus()) / 1e6,
                rasterMb);
    ResidentState state = ResidentState::Idle;
    QObject::connect(&loader, &ResidentRasterLoader::changed, [&state](ResidentState s, int) { state = s; });
    StallMeter stalls;
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    loader.setSource(source);
    // Idle counts as still waiting, because it is also the value from before the loader's first
    // report.
    while (state == ResidentState::Loading || state == ResidentState::Idle)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double seconds = clock.nsecsElapsed() / 1e9;
    stalls.stop();
    // Any other final state has no complete raster behind it, so its time would not be comparable
    // and the peers are not run.
    if (state != ResidentState::Resident) {
        std::printf("resident load ended in state %d\n", int(state));
        return;
    }
    // Replacing the source retires the raster on the resident thread: the GUI thread only hands it over.
    QElapsedTimer retire;
    retire.start();
    loader.setSource(nullptr);
    const double retireMs = retire.nsecsElapsed() / 1e6;

    const auto cat = timePeer(1, findTool(QStringLiteral("cat")), { path });
    report(QStringLiteral("resident load of the whole raster (%1 MB file)").arg(qRound(fileMb)), single(seconds * 1000),
           cat, QStringLiteral("cat (read only)"));
    // An average needs every pixel, which makes vips decode the whole file without writing an
    // image.
    const auto vips = timePeer(1, findTool(QStringLiteral("vips")), { QStringLiteral("avg"), path });
    report(QStringLiteral("resident load against a full decode"), single(seconds * 1000), vips,
           QStringLiteral("vips avg (decode, no colour transform)"));
    // The file rate can be set beside cat, while the raster rate tells how fast pixels are
    // produced; with a compressed file the two differ widely.
    reportValue(QStringLiteral("  resident load, file bytes"), fileMb / seconds, QStringLiteral("MB/s"));
    reportValue(QStringLiteral("  resident load, RGB raster bytes"), rasterMb / seconds, QStringLiteral("MB/s"));
    if (cat)
        reportValue(QStringLiteral("  cat, file bytes"), fileMb / (cat->medianMs / 1000), QStringLiteral("MB/s"));
    stalls.print(QStringLiteral("during the resident load"));
    reportValue(QStringLiteral("GUI time to let go of the resident raster"), retireMs, QStringLiteral("ms"));
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform plugin when it is constructed. A
    // platform chosen by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int width = intFromArguments(argc, argv, "--width", 40000);
    const int height = intFromArguments(argc, argv, "--height", 30000);
    const QString layout = stringFromArguments(argc, argv, "--layout", QStringLiteral("lzw"));
    // Parts are found by searching this text, so their order in it does not matter. The direct
    // reads run only when "reads" is named.
    const QString parts = stringFromArguments(argc, argv, "--parts", QStringLiteral("zoom,resident"));
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    const QString path = folder.filePath(QStringLiteral("huge-cmyk.tif"));
    test::TiffFixture f;
    f.width = width;
    f.height = height;
    // Separated with four samples per pixel is how TIFF marks CMYK.
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    f.rowsPerStrip = 64;
    QElapsedTimer writing;
    writing.start();
    QString error;
    if (layout == QLatin1String("uncompressed")) {
        // Uncompressed strips as a sparse file: no decoding, the renderer's own cost (its pixels read as white).
        error = test::writeSparseTiff(path, f);
    } else {
        f.compression = COMPRESSION_LZW;
        f.repeatFirstBlock = true;
        error = test::writeTiff(path, f, [](int, int y, uint8_t* row, qsizetype size) {
            fillSwatches(y, row, size, 4);
        });
    }
    // The writers return their error as text, and an empty string means the file was written.
    if (!error.isEmpty()) {
        std::printf("cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    std::printf("wrote %dx%d CMYK TIFF, %s, 64-row strips (%lld MB) in %.1f s\n", width, height, qPrintable(layout),
                QFileInfo(path).size() / 1000000, writing.elapsed() / 1000.0);
    // Measured before any of the parts, so the noise figure contains none of their work.
    idleBaseline();
    if (parts.contains(QLatin1String("reads")))
        directReads(path);
    if (parts.contains(QLatin1String("zoom")))
        zoomAndPan(folder.path(), path);
    if (parts.contains(QLatin1String("resident")))
        residentLoad(path);
    return 0;
}
