#include "indexing/drive_index_cache.h"
#include "indexing/index_scan_progress.h"
#include "indexing/index_scanner.h"
#include "indexing/live_file_index.h"
#include "indexing/recursive_file_monitor.h"
#include "index_test_support.h"
#include "scoped_cache_directory.h"
#include "support/fake_inotify.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace zoravi;

namespace {

const QString applied = QStringLiteral("文件名索引已实时更新，新增、删除和改名自动同步");
const QString catchingUp = QStringLiteral("实时监听已开启，正在后台补查关闭期间的文件变更...");

struct Update {
    QStringList paths;
    bool fullCatchUp = false;
};

// A live index over one root with its updates recorded; the monitor runs once setReportRootsWhenReady is called.
struct Fixture {
    explicit Fixture(const QString& root)
        : root(root)
        , live({ root }, { root + "/cache" }, [this](const LiveIndexResult& result, bool full) {
            updates.append({ result.snapshot->pathList(), full });
        }, nullptr)
        , status(&live, &LiveFileIndex::statusChanged)
    {
        live.setSlowMode(false);
    }

    void baseline(bool save = false)
    {
        const QStringList paths = test::scanTree(root);
        live.applyBaseline(buildFilenameSearchSnapshot(paths, makeCancelFlag()), save);
    }

    // Starts the monitor and waits until the root is watched, so that no change is made before.
    bool watch()
    {
        QSignalSpy ready(&live, &LiveFileIndex::rootReady);
        live.setReportRootsWhenReady(false);
        return ready.wait(zoravi::test::HangGuardMs);
    }

    int appliedCount() const
    {
        int count = 0;
        for (const QList<QVariant>& call : status)
            count += call.at(0).toString() == applied;
        return count;
    }

    // Watches of the fixture's own, which the user's other programs cannot spend; made first, gone last.
    test::FakeInotify kernel { 64 };
    QString root;
    QList<Update> updates;
    LiveFileIndex live;
    QSignalSpy status;
};

}  // namespace

class TestLiveFileIndex : public QObject {
    Q_OBJECT

private slots:
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    void changesAreAppliedAndSaved()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        Fixture f(dir.path());
        QSignalSpy saved(&f.live, &LiveFileIndex::cacheSaved);
        QVERIFY(f.watch());
        f.baseline();
        QVERIFY(test::writeFile(dir.path() + "/b.png"));
        QVERIFY(QFile::rename(dir.path() + "/a.txt", dir.path() + "/c.txt"));
        QTRY_VERIFY(!f.updates.isEmpty() && f.updates.last().paths.contains(dir.path() + "/c.txt"));
        QTRY_COMPARE(f.updates.last().paths, QStringList({ dir.path() + "/b.png", dir.path() + "/c.txt" }));
        QVERIFY(!f.updates.last().fullCatchUp);
        // The save is due five seconds after the first applied change, and a switch to slow mode (whose saves
        // wait thirty seconds) does not put a due save off.
        QCOMPARE(f.live.scheduledSaveDelay(), 5000);
        f.live.setSlowMode(true);
        QCOMPARE(f.live.scheduledSaveDelay(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(saved.at(0).at(0).toBool(), true);
        const QString key = fixed_drive_index_storage::rootsKey({ dir.path() });
        QCOMPARE(fixed_drive_index_storage::loadCache({ dir.path() }, key).paths.toStringList(), f.updates.last().paths);
    }

    // After a save the next one waits a thousand times its CPU time under a trickle of changes and a hundred times
    // once many changes came, less the time since; never less than the usual delay.
    void saveSpacingFollowsTheLastSaveCost()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        const auto cpuMicros = std::make_shared<std::atomic<qint64>>(0);
        const auto nowMs = std::make_shared<std::atomic<qint64>>(1000);
        // Every save reads the CPU clock twice, 100 ms apart.
        f.live.setSaveClocks({ [cpuMicros] { return cpuMicros->fetch_add(100000); }, [nowMs] { return nowMs->load(); } });
        QSignalSpy saved(&f.live, &LiveFileIndex::cacheSaved);
        f.baseline(true);
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, zoravi::test::HangGuardMs);
        nowMs->store(4000);
        QCOMPARE(f.live.scheduledSaveDelay(), -1);

        QVERIFY(test::writeFile(dir.path() + "/a.png"));
        f.live.reconcile({ dir.path() + "/a.png" });
        QTRY_COMPARE_WITH_TIMEOUT(f.updates.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(f.live.scheduledSaveDelay(), 100 * 1000 - 3000);

        QVERIFY(test::writeFile(dir.path() + "/b.png"));
        f.live.reconcile({ dir.path() });  // a whole root counts as many changes
        QTRY_COMPARE_WITH_TIMEOUT(f.updates.size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(f.live.scheduledSaveDelay(), 100 * 100 - 3000);
        QCOMPARE(saved.size(), 1);
    }

    // Reports 50 ms apart for half a second: the batch is cut 180 ms after the first one, so several jobs run.
    void debounceIsNotPushedBack()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        f.live.setReportRootsWhenReady(false);
        f.baseline();
        for (int i = 0; i < 10; ++i) {
            f.live.reconcile({ dir.path() + QStringLiteral("/missing%1").arg(i) });
            QTest::qWait(50);
        }
        QTRY_VERIFY(f.appliedCount() >= 2);
        QVERIFY(f.updates.isEmpty());  // nothing changed: no callback
    }

    void recordedChangesReplayOnTheNewBaseline()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        QVERIFY(f.watch());
        f.baseline();
        f.live.beginRecording();
        QVERIFY(test::writeFile(dir.path() + "/during-build.png"));
        QTRY_VERIFY(!f.updates.isEmpty());
        // The "build" read the folder before the change: its list lacks the file; the replay puts it back.
        f.live.applyBaseline(buildFilenameSearchSnapshot(QStringList(), makeCancelFlag()), false);
        const qsizetype before = f.updates.size();
        QTRY_VERIFY(f.updates.size() > before);
        QCOMPARE(f.updates.last().paths, QStringList { dir.path() + "/during-build.png" });
    }

    void monitoringOffDropsAndOnCatchesUp()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        Fixture f(dir.path());
        f.live.setReportRootsWhenReady(false);
        f.baseline();
        f.live.setMonitoringEnabled(false);
        QVERIFY(test::writeFile(dir.path() + "/while-off.txt"));
        f.live.reconcile({ dir.path() + "/while-off.txt" });
        QTest::qWait(400);
        QVERIFY(f.updates.isEmpty());
        QVERIFY(!f.live.hasRootCatchUp());
        f.live.setMonitoringEnabled(true);
        QVERIFY(f.live.hasRootCatchUp());
        QTRY_VERIFY(!f.updates.isEmpty());
        QVERIFY(f.updates.last().fullCatchUp);
        QVERIFY(f.updates.last().paths.contains(dir.path() + "/while-off.txt"));
        QVERIFY(f.status.at(0).at(0).toString() == catchingUp);
        QTRY_VERIFY(!f.live.hasRootCatchUp());
    }

    void tooManyChangesBecomeACatchUp()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        f.live.setReportRootsWhenReady(false);
        QStringList many;
        for (int i = 0; i < 8193; ++i)
            many.append(dir.path() + QStringLiteral("/n%1").arg(i));
        f.live.reconcile(many);
        QVERIFY(f.live.hasRootCatchUp());
        f.baseline();
        QTRY_VERIFY(!f.updates.isEmpty());
        QVERIFY(f.updates.last().fullCatchUp);
        // The status says why the whole root is scanned again, not that monitoring was just switched on.
        QCOMPARE(f.status.at(0).at(0).toString(),
                 QStringLiteral("短时间内文件变更超过 8192 项，改为在后台重新扫描全部索引范围..."));
    }

    // A real burst through the watch: more new files at once than single changes are kept for. The files come
    // before the baseline, while nothing is applied and every change waits, so that the burst stays one however
    // slowly a loaded machine writes the files or delivers their events.
    void aBurstOnDiskSaysWhatItDoes()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + "/burst"));
        Fixture f(dir.path());
        QVERIFY(f.watch());
        for (int i = 0; i < 9000; ++i)
            QVERIFY(test::writeFile(dir.path() + QStringLiteral("/burst/f%1").arg(i)));
        QTRY_VERIFY_WITH_TIMEOUT(f.live.hasRootCatchUp(), zoravi::test::HangGuardMs);
        f.baseline();
        QTRY_VERIFY_WITH_TIMEOUT(!f.updates.isEmpty() && f.updates.last().paths.size() == 9000, zoravi::test::HangGuardMs);
        bool told = false;
        for (const QList<QVariant>& call : f.status)
            told = told || call.at(0).toString().startsWith(QStringLiteral("短时间内文件变更超过 8192 项"));
        QVERIFY(told);
    }

    // Fewer watches than folders: the status counts the folders watched live and, each once, the tops of the
    // subtrees left to periodic checks (two levels of two below the root's two folders here).
    // The watched and the unwatched folders add up to the folders the scan lists, whether the total comes from the
    // scan itself or from a walk of the whole root by the live index.
    void spentWatchBudgetIsCounted_data()
    {
        QTest::addColumn<bool>("totalFromScan");
        QTest::newRow("scan") << true;
        QTest::newRow("walk of the root") << false;
    }
    void spentWatchBudgetIsCounted()
    {
        QFETCH(bool, totalFromScan);
        QTemporaryDir dir;
        QStringList folders;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k)
                    folders.append(QStringLiteral("t%1/s%2/d%3/").arg(i).arg(j).arg(k));
        QVERIFY(test::makeTree(dir.path(), folders));
        const auto tracker = std::make_shared<IndexScanProgressTracker>(1);
        const fixed_drive_index_storage::BuildResult scan =
            fixed_drive_index_storage::scanRoots({ dir.path() }, makeCancelFlag(), makeCancelFlag(), 1, false, tracker);
        const qint64 total = tracker->progress().foldersScanned;
        QCOMPARE(total, qint64(15));  // the root and its 14 folders
        QCOMPARE(scan.folders, QList<qint64>({ total }));

        Fixture f(dir.path());
        f.live.fileMonitor()->setWatchLimit(3);
        if (totalFromScan)
            f.live.setFolderTotals({ { dir.path(), total } });
        QVERIFY(f.watch());
        f.baseline();
        const auto said = [&](const QString& text) {
            return std::any_of(f.status.cbegin(), f.status.cend(),
                               [&](const QList<QVariant>& call) { return call.at(0).toString() == text; });
        };
        const QString counted = dir.path() + QStringLiteral(" 的实时监听已开启：共 %1 个文件夹，其中 3 个实时更新，%2 个"
                                                            "超出系统监听额度，改为定期检查")
                                                 .arg(total)
                                                 .arg(total - 3);
        if (!totalFromScan) {
            // Until a walk of the root counted them, the unwatched folders are not given a number.
            const QString uncounted = dir.path() + QStringLiteral(" 的实时监听已开启：3 个文件夹实时更新；其余文件夹"
                                                                   "超出系统监听额度，改为定期检查");
            QTRY_VERIFY_WITH_TIMEOUT(said(uncounted), zoravi::test::HangGuardMs);
            QVERIFY(!said(counted));
            f.live.reconcile({ dir.path() });
        }
        QTRY_VERIFY_WITH_TIMEOUT(said(counted), zoravi::test::HangGuardMs);
        // A change applied: the same numbers in the index's status.
        QVERIFY(test::writeFile(dir.path() + "/t0/new.png"));
        QTRY_VERIFY_WITH_TIMEOUT(said(QStringLiteral("文件名索引已更新；共 %1 个文件夹，其中 %2 个超出系统监听额度，"
                                                     "改为定期检查")
                                          .arg(total)
                                          .arg(total - 3)),
                                 zoravi::test::HangGuardMs);
    }

    // More folders beyond the watch budget than a batch of changes may hold: the periodic pass walks those
    // folders, never the whole root in their place.
    void manyUnwatchedFoldersAreCheckedAlone()
    {
        QTemporaryDir dir;
        QStringList folders;
        for (int i = 0; i < 8300; ++i)
            folders.append(QStringLiteral("many/f%1/").arg(i));
        QVERIFY(test::makeTree(dir.path(), folders));
        Fixture f(dir.path());
        f.live.fileMonitor()->setWatchLimit(2);
        f.live.fileMonitor()->setUnwatchedPassInterval(500);
        QVERIFY(f.watch());
        f.baseline();
        const QString deep = dir.path() + "/many/f8299/deep.png";
        QVERIFY(test::writeFile(deep));
        QTRY_VERIFY_WITH_TIMEOUT(!f.updates.isEmpty() && f.updates.last().paths.contains(deep), zoravi::test::HangGuardMs);
        for (const Update& update : std::as_const(f.updates))
            QVERIFY(!update.fullCatchUp);
    }

    void unavailableRootIsNamed()
    {
        QTemporaryDir dir;
        const QString missing = dir.path() + "/unplugged";
        Fixture f(missing);
        f.live.setReportRootsWhenReady(false);
        f.live.applyBaseline(buildFilenameSearchSnapshot(QStringList(), makeCancelFlag()), false);
        QTRY_VERIFY(!f.status.isEmpty());
        QCOMPARE(f.status.at(0).at(0).toString(), missing + " 实时监听暂不可用，正在重连；保留定期扫描");
        // The root was reported with its failure: a catch-up runs, and its result names the root.
        const QString named = "文件名索引已更新；" + missing + " 的实时监听暂不可用，保留定期扫描";
        QTRY_VERIFY(f.status.size() >= 3);
        QCOMPARE(f.status.at(1).at(0).toString(), catchingUp);
        QCOMPARE(f.status.at(2).at(0).toString(), named);
    }

    void dueSaveIsWrittenAtDestruction()
    {
        QTemporaryDir dir;
        const QString key = fixed_drive_index_storage::rootsKey({ dir.path() });
        {
            Fixture f(dir.path());
            f.live.setReportRootsWhenReady(false);
        }
        QVERIFY(!fixed_drive_index_storage::loadCache({ dir.path() }, key).loaded);  // no baseline: nothing written
        {
            Fixture f(dir.path());
            QVERIFY(f.watch());
            f.baseline();
            QVERIFY(test::writeFile(dir.path() + "/late.png"));
            QTRY_VERIFY(!f.updates.isEmpty());
        }
        QCOMPARE(fixed_drive_index_storage::loadCache({ dir.path() }, key).paths.toStringList(),
                 QStringList { dir.path() + "/late.png" });
    }

private:
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestLiveFileIndex)
#include "tst_live_file_index.moc"
