// Memory over long use, in the state the program is left in after a long session: a file-name index built over a
// folder tree (the soak's images and a generated tree of many names) by the program's index, then a gallery of many
// image files whose list items get their pictures from the gallery's thumbnail worker while, at the same time, files
// are opened one after another on a canvas through the preview controller (import thread, preview, tiled source,
// the resident loader, the tile pool) and zoomed to full size and to half size. Measured twice: with everything
// still open (the index loaded, the gallery's items holding their pictures, the last file shown at half size with
// its tiles and its resident raster), and after all of it was closed. Each mode runs in a process of its own (the
// allocation policy is set once at start-up), the order rotating from run to run.
// The images are a few continuous-tone files of varied size and kind (TIFF in strips and tiles, RGB and CMYK with a
// profile, PNG, JPEG), written once and given many names by hard links, so that writing stays cheap.
// Options: --files N (gallery size, default 300), --opens N (files opened and zoomed, default 120), --distinct N
// (different images, default 15), --names N (empty files in the indexed tree, default 100000), --runs N (runs of each
// mode, default 2), --modes LIST (of program, policy-only, defaults; default program,defaults), --keep DIR (the
// images and the tree are made there when missing and kept).
#include "bench_harness.h"
#include "folders/file_items.h"
#include "gallery/gallery_thumbnails.h"
#include "imaging/canvas.h"
#include "imaging/image_preview_controller.h"
#include "imaging/raster_tile_cache.h"
#include "indexing/fixed_drive_index.h"
#include "platform/large_allocations.h"
#include "support/continuous_tone.h"
#include "support/generated_tree.h"
#include "support/jpeg_writer.h"
#include "support/peak_memory.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <tiffio.h>
#include <unistd.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {
std::atomic<bool> programTrimsOff { false };
std::atomic<long> trimCalls { 0 };
std::atomic<long long> trimNs { 0 };
std::atomic<long long> trimMaxNs { 0 };
std::atomic<long long> trimCpuNs { 0 };
std::atomic<long> trimReturnedKb { 0 };
}  // namespace

// The program gives freed space back through malloc_trim once large work has stopped ending for a while; this
// definition, which the program's code linked into this benchmark calls instead of glibc's, lets a mode leave that
// out, and counts what each call costs and how much resident anonymous memory it gives back (other threads keep
// running meanwhile, so that figure is approximate).
extern "C" int malloc_trim(size_t pad) noexcept
{
    static const auto glibcTrim = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
    if (programTrimsOff.load() || !glibcTrim)
        return 0;
    const long before = test::processStatusKb("RssAnon");
    const auto threadCpuNs = [] {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    };
    const long long cpuStart = threadCpuNs();
    const auto start = std::chrono::steady_clock::now();
    const int released = glibcTrim(pad);
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    trimCpuNs += threadCpuNs() - cpuStart;
    const long after = test::processStatusKb("RssAnon");
    ++trimCalls;
    trimNs += ns;
    long long longest = trimMaxNs.load();
    while (ns > longest && !trimMaxNs.compare_exchange_weak(longest, ns)) {
    }
    trimReturnedKb += std::max(0L, before - after);
    return released;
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

// The event loop of an idle program for a while: retired rasters are freed on the loader's thread, deferred
// deletes run.
void idle(int ms)
{
    waitFor([] { return false; }, QDeadlineTimer(ms));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

struct Session {
    int pictures = 0;
    int opened = 0;
    int failedOpens = 0;
    int stalls = 0;
    qsizetype indexed = -1;
};

// The process's memory as the kernel and the allocator see it, as "name=value" pairs (KiB).
QString memoryFigures()
{
    const struct mallinfo2 info = mallinfo2();
    return QStringLiteral("rss=%1 anon=%2 file=%3 inuse=%4 arenafree=%5")
        .arg(test::processStatusKb("VmRSS"))
        .arg(test::processStatusKb("RssAnon"))
        .arg(test::processStatusKb("RssFile"))
        .arg(qulonglong((info.uordblks + info.hblkhd) / 1024))
        .arg(qulonglong(info.fordblks / 1024));
}

// One long-use session in this process; prints one line per end state ("session" with everything open, "closed"
// after all was closed), each a label and "name=value" pairs.
// The modes: the program as it is, the same without its trims, and glibc's defaults (no policy, no trims).
enum class Mode { Program, PolicyOnly, Defaults };

const char* modeName(Mode mode)
{
    return mode == Mode::Program ? "program" : mode == Mode::PolicyOnly ? "policy-only" : "defaults";
}

const char* modeLabel(Mode mode)
{
    return mode == Mode::Program      ? "policy + trims (the program)"
           : mode == Mode::PolicyOnly ? "policy alone, no trims      "
                                      : "glibc defaults              ";
}

int soak(int argc, char** argv, Mode mode)
{
    const QString folder = stringFromArguments(argc, argv, "--folder");
    const int files = intFromArguments(argc, argv, "--files", 300);
    const int opens = intFromArguments(argc, argv, "--opens", 120);
    const int distinct = std::clamp(intFromArguments(argc, argv, "--distinct", 15), 1, files);
    programTrimsOff = mode != Mode::Program;
    if (mode != Mode::Defaults && !platform::applyLargeAllocationPolicy()) {
        std::fprintf(stderr, "the allocator refused the policy\n");
        return 1;
    }
    // The index keeps its saved copy in a folder of this run; the live index, which would watch every folder of the
    // tree through inotify (a budget shared with everyone on this machine), stays off.
    QTemporaryDir indexCache;
    qputenv("ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(indexCache.path()));
    qputenv("ZORAVI_DISABLE_LIVE_INDEX", "1");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList paths;
    for (int i = 0; i < files; ++i)
        paths.append(galleryPath(folder, i, distinct));

    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = processCpuMs();
    Session session;

    // The file-name index over the folder (the images and the tree beside them), built and searched once.
    auto index = std::make_unique<FixedDriveIndex>(nullptr, [folder] { return QStringList { folder }; }, 0,
                                                   24 * 3600 * 1000);
    index->start();
    if (!waitFor([&] { return index->isAvailable(); }, QDeadlineTimer(600'000)))
        ++session.stalls;
    bool answered = false;
    index->search(QStringLiteral("png"), true, [&](const PathResults&, bool notReady, bool) { answered = !notReady; });
    if (!waitFor([&] { return answered; }, QDeadlineTimer(120'000)))
        ++session.stalls;
    if (const FilenameSnapshotPointer snapshot = index->snapshotFor(folder))
        session.indexed = snapshot->size();

    // The gallery: the list's items, every one waiting for its picture, and the component that gives them theirs.
    auto list = std::make_unique<QListWidget>();
    for (const QString& path : paths)
        list->addItem(createFileItem(path, QSize(120, 144), list->style()));
    auto gallery = std::make_unique<GalleryThumbnails>(list.get());
    gallery->setFiles(paths);
    const auto pictured = [&] {
        int count = 0;
        for (int row = 0; row < list->count(); ++row)
            count += list->item(row)->icon().isNull() ? 0 : 1;
        return count;
    };

    // The canvas as the main window shows a file: the controller reads it and hands preview, full image and tiled
    // source over; the canvas loads the whole raster when it got no full image.
    auto canvas = std::make_unique<Canvas>();
    canvas->resize(1280, 800);
    canvas->show();
    auto controller = std::make_unique<ImagePreviewController>(canvas.get(), nullptr, canvas.get());
    ResidentState resident = ResidentState::Idle;
    QObject::connect(canvas.get(), &Canvas::fullImageStatusChanged, canvas.get(),
                     [&](ResidentState state, int) { resident = state; });
    int shown = 0;
    QObject::connect(controller.get(), &ImagePreviewController::changed, canvas.get(), [&] { ++shown; });
    // Paints now and until a paint leaves no tile missing.
    const auto showDetail = [&] {
        RasterTileCache* tiles = canvas->paintState().tileCache;
        canvas->viewport()->repaint();
        return waitFor(
            [&] {
                if (tiles->missingTileCount() > 0)
                    return false;
                canvas->viewport()->repaint();
                return tiles->missingTileCount() == 0;
            },
            QDeadlineTimer(120'000));
    };
    // The last file opened stays shown: the largest TIFF, which is read through its tiled source and kept whole.
    int largest = 0;
    for (int i = 0; i < distinct; ++i) {
        const auto area = [](QSize size) { return qint64(size.width()) * size.height(); };
        if (i % 5 < 3 && area(distinctSize(i)) > area(distinctSize(largest)))
            largest = i;
    }
    for (int n = 0; n < opens; ++n) {
        const int before = shown;
        resident = ResidentState::Idle;
        controller->open(paths.at(n == opens - 1 ? largest : (n * 7) % files));
        if (!waitFor([&] { return shown > before && !controller->isReading(); }, QDeadlineTimer(300'000))
            || shown == before) {
            ++session.failedOpens;
            continue;
        }
        ++session.opened;
        // Full size, then half size, around the middle.
        canvas->showActualPixels();
        if (!showDetail())
            ++session.stalls;
        canvas->zoomBy(0.5, canvas->viewport()->rect().center());
        if (!showDetail())
            ++session.stalls;
        const CanvasPaintState state = canvas->paintState();
        if (state.fullImage.isNull() && !state.tileCache->sourceSize().isEmpty()
            && !waitFor([&] { return resident == ResidentState::Resident || resident == ResidentState::OverBudget
                                     || resident == ResidentState::Failed; },
                        QDeadlineTimer(300'000)))
            ++session.stalls;
    }
    if (!waitFor([&] { return pictured() == files; }, QDeadlineTimer(600'000)))
        ++session.stalls;
    session.pictures = pictured();
    const CanvasPaintState last = canvas->paintState();
    const QSize lastSize = last.fullImage.isNull() ? last.tileCache->sourceSize() : last.fullImage.size();
    const qint64 ms = clock.elapsed();
    const double cpuMs = processCpuMs() - cpuBefore;
    idle(1000);

    const auto trimFigures = [] {
        return QStringLiteral("trims=%1 trimms=%2 trimcpums=%3 trimmaxms=%4 trimreturned=%5")
            .arg(trimCalls.load())
            .arg(double(trimNs.load()) / 1e6, 0, 'f', 1)
            .arg(double(trimCpuNs.load()) / 1e6, 0, 'f', 1)
            .arg(double(trimMaxNs.load()) / 1e6, 0, 'f', 1)
            .arg(trimReturnedKb.load());
    };
    const QString open = memoryFigures()
                         + QStringLiteral(" lastwidth=%1 lastheight=%2 lastresident=%3 zoom=%4")
                               .arg(lastSize.width())
                               .arg(lastSize.height())
                               .arg(int(resident))
                               .arg(canvas->zoomPercent());
    const QString openTrims = trimFigures();

    // Everything closed, its threads ended.
    controller.reset();
    canvas.reset();
    gallery.reset();
    list.reset();
    index.reset();
    idle(1000);
    const QString closed = memoryFigures();
    const QString closedTrims = trimFigures();

    // What a trim's check costs when a trim just gave back what there was.
    platform::trimFreedMemory();
    const long callsBefore = trimCalls.load();
    QElapsedTimer checks;
    checks.start();
    for (int i = 0; i < 100; ++i)
        platform::trimFreedMemory();
    const double checkUs = double(checks.nsecsElapsed()) / 1e3 / 100;
    const long checkTrims = trimCalls.load() - callsBefore;

    programTrimsOff = false;
    malloc_trim(0);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const QString common =
        QStringLiteral("ms=%1 cpu=%2 sys=%3 trimmedrss=%4 pictures=%5 opened=%6 failed=%7 stalls=%8 indexed=%9 "
                       "checkus=%10 checktrims=%11 faults=%12")
            .arg(ms)
            .arg(cpuMs, 0, 'f', 0)
            .arg(usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3, 0, 'f', 0)
            .arg(test::processStatusKb("VmRSS"))
            .arg(session.pictures)
            .arg(session.opened)
            .arg(session.failedOpens)
            .arg(session.stalls)
            .arg(session.indexed)
            .arg(checkUs, 0, 'f', 1)
            .arg(checkTrims)
            .arg(usage.ru_minflt);
    std::printf("session %s %s %s\nclosed %s %s %s\n", qPrintable(open), qPrintable(openTrims), qPrintable(common),
                qPrintable(closed), qPrintable(closedTrims), qPrintable(common));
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
    const std::vector<Mode> allModes { Mode::Program, Mode::PolicyOnly, Mode::Defaults };
    const QString child = stringFromArguments(argc, argv, "--soak");
    for (const Mode mode : allModes) {
        if (child == QLatin1String(modeName(mode)))
            return soak(argc, argv, mode);
    }
    const int files = intFromArguments(argc, argv, "--files", 300);
    const int opens = intFromArguments(argc, argv, "--opens", 120);
    const int distinct = std::clamp(intFromArguments(argc, argv, "--distinct", 15), 1, files);
    const int names = intFromArguments(argc, argv, "--names", 100000);
    const int runs = intFromArguments(argc, argv, "--runs", 2);
    std::vector<Mode> modes;
    for (const QString& name : stringFromArguments(argc, argv, "--modes", QStringLiteral("program,defaults"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const Mode mode : allModes) {
            if (name == QLatin1String(modeName(mode)))
                modes.push_back(mode);
        }
    }
    if (modes.empty()) {
        std::fprintf(stderr, "no known mode in --modes\n");
        return 1;
    }

    QTemporaryDir temporary;
    const QString keep = stringFromArguments(argc, argv, "--keep");
    const QString folder = keep.isEmpty() ? temporary.path() : QDir(keep).absolutePath();
    QDir().mkpath(folder);
    // Made in a child process before any thread starts.
    if (!test::reuseOrGenerateTreeApart(folder + QStringLiteral("/tree"), names)) {
        std::fprintf(stderr, "cannot generate the tree\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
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
    using Values = std::map<QString, double>;
    std::map<Mode, std::vector<std::map<QString, Values>>> results;
    for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < modes.size(); ++k) {
            const Mode mode = modes[(k + size_t(run)) % modes.size()];
            const QString loadBefore = loadAverage();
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
            std::map<QString, Values> states;
            for (const QByteArray& line : process.readAllStandardOutput().trimmed().split('\n')) {
                const QList<QByteArray> fields = line.trimmed().split(' ');
                Values values;
                for (const QByteArray& pair : fields) {
                    const qsizetype equals = pair.indexOf('=');
                    if (equals > 0)
                        values[QString::fromLatin1(pair.left(equals))] = pair.mid(equals + 1).toDouble();
                }
                // KiB to MB and ms to s, as printed.
                for (const char* key : { "rss", "anon", "file", "inuse", "arenafree", "trimmedrss", "trimreturned" })
                    values[QLatin1String(key)] /= 1024;
                for (const char* key : { "ms", "cpu", "sys" })
                    values[QLatin1String(key)] /= 1000;
                states[QString::fromLatin1(fields.value(0))] = values;
            }
            if (!states.count(QStringLiteral("session")) || !states.count(QStringLiteral("closed"))) {
                std::fprintf(stderr, "the soak printed no figures\n");
                return 1;
            }
            const Values& common = states[QStringLiteral("session")];
            std::printf("%s: %.1f s (CPU %.1f s, system %.1f s, %.0f thousand page faults); %g of %d pictures, %g opened, %g failed, %g stalls, "
                        "%g names indexed; load average before %s, after %s\n",
                        modeLabel(mode), common.at("ms"), common.at("cpu"), common.at("sys"),
                        common.at("faults") / 1000, common.at("pictures"),
                        files, common.at("opened"), common.at("failed"), common.at("stalls"), common.at("indexed"),
                        qPrintable(loadBefore), qPrintable(loadAverage()));
            const Values& shown = states[QStringLiteral("session")];
            std::printf("  shown last: %g x %g px at %g %%, whole raster %s\n", shown.at("lastwidth"),
                        shown.at("lastheight"), shown.at("zoom"),
                        shown.at("lastresident") == double(ResidentState::Resident) ? "resident" : "not resident");
            for (const char* state : { "session", "closed" }) {
                const Values& v = states[QLatin1String(state)];
                const double inUse = std::max(v.at("inuse"), 1.0);
                std::printf("  %-7s resident %.0f MB (anonymous %.0f, files %.0f), in use %.0f MB (arenas' free %.0f), "
                            "resident / in use %.2fx (anonymous %.2fx); trims so far %g, %.0f ms (CPU %.0f ms, longest "
                            "%.0f ms), %.0f MB back\n",
                            state, v.at("rss"), v.at("anon"), v.at("file"), inUse, v.at("arenafree"),
                            v.at("rss") / inUse, v.at("anon") / inUse, v.at("trims"), v.at("trimms"),
                            v.at("trimcpums"), v.at("trimmaxms"), v.at("trimreturned"));
            }
            std::printf("  after a last malloc_trim %.0f MB; a trim's check right after a trim %.1f us "
                        "(%g trims in 100 calls)\n",
                        common.at("trimmedrss"), common.at("checkus"), common.at("checktrims"));
            std::fflush(stdout);
            results[mode].push_back(states);
        }
    }
    const auto medianOf = [&](Mode mode, const char* state, const std::function<double(const Values&)>& value) {
        std::vector<double> samples;
        for (auto& states : results[mode])
            samples.push_back(value(states[QLatin1String(state)]));
        return median(samples);
    };
    for (const Mode mode : modes) {
        for (const char* state : { "session", "closed" }) {
            std::printf("median, %s, %-7s resident %.0f MB (anonymous %.0f), in use %.0f MB, resident / in use "
                        "%.2fx (anonymous %.2fx), %.1f s, CPU %.1f s\n",
                        modeLabel(mode), state, medianOf(mode, state, [](const auto& v) { return v.at("rss"); }),
                        medianOf(mode, state, [](const auto& v) { return v.at("anon"); }),
                        medianOf(mode, state, [](const auto& v) { return v.at("inuse"); }),
                        medianOf(mode, state, [](const auto& v) { return v.at("rss") / std::max(v.at("inuse"), 1.0); }),
                        medianOf(mode, state, [](const auto& v) { return v.at("anon") / std::max(v.at("inuse"), 1.0); }),
                        medianOf(mode, "session", [](const auto& v) { return v.at("ms"); }),
                        medianOf(mode, "session", [](const auto& v) { return v.at("cpu"); }));
        }
    }
    return 0;
}
