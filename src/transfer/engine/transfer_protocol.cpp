#include "transfer/engine/transfer_protocol.h"

#include <QHash>
#include <QJsonValue>
#include <QList>

namespace zoravi::transfer {
namespace {

constexpr qint64 ExpirySeconds = 86400;

bool isRelayRequested(const QJsonObject& task)
{
    return task.value(QLatin1String("state")).toString() == QLatin1String("relay_requested");
}

// Only tasks nobody has started on lapse here; a task that runs or can resume is left to the service, which
// reports "expired" itself when it gives up on it.
bool mayExpireLocally(const QJsonObject& task)
{
    const QString state = task.value(QLatin1String("state")).toString();
    return state == QLatin1String("offered") || state == QLatin1String("staged");
}

}  // namespace

bool isFinalState(const QJsonObject& task)
{
    const QJsonValue state = task.value(QLatin1String("state"));
    if (!state.isString())
        return false;
    const QString text = state.toString();
    return text == QLatin1String("completed") || text == QLatin1String("cancelled")
        || text == QLatin1String("declined") || text == QLatin1String("expired");
}

QJsonObject decodeDevice(QJsonObject device)
{
    const PeerCapabilities peer = readPeerName(device.value(QLatin1String("name")).toString());
    device.insert(QLatin1String("folder_stream"), peer.folderStream);
    device.insert(QLatin1String("folder_stream2"), peer.folderStream2);
    device.insert(QLatin1String("file_stream"), peer.fileStream);
    device.insert(QLatin1String("reverse_direct"), peer.reverseDirect);
    device.insert(QLatin1String("name"), peer.name);
    return device;
}

QStringList mergeTaskRecords(QJsonArray& list, const QJsonArray& incoming, qint64 serverTime, qsizetype maxCount)
{
    QStringList newRelayAttempts;
    // Each id found through an index rather than a walk of the list (a heartbeat lists hundreds of tasks against up
    // to a thousand held): a held record at its first place in the list (>= 0), a new one as -1 - its place among
    // the new records, which go in front together at the end.
    QHash<QJsonValue, qsizetype> places;
    places.reserve(list.size() + incoming.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonValue id = list.at(i).toObject().value(QLatin1String("id"));
        if (!places.contains(id))
            places.insert(id, i);
    }
    QList<QJsonObject> added;
    for (const QJsonValue& value : incoming) {
        QJsonObject task = value.toObject();
        for (QLatin1String key : { QLatin1String("recipient_name"), QLatin1String("sender_name") }) {
            if (task.contains(key))
                task.insert(key, withoutTags(task.value(key).toString()));
        }
        const QJsonValue id = task.value(QLatin1String("id"));
        const auto found = places.constFind(id);
        if (found == places.constEnd()) {
            places.insert(id, -1 - added.size());
            added.append(task);
            continue;
        }
        const qsizetype place = *found;
        const QJsonObject held = place >= 0 ? list.at(place).toObject() : added.at(-1 - place);
        if (task.value(QLatin1String("updated")).toDouble(0) < held.value(QLatin1String("updated")).toDouble(0))
            continue;
        if (isRelayRequested(held) && isRelayRequested(task)
            && task.value(QLatin1String("relay_epoch")) != held.value(QLatin1String("relay_epoch")))
            newRelayAttempts.append(id.toString());
        if (place >= 0)
            list.replace(place, task);
        else
            added[-1 - place] = task;
    }
    if (!added.isEmpty()) {
        QJsonArray merged;
        for (qsizetype i = added.size() - 1; i >= 0 && merged.size() < maxCount; --i)
            merged.append(added.at(i));
        for (qsizetype i = 0; i < list.size() && merged.size() < maxCount; ++i)
            merged.append(list.at(i));
        list = merged;
    }
    while (list.size() > maxCount)
        list.removeLast();

    if (serverTime == 0)
        return newRelayAttempts;
    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject task = list.at(i).toObject();
        const qint64 created = task.value(QLatin1String("created")).toInteger();
        if (created == 0 || serverTime <= created + ExpirySeconds || !mayExpireLocally(task))
            continue;
        task.insert(QLatin1String("state"), QStringLiteral("expired"));
        task.remove(QLatin1String("secret"));
        list.replace(i, task);
    }
    return newRelayAttempts;
}

}  // namespace zoravi::transfer
