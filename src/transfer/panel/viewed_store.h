// Which completed transfers the user has already looked at, per signed-in user and this computer's device id, kept
// in "viewed-<device id>.json" beside the user's transfer state. The details popup badges its completion tabs
// with the unread counts and opens the newest unseen completion from it.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace zoravi::transfer {

// The viewed file is read only up to this size; larger files load as no records.
inline constexpr qint64 viewedFileLimit = 0x40000;
// Above this many records, records of tasks no longer listed are dropped, oldest completion first.
inline constexpr int viewedRecordLimit = 2000;

class ViewedStore {
public:
    // Loads the file when user or device changed, brings the records up to date with the task list, prunes and
    // writes the file only when a record changed (a failed write is retried by the next sync).
    void sync(qint64 userId, const QString& deviceId, const QJsonArray& tasks);
    // Replaces the file completely or leaves the previous one; true only after the commit.
    bool save();

    // The task completed at the recorded time and that completion has not been seen.
    bool isUnread(const QJsonObject& task) const;
    // Unread completed tasks of that computer and direction in the last synced list.
    int unreadCount(const QString& peer, bool outgoing) const;
    // The newest completed task of these computers (greater id between equal times); empty when none.
    QJsonObject latestTask(const QStringList& peers, bool unreadOnly) const;
    // Marks that computer's completions of that direction as seen; false (and nothing changed) when they could
    // not be saved.
    bool markViewed(const QString& peer, bool outgoing);

    // Empty while no valid user and device are known.
    const QString& path() const { return m_path; }
    const QJsonObject& records() const { return m_records; }

private:
    void loadFile();

    QJsonObject m_records;                  // task id -> {"time", "read"}
    QHash<QString, QJsonObject> m_finished;  // completed tasks of the last sync
    QSet<QString> m_pending;                // ids seen unfinished since loading
    QString m_path;
    QString m_deviceId;
    qint64 m_userId = 0;
    bool m_primed = false;  // a sync since loading saw a completed or timed task
    bool m_dirty = false;
};

}  // namespace zoravi::transfer
