// Bounded waits for readers at shutdown, against reads really stuck in the kernel (a named pipe nobody writes):
// a thread left behind is counted until it ends and then deletes itself; a reader pool still busy makes the
// process-wide wait answer false within its deadline.
#include "platform/bounded_wait.h"
#include "support/blocked_pipe.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

using namespace zoravi;

namespace {

void readAll(const QString& path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        file.readAll();
}

}  // namespace

class BoundedWaitTest : public QObject {
    Q_OBJECT

private slots:
    void threadLeftBehind()
    {
        QTemporaryDir dir;
        test::BlockedPipe pipe(dir.filePath(QStringLiteral("stuck.png")));
        QVERIFY(pipe.isMade());
        QObject owner;
        QThread* thread = QThread::create(readAll, dir.filePath(QStringLiteral("stuck.png")));
        thread->setParent(&owner);
        const QPointer<QThread> watched(thread);
        thread->start();
        QVERIFY(pipe.waitForReader());

        QVERIFY(!platform::waitOrLeaveBehind(thread, 50));
        QCOMPARE(platform::threadsLeftBehind(), 1);
        QVERIFY(!thread->parent());
        QVERIFY(!platform::waitForReaders(QDeadlineTimer(50)));

        pipe.release();
        QTRY_COMPARE(platform::threadsLeftBehind(), 0);
        QTRY_VERIFY(!watched);
        QVERIFY(platform::waitForReaders(QDeadlineTimer(zoravi::test::HangGuardMs)));

        QThread* quick = QThread::create([] {});
        quick->start();
        QVERIFY(platform::waitOrLeaveBehind(quick, zoravi::test::HangGuardMs));
        QCOMPARE(platform::threadsLeftBehind(), 0);
        delete quick;
    }

    void readerPoolStuckInARead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("listing"));
        test::BlockedPipe pipe(path);
        QVERIFY(pipe.isMade());
        static QThreadPool pool;  // registered for the rest of the process
        platform::registerReaderPool(&pool);
        pool.start([path] { readAll(path); });
        QVERIFY(pipe.waitForReader());
        QVERIFY(!platform::waitForReaders(QDeadlineTimer(100)));
        pipe.release();
        QVERIFY(platform::waitForReaders(QDeadlineTimer(zoravi::test::HangGuardMs)));
    }
};

ZORAVI_TEST_GUILESS_MAIN(BoundedWaitTest)
#include "tst_bounded_wait.moc"
