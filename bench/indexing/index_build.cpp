// Full index build over a generated tree of 1,000,000 files (--files N to change), beside `find -xdev` and, when
// installed, `fdfind -uu --one-file-system` and plocate's `updatedb` (writing its database, no pruning) on the
// same tree, ours and the peer taking turns run by run. The listing peers print to /dev/null; ours keeps and
// sorts the list; the scanner is also timed with 1, 2, 4 and 8 threads. The last row builds the index as the
// program holds it (the list and its search snapshot) in a process of its own and sets its peak resident set
// against fdfind's.
// Run: bench_index_build [--runs N] [--files N] [--tree DIR (kept, reused)]
#include "bench_harness.h"
#include "indexing/filename_search_snapshot.h"
#include "indexing/index_scanner.h"
#include "indexing/indexing_settings.h"
#include "support/generated_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--index") {
        QCoreApplication app(argc, argv);
        const auto walk = fixed_drive_index_storage::scanRoots({ QString::fromLocal8Bit(argv[2]) }, makeCancelFlag(),
                                                               makeCancelFlag(), std::atoi(argv[3]), false, nullptr);
        const FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(walk.paths, makeCancelFlag());
        std::printf("%lld\n", qlonglong(snapshot->size()));
        return 0;
    }
    const int runs = runsFromArguments(argc, argv, 3);
    const int files = intFromArguments(argc, argv, "--files", 1000000);
    QString root = stringFromArguments(argc, argv, "--tree");
    QTemporaryDir temporary;
    if (root.isEmpty())
        root = temporary.path() + QStringLiteral("/tree");
    if (!test::reuseOrGenerateTreeApart(root, files)) {
        std::fprintf(stderr, "cannot generate the tree\n");
        return 1;
    }
    QCoreApplication app(argc, argv);

    qsizetype found = 0;
    const int threads = fullSpeedThreadCount();
    const auto build = [&](int count) {
        return inThisProcess([&, count] {
            found = fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), count, false,
                                                         nullptr)
                        .paths.size();
        });
    };
    const QStringList findArguments { root, QStringLiteral("-xdev"), QStringLiteral("!"), QStringLiteral("-xtype"),
                                      QStringLiteral("d") };
    const Contender find = outsideProgram(findTool(QStringLiteral("find")), findArguments);
    const QString fd = findTool(QStringLiteral("fdfind"));
    const Contender fdfind = outsideProgram(fd, { QStringLiteral("-uu"), QStringLiteral("--one-file-system"),
                                                  QStringLiteral("."), root });

    resetPeakRss();
    const PairedTiming full = timeAlternating(runs, build(threads), find);
    std::printf("files found: %lld, full speed threads: %d\n", qlonglong(found), threads);
    report(QStringLiteral("full build, %1 threads").arg(threads), full.ours, full.peer, QStringLiteral("find -xdev"));
    // Scaling of the scanner with its thread count.
    for (int count : { 1, 2, 4, 8 }) {
        const PairedTiming scaled = timeAlternating(runs, build(count), find);
        report(QStringLiteral("full build, %1 thread(s)").arg(count), scaled.ours, scaled.peer,
               QStringLiteral("find -xdev"));
    }
    if (fdfind) {
        resetPeakRss();
        const PairedTiming timing = timeAlternating(runs, build(threads), fdfind);
        report(QStringLiteral("full build, %1 threads").arg(threads), timing.ours, timing.peer,
               QStringLiteral("fdfind -uu"));
    }
    const QString updatedb = findTool(QStringLiteral("updatedb"));
    if (!updatedb.isEmpty()) {
        // The configured prune lists would leave out a tree below /tmp: emptied, so both index the same files.
        const Contender plocate = outsideProgram(
            updatedb, { QStringLiteral("--require-visibility"), QStringLiteral("no"), QStringLiteral("--prunepaths"),
                        QString(), QStringLiteral("--prunefs"), QString(), QStringLiteral("--prunenames"), QString(),
                        QStringLiteral("--database-root"), root, QStringLiteral("--output"),
                        temporary.filePath(QStringLiteral("plocate.db")) });
        const PairedTiming timing = timeAlternating(runs, build(threads), plocate);
        report(QStringLiteral("full build, %1 threads").arg(threads), timing.ours, timing.peer,
               QStringLiteral("plocate updatedb"));
    }

    // The index as the program holds it (the sorted list and the snapshot that queries run on), built by this
    // program started again with --index, so that its peak memory is that of a fresh process, as fdfind's is.
    const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    const Contender ours = outsideProgram(self, { QStringLiteral("--index"), root, QString::number(threads) });
    const PairedTiming index = timeAlternating(runs, ours, fdfind ? fdfind : find);
    report(QStringLiteral("index with search snapshot as a process, %1 threads").arg(threads), index.ours, index.peer,
           fdfind ? QStringLiteral("fdfind -uu") : QStringLiteral("find -xdev"));
    if (index.peer && index.peer->peakRssKb > 0)
        reportValue(QStringLiteral("index peak memory against the peer's"),
                    double(index.ours.peakRssKb) / double(index.peer->peakRssKb), QStringLiteral("x"));
    return 0;
}
