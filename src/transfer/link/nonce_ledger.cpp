#include "transfer/link/nonce_ledger.h"

#include <QMutexLocker>

namespace zoravi::transfer {

NonceLedger::NonceLedger(qsizetype capacity)
    : m_capacity(qMax<qsizetype>(1, capacity))
{
}

bool NonceLedger::admit(QByteArrayView nonce)
{
    const QByteArray key = nonce.toByteArray();
    QMutexLocker locker(&m_mutex);
    if (m_seen.contains(key))
        return false;
    if (m_order.size() >= m_capacity)
        m_seen.remove(m_order.dequeue());
    m_seen.insert(key);
    m_order.enqueue(key);
    return true;
}

}  // namespace zoravi::transfer
