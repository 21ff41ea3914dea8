// Full index build over a generated tree of 1,000,000 files (--files N to change), beside `find -xdev` and, when
// installed, `fdfind -uu --one-file-system` and plocate's `updatedb` (writing its database, no pruning) on the
// same tree. The listing peers print to /dev/null; ours keeps and sorts the list; the scanner is also timed with
// 1, 2, 4 and 8 threads.
// Run: bench_index_build [--runs N] [--files N] [--tree DIR (kept, reused)]
#include "bench_harness.h"
#include "indexing/index_scanner.h"
#include "indexing/indexing_settings.h"
#include "support/generated_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    const int files = intFromArguments(argc, argv, "--files", 1000000);
    QString root = stringFromArguments(argc, argv, "--tree");
    QTemporaryDir temporary;
    if (root.isEmpty())
        root = temporary.path() + QStringLiteral("/tree");
    if (!QFileInfo::exists(root)) {
        std::printf("generating %d files in %s ...\n", files, qPrintable(root));
        std::fflush(stdout);
        if (test::generateTree(root, files).isEmpty()) {
            std::fprintf(stderr, "cannot generate the tree\n");
            return 1;
        }
    }

    qsizetype found = 0;
    const int threads = fullSpeedThreadCount();
    const Timing full = timeRuns(runs, [&] {
        found = fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), threads, false,
                                                     nullptr).paths.size();
    });
    // Scaling of the scanner with its thread count.
    QList<std::pair<int, Timing>> scaling;
    for (int count : { 1, 2, 4, 8 }) {
        scaling.append({ count, timeRuns(runs, [&] {
                             fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), count,
                                                                  false, nullptr);
                         }) });
    }
    std::printf("files found: %lld, full speed threads: %d\n", qlonglong(found), threads);

    const QStringList findArguments { root, QStringLiteral("-xdev"), QStringLiteral("!"), QStringLiteral("-xtype"),
                                      QStringLiteral("d") };
    const auto find = timePeer(runs, findTool(QStringLiteral("find")), findArguments);
    report(QStringLiteral("full build, %1 threads").arg(threads), full, find, QStringLiteral("find -xdev"));
    for (const auto& [count, timing] : scaling)
        report(QStringLiteral("full build, %1 thread(s)").arg(count), timing, find, QStringLiteral("find -xdev"));
    const QString fd = findTool(QStringLiteral("fdfind"));
    if (!fd.isEmpty()) {
        const auto fdTiming = timePeer(runs, fd, { QStringLiteral("-uu"), QStringLiteral("--one-file-system"),
                                                   QStringLiteral("."), root });
        report(QStringLiteral("full build, %1 threads").arg(threads), full, fdTiming, QStringLiteral("fdfind -uu"));
    }
    const QString updatedb = findTool(QStringLiteral("updatedb"));
    if (!updatedb.isEmpty()) {
        // The configured prune lists would leave out a tree below /tmp: emptied, so both index the same files.
        const auto plocateTiming = timePeer(runs, updatedb, { QStringLiteral("--require-visibility"), QStringLiteral("no"),
                                                              QStringLiteral("--prunepaths"), QString(),
                                                              QStringLiteral("--prunefs"), QString(),
                                                              QStringLiteral("--prunenames"), QString(),
                                                              QStringLiteral("--database-root"), root,
                                                              QStringLiteral("--output"),
                                                              temporary.filePath(QStringLiteral("plocate.db")) });
        report(QStringLiteral("full build, %1 threads").arg(threads), full, plocateTiming,
               QStringLiteral("plocate updatedb"));
    }
    return 0;
}
