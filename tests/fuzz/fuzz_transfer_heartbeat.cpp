// A heartbeat reply of the transfer service as the engine reads it: the device records with their capability tags
// and the task records merged into a held list, twice, so that records meet their own earlier copies.
#include "fuzz_driver.h"

#include "transfer/engine/transfer_protocol.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

using namespace zoravi;

namespace {

// Replies past 2 MiB are dropped before parsing, which bounds the cost of the walking merge; a
// reply of exactly this size still runs.
constexpr qsizetype MaxReplyBytes = 2097152;
constexpr qsizetype MaxTasks = 1000;

// Just the id, state and update time vary, so two samples with one id act as successive versions
// of the same task. The sender name carries tags, which gives the merge something to strip.
QJsonObject sampleTask(const char* id, const char* state, double updated)
{
    return { { "id", id },           { "sender", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
             { "recipient", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" },
             { "state", state },     { "name", "a.tif.zoravi-file-v1" },
             { "size", 10 },         { "updated", updated },
             { "created", 1000 },    { "relay_epoch", "e1" },
             { "sender_name", "pc [ZVR1] [ZVF1]" } };
}

// The merge as a walk of the list for every record: slow, plainly right, the model the indexed merge must match.
QStringList heartbeatReferenceMerge(QJsonArray& list, const QJsonArray& incoming, qsizetype maxCount)
{
    const auto relayRequested = [](const QJsonObject& task) {
        return task.value(QLatin1String("state")).toString() == QLatin1String("relay_requested");
    };
    // Collects the ids of tasks that were waiting for a relay both before and after, but under a
    // different epoch.
    QStringList attempts;
    for (const QJsonValue& value : incoming) {
        QJsonObject task = value.toObject();
        for (QLatin1String key : { QLatin1String("recipient_name"), QLatin1String("sender_name") }) {
            // The names are stripped before the record is stored, and a missing name stays
            // missing: an unconditional insert would add an empty one and make the two lists
            // differ.
            if (task.contains(key))
                task.insert(key, transfer::withoutTags(task.value(key).toString()));
        }
        // Ids are compared as JSON values, not as text, so the number 1 and the string "1" are
        // different tasks, while two records without an id match each other.
        const QJsonValue id = task.value(QLatin1String("id"));
        qsizetype found = -1;
        for (qsizetype i = 0; i < list.size() && found < 0; ++i) {
            if (list.at(i).toObject().value(QLatin1String("id")) == id)
                found = i;
        }
        // New records go to the front, so A then B gives B, A, and the trim below takes the
        // entries that have been in the list longest.
        if (found < 0) {
            list.prepend(task);
            continue;
        }
        const QJsonObject held = list.at(found).toObject();
        // An update time that is missing or not a number counts as 0. The comparison is strict: an
        // equally new record still replaces the held one.
        if (task.value(QLatin1String("updated")).toDouble(0) < held.value(QLatin1String("updated")).toDouble(0))
            continue;
        if (relayRequested(held) && relayRequested(task)
            && task.value(QLatin1String("relay_epoch")) != held.value(QLatin1String("relay_epoch")))
            attempts.append(id.toString());
        // Replacing in place keeps the record's position, so an update does not save an old task
        // from the trim.
        list.replace(found, task);
    }
    // Trimming waits until all records are in; doing it inside the loop could drop a task that a
    // later record of the same reply still updates.
    while (list.size() > maxCount)
        list.removeLast();
    return attempts;
}

}  // namespace

ZORAVI_FUZZ_TARGET(transfer_heartbeat)(const std::uint8_t* data, std::size_t size)
{
    if (size > std::size_t(MaxReplyBytes))
        return 0;
    // The input is wrapped without a copy, which works because parsing ends within this statement.
    // Bytes that are not a JSON object give an empty one, and the checks then run on empty arrays.
    const QJsonObject reply =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size))).object();
    for (const QJsonValue& device : reply.value(QLatin1String("devices")).toArray()) {
        const QJsonObject decoded = transfer::decodeDevice(device.toObject());
        if (!decoded.value(QLatin1String("folder_stream")).isBool())
            std::abort();
    }
    const QJsonArray tasks = reply.value(QLatin1String("tasks")).toArray();
    const qint64 serverTime = reply.value(QLatin1String("server_time")).toInteger();
    QJsonArray held;
    transfer::mergeTaskRecords(held, tasks, serverTime, MaxTasks);
    transfer::mergeTaskRecords(held, tasks, serverTime, MaxTasks);
    if (held.size() > MaxTasks)
        std::abort();
    // Without a server time nothing expires: the indexed merge gives what the walk gives, against a list small
    // enough for new records to push old ones out, and against itself merged once more.
    for (const qsizetype cap : { qsizetype(3), MaxTasks }) {
        QJsonArray indexed = held;
        QJsonArray walked = held;
        const QStringList attempts = transfer::mergeTaskRecords(indexed, tasks, 0, cap);
        // The left side must run first: it merges into walked, which the right side then compares
        // with indexed.
        if (attempts != heartbeatReferenceMerge(walked, tasks, cap) || indexed != walked)
            std::abort();
    }
    for (const QJsonValue& task : held) {
        const QJsonObject record = task.toObject();
        // Once a server time is known, an expired task must no longer hold its secret.
        if (serverTime != 0 && record.value(QLatin1String("state")).toString() == QLatin1String("expired")
            && record.contains(QLatin1String("secret")))
            std::abort();
        // The answer is dropped; the call just has to cope with whatever record the merge let
        // through.
        transfer::isFinalState(record);
    }
    return 0;
}

ZORAVI_FUZZ_SEEDS(transfer_heartbeat)
{
    // Task 1 comes as offered at time 1 and as relay_requested at time 2. In the second merge the
    // offered copy is older than the held one and is skipped, and the other has the same epoch, so
    // it counts as no new attempt.
    const QJsonObject first {
        { "server_time", 100000 },
        { "snapshot", "s1" },
        { "devices",
          QJsonArray { QJsonObject { { "id", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
                                     { "name", "studio [ZVR1] [ZVS1] [ZVF2] [ZVF1]" },
                                     { "endpoints", QJsonArray { QJsonObject { { "host", "10.0.0.2" }, { "port", 4 } } } } },
                       QJsonObject { { "id", "cccccccccccccccccccccccccccccccc" }, { "transfer_only", true } } } },
        { "tasks",
          QJsonArray { sampleTask("00000000000000000000000000000001", "offered", 1),
                       sampleTask("00000000000000000000000000000001", "relay_requested", 2),
                       sampleTask("00000000000000000000000000000002", "completed", 3) } },
    };
    // Cutting " [ZVR1]" out of the second seed's name would join the rest into another tag, "
    // [ZVF1]". Its tasks have numeric ids, and the update time "x" reads as 0.
    return { QJsonDocument(first).toJson(QJsonDocument::Compact),
             QByteArray(R"({"devices":[{"name":" [ZV [ZVR1]F1]"}],"tasks":[{"id":1},{"id":1,"updated":"x"}]})") };
}
