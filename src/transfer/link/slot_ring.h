// A few reusable slots handed in order from a filling thread to a draining thread, so that one stage of a link
// (reading and sealing, or reading from the socket) works on the next frame while the other (writing, or opening
// and storing) finishes the previous one. Either side may abort; every wait then returns at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zoravi::transfer {

template <typename Slot, std::size_t Count = 3>
class SlotRing {
public:
    // Filling side: the next slot to fill, waiting while every slot is in use; null once aborted.
    Slot* nextFree()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_aborted || m_published - m_released < Count; });
        return m_aborted ? nullptr : &m_slots[m_published % Count];
    }

    // Hands the slot from nextFree to the draining side.
    void publish() { update([this] { ++m_published; }); }

    // No slot follows the ones published so far.
    void finish() { update([this] { m_finished = true; }); }

    // Draining side: the oldest published slot, waiting for one; null once aborted, or finished and drained.
    Slot* nextFilled()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_aborted || m_finished || m_released < m_published; });
        return m_aborted || m_released == m_published ? nullptr : &m_slots[m_released % Count];
    }

    // Gives the slot from nextFilled back.
    void release() { update([this] { ++m_released; }); }

    void abort() { update([this] { m_aborted = true; }); }

    bool aborted() const
    {
        std::lock_guard lock(m_mutex);
        return m_aborted;
    }

    // Filling side: waits until every published slot was released; false when aborted first.
    bool waitDrained()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_aborted || m_released == m_published; });
        return m_released == m_published;
    }

    // How many slots were released so far; the slot of a released sequence number keeps its contents until the
    // filling side takes it again from nextFree.
    std::size_t released() const
    {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    const Slot& at(std::size_t sequence) const { return m_slots[sequence % Count]; }

    // Every slot in turn, for wiping once neither side uses the ring any more.
    template <typename Visit>
    void forEachSlot(Visit visit)
    {
        for (Slot& slot : m_slots)
            visit(slot);
    }

private:
    template <typename Change>
    void update(Change change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::array<Slot, Count> m_slots;
    std::size_t m_published = 0;
    std::size_t m_released = 0;
    bool m_finished = false;
    bool m_aborted = false;
};

}  // namespace zoravi::transfer
