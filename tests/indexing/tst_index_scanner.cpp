/*
 * Tests scanRoots, which walks folder trees with one or more threads and returns the files in path
 * order, and the tracker that reports its progress. One large tree is generated up front and
 * shared by the full walk and by tests that cancel a walk or its sort; small temporary trees cover
 * special roots. To scan without the owner's rights, the program starts itself again with an
 * environment variable set, and that child scans, prints and exits before any test runs. Of the
 * two flags given to scanRoots the first cancels and the second pauses, and both may change while
 * it runs.
 */
#include "indexing/index_scan_progress.h"
#include "indexing/index_scanner.h"
#include "platform/path_identity.h"
#include "support/generated_tree.h"
#include "support/platform_self_start.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <future>
#include <thread>

using namespace zoravi;
using namespace zoravi::fixed_drive_index_storage;

namespace {

int threadsOfProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Comparing neighbours is enough, and the comparison is strict, so a path listed twice fails as
// well. Lists of none or one pass.
bool isSortedInPathOrder(const QStringList& paths)
{
    for (qsizetype i = 1; i < paths.size(); ++i) {
        if (!platform::pathOrderLess(paths.at(i - 1), paths.at(i)))
            return false;
    }
    return true;
}

// Child mode: scan the roots listed in this variable, one a line, and print what came back.
const char* const childScanVariable = "ZORAVI_CHILD_SCAN";

int childScan(const QStringList& roots)
{
    const BuildResult result = scanRoots(roots, makeCancelFlag(), makeCancelFlag(), 2, false, nullptr);
    // This stream is a local of the function, so its text is flushed on return; std::exit in the
    // caller destroys no locals.
    QTextStream out(stdout);
    out << "unavailable=" << result.unavailableRoots << "\n";
    for (const QString& path : result.paths.toStringList())
        out << path << "\n";
    return 0;
}

}  // namespace

class TestIndexScanner : public QObject {
    Q_OBJECT

public:
    // The unprivileged child scans its roots before QtTest starts.
    static void initMain()
    {
        // Leaving here keeps the child from running the tests itself, which would include starting
        // a child again.
        if (qEnvironmentVariableIsSet(childScanVariable))
            std::exit(childScan(qEnvironmentVariable(childScanVariable).split('\n')));
    }

private slots:
    // One generated tree serves every walk over it: making tens of thousands of files is the slow part.
    void initTestCase()
    {
        QVERIFY(treeDir.isValid());
        // On a tmpfs of its own when possible: making tens of thousands of files on the disk is what takes time.
        memory = std::make_unique<test::ScopedTmpfs>(treeDir.path() + "/memory");
        root = (memory->isMounted() ? treeDir.path() + "/memory" : treeDir.path()) + "/root";
        QVERIFY(!test::generateTree(root, treeFiles).isEmpty());
        QVERIFY(test::makeTree(root, { ".dot/.config", "Case/A.txt", "Case/a.txt", "target/inside.png", "other/" }));
        // Links to a file, to a folder and to nothing. The first and last are listed under their
        // own names; the folder link must not be followed.
        QVERIFY(QFile::link(root + "/target/inside.png", root + "/file-link.png"));
        QVERIFY(QFile::link(root + "/target", root + "/folder-link"));
        QVERIFY(QFile::link(root + "/nowhere", root + "/dangling-link"));
        // Mounted before its files are made, as files made earlier would be hidden beneath the
        // mount.
        mount = std::make_unique<test::ScopedTmpfs>(root + "/mounted");
        if (mount->isMounted())
            QVERIFY(test::makeTree(root + "/mounted", { "on-other-fs.png", "deep/file.txt" }));
        // Taken last, once the links and the mount are in place.
        expected = test::findFilesXdev(root);
        QVERIFY(expected.size() > treeFiles);
    }

    void cleanupTestCase()
    {
        // The inner mount goes first: root may lie on the memory tmpfs, and that cannot be
        // unmounted while another is mounted inside it.
        mount.reset();
        memory.reset();
    }

    void matchesFindWithoutCrossingMountsOrLinks_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("slow");
        // The thread count may change the speed but not the result, so each row is held to the
        // same expected list. Counts below one and above the cap are accepted.
        QTest::newRow("caller alone") << 1 << false;
        QTest::newRow("negative count") << -3 << false;
        QTest::newRow("four threads") << 4 << false;
        QTest::newRow("capped at 32") << 100 << false;
        QTest::newRow("slow and paced") << 1 << true;
    }
    void matchesFindWithoutCrossingMountsOrLinks()
    {
        QFETCH(int, threads);
        QFETCH(bool, slow);
        const auto tracker = std::make_shared<IndexScanProgressTracker>(1);
        const BuildResult result = scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), threads, slow, tracker);

        const QStringList paths = result.paths.toStringList();
        // Equal to the reference list, order included. The checks that follow would still catch a
        // mistake that the reference shared with the walk, such as following the folder link.
        QCOMPARE(paths, expected);
        QVERIFY(paths.contains(root + "/file-link.png"));
        QVERIFY(paths.contains(root + "/dangling-link"));
        QVERIFY(paths.contains(root + "/.dot/.config"));
        QVERIFY(paths.contains(root + "/Case/A.txt") && paths.contains(root + "/Case/a.txt"));
        QVERIFY(!paths.contains(root + "/folder-link/inside.png"));
        QVERIFY(!paths.contains(root + "/mounted/on-other-fs.png"));
        QVERIFY(isSortedInPathOrder(paths));
        QCOMPARE(result.unavailableRoots, 0);
        QVERIFY(!result.cancelled);

        const IndexScanProgress progress = tracker->progress();
        QCOMPARE(progress.phase, 6);
        QCOMPARE(progress.filesScanned, qint64(expected.size()));
        // Every folder the walk entered, the root included, and nothing across a mount or a link.
        qint64 folders = 1;
        // Hidden is needed for .dot, and NoSymLinks keeps folder-link out of the count. The
        // iterator does not return root itself, so the count starts at 1.
        for (QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString folder = it.next();
            // The bool adds 1 or 0: folders on the inner tmpfs are left out, and where the mount
            // failed nothing is.
            folders += !(mount->isMounted() && platform::pathIsWithin(folder, root + "/mounted"));
        }
        QVERIFY(folders > 100);
        QCOMPARE(progress.foldersScanned, folders);
        QCOMPARE(result.folders, QList<qint64>({ folders }));
        QCOMPARE(progress.completedRoots, 1);
        QCOMPARE(progress.totalRoots, 1);
        QVERIFY(progress.currentRoots.isEmpty());
        // Skipped only now, after the other checks have run, to report that the mount itself was
        // not tested.
        if (!mount->isMounted())
            QSKIP(qPrintable(mount->error()));
    }

    void rootsThatAreMissingEmptyOrOverlapping()
    {
        QTemporaryDir dir;
        const QString a = dir.path() + "/a";
        QVERIFY(test::makeTree(a, { "x.png", "sub/y.png", "sub/deeper/z.png" }));
        QVERIFY(QDir().mkpath(dir.path() + "/empty"));

        BuildResult result = scanRoots({}, makeCancelFlag(), makeCancelFlag(), 4, false, nullptr);
        QVERIFY(result.paths.isEmpty());
        QCOMPARE(result.unavailableRoots, 0);
        QVERIFY(!result.cancelled);

        const auto tracker = std::make_shared<IndexScanProgressTracker>(4);
        result = scanRoots({ a, dir.path() + "/missing", dir.path() + "/empty", a + "/sub" }, makeCancelFlag(),
                           makeCancelFlag(), 3, false, tracker);
        QCOMPARE(result.unavailableRoots, 1);
        // The folder a/sub lies inside a, so its two files are reached from both roots, but each
        // is listed once.
        QCOMPARE(result.paths.toStringList(),
                 QStringList({ a + "/sub/deeper/z.png", a + "/sub/y.png", a + "/x.png" }));
        // The missing root counts as completed too, so the progress can reach its total.
        QCOMPARE(tracker->progress().completedRoots, 4);

        // A file given as a root is not a folder that can be listed.
        result = scanRoots({ a + "/x.png" }, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr);
        QCOMPARE(result.unavailableRoots, 1);
        QVERIFY(result.paths.isEmpty());
    }

    // The mount table is believed before the folder is opened: here it calls a plain folder a network share, whose
    // mount point could block whoever opens it while the server is gone.
    void mountPointsAreNotOpened()
    {
        QTemporaryDir dir;
        QTemporaryDir tables;
        // Two folders are called share, and the table names just one of them, so the match must be
        // on the whole path.
        QVERIFY(test::makeTree(dir.path(), { "local.png", "share/remote.png", "sub/share/kept.png" }));
        const QString table = tables.filePath("mountinfo");
        // The fifth field of a mountinfo line is the mount point: / on ext4 in the first, the
        // share folder on nfs4 in the second.
        QVERIFY(test::writeFile(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                       "2 1 0:40 / " + QFile::encodeName(dir.path()) + "/share rw - nfs4 nas:/x rw\n"));
        test::ScopedEnv env("ZORAVI_MOUNTINFO", QFile::encodeName(table));
        const BuildResult result = scanRoots({ dir.path() }, makeCancelFlag(), makeCancelFlag(), 2, false, nullptr);
        QCOMPARE(result.paths.toStringList(),
                 QStringList({ dir.path() + "/local.png", dir.path() + "/sub/share/kept.png" }));
        // A root that is a mount point itself is walked.
        QCOMPARE(scanRoots({ dir.path() + "/share" }, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr)
                     .paths.toStringList(),
                 QStringList { dir.path() + "/share/remote.png" });
    }

    void freshTrackerAndRecords()
    {
        const IndexScanProgress record;
        QCOMPARE(record.phase, 1);
        QCOMPARE(record.filesScanned + record.foldersScanned + record.searchableFiles, qint64(0));
        IndexScanProgressTracker tracker(3);
        IndexScanProgress first = tracker.progress();
        QCOMPARE(first.phase, 4);
        QCOMPARE(first.totalRoots, 3);
        QCOMPARE(first.completedRoots, 0);
        tracker.setCurrentRoots({ "/a" }, 1);
        tracker.addFiles(300);
        // This is a snapshot: the calls after it change the tracker, yet first must still show /a
        // and 300.
        first = tracker.progress();
        tracker.setCurrentRoots({ "/b", "/c" }, 2);
        tracker.addFiles(5);
        QCOMPARE(first.currentRoots, QStringList { "/a" });
        QCOMPARE(first.filesScanned, qint64(300));
        QCOMPARE(tracker.progress().currentRoots, QStringList({ "/b", "/c" }));
    }

    // Pausing before the call keeps every worker asleep; this is also where the number of workers shows.
    void pausedWorkersThenCancel_data()
    {
        QTest::addColumn<int>("threads");
        // Threads beyond the one that calls scanRoots, which works too: 8 gives 7, and 100 is cut
        // to 32 and gives 31.
        QTest::addColumn<int>("expectedExtra");
        QTest::newRow("one") << 1 << 0;
        QTest::newRow("eight") << 8 << 7;
        QTest::newRow("hundred") << 100 << 31;
    }
    void pausedWorkersThenCancel()
    {
        QFETCH(int, threads);
        QFETCH(int, expectedExtra);
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a/b/c.txt" }));
        const CancelFlag cancel = makeCancelFlag();
        const CancelFlag pause = makeCancelFlag(true);
        const auto tracker = std::make_shared<IndexScanProgressTracker>(1);
        const int before = threadsOfProcess();
        auto future = std::async(std::launch::async, [&] {
            return scanRoots({ dir.path() }, cancel, pause, threads, false, tracker);
        });
        // The 1 is the thread std::async starts, so "hundred" waits for before + 32. Threads take
        // time to appear, hence the retries.
        QTRY_COMPARE(threadsOfProcess(), before + 1 + expectedExtra);
        QTest::qWait(250);
        QCOMPARE(tracker->progress().foldersScanned, qint64(0));
        // The pause flag is still set, so sleeping workers must look at cancel as well, or this
        // scan would never end.
        cancel->store(true);
        QCOMPARE(future.wait_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)), std::future_status::ready);
        const BuildResult result = future.get();
        QVERIFY(result.cancelled);
        QVERIFY(result.paths.isEmpty());
        QCOMPARE(tracker->progress().phase, 7);
    }

    void pauseReleasedFinishesTheWalk()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a/b/c.txt", "d.txt" }));
        const CancelFlag pause = makeCancelFlag(true);
        auto future = std::async(std::launch::async, [&] {
            return scanRoots({ dir.path() }, makeCancelFlag(), pause, 4, false, nullptr);
        });
        // So small a tree should take far less than 300 ms, so running into the timeout shows that
        // the scan is waiting for pause.
        QCOMPARE(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        pause->store(false);
        const BuildResult result = future.get();
        QCOMPARE(result.paths.toStringList(), QStringList({ dir.path() + "/a/b/c.txt", dir.path() + "/d.txt" }));
    }

    void cancelDuringTheWalk()
    {
        const CancelFlag cancel = makeCancelFlag();
        const auto tracker = std::make_shared<IndexScanProgressTracker>(1);
        // One thread in slow mode, so that the walk is still going on when the flag is raised.
        auto future = std::async(std::launch::async, [&] {
            return scanRoots({ root }, cancel, makeCancelFlag(), 1, true, tracker);
        });
        QTRY_VERIFY(tracker->progress().foldersScanned > 5);
        cancel->store(true);
        QCOMPARE(future.wait_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)), std::future_status::ready);
        const BuildResult result = future.get();
        QVERIFY(result.cancelled);
        QVERIFY(result.paths.size() < expected.size());
        QCOMPARE(tracker->progress().phase, 7);
    }

    void cancelDuringTheSort()
    {
        // The flag is raised as the sort begins, on the scanning thread itself: the sort must stop and leave the
        // list as the walk found it (never sorted for this tree), not finish it.
        const CancelFlag cancel = makeCancelFlag();
        const auto tracker = std::make_shared<IndexScanProgressTracker>(1);
        QList<int> phases;
        // With one thread the scan runs on this thread, and so does the hook, so phases needs no
        // lock.
        tracker->setPhaseHook([&](int phase) {
            phases.append(phase);
            if (phase == 5)
                cancel->store(true);
        });
        const BuildResult result = scanRoots({ root }, cancel, makeCancelFlag(), 1, false, tracker);
        QVERIFY(result.cancelled);
        // 5 and then 7, without the 6 of a finished scan. Phase 4 is missing because the tracker
        // had it before the hook was set.
        QCOMPARE(phases, QList<int>({ 5, 7 }));
        // The walk had counted every file, so it was the sort that was cut short.
        QCOMPARE(tracker->progress().filesScanned, qint64(expected.size()));
        const QStringList paths = result.paths.toStringList();
        QCOMPARE(paths.size(), expected.size());
        QVERIFY(!isSortedInPathOrder(paths));
    }

    void unreadableRootCountsAndOthersGoOn()
    {
        const QString reason = test::unprivilegedUnavailable();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        // QTemporaryDir makes its folder for the owner alone; others need read and enter rights
        // here to reach the folders below.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther));
        QVERIFY(test::makeTree(dir.path(), { "closed/secret.txt", "open/visible.txt", "open/locked/hidden.txt" }));
        const QFileDevice::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path() + "/open", open));
        // Owner only (0700): the child lacks the owner's rights, cannot list this root and counts
        // it as unavailable.
        QVERIFY(QFile::setPermissions(dir.path() + "/closed", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Closed to the child as well, but inside a root that it can read.
        QVERIFY(QFile::setPermissions(dir.path() + "/open/locked", QFile::ReadOwner | QFile::ExeOwner));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(childScanVariable, dir.path() + "/closed\n" + dir.path() + "/open");
        const test::ChildResult child =
            test::runUnprivileged(QCoreApplication::applicationFilePath(), test::selfStartArguments(), environment);
        QVERIFY(child.started);
        QCOMPARE(child.exitCode, 0);
        const QStringList lines = QString::fromUtf8(child.standardOutput).split('\n', Qt::SkipEmptyParts);
        // The count is 1 and not 2: open/locked is passed over without being counted, as it is not
        // a root.
        QCOMPARE(lines, QStringList({ "unavailable=1", dir.path() + "/open/visible.txt" }));
    }

private:
    static constexpr int treeFiles = 20000;
    // Declared before the mounts, so it is destroyed after them, when nothing is mounted inside it
    // any more.
    QTemporaryDir treeDir;
    QString root;
    std::unique_ptr<test::ScopedTmpfs> memory;
    std::unique_ptr<test::ScopedTmpfs> mount;
    QStringList expected;
};

ZORAVI_TEST_GUILESS_MAIN(TestIndexScanner)
#include "tst_index_scanner.moc"
