// Reverse-direct links of the peer server on both computers. Receiving: the reverse slots where receive runs wait
// for a sender to dial in, fed with every incoming opening that names their task. Sending: the sender runs on a
// pool of two threads, one per task at a time, spaced out after each run. A run that delivered is no proof that
// the receiver saved the payload: the task's state at the service decides, through the reverse flag of sync.
#pragma once

#include "transfer/link/nonce_ledger.h"
#include "transfer/link/reverse_slot.h"
#include "transfer/payload/file.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <memory>

class QTcpSocket;

namespace zoravi::transfer {

struct ReverseLimits {
    int retryIntervalMs = 2000;  // after a sender run ended, before the next for its task
    int dialWindowMs = 6000;     // of each sender run
};

class ReverseTransport : public QObject {
    Q_OBJECT

public:
    static constexpr int maxSlots = 2;
    static constexpr int maxRuns = 2;

    explicit ReverseTransport(QObject* parent = nullptr, ReverseLimits limits = {});
    ~ReverseTransport() override;

    // Receiving side, GUI thread: a new slot for the task (replacing an earlier one), or null when the File has no
    // valid id or key, or two live slots exist.
    std::shared_ptr<ReverseSlot> expect(const File& file, const CancelFlag& cancel);

    // Serve thread: true when the opening names a task with a slot; the slot then took the socket or the caller
    // closes it. False: the opening is a data request.
    bool accept(std::unique_ptr<QTcpSocket>& socket, const QByteArray& opening);

    // Sending side, GUI thread: starts a sender run towards the receiver's endpoints unless one is active, two runs
    // are active or the task's retry time has not come. reverse false stops the task.
    void sync(const File& file, const QJsonArray& endpoints, bool reverse, bool localOnly);
    void cancel(const QString& id);
    void cancelAll();

    // A sender run of the task is active or still finishing.
    bool isSending(const QString& id) const { return m_running.contains(id); }

signals:
    void progress(const QString& id, qint64 bytes);
    void diagnostic(const QString& id, const QJsonObject& event);
    // A sender run ended with a final failure (its source changed).
    void servedForGood(const QString& id);

private:
    void forwardProgress(const QString& id, qint64 generation, const CancelFlag& flag, qint64 bytes);
    void forwardDiagnostic(const QString& id, qint64 generation, const CancelFlag& flag, const QJsonObject& event);
    void runEnded(const QString& id, qint64 generation, const CancelFlag& flag);

    const ReverseLimits m_limits;
    QMutex m_mutex;
    QHash<QString, std::shared_ptr<ReverseSlot>> m_reverseSlots;
    QHash<QString, std::shared_ptr<NonceLedger>> m_helloNonces;  // outlive the slots of a task, under m_mutex
    QHash<QString, CancelFlag> m_running;
    QHash<QString, qint64> m_retryAfter;
    QThreadPool m_pool;
    qint64 m_generation = 0;
};

}  // namespace zoravi::transfer
