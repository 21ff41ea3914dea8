// Parallel CMYK rendering: bit-identical to the serial render, contiguous slices, the serial fallback when a thread
// cannot start, and failure reports naming the most telling worker. The thread count is set by the test, so the
// results are the same on any machine.
#include "debug_event_collector.h"
#include "imaging/tiff_parallel_render.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <tiffio.h>

using namespace zoravi::tiff_detail;
using namespace zoravi::test;

namespace {

// Marks the events of the parallel renderer itself. The serial render sends its timings under
// another location, so filtering by this one keeps the fallback's timings out of the counts below.
const QString parallelLocation = QStringLiteral("tiff_block_source:render-parallel");

// The CMYK file and its layout are made once and no slot reassigns them. The thread count and the
// start hook are set per slot and undone after it, so the slots do not depend on their order.
class ParallelRenderTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;
    // Outlives the handle it was read from: initTestCase gives up its handle on return, and later
    // opens pair a new handle with this same layout.
    TiffLayout m_layout;

    // The reference for the bit-exact checks. It opens the file anew, moves the handle into a
    // reader that lives for this one call, and renders on the calling thread with no cancel flag.
    QImage serial(const QRect& region, const QSize& output)
    {
        TiffHandle tiff = openTiff(m_path);
        TiffBlockReader reader(std::move(tiff), m_layout, m_path);
        return renderRegion(reader, m_layout, region, output, nullptr);
    }

private slots:
    void initTestCase()
    {
        m_path = m_dir.filePath("cmyk.tif");
        TiffFixture f;
        f.width = 600;
        f.height = 333;
        // 333 rows in strips of 7 make 48 strips, the last with 4 rows (47 * 7 = 329). Slices need
        // not begin at a strip: split eight ways, the unscaled image starts its second slice at
        // row 41, inside the strip of rows 35 to 41.
        f.rowsPerStrip = 7;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
        QCOMPARE(writeTiff(m_path, f), QString());
        TiffHandle tiff = openTiff(m_path);
        QVERIFY(tiff && readTiffLayout(tiff.get(), &m_layout, false));
        // Later slots lean on both: the transform is compared with the workers' own ones.
        QVERIFY(m_layout.rawStrips && m_layout.transform);
    }

    // Eight is more than the row count of the small outputs below, so there the rows decide: 4
    // output rows give 4 workers, 3 rows give 3.
    void init() { setAvailableRenderThreadsForTesting(8); }

    // Qt Test runs this after a failed slot too. A failed check returns from the slot at once, so
    // a hook cleared only at the slot's end could leak into the next one.
    void cleanup()
    {
        setThreadStartFailureForTesting({});
        setAvailableRenderThreadsForTesting(0);
    }

    void workerCountFollowsTheAvailableThreads()
    {
        // Output rows bound the count as well; one thread means no parallel render.
        const QRect region(0, 0, 600, 333);
        // The expected count is the smaller of threads and output rows: 6 threads for 4 rows give
        // 4 workers.
        for (const auto& [threads, rows, workers] : { std::tuple { 2, 100, 2 }, std::tuple { 3, 100, 3 },
                                                      std::tuple { 6, 4, 4 } }) {
            setAvailableRenderThreadsForTesting(threads);
            QCOMPARE(availableRenderThreads(), threads);
            // A new collector per pass, so that the count of one startup event refers to this pass
            // alone.
            DebugEventCollector events;
            // The image does not tell how many workers made it. Refusing every thread start forces
            // the fallback event, which carries the requested count, while the serial fallback
            // still returns an image.
            setThreadStartFailureForTesting([](int) { return true; });
            QVERIFY(!renderRegionParallel(m_path, m_layout, region, QSize(100, rows), nullptr).isNull());
            events.waitFor(4);  // the fallback and the serial render's timings
            const QList<QJsonObject> startup = events.matching(
                parallelLocation, QStringLiteral("Parallel worker startup failed; using exact serial render"));
            QCOMPARE(startup.size(), 1);
            QCOMPARE(startup.first().value("data").toObject().value("requestedWorkers").toInt(), workers);
        }
        setAvailableRenderThreadsForTesting(1);
        // With the hook gone, the null image is due to the thread count alone. A refused start
        // would have given a serial image instead.
        setThreadStartFailureForTesting({});
        QVERIFY(renderRegionParallel(m_path, m_layout, region, QSize(100, 100), nullptr).isNull());
        // Zero is no thread count but drops the override, so the machine's own count applies
        // again.
        setAvailableRenderThreadsForTesting(0);
        QCOMPARE(availableRenderThreads(), QThread::idealThreadCount());
    }

    void equalsTheSerialRenderBitForBit_data()
    {
        QTest::addColumn<QRect>("region");
        QTest::addColumn<QSize>("output");
        QTest::newRow("whole, unscaled") << QRect(0, 0, 600, 333) << QSize(600, 333);
        QTest::newRow("whole, scaled") << QRect(0, 0, 600, 333) << QSize(256, 142);
        // 517 columns onto 101 and 301 rows onto 59 are both about 5.1 to 1, so the boxes are
        // unequal, 5 or 6 source pixels wide and high.
        QTest::newRow("inner, odd factors") << QRect(13, 7, 517, 301) << QSize(101, 59);
        // The smallest output that still splits: two workers with one row each, each row averaging
        // 100 source rows.
        QTest::newRow("two rows") << QRect(0, 0, 300, 200) << QSize(300, 2);
    }

    void equalsTheSerialRenderBitForBit()
    {
        QFETCH(QRect, region);
        QFETCH(QSize, output);
        const QImage parallel = renderRegionParallel(m_path, m_layout, region, output, nullptr);
        QVERIFY(!parallel.isNull());
        const QImage expected = serial(region, output);
        QCOMPARE(parallel.size(), expected.size());
        QVERIFY(parallel == expected);
        QCOMPARE(parallel.colorSpace(), expected.colorSpace());

        // Three workers over ten output rows, run directly: still identical.
        const QSize ten(output.width(), 10);
        const QImage expectedTen = serial(region, ten);
        // Ten does not divide by three: the slices start at rows 0, 3 and 6 and hold 3, 3 and 4
        // rows. An even 3 rows each would leave row 9 unwritten.
        auto workers = createParallelWorkers(m_path, m_layout, 3);
        QCOMPARE(workers.size(), size_t(3));
        // The pixels start out undefined, so the workers together have to write every row for the
        // comparison to hold.
        QImage image(ten, QImage::Format_RGB888);
        const ParallelRenderResult result = runParallelRows(workers, region, ten, image, nullptr);
        QVERIFY(result.ok && !result.startupFailed);
        QCOMPARE(result.startedWorkers, 3);
        QVERIFY(result.rawReadNs > 0 && result.colorConvertNs > 0);
        // The image was made here without a colour space, so it takes the reference's and the
        // comparison turns on the pixels.
        image.setColorSpace(expectedTen.colorSpace());
        QVERIFY(image == expectedTen);
    }

    // Worker i starts at i * rows / count, rounded down: for 3 workers and 10 rows that is 0, 10 /
    // 3 = 3 and 20 / 3 = 6. A cancelled worker reports the output row it stopped at, which makes
    // its slice's start visible.
    void slicesAreContiguous()
    {
        // With the flag set before the start, every worker stops at its own first row.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        for (const auto& [count, rows, firsts] : { std::tuple { 3, 10, std::vector<int> { 0, 3, 6 } },
                                                   std::tuple { 4, 100, std::vector<int> { 0, 25, 50, 75 } },
                                                   std::tuple { 5, 5, std::vector<int> { 0, 1, 2, 3, 4 } } }) {
            auto workers = createParallelWorkers(m_path, m_layout, count);
            QImage image(QSize(50, rows), QImage::Format_RGB888);
            const ParallelRenderResult result = runParallelRows(workers, QRect(0, 0, 300, 300), image.size(), image, cancel);
            QVERIFY(!result.ok);
            std::vector<int> seen;
            for (const auto& worker : workers) {
                QCOMPARE(worker->failureStage, int(Cancelled));
                seen.push_back(worker->failureRow);
            }
            QCOMPARE(seen, firsts);
        }
        // No workers means nothing to do, which counts as success and not as a failed start.
        std::vector<std::unique_ptr<ParallelRenderWorker>> none;
        QImage image(10, 10, QImage::Format_RGB888);
        const ParallelRenderResult empty = runParallelRows(none, QRect(0, 0, 10, 10), image.size(), image, nullptr);
        QVERIFY(empty.ok && !empty.startupFailed && empty.startedWorkers == 0);
        QVERIFY(createParallelWorkers(m_path, m_layout, 0).empty());
    }

    // A null image here means that the parallel render gave no result, in contrast to a refused
    // thread start, which is made good serially.
    void refusesWhatCannotBeSplit()
    {
        QVERIFY(renderRegionParallel(m_path, m_layout, QRect(0, 0, 600, 333), QSize(600, 1), nullptr).isNull());
        // Workers convert through the caller's Little CMS transform (the profile is not read again), each through
        // a colour cache of its own.
        const auto workers = createParallelWorkers(m_path, m_layout, 2);
        QCOMPARE(workers.size(), size_t(2));
        QVERIFY(workers[0]->layout.transform && workers[1]->layout.transform);
        QVERIFY(workers[0]->layout.transform != m_layout.transform);
        QVERIFY(workers[0]->layout.transform != workers[1]->layout.transform);
        // The layout is valid, but workers are given a path and not an open handle, so the missing
        // file still stops them.
        QVERIFY(renderRegionParallel(m_dir.filePath("missing.tif"), m_layout, QRect(0, 0, 600, 333), QSize(60, 33), nullptr)
                    .isNull());
    }

    void fallsBackToSerialWhenAThreadCannotStart()
    {
        DebugEventCollector events;
        // Workers 0 and 1 start and worker 2 is refused, so the event reports 2 started out of 4
        // requested.
        setThreadStartFailureForTesting([](int index) { return index == 2; });
        const QRect region(0, 0, 600, 333);
        const QSize output(200, 4);  // four workers
        const QImage image = renderRegionParallel(m_path, m_layout, region, output, nullptr);
        QVERIFY(!image.isNull());
        setThreadStartFailureForTesting({});
        QVERIFY(image == serial(region, output));
        // The reference render above sends timings as well, so the total is not checked. Location
        // and message pick out the one startup event.
        events.waitFor(4);
        const QList<QJsonObject> startup =
            events.matching(parallelLocation, QStringLiteral("Parallel worker startup failed; using exact serial render"));
        QCOMPARE(startup.size(), 1);
        QCOMPARE(startup.first().value("data").toObject().value("requestedWorkers").toInt(), 4);
        QCOMPARE(startup.first().value("data").toObject().value("startedWorkers").toInt(), 2);
    }

    void reportsTheMostTellingFailure()
    {
        const QRect region(0, 0, 600, 333);
        {
            DebugEventCollector events;
            auto cancel = std::make_shared<std::atomic<bool>>(true);
            QVERIFY(renderRegionParallel(m_path, m_layout, region, QSize(100, 3), cancel).isNull());
            events.waitFor(1);
            const QList<QJsonObject> failed =
                events.matching(parallelLocation, QStringLiteral("Parallel CMYK render worker failed"));
            QCOMPARE(failed.size(), 1);
            const QJsonObject data = failed.first().value("data").toObject();
            QCOMPARE(data.value("worker").toInt(), 0);
            QCOMPARE(data.value("failureStage").toInt(), int(Cancelled));
            // All three workers were cancelled alike, so the first is named. For a cancelled
            // worker the row is an output row.
            QCOMPARE(data.value("failureRow").toInt(), 0);
            QCOMPARE(data.value("workerCount").toInt(), 3);
        }
        {
            // Read failures come first: only the last slice's rows are gone from the file.
            // (A sparse file keeps its directory in front of the pixels, so it still opens when cut short.)
            QTemporaryDir dir;
            const QString path = dir.filePath("cut.tif");
            TiffFixture f;
            f.width = 600;
            f.height = 333;
            f.rowsPerStrip = 7;
            f.photometric = PHOTOMETRIC_SEPARATED;
            f.samplesPerPixel = 4;
            f.iccProfile = ghostscriptProfile("default_cmyk.icc");
            QCOMPARE(writeSparseTiff(path, f), QString());
            TiffLayout layout;
            TiffHandle tiff = openTiff(path);
            QVERIFY(tiff && readTiffLayout(tiff.get(), &layout, false));
            // The offset comes from the layout read before the cut. Strip 40 starts at source row
            // 40 * 7 = 280, and output row 2 averages source rows 222 to 332, so only worker 2
            // reaches the missing part.
            QVERIFY(QFile::resize(path, qint64(layout.stripOffsets[40])));
            DebugEventCollector events;
            QVERIFY(renderRegionParallel(path, layout, region, QSize(100, 3), nullptr).isNull());
            events.waitFor(1);
            const QList<QJsonObject> failed =
                events.matching(parallelLocation, QStringLiteral("Parallel CMYK render worker failed"));
            QCOMPARE(failed.size(), 1);
            const QJsonObject data = failed.first().value("data").toObject();
            QCOMPARE(data.value("worker").toInt(), 2);
            QCOMPARE(data.value("failureStage").toInt(), int(RowUnreadable));
            // An unreadable row is given as a source row, although the worker's slice is output
            // row 2.
            QCOMPARE(data.value("failureRow").toInt(), 280);
        }
        {
            // The caller's own stop request is only seen after the join: a null image, but no worker failed.
            DebugEventCollector events;
            // Starts as a real 1 x 1 image, so that a null image afterwards shows that the render
            // ran and returned null.
            QImage image(1, 1, QImage::Format_RGB888);
            QThread* thread = QThread::create([&] {
                // Holds the render back until the request is pending, so the outcome does not
                // depend on timing.
                while (!QThread::currentThread()->isInterruptionRequested())
                    QThread::msleep(1);
                image = renderRegionParallel(m_path, m_layout, region, QSize(100, 3), nullptr);
            });
            thread->start();
            // Has to follow start(): Qt ignores the request on a thread that is not running.
            thread->requestInterruption();
            // Also makes the image, written by the other thread, ready to read. On a timeout the
            // check returns before the delete, since destroying a running QThread aborts the
            // program.
            QVERIFY(thread->wait(zoravi::test::HangGuardMs));
            delete thread;
            QVERIFY(image.isNull());
            // Gives late events time to arrive; otherwise the empty list could just mean that it
            // was read too early.
            events.settle();
            QVERIFY(events.matching(parallelLocation).isEmpty());
        }
    }
};

}  // namespace

// The class with Q_OBJECT is defined in this .cpp, so moc's output is included after it, where the
// full definition is visible.
ZORAVI_TEST_MAIN(ParallelRenderTest)
#include "tst_tiff_parallel_render.moc"
