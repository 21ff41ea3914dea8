// The service's relay while one address holds many connections open in their handshake: the local service runs
// in this process on a data folder of its own; a thread of its own holds N bare TCP connections to the relay from
// 127.0.0.2 (spread over more addresses with --addresses), opening a new one at once for each the relay closes,
// as an attacker keeping its connections up would. Once they have had time to build up, real relay transfers
// from 127.0.0.100 (two TLS clients presenting their tickets, then M MiB through the pipe, checked byte for byte)
// run one after another, each given 10 seconds. Reported: the transfers that got through, of those tried, with
// the held connections and without them (the same run, before the flood starts), their median time, and what the
// relay did meanwhile.
// Options: --held N (300), --addresses K (1), --transfers T (30), --mib M (1), --settle S (10: seconds the held
// connections have to build up before the transfers start).
#include "bench_harness.h"

#include "service/app/http_service.h"
#include "service/relay/relay_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace zoravi;

namespace {

constexpr int TransferMs = 10'000;

bool waitFor(const std::function<bool()>& done, const QDeadlineTimer& deadline)
{
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Connections held open from the given loopback addresses; each one the other side closes is opened again.
class Holder {
public:
    Holder(quint16 port, int count, int addresses)
        : m_port(port)
    {
        for (int i = 0; i < count; ++i)
            m_slots.push_back({ -1, quint32(0x7f000002 + i % std::max(1, addresses)) });
        m_thread = std::thread([this] { run(); });
    }
    ~Holder()
    {
        m_stop = true;
        m_thread.join();
        for (const Slot& slot : m_slots) {
            if (slot.fd >= 0)
                ::close(slot.fd);
        }
    }
    qint64 opened() const { return m_opened; }

private:
    struct Slot {
        int fd;
        quint32 from;
    };

    void open(Slot& slot)
    {
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0)
            return;
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(slot.from);
        sockaddr_in relay {};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(m_port);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(slot.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || (::connect(slot.fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)) {
            ::close(slot.fd);
            slot.fd = -1;
            return;
        }
        ++m_opened;
    }

    void run()
    {
        std::vector<pollfd> polled(m_slots.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_slots.size(); ++i) {
                if (m_slots[i].fd < 0)
                    open(m_slots[i]);
                polled[i] = { m_slots[i].fd, POLLIN | POLLRDHUP, 0 };
            }
            if (::poll(polled.data(), polled.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < m_slots.size(); ++i) {
                if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)))
                    continue;
                char byte;
                if (::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) > 0)
                    continue;  // the relay sends nothing before a handshake; never mind
                ::close(m_slots[i].fd);
                m_slots[i].fd = -1;
            }
        }
    }

    quint16 m_port;
    std::vector<Slot> m_slots;
    std::atomic<bool> m_stop { false };
    std::atomic<qint64> m_opened { 0 };
    std::thread m_thread;
};

std::unique_ptr<QSslSocket> present(const QJsonObject& grant, const QDeadlineTimer& deadline)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = socket->sslConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(grant.value("ca_pem").toString().toLatin1(), QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(tls);
    socket->setPeerVerifyName(grant.value("host").toString());
    socket->bind(QHostAddress(QStringLiteral("127.0.0.100")));
    socket->connectToHostEncrypted(grant.value("host").toString(), quint16(grant.value("port").toInt()));
    if (!waitFor([&] { return socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState; }, deadline)
        || !socket->isEncrypted())
        return nullptr;
    socket->write("{\"token\":\"" + grant.value("token").toString().toLatin1() + "\",\"wait_v1\":true}\n");
    return socket;
}

QByteArray take(QSslSocket& socket, qint64 count, const QDeadlineTimer& deadline)
{
    QByteArray got;
    waitFor(
        [&] {
            got += socket.read(count - got.size());
            return got.size() >= count || socket.state() == QAbstractSocket::UnconnectedState;
        },
        deadline);
    return got;
}

struct Transfers {
    int passed = 0;
    int tried = 0;
    double medianMs = 0;
};

Transfers runTransfers(service::RelayServer& relay, qint64 sender, qint64 receiver, int count, const QByteArray& payload)
{
    static int serial = 0;
    Transfers result;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("%1").arg(++serial, 32, 16, QLatin1Char('0'));
        QElapsedTimer clock;
        clock.start();
        const QDeadlineTimer deadline(TransferMs);
        ++result.tried;
        auto from = present(relay.issueGrant(sender, id, service::RelaySide::Send), deadline);
        auto to = from ? present(relay.issueGrant(receiver, id, service::RelaySide::Receive), deadline) : nullptr;
        if (!from || !to || take(*from, 3, deadline) != "OK\n" || take(*to, 3, deadline) != "OK\n")
            continue;
        from->write(payload);
        if (take(*to, payload.size(), deadline) != payload)
            continue;
        ++result.passed;
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    result.medianMs = times.empty() ? 0 : times[times.size() / 2];
    return result;
}

void report(const char* name, const Transfers& transfers)
{
    std::printf("%s: %d of %d relay transfers (%.0f %%), median %.1f ms\n", name, transfers.passed, transfers.tried,
                transfers.tried > 0 ? 100.0 * transfers.passed / transfers.tried : 0.0, transfers.medianMs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int held = bench::intFromArguments(argc, argv, "--held", 300);
    const int addresses = std::clamp(bench::intFromArguments(argc, argv, "--addresses", 1), 1, 90);
    const int count = bench::intFromArguments(argc, argv, "--transfers", 30);
    const int mib = std::max(1, bench::intFromArguments(argc, argv, "--mib", 1));
    const int settle = std::max(0, bench::intFromArguments(argc, argv, "--settle", 10));

    QTemporaryDir dir;
    service::ServiceConfig config;
    config.dataDir = dir.filePath(QStringLiteral("data"));
    config.port = 0;
    config.passwordCost.log2N = 10;
    service::HttpService service(config);
    QString error;
    const auto addUser = [&](const char* name) {
        return service.open() ? service.accounts().addUser({ name, "a long enough password", "", "", "", 0 }, &error)
                                    .value_or(0)
                              : 0;
    };
    const qint64 sender = addUser("sender");
    const qint64 receiver = addUser("receiver");
    if (sender == 0 || receiver == 0 || !service.listen()) {
        std::fprintf(stderr, "the service did not start: %s %s\n", qPrintable(error), qPrintable(service.error()));
        return 1;
    }
    service::RelayServer& relay = *service::relayServer(&service);
    QByteArray payload(qsizetype(mib) * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);

    report("without held connections", runTransfers(relay, sender, receiver, count, payload));

    auto holder = std::make_unique<Holder>(relay.port(), held, addresses);
    // The flood builds up: connections the kernel's queue could not take at once are dialled again by the kernel.
    waitFor([] { return false; }, QDeadlineTimer(qint64(settle) * 1000));
    const qint64 evictedBefore = relay.evictedHandshakes();
    const qint64 refusedBefore = relay.refusedConnections();
    const Transfers flooded = runTransfers(relay, sender, receiver, count, payload);
    const QString name = QStringLiteral("with %1 connections held from %2 address(es)").arg(held).arg(addresses);
    report(qPrintable(name), flooded);
    std::printf("relay meanwhile: %d connections, %d in their handshake, %lld closed for newcomers, %lld refused, "
                "%lld dialled by the holder\n",
                relay.connectionCount(), relay.handshakesInProgress(),
                qlonglong(relay.evictedHandshakes() - evictedBefore), qlonglong(relay.refusedConnections() - refusedBefore),
                qlonglong(holder->opened()));
    holder.reset();
    return 0;
}
