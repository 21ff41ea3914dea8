// The batch now in progress with each computer, so that the transfer panel can show one progress figure and one
// summary line for it: the tasks exchanged since the computer's previous batch was completed. Memory only.
#pragma once

#include "transfer/panel/batch_stats.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace zoravi::transfer {

struct PeerBatch {
    QSet<QString> known;                  // the computer's task ids at the last count
    QSet<QString> members;                // task ids of the current batch
    QHash<QString, QJsonObject> snapshots;  // last task seen per member, its "bytes" never going down
    QHash<QString, QString> endings;      // members that ended for a reason they gave, with that reason
    bool started = false;                 // filled once from a non-empty task list
};

class BatchTracker {
public:
    // At most this many computers are followed; a new one beyond it drops an arbitrary other.
    static constexpr int maxComputers = 64;

    // Brings the computer's current batch up to date with the task list and counts it; all zero for user id 0
    // or an empty computer id. A change of user empties every batch.
    BatchStats stats(qint64 userId, const QString& peerId, const QJsonArray& tasks);
    // Ends the computer's batch when every member's last snapshot is "completed", so the next tasks start a new one.
    void closeIfCompleted(const QString& peerId);
    // Removes the task from every batch holding it; true when one did.
    bool forget(const QString& taskId);

    // The computer's batch, or nullptr when none is followed.
    const PeerBatch* batch(const QString& peerId) const;

private:
    QHash<QString, PeerBatch> m_batches;
    qint64 m_userId = 0;
};

}  // namespace zoravi::transfer
