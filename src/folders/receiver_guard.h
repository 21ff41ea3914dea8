// Lets pool threads hand results to a GUI object that may be destroyed meanwhile. The owner closes the guard at
// the start of its destructor; from then on nothing is posted, and whatever was posted before goes away with the
// object's pending events. (Checking a QPointer and then posting would race with the destruction.)
#pragma once

#include <QMetaObject>
#include <QObject>

#include <memory>
#include <mutex>

namespace zoravi {

class ReceiverGuard {
public:
    static std::shared_ptr<ReceiverGuard> create(QObject* receiver)
    {
        return std::shared_ptr<ReceiverGuard>(new ReceiverGuard(receiver));
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_receiver = nullptr;
    }

    bool isOpen() const
    {
        std::lock_guard lock(m_mutex);
        return m_receiver != nullptr;
    }

    // Queues `call` to run on the receiver's thread; false (and nothing queued) once the guard is closed.
    template <typename Call>
    bool post(Call&& call)
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver)
            return false;
        QMetaObject::invokeMethod(m_receiver, std::forward<Call>(call), Qt::QueuedConnection);
        return true;
    }

private:
    explicit ReceiverGuard(QObject* receiver) : m_receiver(receiver) {}

    mutable std::mutex m_mutex;
    QObject* m_receiver;
};

}  // namespace zoravi
