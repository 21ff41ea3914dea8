// A peer's announced endpoint list, as it arrives in the heartbeat reply, ranked into the candidates that are
// dialled: whatever the JSON holds, the result is at most eight distinct IP literals on ports 1024 to 65535.
#include "fuzz_driver.h"

#include "transfer/link/endpoint_candidates.h"

#include <QJsonDocument>
#include <QSet>

#include <cstdlib>

using namespace zoravi;

namespace {

// The address is set before the prefix length, because Qt turns the length into a netmask
// according to the address's protocol.
QNetworkAddressEntry entry(const char* address, int prefix)
{
    QNetworkAddressEntry out;
    out.setIp(QHostAddress(QString::fromLatin1(address)));
    out.setPrefixLength(prefix);
    return out;
}

const QList<transfer::InterfaceFacts>& machine()
{
    static const QList<transfer::InterfaceFacts> interfaces{
        {true, true, false, false, {entry("127.0.0.1", 8)}},
        {true, false, true, false, {entry("10.8.0.5", 24)}},
        {true, false, false, true, {entry("192.168.1.20", 24), entry("2001:db8:1::20", 64)}},
    };
    return interfaces;
}

void check(const QJsonArray& ranked, bool localOnly)
{
    if (ranked.size() > transfer::maxEndpoints)
        std::abort();
    QSet<QString> seen;
    for (const QJsonValue& item : ranked) {
        const QJsonObject object = item.toObject();
        const QString host = object.value(QStringLiteral("host")).toString();
        const QHostAddress address(host);
        // A missing port, or one sent as a string such as "4000", reads as -1 and fails the range
        // test below.
        const qint64 port = object.value(QStringLiteral("port")).toInteger(-1);
        const bool allowed = transfer::isUsableAddress(address) || (localOnly && address.isLoopback());
        // Comparing the text demands Qt's own spelling: "2001:DB8:1:0:0:0:0:7" has to come out as
        // "2001:db8:1::7". Loopback passes only in local mode.
        if (!allowed || address.toString() != host || port < 1024 || port > 65535)
            std::abort();
        // A plain string key is enough to find duplicates because the spelling was checked above.
        // One host may still appear with several ports.
        const QString key = host + QLatin1Char(':') + QString::number(port);
        if (seen.contains(key))
            std::abort();
        seen.insert(key);
    }
}

}  // namespace

ZORAVI_FUZZ_SEEDS(endpoint_list)
{
    return {
        R"([{"host":"192.168.1.33","port":40000},{"host":"10.8.0.9","port":40000},{"host":"203.0.113.9","port":4000}])",
        R"([{"host":"2001:DB8:1:0:0:0:0:7","port":4000},{"host":"2001:db8:1::7","port":4000},{"host":"::1","port":5000}])",
        R"([{"host":"peer.example","port":4000},{"host":"127.0.0.1","port":"4000"},{"host":1,"port":1023}])",
        R"([{"host":"198.18.0.1","port":65535},{"host":"fe80::1%eth0","port":1024},{"relay_v1":true}])",
    };
}

ZORAVI_FUZZ_TARGET(endpoint_list)(const std::uint8_t* data, std::size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    // Input that is not an array, or does not parse, becomes a list of one object, possibly empty,
    // so the ranking still runs on it.
    const QJsonArray peer = document.isArray() ? document.array() : QJsonArray{document.object()};
    for (const bool localOnly : {false, true})
        check(transfer::rankEndpoints(peer, localOnly, machine()), localOnly);
    return 0;
}
