/*
 * A one-slot mailbox: offer fills it, a background thread empties it into the save function, and
 * flush waits on the same condition variable.
 */
#include "transfer/link/checkpoint_writer.h"

namespace zoravi::transfer {

CheckpointWriter::CheckpointWriter(Save save)
    : m_save(std::move(save))
{
}

CheckpointWriter::~CheckpointWriter()
{
    flush();
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
}

void CheckpointWriter::offer(const QJsonObject& checkpoint)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = checkpoint;
        // Started under the lock by the first offer, so a writer never used has no thread to join.
        if (!m_thread.joinable())
            m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    m_changed.notify_all();
}

void CheckpointWriter::flush()
{
    std::unique_lock lock(m_mutex);
    // An empty slot alone is not enough: run empties it before saving.
    m_changed.wait(lock, [this] { return !m_pending && !m_saving; });
}

void CheckpointWriter::run(const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    while (m_changed.wait(lock, stop, [this] { return m_pending.has_value(); })) {
        const QJsonObject checkpoint = *std::exchange(m_pending, std::nullopt);
        m_saving = true;
        // Unlocked so that offer never waits for the disk; B and C offered while A saves leave
        // only C.
        lock.unlock();
        m_save(checkpoint);
        lock.lock();
        m_saving = false;
        m_changed.notify_all();
    }
}

}  // namespace zoravi::transfer
