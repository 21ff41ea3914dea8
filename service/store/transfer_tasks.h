// The transfer devices and tasks of every account in the service's store. A device is a device id under the user
// that announced it (one computer used by two accounts is two devices); a task names its sending and receiving
// device with their users and carries the per-task secret until it ends. SQL with bound values only.
#pragma once

#include "service/store/store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace zoravi::service {

// The statements of the transfer tables, one migration of the store.
QStringList transferSchema();

// "completed", "cancelled", "declined" and "expired", compared exactly.
bool isFinalTransferState(const QString& state);

struct TransferDevice {
    QString id;
    qint64 userId = 0;
    QString name;          // as the device sent it, capability tags included
    QJsonArray endpoints;  // {"host", "port"} objects already checked
    qint64 lastSeen = 0;

    QJsonObject record() const;
};

struct TransferTask {
    QString id;
    QString sender;
    QString recipient;
    qint64 senderUser = 0;
    qint64 recipientUser = 0;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString secret;  // base64url; empty once the task has ended
    QString state;
    QString transportMode;
    QString relayEpoch;
    QString error;
    qint64 created = 0;
    double updated = 0;
    double completedAt = 0;  // 0 while not completed
    qint64 uploaded = 0;
    qint64 received = 0;
    // Filled by reads from the devices' current names.
    QString senderName;
    QString recipientName;

    // The record both sides read.
    QJsonObject record() const;
};

class TransferTasks {
public:
    // How many tasks one heartbeat lists at most, newest change first.
    static constexpr int MaxListedTasks = 500;

    explicit TransferTasks(Store& store) : m_store(store) {}

    // Whether the user announced the device.
    bool hasDevice(qint64 userId, const QString& deviceId);
    // Inserts or updates the user's device.
    bool saveDevice(const TransferDevice& device);
    // The user's devices seen at or after seenSince, the most recently seen first.
    QList<TransferDevice> devices(qint64 userId, qint64 seenSince);
    int deviceCount(qint64 userId);
    // Forgets the user's device seen longest ago, except keep (the device being registered).
    bool forgetOldestDevice(qint64 userId, const QString& keep);

    bool insertTask(const TransferTask& task);
    std::optional<TransferTask> task(const QString& id);
    // Tasks in which the user's device sends or receives, the most recently changed first.
    QList<TransferTask> tasksOfDevice(qint64 userId, const QString& deviceId, int limit = MaxListedTasks);
    int unfinishedTaskCount(qint64 userId);
    // Writes the changing fields of an existing task (state, secret, epoch, error, times, byte counts).
    bool updateTask(const TransferTask& task);
    // Ends unfinished tasks that waited too long: offered ones created more than maxAge seconds before now, running
    // ones unchanged for more than maxAge seconds. Their secret is dropped.
    bool expireTasks(qint64 now, qint64 maxAge);

    // Keeps diagnostic events of a task up to cap rows per task; returns how many were kept.
    int addDiagnostics(const QString& taskId, const QString& deviceId, qint64 now, const QStringList& events, int cap);

    // Whether the object store holds a finished, unexpired object under bucket and key.
    bool objectStored(const QString& bucket, const QString& key, qint64 now);

    QString error() const { return m_store.error(); }

private:
    Store& m_store;
};

// The "updated" time of a change made at now: never before the previous value, so that a later change always
// compares newer on the clients.
double nextUpdated(double previous, qint64 now);

}  // namespace zoravi::service
