// A body of the service's transfer RPC endpoint as the route hands it to the transfer actions, for a signed-in
// user with two computers beside another user's computer: every answer is a well-formed envelope, no answer
// carries a task that the calling computer is not a side of, and nothing of the other account is ever listed.
#include "fuzz_driver.h"

#include "service/base/service_config.h"
#include "service/store/store.h"
#include "service/routes/transfer_actions.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>
#include <memory>

using namespace zoravi;

namespace {

const QString DeviceA = QString(32, QLatin1Char('a'));
const QString DeviceB = QString(32, QLatin1Char('b'));
const QString DeviceC = QString(32, QLatin1Char('c'));
const QString Task = QString(32, QLatin1Char('1'));

QByteArray beat(const QString& device)
{
    return fuzz::compact({ { "action", "heartbeat" },
                           { "device", device },
                           { "name", "电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]" },
                           { "endpoints", QJsonArray { QJsonObject { { "host", "192.168.0.2" }, { "port", 45000 } } } },
                           { "snapshot", "" } });
}

struct Service {
    service::ServiceConfig config;
    service::Store store;
    std::unique_ptr<service::TransferActions> actions;

    Service()
    {
        config.now = [] { return qint64(1'750'000'000); };
        // A file of the run's own: the store takes its name as a path, and a ":memory:" file in the working folder
        // belonged to whoever ran first.
        if (!store.openSqlite(zoravi::fuzz::scratchPath(QStringLiteral("transfer-rpc.sqlite"))))
            std::abort();
        for (int user : { 1, 2 }) {
            if (!store.exec("INSERT INTO users (id, username, password_hash, created_at) VALUES (?, ?, 'x', 0)",
                            { user, QStringLiteral("user%1").arg(user) }))
                std::abort();
        }
        actions = std::make_unique<service::TransferActions>(store, config, nullptr);
        if (actions->call(1, beat(DeviceA)).status != service::RouteStatus::Ok
            || actions->call(1, beat(DeviceB)).status != service::RouteStatus::Ok
            || actions->call(2, beat(DeviceC)).status != service::RouteStatus::Ok)
            std::abort();
    }
};

void checkSide(const QJsonValue& task, const QString& device)
{
    const QJsonObject record = task.toObject();
    if (record.value("sender").toString() != device && record.value("recipient").toString() != device)
        std::abort();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(transfer_rpc)
{
    return {
        beat(DeviceA),
        fuzz::compact({ { "action", "offer" }, { "device", DeviceA }, { "id", Task }, { "name", "花型.tif" },
                        { "size", 1024 }, { "sha256", QString(64, u'e') }, { "recipient", DeviceB },
                        { "transport_mode", "auto" } }),
        fuzz::compact({ { "action", "accept" }, { "device", DeviceB }, { "id", Task } }),
        fuzz::compact({ { "action", "progress" }, { "device", DeviceA }, { "id", Task }, { "bytes", 512 } }),
        fuzz::compact({ { "action", "relay-request" }, { "device", DeviceB }, { "id", Task } }),
        fuzz::compact({ { "action", "fallback" }, { "device", DeviceB }, { "id", Task } }),
        fuzz::compact({ { "action", "diagnostics-report" }, { "device", DeviceA }, { "id", Task },
                        { "events", QJsonArray { QJsonObject { { "stage", "offer" }, { "client_time_ms", 1 } } } } }),
        fuzz::compact({ { "action", "cancel" }, { "device", DeviceA }, { "id", Task } }),
        fuzz::compact({ { "action", "receive-code" }, { "device", DeviceA }, { "profiles_v1", true } }),
        fuzz::compact({ { "action", "connect-code" }, { "device", DeviceB }, { "code", "ABCDEFG" },
                        { "approval_v1", true }, { "request_id", Task } }),
        fuzz::compact({ { "action", "connection-requests" }, { "device", DeviceA } }),
        fuzz::compact({ { "action", "respond-connection" }, { "device", DeviceA }, { "request_id", Task },
                        { "accept", true }, { "remark", "样品间" } }),
        fuzz::compact({ { "action", "disconnect-peer" }, { "device", DeviceA }, { "peer", DeviceB } }),
        fuzz::compact({ { "action", "contact-profiles" }, { "device", DeviceA },
                        { "imports", QJsonArray { QJsonObject { { "id", DeviceB }, { "label", "二号机" } } } },
                        { "updates", QJsonArray() }, { "self_label", "设计室" }, { "machine_name", "design" } }),
    };
}

ZORAVI_FUZZ_TARGET(transfer_rpc)(const std::uint8_t* data, std::size_t size)
{
    // Never destroyed: the database connection must not outlive the application object at exit.
    static Service* const service = new Service;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const service::TransferReply reply = service->actions->call(1, body);
    const bool success = reply.body.value("success").toBool(false);
    if ((reply.status == service::RouteStatus::Ok) != success)
        std::abort();
    if (!success) {
        // Only an action the service does not offer goes without a reason.
        if (reply.body.value("detail").toString().isEmpty() && reply.status != service::RouteStatus::NotFound)
            std::abort();
        return 0;
    }
    const QJsonObject answer = reply.body.value("data").toObject();
    const QString device = QJsonDocument::fromJson(body).object().value("device").toString();
    if (answer.contains("task"))
        checkSide(answer.value("task"), device);
    for (const QJsonValue& task : answer.value("tasks").toArray())
        checkSide(task, device);
    // Only the first user calls here, so it can never pair with the other account: nothing of it shows (the first
    // user may announce the same computer id as its own, which is then a device of its own).
    for (const QJsonValue& known : answer.value("devices").toArray()) {
        if (known.toObject().value("external").toBool())
            std::abort();
    }
    for (const QJsonValue& request : answer.value("requests").toArray()) {
        if (request.toObject().value("peer").toObject().value("external").toBool())
            std::abort();
    }
    return 0;
}
