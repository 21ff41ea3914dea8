/*
 * Runs the drive-wide file name index against small temporary trees and checks what a user of it
 * would notice: the order of status texts, the phase numbers and the lists handed to search
 * callbacks. A test passes a function that names the roots, starts the index and waits on signal
 * spies, since builds, saves and live updates arrive through the event loop. The cache directory
 * object is made anew around each test function, while inside one function it is shared, which
 * lets a second index read what the first saved. A search stays registered after its first answer,
 * so most checks count deliveries as well as compare their contents.
 */
#include "index_test_support.h"
#include "indexing/fixed_drive_index.h"
#include "indexing/live_file_index.h"
#include "support/generated_tree.h"
#include "scoped_cache_directory.h"
#include "support/fake_inotify.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using namespace zoravi;

namespace {

using Receiver = test::ResultReceiver;

// Takes argument 0 of every recorded emission, in the order of emission, so index comparisons on
// the returned list say which text came first.
QStringList texts(const QSignalSpy& spy)
{
    QStringList all;
    for (const QList<QVariant>& call : spy)
        all.append(call.at(0).toString());
    return all;
}

// Looks through everything recorded so far, so a text that has already been replaced by a later
// one still counts. For the same reason an old occurrence satisfies the wait at once; a test that
// needs a new one clears the spy first. A timeout gives false instead of failing the test, so
// callers wrap the call in QVERIFY.
bool waitForText(const QSignalSpy& spy, const QString& text, int timeoutMs = zoravi::test::HangGuardMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!texts(spy).contains(text)) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // Runs the event loop while waiting. A plain sleep would hold up the queued signals that
        // the loop is waiting for.
        QTest::qWait(20);
    }
    return true;
}

// Compared as whole texts, so a changed space or punctuation mark is enough to make a wait run
// into its timeout.
const QString checking = QStringLiteral("正在检查本机固定磁盘索引...");
const QString building = QStringLiteral("正在建立本机固定磁盘索引，完成前搜索不可用");
const QString slowBuild = QStringLiteral("正在慢速索引（1 线程）...");
const QString complete = QStringLiteral("本机固定磁盘索引完成");
const QString saved = QStringLiteral("索引已保存，下次启动可直接读取");
const QString loaded = QStringLiteral("已载入保存的索引，可直接搜索；关闭期间变更由定期核对补齐");
const QString liveUpdated = QStringLiteral("文件名索引已实时更新，新增、删除和改名自动同步");

}  // namespace

class TestFixedDriveIndex : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, so none of them starts from an index that
    // another one saved.
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    // Runs after the function's locals, the index among them, are gone, also when a failed check
    // returned early.
    void cleanup() { cacheDirectory.reset(); }

    // Two lifetimes: the first builds and saves, the second reads the saved index.
    void buildSaveAndReload()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(test::makeTree(root, { "a/Photo 1.tif", "a/notes.txt", "b/photo2.PNG" }));
        {
            // The lambda captures by reference, so the directory and root must be declared before
            // the index in order to outlive it.
            FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
            QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
            QSignalSpy availability(&index, &FixedDriveIndex::availabilityChanged);
            QSignalSpy progress(&index, &FixedDriveIndex::progressChanged);
            Receiver early;
            // A search made before start is answered inside the call with a not-ready delivery,
            // which is why its count is checked without a wait. The request itself is kept for
            // later.
            index.search("photo", false, early.callback());
            QCOMPARE(early.deliveries.size(), 1);
            QVERIFY(early.deliveries.at(0).notReady);
            QVERIFY(early.deliveries.at(0).usable);

            index.start();
            // Waiting for the save, not just for the finished build, ensures that the end of this
            // block does not destroy the index before there is a file to reload.
            QVERIFY(waitForText(status, saved));
            // Only the first four texts are pinned; the text about the save comes somewhere after
            // them.
            QCOMPARE(texts(status).mid(0, 4), QStringList({ checking, building, slowBuild, complete }));
            QCOMPARE(availability.size(), 2);
            QCOMPARE(availability.at(0).at(0).toBool(), false);
            QCOMPARE(availability.at(1).at(0).toBool(), true);
            // Progress may also move while the status text stays the same, so this is a lower
            // bound and not an equality.
            QVERIFY(progress.size() >= status.size());
            // The stored request is answered by the applied build.
            QTRY_COMPARE(early.deliveries.size(), 2);
            QCOMPARE(early.deliveries.at(1).results, QStringList({ root + "/a/Photo 1.tif", root + "/b/photo2.PNG" }));
            index.start();  // a second start does nothing
            QCOMPARE(availability.size(), 2);
        }
        FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        // Phase 1 holds before start, 2 while the saved index is being read, and 3 once that index
        // is in use.
        QCOMPARE(index.progress().phase, 1);
        index.start();
        QCOMPARE(index.progress().phase, 2);
        QTRY_VERIFY(index.isAvailable());
        // The exact list leaves no room for the building text, which shows that this index came
        // from the saved file and not from a walk.
        QCOMPARE(texts(status), QStringList({ checking, loaded }));
        QCOMPARE(index.progress().phase, 3);
        // Two images and notes.txt: the count includes files that are not images.
        QCOMPARE(index.progress().searchableFiles, qint64(3));
        Receiver receiver;
        // The blanks around the query are ignored, and true lets the text file through.
        index.search(" notes ", true, receiver.callback());
        QTRY_COMPARE(receiver.deliveries.size(), 1);
        QCOMPARE(receiver.deliveries.at(0).results, QStringList { root + "/a/notes.txt" });
    }

    // One search is left standing while files change below the root. Each step checks the delivery
    // count first, which tells a needless repeat from a list that really changed.
    void liveChangesReachResults()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(test::makeTree(root, { "red.png", "blue.png" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        // Changes are seen once the root's watch is armed, which may come after a small tree's build.
        auto* live = index.findChild<LiveFileIndex*>();
        QVERIFY(live);
        // Attached before the first wait, as the signal may come while that wait is running the
        // event loop.
        QSignalSpy watched(live, &LiveFileIndex::rootReady);
        QVERIFY(waitForText(status, complete));
        QTRY_VERIFY_WITH_TIMEOUT(!watched.isEmpty(), zoravi::test::HangGuardMs);
        Receiver receiver;
        index.search("red", true, receiver.callback());
        QTRY_COMPARE(receiver.deliveries.size(), 1);
        QCOMPARE(receiver.deliveries.at(0).results, QStringList { root + "/red.png" });

        // A change that leaves the result alone is not delivered again; one that adds a match is.
        QVERIFY(test::writeFile(root + "/green.png"));
        QVERIFY(waitForText(status, liveUpdated));
        // The index has taken in green.png by now, so this pause gives a wrong repeat delivery
        // time to show up before the count is checked.
        QTest::qWait(100);
        QCOMPARE(receiver.deliveries.size(), 1);
        // The folder sub does not exist yet, so the new directory and the file in it both have to
        // be picked up.
        QVERIFY(test::writeFile(root + "/sub/dark red.tif"));
        QTRY_COMPARE(receiver.deliveries.size(), 2);
        QCOMPARE(receiver.deliveries.at(1).results, QStringList({ root + "/red.png", root + "/sub/dark red.tif" }));
        // So is one that removes a match, from the table while the earlier changes are kept beside it.
        QVERIFY(QFile::remove(root + "/red.png"));
        QTRY_COMPARE(receiver.deliveries.size(), 3);
        QCOMPARE(receiver.deliveries.at(2).results, QStringList { root + "/sub/dark red.tif" });

        // After cancelSearch nothing more arrives.
        index.cancelSearch();
        // This name would match the cancelled query, so a delivery would mean that the query is
        // still standing. Absence cannot be waited for, hence the fixed pause that follows.
        QVERIFY(test::writeFile(root + "/red2.png"));
        QTest::qWait(600);
        QCOMPARE(receiver.deliveries.size(), 3);
    }

    // Renames into and out of the match and a folder moved with its contents: each shown result is what a fresh
    // query of the disk gives, in index order.
    void liveResultsFollowRenamesAndMoves()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(test::makeTree(root, { "in/red a.png", "in/sub/Red b.tif", "out/blue.png", "out/plain.txt" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        auto* live = index.findChild<LiveFileIndex*>();
        QVERIFY(live);
        QSignalSpy watched(live, &LiveFileIndex::rootReady);
        QVERIFY(waitForText(status, complete));
        QTRY_VERIFY_WITH_TIMEOUT(!watched.isEmpty(), zoravi::test::HangGuardMs);
        // Walks the disk afresh on each call and tests the file name alone, ignoring case, so a
        // folder with red in its name brings in nothing. The lists are compared in order, so
        // scanTree has to return paths in the same order as the index.
        const auto onDisk = [&] {
            QStringList matching;
            for (const QString& path : test::scanTree(root)) {
                if (QFileInfo(path).fileName().contains(QStringLiteral("red"), Qt::CaseInsensitive))
                    matching.append(path);
            }
            return matching;
        };
        Receiver receiver;
        index.search("red", true, receiver.callback());
        QTRY_COMPARE(receiver.deliveries.size(), 1);
        QCOMPARE(receiver.deliveries.last().results,
                 QStringList({ root + "/in/red a.png", root + "/in/sub/Red b.tif" }));

        // Applied in sequence, each on the paths left by the one before: Red b.tif goes from
        // in/sub through out/zz moved/sub to Back. Renaming red a.png to plain2.png takes it out
        // of the result, and bored.txt comes in because bored ends in red.
        const std::vector<std::function<bool()>> changes {
            [&] { return QDir().rename(root + "/in", root + "/out/zz moved"); },
            [&] { return QFile::rename(root + "/out/blue.png", root + "/out/a red.png"); },
            [&] { return QFile::rename(root + "/out/zz moved/red a.png", root + "/out/zz moved/plain2.png"); },
            [&] { return QDir().rename(root + "/out/zz moved/sub", root + "/Back"); },
            [&] { return test::writeFile(root + "/out/zz moved/bored.txt"); },
        };
        for (const auto& change : changes) {
            QVERIFY(change());
            // Looks at the latest delivery and not at a count, since one move may reach the
            // receiver in more than one step.
            QTRY_COMPARE_WITH_TIMEOUT(receiver.deliveries.last().results, onDisk(), zoravi::test::HangGuardMs);
        }
        // Written out by hand, so that the test does not rest on onDisk alone.
        QCOMPARE(receiver.deliveries.last().results,
                 QStringList({ root + "/Back/Red b.tif", root + "/out/a red.png", root + "/out/zz moved/bored.txt" }));
    }

    // The two searches follow each other without a turn of the event loop between them. The second
    // replaces the first, whose callback must stay unused even after the pause that follows the
    // second answer.
    void onlyTheLatestQueryIsAnswered()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "one.png", "two.png" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        index.start();
        QTRY_VERIFY(index.isAvailable());
        Receiver first;
        Receiver second;
        index.search("one", true, first.callback());
        index.search("two", true, second.callback());
        QTRY_COMPARE(second.deliveries.size(), 1);
        QTest::qWait(100);
        QVERIFY(first.deliveries.isEmpty());
        QCOMPARE(second.deliveries.at(0).results, QStringList { dir.path() + "/two.png" });
        // An empty query matches every image.
        Receiver all;
        index.search("", false, all.callback());
        QTRY_COMPARE(all.deliveries.size(), 1);
        QCOMPARE(all.deliveries.at(0).results.size(), 2);
    }

    // Covers which roots are kept and which paths they answer for. The folders x and X must be two
    // different ones, so the temporary directory has to be on a case-sensitive file system.
    void rootsAndSnapshots()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "x/a.png", "X/b.png" }));
        const QString x = dir.path() + "/x";
        FixedDriveIndex empty(nullptr, [] { return QStringList {}; }, 0, 900000);
        QSignalSpy availability(&empty, &FixedDriveIndex::availabilityChanged);
        QSignalSpy status(&empty, &FixedDriveIndex::statusChanged);
        empty.start();
        // Without roots there is nothing to read or build, so start reports availability before it
        // returns and no wait is needed here.
        QCOMPARE(availability.size(), 1);
        QCOMPARE(availability.at(0).at(0).toBool(), true);
        QCOMPARE(texts(status), QStringList { "未发现本机固定磁盘，搜索可用" });
        QCOMPARE(empty.progress().phase, 6);

        // Below a root but never walked: a link to a folder and another file system mounted inside.
        QVERIFY(QFile::link(dir.path() + "/X", x + "/link"));
        test::ScopedTmpfs mounted(x + "/mnt");

        FixedDriveIndex index(nullptr, [&] { return QStringList { x + "/", x, dir.path() + "/X" }; }, 0, 900000);
        QVERIFY(!index.snapshotFor(x));
        index.start();
        // The three roots given shrink to two: x with and without its trailing slash is one root,
        // while X stays separate and is listed first.
        QCOMPARE(index.indexRoots(), QStringList({ dir.path() + "/X", x }));
        QTRY_VERIFY(index.isAvailable());
        // The folder x/sub was not created. Lying below a root is enough to be covered, and the
        // pointer is the very one that the root itself gives.
        const FilenameSnapshotPointer snapshot = index.snapshotFor(x + "/sub");
        QVERIFY(snapshot);
        QCOMPARE(index.snapshotFor(x), snapshot);
        QVERIFY(!index.snapshotFor(dir.path()));
        // The path xy starts with the same characters as the root x but is its sibling, so roots
        // must be matched by whole path components and not by text prefix.
        QVERIFY(!index.snapshotFor(dir.path() + "/xy"));
        QVERIFY(!index.snapshotFor(x + "/link"));
        QVERIFY(!index.snapshotFor(x + "/link/deeper"));
        // Mounting may not be possible where the test runs. The skip stands this late so that the
        // checks above it have run in any case.
        if (!mounted.isMounted())
            QSKIP(qPrintable(mounted.error()));
        QVERIFY(!index.snapshotFor(x + "/mnt"));
        QVERIFY(!index.snapshotFor(x + "/mnt/sub"));
    }

    // One root exists and two do not. The build still finishes, the text names the 2 that could
    // not be reached, and completedRoots counts all 3, so progress reaches its end in spite of the
    // missing ones.
    void unavailableRootsAreCounted()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "here/a.png" }));
        FixedDriveIndex index(
            nullptr, [&] { return QStringList { dir.path() + "/here", dir.path() + "/gone1", dir.path() + "/gone2" }; },
            0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        QVERIFY(waitForText(status, "索引完成，2 个磁盘暂不可访问"));
        QCOMPARE(index.progress().completedRoots, 3);
    }

    void scanningOffWithoutSavedIndex()
    {
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.filePath("indexing.ini"), "[indexing]\nmode=off\n"));
        // Points the index at the ini file written above; the last check of this test reads the
        // same file back.
        test::ScopedEnv settingsEnv("ZORAVI_INDEX_SETTINGS", QFile::encodeName(dir.filePath("indexing.ini")));
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        QCOMPARE(index.progress().phase, 2);  // reading the saved index shows even with scanning off
        QVERIFY(waitForText(status, "不扫描；尚无可用索引，请选择慢速或全速索引建立索引"));
        QCOMPARE(index.progress().phase, 0);
        Receiver receiver;
        index.search("a", true, receiver.callback());
        // Answered within the call and not marked as not ready: with scanning off no build is
        // coming, so the caller is not told to wait for one.
        QCOMPARE(receiver.deliveries.size(), 1);
        QVERIFY(!receiver.deliveries.at(0).notReady);

        status.clear();
        // Values outside the known modes change nothing and report nothing. The spy was cleared
        // just before, so it covers these two calls alone.
        index.setIndexMode(3);
        index.setIndexMode(-1);
        QVERIFY(status.isEmpty());
        // Full speed with nothing running and no index: a build starts at once.
        index.setIndexMode(1);
        QVERIFY(waitForText(status, "已选择全速索引，下次启动保持此设置"));
        // Only the beginning is matched, as the text inside the bracket is not fixed by this test.
        QVERIFY(texts(status).join('|').contains("正在全速索引（"));
        QVERIFY(waitForText(status, complete));
        // The file began with mode=off, so reading 1 through a separate settings object shows that
        // the choice was written to disk.
        QCOMPARE(IndexingSettings(dir.filePath("indexing.ini")).mode(), 1);
    }

    void modeSwitchesDuringABuild()
    {
        // A tree big enough for a slow build to be caught running, on a tmpfs when possible (quick to make).
        QTemporaryDir base;
        test::ScopedTmpfs memory(base.path() + "/tmpfs");
        QDir dir(memory.isMounted() ? base.path() + "/tmpfs" : base.path());
        QVERIFY(!test::generateTree(dir.path() + "/t", 30000).isEmpty());
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        QVERIFY(waitForText(status, slowBuild));
        // Phase 4 shows that the build is still running; without that, the switch below would not
        // test an interruption.
        QCOMPARE(index.progress().phase, 4);
        index.setIndexMode(1);
        QVERIFY(waitForText(status, complete));
        const QStringList seen = texts(status);
        // The position of each text gives the order: slow build, choice of full speed, completion.
        // A missing choice would make indexOf return -1 and fail the first comparison, because the
        // slow text is known to be present.
        const qsizetype switched = seen.indexOf("已选择全速索引，下次启动保持此设置");
        QVERIFY(switched > seen.indexOf(slowBuild));
        QVERIFY(seen.indexOf(complete) > switched);
        QVERIFY(seen.mid(switched).join('|').contains("正在全速索引（"));
        QCOMPARE(seen.count(complete), 1);  // the cancelled slow build was dropped

        // Off during a build: the build is dropped and nothing restarts.
        FixedDriveIndex second(nullptr, [&] { return QStringList { dir.path() + "/t" }; }, 0, 900000);
        QSignalSpy secondStatus(&second, &FixedDriveIndex::statusChanged);
        // Set before start, so that the second index looks in a directory where the first has
        // saved nothing.
        test::ScopedEnv noCache("ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(dir.path() + "/elsewhere"));
        second.start();
        QVERIFY(waitForText(secondStatus, slowBuild));
        second.setIndexMode(2);
        QVERIFY(waitForText(secondStatus, "已停止扫描；尚无可用索引，选择慢速或全速索引可建立索引"));
        // A restart that must not happen can only be watched for over a fixed time.
        QTest::qWait(1500);
        QVERIFY(!second.isAvailable());
        QVERIFY(!texts(secondStatus).contains(complete));
        QCOMPARE(second.progress().phase, 0);
    }

    void folderRefreshWithoutLiveIndex()
    {
        // With live updates off, a change on disk reaches the results only through
        // refreshDirectory.
        test::ScopedEnv noLive("ZORAVI_DISABLE_LIVE_INDEX", "1");
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(test::makeTree(root, { "Data/a.png", "Database/b.png", "data/c.png" }));
        test::ScopedTmpfs mounted(root + "/mnt");
        // Without the mount no file is written here and the remaining checks still hold.
        QVERIFY(!mounted.isMounted() || test::writeFile(root + "/mnt/other-fs.png"));
        FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        QVERIFY(waitForText(status, saved));
        Receiver receiver;
        index.search("png", true, receiver.callback());
        QTRY_COMPARE(receiver.deliveries.size(), 1);

        QVERIFY(test::writeFile(root + "/Data/new.png"));
        QVERIFY(QFile::remove(root + "/Data/a.png"));
        QTest::qWait(300);
        QCOMPARE(receiver.deliveries.size(), 1);  // no live index: nothing noticed yet
        // Cleared so that the last wait finds the save made after the refresh and not the one from
        // the first build.
        status.clear();
        index.refreshDirectory(root + "/mnt");  // another file system: the index never holds its files
        // Names a file and not a folder; the next call asks for the folder that holds it.
        index.refreshDirectory(root + "/Data/new.png");
        index.refreshDirectory(root + "/Data");  // already queued or running
        index.refreshDirectory("/elsewhere/x");
        // The four requests lead to one new delivery. The mount and the path outside the root add
        // nothing to it.
        QTRY_COMPARE(receiver.deliveries.size(), 2);
        // Only what lies in Data is replaced: a.png goes and new.png comes. Database, which begins
        // with the same letters, and data, which differs in case, keep their files. The order
        // ignores case, so data/c.png comes before Data/new.png.
        QCOMPARE(receiver.deliveries.at(1).results,
                 QStringList({ root + "/data/c.png", root + "/Data/new.png", root + "/Database/b.png" }));
        QVERIFY(waitForText(status, saved));
    }

    void periodicFullPass()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, -5, 400);
        QSignalSpy status(&index, &FixedDriveIndex::statusChanged);
        index.start();
        // Nothing in the tree changes and no refresh is asked for, so the second completion has to
        // come from the index's own repeated pass.
        QTRY_VERIFY_WITH_TIMEOUT(texts(status).count(complete) >= 2, zoravi::test::HangGuardMs);
    }

private:
    // Watches of the tests' own, which the user's other programs cannot spend.
    test::FakeInotify kernel { 256 };
    // Held by pointer so that init and cleanup can replace the directory between test functions,
    // as one test object serves them all.
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

// The moc file has to be included below because the Q_OBJECT class is defined in this source file
// and not in a header.
ZORAVI_TEST_MAIN(TestFixedDriveIndex)
#include "tst_fixed_drive_index.moc"
