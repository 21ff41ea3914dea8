#include "indexing/recursive_file_monitor.h"
#include "support/fake_inotify.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using zoravi::RecursiveFileMonitor;
using zoravi::test::FakeInotify;

namespace {

// Watches of the test's own: what the user's other programs hold cannot change what the monitor gets.
constexpr int ownWatches = 64;

QSet<QString> allPaths(const QSignalSpy& spy)
{
    QSet<QString> paths;
    for (const QList<QVariant>& call : spy) {
        for (const QString& path : call.at(0).toStringList())
            paths.insert(path);
    }
    return paths;
}

// Lets the watch threads see the file system settle without running the event loop.
void settle()
{
    QThread::msleep(300);
}

}  // namespace

class TestRecursiveFileMonitor : public QObject {
    Q_OBJECT

private slots:
    void changesArriveAsPaths()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/old.txt", "a/doomed.txt", "cache/", "b/" }));
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ root }, { root + "/cache" }, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.at(0).at(0).toString(), root);

        QVERIFY(QFile::rename(root + "/a/old.txt", root + "/a/New.txt"));
        QVERIFY(QFile::remove(root + "/a/doomed.txt"));
        QVERIFY(zoravi::test::writeFile(root + "/cache/ignored.bin"));
        QVERIFY(QDir().mkdir(root + "/cache2"));
        QVERIFY(zoravi::test::writeFile(root + "/b/fresh/inside.png"));
        QVERIFY(zoravi::test::writeFile(root + "/b/Case.txt"));
        QVERIFY(zoravi::test::writeFile(root + "/b/case.txt"));
        const QSet<QString> expected { root + "/a/old.txt", root + "/a/New.txt", root + "/a/doomed.txt",
                                       root + "/cache2",    root + "/b/fresh",   root + "/b/Case.txt",
                                       root + "/b/case.txt" };
        // A new folder is reported once it is watched, which on a busy machine can come after later changes.
        QTRY_VERIFY(allPaths(changed).contains(expected));
        QTest::qWait(200);
        // Whether the file made with its new folder is reported on its own depends on whether the folder's watch
        // was armed before the file appeared; the folder itself always is.
        QSet<QString> reported = allPaths(changed);
        reported.remove(root + "/b/fresh/inside.png");
        QCOMPARE(reported, expected);
        // The folder made with its file at once is watched now.
        changed.clear();
        QVERIFY(zoravi::test::writeFile(root + "/b/fresh/second.png"));
        QTRY_COMPARE(allPaths(changed), QSet<QString> { root + "/b/fresh/second.png" });
    }

    void rootReportedWhenAsked()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ dir.path() }, {}, true);
        QTRY_COMPARE(allPaths(changed), QSet<QString> { dir.path() });
        QCOMPARE(ready.size(), 1);
    }

    void burstsMergeAndCollapseToRoots()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString root = dir.path();
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ root }, {}, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));

        // Without the event loop every report lands in one pending set; a path reported twice is held once.
        QVERIFY(zoravi::test::writeFile(root + "/twice.txt"));
        kernel.sync();
        QVERIFY(QFile::remove(root + "/twice.txt"));
        kernel.sync();
        settle();
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toStringList(), QStringList { root + "/twice.txt" });

        changed.clear();
        for (int i = 0; i < 8200; ++i)
            QVERIFY(zoravi::test::writeFile(root + QStringLiteral("/f%1").arg(i)));
        kernel.sync();
        QVERIFY(kernel.waitUntilRead(zoravi::test::HangGuardMs));
        settle();
        QTRY_VERIFY(!changed.isEmpty());
        const QStringList first = changed.at(0).at(0).toStringList();
        QVERIFY(first.contains(root));
        QVERIFY(first.size() < 8192);
    }

    void stopDropsQueuedBatches()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.stop();  // never started: nothing happens
        monitor.start({ dir.path() }, {}, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(zoravi::test::writeFile(dir.path() + "/queued.txt"));
        settle();
        monitor.stop();
        QTest::qWait(300);
        QVERIFY(changed.isEmpty());

        monitor.start({ dir.path() }, {}, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(zoravi::test::writeFile(dir.path() + "/after.txt"));
        QTRY_COMPARE(allPaths(changed), QSet<QString> { dir.path() + "/after.txt" });
    }

    void missingRootIsRetriedUntilItAppears()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString root = dir.path() + "/later";
        RecursiveFileMonitor monitor;
        monitor.setRetryDelay(200);
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy unavailable(&monitor, &RecursiveFileMonitor::rootUnavailable);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ root }, {}, false);
        QTRY_VERIFY(unavailable.size() >= 2);
        QCOMPARE(unavailable.at(0).at(0).toString(), root);
        QVERIFY(allPaths(changed).contains(root));
        QVERIFY(ready.isEmpty());
        QTRY_VERIFY(!changed.isEmpty());
        const qsizetype before = changed.size();
        QVERIFY(QDir().mkpath(root));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        // After a re-open the root is reported once more: what happened meanwhile is unknown.
        QTRY_VERIFY(changed.size() > before);
        QCOMPARE(changed.last().at(0).toStringList(), QStringList { root });
    }

    // A real tree larger than the watch budget: live for the shallow folders, periodic passes for the rest, an
    // honest count, and no failure or retry.
    void budgetSmallerThanTheTree()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString root = dir.path();
        QStringList folders;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 5; ++j)
                folders.append(QStringLiteral("top%1/sub%2/").arg(i).arg(j));
        QVERIFY(zoravi::test::makeTree(root, folders));
        RecursiveFileMonitor monitor;
        monitor.setWatchLimit(5);
        monitor.setUnwatchedPassInterval(300);
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy partly(&monitor, &RecursiveFileMonitor::rootPartlyWatched);
        QSignalSpy unavailable(&monitor, &RecursiveFileMonitor::rootUnavailable);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        QSignalSpy due(&monitor, &RecursiveFileMonitor::unwatchedFoldersDue);
        monitor.start({ root }, {}, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QTRY_VERIFY(!partly.isEmpty());
        QCOMPARE(partly.at(0).at(1).toInt(), 5);   // the root and its four folders
        QCOMPARE(partly.at(0).at(2).toInt(), 20);  // the twenty below them
        // A shallow change is live; a deep one arrives with the next pass as its unwatched folder.
        QVERIFY(zoravi::test::writeFile(root + "/top1/shallow.png"));
        QTRY_VERIFY(allPaths(changed).contains(root + "/top1/shallow.png"));
        QVERIFY(zoravi::test::writeFile(root + "/top2/sub3/deep.png"));
        QTRY_VERIFY(allPaths(due).contains(root + "/top2/sub3"));
        QVERIFY(unavailable.isEmpty());
        QCOMPARE(ready.size(), 1);
        QVERIFY(!allPaths(changed).contains(root));
    }

    // More unwatched folders than a batch of changes may hold: the pass still hands over those folders, and never
    // the root, whose walk would cost time in proportion to the whole drive.
    void manyUnwatchedFoldersAreNotTheRoot()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString root = dir.path();
        QStringList folders;
        constexpr int count = 8300;
        for (int i = 0; i < count; ++i)
            folders.append(QStringLiteral("many/f%1/").arg(i));
        QVERIFY(zoravi::test::makeTree(root, folders));
        RecursiveFileMonitor monitor;
        monitor.setWatchLimit(2);
        monitor.setUnwatchedPassInterval(300);
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        QSignalSpy due(&monitor, &RecursiveFileMonitor::unwatchedFoldersDue);
        monitor.start({ root }, {}, false);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QTRY_VERIFY_WITH_TIMEOUT(!due.isEmpty(), zoravi::test::HangGuardMs);
        const QSet<QString> handed = allPaths(due);
        QCOMPARE(handed.size(), count);
        QVERIFY(handed.contains(root + "/many/f8299"));
        QVERIFY(!allPaths(changed).contains(root));
    }

    // Another program holds the user's watches: a root the system refuses is tried again, folders it refuses are
    // left to the passes, and both are watched at the first try after the watches came back.
    void recoversWhenTheSystemHasWatchesAgain()
    {
        FakeInotify kernel(0);
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/", "b/", "c/" }));
        RecursiveFileMonitor monitor;
        constexpr int never = 24 * 60 * 60 * 1000;  // only passNow tries again
        monitor.setRetryDelay(never);
        monitor.setUnwatchedPassInterval(never);
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy unavailable(&monitor, &RecursiveFileMonitor::rootUnavailable);
        QSignalSpy partly(&monitor, &RecursiveFileMonitor::rootPartlyWatched);
        QSignalSpy due(&monitor, &RecursiveFileMonitor::unwatchedFoldersDue);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ root }, {}, false);
        QTRY_COMPARE(unavailable.size(), 1);

        kernel.setWatchLimit(3);
        monitor.passNow();
        QTRY_COMPARE(ready.size(), 1);
        QTRY_VERIFY(!partly.isEmpty());
        QCOMPARE(partly.last().at(1).toInt(), 3);
        QCOMPARE(partly.last().at(2).toInt(), 1);
        monitor.passNow();
        QTRY_COMPARE(due.size(), 1);
        const QStringList left = due.at(0).at(0).toStringList();
        QCOMPARE(left.size(), 1);

        kernel.setWatchLimit(ownWatches);
        monitor.passNow();
        QTRY_COMPARE(partly.last().at(2).toInt(), 0);
        QCOMPARE(partly.last().at(1).toInt(), 4);
        changed.clear();
        QVERIFY(zoravi::test::writeFile(left.at(0) + "/live.png"));
        QTRY_VERIFY(allPaths(changed).contains(left.at(0) + "/live.png"));
        QCOMPARE(unavailable.size(), 1);
    }

    // Without a limit of its own the monitor takes a quarter of the user's watches, leaving the rest to the shown
    // folder, another copy of the program and other programs.
    void defaultBudgetIsAQuarterOfTheUsersWatches()
    {
        FakeInotify kernel(40);
        QTemporaryDir dir;
        const QString root = dir.path();
        QStringList folders;
        for (int i = 0; i < 14; ++i)
            folders.append(QStringLiteral("f%1/").arg(i));
        QVERIFY(zoravi::test::makeTree(root, folders));
        RecursiveFileMonitor monitor;
        QSignalSpy partly(&monitor, &RecursiveFileMonitor::rootPartlyWatched);
        monitor.start({ root }, {}, false);
        QTRY_VERIFY(!partly.isEmpty());
        QCOMPARE(partly.last().at(1).toInt(), 10);
        QCOMPARE(partly.last().at(2).toInt(), 5);
        QCOMPARE(kernel.watchesInUse(), 10);
    }

    // A root that stays readable while the system refuses to watch it is reported once, not at every retry (each
    // report costs a walk of the whole root); the re-open reports it again.
    void refusedRootIsReportedOncePerFailure()
    {
        FakeInotify kernel(0);
        QTemporaryDir dir;
        RecursiveFileMonitor monitor;
        monitor.setRetryDelay(20);
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy unavailable(&monitor, &RecursiveFileMonitor::rootUnavailable);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ dir.path() }, {}, false);
        QTRY_VERIFY(unavailable.size() >= 5);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toStringList(), QStringList { dir.path() });

        kernel.setWatchLimit(ownWatches);
        QTRY_COMPARE(ready.size(), 1);
        QTRY_COMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).toStringList(), QStringList { dir.path() });
    }

    void eachRootHasItsThread()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir one;
        QTemporaryDir two;
        RecursiveFileMonitor monitor;
        QSignalSpy ready(&monitor, &RecursiveFileMonitor::rootReady);
        QSignalSpy changed(&monitor, &RecursiveFileMonitor::pathsChanged);
        monitor.start({ one.path(), two.path() }, {}, false);
        QTRY_COMPARE(ready.size(), 2);
        QVERIFY(zoravi::test::writeFile(one.path() + "/x"));
        QVERIFY(zoravi::test::writeFile(two.path() + "/y"));
        QTRY_COMPARE(allPaths(changed), QSet<QString>({ one.path() + "/x", two.path() + "/y" }));
    }
};

ZORAVI_TEST_MAIN(TestRecursiveFileMonitor)
#include "tst_recursive_file_monitor.moc"
