/*
 * Checks the search of the folder on show and of everything below it. The caller hands over the
 * query with the folder's own directories and files; the search joins the matches among them with
 * those found further down, either by walking the disk or, under an index root, from the index's
 * snapshot. Lists and status texts come back as signals, so the tests run the event loop and
 * mostly look at the last list, since later changes on disk can bring further ones. A null index
 * pointer selects the walk.
 */
#include "indexing/fixed_drive_index.h"
#include "indexing/folder_directory_search.h"
#include "scoped_cache_directory.h"
#include "support/fake_inotify.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <thread>

using namespace zoravi;

namespace {

const QString searching = QStringLiteral("正在搜索当前目录及子目录...");
const QString inaccessible = QStringLiteral("文件夹暂不可访问");

// Full paths, split in the way search takes them: directories in one list and files in the other.
struct Listing {
    QStringList directories;
    QStringList files;
};

// The shown folder's own level, as the folder listing would give it (hidden entries left out).
Listing listingOf(const QString& folder)
{
    Listing listing;
    const QDir dir(folder);
    // entryList gives bare names, so filePath puts the folder in front to make them comparable
    // with the paths in the results.
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        listing.directories.append(dir.filePath(name));
    for (const QString& name : dir.entryList(QDir::Files))
        listing.files.append(dir.filePath(name));
    return listing;
}

}  // namespace

class TestFolderDirectorySearch : public QObject {
    Q_OBJECT

private slots:
    // Just one test here builds an index, yet each function gets its own cache directory, so none
    // depends on what ran before it.
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    // The expected entries begin with a slash because the temporary folder is put in front of them
    // later. With images only, the folder Red Samples drops out together with the text file.
    void subFoldersFirstThenFiles_data()
    {
        QTest::addColumn<bool>("allTypes");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all types") << true
                                   << QStringList { "/Red Samples", "/notes-red.txt", "/red1.tif", "/sub/red2.png" };
        QTest::newRow("images only") << false << QStringList { "/red1.tif", "/sub/red2.png" };
    }
    void subFoldersFirstThenFiles()
    {
        QFETCH(bool, allTypes);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "Red Samples/", "red1.tif", "notes-red.txt", "blue.png", "sub/red2.png" }));
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        QSignalSpy status(&search, &FolderDirectorySearch::statusChanged);
        const Listing listing = listingOf(r);
        // The blanks around red are ignored and so is case, which lets Red Samples match. The
        // first status is emitted inside this call, so the next line can check it without waiting.
        search.search(r, "  red ", listing.directories, listing.files, allTypes);
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.at(0).at(0).toString(), searching);
        QVERIFY(results.wait(zoravi::test::HangGuardMs));
        QStringList absolute;
        for (const QString& entry : expected)
            absolute.append(r + entry);
        QCOMPARE(results.last().at(0).toStringList(), absolute);
    }

    void blankQueryStartsNothing()
    {
        QTemporaryDir dir;
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        QSignalSpy status(&search, &FolderDirectorySearch::statusChanged);
        search.search(dir.path(), "   ", {}, QStringList {}, true);
        // A run may start with a delay, so the empty spies prove something only after some time
        // with the event loop running.
        QTest::qWait(300);
        QVERIFY(results.isEmpty());
        QVERIFY(status.isEmpty());
    }

    void typingCoalescesIntoOneRun()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "abcde.png", "sub/abcde2.png" }));
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        const QString text = "abcde";
        // Makes five calls, from a up to abcde, without a turn of the event loop between them, as
        // very fast typing would.
        for (int i = 1; i <= text.size(); ++i)
            search.search(dir.path(), text.left(i), {}, QStringList { dir.path() + "/abcde.png" }, true);
        QVERIFY(results.wait(zoravi::test::HangGuardMs));
        // Gives a second run time to show itself, in case the five calls were not joined into one.
        QTest::qWait(400);
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.at(0).at(0).toStringList(), QStringList({ dir.path() + "/abcde.png",
                                                                   dir.path() + "/sub/abcde2.png" }));
    }

    void changesBelowTheFolderAreSeen()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "sub/old.png" }));
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        search.search(r, "png", {}, QStringList {}, true);
        QTRY_VERIFY(!results.isEmpty());
        QTRY_COMPARE(results.last().at(0).toStringList(), QStringList { r + "/sub/old.png" });
        const qsizetype before = results.size();
        QTest::qWait(500);
        QCOMPARE(results.size(), before);  // the re-scan after the watch armed found the same list: nothing emitted
        // The folder deeper is new as well, so both the directory and the file inside it have to
        // be noticed below the folder being searched.
        QVERIFY(test::writeFile(r + "/sub/deeper/new.png"));
        QTRY_VERIFY(results.size() > before);
        QCOMPARE(results.last().at(0).toStringList(), QStringList({ r + "/sub/deeper/new.png", r + "/sub/old.png" }));
    }

    // A writer adds a file every 100 ms for the whole test: the first walk is kept (not thrown away when the watch
    // is armed or a change arrives), and later walks keep bringing the new files in.
    void resultsUnderContinuousChange()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QStringList tree;
        // 40 folders of 50 files make 2000 paths, each with red in its name, which is where the
        // lower bound checked below comes from.
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 50; ++j)
                tree.append(QStringLiteral("d%1/red %2.png").arg(i).arg(j));
        QVERIFY(test::makeTree(r, tree));
        QVERIFY(QDir().mkpath(r + "/incoming"));
        std::atomic<bool> writing { true };
        std::atomic<int> written { 0 };
        // Runs on a thread of its own and shares just the two atomics with the test; r is read
        // there but not changed. The count goes up after the file is written, so its value is also
        // the number of the next file.
        std::thread writer([&] {
            while (writing.load()) {
                test::writeFile(r + QStringLiteral("/incoming/red new %1.png").arg(written.load()));
                ++written;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // A failed check returns from the function early, and destroying a thread that can still
        // be joined ends the program. The guard stops and joins the writer on each way out, before
        // the temporary directory is removed.
        const auto finishWriter = qScopeGuard([&] {
            writing = false;
            writer.join();
        });
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        search.search(r, "red", {}, QStringList {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!results.isEmpty(), zoravi::test::HangGuardMs);
        // The writer's own files match as well and may already be in the list, so the size has a
        // lower bound and no exact value.
        QVERIFY(results.last().at(0).toStringList().size() >= 2000);
        // A file written after the first results arrives in a later one while the writer goes on.
        const int mark = written.load() + 1;
        const QString later = r + QStringLiteral("/incoming/red new %1.png").arg(mark);
        QTRY_VERIFY_WITH_TIMEOUT(results.last().at(0).toStringList().contains(later), zoravi::test::HangGuardMs);
        // Shows that the later list came while files were still being added, not after the folder
        // had gone quiet.
        QVERIFY(writing.load());
    }

    void unavailableFolder()
    {
        QTemporaryDir dir;
        FolderDirectorySearch search(nullptr, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        QSignalSpy status(&search, &FolderDirectorySearch::statusChanged);
        search.search(dir.path() + "/unplugged", "a", { dir.path() + "/unplugged/a folder" }, QStringList {}, true);
        QVERIFY(results.wait(zoravi::test::HangGuardMs));
        // The directory handed in by the caller matches a and is reported although the folder
        // itself cannot be read; the second status then tells the user about the folder.
        QCOMPARE(results.at(0).at(0).toStringList(), QStringList { dir.path() + "/unplugged/a folder" });
        QTRY_COMPARE(status.size(), 2);
        QCOMPARE(status.at(1).at(0).toString(), inaccessible);
    }

    // Under an index root the index's snapshot is matched (no walk); the listing keeps the folder's level fresh.
    void indexedFolderUsesTheIndex()
    {
        // Keeps the index from learning of the files added and removed after it was built, so its
        // snapshot stays recognisably old.
        test::ScopedEnv noLive("ZORAVI_DISABLE_LIVE_INDEX", "1");
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "shown/a1.png", "shown/sub/a2.png", "elsewhere/a3.png" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { r }; }, 0, 900000);
        index.start();
        QTRY_VERIFY(index.isAvailable());
        QVERIFY(test::makeTree(r, { "shown/sub/unindexed-a4.png", "shown/fresh-a5.png" }));
        QVERIFY(QFile::remove(r + "/shown/a1.png"));

        FolderDirectorySearch search(&index, nullptr);
        QSignalSpy results(&search, &FolderDirectorySearch::resultsReady);
        search.search(r + "/shown/", "a", {}, QStringList { r + "/shown/fresh-a5.png" }, true);
        QVERIFY(results.wait(zoravi::test::HangGuardMs));
        // Each path tells where the result came from. The listing supplies fresh-a5.png and, by
        // not naming a1.png, removes it; a2.png comes from the snapshot. The absence of
        // unindexed-a4.png shows that no walk took place, and a3.png lies outside the folder.
        QCOMPARE(results.last().at(0).toStringList(), QStringList({ r + "/shown/fresh-a5.png", r + "/shown/sub/a2.png" }));
    }

private:
    // Watches of the tests' own, which the user's other programs cannot spend.
    test::FakeInotify kernel { 256 };
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestFolderDirectorySearch)
#include "tst_folder_directory_search.moc"
