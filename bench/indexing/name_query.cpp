// File-name query latency over 2,000,000 names (--names N to change), beside plocate on a database of the same
// names (plocate-build --plaintext, no visibility checks; plocate -b -i matches the file name ignoring case and prints
// to /dev/null; its exit status 1 for "nothing found" counts as a run). Ours is the query as the search runs it: the
// matching entries, then the paths of the first page of 500. --workers N sets the scanning threads (default: one
// per core). Goal: under 50 ms per query.
#include "bench_harness.h"
#include "indexing/filename_search_snapshot.h"
#include "indexing/path_table.h"
#include "platform/path_identity.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    const int count = intFromArguments(argc, argv, "--names", 2000000);
    const int workers = intFromArguments(argc, argv, "--workers", 0);
    static const char* const kinds[] = { "Floral Print", "paisley", "STRIPE", "图案", "check", "motif" };
    static const char* const suffixes[] = { "tif", "psd", "png", "jpg", "txt", "ai", "pdf", "jch" };
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("/home/designer/项目 %1/%2/%3 %4 v%5.%6")
                         .arg(i / 4000)
                         .arg(QString::fromUtf8(kinds[i % 6]))
                         .arg(QString::fromUtf8(kinds[(i / 7) % 6]))
                         .arg(i)
                         .arg(i % 9)
                         .arg(QString::fromLatin1(suffixes[i % 8])));
    platform::sortPaths(paths);
    const FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(paths, makeCancelFlag());

    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("names.txt"));
    const QString database = dir.filePath(QStringLiteral("names.db"));
    {
        QFile out(list);
        out.open(QIODevice::WriteOnly);
        for (const QString& path : paths)
            out.write(path.toUtf8() + '\n');
    }
    paths = QStringList();
    const QString build = findTool(QStringLiteral("plocate-build"));
    const QString plocate = findTool(QStringLiteral("plocate"));
    const bool peer = !build.isEmpty() && !plocate.isEmpty()
        && timePeer(1, build, { QStringLiteral("-p"), QStringLiteral("-l"), QStringLiteral("no"), list, database });

    const QStringList queries { QStringLiteral("1234567"), QStringLiteral("paisley"), QStringLiteral("v3.tif"),
                                QStringLiteral("图案"), QStringLiteral("e"), QStringLiteral("zebra") };
    for (const QString& query : queries) {
        qsizetype found = 0;
        qsizetype shown = 0;
        const Contender theirs = peer ? outsideProgram(plocate, { QStringLiteral("-d"), database, QStringLiteral("-b"),
                                                                  QStringLiteral("-i"), query },
                                                       { 0, 1 })
                                      : Contender();
        const PairedTiming timing = timeAlternating(runs, inThisProcess([&] {
            const FilenameMatches matches
                = matchFilenameEntries(snapshot, query, true, makeCancelFlag(), QString(), workers);
            found = matches.size();
            shown = matches.paths(0, 500).size();
        }), theirs);
        report(QStringLiteral("query \"%1\" over %2 names (%3 matches, %4 shown)")
                   .arg(query)
                   .arg(count)
                   .arg(found)
                   .arg(shown),
               timing.ours, timing.peer, QStringLiteral("plocate -b -i"));
    }
    // The index as the live updates leave it: 2,000 entries taken out and 2,000 paths put in beside the table.
    std::vector<qsizetype> taken;
    QStringList fresh;
    for (qsizetype i = 0; i < 2000; ++i) {
        taken.push_back(i * (count / 2000));
        fresh.append(QStringLiteral("/home/designer/新/paisley fresh %1.tif").arg(i, 4, 10, QLatin1Char('0')));
    }
    platform::sortPaths(fresh);
    const FilenameSnapshotPointer changed = applySnapshotChanges(snapshot, taken, PathTable::fromPaths(fresh), {},
                                                                 makeCancelFlag(), 1 << 30);
    qsizetype changedFound = 0;
    const Timing withChanges = timeRuns(runs, [&] {
        const FilenameMatches matches
            = matchFilenameEntries(changed, QStringLiteral("paisley"), true, makeCancelFlag(), QString(), workers);
        changedFound = matches.size();
        matches.paths(0, 500);
    });
    report(QStringLiteral("query \"paisley\" with 4,000 changes beside the table (%1 matches)").arg(changedFound),
           withChanges);
    const Timing images = timeRuns(runs, [&] {
        matchFilenameEntries(snapshot, QStringLiteral("paisley"), false, makeCancelFlag(), QString(), workers)
            .paths(0, 500);
    });
    report(QStringLiteral("query \"paisley\", images only"), images);
    const Timing oneThread = timeRuns(runs, [&] {
        matchFilenameEntries(snapshot, QStringLiteral("paisley"), true, makeCancelFlag(), QString(), 1).paths(0, 500);
    });
    report(QStringLiteral("query \"paisley\", one thread"), oneThread);
    // The whole result as one list of paths, which the callers still take for the pager.
    const Timing whole = timeRuns(runs, [&] {
        matchFilenameSnapshot(snapshot, QStringLiteral("e"), true, makeCancelFlag(), QString());
    });
    report(QStringLiteral("query \"e\" as the whole list of paths"), whole);
    return 0;
}
