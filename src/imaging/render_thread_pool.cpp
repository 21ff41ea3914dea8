#include "imaging/render_thread_pool.h"

#include "platform/background_priority_scope.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace zoravi::tiff_detail {

struct RenderThreadPool::Batch {
    const std::function<void(int)>* body = nullptr;
    int count = 0;
    std::atomic<int> next { 1 };  // the next worker to hand out; body(0) is the caller's
    int running = 0;              // workers taken by kept threads and not ended yet
};

RenderThreadPool& RenderThreadPool::instance()
{
    // Never destroyed: kept threads may still be waiting for work when the program ends.
    static RenderThreadPool* pool = new RenderThreadPool;
    return *pool;
}

int RenderThreadPool::threadCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_threads;
}

RenderThreadPool::Task::Task() : m_batch(std::make_unique<Batch>()) {}

RenderThreadPool::Task::~Task()
{
    wait();
}

void RenderThreadPool::Task::wait()
{
    if (m_waited)
        return;
    m_waited = true;
    RenderThreadPool::instance().finish(*m_batch);
}

std::unique_ptr<RenderThreadPool::Task> RenderThreadPool::start(std::function<void()> work)
{
    std::unique_ptr<Task> task(new Task);
    task->m_body = [work = std::move(work)](int) { work(); };
    task->m_batch->body = &task->m_body;
    task->m_batch->count = 1;
    task->m_batch->next.store(0);
    hand(*task->m_batch);
    return task;
}

void RenderThreadPool::run(int count, const std::function<void(int)>& body)
{
    if (count <= 0)
        return;
    if (count == 1) {
        body(0);
        return;
    }
    Batch batch;
    batch.body = &body;
    batch.count = count;
    hand(batch);
    body(0);
    finish(batch);
}

void RenderThreadPool::hand(Batch& batch)
{
    {
        const std::lock_guard lock(m_mutex);
        m_batches.push_back(&batch);
        // Threads now running a worker are counted as free: they are about to be, and a render that waits for one
        // only runs that worker itself.
        const int free = m_threads - m_busy;
        const int wanted = std::min(batch.count - batch.next.load() - free, maxThreads - m_threads);
        for (int i = 0; i < wanted; ++i) {
            try {
                std::thread(&RenderThreadPool::work, this).detach();
                ++m_threads;
            } catch (const std::system_error&) {
                break;  // the workers left run on the caller
            }
        }
    }
    m_work.notify_all();
}

void RenderThreadPool::finish(Batch& batch)
{
    for (int i = batch.next.fetch_add(1); i < batch.count; i = batch.next.fetch_add(1))
        (*batch.body)(i);
    std::unique_lock lock(m_mutex);
    m_batches.erase(std::remove(m_batches.begin(), m_batches.end(), &batch), m_batches.end());
    m_done.wait(lock, [&] { return batch.running == 0; });
}

void RenderThreadPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return !m_batches.empty(); });
        Batch* batch = m_batches.front();
        const int index = batch->next.fetch_add(1);
        if (index >= batch->count) {
            m_batches.pop_front();  // every worker handed out
            continue;
        }
        ++batch->running;
        ++m_busy;
        lock.unlock();
        (*batch->body)(index);
        lock.lock();
        --m_busy;
        if (--batch->running == 0)
            m_done.notify_all();
    }
}

void runLowPriorityWorkers(int count, const std::function<void(int)>& body)
{
    if (count <= 0)
        return;
    std::vector<std::thread> threads;
    int started = 1;
    for (; started < count; ++started) {
        try {
            threads.emplace_back([&body, started] {
                const BackgroundPriorityScope background(true);
                body(started);
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    body(0);
    for (int i = started; i < count; ++i)
        body(i);
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace zoravi::tiff_detail
