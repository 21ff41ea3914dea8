// Removes the leftovers of finished transfer tasks in the background, one task at a time on one shared thread:
// partial receive data and checkpoints, the upload checkpoint and a folder source's cached index.
#pragma once

#include "transfer/payload/file.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>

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

    // True when accepted now or earlier (pending or done); false when invalid or 16 are pending.
    bool enqueue(CleanupRequest request);

    static void run(const CleanupRequest& request);

private:
    void finished(const QString& key);

    Worker m_worker;
    QSet<QString> m_pending;
    QSet<QString> m_done;
    QStringList m_doneOrder;
};

}  // namespace zoravi::transfer
