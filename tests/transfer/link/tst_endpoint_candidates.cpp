// Endpoint lists: usable addresses, this computer's announced list and a peer's list ranked by network distance,
// with the interface list supplied by the test.
#include "transfer/link/endpoint_candidates.h"
#include "support/test_main.h"

#include <QTest>

using namespace zoravi::transfer;

namespace {

QNetworkAddressEntry entry(const QString& address, int prefix)
{
    QNetworkAddressEntry out;
    out.setIp(QHostAddress(address));
    out.setPrefixLength(prefix);
    return out;
}

InterfaceFacts ethernet(QList<QNetworkAddressEntry> entries)
{
    return {true, false, false, true, std::move(entries)};
}

InterfaceFacts tunnel(QList<QNetworkAddressEntry> entries)
{
    return {true, false, true, false, std::move(entries)};
}

InterfaceFacts loopbackInterface()
{
    return {true, true, false, false, {entry(QStringLiteral("127.0.0.1"), 8), entry(QStringLiteral("::1"), 128)}};
}

QJsonObject endpoint(const QString& host, const QJsonValue& port)
{
    return {{QStringLiteral("host"), host}, {QStringLiteral("port"), port}};
}

QStringList keys(const QJsonArray& list)
{
    QStringList out;
    for (const QJsonValue& item : list) {
        const QJsonObject object = item.toObject();
        out << object.value(QStringLiteral("host")).toString() + QLatin1Char(':')
                + QString::number(object.value(QStringLiteral("port")).toInt());
    }
    return out;
}

// An Ethernet LAN 192.168.1.0/24 listed after a VPN tunnel 10.8.0.0/24.
const QList<InterfaceFacts> homeMachine{
    loopbackInterface(),
    tunnel({entry(QStringLiteral("10.8.0.5"), 24)}),
    ethernet({entry(QStringLiteral("192.168.1.20"), 24), entry(QStringLiteral("fe80::1"), 64),
              entry(QStringLiteral("2001:db8:1::20"), 64)}),
};

}  // namespace

class TestEndpointCandidates : public QObject {
    Q_OBJECT

private slots:
    void usableAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("usable");
        QTest::newRow("private v4") << QStringLiteral("192.168.1.2") << true;
        QTest::newRow("public v6") << QStringLiteral("2001:db8::5") << true;
        QTest::newRow("name") << QStringLiteral("localhost") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("loopback v4") << QStringLiteral("127.0.0.1") << false;
        QTest::newRow("loopback v6") << QStringLiteral("::1") << false;
        QTest::newRow("link-local v4") << QStringLiteral("169.254.3.4") << false;
        QTest::newRow("link-local v6") << QStringLiteral("fe80::1") << false;
        QTest::newRow("multicast") << QStringLiteral("224.0.0.251") << false;
        QTest::newRow("any v4") << QStringLiteral("0.0.0.0") << false;
        QTest::newRow("any v6") << QStringLiteral("::") << false;
        QTest::newRow("benchmark low") << QStringLiteral("198.18.0.1") << false;
        QTest::newRow("benchmark high") << QStringLiteral("198.19.255.254") << false;
        QTest::newRow("just above benchmark") << QStringLiteral("198.20.0.1") << true;
        QTest::newRow("just below benchmark") << QStringLiteral("198.17.255.255") << true;
    }
    void usableAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, usable);
        QCOMPARE(isUsableAddress(QHostAddress(address)), usable);
    }

    void localListPrefersEthernetAndSkipsUnusable()
    {
        QCOMPARE(keys(localEndpoints(40000, homeMachine)),
                 QStringList({QStringLiteral("192.168.1.20:40000"), QStringLiteral("2001:db8:1::20:40000"),
                              QStringLiteral("10.8.0.5:40000")}));
        QVERIFY(localEndpoints(1023, homeMachine).isEmpty());
        QCOMPARE(localEndpoints(1024, homeMachine).size(), 3);

        InterfaceFacts down = ethernet({entry(QStringLiteral("192.168.7.7"), 24)});
        down.up = false;
        const QList<InterfaceFacts> nothingUsable{
            loopbackInterface(), down,
            ethernet({entry(QStringLiteral("169.254.1.1"), 16), entry(QStringLiteral("198.18.0.9"), 15)})};
        QVERIFY(localEndpoints(40000, nothingUsable).isEmpty());
    }

    void localListHoldsAtMostEight()
    {
        QList<QNetworkAddressEntry> many;
        for (int i = 1; i <= 12; ++i)
            many << entry(QStringLiteral("192.168.1.%1").arg(i), 24);
        QCOMPARE(localEndpoints(5000, {ethernet(many)}).size(), maxEndpoints);
    }

    void peerListRanking_data()
    {
        QTest::addColumn<QJsonArray>("peer");
        QTest::addColumn<bool>("localOnly");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("ethernet subnet before tunnel subnet before unknown")
            << QJsonArray{endpoint(QStringLiteral("203.0.113.9"), 4000), endpoint(QStringLiteral("10.8.0.9"), 4000),
                          endpoint(QStringLiteral("192.168.1.33"), 4000)}
            << false
            << QStringList{QStringLiteral("192.168.1.33:4000"), QStringLiteral("10.8.0.9:4000"),
                           QStringLiteral("203.0.113.9:4000")};
        QTest::newRow("names, string ports and wrong types are dropped")
            << QJsonArray{endpoint(QStringLiteral("peer.example.com"), 4000),
                          endpoint(QStringLiteral("192.168.1.40"), QStringLiteral("4000")),
                          endpoint(QStringLiteral("192.168.1.41"), 4000.5), QJsonValue(QStringLiteral("1.2.3.4")),
                          QJsonObject{{QStringLiteral("host"), 42}, {QStringLiteral("port"), 4000}},
                          QJsonObject{{QStringLiteral("host"), QStringLiteral("192.168.1.42")}},
                          endpoint(QStringLiteral("192.168.1.43"), 4000)}
            << false << QStringList{QStringLiteral("192.168.1.43:4000")};
        QTest::newRow("port bounds")
            << QJsonArray{endpoint(QStringLiteral("192.168.1.2"), 1023), endpoint(QStringLiteral("192.168.1.2"), 1024),
                          endpoint(QStringLiteral("192.168.1.2"), 65535), endpoint(QStringLiteral("192.168.1.2"), 65536),
                          endpoint(QStringLiteral("192.168.1.2"), -5000)}
            << false << QStringList{QStringLiteral("192.168.1.2:1024"), QStringLiteral("192.168.1.2:65535")};
        QTest::newRow("repeats after normalising")
            << QJsonArray{endpoint(QStringLiteral("2001:DB8:1:0:0:0:0:7"), 4000),
                          endpoint(QStringLiteral("2001:db8:1::7"), 4000), endpoint(QStringLiteral("2001:db8:1::7"), 4001),
                          endpoint(QStringLiteral("192.168.1.2"), 4000), endpoint(QStringLiteral("192.168.1.2"), 4000)}
            << false
            << QStringList{QStringLiteral("2001:db8:1::7:4000"), QStringLiteral("2001:db8:1::7:4001"),
                           QStringLiteral("192.168.1.2:4000")};
        QTest::newRow("unusable peer addresses")
            << QJsonArray{endpoint(QStringLiteral("0.0.0.0"), 4000), endpoint(QStringLiteral("::"), 4000),
                          endpoint(QStringLiteral("224.0.0.1"), 4000), endpoint(QStringLiteral("fe80::9"), 4000),
                          endpoint(QStringLiteral("169.254.0.9"), 4000), endpoint(QStringLiteral("198.18.5.5"), 4000),
                          endpoint(QStringLiteral("127.0.0.1"), 4000), endpoint(QStringLiteral("::1"), 4000)}
            << false << QStringList{};
        QTest::newRow("loopback kept when local only, far")
            << QJsonArray{endpoint(QStringLiteral("127.0.0.1"), 4000), endpoint(QStringLiteral("192.168.1.9"), 4000)}
            << true << QStringList{QStringLiteral("192.168.1.9:4000"), QStringLiteral("127.0.0.1:4000")};
    }
    void peerListRanking()
    {
        QFETCH(QJsonArray, peer);
        QFETCH(bool, localOnly);
        QFETCH(QStringList, expected);
        QCOMPARE(keys(rankEndpoints(peer, localOnly, homeMachine)), expected);
    }

    void peerListCapKeepsTheNearestEight()
    {
        QJsonArray peer;
        for (int i = 0; i < 6; ++i)
            peer.append(endpoint(QStringLiteral("203.0.113.%1").arg(i + 1), 4000));
        for (int i = 0; i < 6; ++i)
            peer.append(endpoint(QStringLiteral("192.168.1.%1").arg(i + 100), 4000));
        const QStringList ranked = keys(rankEndpoints(peer, false, homeMachine));
        QCOMPARE(ranked.size(), maxEndpoints);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(ranked[i], QStringLiteral("192.168.1.%1:4000").arg(i + 100));
        QCOMPARE(ranked[6], QStringLiteral("203.0.113.1:4000"));
        QCOMPARE(ranked[7], QStringLiteral("203.0.113.2:4000"));
    }

    void subnetsOfDownOrUnusableEntriesDoNotCount()
    {
        InterfaceFacts down = ethernet({entry(QStringLiteral("172.16.0.1"), 16)});
        down.up = false;
        const QList<InterfaceFacts> machine{
            down, ethernet({entry(QStringLiteral("169.254.0.1"), 16), entry(QStringLiteral("10.1.0.1"), 0)})};
        const QJsonArray peer{endpoint(QStringLiteral("172.16.5.5"), 4000), endpoint(QStringLiteral("169.254.9.9"), 4000),
                              endpoint(QStringLiteral("10.1.2.3"), 4000), endpoint(QStringLiteral("8.8.8.8"), 4000)};
        // Every survivor is far, so the peer's own order stands.
        QCOMPARE(keys(rankEndpoints(peer, false, machine)),
                 QStringList({QStringLiteral("172.16.5.5:4000"), QStringLiteral("10.1.2.3:4000"),
                              QStringLiteral("8.8.8.8:4000")}));
    }

    void orderingIsStable()
    {
        QList<EndpointCandidate> candidates{{15, endpoint(QStringLiteral("8.8.8.8"), 2000)},
                                            {10, endpoint(QStringLiteral("10.0.0.1"), 2000)},
                                            {0, endpoint(QStringLiteral("10.0.0.3"), 2000)},
                                            {10, endpoint(QStringLiteral("10.0.0.2"), 2000)},
                                            {0, endpoint(QStringLiteral("10.0.0.4"), 2000)}};
        QCOMPARE(keys(orderCandidates(candidates)),
                 QStringList({QStringLiteral("10.0.0.3:2000"), QStringLiteral("10.0.0.4:2000"),
                              QStringLiteral("10.0.0.1:2000"), QStringLiteral("10.0.0.2:2000"),
                              QStringLiteral("8.8.8.8:2000")}));
    }

    void systemListIsWellFormed()
    {
        // Whatever this machine has, its announced list obeys the limits.
        const QJsonArray list = localEndpoints(47000);
        QVERIFY(list.size() <= maxEndpoints);
        for (const QJsonValue& item : list) {
            QVERIFY(isUsableAddress(QHostAddress(item.toObject().value(QStringLiteral("host")).toString())));
            QCOMPARE(item.toObject().value(QStringLiteral("port")).toInt(), 47000);
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestEndpointCandidates)
#include "tst_endpoint_candidates.moc"
