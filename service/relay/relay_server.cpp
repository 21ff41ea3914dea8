/*
 * Accepts TCP connections itself, wraps each in a server-side QSslSocket and moves it through a
 * small state machine: TLS handshake, ticket line, waiting for a partner, piping, closing. A
 * ticket stored by issueGrant names the transfer, user and side, so checkTicket can tell join
 * which slot of which pair a connection fills. A pair with both sides present waits in m_queue
 * until schedule finds room, and from then on pump copies bytes both ways. Endings go through
 * gone, which keeps m_connections, m_pairs, m_queue and the handshake counts in step, while a
 * timer enforces the time limits. Work is driven by signals on the relay's event loop and takes no
 * locks, and listen must succeed before issueGrant yields anything.
 */
#include "service/relay/relay_server.h"

#include "service/base/credentials.h"
#include "service/base/service_config.h"
#include "service/store/store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

// Time allowed between the end of the TLS handshake and an accepted ticket, checked by tick.
constexpr qint64 TicketMs = 15'000;
// Caps the received bytes Qt holds for a socket. It has to stay above MaxRelayTicketLine + 1, or a
// long ticket line could never be seen in full and would be neither accepted nor refused.
constexpr qint64 ReadBuffer = 1024 * 1024;
// Once this much waits to leave one side, pump stops reading from the other.
constexpr qint64 HighWater = 4 * 1024 * 1024;
constexpr qint64 PumpPiece = 256 * 1024;
// Connections taken off the listening socket per turn of the event loop: a flood of dialers waits in the kernel's
// queue while the handshakes already running move on.
constexpr int AcceptBurst = 32;

const QByteArray Admitted = QByteArrayLiteral("OK\n");
const QByteArray AccountFull = QByteArrayLiteral("WA\n");
const QByteArray RelayBusy = QByteArrayLiteral("WG\n");

// Written bytes wait first as plain text and then as TLS records. Counting just one of the two
// would let a slow receiver's backlog look smaller than it is.
qint64 pending(QSslSocket* socket)
{
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}

// The address a connection came from, an IPv4 client on a dual-stack socket as its IPv4 address.
QHostAddress clientAddress(const sockaddr_storage& peer)
{
    QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
    bool mapped = false;
    // Without this mapping an IPv4 client would be counted under its IPv6 form in the per-address
    // handshake share.
    const quint32 v4 = address.protocol() == QAbstractSocket::IPv6Protocol ? address.toIPv4Address(&mapped) : 0;
    return mapped ? QHostAddress(v4) : address;
}

}  // namespace

// Handshake and Ticket both occupy a handshake slot; it is freed when the ticket is accepted or
// the connection goes. Closing marks a connection that no longer belongs to a pair, so its end
// must not touch m_pairs or m_queue.
struct RelayServer::Connection {
    enum class State { Handshake, Ticket, Joined, Piping, Closing };
    State state = State::Handshake;
    QElapsedTimer since;  // started at accept; restarted at each step (encrypted, ticket accepted, closing)
    QHostAddress address;
    // Also the key in m_handshakeOrder, which is how endHandshake finds the slot.
    quint64 number = 0;  // in the order of acceptance
    QString transfer;
    qint64 user = 0;
    RelaySide side = RelaySide::Send;
    // Set while piping; gone clears it on the side that stays behind.
    QSslSocket* partner = nullptr;
};

// The two sockets are borrowed: m_connections tracks them and gone nulls the pointer here when a
// waiting side leaves. A null pointer means that side is absent; a pair with neither side is
// removed from m_pairs.
struct RelayServer::Pair {
    QSslSocket* sender = nullptr;
    QSslSocket* receiver = nullptr;
    qint64 senderUser = 0;
    qint64 receiverUser = 0;
    bool admitted = false;
    // Empty until the pair has first been told to wait, which tick uses to tell whether there is a
    // message to repeat.
    QByteArray lastNotice;
    QElapsedTimer noticed;   // since the last queue message
    QElapsedTimer lonely;    // since one side has been waiting without the other
    QElapsedTimer active;    // admitted: since bytes last moved
};

// Store and config are kept by reference, so both must outlive the relay.
RelayServer::RelayServer(Store& store, const ServiceConfig& config, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
{
}

RelayServer::~RelayServer()
{
    // Sockets are children of the relay; their signals must not reach a half-destroyed relay.
    for (auto& entry : m_connections)
        entry.first->disconnect(this);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool RelayServer::listen(const QString& certificateFolder, QString& error)
{
    // This parses a literal address and resolves no names, so a host name in relayHost gives a
    // null address and fails below. A service listening on a specific IPv6 address needs an IPv4
    // relayHost.
    const QHostAddress advertised(m_config.relayHost.isEmpty() ? m_config.address.toString() : m_config.relayHost);
    if (advertised.isNull() || advertised.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("the relay address must be an IPv4 address");
        return false;
    }
    if (!loadOrCreateRelayCertificates(certificateFolder, advertised, m_certificates, error))
        return false;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(m_certificates.serverPem, QSsl::Pem));
    tls.setPrivateKey(QSslKey(m_certificates.serverKeyPem, QSsl::Ec, QSsl::Pem));
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Qt reports unreadable PEM data as a null object rather than an error, so it is caught here
    // and not at the first client's handshake.
    if (tls.localCertificate().isNull() || tls.privateKey().isNull()) {
        error = QStringLiteral("the relay's certificate or key cannot be read");
        return false;
    }
    m_tls = tls;
    if (!openListener(error))
        return false;
    m_tick = new QTimer(this);
    // Four ticks per notice interval, held between 20 ms and 1 s: an interval of 2,000 ms gives
    // 500, 10,000 gives 1,000 and 40 gives 20. The time limits are checked on the same timer, so
    // each can run over by about one tick.
    m_tick->setInterval(int(std::clamp<qint64>(m_config.relayQueueNoticeMs / 4, 20, 1000)));
    connect(m_tick, &QTimer::timeout, this, &RelayServer::tick);
    m_tick->start();
    return true;
}

// The listening socket is the relay's own (not a QTcpServer's), so that it decides how many connections it takes
// per turn and turns a newcomer away by its address before any TLS object exists for it.
bool RelayServer::openListener(QString& error)
{
    const QHostAddress& address = m_config.address;
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    sockaddr_storage local {};
    socklen_t length = 0;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(m_config.relayPort);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        // IPv6, or any address of either protocol.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(m_config.relayPort);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    }
    // Non-blocking matters because accept keeps calling accept4 until the queue is empty; a
    // blocking socket would stall the event loop on the last call.
    const int listener = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Just QHostAddress::Any opens a dual-stack socket. A specific IPv6 address, or the IPv6
    // wildcard, takes IPv6 clients alone.
    const int v6Only = address.protocol() == QAbstractSocket::AnyIPProtocol ? 0 : 1;
    // The chain stops at the first failing call, so errno still belongs to that call. The closing
    // getsockname overwrites local with the bound address, which is where the real port comes from
    // when relayPort is 0.
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || (!v4 && ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
        || ::bind(listener, reinterpret_cast<const sockaddr*>(&local), length) != 0
        || ::listen(listener, std::max(64, m_config.relayConnections)) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = QStringLiteral("the relay cannot listen: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    m_listener = listener;
    m_port = ntohs(v4 ? reinterpret_cast<const sockaddr_in*>(&local)->sin_port
                      : reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    // The notifier fires again as long as connections are queued, so those left over after a burst
    // are picked up on the next turn of the loop.
    m_notifier = new QSocketNotifier(qintptr(m_listener), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &RelayServer::accept);
    return true;
}

quint16 RelayServer::port() const
{
    return m_port;
}

// Creates the token, stores its hash with the transfer, side and expiry, and returns the token
// itself in the grant, the one place it is handed out. An empty object means that no usable ticket
// was made.
QJsonObject RelayServer::issueGrant(qint64 userId, const QString& transferId, RelaySide side)
{
    static const QRegularExpression validId(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    if (m_listener < 0 || !validId.match(transferId).hasMatch())
        return {};
    const QByteArray token = newToken();
    if (token.isEmpty())
        return {};
    // In seconds, and exclusive: a ticket issued at 1,000 for 60 seconds has expires_at 1,060, is
    // accepted at 1,059 and no longer at 1,060.
    const qint64 expires = m_config.currentTime() + m_config.relayTicketSeconds;
    if (!m_store.exec("INSERT INTO relay_tickets (token_hash, transfer_id, user_id, side, expires_at) VALUES (?, ?, ?, ?, ?)",
                      { tokenHash(token), transferId, userId,
                        side == RelaySide::Send ? QStringLiteral("send") : QStringLiteral("receive"), expires }))
        return {};
    // Housekeeping, so its result is ignored: checkTicket tests the expiry itself, and leftover
    // rows do not make an old ticket valid.
    m_store.exec("DELETE FROM relay_tickets WHERE expires_at <= ?", { m_config.currentTime() });
    return QJsonObject {
        { "ca_pem", QString::fromLatin1(m_certificates.caPem) },
        { "host", m_config.relayHost.isEmpty() ? m_config.address.toString() : m_config.relayHost },
        { "port", int(port()) },
        { "token", QString::fromLatin1(token) },
    };
}

int RelayServer::admittedPairs() const
{
    return int(std::count_if(m_pairs.cbegin(), m_pairs.cend(), [](const auto& pair) { return pair->admitted; }));
}

void RelayServer::accept()
{
    for (int taken = 0; taken < AcceptBurst; ++taken) {
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        const int descriptor = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            // The connection died in the queue or a signal interrupted the call; others may still
            // be waiting. The attempt counts towards the burst.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors, say: try again in a moment rather than at once and for ever.
                m_notifier->setEnabled(false);
                // The notifier is the timer's context object, so the callback is not run once the
                // notifier has been destroyed.
                QTimer::singleShot(100, m_notifier, [notifier = m_notifier] { notifier->setEnabled(true); });
            }
            return;
        }
        admit(descriptor, clientAddress(peer));
    }
}

// Handshake slots are shared out by address: a newcomer from an address that holds its share is closed at once.
// Any other never waits for a slot: once every slot (or the relay) is full it takes the place of the connection
// that has been in its handshake longest. A real client's handshake takes milliseconds, so dialers that only
// hold connections open push out each other long before they reach it.
void RelayServer::admit(int descriptor, const QHostAddress& address)
{
    // The address share is tested first, so an address at its limit cannot push out anyone else's
    // handshake. With a share of 8, the ninth concurrent handshake from one address is refused
    // even when slots are free. A share of 0 or less counts as 1. When the relay is full and
    // nothing is in its handshake, there is nothing to evict and the newcomer is refused.
    if (m_handshakesFrom.value(address) >= std::max(1, m_config.relayHandshakesPerAddress)
        || ((int(m_connections.size()) >= m_config.relayConnections || m_handshakes >= m_config.relayHandshakes)
            && !closeOldestHandshake())) {
        ++m_refused;
        ::close(descriptor);
        return;
    }
    // TLS is not started yet: the relay runs the handshake itself, with its own time limit, so that a connection
    // dropped or stalled in its handshake only ever holds its own slot.
    auto* socket = new QSslSocket(this);
    // From here on the socket owns the descriptor; on failure it is still this method's to close.
    // No signal is connected yet, so the socket can be deleted directly.
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    socket->setReadBufferSize(ReadBuffer);
    socket->setSslConfiguration(m_tls);
    auto connection = std::make_unique<Connection>();
    connection->since.start();
    connection->address = address;
    connection->number = ++m_accepted;
    // The connection and its slot are recorded before encryption starts, because the handlers
    // below look the socket up in m_connections and ignore one they do not find.
    m_connections.emplace(socket, std::move(connection));
    ++m_handshakes;
    ++m_handshakesFrom[address];
    m_handshakeOrder.emplace(m_accepted, socket);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { encrypted(socket); });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readTicket(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { gone(socket); });
    // A failed handshake (garbage, a wrong protocol) ends the connection at once.
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
        // After the handshake stage errors are left to the disconnected signal, so that bytes
        // already received can still be passed on by gone.
        const auto found = m_connections.find(socket);
        if (found != m_connections.end() && found->second->state == Connection::State::Handshake)
            drop(socket);
    });
    socket->startServerEncryption();
}

// The smallest accept number is the oldest. Connections that finished TLS but have no accepted
// ticket are still in this map and can be evicted too. The slot itself is freed through drop and
// gone, so an eviction also counts as a failed handshake.
bool RelayServer::closeOldestHandshake()
{
    if (m_handshakeOrder.empty())
        return false;
    ++m_evicted;
    drop(m_handshakeOrder.begin()->second);
    return true;
}

bool RelayServer::endHandshake(Connection& connection)
{
    // Erasing the entry doubles as the test for holding a slot, so a second call for the same
    // connection changes no counter.
    if (m_handshakeOrder.erase(connection.number) == 0)
        return false;
    --m_handshakes;
    // An address is forgotten at zero; otherwise the hash would grow with every address that ever
    // connected.
    if (const auto held = m_handshakesFrom.find(connection.address); held != m_handshakesFrom.end() && --*held <= 0)
        m_handshakesFrom.erase(held);
    return true;
}

void RelayServer::encrypted(QSslSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end() || found->second->state != Connection::State::Handshake)
        return;
    // The handshake slot stays taken; what changes is the time limit, which starts afresh for the
    // ticket.
    found->second->state = Connection::State::Ticket;
    found->second->since.restart();
    // The ticket may have arrived together with the end of the handshake, and a readyRead seen in
    // the Handshake state was ignored, so look once now.
    readTicket(socket);
}

// Handles readyRead for the connection's whole life: it looks for the ticket line first and feeds
// the pipe once the pair is admitted.
void RelayServer::readTicket(QSslSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    Connection& connection = *found->second;
    if (connection.state == Connection::State::Piping) {
        pump(socket, connection.partner);
        return;
    }
    if (connection.state != Connection::State::Ticket)
        return;  // bytes sent before admission wait in the socket until the pipe opens
    // Peeking leaves an incomplete line in the socket for the next call. One byte beyond the limit
    // is enough to tell a line of full length from one that is too long.
    const RelayTicketLine line = readRelayTicketLine(socket->peek(MaxRelayTicketLine + 1));
    if (line.status == RelayTicketLine::Status::Incomplete)
        return;
    // Exactly the line and its line feed are taken out. Anything the client sent after it stays
    // buffered and becomes the first bytes of the pipe.
    if (line.status == RelayTicketLine::Status::Refused || socket->skip(line.length) != line.length
        || !checkTicket(line.token, connection)) {
        drop(socket);
        return;
    }
    // The slot is released before join, since gone does not release one for a joined connection. A
    // connection that join then turns away is therefore not counted as a failed handshake.
    endHandshake(connection);
    join(socket);
}

RelayTicketLine readRelayTicketLine(QByteArrayView buffered)
{
    // A line of 32,768 bytes still passes with its line feed at index 32,768; with 32,769 bytes
    // and no line feed among them the line is refused.
    const qsizetype end = buffered.first(std::min(buffered.size(), MaxRelayTicketLine + 1)).indexOf('\n');
    if (end < 0) {
        const auto status = buffered.size() > MaxRelayTicketLine ? RelayTicketLine::Status::Refused
                                                                 : RelayTicketLine::Status::Incomplete;
        return { status, {}, 0 };
    }
    std::optional<QString> token = parseRelayTicket(buffered.first(end).toByteArray());
    if (!token)
        return { RelayTicketLine::Status::Refused, {}, 0 };
    return { RelayTicketLine::Status::Complete, std::move(*token), end + 1 };
}

std::optional<QString> parseRelayTicket(const QByteArray& line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject ticket = document.object();
    const QJsonValue token = ticket.value("token");
    // Two members, one of them token and the other wait_v1, leave no room for extra keys. The
    // comparison is by type as well, so 1 or "true" does not pass for true.
    if (ticket.size() != 2 || !token.isString() || ticket.value("wait_v1") != QJsonValue(true))
        return std::nullopt;
    const QString text = token.toString();
    // The size is in UTF-16 units. Even with each unit escaped in six bytes, 4,096 of them take
    // 24,576 bytes, which leaves the longest token well within the line limit.
    if (text.isEmpty() || text.size() > 4096)
        return std::nullopt;
    return text;
}

// Looks the token up by its hash and fills in transfer, user and side on success. The row is not
// consumed, so a side that lost its connection can return with the same ticket until it expires.
bool RelayServer::checkTicket(const QString& token, Connection& connection)
{
    QSqlQuery query = m_store.prepare(
        "SELECT transfer_id, user_id, side FROM relay_tickets WHERE token_hash = ? AND expires_at > ?",
        { tokenHash(token.toUtf8()), m_config.currentTime() });
    if (!m_store.exec(query) || !query.next())
        return false;
    connection.transfer = query.value(0).toString();
    connection.user = query.value(1).toLongLong();
    connection.side = query.value(2).toString() == QLatin1String("send") ? RelaySide::Send : RelaySide::Receive;
    return true;
}

// Puts an identified connection into its side of the transfer's pair, creating the pair for the
// first comer. The socket must be in m_connections, and it may have been dropped by the time this
// returns.
void RelayServer::join(QSslSocket* socket)
{
    Connection& connection = *m_connections.at(socket);
    std::shared_ptr<Pair> shared = m_pairs.value(connection.transfer);
    if (!shared) {
        shared = std::make_shared<Pair>();
        m_pairs.insert(connection.transfer, shared);
    }
    Pair& pair = *shared;
    if (pair.admitted) {
        // This transfer's pipe is open; a third connection has no place in it.
        drop(socket);
        return;
    }
    // A reference to the pair's own pointer, so the assignment further down fills the slot.
    QSslSocket*& mine = connection.side == RelaySide::Send ? pair.sender : pair.receiver;
    if (mine) {
        // The same side came again (its earlier connection is likely dead): the newer one takes its place.
        QSslSocket* older = mine;
        m_connections.at(older)->state = Connection::State::Closing;  // leaves the pair to the newer one
        // Still in state Joined, the older connection would make gone clear the slot, take the
        // transfer off the queue and, with no partner present, remove the very pair being filled
        // here.
        drop(older);
    }
    mine = socket;
    (connection.side == RelaySide::Send ? pair.senderUser : pair.receiverUser) = connection.user;
    connection.state = Connection::State::Joined;
    connection.since.restart();
    if (pair.sender && pair.receiver) {
        // A replaced side finds its transfer still queued and keeps its place instead of moving to
        // the end.
        if (!m_queue.contains(connection.transfer))
            m_queue.append(connection.transfer);
        schedule();
    } else {
        pair.lonely.start();
    }
}

// Admits every queued transfer that fits the limits now and tells the others why they wait. Usage
// is recounted from m_pairs on each call, so there is no running count to maintain. It is called
// when a pair becomes complete and when an admitted one ends.
void RelayServer::schedule()
{
    QHash<qint64, int> perAccount;
    int admitted = 0;
    for (const auto& pair : std::as_const(m_pairs)) {
        if (!pair->admitted)
            continue;
        ++admitted;
        ++perAccount[pair->senderUser];
        // A user who is both sender and receiver of a transfer uses one place, not two.
        if (pair->receiverUser != pair->senderUser)
            ++perAccount[pair->receiverUser];
    }
    // The index moves on just when an entry stays, because removing one shifts the next into its
    // position. A blocked transfer does not hold up those behind it, which may belong to accounts
    // with room.
    for (qsizetype i = 0; i < m_queue.size();) {
        const std::shared_ptr<Pair> pair = m_pairs.value(m_queue.at(i));
        if (!pair || !pair->sender || !pair->receiver) {
            m_queue.removeAt(i);
            continue;
        }
        // The account limit is tested before the relay's, so a transfer held back by both is told
        // WA.
        if (perAccount.value(pair->senderUser) >= m_config.relayPairsPerAccount
            || perAccount.value(pair->receiverUser) >= m_config.relayPairsPerAccount) {
            notice(*pair, AccountFull);
            ++i;
            continue;
        }
        if (admitted >= m_config.relayPairs) {
            notice(*pair, RelayBusy);
            ++i;
            continue;
        }
        m_queue.removeAt(i);
        pair->admitted = true;
        pair->active.start();
        // Later entries in this same pass must see the place as taken: with one pair per account
        // and two transfers of one user queued, the first is admitted and the second gets WA.
        ++admitted;
        ++perAccount[pair->senderUser];
        if (pair->receiverUser != pair->senderUser)
            ++perAccount[pair->receiverUser];
        QSslSocket* sender = pair->sender;
        QSslSocket* receiver = pair->receiver;
        // One pass for each direction, setting up each socket as the source and its partner as the
        // target.
        for (const auto& [one, other] : { std::pair(sender, receiver), std::pair(receiver, sender) }) {
            // Named copies: clang 14 cannot capture structured bindings.
            QSslSocket* from = one;
            QSslSocket* to = other;
            Connection& connection = *m_connections.at(from);
            connection.state = Connection::State::Piping;
            connection.partner = to;
            from->write(Admitted);
            // Room in one side's outgoing buffer lets the other side's bytes move again.
            connect(to, &QSslSocket::bytesWritten, this, [this, from, to] { pump(from, to); });
            // Both signals are needed because pending counts both buffers, and either one
            // shrinking can bring it below HighWater.
            connect(to, &QSslSocket::encryptedBytesWritten, this, [this, from, to] { pump(from, to); });
        }
        // Bytes that arrived before admission announce themselves with no further readyRead, so
        // both directions are started by hand.
        pump(sender, receiver);
        pump(receiver, sender);
    }
}

// Tells both sides why they wait; both must be present. A repeat of the same message inside
// relayQueueNoticeMs is swallowed, while a changed reason goes out at once.
void RelayServer::notice(Pair& pair, const QByteArray& message)
{
    if (pair.lastNotice == message && pair.noticed.isValid() && pair.noticed.elapsed() < m_config.relayQueueNoticeMs)
        return;
    pair.lastNotice = message;
    pair.noticed.start();
    pair.sender->write(message);
    pair.receiver->write(message);
}

void RelayServer::pump(QSslSocket* from, QSslSocket* to)
{
    if (!m_connections.count(from) || !m_connections.count(to))
        return;
    bool moved = false;
    // The limit is tested before each piece, so it can be passed by up to one piece: with
    // 4,000,000 bytes pending another 262,144 may still be added. After that the source's read
    // buffer fills and its client is slowed down, until the target's written signals call pump
    // again.
    while (from->bytesAvailable() > 0 && pending(to) < HighWater) {
        const QByteArray piece = from->read(std::min<qint64>(from->bytesAvailable(), PumpPiece));
        if (piece.isEmpty())
            break;
        to->write(piece);
        moved = true;
    }
    if (moved) {
        // Bytes in either direction count as activity for the whole pair, which keeps a one-way
        // transfer from being taken for idle.
        const auto pair = m_pairs.value(m_connections.at(from)->transfer);
        if (pair && pair->admitted)
            pair->active.restart();
    }
}

// The single place where a connection is taken out of the books. It can be entered twice for one
// socket, from its disconnected signal and from drop; the second entry finds nothing and returns.
void RelayServer::gone(QSslSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    // The record is moved out before the map entry is erased, since its state, partner and
    // transfer are still needed below.
    const std::unique_ptr<Connection> connection = std::move(found->second);
    m_connections.erase(found);
    socket->disconnect(this);
    // This may be running inside one of the socket's own signals, so deletion waits for the event
    // loop.
    socket->deleteLater();
    if (connection->state == Connection::State::Handshake || connection->state == Connection::State::Ticket) {
        if (endHandshake(*connection))
            ++m_failedHandshakes;
        return;
    }

    if (connection->state == Connection::State::Piping && connection->partner) {
        QSslSocket* partner = connection->partner;
        // What the leaving side sent last still reaches the other side before it is closed too.
        while (socket->bytesAvailable() > 0)
            partner->write(socket->read(PumpPiece));
        if (const auto other = m_connections.find(partner); other != m_connections.end()) {
            // Set before disconnectFromHost, which can report the disconnection at once: the
            // partner's own gone then sees Closing and leaves the pair alone. The restarted clock
            // gives it relayIdleMs to send what is still buffered before tick cuts it off.
            other->second->state = Connection::State::Closing;
            other->second->partner = nullptr;
            other->second->since.restart();
        }
        partner->disconnectFromHost();
        // The pair has to be out of m_pairs before schedule counts, or the freed place would still
        // look taken.
        m_pairs.remove(connection->transfer);
        schedule();
        return;
    }
    if (connection->state != Connection::State::Joined)
        return;
    const auto pair = m_pairs.value(connection->transfer);
    if (!pair)
        return;
    if (pair->sender == socket)
        pair->sender = nullptr;
    if (pair->receiver == socket)
        pair->receiver = nullptr;
    // The queue holds complete pairs; this transfer re-enters it at the end when the missing side
    // joins again.
    m_queue.removeAll(connection->transfer);
    if (!pair->sender && !pair->receiver)
        m_pairs.remove(connection->transfer);
    else
        pair->lonely.start();
}

// Closes at once, discarding unsent data. The explicit call to gone covers sockets for which abort
// emits no disconnected signal. The socket's Connection is destroyed afterwards, so callers must
// not use a reference to it.
void RelayServer::drop(QSslSocket* socket)
{
    socket->abort();
    gone(socket);
}

void RelayServer::tick()
{
    // Sockets are collected first and dropped later, because drop changes both containers being
    // walked here.
    QList<QSslSocket*> doomed;
    for (const auto& [socket, connection] : m_connections) {
        // Joined and piping connections have no limit of their own; theirs come from the pair
        // below.
        if ((connection->state == Connection::State::Handshake && connection->since.elapsed() > m_config.relayHandshakeMs)
            || (connection->state == Connection::State::Ticket && connection->since.elapsed() > TicketMs)
            || (connection->state == Connection::State::Closing && connection->since.elapsed() > m_config.relayIdleMs))
            doomed.append(socket);
    }
    for (const auto& pair : std::as_const(m_pairs)) {
        if (pair->admitted) {
            if (pair->active.elapsed() > m_config.relayIdleMs)
                doomed << pair->sender << pair->receiver;
        } else if (!pair->sender || !pair->receiver) {
            // Exactly one side is present here. Dropping it leaves the pair empty, and gone
            // removes it.
            if (pair->lonely.elapsed() > m_config.relayPartnerWaitMs)
                doomed << (pair->sender ? pair->sender : pair->receiver);
        } else if (!pair->lastNotice.isEmpty() && pair->noticed.elapsed() >= m_config.relayQueueNoticeMs) {
            notice(*pair, pair->lastNotice);
        }
    }
    for (QSslSocket* socket : std::as_const(doomed)) {
        // Dropping one side of a pair can already have finished off the other, which may be
        // further down the list.
        if (m_connections.count(socket))
            drop(socket);
    }
}

// The relay belongs to serviceContext from its construction, even when listen fails. In that case
// it has no listening socket and issueGrant returns empty grants.
bool startRelay(Store& store, const ServiceConfig& config, QObject* serviceContext, QString& error)
{
    auto* relay = new RelayServer(store, config, serviceContext);
    relay->setObjectName(QStringLiteral("relay"));
    return relay->listen(QDir(config.dataDir).filePath(QStringLiteral("relay")), error);
}

// Finds the relay by the object name given in startRelay, among direct children, so the two names
// must stay the same.
RelayServer* relayServer(QObject* serviceContext)
{
    return serviceContext ? serviceContext->findChild<RelayServer*>(QStringLiteral("relay"), Qt::FindDirectChildrenOnly)
                          : nullptr;
}

}  // namespace zoravi::service
