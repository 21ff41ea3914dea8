/*
 * Compares each task list with the stored records to tell new completions from ones already seen.
 * sync must run first: it picks the file for the user and device, rebuilds m_finished from the
 * list and updates m_records, and the queries and markViewed then work on these two. A completion
 * is unread when its record carries the same time as the task and is not marked read. Changes
 * reach the disk through save, called from sync or markViewed.
 */
#include "transfer/panel/viewed_store.h"

#include "transfer/panel/completion_time.h"
#include "transfer/payload/file.h"
#include "transfer/payload/state_store.h"


#include <algorithm>
#include <utility>

namespace zoravi::transfer {

namespace {

constexpr int maxStoredTimeLength = 32;

bool viewedIsCompleted(const QJsonObject& task)
{
    return task.value(QLatin1String("state")).toString() == QLatin1String("completed");
}

bool viewedIsOutgoing(const QJsonObject& task)
{
    return task.value(QLatin1String("outgoing")).toBool();
}

QString taskId(const QJsonObject& task)
{
    return task.value(QLatin1String("id")).toString();
}

QJsonValue timeValue(const QJsonObject& task)
{
    // As text, a 64-bit time survives the JSON file exactly and compares equal to the value read
    // back.
    return QString::number(completionTime(task));
}

qint64 recordTime(const QJsonValue& record)
{
    return record.toObject().value(QLatin1String("time")).toString().toLongLong();
}

}  // namespace

void ViewedStore::sync(qint64 userId, const QString& deviceId, const QJsonArray& tasks)
{
    // Nothing of the previous user or device may carry over, including unsaved changes; with an
    // invalid user or device the path stays empty and the rest of sync is skipped.
    if (userId != m_userId || deviceId != m_deviceId) {
        m_userId = userId;
        m_deviceId = deviceId;
        m_records = {};
        m_finished.clear();
        m_pending.clear();
        m_primed = false;
        m_dirty = false;
        m_path.clear();
        if (userId > 0 && isValidId(deviceId))
            loadFile();
    }

    m_finished.clear();
    if (m_path.isEmpty())
        return;

    QSet<QString> seen;
    bool sawTimedTask = false;
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = taskId(task);
        if (!isValidId(id))
            continue;
        seen.insert(id);
        const bool completed = viewedIsCompleted(task);
        if (completed || completionTime(task) > 0)
            sawTimedTask = true;

        if (!completed) {
            const QString state = task.value(QLatin1String("state")).toString();
            if (state == QLatin1String("cancelled") || state == QLatin1String("declined")
                || state == QLatin1String("expired"))
                m_pending.remove(id);
            else
                m_pending.insert(id);
            // A task that is no longer completed loses its record, so completing again, even with
            // the same time value, makes a fresh one.
            if (m_records.contains(id)) {
                m_records.remove(id);
                m_dirty = true;
            }
            continue;
        }
        if (!isValidId(taskPeer(task)))
            continue;

        m_finished.insert(id, task);
        const QJsonValue time = timeValue(task);
        const bool recorded = m_records.contains(id);
        // Example: a record with time "100" and read true meets the task at "200"; it is replaced
        // with read false, so the task counts as unread again.
        if (!recorded || m_records.value(id).toObject().value(QLatin1String("time")) != time) {
            // Until a pass has seen a completion after loading, an unrecorded completion is old news; a changed
            // time, or a task seen running since loading, is new.
            const bool read = !m_primed && !m_pending.contains(id) && !recorded;
            m_records.insert(id, QJsonObject{{QStringLiteral("time"), time}, {QStringLiteral("read"), read}});
            m_dirty = true;
        }
        // Only now, since the choice of read above depends on the id still being in m_pending.
        m_pending.remove(id);
    }
    // Set after the loop so that all completions of one list are judged alike, whatever their
    // order.
    if (sawTimedTask)
        m_primed = true;

    if (m_records.size() > viewedRecordLimit) {
        QList<std::pair<qint64, QString>> byTime;
        byTime.reserve(m_records.size());
        for (auto it = m_records.constBegin(); it != m_records.constEnd(); ++it)
            byTime.append({recordTime(it.value()), it.key()});
        std::sort(byTime.begin(), byTime.end());
        // With 2005 records, at most the five oldest unlisted ones go; listed ones stay even if
        // the total remains above the limit, since the next sync would otherwise add them again.
        for (const auto& [time, id] : std::as_const(byTime)) {
            if (m_records.size() <= viewedRecordLimit)
                break;
            if (!seen.contains(id)) {
                m_records.remove(id);
                m_dirty = true;
            }
        }
    }

    if (m_dirty && save())
        m_dirty = false;
}

void ViewedStore::loadFile()
{
    m_path = stateFilePath(m_userId, QStringLiteral("viewed-") + m_deviceId + QStringLiteral(".json"));
    const QJsonObject root = readJsonObjectFile(m_path, viewedFileLimit);
    const QJsonValue version = root.value(QLatin1String("version"));
    // A missing version is not a double, so an empty root ends here too; m_path is already set and
    // a later save writes a new file.
    if (!version.isDouble() || version.toDouble() != 1)
        return;
    const QJsonObject stored = root.value(QLatin1String("records")).toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!isValidId(it.key()) || !it.value().isObject())
            continue;
        const QJsonValue time = it.value().toObject().value(QLatin1String("time"));
        if (time.isString() && time.toString().size() > maxStoredTimeLength)
            continue;
        m_records.insert(it.key(), it.value());
    }
}

bool ViewedStore::save()
{
    if (m_path.isEmpty())
        return false;
    return writeJsonObjectFile(m_path,
                               QJsonObject { { QStringLiteral("version"), 1 }, { QStringLiteral("records"), m_records } });
}

bool ViewedStore::isUnread(const QJsonObject& task) const
{
    const QJsonObject record = m_records.value(taskId(task)).toObject();
    if (record.isEmpty())
        return false;
    return record.value(QLatin1String("time")) == timeValue(task)
        && record.value(QLatin1String("read")) != QJsonValue(true);
}

int ViewedStore::unreadCount(const QString& peer, bool outgoing) const
{
    return int(std::count_if(m_finished.cbegin(), m_finished.cend(), [&](const QJsonObject& task) {
        return taskPeer(task) == peer && viewedIsOutgoing(task) == outgoing && isUnread(task);
    }));
}

QJsonObject ViewedStore::latestTask(const QStringList& peers, bool unreadOnly) const
{
    QJsonObject latest;
    qint64 latestTime = 0;
    for (const QJsonObject& task : m_finished) {
        if (!peers.contains(taskPeer(task)) || (unreadOnly && !isUnread(task)))
            continue;
        const qint64 time = completionTime(task);
        // The empty check lets the first candidate in even with time 0; the id settles ties
        // because the hash has no fixed order.
        if (latest.isEmpty() || time > latestTime || (time == latestTime && taskId(task) > taskId(latest))) {
            latest = task;
            latestTime = time;
        }
    }
    return latest;
}

bool ViewedStore::markViewed(const QString& peer, bool outgoing)
{
    // Kept to undo all marks at once if the save fails; the copy is implicitly shared and costs
    // little.
    const QJsonObject before = m_records;
    bool changed = false;
    for (const QJsonObject& task : std::as_const(m_finished)) {
        if (taskPeer(task) != peer || viewedIsOutgoing(task) != outgoing || !isUnread(task))
            continue;
        const QString id = taskId(task);
        QJsonObject record = m_records.value(id).toObject();
        record.insert(QStringLiteral("read"), true);
        m_records.insert(id, record);
        changed = true;
    }
    if (!changed)
        return true;
    if (!save()) {
        m_records = before;
        return false;
    }
    // The save wrote all records, including changes a failed write in sync had left over.
    m_dirty = false;
    return true;
}

}  // namespace zoravi::transfer
