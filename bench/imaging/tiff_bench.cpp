// TIFF engine benchmarks on photo-like continuous-tone CMYK LZW TIFFs with an embedded profile, made here (almost
// every pixel a different ink combination, so the colour cache cannot answer for the transform), in three layouts:
// libtiff's default strips (one row each at this width), 128-row strips as libvips writes them, and the same in 16
// bits. Every comparison runs ours and the peer run by run, alternating which goes first:
// - the CMYK -> sRGB transform on one thread: the tables alone (built once) and the colour transform as the renderer
//   uses it, beside Little CMS with cmsFLAGS_NOOPTIMIZE (what ran before, the same bits), tificc -c0 (the same
//   flags) and default tificc; wall and CPU time;
// - the first 2,560 px preview beside vipsthumbnail: time, CPU time and peak memory until the picture is back, and
//   the same until the reduced levels made after it (on a low-priority thread) are kept as well;
// - 512 px canvas tiles: full size cold (band not decoded) and warm (its band decoded), and reduced levels once
//   the pyramid exists, beside vips crop (+ resize), which decodes only the strips it needs but converts no colour;
//   with the median CPU time and page faults of our reads (all threads), which a loaded machine does not stretch as it
//   does wall time.
// Options: --runs N (default 3), --width W --height H (default 20,000 x 15,000; --quick: 4,000 x 3,000), --threads N
// (default: the machine's processors, at most eight), --fixtures LIST (of 1row,128row,128row16; default all),
// --fixture-dir DIR (the pictures are written there when missing and kept, so they can be made outside a measuring
// window), --parts LIST (some of transform,preview,tiles,levels,stages, comma separated; default all but stages,
// the parts of a cold tile on one thread; an empty list only writes the fixtures), --levels LIST (reduced levels
// measured, default 1,2,3,5), --pyramid-mib N (what the reduced levels kept after the first preview may take, instead of
// what this machine's memory allows: 96 keeps level 2 of a 20,000 x 15,000 image, not level 1).
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/cmyk_color_transform.h"
#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_parallel_render.h"
#include "platform/large_allocations.h"
#include "support/continuous_tone.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>
#include <functional>
#include <numeric>
#include <vector>

#include <lcms2.h>
#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

constexpr int generatedRows = 256;

// Rows of the continuous-tone picture, generated a band at a time on every processor: the writer asks row by row.
class ToneRows {
public:
    ToneRows(int width, int samples) : m_width(width), m_samples(samples) {}

    void fill(int y, uint8_t* row)
    {
        if (y < m_first || y >= m_first + generatedRows) {
            m_first = y - y % generatedRows;
            m_rows.resize(size_t(m_width) * m_samples * generatedRows);
            std::vector<int> indices(generatedRows);
            std::iota(indices.begin(), indices.end(), 0);
            QtConcurrent::blockingMap(indices, [this](int i) {
                test::fillContinuousTone(m_first + i, m_rows.data() + size_t(i) * m_width * m_samples, m_width,
                                         m_samples);
            });
        }
        std::memcpy(row, m_rows.data() + size_t(y - m_first) * m_width * m_samples, size_t(m_width) * m_samples);
    }

private:
    int m_width;
    int m_samples;
    int m_first = -generatedRows;
    std::vector<uint8_t> m_rows;
};

// rowsPerStrip 0: libtiff's default strips of about 8 KiB (one row each at this width).
test::TiffFixture cmykFixture(int width, int height, int rowsPerStrip = 0, int bits = 8)
{
    test::TiffFixture f;
    f.width = width;
    f.height = height;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.bitsPerSample = bits;
    f.rowsPerStrip = rowsPerStrip;
    f.compression = COMPRESSION_LZW;
    f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    return f;
}

bool writeContinuousTiff(const QString& path, const test::TiffFixture& f)
{
    QElapsedTimer writing;
    writing.start();
    ToneRows rows(f.width, f.samplesPerPixel);
    std::vector<uint8_t> tone(size_t(f.width) * size_t(f.samplesPerPixel));
    const QString error = test::writeTiff(path, f, [&](int, int y, uint8_t* row, qsizetype) {
        if (f.bitsPerSample == 8) {
            rows.fill(y, row);
            return;
        }
        // 16 bits: the same picture widened, as an 8-bit file saved again in 16 bits is.
        rows.fill(y, tone.data());
        auto* samples = reinterpret_cast<quint16*>(row);
        for (size_t i = 0; i < tone.size(); ++i)
            samples[i] = quint16(tone[i] * 257);
    });
    if (!error.isEmpty()) {
        std::printf("cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    std::printf("wrote %s: %dx%d, %lld MB, in %.1f s\n", qPrintable(QFileInfo(path).fileName()), f.width, f.height,
                QFileInfo(path).size() / 1000000, writing.elapsed() / 1000.0);
    return true;
}

using PeerTile = std::function<std::optional<Timing>(const QRect&, int)>;

// CPU time of this process (all threads) so far: a tile's wall time on a loaded machine says little of its work.
double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Page faults of this process (all threads) so far: fresh pages that a read writes cost more than their copying on
// a virtual machine, and their count does not move with the load.
long processPageFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Resident set of this process now, in MiB.
double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

void reportFaults(std::vector<long> faults)
{
    if (faults.empty())
        return;
    std::sort(faults.begin(), faults.end());
    reportValue(QStringLiteral("  page faults of the read, median (process, all threads)"),
                double(faults[faults.size() / 2]), QString());
}

// Wall times with the median CPU time of the same reads.
Timing timingOf(std::vector<double> wall, std::vector<double> cpu)
{
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return Timing { wall.front(), wall[wall.size() / 2], wall.back(), 0, cpu.empty() ? 0 : cpu[cpu.size() / 2] };
}

void reportCpu(const Timing& timing)
{
    if (timing.cpuMs > 0)
        reportValue(QStringLiteral("  CPU of the read, median (process, all threads)"), timing.cpuMs,
                    QStringLiteral("ms"));
}

void fullSizeTiles(int runs, const QString& path, const QPoint& at, const PeerTile& peerTile);
void tileStages(int runs, const QString& path, const QPoint& at);
void reducedTiles(int runs, const QString& path, const QSize& size, const QPoint& at, const QList<int>& levels,
                  const PeerTile& peerTile);

Timing sumOf(const Timing& a, const Timing& b)
{
    return { a.minMs + b.minMs, a.medianMs + b.medianMs, a.maxMs + b.maxMs, std::max(a.peakRssKb, b.peakRssKb),
             a.cpuMs + b.cpuMs };
}

// Wall and CPU time (all threads of the process: the tables may be built on a thread of their own) of each run of
// two workloads, run by run in turn, alternating which goes first.
std::pair<Timing, Timing> alternateInProcess(int runs, const std::function<void()>& ours,
                                             const std::function<void()>& before)
{
    std::vector<double> wall[2];
    std::vector<double> cpu[2];
    for (int run = 0; run < runs; ++run) {
        for (int side = 0; side < 2; ++side) {
            const int which = (run + side) % 2;
            const double cpuBefore = processCpuMs();
            QElapsedTimer clock;
            clock.start();
            which == 0 ? ours() : before();
            wall[which].push_back(clock.nsecsElapsed() / 1e6);
            cpu[which].push_back(processCpuMs() - cpuBefore);
        }
    }
    Timing timings[2];
    for (int which = 0; which < 2; ++which) {
        timings[which] = summarise(wall[which]);
        timings[which].cpuMs = summarise(cpu[which]).medianMs;
    }
    return { timings[0], timings[1] };
}

void colourTransform(const QString& folder, int runs)
{
    const test::TiffFixture base = cmykFixture(4000, 3000);
    test::TiffFixture f = base;
    f.compression = COMPRESSION_NONE;
    f.rowsPerStrip = 64;
    const QString path = folder + QStringLiteral("/tone-4000x3000.tif");
    if (!writeContinuousTiff(path, f))
        return;
    // The same pixels in memory, converted row by row on one thread as one render worker does.
    std::vector<std::vector<quint32>> rows(size_t(f.height), std::vector<quint32>(size_t(f.width)));
    for (int y = 0; y < f.height; ++y)
        test::fillContinuousTone(y, reinterpret_cast<uint8_t*>(rows[size_t(y)].data()), f.width, 4);
    std::vector<uchar> rgb(size_t(f.width) * 3);
    cmsHPROFILE input = cmsOpenProfileFromMem(f.iccProfile.constData(), cmsUInt32Number(f.iccProfile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(input);
    // What every continuous-tone pixel went through before: Little CMS without optimisation, one row at a time.
    cmsHTRANSFORM reference = cmsCreateTransform(input, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, cmsFLAGS_NOOPTIMIZE);
    const auto littleCms = [&] {
        for (const auto& row : rows)
            cmsDoTransform(reference, row.data(), rgb.data(), cmsUInt32Number(f.width));
    };

    // The tables alone, built once, beside Little CMS on the same rows.
    QElapsedTimer building;
    building.start();
    const auto exact = ExactCmykPipeline::create(f.iccProfile, intent, reference);
    const double buildMs = building.nsecsElapsed() / 1e6;
    if (!exact) {
        std::printf("the tables could not be built for this profile\n");
    } else {
        std::vector<uchar> expected(size_t(f.width) * 3);
        bool identical = true;
        for (const auto& row : rows) {
            exact->convert(row.data(), rgb.data(), f.width);
            cmsDoTransform(reference, row.data(), expected.data(), cmsUInt32Number(f.width));
            identical = identical && rgb == expected;
        }
        const auto [ours, before] = alternateInProcess(runs, [&] {
            for (const auto& row : rows)
                exact->convert(row.data(), rgb.data(), f.width);
        }, littleCms);
        const QString name = QStringLiteral("CMYK->sRGB 4000x3000 continuous tone, one thread, tables built");
        report(name, ours, before, QStringLiteral("Little CMS without optimisation"));
        reportValue(QStringLiteral("  building the tables (once per profile)"), buildMs, QStringLiteral("ms"));
        reportValue(QStringLiteral("  evaluated without Little CMS's stage driver"), exact->evaluatedDirectly() ? 1 : 0,
                    QStringLiteral("(1 = yes)"));
        reportValue(QStringLiteral("  bit-identical to Little CMS on all 12 Mpx"), identical ? 1 : 0,
                    QStringLiteral("(1 = yes)"));
        reportValue(QStringLiteral("  per-core rate (CPU time), ours / Little CMS"), before.cpuMs / ours.cpuMs,
                    QStringLiteral("x"));
    }

    // The colour transform as the renderer uses it: made, then its first pixels through Little CMS while the
    // tables are built (or found) on a thread of their own.
    const auto transformed = [&] {
        auto transform = CmykColorTransform::create(f.iccProfile);
        for (const auto& row : rows)
            transform->convert(row.data(), rgb.data(), f.width);
    };
    const auto [ours, before] = alternateInProcess(runs, transformed, littleCms);
    const QString output = folder + QStringLiteral("/tificc-out.tif");
    const QString tificc = findTool(QStringLiteral("tificc"));
    const Comparison exactPeer = timeAlternating(runs, transformed, tificc, { QStringLiteral("-c0"), path, output });
    const Comparison optimised = timeAlternating(runs, transformed, tificc, { path, output });
    const QString name = QStringLiteral("CMYK->sRGB 4000x3000 continuous tone, one thread, colour transform");
    report(name, ours, before, QStringLiteral("Little CMS without optimisation (before)"));
    report(name, exactPeer.ours, exactPeer.peer, QStringLiteral("tificc -c0 (same flags)"));
    report(name, optimised.ours, optimised.peer, QStringLiteral("tificc (default precalculation)"));
    const double megapixels = double(f.width) * f.height / 1e6;
    reportValue(QStringLiteral("  ours (colour transform)"), megapixels / (ours.medianMs / 1000.0), QStringLiteral("Mpx/s"));
    reportValue(QStringLiteral("  before (Little CMS, no optimisation)"), megapixels / (before.medianMs / 1000.0),
                QStringLiteral("Mpx/s"));
    reportValue(QStringLiteral("  per-core rate (CPU time), after / before"), before.cpuMs / ours.cpuMs,
                QStringLiteral("x"));
    if (exactPeer.peer)
        reportValue(QStringLiteral("  tificc -c0 (read + convert + write)"),
                    megapixels / (exactPeer.peer->medianMs / 1000.0), QStringLiteral("Mpx/s"));
    if (optimised.peer)
        reportValue(QStringLiteral("  tificc (read + convert + write)"),
                    megapixels / (optimised.peer->medianMs / 1000.0), QStringLiteral("Mpx/s"));
    cmsDeleteTransform(reference);
    cmsCloseProfile(srgb);
    cmsCloseProfile(input);
    QFile::remove(path);
    QFile::remove(output);
}

// A fresh source and its first 2,560 px preview, made as the program's import makes it: as large work, whose end
// lets the idle release give back what the preview's buffers leave in the heaps while the levels are made.
std::shared_ptr<RasterSource> openWithPreview(const QString& path, QSize* previewSize = nullptr)
{
    const platform::LargeWork open;
    auto source = openTiffBlockSource(path, nullptr, nullptr);
    const QSize size = renderSourcePreview(source, QSize(2560, 2560)).size();
    if (previewSize)
        *previewSize = size;
    return source;
}

// First preview: a fresh source each run, so every run builds its pyramid from the file. The first picture alone
// (the source dropped right after it, which cancels its levels), then the picture with the levels kept.
void firstPreview(const QString& folder, int runs, const QString& path, const QString& label)
{
    // Both sides read the file from the page cache.
    QFile warm(path);
    if (warm.open(QIODevice::ReadOnly)) {
        while (!warm.read(16 << 20).isEmpty()) {
        }
    }
    QSize previewSize;
    const QString vipsthumbnail = findTool(QStringLiteral("vipsthumbnail"));
    const QStringList arguments { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                  folder + QStringLiteral("/vips-thumb.v") };
    // Before every run the heaps give back what the last one left, as the program's idle release does between
    // files; what stays resident then (libraries, tables, the process itself) is part of every peak.
    std::vector<double> startMiB;
    const auto trimmed = [] { platform::trimFreedMemory(); };
    const Comparison first = timeAlternating(runs, [&] {
        startMiB.push_back(residentMiB());
        const auto source = openWithPreview(path, &previewSize);
    }, vipsthumbnail, arguments, { 0 }, trimmed);
    report(QStringLiteral("%1 -> first preview %2x%3").arg(label).arg(previewSize.width()).arg(previewSize.height()),
           first.ours, first.peer, QStringLiteral("vipsthumbnail"));
    std::vector<double> levelsMs;
    const Comparison kept = timeAlternating(runs, [&] {
        startMiB.push_back(residentMiB());
        QElapsedTimer clock;
        clock.start();
        const auto source = openWithPreview(path);
        const qint64 back = clock.nsecsElapsed();
        waitForReducedLevels(source);
        levelsMs.push_back(double(clock.nsecsElapsed() - back) / 1e6);
    }, vipsthumbnail, arguments, { 0 }, trimmed);
    report(QStringLiteral("%1 -> first preview, then the reduced levels kept").arg(label), kept.ours, kept.peer,
           QStringLiteral("vipsthumbnail"));
    report(QStringLiteral("  the reduced levels, from the picture back to kept (low priority)"), summarise(levelsMs));
    std::sort(startMiB.begin(), startMiB.end());
    reportValue(QStringLiteral("  resident set as our runs start, median (in both peaks)"),
                startMiB[startMiB.size() / 2], QStringLiteral("MiB"));
}

void previewAndTiles(const QString& folder, int runs, const QSize& size, const QString& fixtureDir,
                     const QString& layout, const QStringList& parts, const QList<int>& levels)
{
    const int rowsPerStrip = layout.startsWith(QLatin1String("128row")) ? 128 : 0;
    const int bits = layout.endsWith(QLatin1String("16")) ? 16 : 8;
    const QString name = QStringLiteral("tone-cmyk-lzw-%1x%2-%3.tif").arg(size.width()).arg(size.height()).arg(layout);
    const QString path = (fixtureDir.isEmpty() ? folder : fixtureDir) + u'/' + name;
    const test::TiffFixture f = cmykFixture(size.width(), size.height(), rowsPerStrip, bits);
    QSize existing;
    if (!fixtureDir.isEmpty() && QFileInfo::exists(path) && openTiffBlockSource(path, &existing, nullptr)
        && existing == size) {
        std::printf("using %s: %dx%d, %lld MB\n", qPrintable(path), size.width(), size.height(),
                    QFileInfo(path).size() / 1000000);
    } else if (!writeContinuousTiff(path, f)) {
        return;
    }
    if (parts.isEmpty())
        return;
    const QString label = QStringLiteral("%1x%2 CMYK LZW, %3 bits, %4")
                              .arg(size.width())
                              .arg(size.height())
                              .arg(bits)
                              .arg(rowsPerStrip ? QStringLiteral("128-row strips") : QStringLiteral("1-row strips"));

    if (parts.contains(QStringLiteral("preview")))
        firstPreview(folder, runs, path, label);

    const QString vips = findTool(QStringLiteral("vips"));
    const PeerTile peerTile = [&](const QRect& region, int level) -> std::optional<Timing> {
        const QString crop = folder + QStringLiteral("/crop.v");
        auto cropped = timePeer(runs, vips, { QStringLiteral("crop"), path, crop, QString::number(region.x()),
                                              QString::number(region.y()), QString::number(region.width()),
                                              QString::number(region.height()) });
        if (!cropped || level == 0)
            return cropped;
        const auto resized = timePeer(runs, vips, { QStringLiteral("resize"), crop, folder + QStringLiteral("/tile.v"),
                                                    QString::number(1.0 / (1 << level)) });
        if (!resized)
            return std::nullopt;
        return sumOf(*cropped, *resized);
    };

    const int y0 = (size.height() / 2) / 512 * 512;
    const int x0 = (size.width() / 2) / 512 * 512;
    if (parts.contains(QStringLiteral("stages")))
        tileStages(runs, path, QPoint(x0, y0));
    if (parts.contains(QStringLiteral("tiles")))
        fullSizeTiles(runs, path, QPoint(x0, y0), peerTile);
    if (parts.contains(QStringLiteral("levels")))
        reducedTiles(runs, path, size, QPoint(x0, y0), levels, peerTile);
    if (fixtureDir.isEmpty())
        QFile::remove(path);
}

// Full-size tiles: cold is the first tile of a band in a fresh source; warm is its neighbour in the same band.
void fullSizeTiles(int runs, const QString& path, const QPoint& at, const PeerTile& peerTile)
{
    const int x0 = at.x();
    const int y0 = at.y();
    // The tiles are the canvas's own: 512 px squares on the 512 px grid, read through the source as its tile cache
    // reads them. "Right after" reads follow each other with no pause, as the tiles of one batch do; "after a
    // pause" gives the source the moment a view takes to settle (the cells beside the last ones read are then
    // converted ahead), and "again" is a tile converted before (evicted from a canvas, or another canvas).
    std::vector<double> cold;
    std::vector<double> warm;
    std::vector<double> nextBand;
    std::vector<double> paused;
    std::vector<double> again;
    // CPU of the same reads; it includes the conversion ahead that earlier reads left running.
    std::vector<double> coldCpu;
    std::vector<double> warmCpu;
    std::vector<double> nextBandCpu;
    std::vector<long> coldFaults;
    std::vector<long> warmFaults;
    std::vector<long> nextBandFaults;
    const auto tile = [](int x, int y) { return QRect(x, y, 512, 512); };
    for (int run = 0; run < runs; ++run) {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QElapsedTimer clock;
        const auto timed = [&](std::vector<double>& into, const QRect& region, std::vector<double>* cpu = nullptr,
                               std::vector<long>* faults = nullptr) {
            const double cpuBefore = processCpuMs();
            const long faultsBefore = processPageFaults();
            clock.restart();
            const QImage image = source->read(region, region.size(), nullptr);
            into.push_back(clock.nsecsElapsed() / 1e6);
            if (cpu)
                cpu->push_back(processCpuMs() - cpuBefore);
            if (faults)
                faults->push_back(processPageFaults() - faultsBefore);
            if (image.size() != region.size())
                std::printf("tile %d,%d failed\n", region.x(), region.y());
        };
        timed(cold, tile(x0, y0), &coldCpu, &coldFaults);
        timed(warm, tile(x0 + 512, y0), &warmCpu, &warmFaults);
        timed(nextBand, tile(x0, y0 + 512), &nextBandCpu, &nextBandFaults);
        // A view that settled: everything the last reads started ahead is done before the next tile.
        QThread::msleep(1500);
        timed(paused, tile(x0 + 1024, y0));
        timed(again, tile(x0, y0));
    }
    const auto timing = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return Timing { v.front(), v[v.size() / 2], v.back(), 0, 0 };
    };
    const QRect fullTile(x0, y0, 512, 512);
    report(QStringLiteral("512 px tile at full size, cold (first read of the file: workers open, band decoded)"),
           timingOf(cold, coldCpu), peerTile(fullTile, 0), QStringLiteral("vips crop (decode only)"));
    reportCpu(timingOf(cold, coldCpu));
    reportFaults(coldFaults);
    report(QStringLiteral("512 px tile at full size, cold band (workers ready, band decoded by this read)"),
           timing(nextBand));
    reportCpu(timingOf(nextBand, nextBandCpu));
    reportFaults(nextBandFaults);
    report(QStringLiteral("512 px tile at full size, warm (band decoded), right after the one beside it"),
           timing(warm));
    reportCpu(timingOf(warm, warmCpu));
    reportFaults(warmFaults);
    report(QStringLiteral("512 px tile at full size, beside the last ones read, after a pause"), timing(paused));
    report(QStringLiteral("512 px tile at full size, read again"), timing(again));
}

// What one worker's share of a cold tile is made of, on this thread alone: setting a worker up (handle, directory,
// colour transform), decoding the first strip of the tile's band (as the tile keeps it: a window of columns, and
// whole), libtiff decoding those rows into one reused row, and converting the tile's pixels. Wall time, CPU time of
// this thread and page faults of the process, medians.
void tileStages(int runs, const QString& path, const QPoint& at)
{
    tiff_detail::TiffLayout layout;
    {
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        if (!tiff || !tiff_detail::readTiffLayout(tiff.get(), &layout, false) || layout.tiled || layout.rawStrips) {
            std::printf("stages: not a compressed striped layout\n");
            return;
        }
    }
    const quint32 strip = quint32(at.y()) / layout.blockRows;
    const auto threadCpuMs = [] {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    const auto stage = [&](const QString& name, const std::function<void()>& body) {
        std::vector<double> wall;
        std::vector<double> cpu;
        std::vector<long> faults;
        for (int run = 0; run < runs; ++run) {
            const double cpuBefore = threadCpuMs();
            const long faultsBefore = processPageFaults();
            QElapsedTimer clock;
            clock.start();
            body();
            wall.push_back(clock.nsecsElapsed() / 1e6);
            cpu.push_back(threadCpuMs() - cpuBefore);
            faults.push_back(processPageFaults() - faultsBefore);
        }
        report(name, timingOf(wall, cpu));
        reportValue(QStringLiteral("  CPU of this thread, median"), timingOf(wall, cpu).cpuMs, QStringLiteral("ms"));
        reportFaults(faults);
    };

    std::vector<std::unique_ptr<tiff_detail::ParallelRenderWorker>> workers;
    stage(QStringLiteral("stage: a worker set up (handle, directory, colour transform)"),
          [&] { workers = tiff_detail::createParallelWorkers(path, layout, 1); });
    if (workers.empty())
        return;
    tiff_detail::TiffBlockReader& reader = *workers.front()->reader;
    const quint32 left = quint32(std::max(0, at.x() - 1024));
    const quint32 right = quint32(std::min(layout.size.width(), at.x() + 512 + 1024));
    for (const bool window : { true, false }) {
        stage(window ? QStringLiteral("stage: one strip decoded, a window of %1 columns kept").arg(right - left)
                     : QStringLiteral("stage: one strip decoded, whole rows kept"),
              [&] {
                  // A cache of its own each run: the strip is decoded every time.
                  reader.setSharedCache(std::make_shared<tiff_detail::TiffBlockCache>(
                      tiff_detail::TiffBlockReader::maxCacheBytes, layout.blockBytes));
                  if (!reader.decodeBlock(strip, -1, window ? left : 0, window ? right : 0))
                      std::printf("strip %u failed\n", strip);
              });
    }
    reader.setSharedCache(nullptr);
    {
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiffFor(path, layout);
        std::vector<uchar> row(size_t(layout.storedRowBytes()));
        stage(QStringLiteral("stage: the strip's rows decoded by libtiff into one row"), [&] {
            for (quint32 r = 0; r < layout.blockRows; ++r) {
                if (TIFFReadScanline(tiff.get(), row.data(), strip * layout.blockRows + r, 0) < 0)
                    std::printf("row %u failed\n", r);
            }
        });
    }
    std::vector<quint32> pixels(512 * 512);
    for (int y = 0; y < 512; ++y)
        test::fillContinuousTone(at.y() + y, reinterpret_cast<uint8_t*>(pixels.data() + y * 512), 512, 4);
    std::vector<uchar> rgb(512 * 3);
    const auto transform = workers.front()->layout.transform;
    stage(QStringLiteral("stage: 512 x 512 pixels converted"), [&] {
        for (int y = 0; y < 512; ++y)
            transform->convert(pixels.data() + y * 512, rgb.data(), 512);
    });
}

// Reduced levels once the first preview (made here, untimed) has filled the pyramid; the memory the source keeps.
void reducedTiles(int runs, const QString& path, const QSize& size, const QPoint& at, const QList<int>& levels,
                  const PeerTile& peerTile)
{
    const double residentBefore = residentMiB();
    resetPeakRss();
    const auto source = openWithPreview(path);
    waitForReducedLevels(source);
    // What the source keeps (reduced levels, caches) once the preview is made and its levels kept, and the peak of
    // making them.
    reportValue(QStringLiteral("memory kept by the source after the first preview"), residentMiB() - residentBefore,
                QStringLiteral("MiB"));
    reportValue(QStringLiteral("peak resident set of the first preview and its levels"), double(peakRssKb()) / 1024.0,
                QStringLiteral("MiB"));
    for (int level : levels) {
        const int side = 512 << level;
        const QRect region = QRect(at.x() / side * side, at.y() / side * side, side, side) & QRect(QPoint(0, 0), size);
        const auto outputOf = [level](const QRect& r) {
            return QSize((r.width() + (1 << level) - 1) >> level, (r.height() + (1 << level) - 1) >> level);
        };
        int run = 0;
        std::vector<double> beside;
        std::vector<double> cpu;
        std::vector<long> faults;
        const Timing tile = timeRuns(runs, [&] {
            const double cpuBefore = processCpuMs();
            const long faultsBefore = processPageFaults();
            // Another band of tiles each run: levels below the pyramid decode theirs from the file.
            const int bands = 1 + std::max(0, (size.height() - region.bottom() - 1) / side);
            const QRect band = region.translated(0, (run++ % bands) * side);
            source->read(band, outputOf(band), nullptr);
            cpu.push_back(processCpuMs() - cpuBefore);
            faults.push_back(processPageFaults() - faultsBefore);
            // The tile beside it, its band decoded (not timed as part of the run).
            const QRect next = band.translated(side, 0) & QRect(QPoint(0, 0), size);
            if (!next.isEmpty()) {
                QElapsedTimer clock;
                clock.start();
                source->read(next, outputOf(next), nullptr);
                beside.push_back(clock.nsecsElapsed() / 1e6);
            }
        }, false);
        report(QStringLiteral("512 px tile at level %1 (%2 source px), after the first preview").arg(level).arg(side), tile,
               peerTile(region, level), QStringLiteral("vips crop+resize"));
        reportCpu(timingOf({ 0.0 }, cpu));
        reportFaults(faults);
        if (!beside.empty()) {
            std::sort(beside.begin(), beside.end());
            report(QStringLiteral("  the tile beside it, band decoded"),
                   Timing { beside.front(), beside[beside.size() / 2], beside.back(), 0, 0 });
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // As the program itself starts: freed image buffers go back to the system, so one measurement's peak does not
    // carry what the last one left in the allocator's arenas.
    platform::applyLargeAllocationPolicy();
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        quick = quick || QByteArray(argv[i]) == "--quick";
    const QSize size(intFromArguments(argc, argv, "--width", quick ? 4000 : 20000),
                     intFromArguments(argc, argv, "--height", quick ? 3000 : 15000));
    const int threads = intFromArguments(argc, argv, "--threads", 0);
    if (threads > 0)
        tiff_detail::setAvailableRenderThreadsForTesting(threads);
    std::printf("render threads: %d\n", std::min(tiff_detail::availableRenderThreads(), 8));
    if (const int pyramidMiB = intFromArguments(argc, argv, "--pyramid-mib", 0); pyramidMiB > 0) {
        setPyramidBudgetForTesting(qint64(pyramidMiB) * 1024 * 1024);
        std::printf("reduced levels kept within %d MiB\n", pyramidMiB);
    }
    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::printf("load average at start: %s", load.readAll().constData());
    load.close();
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    const QStringList parts = stringFromArguments(argc, argv, "--parts", QStringLiteral("transform,preview,tiles,levels"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.contains(QStringLiteral("transform")))
        colourTransform(folder.path(), runs);
    QList<int> levels;
    for (const QString& level : stringFromArguments(argc, argv, "--levels", QStringLiteral("1,2,3,5")).split(QLatin1Char(',')))
        levels.append(std::clamp(level.toInt(), 1, 8));
    const QStringList layouts = stringFromArguments(argc, argv, "--fixtures", QStringLiteral("1row,128row,128row16"))
                                    .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& layout : layouts)
        previewAndTiles(folder.path(), runs, size, stringFromArguments(argc, argv, "--fixture-dir"), layout, parts, levels);
    if (load.open(QIODevice::ReadOnly))
        std::printf("load average at end: %s", load.readAll().constData());
    return 0;
}
