/*
 * Checks the search of one chosen folder, which works from an index of that folder. The first
 * search delivers a not-ready notice at once and the answer when the index is built; the index
 * then serves further queries and is written to a cache file that a later search object can load.
 * The receiver keeps every delivery in order, so the tests can tell notices, cached answers and
 * refreshed answers apart.
 */
#include "index_test_support.h"
#include "indexing/folder_search.h"
#include "scoped_cache_directory.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

using Receiver = test::ResultReceiver;

class TestFolderSearch : public QObject {
    Q_OBJECT

private slots:
    // Without a new cache directory for each function, an index left by one could answer a search
    // in the next.
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    void queriesAndFilters()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "FLOWER-01.tif", "wallflower.png", "Flowers/leaf.png", "notes.txt", "A.TIF",
                                    ".hidden/flower.png", ".flower.png", "target/flower-in-target.png" }));
        // The link leads to a folder of the same tree. If it were followed, flower-in-target.png
        // would appear a second time in the first result.
        QVERIFY(QFile::link(r + "/target", r + "/folder-link"));
        FolderSearch search;
        Receiver all;
        search.search(r, "", true, all.callback());
        QCOMPARE(all.deliveries.size(), 1);
        QVERIFY(all.deliveries.at(0).notReady);
        QTRY_VERIFY(all.answer());
        // The two hidden images are left out, and so is any path through folder-link.
        QCOMPARE(all.answer()->results, QStringList({ r + "/A.TIF", r + "/FLOWER-01.tif", r + "/Flowers/leaf.png",
                                                     r + "/notes.txt", r + "/target/flower-in-target.png",
                                                     r + "/wallflower.png" }));
        QVERIFY(all.answer()->usable);

        Receiver flower;
        // The trailing slash names the same folder as before, and both the blanks and the case of
        // the query are ignored.
        search.search(r + "/", " Flower ", false, flower.callback());
        QCOMPARE(flower.deliveries.at(0).notReady, true);  // the index is ready: the filter follows
        QTRY_VERIFY(flower.answer());
        // Flowers/leaf.png is missing because the query is compared with the file name and not
        // with the folders above it.
        QCOMPARE(flower.answer()->results,
                 QStringList({ r + "/FLOWER-01.tif", r + "/target/flower-in-target.png", r + "/wallflower.png" }));

        // A file deleted after the index was built, and a path that became a folder, drop out.
        QVERIFY(QFile::remove(r + "/wallflower.png"));
        QVERIFY(QFile::remove(r + "/A.TIF") && QDir().mkdir(r + "/A.TIF"));
        Receiver images;
        search.search(r, "", false, images.callback());
        QTRY_VERIFY(images.answer());
        QCOMPARE(images.answer()->results,
                 QStringList({ r + "/FLOWER-01.tif", r + "/Flowers/leaf.png", r + "/target/flower-in-target.png" }));
    }

    void missingFolderIsNotUsable()
    {
        QTemporaryDir dir;
        FolderSearch search;
        Receiver receiver;
        search.search(dir.path() + "/none", "x", true, receiver.callback());
        QTRY_VERIFY(receiver.answer());
        QVERIFY(!receiver.answer()->usable);
        QVERIFY(receiver.answer()->results.isEmpty());
        // A failed walk must leave no cache file, or a later search could take an empty index for
        // the true content of the folder.
        QVERIFY(!QFile::exists(folder_index::cacheFilePath(dir.path() + "/none")));
        Receiver again;
        search.search(dir.path() + "/none", "y", true, again.callback());
        // The failure is remembered: this search gets its final, unusable answer within the call,
        // with no not-ready notice before it.
        QCOMPARE(again.deliveries.size(), 1);
        QVERIFY(!again.deliveries.at(0).notReady && !again.deliveries.at(0).usable);
    }

    void onlyTheLatestQueryIsDelivered()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "one.png", "two.png" }));
        FolderSearch search;
        Receiver first;
        Receiver second;
        // No event loop turn separates the two calls, so the first query is replaced before it can
        // be answered.
        search.search(dir.path(), "one", true, first.callback());
        search.search(dir.path(), "two", true, second.callback());
        QCOMPARE(second.deliveries.size(), 1);
        QVERIFY(second.deliveries.at(0).notReady && second.deliveries.at(0).usable);
        QTRY_VERIFY(second.answer());
        QCOMPARE(second.answer()->results, QStringList { dir.path() + "/two.png" });
        QVERIFY(!first.answer());

        // cancel keeps the index: the next search is answered from it at once.
        search.cancel();
        Receiver third;
        search.search(dir.path(), "one", true, third.callback());
        QCOMPARE(third.deliveries.size(), 1);
        QTRY_VERIFY(third.answer());
        QCOMPARE(third.answer()->results, QStringList { dir.path() + "/one.png" });
    }

    // A cached index answers at once and is refreshed by a background walk after the refresh delay (ten seconds in
    // the program; shorter here, the order is what counts).
    void cachedIndexThenRefresh()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "first.png" }));
        {
            FolderSearch search;
            Receiver receiver;
            search.search(dir.path(), "", true, receiver.callback());
            QTRY_VERIFY(receiver.answer());
            // The file has to exist before this block ends and takes the search object with it;
            // the second object depends on it.
            QTRY_VERIFY(QFile::exists(folder_index::cacheFilePath(dir.path())));
        }
        // Written while no search object exists, so this file can be found only by a new walk and
        // not in the cache.
        QVERIFY(test::writeFile(dir.path() + "/second.png"));
        FolderSearch search(nullptr, 300);
        Receiver receiver;
        search.search(dir.path(), "", true, receiver.callback());
        QTRY_VERIFY(receiver.answer());
        // The first answer comes from the cache; a later one from the walk.
        qsizetype first = 0;
        // Skips the notices in front of the first real answer. The wait above has already seen an
        // answer, so the loop stops within the list.
        while (receiver.deliveries.at(first).notReady)
            ++first;
        QCOMPARE(receiver.deliveries.at(first).results, QStringList { dir.path() + "/first.png" });
        const QStringList both { dir.path() + "/first.png", dir.path() + "/second.png" };
        QTRY_COMPARE_WITH_TIMEOUT(receiver.answer()->results, both, zoravi::test::HangGuardMs);
        // Requires a further delivery after the cached one, so the complete list cannot have been
        // the first answer.
        QVERIFY(receiver.deliveries.size() > first + 1);
        QVERIFY(!receiver.deliveries.last().notReady);
    }

    void clearCacheForgets()
    {
        QTemporaryDir one;
        QTemporaryDir two;
        QVERIFY(test::makeTree(one.path(), { "a.png" }));
        QVERIFY(test::makeTree(two.path(), { "b.png" }));
        FolderSearch search;
        Receiver receiver;
        // The folder two is searched first so that one is the current folder afterwards; the two
        // clearCache calls below rely on this order.
        search.search(two.path(), "", true, receiver.callback());
        QTRY_VERIFY(QFile::exists(folder_index::cacheFilePath(two.path())));
        search.search(one.path(), "", true, receiver.callback());
        QTRY_VERIFY(QFile::exists(folder_index::cacheFilePath(one.path())));
        // Clears a folder that is not the current one, which must leave the current folder's file
        // in place.
        search.clearCache(two.path());
        QVERIFY(!QFile::exists(folder_index::cacheFilePath(two.path())));
        QVERIFY(QFile::exists(folder_index::cacheFilePath(one.path())));
        const qsizetype before = receiver.deliveries.size();
        search.clearCache(QString());  // the current folder: its file goes and the service forgets it
        QVERIFY(!QFile::exists(folder_index::cacheFilePath(one.path())));
        QTest::qWait(200);
        // Clearing must not trigger a delivery for the query that was still standing, neither at
        // once nor during the pause.
        QCOMPARE(receiver.deliveries.size(), before);
    }

private:
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestFolderSearch)
#include "tst_folder_search.moc"
