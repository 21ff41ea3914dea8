/*
 * Tests a filename search that folds names into one shared table and scans it with several
 * workers. Small hand-written path lists pin down the matching rules, while a generated list of
 * about ninety thousand paths is searched both by the real code and by a plain loop whose result
 * is taken as the truth. Further tests page through matches, cancel builds and scans, apply random
 * changes to a snapshot while mirroring them in an ordinary list, and watch when the table is
 * freed. Random data comes from fixed seeds, so a failing run can be repeated.
 */
#include "indexing/background_jobs.h"
#include "indexing/drive_index_cache.h"
#include "indexing/filename_search_snapshot.h"
#include "platform/path_identity.h"
#include "support/test_main.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace zoravi;

namespace {

// Tests refer to these entries by index (0 to 3, 9 and 12), so new samples belong at the end.
// "/Data", "/Database" and "/data" stand side by side to catch folder filters that ignore case or
// compare a bare prefix.
const QStringList samplePaths {
    "/Data/Photo.TIF", "/Data/README", "/Data/name.", "/Data/.png", "/Data/sub/a.png", "/Database/a.png",
    "/data/a.png", "/x/photo.tif", "/x/photo.txt", "/x/a\\b.png", "/x/Motif *.tif", "/x/ photo.psd",
    "/x/Émile.JPG", "/x/émile.jpeg",
};

FilenameSnapshotPointer build(const QStringList& paths)
{
    return buildFilenameSearchSnapshot(paths, makeCancelFlag());
}

// A plain scan of the paths themselves, the meaning every faster search must keep.
QStringList naiveMatch(const QStringList& paths, const QString& query, bool allTypes, const QString& folder)
{
    // Suffixes are compared after folding, so these must stay lower case. "name." yields an empty
    // suffix and is no image, while ".png" has its dot at position 0 and counts as one.
    static const QStringList images { "tif", "tiff", "psd", "png", "jpg", "jpeg", "bmp", "webp", "ai", "eps", "jch" };
    const QString folded = query.toCaseFolded();
    QStringList results;
    for (const QString& path : paths) {
        const QString name = path.mid(path.lastIndexOf('/') + 1).toCaseFolded();
        const qsizetype dot = name.lastIndexOf('.');
        if (!allTypes && (dot < 0 || !images.contains(name.mid(dot + 1))))
            continue;
        // A bare prefix test: callers must pass the folder with its closing slash, or "/Data"
        // would let "/Database/a.png" through as well.
        if (!folder.isEmpty() && !path.startsWith(folder))
            continue;
        if (name.contains(folded))
            results.append(path);
    }
    return results;
}

// Enough names for several chunks and scan blocks. Every 97th pair puts "…ab" right before "cd…", so that the
// query "abcd" runs across a name end at every kind of boundary; the list is left unsorted on purpose.
QStringList manyPaths()
{
    static const char* const words[] = { "Floral Print", "PAISLEY", "图案", "Émile", "straße", "check", "ab", "" };
    static const char* const suffixes[] = { "tif", "PSD", "txt", "png", "", "Jpeg" };
    // The fixed seed makes repeated calls return the same list, which the cancellation test relies
    // on when it calls this function again for the expected count.
    QRandomGenerator random(27);
    QStringList paths;
    for (int i = 0; i < 90000; ++i) {
        // For i = 97 this gives "/p/2/x ab" followed by "/q/2/cd y.tif": with the names laid end
        // to end, "ab" and "cd" touch. It happens for 928 values of i.
        if (i % 97 == 0) {
            paths.append(QStringLiteral("/p/%1/x ab").arg(i % 5));
            paths.append(QStringLiteral("/q/%1/cd y.tif").arg(i % 5));
            continue;
        }
        // The dot is left out exactly where the suffix is empty: i = 3 gives a ".png" name under
        // "/p", i = 4 a name under "/q" that ends in its number.
        paths.append(QStringLiteral("/%1/%2/%3 %4%5%6")
                         .arg(i % 3 == 0 ? "p" : "q")
                         .arg(random.bounded(5))
                         .arg(QString::fromUtf8(words[random.bounded(8)]))
                         .arg(random.bounded(100000))
                         .arg(i % 6 == 4 ? "" : ".")
                         .arg(QString::fromUtf8(suffixes[i % 6])));
    }
    paths.append("/p/0/ABCD.tif");  // the last name matches right up to the end of the buffer
    return paths;
}

}  // namespace

class TestFilenameSearchSnapshot : public QObject {
    Q_OBJECT

private slots:
    void foldedNamesAndImageBits()
    {
        const FilenameSnapshotPointer snapshot = build(samplePaths);
        // A plain reference owns nothing; the table lives as long as the snapshot pointer above
        // holds it.
        const FilenameTable& table = *snapshot->base;
        // A snapshot dropped on this thread is freed on the release pool: let that run before the table is read, so
        // that a table whose owner went away shows at once instead of on the odd run.
        jobPool(JobPool::SnapshotRelease)->waitForDone();
        // There is one more start than there are names: 15 for the 14 samples.
        QCOMPARE(table.nameStarts.size(), samplePaths.size() + 1);
        QCOMPARE(table.foldedName(0).toString(), QString("photo.tif"));
        QVERIFY(table.imageFlags.testBit(0));
        QVERIFY(!table.imageFlags.testBit(1));  // README
        QVERIFY(!table.imageFlags.testBit(2));  // name.
        QVERIFY(table.imageFlags.testBit(3));   // .png
        QCOMPARE(table.foldedName(9).toString(), QString("a\\b.png"));  // a backslash is part of a Linux name
        QCOMPARE(table.foldedName(12).toString(), QString("émile.jpg"));
        // Folding touches the searchable names alone; the paths come back with their spelling and
        // order unchanged.
        QCOMPARE(table.paths.toStringList(), samplePaths);
    }

    void matches_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("allTypes");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("folded") << "PHOTO" << true << ""
                                << QStringList { "/Data/Photo.TIF", "/x/photo.tif", "/x/photo.txt", "/x/ photo.psd" };
        QTest::newRow("images only") << "photo" << false << ""
                                     << QStringList { "/Data/Photo.TIF", "/x/photo.tif", "/x/ photo.psd" };
        QTest::newRow("folder names do not match") << "data" << true << "" << QStringList {};
        QTest::newRow("no trimming") << " photo" << true << "" << QStringList { "/x/ photo.psd" };
        QTest::newRow("wildcards are literal") << "*.tif" << true << "" << QStringList { "/x/Motif *.tif" };
        QTest::newRow("question mark literal") << "?" << true << "" << QStringList {};
        QTest::newRow("non-ASCII folding") << "ÉMILE" << true << ""
                                           << QStringList { "/x/Émile.JPG", "/x/émile.jpeg" };
        // The folder is given without a closing slash, yet "/Database/a.png" must not appear: the
        // search itself has to stop at a folder boundary.
        QTest::newRow("empty query, images") << "" << false << "/Data"
                                             << QStringList { "/Data/Photo.TIF", "/Data/.png", "/Data/sub/a.png" };
        QTest::newRow("folder is exact") << "a.png" << true << "/data/" << QStringList { "/data/a.png" };
        // The ".." has to be resolved before comparing, since no stored path begins with the text
        // "/Data/sub/../sub".
        QTest::newRow("folder cleaned") << "a" << true << "/Data/sub/../sub" << QStringList { "/Data/sub/a.png" };
        QTest::newRow("backslash is no separator") << "b.png" << true << "/x" << QStringList { "/x/a\\b.png" };
    }
    void matches()
    {
        QFETCH(QString, query);
        QFETCH(bool, allTypes);
        QFETCH(QString, folder);
        QFETCH(QStringList, expected);
        QCOMPARE(matchFilenameSnapshot(build(samplePaths), query, allTypes, makeCancelFlag(), folder), expected);
    }

    // The parallel scan gives what a plain loop over the paths gives, whatever the number of workers.
    void sameAsPlainScan_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("allTypes");
        QTest::addColumn<QString>("folder");
        QTest::newRow("case folding") << "FLORAL PRINT" << true << "";
        QTest::newRow("CJK") << "图案" << true << "";
        QTest::newRow("CJK images in a folder") << "图案" << false << "/q/3/";
        QTest::newRow("non-ASCII folding") << "ÉMILE" << false << "";
        QTest::newRow("no match") << "zzz-none" << true << "";
        QTest::newRow("no match, one letter") << "@" << true << "";
        QTest::newRow("many matches") << "e" << true << "";
        QTest::newRow("everything") << "" << true << "";
        QTest::newRow("images only") << "" << false << "";
        // The one right answer is the closing "/p/0/ABCD.tif"; any further hit would be a match
        // running from an "x ab" name into the "cd y.tif" after it.
        QTest::newRow("not across a name end") << "abcd" << true << "";
        QTest::newRow("up to a name end") << "x ab" << true << "";
        QTest::newRow("from a name start") << "cd y" << false << "/q/";
        QTest::newRow("suffix") << ".psd" << true << "/p/";
        QTest::newRow("longer than any name") << QString(300, 'a') << true << "";
    }
    void sameAsPlainScan()
    {
        QFETCH(QString, query);
        QFETCH(bool, allTypes);
        QFETCH(QString, folder);
        // Static, so that the large list and its snapshot are built once and shared by all the
        // rows.
        static const QStringList paths = manyPaths();
        static const FilenameSnapshotPointer snapshot = build(paths);
        const QStringList expected = naiveMatch(paths, query, allTypes, folder);
        // The worker count decides how the table is divided, so uneven counts such as 3 and 7 move
        // the boundaries. Results must still come back complete and in list order.
        for (int workers : { 1, 2, 3, 7, 16 }) {
            const FilenameMatches matches
                = matchFilenameEntries(snapshot, query, allTypes, makeCancelFlag(), folder, workers);
            QCOMPARE(matches.paths(0, matches.size()), expected);
        }
        QCOMPARE(matchFilenameSnapshot(snapshot, query, allTypes, makeCancelFlag(), folder), expected);
    }

    void pagesOnDemand()
    {
        const QStringList paths = manyPaths();
        // The snapshot passed here is a temporary, so the matches must keep it alive themselves
        // for the later calls to paths().
        const FilenameMatches matches = matchFilenameEntries(build(paths), "e", true, makeCancelFlag(), "", 4);
        const QStringList all = naiveMatch(paths, "e", true, "");
        QCOMPARE(matches.size(), all.size());
        QVERIFY(matches.size() > 1000);
        QCOMPARE(matches.paths(0, 500), all.mid(0, 500));
        QCOMPARE(matches.paths(500, 500), all.mid(500, 500));
        // Subtracting one first keeps the last page from being empty when the size is a multiple
        // of 500: 1000 matches give 500, and 1200 give 1000.
        const qsizetype lastPage = (all.size() - 1) / 500 * 500;
        QCOMPARE(matches.paths(lastPage, 500), all.mid(lastPage));  // a short last page
        // Out-of-range requests, meaning a start at the end, a negative start or a zero count,
        // give an empty list, as do default-constructed matches.
        QVERIFY(matches.paths(all.size(), 500).isEmpty());
        QVERIFY(matches.paths(-1, 500).isEmpty());
        QVERIFY(matches.paths(0, 0).isEmpty());
        QVERIFY(FilenameMatches().paths(0, 500).isEmpty());
    }

    void cancellation()
    {
        // Set while the workers scan: no partial list comes back.
        const FilenameSnapshotPointer many = build(manyPaths());
        // The delay grows from 0 to 950 microseconds, so that the flag is set at different stages
        // of the scan, or perhaps after it.
        for (int round = 0; round < 20; ++round) {
            const CancelFlag flag = makeCancelFlag();
            std::thread setter([flag, round] {
                std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
                flag->store(true);
            });
            const FilenameMatches matches = matchFilenameEntries(many, "e", true, flag, "", 4);
            // Join before checking: a failing QVERIFY returns from the function at once, and
            // destroying a thread that is still joinable ends the program.
            setter.join();
            // Which of the two outcomes occurs depends on timing, so both pass; a count in between
            // would mean a cancelled scan leaked part of its list.
            QVERIFY(matches.size() == 0 || matches.size() == naiveMatch(manyPaths(), "e", true, "").size());
        }

        // With no paths, even a flag that is already set yields a valid empty snapshot. With paths
        // to process, the same flag yields null, so callers must check for it.
        const FilenameSnapshotPointer empty = buildFilenameSearchSnapshot(QStringList(), makeCancelFlag(true));
        QVERIFY(empty);
        QVERIFY(matchFilenameSnapshot(empty, "", true, makeCancelFlag(), "").isEmpty());
        QVERIFY(!buildFilenameSearchSnapshot(samplePaths, makeCancelFlag(true)));
        QVERIFY(matchFilenameSnapshot(build(samplePaths), "", true, makeCancelFlag(true), "").isEmpty());
    }

    // Changes kept beside the table, folded into a new table or not, give the list and the matches of a snapshot
    // built afresh from the changed list, and the same cache file.
    void changesBesideTheTable_data()
    {
        QTest::addColumn<int>("foldLimit");
        QTest::newRow("folded at every change") << 0;
        QTest::newRow("folded now and then") << 40;
        QTest::newRow("never folded") << 1000000;
    }
    void changesBesideTheTable()
    {
        QFETCH(int, foldLimit);
        // Seeding from the limit gives each row its own sequence of changes, the same on every
        // run.
        QRandomGenerator random(quint32(foldLimit) + 3);
        static const char* const folders[] = { "Data", "data", "Data b", "Data/sub", "x", "图案", "x/y" };
        static const char* const names[] = { "Photo", "photo", "a", "B", "图", "Émile", "z" };
        static const char* const suffixes[] = { ".tif", ".TXT", ".png", "" };
        const auto randomPath = [&] {
            return QStringLiteral("/r/%1/%2%3%4")
                .arg(QString::fromUtf8(folders[random.bounded(7)]), QString::fromUtf8(names[random.bounded(7)]))
                .arg(random.bounded(40))
                .arg(QString::fromLatin1(suffixes[random.bounded(4)]));
        };
        // The list must stay in this order and free of duplicates, because it is compared item by
        // item with the snapshot's own list and random paths can repeat.
        const auto sortedUnique = [](QStringList paths) {
            platform::sortPaths(paths);
            paths.removeDuplicates();
            return paths;
        };
        QStringList list;
        for (int i = 0; i < 600; ++i)
            list.append(randomPath());
        list = sortedUnique(list);
        FilenameSnapshotPointer snapshot = build(list);
        FilenameMatches shown = matchFilenameEntries(snapshot, "photo", true, makeCancelFlag(), "");

        for (int round = 0; round < 40; ++round) {
            // A reported folder or file: what the list holds there is taken out, what is found there put in.
            const QString top = round % 5 == 4 ? list.value(random.bounded(list.size()))
                                               : "/r/" + QString::fromUtf8(folders[random.bounded(7)]);
            QStringList held;
            for (const QString& path : std::as_const(list)) {
                // The added slash keeps "/r/Data b/a1.png" out of a change to "/r/Data", while
                // "/r/Data/sub" is still included.
                if (path == top || path.startsWith(top + '/'))
                    held.append(path);
            }
            // Entry numbers belong to the snapshot that gave them, so they are resolved and
            // applied against that same snapshot before it is replaced.
            const std::vector<qsizetype> taken = snapshot->entriesAtOrBelow(top);
            QStringList takenPaths;
            for (const qsizetype entry : taken)
                takenPaths.append(snapshot->path(entry));
            QCOMPARE(takenPaths, held);

            QStringList found;
            for (const QString& path : std::as_const(held)) {
                // Rounds divisible by 7 keep everything and add nothing, so found equals held and
                // the very same snapshot pointer must come back. In other rounds a path survives
                // with a chance of two in three.
                if (round % 7 == 0 || random.bounded(3) > 0)
                    found.append(path);
            }
            for (int i = round % 7 == 0 ? 0 : random.bounded(6); i > 0; --i) {
                const QString path = randomPath();
                // Random paths outside the reported place are dropped, since a change may put in
                // entries only below it. For a single file nothing can qualify.
                if (path.startsWith(top + '/'))
                    found.append(path);
            }
            found = sortedUnique(found);
            const FilenameSnapshotPointer next =
                applySnapshotChanges(snapshot, taken, PathTable::fromPaths(found), {}, makeCancelFlag(), foldLimit);
            QVERIFY(next);
            if (found == held)
                QVERIFY(next == snapshot);
            // Removing one occurrence is enough because the list holds no duplicates.
            for (const QString& path : std::as_const(held))
                list.removeOne(path);
            list = sortedUnique(list + found);
            snapshot = next;
            QCOMPARE(snapshot->size(), list.size());
            QCOMPARE(snapshot->pathList(), list);
            for (const char* query : { "photo", "图", ".tif", "" })
                QCOMPARE(matchFilenameSnapshot(snapshot, query, round % 2 == 0, makeCancelFlag(), "/r/Data"),
                         naiveMatch(list, query, round % 2 == 0, "/r/Data/"));
            // Shown matches follow the change without a scan of the table, until a fold makes a new table.
            const std::optional<FilenameMatches> updated =
                rematchFilenameEntries(shown, snapshot, "photo", true, makeCancelFlag(), "");
            // Must run before shown is replaced below, as it compares the table of the earlier
            // matches with the current one. Entry numbers can be carried over only while both
            // share a table.
            QCOMPARE(updated.has_value(), snapshot->base == shown.snapshot->base);
            shown = matchFilenameEntries(snapshot, "photo", true, makeCancelFlag(), "");
            if (updated)
                QCOMPARE(updated->entries, shown.entries);
        }
        // Checks that the limits really took both routes: at 0 nothing may be left beside the
        // table, and at 1000000 some change must still be there.
        QVERIFY(foldLimit > 0 || (!snapshot->added && snapshot->removed.empty()));
        QVERIFY(foldLimit < 1000000 || snapshot->added || !snapshot->removed.empty());

        QTemporaryDir dir;
        const QString fromSnapshot = dir.filePath("snapshot.bin");
        const QString fromList = dir.filePath("list.bin");
        QVERIFY(fixed_drive_index_storage::writeCacheFile(fromSnapshot, "/r", *snapshot));
        QVERIFY(fixed_drive_index_storage::writeCacheFile(fromList, "/r", list));
        QFile a(fromSnapshot);
        QFile b(fromList);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), b.readAll());
    }

    void releasedEverywhere()
    {
        // A snapshot's table is shared by its copies: the table is freed with the last of them.
        const auto tableCopies = [](const FilenameSnapshotPointer& snapshot) {
            return std::weak_ptr<const FilenameTable>(snapshot->base);
        };
        FilenameSnapshotPointer snapshot = build({ "/a/b.png" });
        std::weak_ptr<const FilenameTable> table = tableCopies(snapshot);
        snapshot.reset();  // on the GUI thread: freed on the release pool
        // The release happens on another thread, so this polls until the table is gone instead of
        // checking once.
        QTRY_VERIFY(table.expired());

        snapshot = build({ "/a/b.png" });
        table = tableCopies(snapshot);
        // The pointer is moved, not copied, so that the thread holds the last reference; "mutable"
        // lets the lambda reset what it captured.
        std::thread other([moved = std::move(snapshot)]() mutable { moved.reset(); });
        other.join();
        // No polling here: once the thread is joined the table must already be gone, so a release
        // off the GUI thread has to free it on the spot.
        QVERIFY(table.expired());
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a source file and
// not in a header.
ZORAVI_TEST_MAIN(TestFilenameSearchSnapshot)
#include "tst_filename_search_snapshot.moc"
