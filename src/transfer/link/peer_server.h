// The listening side of the peer links: offered Files are served to receivers that send a valid data request,
// one connection per task on a pool of four threads, with blocking input and output. The 68-byte request is read
// on the server's own thread first, so that slow or silent clients hold no serving thread.
#pragma once

#include "transfer/link/nonce_ledger.h"
#include "transfer/link/reverse_transport.h"
#include "transfer/payload/file.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QTcpServer>
#include <QThreadPool>

#include <memory>

namespace zoravi::transfer {

enum class PeerListener {
    AnyAddress = 0,  // dual stack, else any IPv4 address
    LocalHost = 1,   // 127.0.0.1 only
    None = 2,        // does not listen
};

struct PeerServerLimits {
    int requestIdleMs = 1500;
    // The whole 68-byte request must arrive within this, however it trickles, so that slow clients cannot keep
    // the four serving threads.
    int requestDeadlineMs = 5000;
    // Connections at once for one remote address, whether still sending the request or served: one address never
    // holds every serving thread. When it is full, the oldest one from there still sending its request is closed
    // for the newcomer.
    int connectionsPerAddress = 3;
    ReverseLimits reverse;
};

class PeerServer : public QTcpServer {
    Q_OBJECT

public:
    static constexpr int maxServes = 4;

    explicit PeerServer(QObject* parent = nullptr, PeerListener mode = PeerListener::AnyAddress,
                        PeerServerLimits limits = {});
    ~PeerServer() override;

    // GUI thread. Re-offering keeps the task's running serves going.
    void offer(const File& file);
    // Ends every serve of the task (its flag is set) and forgets the offer.
    void withdraw(const QString& id);
    void clearOffers();
    QJsonArray endpoints() const;
    // Reverse-direct links of this computer: slots of receive runs and sender runs.
    ReverseTransport* reverseTransport() const { return m_reverse.get(); }

signals:
    // From pool threads; absolute payload offset reached after each frame.
    void progress(const QString& id, qint64 bytes);
    void diagnostic(const QString& id, const QJsonObject& event);
    // A serve of the task (forward or reverse) ended for good: what was offered cannot be sent any more.
    void servedForGood(const QString& id);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void requestRead(qintptr socketDescriptor, const QString& address, const QByteArray& request);
    void serveConnection(qintptr socketDescriptor, const QString& address, const QByteArray& request);
    bool enterAddress(const QString& address);
    // Closes the oldest connection from that address whose request is still arriving; false when there is none.
    bool dropOldestReader(const QString& address);
    void leaveAddress(const QString& address);

    mutable QReadWriteLock m_lock;
    QHash<QString, File> m_offers;
    QHash<QString, CancelFlag> m_cancels;
    QHash<QString, std::shared_ptr<NonceLedger>> m_nonces;
    QThreadPool m_pool;
    CancelFlag m_stopping;
    const PeerServerLimits m_limits;
    QMutex m_addressMutex;
    QHash<QString, int> m_servesPerAddress;
    // Connections whose request is still arriving, owned here, in arrival order.
    QList<QObject*> m_readers;
    std::unique_ptr<ReverseTransport> m_reverse;
};

}  // namespace zoravi::transfer
