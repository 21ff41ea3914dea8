// whenFinished: every callback runs once, in its context's thread, also when the futures finish while the callbacks
// are attached (where Qt 6.4's then(context, ...) may run one twice and crash), and none runs once its context is
// gone.
#include "service/base/when_finished.h"
#include "support/test_main.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <vector>

using namespace zoravi::service;

class TestWhenFinished : public QObject {
    Q_OBJECT

private slots:
    void eachCallbackRunsOnceInItsContextsThread()
    {
        // Enough futures that many finish while their callback is being attached.
        constexpr int futures = 100000;
        QThreadPool pool;
        pool.setMaxThreadCount(2);
        QObject context;
        std::vector<int> runs(futures, 0);
        int elsewhere = 0;
        int done = 0;
        for (int i = 0; i < futures; ++i) {
            whenFinished(QtConcurrent::run(&pool, [i] { return i; }), &context, [&](int which) {
                ++runs[size_t(which)];
                elsewhere += QThread::currentThread() == context.thread() ? 0 : 1;
                ++done;
            });
            // Now and then, so that the loop does not hold every watcher at once.
            if (i % 256 == 0)
                QCoreApplication::processEvents();
        }
        QTRY_COMPARE(done, futures);
        QCoreApplication::processEvents();
        QCOMPARE(done, futures);
        QCOMPARE(elsewhere, 0);
        QCOMPARE(std::count(runs.begin(), runs.end(), 1), qsizetype(futures));
    }

    void theFinishedFutureIsHandedOverWhenAsked()
    {
        QObject context;
        QString taken;
        whenFinished(QtConcurrent::run([] { return QStringLiteral("part"); }), &context,
                     [&](QFuture<QString> finished) { taken = finished.takeResult(); });
        QTRY_COMPARE(taken, QStringLiteral("part"));
    }

    void nothingRunsOnceTheContextIsGone()
    {
        QSemaphore release;
        bool ran = false;
        auto context = std::make_unique<QObject>();
        QFuture<int> future = QtConcurrent::run([&release] {
            release.acquire();
            return 1;
        });
        whenFinished(future, context.get(), [&ran](int) { ran = true; });
        context.reset();
        release.release();
        future.waitForFinished();
        // The finish is told through the event loop: give it every chance to run.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!ran);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestWhenFinished)
#include "tst_when_finished.moc"
