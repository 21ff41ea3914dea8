// Waiting for another process's end by its id: the event loop hears of the exit without polling, an id without a
// process says so at once, and invalid ids fail.
#include "platform/process_exit_watch.h"
#include "support/test_main.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;

class TestProcessExitWatch : public QObject {
    Q_OBJECT

private slots:
    // The watch must start while the child lives, stay silent until it dies and then signal once.
    // The sleep of 30 seconds far outlasts the quiet check, so an exit seen after it comes from
    // the kill.
    void exitIsReported()
    {
        QProcess child;
        child.start("/bin/sleep", { "30" });
        QVERIFY(child.waitForStarted(zoravi::test::HangGuardMs));
        platform::ProcessExitWatch watch;
        QCOMPARE(watch.watch(child.processId()), platform::ProcessExitWatch::Start::Watching);
        // Attaching the spy after the watch has started loses nothing, because the child is not
        // killed until later.
        QSignalSpy exited(&watch, &platform::ProcessExitWatch::exited);
        QTest::qWait(300);
        QCOMPARE(exited.count(), 0);
        child.kill();
        QVERIFY(exited.wait(zoravi::test::HangGuardMs));
        // A further 100 ms gives a second, duplicate signal time to arrive before the count is
        // compared.
        QTest::qWait(100);
        QCOMPARE(exited.count(), 1);
        child.waitForFinished(zoravi::test::HangGuardMs);
    }

    void goneAndInvalidIds()
    {
        QProcess child;
        child.start("/bin/true");
        QVERIFY(child.waitForStarted(zoravi::test::HangGuardMs));
        // The id is read before the wait because QProcess forgets it once the child has finished.
        const qint64 pid = child.processId();
        QVERIFY(child.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(platform::ProcessExitWatch().watch(pid), platform::ProcessExitWatch::Start::AlreadyGone);
        QCOMPARE(platform::ProcessExitWatch().watch(0), platform::ProcessExitWatch::Start::Failed);
        QCOMPARE(platform::ProcessExitWatch().watch(-5), platform::ProcessExitWatch::Start::Failed);
        // This is 2 to the power 32: cut to 32 bits it would become 0, so the id must be checked
        // at full width.
        QCOMPARE(platform::ProcessExitWatch().watch(0x100000000LL), platform::ProcessExitWatch::Start::Failed);
        platform::ProcessExitWatch twice;
        // The test's own process is sure to be alive, so the second call can fail only because
        // this object is already watching.
        QCOMPARE(twice.watch(QCoreApplication::applicationPid()), platform::ProcessExitWatch::Start::Watching);
        QCOMPARE(twice.watch(QCoreApplication::applicationPid()), platform::ProcessExitWatch::Start::Failed);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestProcessExitWatch)
#include "tst_process_exit_watch.moc"
