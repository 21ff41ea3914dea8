// A cancel flag for one decode that sets itself once the decode's time budget has run out, so a reader that checks
// its cancel flag between blocks gives up on a file whose work has no end in sight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zoravi {

class DecodeDeadline {
public:
    explicit DecodeDeadline(std::chrono::milliseconds budget);
    // Ends the watch at once; the flag keeps its state.
    ~DecodeDeadline();
    DecodeDeadline(const DecodeDeadline&) = delete;
    DecodeDeadline& operator=(const DecodeDeadline&) = delete;

    const std::shared_ptr<std::atomic<bool>>& flag() const { return m_flag; }
    bool expired() const { return m_expired.load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> m_expired { false };
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_watch;
};

}  // namespace zoravi
