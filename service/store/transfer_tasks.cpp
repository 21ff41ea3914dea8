/*
 * Keeps the devices, transfers and diagnostic events of the transfer service in the shared Store,
 * and turns devices and transfers into the JSON objects handed out. Reads go through one column
 * list per row type and a reader that takes the values by position; writes bind each value through
 * the Store. A device is always looked up by user and id together, while a task is found by its id
 * alone. Callers read a task, change it, set its new time with nextUpdated and write it back with
 * updateTask. A failed statement leaves its text in the Store's error, and the methods here mostly
 * answer as if nothing was found.
 */
#include "service/store/transfer_tasks.h"
#include "service/base/service_text.h"

#include <QJsonDocument>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>

namespace zoravi::service {
namespace {

// The order is a contract with readTask, which reads columns 0 to 19 by position: a column added
// or moved here has to be added or moved there too.
const char* const TaskColumns =
    "t.id, t.sender, t.recipient, t.sender_user, t.recipient_user, t.name, t.size, t.sha256, t.secret, t.state, "
    "t.transport_mode, t.relay_epoch, t.error, t.created, t.updated, t.completed_at, t.uploaded, t.received, "
    "s.name, r.name";

// Outer joins, because a task outlives its devices: once forgetOldestDevice has dropped a row, the
// task is still found and only the name comes back NULL, which reads as an empty string. Both id
// and user are matched, as two accounts may use the same device id and a join on the id alone
// could give a task twice.
const char* const TaskJoins =
    " FROM transfer_tasks t LEFT JOIN transfer_devices s ON s.id = t.sender AND s.user_id = t.sender_user "
    "LEFT JOIN transfer_devices r ON r.id = t.recipient AND r.user_id = t.recipient_user";

// The query must stand on a row selected with TaskColumns, after a successful next().
TransferTask readTask(const QSqlQuery& query)
{
    TransferTask task;
    task.id = query.value(0).toString();
    task.sender = query.value(1).toString();
    task.recipient = query.value(2).toString();
    task.senderUser = query.value(3).toLongLong();
    task.recipientUser = query.value(4).toLongLong();
    task.name = query.value(5).toString();
    task.size = query.value(6).toLongLong();
    task.sha256 = query.value(7).toString();
    task.secret = query.value(8).toString();
    task.state = query.value(9).toString();
    task.transportMode = query.value(10).toString();
    task.relayEpoch = query.value(11).toString();
    task.error = query.value(12).toString();
    task.created = query.value(13).toLongLong();
    task.updated = query.value(14).toDouble();
    task.completedAt = query.value(15).toDouble();
    task.uploaded = query.value(16).toLongLong();
    task.received = query.value(17).toLongLong();
    task.senderName = query.value(18).toString();
    task.recipientName = query.value(19).toString();
    return task;
}

TransferDevice readDevice(const QSqlQuery& query)
{
    TransferDevice device;
    device.id = query.value(0).toString();
    device.userId = query.value(1).toLongLong();
    device.name = query.value(2).toString();
    // Endpoints are stored as compact JSON text; text that does not parse to an array gives an
    // empty array rather than an error.
    device.endpoints = QJsonDocument::fromJson(query.value(3).toString().toUtf8()).array();
    device.lastSeen = query.value(4).toLongLong();
    return device;
}

}  // namespace

// Run in this order by the store's migrations, so a table has to come before its indexes. The
// device table is keyed by id alone here; the pairing migration re-keys it by user and id, which
// the queries below count on.
QStringList transferSchema()
{
    return {
        // One computer of one user as its last heartbeat described it.
        "CREATE TABLE transfer_devices (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
        "name TEXT NOT NULL, endpoints TEXT NOT NULL, last_seen BIGINT NOT NULL)",
        "CREATE INDEX transfer_devices_user ON transfer_devices(user_id, last_seen)",
        // One transfer between two devices; the secret is kept only while the task can still move bytes.
        "CREATE TABLE transfer_tasks (id TEXT PRIMARY KEY, sender TEXT NOT NULL, recipient TEXT NOT NULL, "
        "sender_user INTEGER NOT NULL REFERENCES users(id), recipient_user INTEGER NOT NULL REFERENCES users(id), "
        "name TEXT NOT NULL, size BIGINT NOT NULL, sha256 TEXT NOT NULL, secret TEXT NOT NULL, state TEXT NOT NULL, "
        "transport_mode TEXT NOT NULL, relay_epoch TEXT NOT NULL, error TEXT NOT NULL, created BIGINT NOT NULL, "
        "updated DOUBLE PRECISION NOT NULL, completed_at DOUBLE PRECISION NOT NULL, uploaded BIGINT NOT NULL, "
        "received BIGINT NOT NULL)",
        "CREATE INDEX transfer_tasks_sender ON transfer_tasks(sender)",
        "CREATE INDEX transfer_tasks_recipient ON transfer_tasks(recipient)",
        "CREATE INDEX transfer_tasks_state ON transfer_tasks(state)",
        "CREATE TABLE transfer_diagnostics (id INTEGER PRIMARY KEY, task_id TEXT NOT NULL, device_id TEXT NOT NULL, "
        "received_at BIGINT NOT NULL, event TEXT NOT NULL)",
        "CREATE INDEX transfer_diagnostics_task ON transfer_diagnostics(task_id)",
    };
}

// unfinishedTaskCount spells out the same four states in its SQL, and expireTasks lists the others
// it ends; a new state has to be considered in all three places.
bool isFinalTransferState(const QString& state)
{
    return state == QLatin1String("completed") || state == QLatin1String("cancelled")
        || state == QLatin1String("declined") || state == QLatin1String("expired");
}

// Gives a time later than the previous one even when the clock stood still or went back. With
// previous 1000 and now 1000 the result is 1000.001, and the next change in that second gives
// 1000.002; with now 1001 it is simply 1001.
double nextUpdated(double previous, qint64 now)
{
    // Millisecond steps keep the value exact enough in a double and in JSON.
    return std::max(double(now), std::round(previous * 1000.0 + 1.0) / 1000.0);
}

QJsonObject TransferDevice::record() const
{
    return QJsonObject {
        { "id", id },
        { "name", name },
        { "endpoints", endpoints },
        { "transfer_only", false },
        { "external", false },
    };
}

// The account ids of both sides stay out of the record. Secret, relay epoch and completion time
// appear only when set, so a reader must expect these keys to be missing.
QJsonObject TransferTask::record() const
{
    QJsonObject object {
        { "id", id },
        { "sender", sender },
        { "recipient", recipient },
        { "sender_name", senderName },
        { "recipient_name", recipientName },
        { "name", name },
        { "size", size },
        { "sha256", sha256 },
        { "state", state },
        { "transport_mode", transportMode },
        { "error", error },
        { "created", created },
        { "updated", updated },
        { "uploaded", uploaded },
        { "received", received },
    };
    if (!secret.isEmpty())
        object.insert("secret", secret);
    if (!relayEpoch.isEmpty())
        object.insert("relay_epoch", relayEpoch);
    // Zero stands for a task that has not completed, as the column cannot be NULL.
    if (completedAt > 0)
        object.insert("completed_at", completedAt);
    return object;
}

bool TransferTasks::hasDevice(qint64 userId, const QString& deviceId)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM transfer_devices WHERE user_id = ? AND id = ?", { userId, deviceId });
    return m_store.exec(query) && query.next();
}

// Updates first and inserts only when no row matched, so a repeated heartbeat refreshes its row
// instead of failing on the key.
bool TransferTasks::saveDevice(const TransferDevice& device)
{
    const QString endpoints = QString::fromUtf8(QJsonDocument(device.endpoints).toJson(QJsonDocument::Compact));
    QSqlQuery update = m_store.prepare("UPDATE transfer_devices SET name = ?, endpoints = ?, last_seen = ? "
                                       "WHERE id = ? AND user_id = ?",
                                       { notNullText(device.name), endpoints, device.lastSeen, device.id, device.userId });
    if (!m_store.exec(update))
        return false;
    // Both databases count matched rows, so a heartbeat that changes nothing still counts as one
    // and does not fall through to the insert.
    if (update.numRowsAffected() > 0)
        return true;
    return m_store.exec("INSERT INTO transfer_devices (id, user_id, name, endpoints, last_seen) VALUES (?, ?, ?, ?, ?)",
                        { device.id, device.userId, notNullText(device.name), endpoints, device.lastSeen });
}

// The bound is inclusive, and the id settles ties so that the order stays the same between calls.
// A failed query gives an empty list.
QList<TransferDevice> TransferTasks::devices(qint64 userId, qint64 seenSince)
{
    QList<TransferDevice> list;
    QSqlQuery query = m_store.prepare("SELECT id, user_id, name, endpoints, last_seen FROM transfer_devices "
                                      "WHERE user_id = ? AND last_seen >= ? ORDER BY last_seen DESC, id",
                                      { userId, seenSince });
    if (!m_store.exec(query))
        return list;
    while (query.next())
        list.append(readDevice(query));
    return list;
}

// Counts every device of the user however long ago it was seen, unlike devices().
int TransferTasks::deviceCount(qint64 userId)
{
    QSqlQuery query = m_store.prepare("SELECT COUNT(*) FROM transfer_devices WHERE user_id = ?", { userId });
    return m_store.exec(query) && query.next() ? query.value(0).toInt() : 0;
}

// Drops one device per call, the longest unseen other than the one to keep: with A seen at 10, B
// at 20 and C at 30, keeping A removes B. False also when the user has no other device.
bool TransferTasks::forgetOldestDevice(qint64 userId, const QString& keep)
{
    QSqlQuery query = m_store.prepare("SELECT id FROM transfer_devices WHERE user_id = ? AND id <> ? "
                                      "ORDER BY last_seen, id LIMIT 1",
                                      { userId, keep });
    if (!m_store.exec(query) || !query.next())
        return false;
    return m_store.exec("DELETE FROM transfer_devices WHERE user_id = ? AND id = ?", { userId, query.value(0).toString() });
}

// Values are bound by position, so columns, placeholders and values must stay in step. QtSql binds
// a null QString as NULL, which these columns refuse, hence notNullText for texts that may be
// unset; ids, state and transport mode must be set by the caller. The device names are not stored,
// they come from the joins on reading.
bool TransferTasks::insertTask(const TransferTask& task)
{
    return m_store.exec(
        "INSERT INTO transfer_tasks (id, sender, recipient, sender_user, recipient_user, name, size, sha256, secret, "
        "state, transport_mode, relay_epoch, error, created, updated, completed_at, uploaded, received) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        { task.id, task.sender, task.recipient, task.senderUser, task.recipientUser, notNullText(task.name), task.size,
          notNullText(task.sha256), notNullText(task.secret), task.state, task.transportMode, notNullText(task.relayEpoch),
          notNullText(task.error), task.created, task.updated, task.completedAt, task.uploaded, task.received });
}

std::optional<TransferTask> TransferTasks::task(const QString& id)
{
    // Only the two constants are put into the text; the id is bound.
    QSqlQuery query = m_store.prepare(QStringLiteral("SELECT %1%2 WHERE t.id = ?")
                                          .arg(QLatin1String(TaskColumns), QLatin1String(TaskJoins)),
                                      { id });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readTask(query);
}

// Matches the device on either side, each time with its user, so another account's tasks under the
// same device id stay out. The limit keeps the most recently changed.
QList<TransferTask> TransferTasks::tasksOfDevice(qint64 userId, const QString& deviceId, int limit)
{
    QList<TransferTask> list;
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1%2 WHERE (t.sender = ? AND t.sender_user = ?) OR (t.recipient = ? AND t.recipient_user = ?) "
                       "ORDER BY t.updated DESC, t.id LIMIT ?")
            .arg(QLatin1String(TaskColumns), QLatin1String(TaskJoins)),
        { deviceId, userId, deviceId, userId, limit });
    if (!m_store.exec(query))
        return list;
    while (query.next())
        list.append(readTask(query));
    return list;
}

// Counts only what the user sends; incoming tasks do not add to it.
int TransferTasks::unfinishedTaskCount(qint64 userId)
{
    QSqlQuery query = m_store.prepare("SELECT COUNT(*) FROM transfer_tasks WHERE sender_user = ? AND state NOT IN "
                                      "('completed', 'cancelled', 'declined', 'expired')",
                                      { userId });
    return m_store.exec(query) && query.next() ? query.value(0).toInt() : 0;
}

// Writes all eight changing columns from the given task, so start from a task just read or older
// values overwrite newer ones. The time is stored as given, and parties, name, size, hash and
// transport mode stay as inserted.
bool TransferTasks::updateTask(const TransferTask& task)
{
    return m_store.exec("UPDATE transfer_tasks SET secret = ?, state = ?, relay_epoch = ?, error = ?, updated = ?, "
                        "completed_at = ?, uploaded = ?, received = ? WHERE id = ?",
                        { notNullText(task.secret), task.state, notNullText(task.relayEpoch), notNullText(task.error), task.updated,
                          task.completedAt, task.uploaded, task.received, task.id });
}

// Waiting tasks age from their creation, running ones from their last change. With now 1000 and
// maxAge 100, an offer created at 899 expires and one from 900 stays, as does an accepted task
// created at 500 but changed at 950.
bool TransferTasks::expireTasks(qint64 now, qint64 maxAge)
{
    // Row by row, so that every expired task's "updated" moves past its last change.
    QSqlQuery query = m_store.prepare(
        "SELECT id, updated FROM transfer_tasks WHERE (state IN ('offered', 'staged') AND created < ?) "
        "OR (state IN ('accepted', 'relay_requested', 'cloud_requested', 'cloud_ready') AND updated < ?)",
        { now - maxAge, double(now - maxAge) });
    if (!m_store.exec(query))
        return false;
    // Collected first, so that no row is updated while the SELECT is still being read.
    QList<std::pair<QString, double>> due;
    while (query.next())
        due.append({ query.value(0).toString(), query.value(1).toDouble() });
    // A failure stops here with the earlier rows already expired; the remaining ones still match
    // the query on the next call.
    for (const auto& [id, updated] : due) {
        if (!m_store.exec("UPDATE transfer_tasks SET state = 'expired', secret = '', updated = ? WHERE id = ?",
                          { nextUpdated(updated, now), id }))
            return false;
    }
    return true;
}

// The cap is per task, shared by all devices that report on it. With a cap of 100, 98 stored and 5
// events given, the first two are kept and 2 is returned.
int TransferTasks::addDiagnostics(const QString& taskId, const QString& deviceId, qint64 now,
                                  const QStringList& events, int cap)
{
    QSqlQuery count = m_store.prepare("SELECT COUNT(*) FROM transfer_diagnostics WHERE task_id = ?", { taskId });
    if (!m_store.exec(count) || !count.next())
        return 0;
    // Never below zero, also when the task already holds more than the cap given now.
    const int room = std::max(0, cap - count.value(0).toInt());
    int kept = 0;
    for (const QString& event : events) {
        if (kept >= room)
            break;
        if (!m_store.exec("INSERT INTO transfer_diagnostics (task_id, device_id, received_at, event) VALUES (?, ?, ?, ?)",
                          { taskId, deviceId, now, event }))
            break;
        ++kept;
    }
    // Counts the rows really stored, so it is lower than the number given both when the cap was
    // reached and when an insert failed.
    return kept;
}

// An object whose expiry equals now already counts as gone.
bool TransferTasks::objectStored(const QString& bucket, const QString& key, qint64 now)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND expires_at > ?",
                                      { bucket, key, now });
    return m_store.exec(query) && query.next();
}

}  // namespace zoravi::service
