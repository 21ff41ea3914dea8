// The pairing state of the transfer service in its store: connection codes of computers, the requests made with
// them, the links between paired computers (also of different accounts), the rate counters that slow code
// guessing, and the remarks users keep for computers. Computers are named by (user, device id) throughout, so that
// one computer used by two accounts is two devices here. SQL with bound values only.
#pragma once

#include "service/store/store.h"
#include "service/store/transfer_tasks.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace zoravi::service {

// The statements of the pairing tables, one migration of the store; it also re-keys the transfer devices by user
// and device id.
QStringList pairingSchema();

struct DeviceKey {
    qint64 userId = 0;
    QString id;

    bool operator==(const DeviceKey&) const = default;
};

struct PairingCode {
    DeviceKey owner;
    qint64 expiresAt = 0;
    qint64 usedAt = 0;  // 0 while unused
};

struct PairingRequest {
    QString id;
    DeviceKey source;  // the computer that typed the code
    DeviceKey target;  // the computer whose code it was
    QString state;     // "pending", "approved" or "rejected"
    qint64 created = 0;
    qint64 updated = 0;
};

struct ContactProfile {
    QString profileId;
    QString deviceId;
    QString name;
    QString label;
    bool hidden = false;
};

class Pairing {
public:
    explicit Pairing(Store& store) : m_store(store) {}

    // Codes, kept as the SHA-256 of their normalised text. A device holds at most one; a new one replaces it.
    // False also when the code is taken (the caller draws another).
    bool replaceCode(const DeviceKey& owner, const QString& code, qint64 now, qint64 expiresAt);
    std::optional<PairingCode> code(const QString& code);
    // Drops codes that ended long ago, so that their texts can be drawn again.
    bool purgeCodes(qint64 before);

    // Requests. Creating one marks the code used in the same transaction.
    bool createRequest(const PairingRequest& request, const QString& usedCode, qint64 now);
    std::optional<PairingRequest> request(const QString& id);
    bool requestExists(const QString& id);
    // The device's requests (either side): pending ones created at or after pendingSince, finished ones changed
    // at or after finishedSince, the newest first.
    QList<PairingRequest> requestsOf(const DeviceKey& device, qint64 pendingSince, qint64 finishedSince, int limit);
    // Answers a pending request; an approval links the two computers in the same transaction.
    bool finishRequest(const PairingRequest& request, bool approve, qint64 now);

    // Links between paired computers, kept in both directions.
    bool isLinked(const DeviceKey& device, const QString& peerId);
    // Ends every link between the device and the computer(s) with the peer's id; returns how many ended.
    int unlink(const DeviceKey& device, const QString& peerId);
    // The devices of other accounts linked with the device and seen at or after seenSince.
    QList<TransferDevice> linkedDevices(const DeviceKey& device, qint64 seenSince);
    // The account of the linked computer with the peer's id (the most recently seen when two accounts share one).
    std::optional<qint64> linkedUser(const DeviceKey& device, const QString& peerId);

    // Whether the user announced the device (a heartbeat), and its name as announced.
    bool hasDevice(const DeviceKey& device);
    QString deviceName(const DeviceKey& device);

    // Events counted for rate limits: one row per event, those at or before `after` no longer counted and dropped on
    // the way.
    int countEvents(qint64 userId, const QString& kind, qint64 after);
    bool addEvent(qint64 userId, const QString& kind, qint64 now, qint64 after);

    // The remark a device carries for others ("self label"), and the remarks a user keeps for computers.
    QString selfLabel(const DeviceKey& device);
    bool setSelfLabel(const DeviceKey& device, const QString& label, const QString& machineName, qint64 now);
    QList<ContactProfile> profiles(qint64 userId, int limit);
    std::optional<ContactProfile> profile(qint64 userId, const QString& deviceId);
    // Adds the profile (a fresh profile id) or changes name, label and hidden of the existing one.
    bool saveProfile(qint64 userId, const ContactProfile& profile, qint64 now);

    QString error() const { return m_store.error(); }

private:
    Store& m_store;
};

}  // namespace zoravi::service
