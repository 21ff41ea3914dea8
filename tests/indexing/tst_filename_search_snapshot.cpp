#include "indexing/filename_search_snapshot.h"
#include "platform/path_identity.h"

#include <QRandomGenerator>
#include <QTest>

#include <thread>

using namespace zoravi;

namespace {

const QStringList samplePaths {
    "/Data/Photo.TIF", "/Data/README", "/Data/name.", "/Data/.png", "/Data/sub/a.png", "/Database/a.png",
    "/data/a.png", "/x/photo.tif", "/x/photo.txt", "/x/a\\b.png", "/x/Motif *.tif", "/x/ photo.psd",
    "/x/Émile.JPG", "/x/émile.jpeg",
};

FilenameSnapshotPointer build(const QStringList& paths, const FilenameSnapshotPointer& previous = nullptr)
{
    return buildFilenameSearchSnapshot(paths, makeCancelFlag(), previous);
}

}  // namespace

class TestFilenameSearchSnapshot : public QObject {
    Q_OBJECT

private slots:
    void foldedNamesAndImageBits()
    {
        const FilenameSnapshotPointer snapshot = build(samplePaths);
        QCOMPARE(snapshot->foldedNames.size(), samplePaths.size());
        QCOMPARE(snapshot->foldedNames.at(0), QString("photo.tif"));
        QVERIFY(snapshot->imageFlags.testBit(0));
        QVERIFY(!snapshot->imageFlags.testBit(1));  // README
        QVERIFY(!snapshot->imageFlags.testBit(2));  // name.
        QVERIFY(snapshot->imageFlags.testBit(3));   // .png
        QCOMPARE(snapshot->foldedNames.at(9), QString("a\\b.png"));  // a backslash is part of a Linux name
        QCOMPARE(snapshot->foldedNames.at(12), QString("émile.jpg"));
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
        QTest::newRow("empty query, images") << "" << false << "/Data"
                                             << QStringList { "/Data/Photo.TIF", "/Data/.png", "/Data/sub/a.png" };
        QTest::newRow("folder is exact") << "a.png" << true << "/data/" << QStringList { "/data/a.png" };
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

    void cancellation()
    {
        const FilenameSnapshotPointer empty = buildFilenameSearchSnapshot({}, makeCancelFlag(true), nullptr);
        QVERIFY(empty);
        QVERIFY(matchFilenameSnapshot(empty, "", true, makeCancelFlag(), "").isEmpty());
        QVERIFY(!buildFilenameSearchSnapshot(samplePaths, makeCancelFlag(true), nullptr));
        QVERIFY(matchFilenameSnapshot(build(samplePaths), "", true, makeCancelFlag(true), "").isEmpty());
    }

    // Reusing the replaced snapshot gives entry for entry what a fresh build gives.
    void rebuildWithThePreviousSnapshot()
    {
        QRandomGenerator random(11);
        QStringList before;
        for (int i = 0; i < 20000; ++i)
            before.append(QStringLiteral("/r/%1/File %2.%3")
                              .arg(random.bounded(50))
                              .arg(random.bounded(100000))
                              .arg(i % 3 == 0 ? "PNG" : i % 3 == 1 ? "txt" : "tif"));
        before += QStringList { "/r/Twin.png", "/r/twin.png" };
        platform::sortPaths(before);
        before.removeDuplicates();
        QStringList after;
        for (qsizetype i = 0; i < before.size(); ++i) {
            if (i % 7 != 0)
                after.append(before.at(i));
            if (i % 5 == 0)
                after.append(before.at(i) + "-new.jpg");
        }
        after.append("/r/TWIN.png");
        platform::sortPaths(after);
        after.removeDuplicates();

        const FilenameSnapshotPointer previous = build(before);
        const FilenameSnapshotPointer reused = build(after, previous);
        const FilenameSnapshotPointer fresh = build(after);
        QCOMPARE(reused->foldedNames, fresh->foldedNames);
        QCOMPARE(reused->imageFlags, fresh->imageFlags);
        // Reused names share the previous snapshot's strings.
        const qsizetype kept = after.indexOf(before.at(1));
        QVERIFY(reused->foldedNames.at(kept).constData() == previous->foldedNames.at(1).constData());
    }

    void releasedEverywhere()
    {
        QStringList paths { "/a/b.png" };
        paths.detach();
        FilenameSnapshotPointer snapshot = build(paths);
        QVERIFY(!paths.isDetached());
        snapshot.reset();  // on the GUI thread: freed on the release pool
        QTRY_VERIFY(paths.isDetached());

        snapshot = build(paths);
        std::thread other([moved = std::move(snapshot)]() mutable { moved.reset(); });
        other.join();
        QVERIFY(paths.isDetached());
    }
};

QTEST_MAIN(TestFilenameSearchSnapshot)
#include "tst_filename_search_snapshot.moc"
