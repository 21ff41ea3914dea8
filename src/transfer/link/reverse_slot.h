// Where a receive run waits for the sender to dial in: the peer server parks a connection whose reverse hello is
// valid for the task, and the run's connection attempt takes it, answers with its resume offset and checks the
// sender's ready message before reading frames from it.
#pragma once

#include "transfer/link/nonce_ledger.h"
#include "transfer/payload/file.h"

#include <QByteArray>
#include <QMutex>
#include <QTcpSocket>

#include <memory>

namespace zoravi::transfer {

inline constexpr int reverseHandshakeIdleMs = 3000;

class ReverseSlot {
public:
    // Hello nonces already used for the task are refused (a recorded hello cannot take the slot); the ledger may be
    // shared by the slots that follow one another for a task.
    ReverseSlot(File file, CancelFlag cancel, std::shared_ptr<NonceLedger> helloNonces = {},
                int handshakeIdleMs = reverseHandshakeIdleMs);
    ~ReverseSlot();
    ReverseSlot(const ReverseSlot&) = delete;
    ReverseSlot& operator=(const ReverseSlot&) = delete;

    const QString& id() const { return m_file.id; }

    // Closed for good, or the receive run was cancelled.
    bool stopped() const;
    // Waiting again, unless stopped. A connection attempt starts with it.
    void rearm();
    // No longer waiting; a parked connection is destroyed.
    void release();
    // Closed for good; a parked connection is destroyed.
    void close();

    // Serve thread: takes the socket (the pointer becomes empty) when the hello is valid for this task and the slot
    // is waiting without a parked connection. The socket then belongs to no thread until a run takes it.
    void offerHello(std::unique_ptr<QTcpSocket>& socket, const QByteArray& hello);

    // Receive run: the receiver's half of the handshake on a parked connection, which it moves to the calling
    // thread. The socket ready for frames, or null (nothing parked, or the handshake failed and the slot waits
    // again).
    std::unique_ptr<QTcpSocket> completeHandshake(qint64 offset);

private:
    bool cancelledRun() const { return cancelled(m_cancel); }

    const File m_file;
    const CancelFlag m_cancel;
    const std::shared_ptr<NonceLedger> m_helloNonces;
    const int m_handshakeIdleMs;
    mutable QMutex m_lock;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_nonce;
    bool m_closed = false;
    bool m_waiting = true;
};

}  // namespace zoravi::transfer
