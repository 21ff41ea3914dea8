#include "transfer/panel/batch_tracker.h"

#include "transfer/panel/batch_store.h"
#include "transfer/panel/status_texts.h"

#include <QStringList>

#include <algorithm>
#include <iterator>

namespace zoravi::transfer {
namespace {

bool isWaitingOffer(const QJsonObject& task)
{
    return task.value(QLatin1String("state")).toString() == QLatin1String("offered")
        && task.value(QLatin1String("error")).toString().isEmpty();
}

}  // namespace

BatchStats BatchTracker::stats(qint64 userId, const QString& peerId, const QJsonArray& tasks)
{
    if (userId != m_userId) {
        m_userId = userId;
        m_batches.clear();
    }
    if (userId == 0 || peerId.isEmpty())
        return {};
    if (!m_batches.contains(peerId) && m_batches.size() >= maxComputers)
        m_batches.erase(m_batches.begin());
    PeerBatch& batch = m_batches[peerId];

    QHash<QString, QJsonObject> current;
    QSet<QString> unfinished;
    QSet<QString> fresh;
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        const QJsonValue peer =
            task.value(task.value(QLatin1String("outgoing")).toBool() ? QLatin1String("recipient")
                                                                       : QLatin1String("sender"));
        if (id.isEmpty() || !peer.isString() || peer.toString() != peerId)
            continue;
        current.insert(id, task);
        if (!isTaskFinished(task))
            unfinished.insert(id);
        if (!batch.known.contains(id))
            fresh.insert(id);
    }

    if (batch.started) {
        // A member not seen yet counts as unfinished: its batch is still under way. A file still waiting for
        // acceptance does not hold its batch open: it joins the next one rather than keeping finished files in it.
        const bool open = std::any_of(batch.members.cbegin(), batch.members.cend(), [&](const QString& id) {
            const auto found = current.constFind(id);
            const QJsonObject task = found != current.cend() ? *found : batch.snapshots.value(id);
            return isTaskUnfinished(task) && !isWaitingOffer(task);
        });
        if (!fresh.isEmpty() && !open) {
            batch.members.clear();
            batch.snapshots.clear();
            batch.endings.clear();
        }
        batch.members.unite(fresh);
        batch.members.unite(unfinished);
    } else {
        batch.members = unfinished;
        batch.started = !current.isEmpty();
    }

    // A cancelled, declined or expired task leaves its batch: it will not move any more, and its part-sent bytes
    // would hold the batch's figure below its end for good.
    for (auto it = batch.members.begin(); it != batch.members.end();) {
        const auto found = current.constFind(*it);
        if (found != current.cend() && isTaskEnded(*found)) {
            const QString reason = found->value(QLatin1String("error")).toString();
            if (!reason.isEmpty())
                batch.endings.insert(*it, reason);
            batch.snapshots.remove(*it);
            it = batch.members.erase(it);
        } else {
            ++it;
        }
    }

    // An ended file's reason follows its record: a passing local text of the moment it ended gives way to the one
    // the record settles on, and a file left without a reason leaves nothing to tell.
    for (auto it = batch.endings.begin(); it != batch.endings.end();) {
        const auto found = current.constFind(it.key());
        if (found != current.cend())
            it.value() = found->value(QLatin1String("error")).toString();
        it = it.value().isEmpty() ? batch.endings.erase(it) : std::next(it);
    }

    for (const QString& id : std::as_const(batch.members)) {
        const auto found = current.constFind(id);
        if (found == current.cend())
            continue;
        QJsonObject snapshot = *found;
        const QJsonObject previous = batch.snapshots.value(id);
        if (!previous.isEmpty()) {
            // The figure never goes back, also when a transfer restarts from an earlier offset.
            snapshot.insert(QStringLiteral("bytes"),
                            std::max(transferredBytes(snapshot), transferredBytes(previous)));
        }
        batch.snapshots.insert(id, snapshot);
    }

    batch.known = QSet<QString>(current.keyBegin(), current.keyEnd());

    // Counted in list order, so that the first interrupted task named is the same on every pass.
    BatchStats counts;
    QSet<QString> counted;
    for (const QJsonValue& value : tasks) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        const auto snapshot = batch.snapshots.constFind(id);
        if (snapshot != batch.snapshots.cend() && !counted.contains(id)) {
            counted.insert(id);
            counts.add(*snapshot);
        }
    }
    QStringList unlisted;
    for (auto it = batch.snapshots.cbegin(); it != batch.snapshots.cend(); ++it) {
        if (!counted.contains(it.key()))
            unlisted.append(it.key());
    }
    unlisted.sort();
    for (const QString& id : std::as_const(unlisted))
        counts.add(batch.snapshots.value(id));
    // The reason of the first ended file in list order, as the interruption.
    for (const QJsonValue& value : tasks) {
        const QString reason = batch.endings.value(value.toObject().value(QLatin1String("id")).toString());
        if (!reason.isEmpty()) {
            counts.ending = reason;
            break;
        }
    }
    return counts;
}

void BatchTracker::closeIfCompleted(const QString& peerId)
{
    const auto found = m_batches.find(peerId);
    if (found == m_batches.end())
        return;
    PeerBatch& batch = *found;
    for (const QString& id : std::as_const(batch.members)) {
        if (batch.snapshots.value(id).value(QLatin1String("state")).toString() != QLatin1String("completed"))
            return;
    }
    batch.members.clear();
    batch.snapshots.clear();
    batch.endings.clear();
}

bool BatchTracker::forget(const QString& taskId)
{
    bool held = false;
    for (PeerBatch& batch : m_batches) {
        if (batch.members.remove(taskId)) {
            batch.snapshots.remove(taskId);
            held = true;
        }
        if (batch.endings.remove(taskId))
            held = true;
    }
    return held;
}

const PeerBatch* BatchTracker::batch(const QString& peerId) const
{
    const auto found = m_batches.constFind(peerId);
    return found == m_batches.cend() ? nullptr : &*found;
}

}  // namespace zoravi::transfer
