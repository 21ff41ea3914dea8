/*
 * Pairs two TLS client connections by transfer id and copies bytes between them. issueGrant()
 * stores the hash of a ticket; a client then connects, finishes TLS and sends the ticket as one
 * line, and join() places it in a Pair. schedule() admits complete pairs from the queue within the
 * limits, pump() moves their bytes, and gone() takes a leaving side out and closes the other. The
 * connection map, the pairs and the queue are shared by these steps, and tick() ends or reminds
 * whatever has waited too long.
 */
#include "service/relay_server.h"

#include "service/credentials.h"
#include "service/http_service.h"
#include "service/service_config.h"
#include "service/store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace zoravi::service {
namespace {

// A ticket line holds a token of at most 4,096 UTF-16 units; JSON escapes can make that six bytes a unit.
constexpr qint64 MaxTicketLine = 32 * 1024;
constexpr qint64 TicketMs = 15'000;
constexpr qint64 ReadBuffer = 1024 * 1024;
// pump() stops feeding a socket at this much unsent data. The test comes before each piece, so the
// backlog can pass the mark by up to one PumpPiece and stays below 4.25 MiB.
constexpr qint64 HighWater = 4 * 1024 * 1024;
constexpr qint64 PumpPiece = 256 * 1024;
constexpr int MaxConnections = 1024;
// Connections still in their TLS handshake at once; more are closed at accept, so that idle dialers cannot hold
// every slot for long.
constexpr int MaxHandshakes = 256;

const QByteArray Admitted = QByteArrayLiteral("OK\n");
const QByteArray AccountFull = QByteArrayLiteral("WA\n");
const QByteArray RelayBusy = QByteArrayLiteral("WG\n");

// Plain bytes not yet encrypted plus encrypted bytes not yet handed to the network; counting only
// one would let the other grow past HighWater.
qint64 pending(QSslSocket* socket)
{
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}

}  // namespace

// Accepts plain TCP and hands each connection on as a QSslSocket that has not started TLS yet: the relay runs the
// handshake itself, with its own time limit, so that a connection dropped or stalled in its handshake only ever
// holds its own slot.
class RelayServer::Listener : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        addPendingConnection(socket);
    }
};

struct RelayServer::Connection {
    // A connection moves through these in order, though it can end from any of them. The state
    // tells gone() what to undo: a handshake slot, a place in a pair, an open pipe, or nothing for
    // Ticket and Closing.
    enum class State { Handshake, Ticket, Joined, Piping, Closing };
    State state = State::Handshake;
    QElapsedTimer since;  // started at accept; restarted at each step (encrypted, ticket accepted, closing)
    QString transfer;
    qint64 user = 0;
    RelaySide side = RelaySide::Send;
    QSslSocket* partner = nullptr;
};

// Held in m_pairs under the transfer id. Either socket may be null while the pair waits, but once
// admitted both stay set until the pair is removed, which tick() relies on when it drops an idle
// pair.
struct RelayServer::Pair {
    QSslSocket* sender = nullptr;
    QSslSocket* receiver = nullptr;
    qint64 senderUser = 0;
    qint64 receiverUser = 0;
    bool admitted = false;
    QByteArray lastNotice;
    QElapsedTimer noticed;   // since the last queue message
    QElapsedTimer lonely;    // since one side has been waiting without the other
    QElapsedTimer active;    // admitted: since bytes last moved
};

RelayServer::RelayServer(Store& store, const ServiceConfig& config, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
{
}

RelayServer::~RelayServer()
{
    // Sockets are children of the server; their signals must not reach a half-destroyed relay.
    for (auto& entry : m_connections)
        entry.first->disconnect(this);
}

bool RelayServer::listen(const QString& certificateFolder, QString& error)
{
    // issueGrant() makes the same choice for the host it hands out, so the two must stay alike or
    // clients would dial another address than the one given to the certificate code. A host name
    // parses to a null address and is refused.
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
    if (tls.localCertificate().isNull() || tls.privateKey().isNull()) {
        error = QStringLiteral("the relay's certificate or key cannot be read");
        return false;
    }
    m_tls = tls;
    m_server = new Listener(this);
    // Every connection is taken off the queue at once; the listen backlog is the kernel's.
    m_server->setMaxPendingConnections(MaxConnections);
    connect(m_server, &QTcpServer::newConnection, this, &RelayServer::accept);
    if (!m_server->listen(m_config.address, m_config.relayPort)) {
        error = QStringLiteral("the relay cannot listen: %1").arg(m_server->errorString());
        return false;
    }
    m_tick = new QTimer(this);
    // Four ticks per notice interval keep repeats close to their due time, within 20 ms to 1 s: an
    // interval of 2,000 ms gives a tick of 500, 40 gives 20 rather than 10, and 10,000 gives
    // 1,000.
    m_tick->setInterval(int(std::clamp<qint64>(m_config.relayQueueNoticeMs / 4, 20, 1000)));
    connect(m_tick, &QTimer::timeout, this, &RelayServer::tick);
    m_tick->start();
    return true;
}

quint16 RelayServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QJsonObject RelayServer::issueGrant(qint64 userId, const QString& transferId, RelaySide side)
{
    static const QRegularExpression validId(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    if (!m_server || !validId.match(transferId).hasMatch())
        return {};
    const QByteArray token = newToken();
    if (token.isEmpty())
        return {};
    // The end is exclusive: issued at 1,000 with 60 seconds, a ticket is accepted at 1,059 and
    // refused at 1,060, since checkTicket() asks for expires_at > now. The DELETE below uses <=
    // and so removes just what can no longer be accepted.
    const qint64 expires = m_config.currentTime() + m_config.relayTicketSeconds;
    if (!m_store.exec("INSERT INTO relay_tickets (token_hash, transfer_id, user_id, side, expires_at) VALUES (?, ?, ?, ?, ?)",
                      { tokenHash(token), transferId, userId,
                        side == RelaySide::Send ? QStringLiteral("send") : QStringLiteral("receive"), expires }))
        return {};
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
    while (m_server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        if (int(m_connections.size()) >= MaxConnections || m_handshakes >= MaxHandshakes) {
            ++m_refused;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(ReadBuffer);
        socket->setSslConfiguration(m_tls);
        auto connection = std::make_unique<Connection>();
        connection->since.start();
        m_connections.emplace(socket, std::move(connection));
        ++m_handshakes;
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { encrypted(socket); });
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { readTicket(socket); });
        connect(socket, &QSslSocket::disconnected, this, [this, socket] { gone(socket); });
        // A failed handshake (garbage, a wrong protocol) ends the connection at once.
        connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
            const auto found = m_connections.find(socket);
            if (found != m_connections.end() && found->second->state == Connection::State::Handshake)
                drop(socket);
        });
        // Comes last: the map entry and the handlers must exist before the handshake can report
        // success or failure.
        socket->startServerEncryption();
    }
}

void RelayServer::encrypted(QSslSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end() || found->second->state != Connection::State::Handshake)
        return;
    // Each accepted connection gives its handshake slot back once, either here or in gone() when
    // it leaves while still in Handshake. Moving the state on together with the count keeps gone()
    // from doing it again.
    --m_handshakes;
    found->second->state = Connection::State::Ticket;
    found->second->since.restart();
    // The ticket may have arrived together with the end of the handshake, and no further readyRead
    // might announce it.
    readTicket(socket);
}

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
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MaxTicketLine)
            drop(socket);
        return;
    }
    // The extra byte leaves room for the line feed: 32,768 bytes plus the feed are read whole,
    // while a longer line comes back without its feed and is dropped.
    const QByteArray line = socket->readLine(MaxTicketLine + 1);
    if (!line.endsWith('\n') || !checkTicket(line.chopped(1), connection)) {
        drop(socket);
        return;
    }
    join(socket);
}

// The size test together with the two lookups allows exactly these two keys, because a missing key
// reads as undefined and passes neither. wait_v1 must be the JSON value true:
// {"token":"ab","wait_v1":true} gives ab, while 1 in place of true gives nullopt.
std::optional<QString> parseRelayTicket(const QByteArray& line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject ticket = document.object();
    const QJsonValue token = ticket.value("token");
    if (ticket.size() != 2 || !token.isString() || ticket.value("wait_v1") != QJsonValue(true))
        return std::nullopt;
    const QString text = token.toString();
    if (text.isEmpty() || text.size() > 4096)
        return std::nullopt;
    return text;
}

// Fills in transfer, user and side only when it returns true. The row is read and not removed, so
// a client that lost its connection can present the same ticket again until it expires.
bool RelayServer::checkTicket(const QByteArray& line, Connection& connection)
{
    const std::optional<QString> text = parseRelayTicket(line);
    if (!text)
        return false;
    QSqlQuery query = m_store.prepare(
        "SELECT transfer_id, user_id, side FROM relay_tickets WHERE token_hash = ? AND expires_at > ?",
        { tokenHash(text->toUtf8()), m_config.currentTime() });
    if (!m_store.exec(query) || !query.next())
        return false;
    connection.transfer = query.value(0).toString();
    connection.user = query.value(1).toLongLong();
    connection.side = query.value(2).toString() == QLatin1String("send") ? RelaySide::Send : RelaySide::Receive;
    return true;
}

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
    QSslSocket*& mine = connection.side == RelaySide::Send ? pair.sender : pair.receiver;
    if (mine) {
        // The same side came again (its earlier connection is likely dead): the newer one takes its place.
        QSslSocket* older = mine;
        m_connections.at(older)->state = Connection::State::Closing;  // leaves the pair to the newer one
        drop(older);
    }
    mine = socket;
    (connection.side == RelaySide::Send ? pair.senderUser : pair.receiverUser) = connection.user;
    connection.state = Connection::State::Joined;
    connection.since.restart();
    if (pair.sender && pair.receiver) {
        // A pair whose side was replaced while queued is still in the list and keeps its place;
        // appending it again would leave a second entry behind.
        if (!m_queue.contains(connection.transfer))
            m_queue.append(connection.transfer);
        schedule();
    } else {
        pair.lonely.start();
    }
}

// Runs when a pair completes or a pipe closes. Admitted pairs are counted afresh from m_pairs, so
// no counters have to be kept in step elsewhere. The queue is walked oldest first, but a pair held
// back by its account does not block later ones: with one pair allowed per account and two in all,
// transfers between users 1 and 2, 1 and 3, and 4 and 5 end with the first and third admitted and
// the second told WA.
void RelayServer::schedule()
{
    QHash<qint64, int> perAccount;
    int admitted = 0;
    for (const auto& pair : std::as_const(m_pairs)) {
        if (!pair->admitted)
            continue;
        ++admitted;
        ++perAccount[pair->senderUser];
        if (pair->receiverUser != pair->senderUser)
            ++perAccount[pair->receiverUser];
    }
    for (qsizetype i = 0; i < m_queue.size();) {
        const std::shared_ptr<Pair> pair = m_pairs.value(m_queue.at(i));
        if (!pair || !pair->sender || !pair->receiver) {
            m_queue.removeAt(i);
            continue;
        }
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
        ++admitted;
        ++perAccount[pair->senderUser];
        if (pair->receiverUser != pair->senderUser)
            ++perAccount[pair->receiverUser];
        QSslSocket* sender = pair->sender;
        QSslSocket* receiver = pair->receiver;
        for (const auto& [one, other] : { std::pair(sender, receiver), std::pair(receiver, sender) }) {
            // Named copies: clang 14 cannot capture structured bindings.
            QSslSocket* from = one;
            QSslSocket* to = other;
            Connection& connection = *m_connections.at(from);
            connection.state = Connection::State::Piping;
            connection.partner = to;
            // Both sides get their OK before the first pump() below, so a client reads it ahead of
            // any byte from its partner.
            from->write(Admitted);
            // Room in one side's outgoing buffer lets the other side's bytes move again.
            connect(to, &QSslSocket::bytesWritten, this, [this, from, to] { pump(from, to); });
            connect(to, &QSslSocket::encryptedBytesWritten, this, [this, from, to] { pump(from, to); });
        }
        // Bytes that came in while the pair waited have already raised their readyRead; without
        // these calls they could stay put until more arrived.
        pump(sender, receiver);
        pump(receiver, sender);
    }
}

// Both sockets must be set; schedule() and tick() test that first. The same message is held back
// until relayQueueNoticeMs has passed, while a change from WA to WG goes out at once, so running
// schedule() often does not flood the clients.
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
    // The write handlers set in schedule() stay connected while the remaining side closes, so they
    // can fire after the other socket has left the map.
    if (!m_connections.count(from) || !m_connections.count(to))
        return;
    bool moved = false;
    while (from->bytesAvailable() > 0 && pending(to) < HighWater) {
        const QByteArray piece = from->read(std::min<qint64>(from->bytesAvailable(), PumpPiece));
        if (piece.isEmpty())
            break;
        to->write(piece);
        moved = true;
    }
    if (moved) {
        const auto pair = m_pairs.value(m_connections.at(from)->transfer);
        if (pair && pair->admitted)
            pair->active.restart();
    }
}

// The one place where a connection leaves the map, reached from the disconnected signal and from
// drop(). The entry is erased before any other step, so a second call for the same socket finds
// nothing and returns.
void RelayServer::gone(QSslSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    const std::unique_ptr<Connection> connection = std::move(found->second);
    m_connections.erase(found);
    socket->disconnect(this);
    socket->deleteLater();
    if (connection->state == Connection::State::Handshake) {
        --m_handshakes;
        ++m_failedHandshakes;
        return;
    }

    if (connection->state == Connection::State::Piping && connection->partner) {
        QSslSocket* partner = connection->partner;
        // What the leaving side sent last still reaches the other side before it is closed too.
        while (socket->bytesAvailable() > 0)
            partner->write(socket->read(PumpPiece));
        if (const auto other = m_connections.find(partner); other != m_connections.end()) {
            // Must be set before disconnectFromHost(), which can emit disconnected at once and
            // lead back here: in Closing, that nested call leaves the pair alone. The clock is
            // restarted so that tick() can abort a partner that takes longer than relayIdleMs to
            // drain.
            other->second->state = Connection::State::Closing;
            other->second->partner = nullptr;
            other->second->since.restart();
        }
        partner->disconnectFromHost();
        m_pairs.remove(connection->transfer);
        // The place freed by this pair may let a waiting one in, so the pair has to be out of
        // m_pairs before the recount.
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
    m_queue.removeAll(connection->transfer);
    if (!pair->sender && !pair->receiver)
        m_pairs.remove(connection->transfer);
    else
        pair->lonely.start();
}

void RelayServer::drop(QSslSocket* socket)
{
    // abort() can emit disconnected and so run gone() itself; the direct call covers sockets that
    // emit nothing, and otherwise finds no entry.
    socket->abort();
    gone(socket);
}

void RelayServer::tick()
{
    // Sockets are collected first because drop() changes both containers walked below.
    QList<QSslSocket*> doomed;
    for (const auto& [socket, connection] : m_connections) {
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
            if (pair->lonely.elapsed() > m_config.relayPartnerWaitMs)
                doomed << (pair->sender ? pair->sender : pair->receiver);
        } else if (!pair->lastNotice.isEmpty() && pair->noticed.elapsed() >= m_config.relayQueueNoticeMs) {
            // The wait for a partner is limited above, but a complete pair in the queue is only
            // reminded and may wait as long as both sides stay.
            notice(*pair, pair->lastNotice);
        }
    }
    for (QSslSocket* socket : std::as_const(doomed)) {
        if (m_connections.count(socket))
            drop(socket);
    }
}

bool startRelay(const ServiceContext& context, QString& error)
{
    auto* relay = new RelayServer(context.store, context.config, context.context);
    // relayServer() finds the relay by this name among the direct children, so both places must
    // agree.
    relay->setObjectName(QStringLiteral("relay"));
    return relay->listen(QDir(context.config.dataDir).filePath(QStringLiteral("relay")), error);
}

RelayServer* relayServer(QObject* serviceContext)
{
    return serviceContext ? serviceContext->findChild<RelayServer*>(QStringLiteral("relay"), Qt::FindDirectChildrenOnly)
                          : nullptr;
}

}  // namespace zoravi::service
