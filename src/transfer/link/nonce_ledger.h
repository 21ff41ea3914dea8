// The nonces of authenticated handshake messages seen for one offered task, so that a recorded message played back
// later is refused. Thread-safe; bounded, the oldest nonces giving way first.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMutex>
#include <QQueue>
#include <QSet>

namespace zoravi::transfer {

class NonceLedger {
public:
    explicit NonceLedger(qsizetype capacity = 65536);

    // True when the nonce is new (and now recorded); false when it was seen before.
    bool admit(QByteArrayView nonce);

private:
    const qsizetype m_capacity;
    QMutex m_mutex;
    QSet<QByteArray> m_seen;
    QQueue<QByteArray> m_order;
};

}  // namespace zoravi::transfer
