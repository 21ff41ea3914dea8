/*
 * Gives each transfer task a group id once and keeps the table in one JSON file per user and
 * device. update() drives it: it loads the table when user or device changed, notes which groups
 * are still open, assigns the new tasks, prunes and saves. New outgoing tasks to one computer
 * share a group only within a single pass, while incoming ones join the group their sender still
 * has open. An empty m_path means there is no valid user and device, and both update() and save()
 * then stop.
 */
#include "transfer/panel/batch_store.h"

#include "transfer/engine/transfer_protocol.h"
#include "transfer/payload/file.h"
#include "transfer/payload/state_store.h"

#include <QSet>
#include <QUuid>

#include <algorithm>

namespace zoravi::transfer {

namespace {

// The suffixes keep the two directions apart, so files sent to a computer and files received from
// it never share a key.
const QString sendSuffix = QStringLiteral(":send");
const QString receiveSuffix = QStringLiteral(":receive");

bool isOutgoing(const QJsonObject& task)
{
    return task.value(QLatin1String("outgoing")).toBool();
}

QString newGroupId()
{
    // Id128 gives 32 hex digits without braces or hyphens. load() drops groups that isValidId()
    // rejects, so another format must pass that test too.
    return QUuid::createUuid().toString(QUuid::Id128);
}

}  // namespace

QString batchPeerKey(const QJsonObject& task)
{
    const bool outgoing = isOutgoing(task);
    const QString peer = task.value(outgoing ? QLatin1String("recipient") : QLatin1String("sender")).toString();
    if (!isValidId(peer))
        return {};
    return peer + (outgoing ? sendSuffix : receiveSuffix);
}

bool isTaskFinished(const QJsonObject& task)
{
    return isFinalState(task);
}

bool isTaskUnfinished(const QJsonObject& task)
{
    return !isTaskFinished(task);
}

bool isTaskEnded(const QJsonObject& task)
{
    return isTaskFinished(task) && task.value(QLatin1String("state")).toString() != QLatin1String("completed");
}

void BatchStore::load(qint64 userId, const QString& deviceId)
{
    m_userId = userId;
    m_deviceId = deviceId;
    m_groups = {};
    m_openGroups.clear();
    m_dirty = false;
    // Cleared before the checks, so an invalid user or device cannot leave the previous user's
    // file as the target of a save.
    m_path.clear();
    if (userId <= 0 || !isValidId(deviceId))
        return;
    m_path = stateFilePath(userId, QStringLiteral("batches-") + deviceId + QStringLiteral(".json"));
    const QJsonObject root = readJsonObjectFile(m_path, batchFileLimit);
    const QJsonValue version = root.value(QLatin1String("version"));
    // A missing or different version leaves the table empty, but m_path is already set, so the
    // next save replaces that file.
    if (!version.isDouble() || version.toDouble() != 1)
        return;
    const QJsonObject stored = root.value(QLatin1String("groups")).toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QString group = it.value().toString();
        if (isValidId(it.key()) && isValidId(group))
            m_groups.insert(it.key(), group);
    }
}

bool BatchStore::save()
{
    if (m_path.isEmpty())
        return false;
    return writeJsonObjectFile(m_path, QJsonObject { { QStringLiteral("version"), 1 }, { QStringLiteral("groups"), m_groups } });
}

QString BatchStore::groupOf(const QString& taskId) const
{
    return m_groups.value(taskId).toString();
}

void BatchStore::update(qint64 userId, const QString& deviceId, const QJsonArray& tasks)
{
    if (userId != m_userId || deviceId != m_deviceId)
        load(userId, deviceId);
    if (m_path.isEmpty())
        return;

    // Must follow load(), which clears the open groups; otherwise those of another user or device
    // could be handed on.
    const QHash<QString, QString> previousOpen = std::exchange(m_openGroups, {});

    // Tasks that take part: a valid id and a valid peer. The open groups of the previous pass are the fall-back
    // for incoming tasks, so a sender's group stays open for one update after its last task finished.
    QSet<QString> present;
    // Runs over the whole list before anything is assigned, so a new task listed ahead of an older
    // one still finds its sender's open group. If a key has several open groups, the last one
    // listed wins.
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        const QString key = batchPeerKey(task);
        if (!isValidId(id) || key.isEmpty())
            continue;
        present.insert(id);
        if (isTaskUnfinished(task) && m_groups.contains(id))
            m_openGroups.insert(key, m_groups.value(id).toString());
    }

    QHash<QString, QString> assigned;  // peer key -> group given to new tasks in this pass
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        // The second test also skips an id listed twice, since its first occurrence has been
        // entered by then.
        if (!present.contains(id) || m_groups.contains(id))
            continue;
        const QString key = batchPeerKey(task);
        // The group already given in this pass comes first and keeps new tasks together: two new
        // files for one computer share a fresh id, and a third that appears in the next pass gets
        // another.
        QString group = assigned.value(key);
        if (group.isEmpty() && !isOutgoing(task))
            group = m_openGroups.contains(key) ? m_openGroups.value(key) : previousOpen.value(key);
        if (group.isEmpty())
            group = newGroupId();
        assigned.insert(key, group);
        m_groups.insert(id, group);
        m_dirty = true;
    }

    // Rebuilt so that it includes the tasks just grouped. A key with nothing unfinished drops out
    // here, which ends the one extra pass its group stayed open.
    m_openGroups.clear();
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        const QString key = batchPeerKey(task);
        if (!key.isEmpty() && isTaskUnfinished(task) && m_groups.contains(id))
            m_openGroups.insert(key, m_groups.value(id).toString());
    }

    // With 2005 entries, the first five ids not in the list are removed and the walk stops.
    if (m_groups.size() > batchGroupLimit) {
        // QJsonObject keeps its keys sorted, so this walks the ids in ascending order.
        const QStringList ids = m_groups.keys();
        for (const QString& id : ids) {
            if (m_groups.size() <= batchGroupLimit)
                break;
            // Listed tasks keep their entry, because the next pass would otherwise put them in a
            // new group. The table can therefore stay above the limit when more than that many
            // tasks are listed.
            if (!present.contains(id)) {
                m_groups.remove(id);
                m_dirty = true;
            }
        }
    }

    if (m_dirty && save())
        m_dirty = false;
}

}  // namespace zoravi::transfer
