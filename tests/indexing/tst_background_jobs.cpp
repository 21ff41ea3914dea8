#include "indexing/background_jobs.h"
#include "indexing/drive_index_cache.h"
#include "support/platform_self_start.h"
#include "support/test_main.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace zoravi;

namespace {

const char childVariable[] = "ZORAVI_PRIORITY_CHILD";

int threadNice()
{
    return ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
}

constexpr JobPool allKinds[] = { JobPool::DriveIndexJobs,    JobPool::DriveIndexQueries, JobPool::LiveIndexUpdates,
                                 JobPool::LiveIndexSaves,    JobPool::DirectoryMatching, JobPool::DirectoryScans,
                                 JobPool::PresenceChecks,    JobPool::FolderSearch,      JobPool::SnapshotRelease };

// The nice values seen by jobs started together on target, enough of them to occupy every thread of its pool.
QList<int> nicesOf(JobTarget target, int jobs)
{
    QList<QFuture<int>> futures;
    for (int i = 0; i < jobs; ++i)
        futures.append(startJob(target, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return threadNice();
        }));
    QList<int> nices;
    for (QFuture<int>& future : futures)
        nices.append(future.result());
    return nices;
}

}  // namespace

class TestBackgroundJobs : public QObject {
    Q_OBJECT

private slots:
    void eachKindHasItsOwnBackgroundPool()
    {
        for (JobPool kind : allKinds) {
            QVERIFY(jobPool(kind) != jobPool(kind, JobPriority::Background));
            QCOMPARE(jobPool(kind)->maxThreadCount(), jobPool(kind, JobPriority::Background)->maxThreadCount());
        }
    }

    // A normal user cannot raise a thread again once it ran in background mode; the program runs as one, the
    // tests as root, so the order of background and normal jobs is checked in a child without privileges.
    void normalWorkKeepsItsPriorityForANormalUser()
    {
        if (const QString reason = test::unprivilegedUnavailable(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        const test::ChildResult child =
            test::runUnprivileged(QCoreApplication::applicationFilePath(),
                                  test::selfStartArguments({ QStringLiteral("unprivilegedChild") }), environment);
        QVERIFY(child.started);
        QVERIFY2(!child.timedOut, ("still running at the cap:\n" + child.standardOutput).constData());
        QVERIFY2(child.exitCode == 0, child.standardOutput.constData());
        QVERIFY2(child.standardOutput.contains("PASS   : TestBackgroundJobs::unprivilegedChild"),
                 child.standardOutput.constData());
    }

    void unprivilegedChild()
    {
        if (!qEnvironmentVariableIsSet(childVariable))
            QSKIP("run by normalWorkKeepsItsPriorityForANormalUser");
        const rlimit none { 0, 0 };
        QCOMPARE(::setrlimit(RLIMIT_NICE, &none), 0);
        const int base = threadNice();
        // The precondition itself: here a lowered thread stays low.
        int after = base;
        std::thread([&] {
            ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 19);
            ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), base);
            after = threadNice();
        }).join();
        QCOMPARE(after, 19);

        for (JobPool kind : allKinds) {
            const int threads = jobPool(kind)->maxThreadCount();
            for (int nice : nicesOf(JobTarget(kind, true), 2 * threads))
                QCOMPARE(nice, 19);
            for (int nice : nicesOf(JobTarget(kind), 2 * threads))
                QCOMPARE(nice, base);
        }
        // Waiting for background jobs that had not started never ran one on the waiting thread.
        QCOMPARE(threadNice(), base);

        // Reading the saved index leaves its thread as it was.
        QTemporaryDir dir;
        const QString key = QStringLiteral("/r");
        QVERIFY(fixed_drive_index_storage::saveCache(key, { QStringLiteral("/r/a") }, dir.path()));
        qputenv("ZORAVI_FOLDER_SEARCH_CACHE_DIR", dir.path().toLocal8Bit());
        const QFuture<int> read = startJob(JobTarget(JobPool::DriveIndexJobs), [&] {
            return fixed_drive_index_storage::loadCache({ key }, key).loaded ? threadNice() : -100;
        });
        QCOMPARE(read.result(), base);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestBackgroundJobs)
#include "tst_background_jobs.moc"
