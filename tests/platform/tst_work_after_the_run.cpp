// The test programs' own main: work a test leaves running on the global pool may still send messages once the last
// test function has returned. They must reach QtTest's log while it is open; written after it closed, the program
// could crash at its end (the run passed, the process died). The check is on its output (CMakeLists.txt).
#include "support/test_main.h"

#include <QTest>
#include <QThread>
#include <QThreadPool>

class TestWorkAfterTheRun : public QObject {
    Q_OBJECT

private slots:
    void workMayOutliveItsFunction()
    {
        // Long enough that, without the wait at the end of the run, the message comes after QtTest has closed its
        // log; with it, the run waits for the message.
        QThreadPool::globalInstance()->start([] {
            QThread::msleep(300);
            qWarning("work started by a test, ending after its function");
        });
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestWorkAfterTheRun)
#include "tst_work_after_the_run.moc"
