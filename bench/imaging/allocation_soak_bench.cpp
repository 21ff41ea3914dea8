// Memory over long use: a gallery of many image files gets its thumbnails from the program's thumbnail worker while,
// at the same time, files are opened one after another as the canvas opens them (import thread, preview, raster
// source, the resident loader and the tile pool) and zoomed to full size and to half size. Afterwards the process's
// resident memory is compared with what the allocator has in use. Run with the program's large-allocation policy and
// without it, each in a process of its own (the policy is set once at start-up), alternating, in the same run.
// The files are a few continuous-tone images of varied size and kind (TIFF in strips and tiles, RGB and CMYK with a
// profile, PNG, JPEG), written once and given many names by hard links, so that writing stays cheap.
// Options: --files N (gallery size, default 300), --opens N (files opened and zoomed, default 120), --distinct N
// (different images, default 15), --runs N (runs of each mode, default 2), --keep DIR (the images are written there
// when missing and kept).
#include "bench_harness.h"
#include "gallery/thumbnail_worker.h"
#include "imaging/import_worker.h"
#include "imaging/raster_tile_cache.h"
#include "platform/large_allocations.h"
#include "support/continuous_tone.h"
#include "support/jpeg_writer.h"
#include "support/peak_memory.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {
std::atomic<bool> programTrimsOff { false };
}  // namespace

// The program gives freed space back through malloc_trim at the ends of large work; this definition, which the
// program's code linked into this benchmark calls instead of glibc's, lets one mode leave that out.
extern "C" int malloc_trim(size_t pad) noexcept
{
    static const auto glibcTrim = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
    return programTrimsOff.load() || !glibcTrim ? 0 : glibcTrim(pad);
}

namespace {

const char* const suffixes[] = { "tif", "tif", "tif", "png", "jpg" };

QString distinctPath(const QString& folder, int i)
{
    return folder + QStringLiteral("/source-%1.%2").arg(i).arg(QLatin1String(suffixes[i % 5]));
}

QString galleryPath(const QString& folder, int i, int distinct)
{
    return folder + QStringLiteral("/%1.%2").arg(i).arg(QLatin1String(suffixes[i % distinct % 5]));
}

// Sizes from 800 x 600 to about 6,000 x 4,000: thumbnails-only files up to ones that need the tiled source.
QSize distinctSize(int i)
{
    return QSize(800 + (i * 1733) % 5300, 600 + (i * 1151) % 3500);
}

// An RGB TIFF in 128-row strips, a CMYK TIFF with a profile in 16-row strips, a tiled one, a PNG, a JPEG.
QString writeDistinct(const QString& path, int i)
{
    const QSize size = distinctSize(i);
    const int width = size.width();
    const auto rows = [width](int samples) {
        return [width, samples](int, int y, uint8_t* row, qsizetype) {
            test::fillContinuousTone(y, row, width, samples);
        };
    };
    switch (i % 5) {
    case 0:
    case 1:
    case 2: {
        test::TiffFixture f;
        f.width = width;
        f.height = size.height();
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = i % 5 == 0 ? 128 : 16;
        if (i % 5 != 0) {
            f.samplesPerPixel = 4;
            f.photometric = PHOTOMETRIC_SEPARATED;
            f.inkSet = INKSET_CMYK;
            f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
            if (i % 5 == 2)
                f.tileSize = QSize(256, 256);
        }
        return test::writeTiff(path, f, rows(f.samplesPerPixel));
    }
    case 3: {
        test::PngFixture f;
        f.width = width;
        f.height = size.height();
        return test::writePng(path, f, [width](int y, uint8_t* row, qsizetype) {
            test::fillContinuousTone(y, row, width, 3);
        });
    }
    default: {
        test::JpegFixture f;
        f.width = width;
        f.height = size.height();
        return test::writeJpeg(path, f, [width](int y, uint8_t* row, qsizetype) {
            test::fillContinuousTone(y, row, width, 3);
        });
    }
    }
}

// Runs the event loop until done() holds or the deadline passes; false on the deadline.
bool waitFor(const std::function<bool()>& done, QDeadlineTimer deadline)
{
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

struct Session {
    int thumbnails = 0;
    int emptyThumbnails = 0;
    int opened = 0;
    int failedOpens = 0;
    int stalls = 0;
};

// One long-use session in this process; prints its figures as "name=value" pairs on one line.
// The modes: the program as it is, the same without its trims, and glibc's defaults (with the trims).
enum class Mode { Program, PolicyOnly, Defaults };

const char* modeName(Mode mode)
{
    return mode == Mode::Program ? "program" : mode == Mode::PolicyOnly ? "policy-only" : "defaults";
}

const char* modeLabel(Mode mode)
{
    return mode == Mode::Program      ? "policy + trims (the program)"
           : mode == Mode::PolicyOnly ? "policy alone, no trims      "
                                      : "glibc defaults + trims      ";
}

int soak(const QString& folder, int files, int opens, int distinct, Mode mode)
{
    programTrimsOff = mode == Mode::PolicyOnly;
    if (mode != Mode::Defaults && !platform::applyLargeAllocationPolicy()) {
        std::fprintf(stderr, "the allocator refused the policy\n");
        return 1;
    }
    QStringList paths;
    for (int i = 0; i < files; ++i)
        paths.append(galleryPath(folder, i, distinct));

    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = processCpuMs();
    Session session;

    // The gallery: every file queued at once, its pictures kept as the list items keep them.
    std::vector<QImage> pictures(static_cast<size_t>(files));
    ThumbnailWorker gallery(paths);
    QObject::connect(&gallery, &ThumbnailWorker::thumbnailReady, &gallery, [&](int index, const QImage& picture) {
        pictures[size_t(index)] = picture;
        ++session.thumbnails;
        session.emptyThumbnails += picture.isNull() ? 1 : 0;
    });
    gallery.start();
    for (int i = 0; i < files; ++i)
        gallery.enqueue(i);

    // The canvas: the shown preview and its tiles; the previous file is let go when the next one arrives.
    RasterTileCache tiles;
    ResidentState resident = ResidentState::Idle;
    QObject::connect(&tiles, &RasterTileCache::residentStatusChanged, &tiles,
                     [&](ResidentState state, int) { resident = state; });
    Preview shown;
    QImage screen(1280, 800, QImage::Format_RGB32);
    for (int n = 0; n < opens; ++n) {
        const QString path = paths.at((n * 7) % files);
        std::optional<Preview> loaded;
        ImportWorker reader(path, nullptr);
        QObject::connect(&reader, &ImportWorker::loaded, &tiles, [&](const Preview& preview) { loaded = preview; });
        reader.start();
        const bool arrived = waitFor([&] { return loaded.has_value(); }, QDeadlineTimer(300'000));
        reader.wait();
        QCoreApplication::processEvents();
        if (!arrived || !loaded->succeeded()) {
            ++session.failedOpens;
            continue;
        }
        ++session.opened;
        shown = *loaded;
        loaded.reset();
        const bool loadResident = shown.fullImage.isNull() && shown.rasterSource;
        resident = ResidentState::Idle;
        tiles.setSource(shown.rasterSource, loadResident);
        if (!shown.rasterSource)
            continue;
        // Zoomed to 100 % and then 50 % around the middle, as far as the tiles and the resident raster go.
        const QSize size = shown.rasterSource->size();
        for (const double scale : { 1.0, 0.5 }) {
            const QSizeF view(screen.width() / scale, screen.height() / scale);
            const QRectF source(QPointF((size.width() - view.width()) / 2, (size.height() - view.height()) / 2), view);
            QPainter painter(&screen);
            tiles.clearRequests();
            tiles.paint(&painter, QRectF(screen.rect()), source, scale);
            painter.end();
            tiles.scheduleReads();
            if (!waitFor([&] { return tiles.missingTileCount() == 0; }, QDeadlineTimer(120'000)))
                ++session.stalls;
        }
        if (loadResident
            && !waitFor([&] { return resident == ResidentState::Resident || resident == ResidentState::OverBudget
                                     || resident == ResidentState::Failed; },
                        QDeadlineTimer(300'000)))
            ++session.stalls;
    }
    if (!waitFor([&] { return session.thumbnails == files; }, QDeadlineTimer(600'000)))
        ++session.stalls;
    gallery.stop();
    gallery.wait();
    const qint64 ms = clock.elapsed();
    const double cpuMs = processCpuMs() - cpuBefore;
    // Retired rasters are freed on the loader's thread: give it a moment, as an idle program would.
    waitFor([] { return false; }, QDeadlineTimer(1000));

    const struct mallinfo2 info = mallinfo2();
    const long inUseKb = long((info.uordblks + info.hblkhd) / 1024);
    const long rssKb = test::processStatusKb("VmRSS");
    const long anonKb = test::processStatusKb("RssAnon");
    const long fileKb = test::processStatusKb("RssFile");
    programTrimsOff = false;
    malloc_trim(0);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("rss=%ld anon=%ld file=%ld inuse=%ld ms=%lld cpu=%.0f sys=%.0f trimmedrss=%ld thumbnails=%d empty=%d "
                "opened=%d failed=%d stalls=%d\n",
                rssKb, anonKb, fileKb, inUseKb, ms, cpuMs, usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3,
                test::processStatusKb("VmRSS"), session.thumbnails, session.emptyThumbnails, session.opened,
                session.failedOpens, session.stalls);
    return 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? QString::fromLatin1(load.readAll().trimmed()) : QString();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int files = intFromArguments(argc, argv, "--files", 300);
    const int opens = intFromArguments(argc, argv, "--opens", 120);
    const int distinct = std::clamp(intFromArguments(argc, argv, "--distinct", 15), 1, files);
    const std::vector<Mode> modes { Mode::Program, Mode::PolicyOnly, Mode::Defaults };
    const QString child = stringFromArguments(argc, argv, "--soak");
    for (const Mode mode : modes) {
        if (child == QLatin1String(modeName(mode)))
            return soak(stringFromArguments(argc, argv, "--folder"), files, opens, distinct, mode);
    }
    const int runs = intFromArguments(argc, argv, "--runs", 2);

    QTemporaryDir temporary;
    const QString keep = stringFromArguments(argc, argv, "--keep");
    const QString folder = keep.isEmpty() ? temporary.path() : keep;
    QDir().mkpath(folder);
    QElapsedTimer writing;
    writing.start();
    std::vector<int> indices(static_cast<size_t>(distinct));
    std::iota(indices.begin(), indices.end(), 0);
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    std::atomic<int> unwritten { 0 };
    QtConcurrent::blockingMap(&pool, indices, [&](int i) {
        const QString path = distinctPath(folder, i);
        if (QFile::exists(path))
            return;
        const QString error = writeDistinct(path, i);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
            ++unwritten;
        }
    });
    if (unwritten > 0)
        return 1;
    for (int i = 0; i < files; ++i) {
        const QString path = galleryPath(folder, i, distinct);
        const QString source = distinctPath(folder, i % distinct);
        const bool linked = ::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData()) == 0;
        if (!linked && !QFile::exists(path) && !QFile::copy(source, path)) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(path));
            return 1;
        }
    }
    std::printf("%d images (%d different) ready in %.1f s; load average %s\n", files, distinct,
                writing.elapsed() / 1000.0, qPrintable(loadAverage()));
    std::fflush(stdout);

    // The modes in turn, the order rotating from run to run, so that each goes first as often as the others.
    std::map<Mode, std::vector<std::map<QString, double>>> results;
    for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < modes.size(); ++k) {
            const Mode mode = modes[(k + size_t(run)) % modes.size()];
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QCoreApplication::applicationFilePath(),
                          { QStringLiteral("--soak"), QLatin1String(modeName(mode)), QStringLiteral("--folder"), folder,
                            QStringLiteral("--files"), QString::number(files), QStringLiteral("--opens"),
                            QString::number(opens), QStringLiteral("--distinct"), QString::number(distinct) });
            if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
                || process.exitCode() != 0) {
                std::fprintf(stderr, "the soak failed\n");
                return 1;
            }
            std::map<QString, double> values;
            for (const QByteArray& pair : process.readAllStandardOutput().trimmed().split(' ')) {
                const qsizetype equals = pair.indexOf('=');
                if (equals > 0)
                    values[QString::fromLatin1(pair.left(equals))] = pair.mid(equals + 1).toDouble();
            }
            // KiB to MB and ms to s, as printed.
            for (const char* key : { "rss", "anon", "file", "inuse", "trimmedrss" })
                values[QLatin1String(key)] /= 1024;
            for (const char* key : { "ms", "cpu", "sys" })
                values[QLatin1String(key)] /= 1000;
            const double inUse = std::max(values["inuse"], 1.0);
            std::printf("%s: %.1f s (CPU %.1f s, system %.1f s): resident %.0f MB (anonymous %.0f, files %.0f), in "
                        "use %.0f MB, resident / in use %.2fx (anonymous %.2fx); after a last malloc_trim %.0f MB; "
                        "%g thumbnails (%g empty), %g opened, %g failed, %g stalls; load average %s\n",
                        modeLabel(mode), values["ms"], values["cpu"], values["sys"], values["rss"], values["anon"],
                        values["file"], inUse, values["rss"] / inUse, values["anon"] / inUse, values["trimmedrss"],
                        values["thumbnails"], values["empty"], values["opened"], values["failed"], values["stalls"],
                        qPrintable(loadAverage()));
            std::fflush(stdout);
            results[mode].push_back(values);
        }
    }
    const auto medianOf = [&](Mode mode, const std::function<double(const std::map<QString, double>&)>& value) {
        std::vector<double> samples;
        for (const auto& values : results[mode])
            samples.push_back(value(values));
        return median(samples);
    };
    for (const Mode mode : modes) {
        std::printf("median, %s: resident %.0f MB (anonymous %.0f), in use %.0f MB, resident / in use %.2fx "
                    "(anonymous %.2fx), %.1f s, CPU %.1f s\n",
                    modeLabel(mode), medianOf(mode, [](const auto& v) { return v.at("rss"); }),
                    medianOf(mode, [](const auto& v) { return v.at("anon"); }),
                    medianOf(mode, [](const auto& v) { return v.at("inuse"); }),
                    medianOf(mode, [](const auto& v) { return v.at("rss") / std::max(v.at("inuse"), 1.0); }),
                    medianOf(mode, [](const auto& v) { return v.at("anon") / std::max(v.at("inuse"), 1.0); }),
                    medianOf(mode, [](const auto& v) { return v.at("ms"); }),
                    medianOf(mode, [](const auto& v) { return v.at("cpu"); }));
    }
    return 0;
}
