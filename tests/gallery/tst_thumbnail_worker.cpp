#include "gallery/thumbnail_worker.h"
#include "imaging/tiff_region_render.h"
#include "platform/large_allocations.h"

#include "support/png_writer.h"
#include "support/shared_block_tiff.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace zoravi;

namespace {

// Small images decode quickly; "big" ones (over 4,000,000 pixels) fail the quick decode and need a full one.
struct Folder {
    QTemporaryDir dir;
    QStringList files;

    explicit Folder(const QString& kinds)  // one letter per file: s small image, b big image, t text, d folder
    {
        for (int i = 0; i < kinds.size(); ++i) {
            const QString base = dir.path() + QStringLiteral("/%1").arg(i, 3, 10, QChar('0'));
            const QChar kind = kinds.at(i);
            if (kind == 's') {
                QImage image(16, 12, QImage::Format_RGB32);
                image.fill(Qt::red);
                image.save(base + ".png");
                files.append(base + ".png");
            } else if (kind == 'b') {
                test::PngFixture fixture;
                fixture.width = 2001;
                fixture.height = 2000;
                test::writePng(base + ".png", fixture);
                files.append(base + ".png");
            } else if (kind == 't') {
                test::writeFile(base + ".txt", "text");
                files.append(base + ".txt");
            } else {
                test::makeTree(dir.path(), { QStringLiteral("%1/").arg(i, 3, 10, QChar('0')) });
                files.append(base);
            }
        }
    }
};

// The indexes in the order their results arrived, once `count` results are in.
QList<int> order(ThumbnailWorker& worker, int count, QList<bool>* nulls = nullptr)
{
    QList<int> indexes;
    const auto connection =
        QObject::connect(&worker, &ThumbnailWorker::thumbnailReady, &worker, [&](int index, const QImage& image) {
            indexes.append(index);
            if (nulls)
                nulls->append(image.isNull());
        });
    worker.start();
    QElapsedTimer clock;
    clock.start();
    while (indexes.size() < count && clock.elapsed() < zoravi::test::HangGuardMs)
        QTest::qWait(5);
    QTest::qWait(50);  // nothing more may come
    worker.stop();
    worker.wait();
    // What the worker sent before it ended is counted too, and nothing reaches the list once it is returned.
    QCoreApplication::sendPostedEvents();
    QObject::disconnect(connection);
    return indexes;
}

QList<int> range(int from, int to)
{
    QList<int> out;
    for (int i = from; i < to; ++i)
        out.append(i);
    return out;
}

}  // namespace

class TestThumbnailWorker : public QObject {
    Q_OBJECT

private slots:
    void visibleFirstThenBackground()
    {
        Folder folder("ssssssss");
        ThumbnailWorker worker(folder.files);
        for (int i = 0; i < 5; ++i)
            worker.enqueue(i);
        worker.enqueue(99);  // out of range: ignored
        worker.enqueue(-1);
        worker.setVisibleIndexes({ 7, 3, 7, 42 });
        QCOMPARE(order(worker, 6), QList<int>({ 7, 3, 0, 1, 2, 4 }));
    }

    void visibleNoLongerWantedGoesBackInOrder()
    {
        Folder folder("ssssssss");
        ThumbnailWorker worker(folder.files);
        worker.setVisibleIndexes({ 5, 6, 7 });
        for (int i = 0; i < 5; ++i)
            worker.enqueue(i);
        worker.setVisibleIndexes({});
        worker.enqueue(5);  // known already: no second entry
        QCOMPARE(order(worker, 8), range(0, 8));
    }

    void retryAfterThirtyTwoQuickDecodes()
    {
        Folder folder("b" + QString(40, 's'));
        ThumbnailWorker worker(folder.files);
        for (int i = 0; i <= 40; ++i)
            worker.enqueue(i);
        QList<bool> nulls;
        const QList<int> indexes = order(worker, 41, &nulls);
        // 0 fails quickly (counted), 1..31 bring the count to 32, then the full decode of 0 runs.
        QCOMPARE(indexes, range(1, 32) + QList<int> { 0 } + range(32, 41));
        QVERIFY(!nulls.contains(true));
    }

    void retryWaitsForBackgroundEvenWhenVisible()
    {
        Folder folder("bsss");
        ThumbnailWorker worker(folder.files);
        worker.setVisibleIndexes({ 0 });
        worker.enqueue(1);
        worker.enqueue(2);
        worker.enqueue(3);
        QList<int> indexes;
        connect(&worker, &ThumbnailWorker::thumbnailReady, this, [&](int index) {
            indexes.append(index);
            if (index == 1)
                worker.setVisibleIndexes({ 0 });  // waiting for its full decode: not taken out of turn
        });
        worker.start();
        QTRY_COMPARE(indexes.size(), 4);
        QCOMPARE(indexes, QList<int>({ 1, 2, 3, 0 }));
        worker.stop();
        worker.wait();
    }

    void foldersAndOtherFiles()
    {
        Folder folder("tds");
        QVERIFY(test::makeTree(folder.dir.path(), { "001/inside.png" }));
        {
            QImage image(30, 30, QImage::Format_RGB32);
            image.fill(Qt::green);
            image.save(folder.dir.path() + "/001/inside.png");
        }
        ThumbnailWorker worker(folder.files);
        worker.setVisibleIndexes({ 0, 1, 2 });
        QList<bool> nulls;
        QCOMPARE(order(worker, 3, &nulls), QList<int>({ 0, 1, 2 }));
        QCOMPARE(nulls, QList<bool>({ true, false, false }));  // no system icon for a text file, once
    }

    // TIFF files of 40,000 x 40,000 pixels whose strips all repeat one compressed block (a few MB each), queued for
    // their full decode before the other files: those get their pictures first, the costly ones are put off, and
    // stopping ends even their unbounded second decode at once.
    void costlyTiffsNeverStallTheFolder()
    {
        QTemporaryDir dir;
        QStringList files;
        for (const char* name : { "0.tif", "1.png", "2.tif", "3.png", "4.png" }) {
            const QString path = dir.filePath(QLatin1String(name));
            files.append(path);
            if (path.endsWith(QLatin1String(".png"))) {
                // Too big for the quick decode: these wait in the same queue of full decodes as the TIFF files.
                test::PngFixture fixture;
                fixture.width = 2001;
                fixture.height = 2000;
                QCOMPARE(test::writePng(path, fixture), QString());
                continue;
            }
            QCOMPARE(test::writeRepeatedBlockTiff(path, 40000, 40000, 64), QString());
        }
        ThumbnailWorker worker(files);
        worker.setDecodeBudget(std::chrono::milliseconds(200));
        QList<int> arrived;
        QList<bool> nulls;
        connect(&worker, &ThumbnailWorker::thumbnailReady, this, [&](int index, const QImage& image) {
            arrived.append(index);
            nulls.append(image.isNull());
        });
        for (int i = 0; i < files.size(); ++i)
            worker.enqueue(i);
        worker.start();
        // A failed check must not leave the thread running into the worker's destruction.
        const auto stopOnExit = qScopeGuard([&] {
            worker.stop();
            worker.wait();
        });
        QTRY_VERIFY_WITH_TIMEOUT(arrived.size() >= 3, zoravi::test::HangGuardMs);
        QCOMPARE(arrived.mid(0, 3), QList<int>({ 1, 3, 4 }));
        QCOMPARE(nulls.mid(0, 3), QList<bool>({ false, false, false }));
        // Both costly files have overrun their budget; the first is in its second, unbounded decode.
        QTest::qWait(500);
        QVERIFY(worker.isRunning());
        // Checks the decode makes on the worker's thread once it has been asked to stop: the first one ends it.
        std::atomic<int> checksAfterStop = 0;
        tiff_detail::setCancelCheckHookForTesting([&checksAfterStop, &worker](const CancelFlag&) {
            if (QThread::currentThread() == &worker && worker.isInterruptionRequested())
                ++checksAfterStop;
        });
        const auto noHook = qScopeGuard([] { tiff_detail::setCancelCheckHookForTesting({}); });
        worker.stop();
        QVERIFY(worker.wait());
        // One check per level the decode returns through; a decode that ran on would make thousands.
        QVERIFY2(checksAfterStop.load() <= 4, qPrintable(QString::number(checksAfterStop.load())));
    }

    void stopEndsAnIdleWorkerPromptly()
    {
        ThumbnailWorker worker({});
        worker.start();
        QTest::qWait(20);
        // An idle worker sleeps without a time-out: only the stop's wake-up ends it.
        worker.stop();
        QVERIFY(worker.wait(zoravi::test::HangGuardMs));
    }

    void stopDuringWorkEndsItEarly()
    {
        Folder folder(QString(200, 's'));
        ThumbnailWorker worker(folder.files);
        std::atomic<int> ready = 0;
        // Stopped on the worker's own thread as the first result leaves it: a queued stop could come after all
        // 200 when this thread is starved of CPU.
        connect(
            &worker, &ThumbnailWorker::thumbnailReady, this,
            [&] {
                if (++ready == 1)
                    worker.stop();
            },
            Qt::DirectConnection);
        for (int i = 0; i < 200; ++i)
            worker.enqueue(i);
        worker.start();
        QTRY_VERIFY(ready > 0);
        QVERIFY(worker.wait(zoravi::test::HangGuardMs));
        QTest::qWait(20);
        QVERIFY(ready < 200);
    }

    // Each picture is large work up to its delivery: a release that fell due before the pictures began waits
    // while they are made, and comes once they stop.
    void noReleaseFallsWhilePicturesAreMade()
    {
        Folder folder("sss");
        std::atomic<qint64> now = 0;
        std::atomic<int> releases = 0;
        platform::IdleRelease release([&] { return now.load(); }, [&] { ++releases; });
        const platform::IdleReleaseRedirect redirect(release);
        platform::releaseFreedMemory();  // an open ended long before
        now += 10 * platform::idleReleaseMs;
        ThumbnailWorker worker(folder.files);
        const auto stopped = qScopeGuard([&] {
            worker.stop();
            worker.wait();
        });
        std::atomic<int> ready = 0;
        std::atomic<int> releasedMeanwhile = 0;
        // Polled on the worker's thread as each picture leaves it.
        connect(
            &worker, &ThumbnailWorker::thumbnailReady, this,
            [&] {
                release.poll();
                releasedMeanwhile += releases.load();
                ++ready;
            },
            Qt::DirectConnection);
        for (int i = 0; i < 3; ++i)
            worker.enqueue(i);
        worker.start();
        QTRY_COMPARE(ready.load(), 3);
        QCOMPARE(releasedMeanwhile.load(), 0);
        // Due idleReleaseMs after the last picture's end.
        QTRY_COMPARE(release.poll(), platform::idleReleaseMs);
        now += platform::idleReleaseMs;
        release.poll();
        QCOMPARE(releases.load(), 1);
    }
};

ZORAVI_TEST_MAIN(TestThumbnailWorker)
#include "tst_thumbnail_worker.moc"
