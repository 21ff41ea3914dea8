// The service's TLS relay: clients present a ticket line on their own TLS connection, the two sides of one
// transfer are paired by their tickets, queued while an account or the relay is at its limit ("WA\n", "WG\n"),
// admitted with "OK\n" and then joined as an unchanged byte pipe. Tickets are issued by the service itself, bound
// to a transfer, a side and a user, and kept only as their SHA-256.
#pragma once

#include "service/relay_certificates.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>

#include <map>
#include <memory>
#include <optional>

class QSslSocket;
class QTimer;

namespace zoravi::service {

struct ServiceContext;
struct ServiceConfig;
class Store;

enum class RelaySide { Send, Receive };

// The token of a ticket line without its line feed: exactly {"token": a string of 1 to 4,096 units,
// "wait_v1": true}; nullopt for anything else.
std::optional<QString> parseRelayTicket(const QByteArray& line);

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
    // Connections in their TLS handshake now; handshakes that failed, were dropped or ran out of time so far;
    // connections closed at accept because the relay was full.
    int handshakesInProgress() const { return m_handshakes; }
    qint64 failedHandshakes() const { return m_failedHandshakes; }
    qint64 refusedConnections() const { return m_refused; }

private:
    class Listener;
    struct Connection;
    struct Pair;

    void accept();
    void encrypted(QSslSocket* socket);
    void readTicket(QSslSocket* socket);
    bool checkTicket(const QByteArray& line, Connection& connection);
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
    Listener* m_server = nullptr;
    QSslConfiguration m_tls;
    int m_handshakes = 0;
    qint64 m_failedHandshakes = 0;
    qint64 m_refused = 0;
    QTimer* m_tick = nullptr;
    std::map<QSslSocket*, std::unique_ptr<Connection>> m_connections;
    QHash<QString, std::shared_ptr<Pair>> m_pairs;  // by transfer id, until one side of an admitted pair leaves
    QList<QString> m_queue;                          // transfers with both sides present, oldest first
};

// Starts the relay of a running service (a child of context.context). False with error set on failure.
bool startRelay(const ServiceContext& context, QString& error);
// The relay of a running service, for the transfer actions that hand out grants; nullptr when not started.
RelayServer* relayServer(QObject* serviceContext);

}  // namespace zoravi::service
