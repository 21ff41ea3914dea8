// Which transfer tasks belong together ("groups"): task id -> group id for one signed-in user on this computer,
// kept in "batches-<device id>.json" beside the user's other transfer state so that batches survive a restart,
// and filled by update() from the engine's task list. Also the peer key and finished-state tests of a task that
// the grouping and the batch counts share.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

// The store file is read only up to this size; anything larger loads as an empty table.
inline constexpr qint64 batchFileLimit = 0x40000;
// Above this many entries, entries of tasks no longer listed are dropped, oldest id first.
inline constexpr int batchGroupLimit = 2000;

// recipient + ":send" for an outgoing task, sender + ":receive" for an incoming one; empty when that peer is not
// a valid id.
QString batchPeerKey(const QJsonObject& task);
// "completed", "cancelled", "declined" or "expired", compared exactly.
bool isTaskFinished(const QJsonObject& task);
bool isTaskUnfinished(const QJsonObject& task);
// Finished without completing: "cancelled", "declined" or "expired".
bool isTaskEnded(const QJsonObject& task);

class BatchStore {
public:
    // Forgets everything held and reads the file of that user and device; no file is named for user id 0 or an
    // invalid device id.
    void load(qint64 userId, const QString& deviceId);
    // Replaces the file completely or leaves the previous one; true only after the commit.
    bool save();
    // Gives every new task of the list a group once (reloading first when user or device changed), prunes and
    // saves when anything changed. A failed save is retried by the next update.
    void update(qint64 userId, const QString& deviceId, const QJsonArray& tasks);

    // The task's group id; empty when it has none.
    QString groupOf(const QString& taskId) const;
    const QJsonObject& groups() const { return m_groups; }
    // Empty while no valid user and device are known.
    const QString& path() const { return m_path; }
    bool isDirty() const { return m_dirty; }

private:
    QJsonObject m_groups;
    QHash<QString, QString> m_openGroups;  // peer key -> the incoming group new tasks of that key join
    QString m_path;
    QString m_deviceId;
    qint64 m_userId = 0;
    bool m_dirty = false;
};

}  // namespace zoravi::transfer
