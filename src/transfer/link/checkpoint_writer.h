#pragma once
// Saves an upload's checkpoint away from the thread that reads and sends the parts. A save waits for the disk (the
// file is flushed before it replaces the last one), so the sender only hands the newest state over: one that is
// still waiting is replaced by it. Once flushed or destroyed, the writer has saved the last state it was given.

#include <QJsonObject>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zoravi::transfer {

class CheckpointWriter {
public:
    using Save = std::function<void(const QJsonObject&)>;

    explicit CheckpointWriter(Save save);
    ~CheckpointWriter();
    CheckpointWriter(const CheckpointWriter&) = delete;
    CheckpointWriter& operator=(const CheckpointWriter&) = delete;

    // Returns at once; the state is saved after any save under way.
    void offer(const QJsonObject& checkpoint);
    // Returns once the last state offered is saved.
    void flush();

private:
    void run(const std::stop_token& stop);

    Save m_save;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::optional<QJsonObject> m_pending;
    bool m_saving = false;
    std::jthread m_thread;
};

}  // namespace zoravi::transfer
