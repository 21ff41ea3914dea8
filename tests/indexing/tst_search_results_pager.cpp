/*
 * Exercises the paging of search results against real files on disk. A list handed to the pager
 * goes through a presence check first, and what survives comes out through pageReady as one page
 * of at most 500 paths plus a status text. The probe cases drive that check directly, while the
 * pager cases look at the signal, the page label and the buttons. Delivery is asynchronous, so a
 * case makes a call and then waits on a spy for the next signal. Cases that delete files work in a
 * temporary folder of their own.
 */
#include "indexing/file_presence_probe.h"
#include "indexing/filename_search_snapshot.h"
#include "indexing/search_results_pager.h"
#include "support/generated_tree.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// Creates the files and returns their paths in order, or an empty list as soon as one write fails.
// The four-digit padding makes string order equal numeric order: index 7 becomes f0007.png and
// sorts before f0010.png, which the snapshot case needs once it sorts its list.
QStringList makeFiles(const QString& folder, int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/f%1.png").arg(i, 4, 10, QLatin1Char('0'));
        if (!test::writeFile(path))
            return {};
        paths.append(path);
    }
    return paths;
}

// Only the names are made up: nothing is written, while the folder itself exists as long as the
// caller's QTemporaryDir does.
QStringList missingFiles(const QString& folder, int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths.append(folder + QStringLiteral("/gone%1.png").arg(i));
    return paths;
}

}  // namespace

// The shared files are written once and only read afterwards, so no case depends on another. A
// wait on a spy ends at the first signal, and HangGuardMs merely bounds it; the fixed qWait calls
// spend their full time, because they check that no further signal comes.
class TestSearchResultsPager : public QObject {
    Q_OBJECT

private slots:
    // Qt Test skips the remaining functions when this one fails, so later cases may index into the
    // list without checking it. 1001 files make two full pages of 500 and a third with a single
    // file.
    void initTestCase()
    {
        QVERIFY(files.isValid());
        existing = makeFiles(files.path(), 1001);
        QVERIFY(!existing.isEmpty());
    }

    // Each row gives a slice of 1200 missing paths and how many are left after the check. Offset
    // 1000 with count 500 reaches only paths 1000 to 1199, so 1000 remain. A count of 700 is cut
    // to 500, leaving 700. Offset -10 is taken as 0 and keeps its full count of 10, leaving 1190.
    void probeSlices_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("remaining");
        QTest::newRow("last 200") << 1000 << 500 << 1000;
        // A slice that holds no path, be it past the end or with a count of zero or less, still
        // gets its report, with all 1200 paths in it.
        QTest::newRow("beyond the end") << 1500 << 500 << 1200;
        QTest::newRow("count 0") << 0 << 0 << 1200;
        QTest::newRow("negative count") << 0 << -4 << 1200;
        QTest::newRow("700 is 500") << 0 << 700 << 700;
        QTest::newRow("negative offset") << -10 << 10 << 1190;
    }
    void probeSlices()
    {
        QFETCH(int, offset);
        QFETCH(int, count);
        QFETCH(int, remaining);
        // Every path is missing: what the probe removes shows which slice it checked.
        QTemporaryDir dir;
        const QStringList all = missingFiles(dir.path(), 1200);
        FilePresenceProbe probe(nullptr, 100);
        QSignalSpy checked(&probe, &FilePresenceProbe::checked);
        probe.watch(PathResults(all), offset, count);
        QVERIFY(checked.wait(zoravi::test::HangGuardMs));
        QCOMPARE(checked.at(0).at(0).value<PathResults>().toList().size(), qsizetype(remaining));
        // The second argument tells whether the check dropped anything, so it is false just for
        // the rows that keep all 1200 paths.
        QCOMPARE(checked.at(0).at(1).toBool(), remaining != 1200);
    }

    // The first check reports even when nothing is gone, since a pager delivers its page only
    // after that report. Later checks stay silent until a file disappears.
    void firstCheckAlwaysThenOnlyChanges()
    {
        QTemporaryDir dir;
        const QStringList mine = makeFiles(dir.path(), 5);
        FilePresenceProbe probe(nullptr, 100);
        QSignalSpy checked(&probe, &FilePresenceProbe::checked);
        probe.watch(PathResults(mine), 0, 500);
        QVERIFY(checked.wait(zoravi::test::HangGuardMs));
        QCOMPARE(checked.at(0).at(0).value<PathResults>().toList(), mine);
        QCOMPARE(checked.at(0).at(1).toBool(), false);
        QTest::qWait(500);
        QCOMPARE(checked.size(), 1);
        QVERIFY(QFile::remove(mine.at(2)));
        QVERIFY(checked.wait(zoravi::test::HangGuardMs));
        // The report carries the whole remaining list in its old order, not just the path that
        // went.
        QCOMPARE(checked.at(1).at(0).value<PathResults>().toList(),
                 QStringList({ mine.at(0), mine.at(1), mine.at(3), mine.at(4) }));
        QCOMPARE(checked.at(1).at(1).toBool(), true);

        // Watching anew from the handler ends the old cycle: only the new slice reports.
        checked.clear();
        int calls = 0;
        // The spy was connected first, so it has recorded a report before this handler runs. The
        // counter limits the restart to the first report; without it each new watch would report,
        // restart the probe and so go on without end.
        connect(&probe, &FilePresenceProbe::checked, this, [&] {
            if (++calls == 1)
                probe.watch(PathResults(QStringList { mine.at(0) }), 0, 1);
        });
        probe.watch(PathResults(mine), 0, 500);
        // One report comes from the old list and one from the single path. The extra 400 ms give
        // an unwanted third one time to appear.
        QTRY_COMPARE(checked.size(), 2);
        QTest::qWait(400);
        QCOMPARE(checked.size(), 2);
        QCOMPARE(checked.at(1).at(0).value<PathResults>().toList(), QStringList { mine.at(0) });
        probe.cancel();
    }

    // Files that disappear along with their mount must not count as deleted. After the unmount the
    // three paths no longer exist, so a bare existence test would drop them and send a second
    // page.
    void unmountedFilesStay()
    {
        QTemporaryDir dir;
        test::ScopedTmpfs mount(dir.path() + "/usb");
        // Mounting may not be possible where the test runs, and then the case is skipped instead
        // of failed.
        if (!mount.isMounted())
            QSKIP(qPrintable(mount.error()));
        const QStringList onUsb = makeFiles(dir.path() + "/usb", 3);
        SearchResultsPager pager(nullptr, true);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        pager.setResults(onUsb);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(mount.unmount());
        QTest::qWait(1500);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(0).toStringList(), onUsb);
    }

    void emptyListStillDelivers()
    {
        SearchResultsPager pager(nullptr, true);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        QCOMPARE(pager.objectName(), QString("directorySearchPager"));
        // An empty result counts as one page, hence the label 1 / 1 with both buttons off.
        pager.setResults(QStringList());
        QCOMPARE(ready.size(), 0);  // only after the probe's first check
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.at(0).at(0).toStringList(), QStringList());
        QCOMPARE(ready.at(0).at(1).toString(), QString("找到 0 项（含子目录）"));
        QVERIFY(pager.isHidden());
        QCOMPARE(pager.findChild<QLabel*>()->text(), QString("1 / 1"));
        QVERIFY(!pager.findChild<QPushButton*>("directorySearchPrevious")->isEnabled());
        QVERIFY(!pager.findChild<QPushButton*>("directorySearchNext")->isEnabled());
    }

    // The bar appears only when there is more than one page: 500 results fit on one, 501 need two.
    // Only then does the status text add the shown range, counted from 1.
    void pagesAndLabels()
    {
        SearchResultsPager pager(nullptr, true);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        pager.setResults(existing.mid(0, 500));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(pager.isHidden());
        QCOMPARE(ready.last().at(1).toString(), QString("找到 500 项（含子目录）"));

        pager.setResults(existing.mid(0, 501));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(!pager.isHidden());
        QCOMPARE(pager.findChild<QLabel*>()->text(), QString("1 / 2"));
        QCOMPARE(ready.last().at(0).toStringList().size(), 500);
        QCOMPARE(ready.last().at(1).toString(), QString("找到 501 项（含子目录） · 当前 1–500"));
        pager.findChild<QPushButton*>("directorySearchNext")->click();
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(pager.findChild<QLabel*>()->text(), QString("2 / 2"));
        // Page two starts at list index 500, which the status text counts as file 501.
        QCOMPARE(ready.last().at(0).toStringList(), QStringList { existing.at(500) });
        QCOMPARE(ready.last().at(1).toString(), QString("找到 501 项（含子目录） · 当前 501–501"));
        QVERIFY(!pager.findChild<QPushButton*>("directorySearchNext")->isEnabled());

        // The file-type wording changes with the next delivery only.
        const int before = int(ready.size());
        pager.setAllFileTypes(false);
        QCOMPARE(int(ready.size()), before);
        // showPage counts pages from 0, though the label counts from 1.
        pager.showPage(0);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.last().at(1).toString(), QString("找到 501 项（含子目录，仅图像） · 当前 1–500"));
    }

    void shorterListShowsItsLastPage()
    {
        SearchResultsPager pager(nullptr, false);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        QCOMPARE(pager.objectName(), QString("globalSearchPager"));
        pager.setResults(existing);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        pager.showPage(2);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(pager.findChild<QLabel*>()->text(), QString("3 / 3"));
        // Page index 2 was showing, but 700 results have only indexes 0 and 1. The pager falls
        // back to the last one, which holds files 501 to 700.
        pager.setResults(existing.mid(0, 700));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(pager.findChild<QLabel*>()->text(), QString("2 / 2"));
        QCOMPARE(ready.last().at(1).toString(), QString("找到 700 个文件（全电脑，所有类型） · 当前 501–700"));
        pager.setAllFileTypes(false);
        // An index below 0 leads to the first page.
        pager.showPage(-3);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.last().at(1).toString(), QString("找到 700 张图片（全电脑，仅图像） · 当前 1–500"));
    }

    // With 502 files, two wait behind the first page. Once index 10 is gone the page fills up to
    // 500 again, so its last entry moves from index 499 to index 500 of the original list, and the
    // total falls to 501.
    void deletedFileLeavesThePage()
    {
        QTemporaryDir dir;
        const QStringList mine = makeFiles(dir.path(), 502);
        SearchResultsPager pager(nullptr, true);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        pager.setResults(mine);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QVERIFY(QFile::remove(mine.at(10)));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        const QStringList page = ready.last().at(0).toStringList();
        QCOMPARE(page.size(), 500);
        QVERIFY(!page.contains(mine.at(10)));
        QCOMPARE(page.last(), mine.at(500));  // the next file moved up
        QCOMPARE(ready.last().at(1).toString(), QString("找到 501 项（含子目录） · 当前 1–500"));

        pager.clear();
        QVERIFY(pager.isHidden());
        // This file was on the shown page, so a watch that outlived clear would report it within
        // the wait.
        QVERIFY(QFile::remove(mine.at(20)));
        QVERIFY(!ready.wait(1500));
    }

    // Matches of a snapshot page like a list of their paths, and a vanished file leaves them the same way.
    void snapshotMatchesPageOnDemand()
    {
        QTemporaryDir dir;
        QStringList mine = makeFiles(dir.path(), 620);
        QVERIFY(test::writeFile(dir.path() + "/other.png"));
        QStringList all = mine;
        all.append(dir.path() + "/other.png");
        all.sort();
        const FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(all, makeCancelFlag());
        QVERIFY(snapshot);
        // F0 matches f0000.png to f0619.png regardless of case, while other.png has to stay out,
        // so the matches are a true subset of the snapshot.
        const PathResults matches(matchFilenameEntries(snapshot, "F0", true, makeCancelFlag(), QString(), 2));
        QCOMPARE(matches.size(), qsizetype(620));
        QVERIFY(matches == PathResults(mine));
        QVERIFY(matches != PathResults(mine.mid(1)));
        // Asking for 500 from offset 600 gives the 20 that are left. Unlike the probe, which takes
        // a negative offset as 0, page returns nothing for one.
        QCOMPARE(matches.page(600, 500), mine.mid(600));
        QVERIFY(matches.page(-1, 5).isEmpty());

        SearchResultsPager pager(nullptr, false);
        QSignalSpy ready(&pager, &SearchResultsPager::pageReady);
        pager.setResults(matches);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.last().at(0).toStringList(), mine.mid(0, 500));
        QVERIFY(QFile::remove(mine.at(3)));
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        // The expected list drops the same file, so 619 remain: 500 on the first page and 119 on
        // the second.
        mine.removeAt(3);
        QCOMPARE(ready.last().at(0).toStringList(), mine.mid(0, 500));
        QCOMPARE(ready.last().at(1).toString(), QString("找到 619 个文件（全电脑，所有类型） · 当前 1–500"));
        pager.showPage(1);
        QVERIFY(ready.wait(zoravi::test::HangGuardMs));
        QCOMPARE(ready.last().at(0).toStringList(), mine.mid(500));
    }

private:
    QTemporaryDir files;
    QStringList existing;
};

ZORAVI_TEST_MAIN(TestSearchResultsPager)
#include "tst_search_results_pager.moc"
