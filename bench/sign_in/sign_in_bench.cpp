// Sign-ins under load against the real zoravi-service (a child process on its own port and data folder): 50
// clients, each from a loopback address of its own and on one kept-alive connection, post correct sign-ins for a
// fixed time; beside it, in the same run and alternating with it, a trivial HTTP server (python3's http.server with
// threads) answering the same POST with a fixed body. Reported: answers per second and p50/p99 latency of both,
// the ceiling the password hash allows (processors / one hash's time), and the p99 of a cheap route (GET
// /api/auth/me with a valid token, from one more client) while the sign-ins flood, against the same GET on the
// trivial server during its flood (goal: under 50 ms).
// Options: --clients N (50), --seconds S (5), --runs N (3).
#include "bench_harness.h"

#include "service/base/credentials.h"
#include "service/base/crypto_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace zoravi;

namespace {

const QString userName = QStringLiteral("bench");
const QString password = QStringLiteral("a long enough password");

const char* const TrivialServer = R"(
import http.server, sys
body = b'{"success":true,"data":{"token":"x","user":{"id":1}}}'
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length: self.rfile.read(length)
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = answer
    do_GET = answer
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler)
print('ready', flush=True)
server.serve_forever()
)";

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body, const QByteArray& bearer)
{
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!bearer.isEmpty())
        bytes += "Authorization: Bearer " + bearer + "\r\n";
    if (method == "POST")
        bytes += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

// One client on one kept-alive connection: sends the request again as soon as the answer is in, records latencies.
class Client {
public:
    Client(quint16 port, const QHostAddress& from, QByteArray request, std::vector<double>* latencies, int* failures)
        : m_request(std::move(request))
        , m_latencies(latencies)
        , m_failures(failures)
    {
        m_socket.bind(from);
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] { send(); });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { read(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void stop() { m_stopped = true; }
    // An answer is still owed to this client.
    bool waiting() const { return m_waiting && m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    void send()
    {
        if (m_stopped)
            return;
        m_waiting = true;
        m_clock.start();
        m_socket.write(m_request);
    }
    void read()
    {
        m_buffer += m_socket.readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_buffer.left(end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        if (m_buffer.size() < end + 4 + length)
            return;
        m_waiting = false;
        const bool refused = !m_buffer.startsWith("HTTP/1.1 200");
        if (refused)
            ++*m_failures;
        else
            m_latencies->push_back(double(m_clock.nsecsElapsed()) / 1e6);
        m_buffer.remove(0, end + 4 + length);
        // A refused client waits as it is told (429 Retry-After), as a real one would.
        const qsizetype retry = head.indexOf("retry-after:");
        if (refused && retry >= 0)
            QTimer::singleShot(1000 * head.mid(retry + 12, head.indexOf('\r', retry) - retry - 12).trimmed().toInt(),
                               &m_socket, [this] { send(); });
        else
            send();
    }

    QTcpSocket m_socket;
    QByteArray m_request;
    QByteArray m_buffer;
    QElapsedTimer m_clock;
    std::vector<double>* m_latencies;
    int* m_failures;
    bool m_stopped = false;
    bool m_waiting = false;
};

struct Load {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    int failures = 0;
    double cheapP99 = 0;
    int cheapFailures = 0;
};

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

Load flood(quint16 port, int clients, int seconds, const QByteArray& bearer)
{
    std::vector<double> latencies;
    std::vector<double> cheap;
    Load load;
    const QByteArray signIn = request(
        "POST", "/api/auth/login",
        QJsonDocument(QJsonObject { { "username", userName }, { "password", password } }).toJson(QJsonDocument::Compact), {});
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; ++i)
        all.push_back(std::make_unique<Client>(port, QHostAddress(quint32(0x7f000000 + 10 + i)), signIn, &latencies,
                                               &load.failures));
    // The cheap route's client starts once the flood runs.
    QTimer::singleShot(500, [&] {
        all.push_back(std::make_unique<Client>(port, QHostAddress(quint32(0x7f000000 + 9)),
                                               request("GET", "/api/auth/me", {}, bearer), &cheap, &load.cheapFailures));
    });
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(seconds * 1000, [&] {
        for (auto& client : all)
            client->stop();
    });
    while (clock.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Answers owed at the end still arrive before the next run starts, so that no run inherits a queue.
    while (clock.elapsed() < seconds * 1000 + 60000
           && std::any_of(all.begin(), all.end(), [](const auto& client) { return client->waiting(); }))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Answers that arrived after the window count as the window's, with their full latency.
    load.perSecond = double(latencies.size()) / (double(clock.elapsed()) / 1000.0);
    load.p50 = percentile(latencies, 0.5);
    load.p99 = percentile(latencies, 0.99);
    load.cheapP99 = percentile(cheap, 0.99);
    return load;
}

bool waitForLine(QProcess& process, const QByteArray& text, QProcess::ProcessChannel channel)
{
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        process.waitForReadyRead(200);
        seen += channel == QProcess::StandardError ? process.readAllStandardError() : process.readAllStandardOutput();
        if (seen.contains(text))
            return true;
    }
    std::fprintf(stderr, "%s", seen.constData());
    return false;
}

QByteArray signInToken(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(5000);
    socket.write(request("POST", "/api/auth/login",
                         QJsonDocument(QJsonObject { { "username", userName }, { "password", password } })
                             .toJson(QJsonDocument::Compact),
                         {}));
    QByteArray answer;
    while (socket.waitForReadyRead(10000)) {
        answer += socket.readAll();
        if (answer.contains("\"token\""))
            break;
    }
    const QJsonObject json = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    return json.value("data").toObject().value("token").toString().toUtf8();
}

void print(const char* name, const Load& load)
{
    std::printf("%-22s %8.1f answers/s  p50 %7.1f ms  p99 %7.1f ms  refused %d | cheap GET p99 %7.1f ms (refused %d)\n",
                name, load.perSecond, load.p50, load.p99, load.failures, load.cheapP99, load.cheapFailures);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int clients = bench::intFromArguments(argc, argv, "--clients", 50);
    const int seconds = bench::intFromArguments(argc, argv, "--seconds", 5);
    const int runs = bench::runsFromArguments(argc, argv, 3);

    // One hash at the service's cost, with its work area kept as the service keeps it, and what the processors
    // allow at best; then the hashes one thread per processor finish in a second, which is what the memory of
    // this machine allows when every processor runs one (each hash walks 32 MiB at random).
    const int cores = QThread::idealThreadCount();
    service::keepLargeCryptoBlocks(std::size_t(16) << 20, cores);
    const QString stored = service::hashPassword(password);
    const bench::Timing hash = bench::timeRuns(5, [&] { service::verifyPassword(password, stored); });
    std::printf("one password check: %.1f ms; ceiling %d processors / check: %.1f sign-ins/s\n", hash.medianMs, cores,
                1000.0 * cores / hash.medianMs);
    {
        std::atomic<int> checks { 0 };
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < cores; ++i) {
            threads.emplace_back(QThread::create([&] {
                while (clock.elapsed() < 3000) {
                    service::verifyPassword(password, stored);
                    ++checks;
                }
            }));
            threads.back()->start();
        }
        for (const auto& thread : threads)
            thread->wait();
        std::printf("%d processors hashing at once: %.1f checks/s (%.0f%% of the ceiling)\n", cores,
                    checks * 1000.0 / double(clock.elapsed()),
                    100.0 * checks * 1000.0 / double(clock.elapsed()) / (1000.0 * cores / hash.medianMs));
    }

    QTemporaryDir folder;
    const QString data = folder.filePath("service");
    QProcess addUser;
    addUser.start(QStringLiteral(ZORAVI_SERVICE_PROGRAM), { "add-user", userName, "--data", data });
    addUser.write((password + '\n').toUtf8());
    addUser.closeWriteChannel();
    if (!addUser.waitForFinished(30000) || addUser.exitCode() != 0) {
        std::fprintf(stderr, "add-user failed: %s\n", addUser.readAllStandardError().constData());
        return 1;
    }
    const quint16 ourPort = freePort();
    QProcess service;
    service.start(QStringLiteral(ZORAVI_SERVICE_PROGRAM),
                  { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(ourPort), "--data", data });
    const quint16 peerPort = freePort();
    QProcess peer;
    peer.start(QStringLiteral("python3"), { "-c", QString::fromLatin1(TrivialServer), QString::number(peerPort) });
    if (!waitForLine(service, "listening", QProcess::StandardError) || !waitForLine(peer, "ready", QProcess::StandardOutput))
        return 1;
    const QByteArray token = signInToken(ourPort);

    std::vector<Load> ours;
    std::vector<Load> theirs;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(flood(ourPort, clients, seconds, token));
        print("zoravi-service", ours.back());
        theirs.push_back(flood(peerPort, clients, seconds, token));
        print("python3 http.server", theirs.back());
    }
    auto median = [](std::vector<Load> loads, double Load::*field) {
        std::sort(loads.begin(), loads.end(), [field](const Load& a, const Load& b) { return a.*field < b.*field; });
        return loads[loads.size() / 2].*field;
    };
    const double ourRate = median(ours, &Load::perSecond);
    const double peerRate = median(theirs, &Load::perSecond);
    std::printf("median of %d runs, %d clients: sign-ins %.1f/s (p99 %.1f ms) | trivial server %.1f/s (p99 %.1f ms) | "
                "ratio %.3f | hash ceiling %.1f/s (%.0f%% reached) | cheap GET p99 during the flood %.1f ms (trivial "
                "server %.1f ms; goal < 50 ms)\n",
                runs, clients, ourRate, median(ours, &Load::p99), peerRate, median(theirs, &Load::p99),
                peerRate > 0 ? ourRate / peerRate : 0.0, 1000.0 * cores / hash.medianMs,
                100.0 * ourRate / (1000.0 * cores / hash.medianMs), median(ours, &Load::cheapP99),
                median(theirs, &Load::cheapP99));

    service.terminate();
    peer.terminate();
    service.waitForFinished(10000);
    peer.waitForFinished(10000);
    return 0;
}
