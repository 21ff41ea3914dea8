// Removes the leftovers of finished transfer tasks in the background, one task at a time on one shared thread:
// partial receive data and checkpoints, the upload checkpoint and a folder source's cached index.
#pragma once

#include "transfer/payload/file.h"

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
#include <memory>

namespace zoravi::transfer {

struct CleanupRequest {
    qint64 userId = 0;
    File task;
    File source;
    QString receiveFolder;
    bool completed = false;
};

class TaskCleanup : public QObject {
public:
    using Worker = std::function<void(const CleanupRequest&)>;

    // An empty worker installs run().
    explicit TaskCleanup(QObject* parent = nullptr, Worker worker = {});
    // Waits for the jobs still pending (16 at most, short): left to the shared thread, they would run while the
    // statics they use are destroyed at exit.
    ~TaskCleanup() override;

    // True when accepted now or earlier (pending or done); false when invalid or 16 are pending.
    bool enqueue(CleanupRequest request);

    static void run(const CleanupRequest& request);

private:
    void finished(const QString& key);

    // Jobs queued and not yet ended; shared with them, as a job still holds the mutex after its wake-up.
    struct Running {
        QMutex mutex;
        QWaitCondition idle;
        int count = 0;
    };

    Worker m_worker;
    std::shared_ptr<Running> m_running = std::make_shared<Running>();
    QSet<QString> m_pending;
    QSet<QString> m_done;
    QStringList m_doneOrder;
};

}  // namespace zoravi::transfer
