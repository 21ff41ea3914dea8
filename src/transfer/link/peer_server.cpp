#include "transfer/link/peer_server.h"

#include "platform/socket_reset.h"
#include "transfer/link/data_request.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/endpoint_candidates.h"
#include "transfer/link/request_serving.h"
#include "transfer/link/socket_io.h"

#include <QHostAddress>
#include <QReadLocker>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWriteLocker>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zoravi::transfer {
namespace {

constexpr int readBufferBytes = 4096;
constexpr int disconnectWaitMs = 500;
constexpr int maxMessageUnits = 240;

CancelFlag newFlag()
{
    return std::make_shared<std::atomic<bool>>(false);
}

QString peerAddressOf(qintptr descriptor)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address)).toString();
}

// Collects the 68-byte request of one accepted connection on the server's thread, without blocking it: done runs
// once, with the request, or with an empty one when the client closed, failed or was too slow (the descriptor is
// then closed already). The reader is deleted later by its owner.
class RequestReader : public QObject {
public:
    using Done = std::function<void(RequestReader*, qintptr, const QByteArray&)>;

    RequestReader(qintptr descriptor, const QString& address, int idleMs, int deadlineMs, Done done, QObject* parent)
        : QObject(parent)
        , m_descriptor(descriptor)
        , m_address(address)
        , m_notifier(descriptor, QSocketNotifier::Read, this)
        , m_done(std::move(done))
    {
        m_idle.setSingleShot(true);
        m_deadline.setSingleShot(true);
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
        connect(&m_idle, &QTimer::timeout, this, [this] { end(false); });
        connect(&m_deadline, &QTimer::timeout, this, [this] { end(false); });
        m_idle.start(idleMs);
        m_deadline.start(deadlineMs);
    }

    ~RequestReader() override
    {
        m_notifier.setEnabled(false);
        if (m_descriptor >= 0)
            ::close(int(m_descriptor));
    }

    const QString& address() const { return m_address; }
    // Closes the connection as if the client had given up.
    void drop() { end(false); }

private:
    void readAvailable()
    {
        const qsizetype have = m_request.size();
        m_request.resize(requestSize);
        const ssize_t got = ::recv(int(m_descriptor), m_request.data() + have, size_t(requestSize - have), MSG_DONTWAIT);
        m_request.resize(have + std::max<ssize_t>(got, 0));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            end(false);
            return;
        }
        if (m_request.size() == requestSize)
            end(true);
        else if (got > 0)
            m_idle.start();
    }

    void end(bool complete)
    {
        if (!m_done)
            return;
        m_notifier.setEnabled(false);
        m_idle.stop();
        m_deadline.stop();
        qintptr descriptor = m_descriptor;
        m_descriptor = -1;
        if (!complete) {
            ::close(int(descriptor));
            descriptor = -1;
            m_request.clear();
        }
        std::exchange(m_done, {})(this, descriptor, m_request);
    }

    qintptr m_descriptor;
    QString m_address;
    QSocketNotifier m_notifier;
    QTimer m_idle;
    QTimer m_deadline;
    QByteArray m_request;
    Done m_done;
};

}  // namespace

PeerServer::PeerServer(QObject* parent, PeerListener mode, PeerServerLimits limits)
    : QTcpServer(parent)
    , m_stopping(newFlag())
    , m_limits(limits)
    , m_reverse(std::make_unique<ReverseTransport>(nullptr, limits.reverse))
{
    connect(m_reverse.get(), &ReverseTransport::progress, this, &PeerServer::progress);
    connect(m_reverse.get(), &ReverseTransport::diagnostic, this, &PeerServer::diagnostic);
    connect(m_reverse.get(), &ReverseTransport::servedForGood, this, &PeerServer::servedForGood);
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
    qDeleteAll(std::exchange(m_readers, {}));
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
    // Counted before reading: a connection that arrives while four serves run is refused even if one is ending.
    if (m_pool.activeThreadCount() >= maxServes) {
        platform::resetAndClose(socketDescriptor);
        return;
    }
    const QString address = peerAddressOf(socketDescriptor);
    // Many computers may share one address (an office behind one router): when its share is full, a connection
    // from there that has not yet sent its request gives way, so idle ones cannot shut the others out.
    if (address.isEmpty() || (!enterAddress(address) && !(dropOldestReader(address) && enterAddress(address)))) {
        platform::resetAndClose(socketDescriptor);
        return;
    }
    auto* reader = new RequestReader(
        socketDescriptor, address, m_limits.requestIdleMs, m_limits.requestDeadlineMs,
        [this, address](RequestReader* done, qintptr descriptor, const QByteArray& request) {
            m_readers.removeOne(done);
            done->deleteLater();
            if (descriptor < 0)
                leaveAddress(address);
            else
                requestRead(descriptor, address, request);
        },
        this);
    m_readers.append(reader);
}

void PeerServer::requestRead(qintptr socketDescriptor, const QString& address, const QByteArray& request)
{
    if (m_pool.activeThreadCount() >= maxServes) {
        platform::resetAndClose(socketDescriptor);
        leaveAddress(address);
        return;
    }
    m_pool.start([this, socketDescriptor, address, request] { serveConnection(socketDescriptor, address, request); });
}

bool PeerServer::dropOldestReader(const QString& address)
{
    // Readers are kept in arrival order.
    const auto oldest = std::find_if(m_readers.cbegin(), m_readers.cend(), [&address](QObject* reader) {
        return static_cast<RequestReader*>(reader)->address() == address;
    });
    if (oldest == m_readers.cend())
        return false;
    // Its end removes it from the readers and gives its place back.
    static_cast<RequestReader*>(*oldest)->drop();
    return true;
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

void PeerServer::serveConnection(qintptr socketDescriptor, const QString& address, const QByteArray& request)
{
    const auto left = qScopeGuard([&] { leaveAddress(address); });
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        platform::resetAndClose(socketDescriptor);
        return;
    }
    socket->setReadBufferSize(readBufferBytes);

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
        if (!result.ok && result.kind == FailureKind::Final)
            emit servedForGood(id);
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
