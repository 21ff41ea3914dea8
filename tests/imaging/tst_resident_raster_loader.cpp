// The resident raster loader with a memory status given by the test: the budget rule, chunked loading with its
// progress reports, the chunk height, refusals and aborts for lack of memory, the process-wide reservation shared
// by two loaders, pausing for visible tiles, a new source during a load, and failed reads.
#include "fake_raster_source.h"
#include "imaging/resident_raster_loader.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <semaphore>

// Lets budget_data keep a MemoryStatus in a column of test data. The macro has to stand outside
// every namespace.
Q_DECLARE_METATYPE(zoravi::platform::MemoryStatus)

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The waits end on what the worker did; this only guards against a hang, however loaded the machine.
constexpr int workWaitMs = zoravi::test::HangGuardMs;

// Widened before the shift, so that products such as 8 * gib are computed in 64 bits.
constexpr quint64 gib = quint64(1) << 30;
constexpr quint64 mib = quint64(1) << 20;

// Takes GiB as fractions, so that a test can go just below a limit, as with 0.99. Whole numbers
// convert exactly, which the rows at exactly 1 GiB rely on.
MemoryStatus memory(double totalGib, double freeGib, double commitGib)
{
    return { quint64(totalGib * gib), quint64(freeGib * gib), quint64(commitGib * gib) };
}

// Gives the largest budget the rule allows, 8 GiB, so that memory never decides the outcome of the
// tests that use it.
ResidentRasterLoader::MemoryQuery plenty()
{
    return [] { return memory(32, 20, 40); };
}

using Report = std::pair<ResidentState, int>;

QList<Report> reports(const QSignalSpy& spy)
{
    QList<Report> list;
    for (const QList<QVariant>& arguments : spy)
        list.append({ arguments.at(0).value<ResidentState>(), arguments.at(1).toInt() });
    return list;
}

// Looks at the latest report only, and is false before the first one. Waiting twice for the same
// state on one spy would succeed at once unless another state was reported in between.
bool endedAs(const QSignalSpy& spy, ResidentState state)
{
    return !spy.isEmpty() && spy.last().at(0).value<ResidentState>() == state;
}

}  // namespace

class ResidentRasterLoaderTest : public QObject {
    Q_OBJECT

private slots:

    // The expected budget is the smallest of four limits: 8 GiB, a quarter of the installed
    // memory, and half of what free memory and free commit each have above 1 GiB. For 64, 30 and 5
    // GiB these are 8, 16, 14.5 and 2, so 2 GiB is left. A status of zeros has to give 0 as well,
    // not an unsigned difference that wraps around.
    void budget_data()
    {
        QTest::addColumn<MemoryStatus>("status");
        QTest::addColumn<quint64>("budget");
        QTest::newRow("large machine: capped at 8 GiB") << memory(32, 20, 40) << 8 * gib;
        QTest::newRow("half of the free memory above 1 GiB") << memory(8, 3, 6) << 1 * gib;
        QTest::newRow("a quarter of the installed memory") << memory(16, 15, 15) << 4 * gib;
        QTest::newRow("half of the free commit above 1 GiB") << memory(64, 30, 5) << 2 * gib;
        QTest::newRow("exactly 1 GiB free") << memory(16, 1, 10) << quint64(0);
        QTest::newRow("exactly 1 GiB of commit") << memory(16, 10, 1) << quint64(0);
        QTest::newRow("unreadable status") << MemoryStatus {} << quint64(0);
    }
    void budget()
    {
        QFETCH(MemoryStatus, status);
        QTEST(residentBudget(status), "budget");
    }

    void loadsInChunksAndReportsProgress()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(1001, 1000));
        ResidentRasterLoader loader(nullptr, plenty());
        QSignalSpy changed(&loader, &ResidentRasterLoader::changed);
        loader.setSource(source);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(changed, ResidentState::Resident), workWaitMs);
        const QList<Report> seen = reports(changed);
        QCOMPARE(seen.first(), Report(ResidentState::Loading, 0));
        QCOMPARE(seen.last(), Report(ResidentState::Resident, 100));
        // While loading, the percentage stops at 99; 100 is reported only together with the
        // Resident state.
        for (const Report& report : seen)
            QVERIFY(report.first != ResidentState::Loading || report.second <= 99);

        const QImage& image = loader.residentImage();
        QCOMPARE(image.size(), QSize(1001, 1000));
        QCOMPARE(image.format(), QImage::Format_RGB888);
        QCOMPARE(image.bytesPerLine(), 3004);  // rows padded to 4 bytes
        // The points include the last row of the first chunk (127), the first row of the second
        // (128) and the very last pixel, where a wrong row offset or a short last chunk would
        // show.
        for (const QPoint& p : { QPoint(0, 0), QPoint(1000, 127), QPoint(500, 128), QPoint(1000, 999) })
            QCOMPARE(image.pixel(p), source->colorAt(p.x(), p.y()));
        const QList<RecordedRead> reads = source->reads();
        // 1000 rows make seven chunks of 128, which end at row 896, and a last one of 104.
        QCOMPARE(reads.size(), 8);
        QCOMPARE(reads.at(0).region, QRect(0, 0, 1001, 128));
        QCOMPARE(reads.last().region, QRect(0, 896, 1001, 104));
    }

    // The expected heights match at most 128 rows and at most 2,097,152 pixels a chunk, rounded
    // down to whole rows. A width of 16,384 reaches both limits at once; 20,000 gives 104.86, so
    // 104 rows, and 70,000 gives 29.96, so 29.
    void chunkHeightFollowsTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("rows");
        QTest::newRow("16,384") << 16384 << 128;
        QTest::newRow("20,000") << 20000 << 104;
        QTest::newRow("70,000") << 70000 << 29;
    }
    void chunkHeightFollowsTheWidth()
    {
        QFETCH(int, width);
        QFETCH(int, rows);
        // One row more than a chunk holds forces a second read, whose region shows exactly where
        // the first one ended.
        auto source = std::make_shared<FakeRasterSource>(QSize(width, rows + 1));
        ResidentRasterLoader loader(nullptr, plenty());
        QSignalSpy changed(&loader, &ResidentRasterLoader::changed);
        loader.setSource(source);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(changed, ResidentState::Resident), workWaitMs);
        const QList<RecordedRead> reads = source->reads();
        QCOMPARE(reads.size(), 2);
        QCOMPARE(reads.at(0).region, QRect(0, 0, width, rows));
        QCOMPARE(reads.at(1).region, QRect(0, rows, width, 1));
    }

    void memoryLimits()
    {
        // Exactly 1 GiB free: no budget, nothing is read.
        auto source = std::make_shared<FakeRasterSource>(QSize(600, 400));
        ResidentRasterLoader refused(nullptr, [] { return memory(16, 1, 10); });
        QSignalSpy refusedChanges(&refused, &ResidentRasterLoader::changed);
        refused.setSource(source);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(refusedChanges, ResidentState::OverBudget), workWaitMs);
        QCOMPARE(refusedChanges.last().at(1).toInt(), 0);
        QCOMPARE(source->readCount(), 0);
        QVERIFY(refused.residentImage().isNull());

        // During the chunks exactly 1 GiB free is still enough; less ends the load.
        auto tall = std::make_shared<FakeRasterSource>(QSize(600, 600));
        // The query runs on the loader's thread, hence the atomic counter. It is declared before
        // the loader that refers to it, so that it is destroyed after it.
        std::atomic<int> queries { 0 };
        ResidentRasterLoader enough(nullptr, [&queries] {
            // The first answer sets the budget, here 4 GiB; the later ones are the checks before
            // the chunks.
            return queries++ == 0 ? memory(16, 10, 10) : memory(16, 1, 1);
        });
        QSignalSpy enoughChanges(&enough, &ResidentRasterLoader::changed);
        enough.setSource(tall);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(enoughChanges, ResidentState::Resident), workWaitMs);

        auto starved = std::make_shared<FakeRasterSource>(QSize(600, 600));
        std::atomic<int> later { 0 };
        ResidentRasterLoader aborted(nullptr, [&later] {
            // The first answer sets the budget and the next two let two chunks through. The fourth
            // falls below 1 GiB and ends the load before the third read, hence two reads and no
            // image.
            return later++ < 3 ? memory(16, 10, 10) : memory(16, 0.99, 10);
        });
        QSignalSpy abortedChanges(&aborted, &ResidentRasterLoader::changed);
        aborted.setSource(starved);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(abortedChanges, ResidentState::OverBudget), workWaitMs);
        QCOMPARE(starved->readCount(), 2);
        QVERIFY(aborted.residentImage().isNull());
    }

    void loadersShareOneReservation()
    {
        // A budget of 10 MiB; each raster needs 6 MiB.
        const auto query = [] { return MemoryStatus { 8 * gib, gib + 20 * mib, 6 * gib }; };
        const QSize size(2048, 1024);
        auto first = std::make_shared<FakeRasterSource>(size);
        auto second = std::make_shared<FakeRasterSource>(size);
        ResidentRasterLoader a(nullptr, query);
        ResidentRasterLoader b(nullptr, query);
        QSignalSpy aChanges(&a, &ResidentRasterLoader::changed);
        QSignalSpy bChanges(&b, &ResidentRasterLoader::changed);
        a.setSource(first);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(aChanges, ResidentState::Resident), workWaitMs);
        b.setSource(second);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(bChanges, ResidentState::OverBudget), workWaitMs);
        QCOMPARE(second->readCount(), 0);

        // The first is retired (on the resident thread, before the next load reserves): the second fits now.
        a.setSource(nullptr);
        // Giving the loader the source it was refused for starts a new attempt; a refused load
        // does not resume by itself when memory is given back.
        b.setSource(second);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(bChanges, ResidentState::Resident), workWaitMs);
        b.setSource(nullptr);
    }

    void pausesWhileTilesArePending()
    {
        auto source = std::make_shared<FakeRasterSource>(QSize(300, 300));
        // The two semaphores stop the loader inside its memory query: the first tells the test
        // that a query has started, the second holds the answer back until the test allows it.
        // They are declared before the loader because its query refers to them.
        std::counting_semaphore<16> queried(0);
        std::counting_semaphore<16> answer(0);
        ResidentRasterLoader loader(nullptr, [&] {
            queried.release();
            answer.acquire();
            return memory(32, 20, 40);
        });
        QSignalSpy changed(&loader, &ResidentRasterLoader::changed);
        loader.setSource(source);
        // The task waits for its memory status; meanwhile the tile cache reports visible tiles missing.
        QVERIFY(queried.try_acquire_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)));
        // Set while the first query is still held, so the pause is in force before the loader can
        // reach its first chunk.
        loader.setTilesPending(true);
        answer.release();
        QVERIFY(!queried.try_acquire_for(std::chrono::milliseconds(200)));  // no chunk is read while paused
        QCOMPARE(source->readCount(), 0);
        loader.setTilesPending(false);
        // 300 rows make chunks of 128, 128 and 44. With the answer already given for the budget,
        // the load takes four in all.
        answer.release(3);  // one memory status per chunk
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(changed, ResidentState::Resident), workWaitMs);
        QCOMPARE(source->readCount(), 3);
    }

    void newSourceDuringALoad()
    {
        auto old = std::make_shared<FakeRasterSource>(QSize(400, 400));
        old->closeGate();
        auto fresh = std::make_shared<FakeRasterSource>(QSize(200, 100), QImage::Format_RGB888, 99);
        ResidentRasterLoader loader(nullptr, plenty());
        QSignalSpy changed(&loader, &ResidentRasterLoader::changed);
        loader.setSource(old);
        // Makes sure the old load is inside a read when its source is replaced. The gate is never
        // opened, so that read can end only by being cancelled.
        QVERIFY(old->waitForReadsStarted(1));
        loader.setSource(fresh);  // cancels the blocked read; the old load reports nothing
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(changed, ResidentState::Resident), workWaitMs);
        const QList<Report> seen = reports(changed);
        QCOMPARE(seen.at(0), Report(ResidentState::Loading, 0));
        // Replacing the source reports Idle before the new load begins, so a listener sees the old
        // one end. A late report from the old load would break this sequence.
        QCOMPARE(seen.at(1), Report(ResidentState::Idle, 0));
        QCOMPARE(seen.at(2), Report(ResidentState::Loading, 0));
        QCOMPARE(seen.last(), Report(ResidentState::Resident, 100));
        QCOMPARE(loader.residentImage().size(), QSize(200, 100));
        QCOMPARE(qBlue(loader.residentImage().pixel(5, 5)), 99);
        // The old raster would have needed four chunks; none is started after the cancelled one.
        QCOMPARE(old->readCount(), 1);
    }

    void failuresAndUnloadableSources()
    {
        auto failing = std::make_shared<FakeRasterSource>(QSize(300, 300));
        failing->setFailing(true);
        ResidentRasterLoader loader(nullptr, plenty());
        QSignalSpy changed(&loader, &ResidentRasterLoader::changed);
        loader.setSource(failing);
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(changed, ResidentState::Failed), workWaitMs);
        QCOMPARE(changed.last().at(1).toInt(), 0);
        QVERIFY(loader.residentImage().isNull());

        // A source whose pixels come in another format is never loaded whole; no memory query is no load either.
        auto other = std::make_shared<FakeRasterSource>(QSize(300, 300), QImage::Format_Invalid);
        loader.setSource(other);
        // There is no outcome to wait for when nothing is loaded, so the test allows a short time
        // in which a wrongly started load would show up as a read or another state.
        QTest::qWait(50);
        QCOMPARE(loader.state(), ResidentState::Idle);
        QCOMPARE(other->readCount(), 0);

        // An empty query function ends in Failed, unlike a query that answers with too little
        // memory, which ends in OverBudget.
        ResidentRasterLoader blind(nullptr, ResidentRasterLoader::MemoryQuery());
        QSignalSpy blindChanges(&blind, &ResidentRasterLoader::changed);
        blind.setSource(std::make_shared<FakeRasterSource>(QSize(30, 30)));
        QTRY_VERIFY_WITH_TIMEOUT(endedAs(blindChanges, ResidentState::Failed), workWaitMs);
    }
};

// QImage works without a GUI application, and nothing here paints or opens a window.
ZORAVI_TEST_GUILESS_MAIN(ResidentRasterLoaderTest)
#include "tst_resident_raster_loader.moc"
