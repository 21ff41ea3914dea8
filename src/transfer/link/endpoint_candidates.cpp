/*
 * Lists the endpoints this machine can offer and ranks those a peer offered by how near they look.
 * Both paths filter addresses, give each a distance from the interface facts and end in
 * orderCandidates, which sorts, removes duplicates and caps the list. The overloads without an
 * interface list take the system's current one; the others depend only on their arguments.
 */
#include "transfer/link/endpoint_candidates.h"

#include <QNetworkInterface>
#include <QSet>

#include <algorithm>

namespace zoravi::transfer {

namespace {

// Smaller sorts first; the distances are only compared with each other, so just their order
// counts.
constexpr int nearDistance = 0;
constexpr int otherInterfaceDistance = 10;
constexpr int farDistance = 15;
constexpr int lowestPort = 1024;
constexpr int highestPort = 65535;

int interfaceDistance(const InterfaceFacts& facts)
{
    // An Ethernet or Wi-Fi interface flagged point-to-point still gets the larger distance.
    return facts.ethernetOrWifi && !facts.pointToPoint ? nearDistance : otherInterfaceDistance;
}

bool isUnspecified(const QHostAddress& address)
{
    // Strict conversion never equates an IPv6 address with an IPv4 one, so each family's wildcard
    // needs its own comparison.
    return address.isEqual(QHostAddress(QHostAddress::AnyIPv4), QHostAddress::StrictConversion)
        || address.isEqual(QHostAddress(QHostAddress::AnyIPv6), QHostAddress::StrictConversion);
}

// 198.18.0.0/15 is reserved for benchmarking (RFC 2544) and shows up on virtual adapters, never on a peer.
bool isBenchmarkBlock(const QHostAddress& address)
{
    bool ipv4 = false;
    const quint32 value = address.toIPv4Address(&ipv4);
    return ipv4 && address.protocol() == QAbstractSocket::IPv4Protocol && (value >> 17) == (0xC6120000u >> 17);
}

}  // namespace

QList<InterfaceFacts> systemInterfaces()
{
    QList<InterfaceFacts> out;
    for (const QNetworkInterface& item : QNetworkInterface::allInterfaces()) {
        InterfaceFacts facts;
        const auto flags = item.flags();
        facts.up = flags.testFlag(QNetworkInterface::IsUp);
        facts.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        facts.pointToPoint = flags.testFlag(QNetworkInterface::IsPointToPoint);
        facts.ethernetOrWifi = item.type() == QNetworkInterface::Ethernet || item.type() == QNetworkInterface::Wifi;
        facts.entries = item.addressEntries();
        out.append(facts);
    }
    return out;
}

bool isUsableAddress(const QHostAddress& address)
{
    return !address.isNull() && !address.isMulticast() && !address.isLinkLocal() && !address.isLoopback()
        && !isUnspecified(address) && !isBenchmarkBlock(address);
}

QJsonArray localEndpoints(quint16 port)
{
    return localEndpoints(port, systemInterfaces());
}

QJsonArray localEndpoints(quint16 port, const QList<InterfaceFacts>& interfaces)
{
    // Also covers port 0, so without a usable port there is nothing to offer.
    if (port < lowestPort)
        return {};
    QList<EndpointCandidate> candidates;
    for (const InterfaceFacts& facts : interfaces) {
        if (!facts.up || facts.loopback)
            continue;
        for (const QNetworkAddressEntry& entry : facts.entries) {
            if (!isUsableAddress(entry.ip()))
                continue;
            candidates.append({interfaceDistance(facts),
                               QJsonObject{{QStringLiteral("host"), entry.ip().toString()},
                                           {QStringLiteral("port"), int(port)}}});
        }
    }
    return orderCandidates(std::move(candidates));
}

QJsonArray rankEndpoints(const QJsonArray& peerEndpoints, bool localOnly)
{
    return rankEndpoints(peerEndpoints, localOnly, systemInterfaces());
}

QJsonArray rankEndpoints(const QJsonArray& peerEndpoints, bool localOnly, const QList<InterfaceFacts>& interfaces)
{
    QList<EndpointCandidate> candidates;
    for (const QJsonValue& item : peerEndpoints) {
        const QJsonObject object = item.toObject();
        // Only a literal address parses here: QHostAddress never resolves a name.
        const QHostAddress address(object.value(QStringLiteral("host")).toString());
        // A missing or non-numeric port becomes 0 and fails the range check. Keeping 64 bits until
        // then means 70000 is refused rather than wrapped into a valid port.
        const qint64 port = object.value(QStringLiteral("port")).toInteger(0);
        // Unlike isUsableAddress(), this lets loopback through when localOnly is set.
        if (address.isNull() || address.isMulticast() || address.isLinkLocal() || isUnspecified(address)
            || isBenchmarkBlock(address) || (address.isLoopback() && !localOnly) || port < lowestPort
            || port > highestPort)
            continue;
        int distance = farDistance;
        for (const InterfaceFacts& facts : interfaces) {
            if (!facts.up || facts.loopback)
                continue;
            for (const QNetworkAddressEntry& entry : facts.entries) {
                // A prefix length of 0 would place every address of that family in the subnet and
                // make distant peers look near.
                if (entry.prefixLength() > 0 && isUsableAddress(entry.ip())
                    && address.isInSubnet(entry.ip(), entry.prefixLength()))
                    distance = std::min(distance, interfaceDistance(facts));
            }
        }
        // Writes the host in QHostAddress's own form, so "FD00::1" and "fd00::1" count as
        // duplicates later.
        candidates.append({distance, QJsonObject{{QStringLiteral("host"), address.toString()},
                                                 {QStringLiteral("port"), int(port)}}});
    }
    return orderCandidates(std::move(candidates));
}

QJsonArray orderCandidates(QList<EndpointCandidate> candidates)
{
    // Stability keeps the incoming order among equal distances. Sorting before removing duplicates
    // means the nearest copy of an endpoint survives.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const EndpointCandidate& a, const EndpointCandidate& b) { return a.distance < b.distance; });
    QJsonArray out;
    QSet<QString> seen;
    for (const EndpointCandidate& candidate : candidates) {
        // Tests the output size, not the candidates seen, so duplicates use up no places.
        if (out.size() >= maxEndpoints)
            break;
        // The port is part of the key: one host on two ports stays as two endpoints.
        const QString key = candidate.endpoint.value(QStringLiteral("host")).toString() + QLatin1Char(':')
            + QString::number(candidate.endpoint.value(QStringLiteral("port")).toInteger());
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out.append(candidate.endpoint);
    }
    return out;
}

}  // namespace zoravi::transfer
