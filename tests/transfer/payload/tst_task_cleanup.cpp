// Task cleanup: the bounded pending and done sets, the wait for its jobs when it goes, and what the built-in worker
// removes.
#include "transfer/payload/task_cleanup.h"

#include "transfer/payload/state_store.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace zoravi::transfer;

namespace {

QString idNumber(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

CleanupRequest request(int n, qint64 user = 1)
{
    CleanupRequest r;
    r.userId = user;
    r.task.id = idNumber(n);
    return r;
}

}  // namespace

class TestTaskCleanup : public QObject {
    Q_OBJECT

private slots:
    void pendingAndDoneAreBounded()
    {
        struct Shared {
            QSemaphore gate;
            QMutex mutex;
            QStringList ran;
        };
        const auto shared = std::make_shared<Shared>();
        QSemaphore& gate = shared->gate;
        TaskCleanup cleanup(nullptr, [shared](const CleanupRequest& r) {
            shared->gate.acquire();
            QMutexLocker lock(&shared->mutex);
            shared->ran << r.task.id;
        });
        // Opened before the cleanup goes, which waits for its jobs, when the test fails halfway.
        const auto openGate = qScopeGuard([shared] { shared->gate.release(100); });
        const auto ranCount = [shared](const QString& id = QString()) {
            QMutexLocker lock(&shared->mutex);
            return id.isEmpty() ? int(shared->ran.size()) : int(shared->ran.count(id));
        };
        QVERIFY(!cleanup.enqueue(request(1, 0)));
        CleanupRequest badId = request(0xabc);
        badId.task.id = badId.task.id.toUpper();
        QVERIFY(!cleanup.enqueue(badId));

        for (int n = 1; n <= 16; ++n)
            QVERIFY(cleanup.enqueue(request(n)));
        QVERIFY(cleanup.enqueue(request(1)));   // absorbed, no second job
        QVERIFY(!cleanup.enqueue(request(17)));  // full
        gate.release(1);
        QTRY_VERIFY(cleanup.enqueue(request(17)));
        gate.release(16);
        QTRY_COMPARE(ranCount(), 17);
        QCoreApplication::processEvents();
        QVERIFY(cleanup.enqueue(request(1)));  // done: absorbed
        QTest::qWait(50);
        QCOMPARE(ranCount(idNumber(1)), 1);
    }

    void goingWaitsForItsJobs()
    {
        // A job left on the shared thread when its owner goes would run at exit, beside the destruction of the
        // statics it uses.
        struct Shared {
            QSemaphore going;
            QSemaphore gate;
            std::atomic<bool> ownerGone = false;
            std::atomic<int> ranWithOwner = 0;
        };
        const auto shared = std::make_shared<Shared>();
        auto cleanup = std::make_unique<TaskCleanup>(nullptr, [shared](const CleanupRequest&) {
            shared->gate.acquire();
            if (!shared->ownerGone)
                ++shared->ranWithOwner;
        });
        QVERIFY(cleanup->enqueue(request(1)));
        QVERIFY(cleanup->enqueue(request(2)));
        // Opened only as the owner goes, so no job can have ended before.
        std::thread opener([shared] {
            shared->going.acquire();
            shared->gate.release(2);
        });
        shared->going.release();
        cleanup.reset();
        shared->ownerGone = true;
        opener.join();
        QCOMPARE(shared->ranWithOwner.load(), 2);
    }

    void doneKeysAreForgottenAfter2048()
    {
        const auto counter = std::make_shared<std::atomic<int>>(0);
        std::atomic<int>& runs = *counter;
        TaskCleanup cleanup(nullptr, [counter](const CleanupRequest&) { ++*counter; });
        int next = 1;
        const auto finishBatch = [&](int count) {
            const int target = runs + count;
            // A key stays pending until its finished handler ran on this thread.
            for (int i = 0; i < count; ++i, ++next)
                QTRY_VERIFY(cleanup.enqueue(request(next)));
            QTRY_COMPARE(runs.load(), target);
            QCoreApplication::processEvents();
        };
        finishBatch(1);  // task 1
        for (int i = 0; i < 2047; i += 16)
            finishBatch(qMin(16, 2047 - i));
        QTest::qWait(100);
        const int before = runs;
        QVERIFY(cleanup.enqueue(request(1)));  // 2,048 done: still remembered
        QVERIFY(cleanup.enqueue(request(2)));
        QTest::qWait(50);
        QCOMPARE(runs.load(), before);
        finishBatch(1);  // the 2,049th done key evicts task 1
        QTest::qWait(100);
        QVERIFY(cleanup.enqueue(request(1)));
        QTRY_COMPARE(runs.load(), before + 2);
    }

    void builtInWorkerRemovesLeftovers()
    {
        QTemporaryDir dir;
        zoravi::test::ScopedEnv env("ZORAVI_TRANSFER_SETTINGS", dir.filePath(QStringLiteral("s/transfer.ini")).toUtf8());
        const QString recv = dir.filePath(QStringLiteral("recv"));
        const QString id = idNumber(9);
        const QString partial = recv + QStringLiteral("/.zoravi-partial/");
        // A kill while the stream record was replaced leaves its temporary file; names that only look alike and
        // another task's leftover stay.
        const QString leftover = id + ".part.stream.json.tmp-0123456789ab";
        const QStringList alike { id + ".part.stream.json.tmp-0123456789AB", id + ".part.stream.json.tmp-0123",
                                  id + ".part.stream.json.tmp-0123456789abc", id + ".part.tmp-0123456789ab",
                                  idNumber(8) + ".part.stream.json.tmp-0123456789ab" };
        QVERIFY(zoravi::test::makeTree(partial, QStringList { id + ".part", id + ".part.stream.json", leftover,
                                                              id + ".folder/a/b.txt", id + ".folder/saved",
                                                              id + ".folder/saved2" } + alike));
        QVERIFY(zoravi::test::writeFile(uploadStatePath(3, id), "{}"));
        const QString sources = dir.filePath(QStringLiteral("s/transfer-state/3/folder-sources/"));
        QVERIFY(zoravi::test::makeTree(sources, {id + ".json", id + ".entries"}));

        CleanupRequest r;
        r.userId = 3;
        r.task.id = id;
        r.task.name = QStringLiteral("pics") + folder2SourceSuffix;
        r.receiveFolder = recv;
        r.completed = true;
        r.source.id = id;
        r.source.name = r.task.name;
        r.source.manifest = sources + id + ".json";
        TaskCleanup::run(r);
        QVERIFY(!QFileInfo::exists(partial + id + ".part"));
        QVERIFY(QFileInfo::exists(partial + id + ".part.stream.json"));  // not a stream task
        QVERIFY(QFileInfo::exists(partial + leftover));
        QVERIFY(QFileInfo::exists(partial + id + ".folder/a/b.txt"));  // completed folders keep it
        QVERIFY(!QFileInfo::exists(partial + id + ".folder/saved"));  // but not the name of the saved folder
        QVERIFY(!QFileInfo::exists(partial + id + ".folder/saved2"));
        QVERIFY(!QFileInfo::exists(uploadStatePath(3, id)));
        QVERIFY(!QFileInfo::exists(sources + id + ".json"));
        QVERIFY(!QFileInfo::exists(sources + id + ".entries"));

        r.completed = false;
        TaskCleanup::run(r);
        QVERIFY(!QFileInfo::exists(partial + id + ".folder"));
        r.task.name = QStringLiteral("a") + fileStreamSuffix;
        TaskCleanup::run(r);
        QVERIFY(!QFileInfo::exists(partial + id + ".part.stream.json"));
        QVERIFY(!QFileInfo::exists(partial + leftover));
        for (const QString& name : alike)
            QVERIFY2(QFileInfo::exists(partial + name), qPrintable(name));

        // Through the queue, with an empty receive folder: only the upload checkpoint goes.
        QVERIFY(zoravi::test::writeFile(uploadStatePath(3, id), "{}"));
        QVERIFY(zoravi::test::writeFile(partial + id + ".part", "x"));
        TaskCleanup cleanup(nullptr, {});
        r.receiveFolder.clear();
        r.source = File();
        QVERIFY(cleanup.enqueue(r));
        QTRY_VERIFY(!QFileInfo::exists(uploadStatePath(3, id)));
        QVERIFY(QFileInfo::exists(partial + id + ".part"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestTaskCleanup)
#include "tst_task_cleanup.moc"
