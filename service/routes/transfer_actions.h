// The actions of the transfer RPC endpoint: one JSON body naming an "action" and the calling "device", checked
// against the bearer's user, the device's owner and the task's two sides, answered with a status and a JSON body.
// Kept apart from the HTTP route so that the fuzz target reaches the same code with the same limits.
#pragma once

#include "service/store/transfer_tasks.h"

#include "service/http/http_router.h"
#include <QJsonObject>

#include <memory>

class QObject;

namespace zoravi::service {

struct ServiceConfig;
class Pairing;
class PairingActions;

struct TransferReply {
    RouteStatus status = RouteStatus::Ok;
    QJsonObject body;
};

// The RPC's answers: status with {"success": false, "detail": detail}, and 200 with {"success": true, "data": data}.
TransferReply transferRefusal(RouteStatus status, const char* detail);
TransferReply transferAnswer(const QJsonObject& data);
// The answer to a call the store failed under.
TransferReply transferStoreFailed();

class TransferActions {
public:
    // Transfer calls carry ids and small arguments; file bytes never travel through this endpoint.
    static constexpr qsizetype MaxBodyBytes = 256 * 1024;
    // A device is listed as online while its last heartbeat is at most this old.
    static constexpr qint64 DeviceOnlineSeconds = 60;
    // An offered task not taken up, or a running one without any change, ends as "expired" after this long.
    static constexpr qint64 TaskMaxAgeSeconds = 86400;
    static constexpr int MaxDevicesPerUser = 64;
    static constexpr int MaxEndpoints = 32;
    static constexpr int MaxUnfinishedTasks = 1000;
    static constexpr int MaxDiagnosticsPerTask = 512;

    // serviceContext holds the relay and the object store (nullptr: their grants are unavailable).
    TransferActions(Store& store, const ServiceConfig& config, QObject* serviceContext);
    ~TransferActions();

    // One request of the user the bearer token speaks for. An action the service does not offer is answered 404
    // without a "detail".
    TransferReply call(qint64 userId, const QByteArray& body);

private:
    struct Request;
    enum class Side { Sender, Recipient };

    TransferReply heartbeat(const Request& request);
    TransferReply offer(const Request& request);
    TransferReply taskAction(const Request& request);

    TransferReply changeState(const Request& request, TransferTask& task, Side side);
    TransferReply progress(const Request& request, TransferTask& task, Side side);
    TransferReply relayGrant(const Request& request, TransferTask& task, Side side);
    TransferReply uploadGrant(const Request& request, TransferTask& task);
    TransferReply ready(TransferTask& task);
    TransferReply downloadGrant(const Request& request, TransferTask& task);
    TransferReply diagnostics(const Request& request, TransferTask& task);

    // Stores the task with a fresh "updated" and answers with it.
    TransferReply saved(TransferTask& task, QJsonObject data = {});

    TransferTasks m_tasks;
    std::unique_ptr<Pairing> m_links;
    std::unique_ptr<PairingActions> m_pairing;
    const ServiceConfig& m_config;
    QObject* m_serviceContext;
};

}  // namespace zoravi::service
