// The pairing actions of the transfer RPC endpoint: connection codes ("receive-code"), requests made with them
// ("connect-code", "connection-requests", "respond-connection"), the end of a pairing ("disconnect-peer") and the
// remarks kept for computers ("contact-profiles"). Each is made by a device of the bearer's user and answered as
// that device sees it.
#pragma once

#include "service/store/pairing.h"
#include "service/routes/transfer_actions.h"

#include <QJsonObject>
#include <QString>

namespace zoravi::service {

class PairingActions {
public:
    static constexpr int CodeLength = 7;
    static constexpr qint64 CodeSeconds = 600;
    // New codes per user and minute; failed code entries per user and ten minutes (short codes invite guessing).
    static constexpr int CodesPerMinute = 5;
    static constexpr int FailedCodesPerWindow = 10;
    static constexpr qint64 FailedCodeWindowSeconds = 600;
    // An unanswered request lapses after this long; an answered one is still listed this long, so that the side
    // that asked learns the outcome.
    static constexpr qint64 PendingRequestSeconds = 1800;
    static constexpr qint64 FinishedRequestSeconds = 600;
    static constexpr int MaxListedRequests = 50;
    // Per "contact-profiles" exchange, and the remarks one user may keep.
    static constexpr int MaxProfileItems = 20;
    static constexpr int MaxProfiles = 300;

    explicit PairingActions(Store& store) : m_pairing(store) {}

    static bool handles(const QString& action);

    // One pairing action of the bearer's user from device (a well-formed device id), at now.
    TransferReply call(qint64 userId, const QString& device, const QString& action, const QJsonObject& body, qint64 now);

private:
    TransferReply receiveCode(const DeviceKey& caller, qint64 now);
    TransferReply connectCode(const DeviceKey& caller, const QJsonObject& body, qint64 now);
    TransferReply connectionRequests(const DeviceKey& caller, qint64 now);
    TransferReply respondConnection(const DeviceKey& caller, const QJsonObject& body, qint64 now);
    TransferReply disconnectPeer(const DeviceKey& caller, const QJsonObject& body);
    TransferReply contactProfiles(const DeviceKey& caller, const QJsonObject& body, qint64 now);

    // A failed code entry counts towards the user's limit; answered with detail.
    TransferReply codeRefused(const DeviceKey& caller, qint64 now, RouteStatus status, const char* detail);
    // The request as the viewer's device sees it.
    QJsonObject record(const PairingRequest& request, const DeviceKey& viewer);

    Pairing m_pairing;
};

}  // namespace zoravi::service
