// Endpoint lists of the peer links: the candidates this computer announces for its peer server, and a peer's
// announced list filtered and ranked by how directly this computer reaches each address. Hosts are IP literals
// only; a name in a peer's list is never resolved.
#pragma once

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAddressEntry>

namespace zoravi::transfer {

inline constexpr int maxEndpoints = 8;

struct EndpointCandidate {
    int distance = 0;
    QJsonObject endpoint;
};

// What ranking needs of one network interface. The system's list comes from Qt Network; tests pass their own.
struct InterfaceFacts {
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool ethernetOrWifi = false;
    QList<QNetworkAddressEntry> entries;
};

// The system's interfaces in the order it lists them.
QList<InterfaceFacts> systemInterfaces();

bool isUsableAddress(const QHostAddress& address);

QJsonArray localEndpoints(quint16 port);
QJsonArray localEndpoints(quint16 port, const QList<InterfaceFacts>& interfaces);

QJsonArray rankEndpoints(const QJsonArray& peerEndpoints, bool localOnly);
QJsonArray rankEndpoints(const QJsonArray& peerEndpoints, bool localOnly, const QList<InterfaceFacts>& interfaces);

// Stable by distance, repeats of host:port dropped, at most eight.
QJsonArray orderCandidates(QList<EndpointCandidate> candidates);

}  // namespace zoravi::transfer
