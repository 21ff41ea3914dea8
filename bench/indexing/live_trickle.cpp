// The live index under outside changes.
// First the cost of one batch (five files made and the five of the batch before removed, in a real folder) applied
// to an index of 100,000 and of 1,000,000 paths (--sizes A,B), and the cost of folding a full side structure into
// a new table at each size. Then the CPU time this process spends (the drive index with its live index, full mode,
// no search shown and then one) while another process makes and removes 20 files a second (--rate) in a generated
// tree of 1,000,000 files (--files; --tree DIR reuses a tree) for 30 s (--seconds): CPU per second of wall time,
// at full speed and in slow mode. Beside the batch cost, the CPU time of bringing a shown query up to date after a
// batch: a run over all names against the update from the batch alone.
#include "bench_harness.h"
#include "indexing/apply_pending_changes.h"
#include "indexing/fixed_drive_index.h"
#include "indexing/indexing_settings.h"
#include "platform/path_identity.h"
#include "support/generated_tree.h"
#include "support/temp_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

qint64 processCpuMicros()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

// Voluntary context switches of the whole process: how often its threads went to sleep, a measure of wake-ups that
// a loaded machine does not inflate.
qint64 processWakeUps()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_nvcsw);
}

void batchCost(int size, int runs)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    const QString live = root + QStringLiteral("/live");
    QDir().mkpath(live);
    // The rest of the index: paths that need not exist, spread over many folders, never reported.
    QStringList paths;
    paths.reserve(size);
    for (int i = 0; i < size; ++i)
        paths.append(root + QStringLiteral("/项目 %1/季节 %2/pattern-%3.tif").arg(i / 5000).arg(i / 100 % 50).arg(i));
    platform::sortPaths(paths);
    FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(paths, makeCancelFlag());
    paths = QStringList();

    std::vector<double> samples;
    std::vector<double> fullQuery;
    std::vector<double> batchQuery;
    // A shown query that the batches change: its matches are the live folder's files.
    const QString query = QStringLiteral("new-");
    FilenameMatches shown = matchFilenameEntries(snapshot, query, true, makeCancelFlag(), QString());
    QStringList previous;
    for (int round = 0; round <= runs; ++round) {
        QStringList reported = previous;
        for (const QString& path : std::as_const(previous))
            QFile::remove(path);
        previous.clear();
        for (int k = 0; k < 5; ++k) {
            previous.append(live + QStringLiteral("/new-%1-%2.png").arg(round).arg(k));
            test::writeFile(previous.last());
        }
        reported += previous;
        QElapsedTimer clock;
        clock.start();
        snapshot = applyPendingChanges(snapshot, reported, { root }, {}, makeCancelFlag(), false).snapshot;
        if (round > 0)
            samples.push_back(clock.nsecsElapsed() / 1e6);
        // The shown query after the batch: run over all names, and worked out from the batch.
        double before = processCpuMs();
        const FilenameMatches full = matchFilenameEntries(snapshot, query, true, makeCancelFlag(), QString());
        if (round > 0)
            fullQuery.push_back(processCpuMs() - before);
        before = processCpuMs();
        const std::optional<FilenameMatches> updated =
            rematchFilenameEntries(shown, snapshot, query, true, makeCancelFlag(), QString());
        if (round > 0)
            batchQuery.push_back(processCpuMs() - before);
        if (!updated || updated->entries != full.entries)
            std::fprintf(stderr, "the matches worked out from the batch differ from a full query\n");
        shown = full;
    }
    report(QStringLiteral("one batch of 10 changes, index of %1 paths").arg(size), summarise(samples));
    report(QStringLiteral("shown query after a batch, all names, CPU, index of %1 paths").arg(size),
           summarise(fullQuery));
    report(QStringLiteral("shown query after a batch, from the batch, CPU, index of %1 paths").arg(size),
           summarise(batchQuery));

    // The fold of the side structure into a new table, as when it grows past its limit.
    samples.clear();
    for (int round = 0; round < std::max(1, runs / 4); ++round) {
        QElapsedTimer clock;
        clock.start();
        const FilenameSnapshotPointer folded =
            applySnapshotChanges(snapshot, {}, PathTable::fromPaths({ live + QStringLiteral("/fold.png") }), {},
                                 makeCancelFlag(), 0);
        samples.push_back(clock.nsecsElapsed() / 1e6);
        if (folded->added)
            std::fprintf(stderr, "the side structure was not folded\n");
    }
    report(QStringLiteral("fold of the side structure, index of %1 paths").arg(size), summarise(samples));
}

// Makes and removes rate files a second for the given time, in folders picked at random from a list: another
// program at work (started anew, so that it shares no memory with the index's process). Each file lives about two
// seconds, longer than a batch of the live index takes to gather: a file removed within the batch that saw it made
// would change nothing in the index.
int trickle(const QString& folderList, int rate, int seconds)
{
    QFile list(folderList);
    if (!list.open(QIODevice::ReadOnly))
        return 1;
    const QList<QByteArray> places = list.readAll().split('\n');
    QRandomGenerator random(7);
    std::deque<QByteArray> made;
    const size_t kept = size_t(rate);  // made at rate / 2 a second
    const qint64 stepNs = 1000000000LL / rate;
    QElapsedTimer clock;
    clock.start();
    for (qint64 n = 0; clock.nsecsElapsed() < qint64(seconds) * 1000000000LL; ++n) {
        if (n % 2 == 1 && made.size() > kept) {
            ::unlink(made.front().constData());
            made.pop_front();
        } else {
            const QByteArray path = places.at(random.bounded(int(places.size()))) + "/trickle-" + QByteArray::number(n)
                + ".png";
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                made.push_back(path);
            }
        }
        const qint64 wait = (n + 1) * stepNs - clock.nsecsElapsed();
        if (wait > 0)
            ::usleep(useconds_t(wait / 1000));
    }
    for (const QByteArray& path : made)
        ::unlink(path.constData());
    return 0;
}

// Runs the event loop for ms milliseconds.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && QByteArray(argv[1]) == "--trickle")
        return trickle(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    const int runs = runsFromArguments(argc, argv, 20);
    const int files = intFromArguments(argc, argv, "--files", 1000000);
    const int rate = std::max(1, intFromArguments(argc, argv, "--rate", 20));
    const int seconds = std::max(1, intFromArguments(argc, argv, "--seconds", 30));
    const QStringList sizes = stringFromArguments(argc, argv, "--sizes", QStringLiteral("100000,1000000")).split(',');
    QString root = stringFromArguments(argc, argv, "--tree");
    QTemporaryDir temporary;
    if (root.isEmpty())
        root = temporary.path() + QStringLiteral("/tree");
    if (!test::reuseOrGenerateTreeApart(root, files)) {
        std::fprintf(stderr, "cannot generate the tree\n");
        return 1;
    }
    const QString folderList = temporary.filePath(QStringLiteral("folders.txt"));
    QStringList leafFolders;  // folders without sub-folders
    {
        QFile list(folderList);
        if (!list.open(QIODevice::WriteOnly))
            return 1;
        QByteArrayList folders;
        QSet<QString> parents;
        for (QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); it.hasNext();) {
            const QString folder = it.next();
            folders.append(QFile::encodeName(folder));
            parents.insert(QFileInfo(folder).path());
        }
        list.write(folders.join('\n'));
        for (const QByteArray& folder : std::as_const(folders)) {
            if (!parents.contains(QFile::decodeName(folder)))
                leafFolders.append(QFile::decodeName(folder));
        }
    }

    QCoreApplication app(argc, argv);
    for (const QString& size : sizes)
        batchCost(size.toInt(), runs);

    const QString cache = temporary.path() + QStringLiteral("/cache");
    const QString settings = temporary.path() + QStringLiteral("/indexing.ini");
    test::writeFile(settings, "[indexing]\nmode=full\n");
    qputenv("ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(cache));
    qputenv("ZORAVI_INDEX_SETTINGS", QFile::encodeName(settings));
    FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000000);
    int statusTexts = 0;
    int liveUpdates = 0;
    int saves = 0;
    QObject::connect(&index, &FixedDriveIndex::statusChanged, [&](const QString& text) {
        ++statusTexts;
        liveUpdates += text.startsWith(QStringLiteral("文件名索引已"));
        saves += text.startsWith(QStringLiteral("索引已保存"));
        std::printf("  status: %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    QElapsedTimer clock;
    clock.start();
    index.start();
    while (!index.isAvailable())
        runFor(100);
    std::printf("index of %lld paths available after %lld ms\n", qlonglong(index.progress().searchableFiles),
                qlonglong(clock.elapsed()));
    // Until the start-up work (the catch-up walk of the root, the first save) has been quiet for five seconds: the
    // first save runs at low priority and takes long on a loaded machine, so it is waited for.
    while (saves == 0)
        runFor(100);
    for (int quiet = 0; quiet < 5;) {
        const int before = statusTexts;
        runFor(1000);
        quiet = statusTexts == before ? quiet + 1 : 0;
    }

    // Full speed without and with a search shown, then slow mode (the default), which batches changes for a second.
    for (const int round : { 0, 1, 2 }) {
        const bool searchShown = round == 1;
        if (round == 2)
            index.setIndexMode(IndexingSettings::Slow);
        QStringList shown;
        // Results handed over: each is a batch that changed the list (the trickle's files are what it matches).
        int deliveries = 0;
        if (searchShown)
            index.search(QStringLiteral("trickle"), true, [&](const PathResults& results, bool, bool) {
                shown = results.page(0, 500);
                ++deliveries;
            });
        liveUpdates = 0;
        saves = 0;
        const qint64 cpuBefore = processCpuMicros();
        const qint64 wakeUpsBefore = processWakeUps();
        clock.restart();
        QProcess writer;
        writer.start(QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath(),
                     { QStringLiteral("--trickle"), folderList, QString::number(rate), QString::number(seconds) });
        runFor(seconds * 1000);
        writer.waitForFinished(-1);
        const double wallSeconds = clock.elapsed() / 1000.0;
        const double cpuMs = (processCpuMicros() - cpuBefore) / 1000.0;
        const QString what = QStringLiteral("%1 changes/s in %2 files, %3, %4")
                                 .arg(rate)
                                 .arg(index.progress().searchableFiles)
                                 .arg(round == 2 ? QStringLiteral("slow mode") : QStringLiteral("full speed"))
                                 .arg(searchShown ? QStringLiteral("a search shown") : QStringLiteral("no search"));
        reportValue(QStringLiteral("live index CPU, %1").arg(what), cpuMs / wallSeconds, QStringLiteral("ms per s"));
        reportValue(QStringLiteral("thread wake-ups, %1").arg(what), (processWakeUps() - wakeUpsBefore) / wallSeconds,
                    QStringLiteral("per s"));
        reportValue(QStringLiteral("live updates applied, %1").arg(what), liveUpdates, QStringLiteral("updates"));
        reportValue(QStringLiteral("cache saves, %1").arg(what), saves, QStringLiteral("saves"));
        if (searchShown)
            reportValue(QStringLiteral("search results delivered after the first, %1").arg(what),
                        std::max(0, deliveries - 1), QStringLiteral("results"));
        index.cancelSearch();
        runFor(3000);  // the last changes settle before the next round
    }

    const FilenameSnapshotPointer current = index.snapshotFor(root);
    // The shown query of the rounds above after one batch (a file made in a folder of the tree) on this tree's
    // index: run over all names, as every live update did before, and worked out from the batch. CPU of the process.
    const QString query = QStringLiteral("trickle");
    std::vector<double> fullQuery;
    std::vector<double> batchQuery;
    for (int run = 0; run < runs && current && !leafFolders.isEmpty(); ++run) {
        const QString made = leafFolders.at(run % leafFolders.size()) + QStringLiteral("/trickle-bench.png");
        test::writeFile(made);
        const FilenameMatches shown = matchFilenameEntries(current, query, true, makeCancelFlag(), QString());
        const FilenameSnapshotPointer next =
            applyPendingChanges(current, { made }, { root }, {}, makeCancelFlag(), false).snapshot;
        QFile::remove(made);
        double before = processCpuMs();
        const FilenameMatches full = matchFilenameEntries(next, query, true, makeCancelFlag(), QString());
        fullQuery.push_back(processCpuMs() - before);
        before = processCpuMs();
        const std::optional<FilenameMatches> updated =
            rematchFilenameEntries(shown, next, query, true, makeCancelFlag(), QString());
        batchQuery.push_back(processCpuMs() - before);
        if (!updated || updated->entries != full.entries)
            std::fprintf(stderr, "the matches worked out from the batch differ from a full query\n");
    }
    report(QStringLiteral("shown query after a batch on the tree's index, all names, CPU"), summarise(fullQuery));
    report(QStringLiteral("shown query after a batch on the tree's index, from the batch, CPU"),
           summarise(batchQuery));

    // One periodic pass over folders beyond the watch budget: every folder without sub-folders (more than the budget
    // leaves unwatched in this tree) against the whole root, which such a pass walked when the folders were many.
    // CPU time of the process, the two alternating.
    // A third of them, about the share a watch budget spent on the shallow folders leaves unwatched here.
    QStringList thirdOfLeaves;
    for (qsizetype i = 0; i < leafFolders.size(); i += 3)
        thirdOfLeaves.append(leafFolders.at(i));
    const QList<QStringList> reported { { root }, leafFolders, thirdOfLeaves };
    std::vector<std::vector<double>> samples(size_t(reported.size()));
    for (int run = 0; run < 3 && current; ++run) {
        for (qsizetype k = 0; k < reported.size(); ++k) {
            const double before = processCpuMs();
            applyPendingChanges(current, reported.at(k), { root }, {}, makeCancelFlag(), false);
            samples[size_t(k)].push_back(processCpuMs() - before);
        }
    }
    report(QStringLiteral("periodic pass CPU, the whole root"), summarise(samples[0]));
    report(QStringLiteral("periodic pass CPU, %1 folders without sub-folders").arg(leafFolders.size()),
           summarise(samples[1]));
    report(QStringLiteral("periodic pass CPU, %1 of those folders").arg(thirdOfLeaves.size()), summarise(samples[2]));
    return 0;
}
