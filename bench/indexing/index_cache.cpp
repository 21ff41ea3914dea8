// Writing and reading the drive index cache file for 2,000,000 paths (--paths N to change): time, file size and
// bytes per path, and the peak resident set of the read. No peer tool stores this format; the numbers stand alone.
#include "bench_harness.h"
#include "indexing/drive_index_cache.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <malloc.h>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    const int count = intFromArguments(argc, argv, "--paths", 2000000);
    const QString root = QStringLiteral("/home/designer");
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("/home/designer/项目 %1/季节 %2/pattern-%3 final.tif")
                         .arg(i / 5000, 3, 10, QLatin1Char('0'))
                         .arg(i / 100 % 50, 2, 10, QLatin1Char('0'))
                         .arg(i));
    // The program writes the file from its snapshot and reads it at start-up on a fresh heap.
    FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(paths, makeCancelFlag());
    paths = QStringList();
    ::malloc_trim(0);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.bin"));
    const Timing write = timeRuns(runs, [&] {
        if (!fixed_drive_index_storage::writeCacheFile(path, root, *snapshot))
            std::fprintf(stderr, "write failed\n");
    });
    snapshot.reset();
    ::malloc_trim(0);
    resetPeakRss();
    qsizetype loaded = 0;
    const Timing read = timeRuns(runs, [&] {
        loaded = fixed_drive_index_storage::readCacheFile(path, { root }, root).paths.size();
    });
    const qint64 bytes = QFileInfo(path).size();
    report(QStringLiteral("cache write, %1 paths").arg(count), write);
    report(QStringLiteral("cache read, %1 paths (%2 loaded)").arg(count).arg(loaded), read);
    reportValue(QStringLiteral("cache file size"), double(bytes) / (1024 * 1024), QStringLiteral("MiB"));
    reportValue(QStringLiteral("bytes per path"), double(bytes) / count, QStringLiteral("B"));
    return 0;
}
