// Live update latency: a drive index of 2,000,000 paths (--paths N to change) read from its cache file, full mode;
// one new file is created and the time until a query returns it is measured (debounce, job, snapshot, query).
// Goal: under 1 s. Each update makes a new list and a new snapshot of that size; the page faults of that fresh memory
// are reported too, since on a virtual machine they can cost more than the work itself.
#include "bench_harness.h"
#include "indexing/drive_index_cache.h"
#include "indexing/fixed_drive_index.h"
#include "platform/path_identity.h"
#include "support/temp_tree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    const int count = intFromArguments(argc, argv, "--paths", 2000000);
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/root");
    const QString cache = dir.path() + QStringLiteral("/cache");
    test::writeFile(root + QStringLiteral("/existing.txt"));
    test::writeFile(dir.path() + QStringLiteral("/indexing.ini"), "[indexing]\nmode=full\n");
    qputenv("ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(cache));
    qputenv("ZORAVI_INDEX_SETTINGS", QFile::encodeName(dir.path() + QStringLiteral("/indexing.ini")));

    // The index content comes from a cache file: paths that need not exist, spread over many folders.
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(root + QStringLiteral("/项目 %1/季节 %2/pattern-%3.tif").arg(i / 5000).arg(i / 100 % 50).arg(i));
    paths.append(root + QStringLiteral("/existing.txt"));
    const QString key = fixed_drive_index_storage::rootsKey({ root });
    platform::sortPaths(paths);
    fixed_drive_index_storage::saveCache(key, paths, cache);
    paths = QStringList();

    FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000000);
    QElapsedTimer loadClock;
    loadClock.start();
    QEventLoop loading;
    QObject::connect(&index, &FixedDriveIndex::availabilityChanged, &loading, [&](bool available) {
        if (available)
            loading.quit();
    });
    index.start();
    loading.exec();
    std::printf("index of %lld paths loaded in %lld ms\n", qlonglong(index.progress().searchableFiles),
                qlonglong(loadClock.elapsed()));
    QEventLoop settle;
    QTimer::singleShot(1500, &settle, &QEventLoop::quit);
    settle.exec();

    const auto minorFaults = [] {
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    const long faultsBefore = minorFaults();
    int round = 0;
    const Timing latency = timeRuns(runs, [&] {
        const QString name = QStringLiteral("fresh-marker-%1.png").arg(++round);
        bool found = false;
        QEventLoop loop;
        index.search(name, true, [&](const PathResults& results, bool, bool) {
            if (!results.isEmpty()) {
                found = true;
                loop.quit();
            }
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        test::writeFile(root + QStringLiteral("/new/") + name);
        loop.exec();
        if (!found)
            std::fprintf(stderr, "round %d: not found within 10 s\n", round);
        index.cancelSearch();
    }, false);
    report(QStringLiteral("new file searchable, %1 paths, full mode").arg(count), latency);
    reportValue(QStringLiteral("page faults per update"), double(minorFaults() - faultsBefore) / runs,
                QStringLiteral("faults"));
    return 0;
}
