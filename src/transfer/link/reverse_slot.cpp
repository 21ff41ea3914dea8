/*
 * Holds at most one incoming connection between the thread that accepted it and the receive run
 * that will read from it. offerHello checks the hello and parks the socket, and completeHandshake
 * takes it out, sends the offset answer and returns the socket once the ready message has been
 * checked. m_lock guards the socket, its nonce and the two state flags, but is not held during
 * network waits. Once closed, a slot does not wait again.
 */
#include "transfer/link/reverse_slot.h"

#include "transfer/link/connect_peer.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/reverse_handshake.h"
#include "transfer/link/socket_io.h"

#include <QJsonObject>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace zoravi::transfer {

ReverseSlot::ReverseSlot(File file, CancelFlag cancel, std::shared_ptr<NonceLedger> helloNonces,
                         int handshakeIdleMs)
    : m_file(std::move(file))
    , m_cancel(std::move(cancel))
    , m_helloNonces(helloNonces ? std::move(helloNonces) : std::make_shared<NonceLedger>())
    , m_handshakeIdleMs(handshakeIdleMs)
{
}

ReverseSlot::~ReverseSlot()
{
    close();
}

bool ReverseSlot::stopped() const
{
    QMutexLocker locker(&m_lock);
    return m_closed || cancelledRun();
}

void ReverseSlot::rearm()
{
    QMutexLocker locker(&m_lock);
    if (!m_closed && !cancelledRun())
        m_waiting = true;
}

void ReverseSlot::release()
{
    QMutexLocker locker(&m_lock);
    m_waiting = false;
    m_socket.reset();
}

void ReverseSlot::close()
{
    QMutexLocker locker(&m_lock);
    m_closed = true;
    m_waiting = false;
    m_socket.reset();
}

void ReverseSlot::offerHello(std::unique_ptr<QTcpSocket>& socket, const QByteArray& hello)
{
    if (!socket)
        return;
    // The nonce is spent here even if the slot then turns the connection down, so another try
    // needs a hello with a new nonce.
    const std::optional<QByteArray> nonce = openReverseHello(m_file, hello);
    // Recorded only once the seal opened, so bytes without the key never fill the ledger.
    if (!nonce || !m_helloNonces->admit(*nonce))
        return;
    QMutexLocker locker(&m_lock);
    if (m_closed || cancelledRun() || !m_waiting || m_socket)
        return;
    // Parked without a thread; the run that takes it pulls it into its own.
    socket->moveToThread(nullptr);
    m_socket = std::move(socket);
    m_nonce = *nonce;
}

std::unique_ptr<QTcpSocket> ReverseSlot::completeHandshake(qint64 offset)
{
    std::unique_ptr<QTcpSocket> socket;
    QByteArray nonce;
    {
        QMutexLocker locker(&m_lock);
        if (m_closed || cancelledRun() || !m_waiting || !m_socket)
            return nullptr;
        // Cleared together with taking the socket, so no second connection is parked while this
        // handshake runs without the lock.
        m_waiting = false;
        socket = std::move(m_socket);
        nonce = m_nonce;
    }
    // Qt lets a thread pull in an object that belongs to no thread, which is the state offerHello
    // left it in.
    socket->moveToThread(QThread::currentThread());

    const QByteArray answer = buildReverseAnswer(m_file, nonce, offset);
    ReverseAnswer sent;
    sent.offset = offset;
    // A failed build gives an empty answer; min() then asks for 0 bytes, within what first()
    // allows, and the size check below refuses it.
    sent.offsetField = answer.first(std::min<qsizetype>(8, answer.size()));
    sent.challenge = answer.mid(8, reverseChallengeSize);
    QByteArray ready;
    if (answer.size() == reverseAnswerSize && writeAll(*socket, answer, m_cancel, m_handshakeIdleMs)
        && readExact(*socket, ready, reverseReadySize, m_cancel, m_handshakeIdleMs)
        && checkReverseReady(m_file, nonce, sent, ready)) {
        // The serve socket kept a small read buffer for the hello; frames need one whole frame.
        socket->setReadBufferSize(maxReadSize);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, dataSocketReceiveBuffer);
        diagnose("handshake_ok",
                 {{QStringLiteral("message"), QStringLiteral("反向直连身份验证通过")}, {QStringLiteral("bytes"), offset}});
        return socket;
    }
    socket.reset();
    // The lock was free during the exchange, so close() or a cancel may have come in between; a
    // stopped slot must not be set waiting again.
    QMutexLocker locker(&m_lock);
    if (!m_closed && !cancelledRun())
        m_waiting = true;
    return nullptr;
}

}  // namespace zoravi::transfer
