// The threads TIFF renders run their workers on: every worker runs once, the first on the caller, the others at once
// on threads kept from one render to the next; workers no thread takes (more than the pool holds, renders inside
// workers) run on the caller, so that no render waits for good.
#include "imaging/render_thread_pool.h"
#include "support/test_main.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using zoravi::tiff_detail::RenderThreadPool;

namespace {

// Holds each arriving worker until `count` of them are running at once.
class Meeting {
public:
    explicit Meeting(int count) : m_left(count) {}
    void arrive()
    {
        std::unique_lock lock(m_mutex);
        if (--m_left == 0)
            m_all.notify_all();
        m_all.wait(lock, [&] { return m_left == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_all;
    int m_left;
};

}  // namespace

class RenderThreadPoolTest : public QObject {
    Q_OBJECT

private slots:
    void everyWorkerRunsOnceTheFirstOnTheCaller()
    {
        RenderThreadPool& pool = RenderThreadPool::instance();
        for (const int count : { 0, 1, 2, 5, RenderThreadPool::maxThreads + 4 }) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
            std::thread::id first;
            pool.run(count, [&](int i) {
                if (i == 0)
                    first = std::this_thread::get_id();
                ++runs[size_t(i)];
            });
            for (int i = 0; i < count; ++i)
                QCOMPARE(runs[size_t(i)].load(), 1);
            if (count > 0)
                QCOMPARE(first, std::this_thread::get_id());
        }
    }

    // Four workers that each wait for all four to run at once: three threads take them, and the renders after the
    // first find those threads again rather than starting new ones.
    void workersRunAtOnceOnThreadsKeptBetweenRenders()
    {
        RenderThreadPool& pool = RenderThreadPool::instance();
        std::atomic<int> threadsSeen { 0 };
        const auto render = [&] {
            Meeting meeting(4);
            pool.run(4, [&](int i) {
                thread_local bool seen = false;
                if (i > 0 && !seen) {
                    seen = true;
                    ++threadsSeen;
                }
                meeting.arrive();
            });
        };
        render();
        QCOMPARE(threadsSeen.load(), 3);
        const int threads = pool.threadCount();
        QVERIFY(threads >= 3 && threads <= RenderThreadPool::maxThreads);
        for (int round = 0; round < 20; ++round)
            render();
        QCOMPARE(pool.threadCount(), threads);
        QVERIFY2(threadsSeen.load() <= threads, qPrintable(QString::number(threadsSeen.load())));
    }

    // Every worker of eight renders again with eight workers of its own, on every kept thread at once: all of them
    // run, and every render ends.
    void rendersInsideWorkersEnd()
    {
        RenderThreadPool& pool = RenderThreadPool::instance();
        std::atomic<int> inner { 0 };
        pool.run(8, [&](int) { pool.run(8, [&](int) { ++inner; }); });
        QCOMPARE(inner.load(), 64);
        // Renders from several threads of their own at once, each more than the pool holds.
        std::vector<std::thread> callers;
        std::atomic<int> calls { 0 };
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] { pool.run(RenderThreadPool::maxThreads + 2, [&](int) { ++calls; }); });
        for (std::thread& caller : callers)
            caller.join();
        QCOMPARE(calls.load(), 4 * (RenderThreadPool::maxThreads + 2));
        QVERIFY(pool.threadCount() <= RenderThreadPool::maxThreads);
    }
};

ZORAVI_TEST_MAIN(RenderThreadPoolTest)
#include "tst_render_thread_pool.moc"
