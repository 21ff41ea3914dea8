// The service's TLS relay: clients present a ticket line on their own TLS connection, the two sides of one
// transfer are paired by their tickets, queued while an account or the relay is at its limit ("WA\n", "WG\n"),
// admitted with "OK\n" and then joined as an unchanged byte pipe. Tickets are issued by the service itself, bound
// to a transfer, a side and a user, and kept only as their SHA-256.
#pragma once

#include "service/relay/relay_certificates.h"

#include <QByteArrayView>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>

#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class QSslSocket;
class QTimer;

namespace zoravi::service {

struct ServiceConfig;
class Store;

enum class RelaySide { Send, Receive };

// The token of a ticket line without its line feed: exactly {"token": a string of 1 to 4,096 units,
// "wait_v1": true}; nullopt for anything else.
std::optional<QString> parseRelayTicket(const QByteArray& line);

// The longest ticket line taken, line feed not counted: a token of 4,096 UTF-16 units, each escaped in six bytes.
constexpr qsizetype MaxRelayTicketLine = 32 * 1024;

// What the bytes a connection has sent since its TLS handshake make of its ticket line: more are needed, the
// connection must be refused (a line that is too long or not a ticket), or the line is complete: its token and
// its length with the line feed, the bytes to take from the connection (what follows belongs to the pipe).
struct RelayTicketLine {
    enum class Status { Incomplete, Refused, Complete };
    Status status = Status::Incomplete;
    QString token;
    qsizetype length = 0;
};
RelayTicketLine readRelayTicketLine(QByteArrayView buffered);

class RelayServer : public QObject {
    Q_OBJECT

public:
    RelayServer(Store& store, const ServiceConfig& config, QObject* parent = nullptr);
    ~RelayServer() override;

    // Loads or makes the certificates in folder and listens. False with error set on failure.
    bool listen(const QString& certificateFolder, QString& error);
    quint16 port() const;
    QByteArray caPem() const { return m_certificates.caPem; }

    // The grant one side presents: {"ca_pem", "host", "port", "token"}. Empty when the transfer id is not 32
    // lower-case hex digits or the ticket cannot be stored.
    QJsonObject issueGrant(qint64 userId, const QString& transferId, RelaySide side);

    int admittedPairs() const;
    int connectionCount() const { return int(m_connections.size()); }
    // Connections in their handshake now (TLS, then the ticket line), in all and from one address; handshakes that
    // failed, were dropped, ran out of time or were closed for a newcomer so far, the last of them alone;
    // connections closed at accept, their address holding its share or the relay full of connections past their
    // handshake.
    int handshakesInProgress() const { return m_handshakes; }
    int handshakesFrom(const QHostAddress& address) const { return m_handshakesFrom.value(address); }
    qint64 failedHandshakes() const { return m_failedHandshakes; }
    qint64 evictedHandshakes() const { return m_evicted; }
    qint64 refusedConnections() const { return m_refused; }

private:
    struct Connection;
    struct Pair;

    bool openListener(QString& error);
    void accept();
    void admit(int descriptor, const QHostAddress& address);
    // Closes the connection that has been in its handshake longest; false when none is in its handshake.
    bool closeOldestHandshake();
    // Frees the connection's handshake slot: it was identified by its ticket, or it is gone. False when it held none.
    bool endHandshake(Connection& connection);
    void encrypted(QSslSocket* socket);
    void readTicket(QSslSocket* socket);
    bool checkTicket(const QString& token, Connection& connection);
    void join(QSslSocket* socket);
    void schedule();
    void notice(Pair& pair, const QByteArray& message);
    void pump(QSslSocket* from, QSslSocket* to);
    void gone(QSslSocket* socket);
    void tick();
    void drop(QSslSocket* socket);

    Store& m_store;
    const ServiceConfig& m_config;
    RelayCertificates m_certificates;
    int m_listener = -1;
    quint16 m_port = 0;
    QSocketNotifier* m_notifier = nullptr;
    QSslConfiguration m_tls;
    int m_handshakes = 0;
    QHash<QHostAddress, int> m_handshakesFrom;
    std::map<quint64, QSslSocket*> m_handshakeOrder;  // by accept number: the oldest first
    quint64 m_accepted = 0;
    qint64 m_failedHandshakes = 0;
    qint64 m_evicted = 0;
    qint64 m_refused = 0;
    QTimer* m_tick = nullptr;
    std::map<QSslSocket*, std::unique_ptr<Connection>> m_connections;
    QHash<QString, std::shared_ptr<Pair>> m_pairs;  // by transfer id, until one side of an admitted pair leaves
    QList<QString> m_queue;                          // transfers with both sides present, oldest first
};

// Starts the relay of a running service as a child of serviceContext, its files in the data folder. False with error
// set on failure.
bool startRelay(Store& store, const ServiceConfig& config, QObject* serviceContext, QString& error);
// The relay of a running service, for the transfer actions that hand out grants; nullptr when not started.
RelayServer* relayServer(QObject* serviceContext);

}  // namespace zoravi::service
