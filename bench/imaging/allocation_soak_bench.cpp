// Memory over long use: 300 image files of many sizes (TIFF in strips and tiles, CMYK and RGB, PNG, JPEG) decoded
// to previews on four threads at once, as a gallery and the canvas do, keeping a 256 px thumbnail of every file and
// the last ten previews (what a session holds), then the process's anonymous resident memory (heap and mappings,
// not the libraries' pages) against what the allocator has in use. Run with the program's large-allocation policy and
// without it (each in a process of its own, since the policy is set once at start-up), alternating, in the same run.
// Options: --files N (default 300), --rounds N (decodes of every file, default 2), --keep DIR (the files are written
// there when missing and kept).
#include "bench_harness.h"
#include "imaging/load_preview.h"
#include "platform/large_allocations.h"
#include "support/continuous_tone.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <deque>
#include <mutex>
#include <numeric>

#include <malloc.h>
#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

QString writeFile(const QString& folder, int i)
{
    const int width = 600 + (i * 397) % 3400;
    const int height = 500 + (i * 211) % 2600;
    const auto tone = [width](int samples) {
        return [width, samples](int, int y, uint8_t* row, qsizetype) { test::fillContinuousTone(y, row, width, samples); };
    };
    switch (i % 5) {
    case 0:
    case 1: {
        test::TiffFixture f;
        f.width = width;
        f.height = height;
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = i % 2 ? 16 : 128;
        if (i % 5 == 1) {
            f.samplesPerPixel = 4;
            f.photometric = PHOTOMETRIC_SEPARATED;
            f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
            f.tileSize = i % 3 ? QSize() : QSize(256, 256);
        }
        const QString path = folder + QStringLiteral("/%1.tif").arg(i);
        return test::writeTiff(path, f, tone(f.samplesPerPixel)).isEmpty() ? path : QString();
    }
    case 2:
    case 3: {
        test::PngFixture f;
        f.width = width;
        f.height = height;
        const QString path = folder + QStringLiteral("/%1.png").arg(i);
        return test::writePng(path, f, [width](int y, uint8_t* row, qsizetype) {
                   test::fillContinuousTone(y, row, width, 3);
               }).isEmpty()
            ? path
            : QString();
    }
    default: {
        test::JpegFixture f;
        f.width = width;
        f.height = height;
        const QString path = folder + QStringLiteral("/%1.jpg").arg(i);
        return test::writeJpeg(path, f, [width](int y, uint8_t* row, qsizetype) {
                   test::fillContinuousTone(y, row, width, 3);
               }).isEmpty()
            ? path
            : QString();
    }
    }
}

// One soak in this process; prints "resident-KiB in-use-KiB milliseconds".
int soak(const QString& folder, int files, int rounds, bool policy)
{
    if (policy)
        platform::applyLargeAllocationPolicy();
    QStringList paths;
    for (int i = 0; i < files; ++i)
        paths.append(folder + QStringLiteral("/%1.%2").arg(i).arg(i % 5 < 2 ? "tif" : i % 5 < 4 ? "png" : "jpg"));
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    QElapsedTimer clock;
    clock.start();
    std::atomic<int> failed { 0 };
    std::mutex held;
    std::vector<QImage> thumbnails(size_t(paths.size()));
    std::deque<QImage> recent;
    std::vector<int> indices(size_t(paths.size()));
    std::iota(indices.begin(), indices.end(), 0);
    for (int round = 0; round < rounds; ++round) {
        QtConcurrent::blockingMap(&pool, indices, [&](int i) {
            const Preview preview = loadPreview(paths[i], {});
            if (!preview.succeeded()) {
                ++failed;
                return;
            }
            QImage thumbnail = preview.image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const std::lock_guard lock(held);
            thumbnails[size_t(i)] = std::move(thumbnail);
            recent.push_back(preview.image);
            if (recent.size() > 10)
                recent.pop_front();
        });
    }
    const qint64 ms = clock.elapsed();
    const struct mallinfo2 info = mallinfo2();
    const long inUseKb = long((info.uordblks + info.hblkhd) / 1024);
    std::printf("%ld %ld %lld %d %ld\n", statusKb("RssAnon:"), inUseKb, ms, failed.load(), statusKb("VmRSS:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int files = intFromArguments(argc, argv, "--files", 300);
    const int rounds = intFromArguments(argc, argv, "--rounds", 2);
    const QString child = stringFromArguments(argc, argv, "--soak");
    if (!child.isEmpty())
        return soak(stringFromArguments(argc, argv, "--folder"), files, rounds, child == QLatin1String("policy"));

    QTemporaryDir temporary;
    const QString keep = stringFromArguments(argc, argv, "--keep");
    const QString folder = keep.isEmpty() ? temporary.path() : keep;
    QDir().mkpath(folder);
    QElapsedTimer writing;
    writing.start();
    for (int i = 0; i < files; ++i) {
        const QString path = folder + QStringLiteral("/%1.%2").arg(i).arg(i % 5 < 2 ? "tif" : i % 5 < 4 ? "png" : "jpg");
        if (!QFile::exists(path) && writeFile(folder, i).isEmpty()) {
            std::fprintf(stderr, "cannot write file %d\n", i);
            return 1;
        }
    }
    std::printf("wrote %d files in %.1f s\n", files, writing.elapsed() / 1000.0);
    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::printf("load average: %s", load.readAll().constData());
    // Alternating, twice each: with the policy (as the program starts) and with glibc's defaults.
    for (int run = 0; run < 4; ++run) {
        const bool policy = run % 2 == 0;
        QProcess process;
        process.start(QCoreApplication::applicationFilePath(),
                      { QStringLiteral("--soak"), policy ? QStringLiteral("policy") : QStringLiteral("defaults"),
                        QStringLiteral("--folder"), folder, QStringLiteral("--files"), QString::number(files),
                        QStringLiteral("--rounds"), QString::number(rounds) });
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            std::fprintf(stderr, "the soak failed\n");
            return 1;
        }
        const QList<QByteArray> values = process.readAllStandardOutput().trimmed().split(' ');
        const double resident = values.value(0).toDouble() / 1024;
        const double inUse = values.value(1).toDouble() / 1024;
        std::printf("%s: %d files x %d decodes on 4 threads in %.1f s: anonymous resident %.0f MB (all resident "
                    "%.0f MB), in use %.0f MB, resident / in use %.2fx, failed decodes %s\n",
                    policy ? "large-allocation policy" : "glibc defaults      ", files, rounds,
                    values.value(2).toDouble() / 1000, resident, values.value(4).toDouble() / 1024, inUse,
                    resident / std::max(inUse, 1.0), values.value(3).constData());
        std::fflush(stdout);
    }
    return 0;
}
