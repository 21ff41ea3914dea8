// TIFF engine benchmarks on a photo-like continuous-tone CMYK LZW TIFF with an embedded profile, made here (almost
// every pixel a different ink combination, so the colour cache cannot answer for the transform):
// - the CMYK -> sRGB transform on one thread beside tificc -c0 (the same Little CMS flags) and default tificc;
// - the first 2,560 px preview beside vipsthumbnail, time and peak memory;
// - 512 px canvas tiles: full size cold (band not decoded) and warm (its band decoded), and reduced levels once
//   the pyramid exists, beside vips crop (+ resize), which decodes only the strips it needs but converts no colour.
// Options: --runs N (default 3), --width W --height H (default 20,000 x 15,000), --threads N (default: the
// machine's processors, at most eight), --fixture PATH (the big picture is written there when missing and kept, so
// it can be made outside a measuring window), --parts LIST (some of transform,preview,tiles,levels, comma
// separated; default all of them; an empty list only writes the fixture), --levels LIST (reduced levels measured,
// default 1,2,3,5).
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/cmyk_color_transform.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_parallel_render.h"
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
#include <functional>
#include <numeric>
#include <vector>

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

test::TiffFixture cmykFixture(int width, int height)
{
    test::TiffFixture f;
    f.width = width;
    f.height = height;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.compression = COMPRESSION_LZW;  // libtiff's default strips of about 8 KiB: one row each at this width
    f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    return f;
}

bool writeContinuousTiff(const QString& path, const test::TiffFixture& f)
{
    QElapsedTimer writing;
    writing.start();
    ToneRows rows(f.width, f.samplesPerPixel);
    const QString error = test::writeTiff(path, f, [&rows](int, int y, uint8_t* row, qsizetype) { rows.fill(y, row); });
    if (!error.isEmpty()) {
        std::printf("cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    std::printf("wrote %s: %dx%d, %lld MB, in %.1f s\n", qPrintable(QFileInfo(path).fileName()), f.width, f.height,
                QFileInfo(path).size() / 1000000, writing.elapsed() / 1000.0);
    return true;
}

using PeerTile = std::function<std::optional<Timing>(const QRect&, int)>;

void fullSizeTiles(int runs, const QString& path, const QPoint& at, const PeerTile& peerTile);
void reducedTiles(int runs, const QString& path, const QSize& size, const QPoint& at, const QList<int>& levels,
                  const PeerTile& peerTile);

Timing sumOf(const Timing& a, const Timing& b)
{
    return { a.minMs + b.minMs, a.medianMs + b.medianMs, a.maxMs + b.maxMs, std::max(a.peakRssKb, b.peakRssKb) };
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
    const Timing ours = timeRuns(runs, [&] {
        auto transform = CmykColorTransform::create(f.iccProfile);
        for (const auto& row : rows)
            transform->convert(row.data(), rgb.data(), f.width);
    });
    const QString output = folder + QStringLiteral("/tificc-out.tif");
    const QString tificc = findTool(QStringLiteral("tificc"));
    const auto exact = timePeer(runs, tificc, { QStringLiteral("-c0"), path, output });
    const auto optimised = timePeer(runs, tificc, { path, output });
    const QString name = QStringLiteral("CMYK->sRGB 4000x3000 continuous tone, one thread");
    report(name, ours, exact, QStringLiteral("tificc -c0 (same flags)"));
    report(name, ours, optimised, QStringLiteral("tificc (default precalculation)"));
    const double megapixels = double(f.width) * f.height / 1e6;
    reportValue(QStringLiteral("  ours"), megapixels / (ours.medianMs / 1000.0), QStringLiteral("Mpx/s"));
    if (exact)
        reportValue(QStringLiteral("  tificc -c0 (read + convert + write)"), megapixels / (exact->medianMs / 1000.0),
                    QStringLiteral("Mpx/s"));
    if (optimised)
        reportValue(QStringLiteral("  tificc (read + convert + write)"), megapixels / (optimised->medianMs / 1000.0),
                    QStringLiteral("Mpx/s"));
    QFile::remove(path);
    QFile::remove(output);
}

// First preview: a fresh source each run, so every run builds its pyramid from the file.
void firstPreview(const QString& folder, int runs, const QString& path, const QString& label)
{
    resetPeakRss();
    QSize previewSize;
    const Timing ours = timeRuns(runs, [&] {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        previewSize = renderSourcePreview(source, QSize(2560, 2560)).size();
    }, false);
    const auto peer = timePeer(runs, findTool(QStringLiteral("vipsthumbnail")),
                               { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                 folder + QStringLiteral("/vips-thumb.v") });
    report(QStringLiteral("%1 -> first preview %2x%3").arg(label).arg(previewSize.width()).arg(previewSize.height()),
           ours, peer, QStringLiteral("vipsthumbnail"));
    if (peer)
        reportValue(QStringLiteral("  peak memory ours / vipsthumbnail"),
                    double(ours.peakRssKb) / double(std::max(1L, peer->peakRssKb)), QStringLiteral("x"));
}

void previewAndTiles(const QString& folder, int runs, const QSize& size, const QString& fixture,
                     const QStringList& parts, const QList<int>& levels)
{
    const QString path = fixture.isEmpty() ? folder + QStringLiteral("/tone-cmyk-lzw.tif") : fixture;
    const test::TiffFixture f = cmykFixture(size.width(), size.height());
    QSize existing;
    if (!fixture.isEmpty() && QFileInfo::exists(path) && openTiffBlockSource(path, &existing, nullptr)
        && existing == size) {
        std::printf("using %s: %dx%d, %lld MB\n", qPrintable(path), size.width(), size.height(),
                    QFileInfo(path).size() / 1000000);
    } else if (!writeContinuousTiff(path, f)) {
        return;
    }
    if (parts.isEmpty())
        return;

    if (parts.contains(QStringLiteral("preview")))
        firstPreview(folder, runs, path, QStringLiteral("%1x%2 CMYK LZW").arg(size.width()).arg(size.height()));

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
    if (parts.contains(QStringLiteral("tiles")))
        fullSizeTiles(runs, path, QPoint(x0, y0), peerTile);
    if (parts.contains(QStringLiteral("levels")))
        reducedTiles(runs, path, size, QPoint(x0, y0), levels, peerTile);
    if (fixture.isEmpty())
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
    const auto tile = [](int x, int y) { return QRect(x, y, 512, 512); };
    for (int run = 0; run < runs; ++run) {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QElapsedTimer clock;
        const auto timed = [&](std::vector<double>& into, const QRect& region) {
            clock.restart();
            const QImage image = source->read(region, region.size(), nullptr);
            into.push_back(clock.nsecsElapsed() / 1e6);
            if (image.size() != region.size())
                std::printf("tile %d,%d failed\n", region.x(), region.y());
        };
        timed(cold, tile(x0, y0));
        timed(warm, tile(x0 + 512, y0));
        timed(nextBand, tile(x0, y0 + 512));
        // A view that settled: everything the last reads started ahead is done before the next tile.
        QThread::msleep(1500);
        timed(paused, tile(x0 + 1024, y0));
        timed(again, tile(x0, y0));
    }
    const auto timing = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return Timing { v.front(), v[v.size() / 2], v.back(), 0 };
    };
    const QRect fullTile(x0, y0, 512, 512);
    report(QStringLiteral("512 px tile at full size, cold (first read of the file: workers open, band decoded)"),
           timing(cold), peerTile(fullTile, 0), QStringLiteral("vips crop (decode only)"));
    report(QStringLiteral("512 px tile at full size, cold band (workers ready, band decoded by this read)"),
           timing(nextBand));
    report(QStringLiteral("512 px tile at full size, warm (band decoded), right after the one beside it"),
           timing(warm));
    report(QStringLiteral("512 px tile at full size, beside the last ones read, after a pause"), timing(paused));
    report(QStringLiteral("512 px tile at full size, read again"), timing(again));
}

// Reduced levels once the first preview (made here, untimed) has filled the pyramid.
void reducedTiles(int runs, const QString& path, const QSize& size, const QPoint& at, const QList<int>& levels,
                  const PeerTile& peerTile)
{
    auto source = openTiffBlockSource(path, nullptr, nullptr);
    renderSourcePreview(source, QSize(2560, 2560));
    for (int level : levels) {
        const int side = 512 << level;
        const QRect region = QRect(at.x() / side * side, at.y() / side * side, side, side) & QRect(QPoint(0, 0), size);
        const auto outputOf = [level](const QRect& r) {
            return QSize((r.width() + (1 << level) - 1) >> level, (r.height() + (1 << level) - 1) >> level);
        };
        int run = 0;
        std::vector<double> beside;
        const Timing tile = timeRuns(runs, [&] {
            // Another band of tiles each run: levels below the pyramid decode theirs from the file.
            const int bands = 1 + std::max(0, (size.height() - region.bottom() - 1) / side);
            const QRect band = region.translated(0, (run++ % bands) * side);
            source->read(band, outputOf(band), nullptr);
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
        if (!beside.empty()) {
            std::sort(beside.begin(), beside.end());
            report(QStringLiteral("  the tile beside it, band decoded"),
                   Timing { beside.front(), beside[beside.size() / 2], beside.back(), 0 });
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    const QSize size(intFromArguments(argc, argv, "--width", 20000), intFromArguments(argc, argv, "--height", 15000));
    const int threads = intFromArguments(argc, argv, "--threads", 0);
    if (threads > 0)
        tiff_detail::setAvailableRenderThreadsForTesting(threads);
    std::printf("render threads: %d\n", std::min(tiff_detail::availableRenderThreads(), 8));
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
    previewAndTiles(folder.path(), runs, size, stringFromArguments(argc, argv, "--fixture"), parts, levels);
    return 0;
}
