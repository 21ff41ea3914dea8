/*
 * One watcher thread per deadline waits on a condition variable for the destructor or the end of
 * the budget, whichever comes first.
 */
#include "gallery/decode_deadline.h"

namespace zoravi {

DecodeDeadline::DecodeDeadline(std::chrono::milliseconds budget)
{
    const auto end = std::chrono::steady_clock::now() + budget;
    m_watch = std::thread([this, end] {
        std::unique_lock lock(m_mutex);
        if (!m_finished.wait_until(lock, end, [this] { return m_done; })) {
            // Set before the flag, so whoever sees the flag raised by the watch also finds
            // expired() true.
            m_expired = true;
            m_flag->store(true);
        }
    });
}

DecodeDeadline::~DecodeDeadline()
{
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_finished.notify_all();
    m_watch.join();
}

}  // namespace zoravi
