// Threads kept for the workers of TIFF renders, so that a render does not start and end threads of its own: a
// small image's render costs less than that. A render hands out its workers and runs the first one itself; workers
// that no kept thread has taken once it is done run on the calling thread too, so that a render never waits for a
// thread busy elsewhere (a render inside a worker, several renders at once) or one that could not be started.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zoravi::tiff_detail {

class RenderThreadPool {
    struct Batch;

public:
    // Work handed to a kept thread while its starter goes on. wait() (and the destructor) returns once it has
    // ended; when no thread has taken it by then, it runs on the waiting thread.
    class Task {
    public:
        ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        void wait();

    private:
        friend class RenderThreadPool;
        Task();
        std::function<void(int)> m_body;
        std::unique_ptr<Batch> m_batch;
        bool m_waited = false;
    };

    // Threads kept at most; they stay for the life of the process, waiting for work without using any.
    static constexpr int maxThreads = 16;

    static RenderThreadPool& instance();

    // Runs body(0) .. body(count - 1) at once, body(0) on the calling thread. Returns after every call has ended.
    void run(int count, const std::function<void(int)>& body);

    // Starts `work` on a kept thread (see Task).
    std::unique_ptr<Task> start(std::function<void()> work);

    // Threads started so far (tests).
    int threadCount() const;

private:
    RenderThreadPool() = default;
    // Queues the batch's workers from `batch.next` on, starting threads for those no thread is free for.
    void hand(Batch& batch);
    // Runs the workers still not taken, then waits for those taken.
    void finish(Batch& batch);
    void work();

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<Batch*> m_batches;  // batches with workers not handed out yet, oldest first
    int m_threads = 0;
    int m_busy = 0;  // threads running a worker
};

// Runs body(0) .. body(count - 1) at once: body(0) on the calling thread, which keeps its own priority (a background
// thread already), and the others on threads started for them in background mode, which end with the call (kept
// threads must not be lowered for good). A worker whose thread cannot be started runs on the calling thread
// afterwards. Returns after every call has ended.
void runLowPriorityWorkers(int count, const std::function<void(int)>& body);

}  // namespace zoravi::tiff_detail
