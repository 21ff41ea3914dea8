#include "transfer/link/peer_server.h"

#include "platform/socket_reset.h"
#include "transfer/link/data_request.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/endpoint_candidates.h"
#include "transfer/link/request_serving.h"
#include "transfer/link/socket_io.h"

#include <QDeadlineTimer>
#include <QReadLocker>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QWriteLocker>

namespace zoravi::transfer {
namespace {

constexpr int readBufferBytes = 4096;
constexpr int disconnectWaitMs = 500;
constexpr int maxMessageUnits = 240;

CancelFlag newFlag()
{
    return std::make_shared<std::atomic<bool>>(false);
}

void refuse(QTcpSocket& socket)
{
    platform::resetOnClose(socket.socketDescriptor());
    socket.abort();
}

}  // namespace

PeerServer::PeerServer(QObject* parent, PeerListener mode, PeerServerLimits limits)
    : QTcpServer(parent)
    , m_stopping(newFlag())
    , m_limits(limits)
    , m_reverse(std::make_unique<ReverseTransport>(nullptr, limits.reverse))
{
    connect(m_reverse.get(), &ReverseTransport::progress, this, &PeerServer::progress);
    connect(m_reverse.get(), &ReverseTransport::diagnostic, this, &PeerServer::diagnostic);
    m_pool.setMaxThreadCount(maxServes);
    setMaxPendingConnections(maxServes);
    switch (mode) {
    case PeerListener::None:
        break;
    case PeerListener::LocalHost:
        listen(QHostAddress::LocalHost, 0);
        break;
    case PeerListener::AnyAddress:
    default:
        if (!listen(QHostAddress::Any, 0))
            listen(QHostAddress::AnyIPv4, 0);
        break;
    }
}

PeerServer::~PeerServer()
{
    clearOffers();
    m_stopping->store(true);
    close();
    m_pool.waitForDone(-1);
    m_reverse.reset();
}

void PeerServer::offer(const File& file)
{
    QWriteLocker locker(&m_lock);
    m_offers.insert(file.id, file);
    if (!m_cancels.contains(file.id)) {
        m_cancels.insert(file.id, newFlag());
        m_nonces.insert(file.id, std::make_shared<NonceLedger>());
    }
}

void PeerServer::withdraw(const QString& id)
{
    m_reverse->cancel(id);
    QWriteLocker locker(&m_lock);
    m_offers.remove(id);
    if (const CancelFlag flag = m_cancels.take(id))
        flag->exchange(true);
    m_nonces.remove(id);
}

void PeerServer::clearOffers()
{
    m_reverse->cancelAll();
    QWriteLocker locker(&m_lock);
    m_offers.clear();
    for (const CancelFlag& flag : std::as_const(m_cancels))
        flag->exchange(true);
    m_cancels.clear();
    m_nonces.clear();
}

QJsonArray PeerServer::endpoints() const
{
    if (!isListening())
        return {};
    if (serverAddress().isLoopback())
        return {QJsonObject{{QStringLiteral("host"), serverAddress().toString()},
                            {QStringLiteral("port"), int(serverPort())}}};
    return localEndpoints(serverPort());
}

void PeerServer::incomingConnection(qintptr socketDescriptor)
{
    // Counted before starting: a connection that arrives while four serves run is refused even if one is ending.
    if (m_pool.activeThreadCount() >= maxServes) {
        platform::resetAndClose(socketDescriptor);
        return;
    }
    m_pool.start([this, socketDescriptor] { serveConnection(socketDescriptor); });
}

bool PeerServer::enterAddress(const QString& address)
{
    QMutexLocker locker(&m_addressMutex);
    int& count = m_servesPerAddress[address];
    if (count >= m_limits.connectionsPerAddress) {
        if (count == 0)
            m_servesPerAddress.remove(address);
        return false;
    }
    ++count;
    return true;
}

void PeerServer::leaveAddress(const QString& address)
{
    QMutexLocker locker(&m_addressMutex);
    const auto found = m_servesPerAddress.find(address);
    if (found != m_servesPerAddress.end() && --found.value() <= 0)
        m_servesPerAddress.erase(found);
}

void PeerServer::serveConnection(qintptr socketDescriptor)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        platform::resetAndClose(socketDescriptor);
        return;
    }
    const QString address = socket->peerAddress().toString();
    if (!enterAddress(address)) {
        refuse(*socket);
        return;
    }
    const auto left = qScopeGuard([&] { leaveAddress(address); });
    socket->setReadBufferSize(readBufferBytes);

    QByteArray request;
    if (!readExact(*socket, request, requestSize, m_stopping, m_limits.requestIdleMs,
                   QDeadlineTimer(m_limits.requestDeadlineMs))) {
        socket->abort();
        return;
    }
    // A reverse hello for a task with a receive slot never goes on as a data request.
    if (m_reverse->accept(socket, request)) {
        if (socket)
            socket->abort();
        return;
    }

    const QString id = QString::fromLatin1(request.first(32));
    File file;
    CancelFlag cancel;
    std::shared_ptr<NonceLedger> nonces;
    {
        QReadLocker locker(&m_lock);
        file = m_offers.value(id);
        cancel = m_cancels.value(id);
        nonces = m_nonces.value(id);
    }
    if (!isValidId(id)) {
        socket->abort();
        return;
    }

    const DiagnosticScope scope([this, id](QJsonObject record) { emit diagnostic(id, record); });
    diagnose("sender_request", {{QStringLiteral("host"), socket->peerAddress().toString()},
                                {QStringLiteral("port"), int(socket->peerPort())}});
    if (cancel && nonces && file.secret.size() == 32) {
        const Result result = serveRequest(
            *socket, file, request, cancel, [this, id](long long bytes, const QString&) { emit progress(id, bytes); },
            [&nonces](QByteArrayView nonce) { return nonces->admit(nonce); });
        const QJsonObject fields{{QStringLiteral("message"), result.message.left(maxMessageUnits)},
                                 {QStringLiteral("socket_error"), int(socket->error())}};
        diagnose(result.ok ? "sender_done" : "failure", fields);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(disconnectWaitMs);
    } else {
        diagnose("sender_unavailable", {});
    }
    socket->abort();
}

}  // namespace zoravi::transfer

#include "moc_peer_server.cpp"
