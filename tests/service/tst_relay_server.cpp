// The service's TLS relay over real TLS on 127.0.0.1: its certificates on disk, tickets pairing the two sides of a
// transfer, the byte pipe, the queue answers and the limits that close connections.
#include "service/app/http_service.h"
#include "test_database.h"
#include "service/relay/relay_server.h"
#include "support/test_main.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

#include <sys/stat.h>

using namespace zoravi::service;

namespace {

// A transfer id is 32 lowercase hex digits; grantsNameTheRelay checks that the uppercase form gets
// no grant. Distinct ids keep sides of different transfers from being paired with each other.
const QString TransferA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString TransferB = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString TransferC = QStringLiteral("00000000000000000000000000000000");

// Returns before the connection is up: the TCP connect and the TLS handshake go on in the event
// loop, so a caller must wait for isEncrypted before relying on the socket. A null source address
// leaves the choice to the system.
std::unique_ptr<QSslSocket> dial(const QJsonObject& grant, const QHostAddress& from = QHostAddress())
{
    auto socket = std::make_unique<QSslSocket>();
    // The source address has to be fixed before connecting. The tests use different 127.0.0.x
    // addresses to look like separate clients to the limits that count per address.
    if (!from.isNull())
        socket->bind(from);
    QSslConfiguration tls = socket->sslConfiguration();
    // Replaces the default authorities with the one from the grant, so the handshake succeeds only
    // if the relay's certificate chains to that authority and matches the granted host.
    tls.setCaCertificates(QSslCertificate::fromData(grant.value("ca_pem").toString().toLatin1(), QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(tls);
    socket->setPeerVerifyName(grant.value("host").toString());
    socket->connectToHostEncrypted(grant.value("host").toString(), quint16(grant.value("port").toInt()));
    return socket;
}

// The relay reads one line of JSON, so the closing newline is part of the ticket.
// refusesBadTickets sends variations of this same line.
QByteArray ticket(const QJsonObject& grant)
{
    return "{\"token\":\"" + grant.value("token").toString().toLatin1() + "\",\"wait_v1\":true}\n";
}

// Dials, checks the encryption and sends the ticket line.
std::unique_ptr<QSslSocket> present(const QJsonObject& grant, const QHostAddress& from = QHostAddress())
{
    auto socket = dial(grant, from);
    // Null means the handshake did not finish in time, which callers check before using the
    // socket. A refused ticket still yields a socket here, because the refusal comes only after
    // encryption.
    if (!QTest::qWaitFor([&] { return socket->isEncrypted(); }, zoravi::test::HangGuardMs))
        return nullptr;
    // The line goes out as the event loop runs, so the relay may not have read it when this
    // returns. Tests that depend on its arrival wait for a sign of it.
    socket->write(ticket(grant));
    return socket;
}

// Collects up to count bytes while running the event loop. On a timeout it returns what came so
// far, so the caller's comparison fails and shows the partial answer.
QByteArray take(QSslSocket& socket, qint64 count, int ms = 10000)
{
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            // Asking only for the missing bytes leaves later ones in the socket: after taking the
            // 3 bytes of an answer line, payload that arrived with it is still there for the next
            // read.
            got += socket.read(count - got.size());
            return got.size() >= count;
        },
        ms);
    return got;
}

// Bytes received before the close stay readable afterwards, so tests can still check
// bytesAvailable to see whether the relay answered before closing.
bool closed(QAbstractSocket& socket, int ms = 10000)
{
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
}

}  // namespace

// Each test starts its own service, so counters and limits begin afresh. Only the private slots
// are run as tests; the helpers above them report failure through their return value, since
// QVERIFY and QCOMPARE return without a value and fit only void functions.
class TestRelayServer : public QObject {
    Q_OBJECT

private:
    // Opens the service, makes sure both users exist, then listens; null if any step fails. An
    // unnamed start gets a new folder (data1, data2 and so on), while a named one can be started
    // again on the same files.
    std::unique_ptr<HttpService> start(std::function<void(ServiceConfig&)> adjust = {}, QString folder = {})
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath(folder.isEmpty() ? QStringLiteral("data%1").arg(++m_starts) : folder);
        zoravi::test::useTestDatabase(config);
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        config.port = 0;
        config.passwordCost.log2N = 10;
        // A short interval between queue notices lets queueAnswersUntilRoomFrees see a repeated
        // one well within the 10 seconds that take waits.
        config.relayQueueNoticeMs = 200;
        // Runs after the defaults above, so a test can override any of them, and before the
        // service is built from the config.
        if (adjust)
            adjust(config);
        auto service = std::make_unique<HttpService>(config);
        if (!service->open())
            return nullptr;
        m_users.clear();
        for (const char* name : { "ann", "ben" }) {
            // A second start on kept data may find the users already there; their ids are then
            // reused rather than adding the same name twice.
            QSqlQuery known = service->store().prepare("SELECT id FROM users WHERE username = ?", { QString::fromLatin1(name) });
            if (service->store().exec(known) && known.next()) {
                m_users.append(known.value(0).toLongLong());
                continue;
            }
            QString error;
            const std::optional<qint64> id = service->accounts().addUser({ name, "a long enough password", "", "", "", 0 }, &error);
            if (!id)
                return nullptr;
            m_users.append(*id);
        }
        if (!service->listen())
            return nullptr;
        return service;
    }

    // Bare TCP connections from one address, each taken up by the relay (into a handshake slot, or closed) before
    // the next dials, so the relay sees them in order.
    std::vector<std::unique_ptr<QTcpSocket>> holdHandshakes(RelayServer& relay, const QHostAddress& from, int count)
    {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // Every dial raises this sum by one, as a handshake in progress or as a refusal, and a
        // handshake that fails merely moves from one term to another. One that succeeds would
        // lower it, so only silent connections may be open while it is compared.
        const auto seen = [&relay] {
            return relay.handshakesInProgress() + relay.failedHandshakes() + relay.refusedConnections();
        };
        // With a share of 4 and a count of 12, the first four dials raise the handshakes in
        // progress to 4 and the next eight raise the refusals to 8. Waiting after each dial makes
        // the index in the result the order of arrival.
        for (int i = 0; i < count; ++i) {
            const qint64 taken = seen();
            auto socket = std::make_unique<QTcpSocket>();
            if (!socket->bind(from))
                return {};
            socket->connectToHost(QHostAddress::LocalHost, relay.port());
            if (!QTest::qWaitFor([&] { return seen() > taken; }, zoravi::test::HangGuardMs))
                return {};
            sockets.push_back(std::move(socket));
        }
        return sockets;
    }

    // Ann sends and Ben receives, both from the given address. True only if both sides hear OK and
    // 256 KiB arrive unchanged. The sockets are destroyed on return, which ends the pair.
    bool transferPasses(RelayServer& relay, const QString& transfer, const QHostAddress& from)
    {
        auto sender = present(relay.issueGrant(m_users[0], transfer, RelaySide::Send), from);
        auto receiver = present(relay.issueGrant(m_users[1], transfer, RelaySide::Receive), from);
        if (!sender || !receiver || take(*sender, 3) != "OK\n" || take(*receiver, 3) != "OK\n")
            return false;
        const QByteArray payload(256 * 1024, 'z');
        sender->write(payload);
        return take(*receiver, payload.size()) == payload;
    }

    // Holds the data folders of all starts and is removed with the test object.
    QTemporaryDir m_dir;
    // Index 0 is ann and index 1 is ben, in the order of the loop in start, which refills the list
    // each time.
    QList<qint64> m_users;
    int m_starts = 0;

private slots:
    void certificatesAreMadeOnceAndKeptPrivate()
    {
        QByteArray firstCa;
        {
            auto service = start({}, QStringLiteral("kept"));
            QVERIFY(service);
            // Copied out before the block ends, because the relay goes with its service. The
            // second start then has only the files on disk to take the authority from.
            firstCa = relayServer(service.get())->caPem();
        }
        const QString folder = m_dir.filePath(QStringLiteral("kept/relay"));
        for (const char* key : { "ca.key", "server.key" }) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(folder + '/' + key).constData(), &info), 0);
            // The mask keeps the nine permission bits and drops the file type; 0600 leaves reading
            // and writing to the owner alone.
            QCOMPARE(info.st_mode & 0777, mode_t(0600));
        }
        QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        auto again = start({}, QStringLiteral("kept"));
        QVERIFY(again);
        QCOMPARE(relayServer(again.get())->caPem(), firstCa);
        const QList<QSslCertificate> authority = QSslCertificate::fromData(firstCa, QSsl::Pem);
        QCOMPARE(authority.size(), 1);
        QVERIFY(authority.first().isSelfSigned());
    }

    void grantsNameTheRelay()
    {
        auto service = start();
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        QVERIFY(relay);
        const QJsonObject grant = relay->issueGrant(m_users[0], TransferA, RelaySide::Send);
        QCOMPARE(grant.value("host").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(grant.value("port").toInt(), int(relay->port()));
        QCOMPARE(grant.value("token").toString().size(), 43);
        QCOMPARE(QSslCertificate::fromData(grant.value("ca_pem").toString().toLatin1(), QSsl::Pem).size(), 1);
        // The same digits in uppercase and a path-like id both get an empty object rather than a
        // grant.
        QVERIFY(relay->issueGrant(m_users[0], QStringLiteral("0123456789ABCDEF0123456789ABCDEF"), RelaySide::Send).isEmpty());
        QVERIFY(relay->issueGrant(m_users[0], QStringLiteral("../x"), RelaySide::Send).isEmpty());
        // Only the token's hash is stored.
        QSqlQuery rows = service->store().prepare("SELECT COUNT(*) FROM relay_tickets WHERE token_hash = ?",
                                                  { grant.value("token").toString() });
        QVERIFY(service->store().exec(rows) && rows.next());
        QCOMPARE(rows.value(0).toInt(), 0);
    }

    void pairsTwoSidesIntoAnUnchangedPipe()
    {
        auto service = start();
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        auto sender = present(relay->issueGrant(m_users[0], TransferA, RelaySide::Send));
        QVERIFY(sender);
        // Alone, a side hears nothing yet.
        QTest::qWait(300);
        // Being admitted takes both sides, so a lone sender gets neither OK nor a queue notice.
        QCOMPARE(sender->bytesAvailable(), 0);
        auto receiver = present(relay->issueGrant(m_users[1], TransferA, RelaySide::Receive));
        QVERIFY(receiver);
        QCOMPARE(take(*sender, 3), QByteArray("OK\n"));
        QCOMPARE(take(*receiver, 3), QByteArray("OK\n"));
        QCOMPARE(relay->admittedPairs(), 1);

        // Several MiB each way, more than the relay buffers, so the pipe must pass on pressure.
        QByteArray upstream(6 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The sizes are 6291473 and 5242883 bytes, neither a multiple of four, so the last chunk
        // is a partial one.
        QByteArray downstream(5 * 1024 * 1024 + 3, Qt::Uninitialized);
        // The fixed seed gives the same data on every run. The division by 4 counts whole 32-bit
        // words: 6291473 / 4 is 1572868, which covers all but the last byte.
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32*>(upstream.data()), upstream.size() / 4);
        generator.fillRange(reinterpret_cast<quint32*>(downstream.data()), downstream.size() / 4);
        // Both directions run at once, and the receiving side writes the larger part: the roles
        // matter for pairing, while the open pipe carries bytes either way.
        receiver->write(upstream);
        sender->write(downstream);
        QByteArray atSender, atReceiver;
        // One condition drains both sockets, so neither direction waits for the other to finish.
        // Surplus bytes would also end the wait and then fail the exact comparisons below.
        QVERIFY(QTest::qWaitFor(
            [&] {
                atSender += sender->readAll();
                atReceiver += receiver->readAll();
                return atSender.size() >= upstream.size() && atReceiver.size() >= downstream.size();
            },
            zoravi::test::HangGuardMs));
        QVERIFY(atSender == upstream);
        QVERIFY(atReceiver == downstream);

        // One side leaving closes the other after its last bytes.
        sender->write("tail");
        // Closes only after the pending bytes are written, so the tail is sent before the
        // connection ends.
        sender->disconnectFromHost();
        QCOMPARE(take(*receiver, 4), QByteArray("tail"));
        QVERIFY(closed(*receiver));
        // The relay lowers its count as it handles the close, which may come after the receiver
        // has seen it, so the check is retried.
        QTRY_COMPARE(relay->admittedPairs(), 0);
    }

    // A hundred dialers at once that close before or during the TLS handshake, or send no TLS at all, take no slot
    // once gone: a real transfer passes right after them. Dialers that stall in the handshake hold theirs only until
    // the handshake limit.
    void droppedAndStalledHandshakesFreeTheirSlots()
    {
        auto service = start([](ServiceConfig& config) { config.relayHandshakeMs = 3000; });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        const auto dialAll = [&](int count) {
            // Counted as they connect: on a slow machine the first may meet the handshake limit before the last connects.
            std::vector<std::unique_ptr<QTcpSocket>> dialers;
            const auto seen = [relay] {
                return relay->handshakesInProgress() + relay->failedHandshakes() + relay->refusedConnections();
            };
            // The baseline takes in what earlier rounds left. In the second round it is 100
            // failures, so dialing 20 more waits for a sum of 120.
            const qint64 taken = seen();
            int connectedCount = 0;
            for (int i = 0; i < count; ++i) {
                dialers.push_back(std::make_unique<QTcpSocket>());
                // From four addresses, each within its share of handshakes.
                dialers.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i % 4)));
                QObject::connect(dialers.back().get(), &QTcpSocket::connected, [&connectedCount] { ++connectedCount; });
                dialers.back()->connectToHost(QHostAddress::LocalHost, relay->port());
            }
            const bool connected = QTest::qWaitFor([&] { return connectedCount == count; }, zoravi::test::HangGuardMs);
            // The handlers hold a reference to the local connectedCount, while the sockets outlive
            // this call, so the handlers must be removed before returning.
            for (const auto& dialer : dialers)
                QObject::disconnect(dialer.get(), &QTcpSocket::connected, nullptr, nullptr);
            // Each taken up by the relay (into a handshake slot, or closed) before the test goes on with them.
            const bool takenUp = connected
                && QTest::qWaitFor([&] { return seen() >= taken + count; }, zoravi::test::HangGuardMs);
            return takenUp ? std::move(dialers) : std::vector<std::unique_ptr<QTcpSocket>>();
        };
        // Hides the member of the same name. It binds no source address, so these transfers do not
        // use up the share of the four dialing addresses.
        const auto transferPasses = [&](const QString& transfer) {
            auto sender = present(relay->issueGrant(m_users[0], transfer, RelaySide::Send));
            auto receiver = present(relay->issueGrant(m_users[1], transfer, RelaySide::Receive));
            if (!sender || !receiver || take(*sender, 3) != "OK\n" || take(*receiver, 3) != "OK\n")
                return false;
            const QByteArray payload(256 * 1024, 'z');
            sender->write(payload);
            return take(*receiver, payload.size()) == payload;
        };

        std::vector<std::unique_ptr<QTcpSocket>> dropped = dialAll(100);
        QCOMPARE(dropped.size(), size_t(100));
        // The remainder picks one of four ways to leave, 25 dialers each: 0 closes without
        // sending, 1 sends plain HTTP, 2 sends three bytes, and 3 aborts without an orderly close.
        for (size_t i = 0; i < dropped.size(); ++i) {
            QTcpSocket& socket = *dropped[i];
            if (i % 4 == 1) {
                socket.write("GET / HTTP/1.1\r\nHost: relay\r\n\r\n");  // not TLS: the handshake fails
                socket.flush();
            } else if (i % 4 == 2) {
                socket.write(QByteArray::fromHex("160301"));  // half a record, then gone
                socket.flush();
            }
            if (i % 4 == 3)
                socket.abort();
            else
                socket.disconnectFromHost();
        }
        dropped.clear();
        QVERIFY(transferPasses(TransferA));
        // Besides letting the last failures be counted, this makes sure no handshake of the
        // transfer is still open when the next round takes its baseline.
        QVERIFY(QTest::qWaitFor([&] { return relay->handshakesInProgress() == 0; }, zoravi::test::HangGuardMs));
        // All 100 dropped dialers count as failed, and the two sides of the transfer do not.
        QCOMPARE(relay->failedHandshakes(), 100);

        // These send nothing and stay open on their side, so only the 3000 ms handshake limit can
        // end them.
        std::vector<std::unique_ptr<QTcpSocket>> stalled = dialAll(20);
        QCOMPARE(stalled.size(), size_t(20));
        for (const auto& socket : stalled)
            QVERIFY(closed(*socket));
        QCOMPARE(relay->handshakesInProgress(), 0);
        QCOMPARE(relay->failedHandshakes(), 120);
        QCOMPARE(relay->refusedConnections(), 0);
        QVERIFY(transferPasses(TransferB));
    }

    // One address holding connections open in their handshake keeps only its share of the slots (more from it are
    // closed at once), and another address's real transfer passes beside them.
    void oneAddressHoldsOnlyItsShareOfHandshakes()
    {
        // Held connections stay in their handshake for as long as the test runs, however slow the machine.
        auto service = start([](ServiceConfig& config) {
            config.relayHandshakes = 8;
            config.relayHandshakesPerAddress = 4;
            // Ten minutes, so that no held connection times out and changes the exact counts
            // below.
            config.relayHandshakeMs = 600'000;
        });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        const QHostAddress holder("127.0.0.2");
        std::vector<std::unique_ptr<QTcpSocket>> held = holdHandshakes(*relay, holder, 12);
        QCOMPARE(held.size(), size_t(12));
        QCOMPARE(relay->handshakesFrom(holder), 4);
        QCOMPARE(relay->refusedConnections(), 8);
        // Connections 4 to 11 came after the share of 4 was used up. The relay closes them, while
        // the first four stay connected.
        for (size_t i = 4; i < held.size(); ++i)
            QVERIFY(closed(*held[i]));
        for (size_t i = 0; i < 4; ++i)
            QCOMPARE(held[i]->state(), QAbstractSocket::ConnectedState);

        // Four held handshakes and the two of this transfer make at most 6 of 8 slots, so nothing
        // needs to be evicted or refused.
        QVERIFY(transferPasses(*relay, TransferA, QHostAddress("127.0.0.3")));
        QCOMPARE(relay->refusedConnections(), 8);
        QCOMPARE(relay->evictedHandshakes(), 0);
        QCOMPARE(relay->handshakesFrom(holder), 4);
    }

    // With every handshake slot taken, a newcomer closes the connection that has been in its handshake longest
    // instead of being refused.
    void theOldestHandshakeMakesRoomAtTheCap()
    {
        // Held connections stay in their handshake for as long as the test runs, however slow the machine.
        auto service = start([](ServiceConfig& config) {
            config.relayHandshakes = 8;
            config.relayHandshakesPerAddress = 4;
            config.relayHandshakeMs = 600'000;
        });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        // All of the first group are taken up before the second dials, which makes first[0] the
        // oldest handshake.
        std::vector<std::unique_ptr<QTcpSocket>> first = holdHandshakes(*relay, QHostAddress("127.0.0.2"), 4);
        std::vector<std::unique_ptr<QTcpSocket>> second = holdHandshakes(*relay, QHostAddress("127.0.0.3"), 4);
        QCOMPARE(first.size() + second.size(), size_t(8));
        QCOMPARE(relay->handshakesInProgress(), 8);
        QCOMPARE(relay->evictedHandshakes(), 0);

        QVERIFY(transferPasses(*relay, TransferA, QHostAddress("127.0.0.4")));
        QCOMPARE(relay->refusedConnections(), 0);
        // The transfer's two sides took at most two places, the oldest ones.
        QVERIFY(relay->evictedHandshakes() >= 1 && relay->evictedHandshakes() <= 2);
        QVERIFY(closed(*first[0]));
        for (size_t i = 2; i < first.size(); ++i)
            QCOMPARE(first[i]->state(), QAbstractSocket::ConnectedState);
        for (const auto& socket : second)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }

    void refusesBadTickets_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("unknown token") << QByteArray("{\"token\":\"AAAA\",\"wait_v1\":true}\n");
        QTest::newRow("not JSON") << QByteArray("hello\n");
        // The placeholder is replaced with a valid token in refusesBadTickets, so this row and the
        // next are refused for the shape of the line and not for the token.
        QTest::newRow("no wait flag") << QByteArray("{\"token\":\"<token>\"}\n");
        QTest::newRow("extra member") << QByteArray("{\"token\":\"<token>\",\"wait_v1\":true,\"x\":1}\n");
        QTest::newRow("token a number") << QByteArray("{\"token\":7,\"wait_v1\":true}\n");
        // 40960 bytes without a newline: the relay has to give up on a line that never ends.
        QTest::newRow("endless line") << QByteArray(40 * 1024, 'x');
    }

    void refusesBadTickets()
    {
        QFETCH(QByteArray, line);
        auto service = start();
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        const QJsonObject grant = relay->issueGrant(m_users[0], TransferA, RelaySide::Send);
        // Uses dial rather than present, which would send a well-formed ticket first.
        auto socket = dial(grant);
        QVERIFY(QTest::qWaitFor([&] { return socket->isEncrypted(); }, zoravi::test::HangGuardMs));
        socket->write(line.replace("<token>", grant.value("token").toString().toLatin1()));
        QVERIFY(closed(*socket));
        // A refusal is a bare close, with no answer line to tell the reasons apart.
        QCOMPARE(socket->bytesAvailable(), 0);
    }

    void refusesExpiredTickets()
    {
        // Declared before the service, so it is destroyed after it; the service's clock reads this
        // variable by reference.
        qint64 now = 1'000'000;
        auto service = start([&now](ServiceConfig& config) {
            config.now = [&now] { return now; };
            config.relayTicketSeconds = 60;
        });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        const QJsonObject grant = relay->issueGrant(m_users[0], TransferA, RelaySide::Send);
        // The ticket is issued at 1000000 with 60 seconds to live, and is shown at 1000061, one
        // second too late.
        now += 61;
        auto socket = present(grant);
        QVERIFY(socket);
        QVERIFY(closed(*socket));
    }

    void queueAnswersUntilRoomFrees()
    {
        auto service = start([](ServiceConfig& config) {
            // One pair per account and two in all, so Ann and Ben can each fill their own account
            // and together fill the relay.
            config.relayPairsPerAccount = 1;
            config.relayPairs = 2;
        });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        // Ann's first transfer takes her one slot.
        auto a1 = present(relay->issueGrant(m_users[0], TransferA, RelaySide::Send));
        auto a2 = present(relay->issueGrant(m_users[0], TransferA, RelaySide::Receive));
        QVERIFY(a1 && a2);
        QCOMPARE(take(*a1, 3), QByteArray("OK\n"));
        QCOMPARE(take(*a2, 3), QByteArray("OK\n"));
        // Her second waits for her account, and hears so again while it waits.
        auto b1 = present(relay->issueGrant(m_users[0], TransferB, RelaySide::Send));
        auto b2 = present(relay->issueGrant(m_users[0], TransferB, RelaySide::Receive));
        QVERIFY(b1 && b2);
        // Six bytes are two notices: the wait is announced again at each interval, not just once.
        QCOMPARE(take(*b1, 6), QByteArray("WA\nWA\n"));
        QCOMPARE(take(*b2, 3), QByteArray("WA\n"));
        // Ben's transfer takes the relay's last slot; a further one of his waits for the relay.
        auto c1 = present(relay->issueGrant(m_users[1], TransferC, RelaySide::Send));
        auto c2 = present(relay->issueGrant(m_users[1], TransferC, RelaySide::Receive));
        QVERIFY(c1 && c2);
        QCOMPARE(take(*c1, 3), QByteArray("OK\n"));
        const QString transferD = QStringLiteral("dddddddddddddddddddddddddddddddd");
        auto d1 = present(relay->issueGrant(m_users[1], transferD, RelaySide::Send));
        auto d2 = present(relay->issueGrant(m_users[1], transferD, RelaySide::Receive));
        QVERIFY(d1 && d2);
        // Ben holds one of one slot: his account is full before the relay is.
        QCOMPARE(take(*d1, 3), QByteArray("WA\n"));
        QCOMPARE(relay->admittedPairs(), 2);

        // Ann's first transfer ends: her waiting one is admitted.
        b1->readAll();
        b2->readAll();
        a1->disconnectFromHost();
        // Peeking leaves the bytes in place, so an answer that arrives in pieces is found once it
        // is whole.
        QVERIFY(QTest::qWaitFor([&] { return b1->peek(b1->bytesAvailable()).contains("OK\n"); }, zoravi::test::HangGuardMs));
        QVERIFY(QTest::qWaitFor([&] { return b2->peek(b2->bytesAvailable()).contains("OK\n"); }, zoravi::test::HangGuardMs));
    }

    void relayBusyIsItsOwnAnswer()
    {
        auto service = start([](ServiceConfig& config) { config.relayPairs = 1; });
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        auto a1 = present(relay->issueGrant(m_users[0], TransferA, RelaySide::Send));
        auto a2 = present(relay->issueGrant(m_users[0], TransferA, RelaySide::Receive));
        QVERIFY(a1 && a2);
        QCOMPARE(take(*a1, 3), QByteArray("OK\n"));
        // Ben has no pair of his own, so only the relay's single slot, held by Ann, keeps him
        // waiting; hence WG and not WA.
        auto b1 = present(relay->issueGrant(m_users[1], TransferB, RelaySide::Send));
        auto b2 = present(relay->issueGrant(m_users[1], TransferB, RelaySide::Receive));
        QVERIFY(b1 && b2);
        QCOMPARE(take(*b1, 3), QByteArray("WG\n"));
        QCOMPARE(take(*b2, 3), QByteArray("WG\n"));
    }

    void aLoneSideIsClosedAfterItsWait()
    {
        auto service = start([](ServiceConfig& config) { config.relayPartnerWaitMs = 300; });
        QVERIFY(service);
        auto socket = present(relayServer(service.get())->issueGrant(m_users[0], TransferA, RelaySide::Send));
        QVERIFY(socket);
        QVERIFY(closed(*socket));
        // The wait for a partner ends with a bare close: the lone side got neither an OK nor a
        // queue notice.
        QCOMPARE(socket->bytesAvailable(), 0);
    }

    void theSameSideAgainReplacesTheWaitingOne()
    {
        auto service = start();
        QVERIFY(service);
        RelayServer* relay = relayServer(service.get());
        const QJsonObject senderGrant = relay->issueGrant(m_users[0], TransferA, RelaySide::Send);
        // One grant serves all three connections of the sending side, so showing a ticket does not
        // use it up.
        auto first = present(senderGrant);
        QVERIFY(first);
        // The first has shown its ticket and waits before the second comes.
        QVERIFY(QTest::qWaitFor([&] { return relay->handshakesInProgress() == 0; }, zoravi::test::HangGuardMs));
        auto second = present(senderGrant);
        QVERIFY(second);
        QVERIFY(closed(*first));
        auto receiver = present(relay->issueGrant(m_users[1], TransferA, RelaySide::Receive));
        QVERIFY(receiver);
        QCOMPARE(take(*second, 3), QByteArray("OK\n"));
        // A third connection finds the pipe open and is refused.
        auto third = present(senderGrant);
        QVERIFY(third);
        QVERIFY(closed(*third));
        // The late connection is turned away without disturbing the open pair.
        QCOMPARE(relay->admittedPairs(), 1);
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated moc code has to be included
// after it.
ZORAVI_TEST_GUILESS_MAIN(TestRelayServer)
#include "tst_relay_server.moc"
