// A heartbeat reply of the transfer service as the engine reads it: the device records with their capability tags
// and the task records merged into a held list, twice, so that records meet their own earlier copies.
#include "fuzz_driver.h"

#include "transfer/engine/transfer_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

using namespace zoravi;

namespace {

constexpr qsizetype MaxReplyBytes = 2097152;
constexpr qsizetype MaxTasks = 1000;

QJsonObject sampleTask(const char* id, const char* state, double updated)
{
    return { { "id", id },           { "sender", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
             { "recipient", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" },
             { "state", state },     { "name", "a.tif.zoravi-file-v1" },
             { "size", 10 },         { "updated", updated },
             { "created", 1000 },    { "relay_epoch", "e1" },
             { "sender_name", "pc [ZVR1] [ZVF1]" } };
}

}  // namespace

ZORAVI_FUZZ_TARGET(transfer_heartbeat)(const std::uint8_t* data, std::size_t size)
{
    if (size > std::size_t(MaxReplyBytes))
        return 0;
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
    for (const QJsonValue& task : held) {
        const QJsonObject record = task.toObject();
        if (serverTime != 0 && record.value(QLatin1String("state")).toString() == QLatin1String("expired")
            && record.contains(QLatin1String("secret")))
            std::abort();
        transfer::isFinalState(record);
    }
    return 0;
}

ZORAVI_FUZZ_SEEDS(transfer_heartbeat)
{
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
    return { QJsonDocument(first).toJson(QJsonDocument::Compact),
             QByteArray(R"({"devices":[{"name":" [ZV [ZVR1]F1]"}],"tasks":[{"id":1},{"id":1,"updated":"x"}]})") };
}
