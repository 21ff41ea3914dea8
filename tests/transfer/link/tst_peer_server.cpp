// The peer server on 127.0.0.1 with real clients: an independent receiver in Python opens the frames of plain,
// stream and folder2 payloads; four serves at most, the fifth connection reset; one address cannot take every
// serving thread and trickling clients cannot keep them, while its idle connections give way to a newcomer from
// there; replayed requests, bad ids, unknown tasks, withdrawing, re-offering and destruction while frames flow.
#include "folder2_fixture.h"
#include "loopback_probes.h"
#include "stream_fixture.h"
#include "support/build_paths.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "transfer/link/data_request.h"
#include "transfer/link/peer_server.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/plain_payload.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::sleepMs;

namespace {

const QString idA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString idB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// One receiver on its own thread, dialling from a chosen loopback address.
class Client {
public:
    enum class Mode {
        ReadAll,  // reads and opens every frame
        Hold,     // sends the request, then reads nothing until released
        Send,     // sends the bytes, then waits for the server to close
        Trickle,  // sends one byte a second
    };

    Client(quint16 port, const QByteArray& bytes, Mode mode, const QString& from = QStringLiteral("127.0.0.1"),
           File file = {}, qint64 offset = 0)
    {
        m_thread = std::thread([=, this] { run(port, bytes, mode, from, file, offset); });
    }
    ~Client()
    {
        release();
        m_thread.join();
    }
    void release() { m_released = true; }
    bool connected() const { return m_connected; }
    bool finished() const { return m_finished; }
    bool served() const { return m_served; }
    bool closedByServer() const { return m_closed; }

private:
    void run(quint16 port, const QByteArray& bytes, Mode mode, const QString& from, const File& file, qint64 offset)
    {
        QTcpSocket socket;
        socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(zoravi::test::HangGuardMs)) {
            m_connected = true;
            if (mode == Mode::Trickle) {
                for (qsizetype i = 0; i < bytes.size() && !m_released && !m_closed; ++i) {
                    socket.write(bytes.mid(i, 1));
                    socket.waitForBytesWritten(1000);
                    m_closed = !socket.waitForReadyRead(1000) && socket.state() != QAbstractSocket::ConnectedState;
                }
            } else {
                socket.write(bytes);
                socket.waitForBytesWritten(zoravi::test::HangGuardMs);
            }
            if (mode == Mode::ReadAll)
                m_served = readAll(socket, file, offset);
            while (mode == Mode::Hold && !m_released)
                sleepMs(20);
            while (mode == Mode::Send && !m_released && !m_closed)
                m_closed = !socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState;
        }
        m_finished = true;
    }

    bool readAll(QTcpSocket& socket, const File& file, qint64 offset)
    {
        const CancelFlag cancel = test::newCancelFlag();
        QByteArray ready;
        if (!readExact(socket, ready, readySize, cancel, zoravi::test::HangGuardMs) || !checkReady(file, offset, ready))
            return false;
        do {
            QByteArray header;
            QByteArray rest;
            QByteArray data;
            if (!readExact(socket, header, 12, cancel, zoravi::test::HangGuardMs))
                return false;
            const qint64 total = frameSizeFor(qFromBigEndian<quint32>(header.constData() + 8));
            if (total < 0 || !readExact(socket, rest, total - 12, cancel, zoravi::test::HangGuardMs)
                || !openChunk(file.secret, file.id, offset, header + rest, data))
                return false;
            offset += data.size();
        } while (offset < file.size);
        return true;
    }

    std::thread m_thread;
    std::atomic<bool> m_released = false;
    std::atomic<bool> m_connected = false;
    std::atomic<bool> m_finished = false;
    std::atomic<bool> m_served = false;
    std::atomic<bool> m_closed = false;
};

// True when the server answers a fresh connection from `from` with a reset (not an orderly close).
bool dialAndSeeReset(quint16 port, const char* from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    bool reset = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
        && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        pollfd waiting{fd, POLLIN, 0};
        char byte = 0;
        reset = ::poll(&waiting, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
    }
    ::close(fd);
    return reset;
}

// The same, dialled from another thread while this one accepts.
bool connectionIsReset(quint16 port, const char* from)
{
    std::future<bool> reset = std::async(std::launch::async, dialAndSeeReset, port, from);
    while (reset.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QTest::qWait(10);
    return reset.get();
}

}  // namespace

class PeerServerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Folder caches go to this test's own settings folder, not one shared with other tests.
    test::ScopedEnv m_settings{"ZORAVI_TRANSFER_SETTINGS",
                               m_dir.filePath(QStringLiteral("settings/transfer.ini")).toUtf8()};
    QList<QPair<QString, QJsonObject>> m_records;

    void record(PeerServer& server)
    {
        connect(&server, &PeerServer::diagnostic, this,
                [this](const QString& id, const QJsonObject& event) { m_records.append({id, event}); });
    }

    QStringList stages(const QString& id) const
    {
        QStringList names;
        for (const auto& [task, event] : m_records)
            if (task == id)
                names << event.value(QStringLiteral("stage")).toString();
        return names;
    }

    int countStage(const QString& stage) const
    {
        int count = 0;
        for (const auto& [task, event] : m_records)
            count += event.value(QStringLiteral("stage")).toString() == stage;
        return count;
    }

    // Every record as "id stage host:port", for failure messages.
    QString recordsText() const
    {
        QStringList lines;
        for (const auto& [task, event] : m_records)
            lines << QStringLiteral("%1 %2 %3:%4")
                         .arg(task.left(4), event.value(QStringLiteral("stage")).toString(),
                              event.value(QStringLiteral("host")).toString())
                         .arg(event.value(QStringLiteral("port")).toInt());
        return lines.join(QStringLiteral("; "));
    }

    File plain(const QString& id, qint64 size)
    {
        const QString path = m_dir.filePath(QStringLiteral("花布 %1 %2.tif").arg(id.left(4)).arg(size));
        if (!QFile::exists(path) && !test::writeBytes(path, test::continuousTone(size)))
            return {};
        File file = prepareFile(path, id, test::newCancelFlag());
        file.secret = QByteArray(32, char(id.at(0).unicode()));
        return file;
    }

    // Runs the Python receiver to its end while this thread keeps serving events; its JSON summary.
    QJsonObject runPythonClient(quint16 port, const File& file, qint64 offset, const QString& out,
                                const QStringList& extra = {})
    {
        QProcess python;
        python.start(QStringLiteral("python3"),
                     QStringList{zoravi::test::testSourceFile("peer_client.py"), QStringLiteral("127.0.0.1"),
                                 QString::number(port),
                                 file.id, QString::fromLatin1(file.secret.toHex()), QString::number(offset),
                                 QString::number(file.size), out}
                         + extra);
        if (!python.waitForStarted(zoravi::test::HangGuardMs))
            return {};
        QDeadlineTimer limit(zoravi::test::HangGuardMs);
        while (python.state() != QProcess::NotRunning && !limit.hasExpired())
            QTest::qWait(20);
        const QByteArray output = python.readAllStandardOutput();
        if (python.exitCode() != 0)
            qWarning() << output << python.readAllStandardError();
        return QJsonDocument::fromJson(output).object();
    }

private slots:
    void init() { m_records.clear(); }
    // The last records of a server may still be queued when its test returns; they belong to that test.
    void cleanup() { QCoreApplication::sendPostedEvents(this); }

    void anIndependentReceiverOpensEveryPayloadKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("version");
        QTest::newRow("plain") << "plain" << qint64(0) << "2";
        QTest::newRow("plain, resumed, version 1") << "plain" << qint64(1048576) << "1";
        QTest::newRow("stream") << "stream" << qint64(0) << "2";
        QTest::newRow("folder2") << "folder2" << qint64(0) << "2";
    }
    void anIndependentReceiverOpensEveryPayloadKind()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, offset);
        QFETCH(QString, version);
        File file;
        QByteArray expected;
        if (kind == QStringLiteral("plain")) {
            file = plain(idA, 2621440);
            expected = test::readBytes(file.path);
        } else if (kind == QStringLiteral("stream")) {
            const QString source = m_dir.filePath(QStringLiteral("印花 stream.tif"));
            QVERIFY(test::writeBytes(source, test::continuousTone(1048576 + 4321, 3)));
            file = test::preparedStream(source);
            expected = test::readStream(file);
        } else {
            const QString tree = m_dir.filePath(QStringLiteral("面料 folder"));
            test::makeSampleTree(tree);
            file = test::buildFolder(tree);
            expected = test::readFolderStream(file);
        }
        QVERIFY(file.size > 0 && expected.size() == file.size);

        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(file);
        const QString out = m_dir.filePath(QStringLiteral("received-") + kind);
        const QJsonObject summary =
            runPythonClient(server.serverPort(), file, offset, out, {QStringLiteral("--version"), version});
        QVERIFY2(summary.value(QStringLiteral("ok")).toBool(),
                 qPrintable(summary.value(QStringLiteral("error")).toString()));
        QCOMPARE(test::readBytes(out), expected.mid(offset));
        QTRY_COMPARE(stages(file.id),
                     (QStringList{QStringLiteral("sender_request"), QStringLiteral("sender_accepted"),
                                  QStringLiteral("sender_done")}));
        QCOMPARE(m_records.at(1).second.value(QStringLiteral("bytes")).toInteger(), offset);
    }

    void aReplayedRequestIsRefused()
    {
        const File file = plain(idA, 5000);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(file);
        const QString saved = m_dir.filePath(QStringLiteral("request.bin"));
        const QString out = m_dir.filePath(QStringLiteral("replayed"));
        QVERIFY(runPythonClient(server.serverPort(), file, 0, out, {QStringLiteral("--save-request"), saved})
                    .value(QStringLiteral("ok"))
                    .toBool());
        const QJsonObject replay =
            runPythonClient(server.serverPort(), file, 0, out, {QStringLiteral("--send-request"), saved});
        QVERIFY(!replay.value(QStringLiteral("ok")).toBool());
        QTRY_COMPARE(countStage(QStringLiteral("failure")), 1);
        for (const auto& [task, event] : std::as_const(m_records))
            if (event.value(QStringLiteral("stage")).toString() == QStringLiteral("failure"))
                QCOMPARE(event.value(QStringLiteral("message")).toString(), QStringLiteral("传输授权校验失败"));
        // A fresh request of the same receiver still works.
        QVERIFY(runPythonClient(server.serverPort(), file, 0, out).value(QStringLiteral("ok")).toBool());
    }

    void theFifthConnectionIsReset()
    {
        const File big = plain(idA, 48 * 1048576);
        const File small = plain(idB, 3000);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(big);
        server.offer(small);
        const QByteArray request = buildRequest(big, 0, true);
        std::vector<std::unique_ptr<Client>> holders;
        for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"})
            holders.push_back(std::make_unique<Client>(server.serverPort(), buildRequest(big, 0, true),
                                                       Client::Mode::Hold, QString::fromLatin1(from)));
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), 4, zoravi::test::HangGuardMs);
        QVERIFY(connectionIsReset(server.serverPort(), "127.0.0.3"));
        QCOMPARE(countStage(QStringLiteral("sender_request")), 4);  // the refused one left no record

        holders.front()->release();
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("failure")), 1, zoravi::test::HangGuardMs);
        // A serving thread is free again: the next connection is served.
        std::unique_ptr<Client> next;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (next && next->finished() && !next->served())
                    next.reset();
                if (!next)
                    next = std::make_unique<Client>(server.serverPort(), buildRequest(small, 0, true),
                                                    Client::Mode::ReadAll, QStringLiteral("127.0.0.3"), small);
                return next->served();
            }(),
            zoravi::test::HangGuardMs);
        server.withdraw(big.id);
        holders.clear();
    }

    void oneAddressCannotTakeEveryServingThread()
    {
        const File big = plain(idA, 48 * 1048576);
        const File small = plain(idB, 3000);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(big);
        server.offer(small);
        std::vector<std::unique_ptr<Client>> holders;
        for (int i = 0; i < 3; ++i)
            holders.push_back(
                std::make_unique<Client>(server.serverPort(), buildRequest(big, 0, true), Client::Mode::Hold));
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), 3, zoravi::test::HangGuardMs);
        QVERIFY(connectionIsReset(server.serverPort(), "127.0.0.1"));
        Client other(server.serverPort(), buildRequest(small, 0, true), Client::Mode::ReadAll,
                     QStringLiteral("127.0.0.2"), small);
        QTRY_VERIFY_WITH_TIMEOUT(other.finished(), zoravi::test::HangGuardMs);
        QVERIFY(other.served());
        server.withdraw(big.id);
        holders.clear();
    }

    // An office behind one address: when that address's share is full, the oldest of its connections that has not
    // sent its request yet is closed for a newcomer with a request; connections being served stay.
    void idleConnectionsGiveWayToANewcomerFromTheirAddress_data()
    {
        QTest::addColumn<int>("share");
        QTest::addColumn<int>("served");
        QTest::newRow("three idle") << 3 << 0;
        QTest::newRow("one served, two idle, share of three") << 3 << 1;
        QTest::newRow("one served, one idle, share of two") << 2 << 1;
    }
    void idleConnectionsGiveWayToANewcomerFromTheirAddress()
    {
        QFETCH(int, share);
        QFETCH(int, served);
        const File big = plain(idA, 48 * 1048576);
        const File small = plain(idB, 3000);
        PeerServerLimits limits;
        limits.requestIdleMs = 600000;
        limits.requestDeadlineMs = 600000;
        limits.connectionsPerAddress = share;
        PeerServer server(nullptr, PeerListener::LocalHost, limits);
        record(server);
        server.offer(big);
        server.offer(small);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < served; ++i)
            held.push_back(std::make_unique<Client>(server.serverPort(), buildRequest(big, 0, true), Client::Mode::Hold));
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), served, zoravi::test::HangGuardMs);
        // Each dials once the one before is connected, so the server takes them in this order.
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = served; i < share; ++i) {
            idle.push_back(std::make_unique<Client>(server.serverPort(), buildRequest(small, 0, true).left(20),
                                                    Client::Mode::Send));
            QTRY_VERIFY_WITH_TIMEOUT(idle.back()->connected(), zoravi::test::HangGuardMs);
        }

        Client newcomer(server.serverPort(), buildRequest(small, 0, true), Client::Mode::ReadAll,
                        QStringLiteral("127.0.0.1"), small);
        QTRY_VERIFY_WITH_TIMEOUT(newcomer.finished(), zoravi::test::HangGuardMs);
        QVERIFY2(newcomer.served(), qPrintable(recordsText()));
        QTRY_VERIFY_WITH_TIMEOUT(idle.front()->closedByServer(), zoravi::test::HangGuardMs);
        for (std::size_t i = 1; i < idle.size(); ++i)
            QVERIFY(!idle.at(i)->closedByServer());
        for (const auto& client : held)
            QVERIFY(!client->finished());
        QCOMPARE(countStage(QStringLiteral("failure")), 0);
        server.withdraw(big.id);
        held.clear();
    }

    // Four clients that send their request one byte a second would hold all four threads for over a minute each.
    void tricklingClientsDoNotStarveOthers()
    {
        const File small = plain(idB, 3000);
        PeerServerLimits limits;
        limits.requestDeadlineMs = 2000;
        PeerServer server(nullptr, PeerListener::LocalHost, limits);
        record(server);
        server.offer(small);
        std::vector<std::unique_ptr<Client>> slow;
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
            slow.push_back(std::make_unique<Client>(server.serverPort(), buildRequest(small, 0, true),
                                                    Client::Mode::Trickle, QString::fromLatin1(from)));
        // All four are in the server's queue of connections before the good one dials.
        QTRY_VERIFY(std::all_of(slow.begin(), slow.end(), [](const auto& client) { return client->connected(); }));
        std::unique_ptr<Client> good;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (good && good->finished() && !good->served())
                    good.reset();
                if (!good)
                    good = std::make_unique<Client>(server.serverPort(), buildRequest(small, 0, true),
                                                    Client::Mode::ReadAll, QStringLiteral("127.0.0.1"), small);
                return good->served();
            }(),
            zoravi::test::HangGuardMs);
        for (const auto& client : slow)
            QTRY_VERIFY_WITH_TIMEOUT(client->closedByServer(), zoravi::test::HangGuardMs);
        // The cut-off requests left no record.
        QVERIFY2(countStage(QStringLiteral("sender_request")) == 1, qPrintable(recordsText()));
    }

    // Two addresses with three slow connections each, their requests never complete while the test runs: a third
    // address is still served at its first try.
    void slowAddressesHoldNoServingThread_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("silent after a part of the request") << int(Client::Mode::Send);
        QTest::newRow("one byte a second") << int(Client::Mode::Trickle);
    }

    void slowAddressesHoldNoServingThread()
    {
        QFETCH(int, mode);
        const File small = plain(idB, 3000);
        PeerServerLimits limits;
        limits.requestIdleMs = 600000;
        limits.requestDeadlineMs = 600000;
        PeerServer server(nullptr, PeerListener::LocalHost, limits);
        record(server);
        server.offer(small);
        const QByteArray partial = buildRequest(small, 0, true).left(mode == int(Client::Mode::Send) ? 20 : 68);
        std::vector<std::unique_ptr<Client>> slow;
        for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"})
            slow.push_back(std::make_unique<Client>(server.serverPort(), partial, Client::Mode(mode),
                                                    QString::fromLatin1(from)));
        for (const auto& client : slow)
            QTRY_VERIFY_WITH_TIMEOUT(client->connected(), zoravi::test::HangGuardMs);
        // The slow connections dialled first, so the server takes them before the next one.
        Client other(server.serverPort(), buildRequest(small, 0, true), Client::Mode::ReadAll,
                     QStringLiteral("127.0.0.3"), small);
        QTRY_VERIFY_WITH_TIMEOUT(other.finished(), zoravi::test::HangGuardMs);
        QVERIFY2(other.served(), qPrintable(recordsText()));
        for (const auto& client : slow)
            QVERIFY(!client->closedByServer());
        // The record is queued from the serving thread; the client's own thread may finish reading before the
        // test's thread has taken it.
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_request")), 1, zoravi::test::HangGuardMs);
    }

    void incompleteOrForeignRequestsLeaveNoRecord_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        File file;
        file.id = idA;
        file.secret = QByteArray(32, 'a');
        const QByteArray request = buildRequest(file, 0, true);
        QByteArray upper = request;
        upper.replace(0, 32, idA.toUpper().toLatin1());
        QTest::newRow("67 bytes, then silence") << request.chopped(1);
        QTest::newRow("id in upper case") << upper;
        QTest::newRow("id not hex") << QByteArray(32, 'z') + request.mid(32);
    }
    void incompleteOrForeignRequestsLeaveNoRecord()
    {
        QFETCH(QByteArray, bytes);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(plain(idA, 1000));
        Client client(server.serverPort(), bytes, Client::Mode::Send);
        QTRY_VERIFY_WITH_TIMEOUT(client.closedByServer(), zoravi::test::HangGuardMs);
        QTest::qWait(50);
        QVERIFY(m_records.isEmpty());
    }

    void aTaskThatIsNotOfferedIsUnavailable()
    {
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        File file = plain(idA, 1000);
        Client client(server.serverPort(), buildRequest(file, 0, true), Client::Mode::Send);
        QTRY_VERIFY_WITH_TIMEOUT(client.closedByServer(), zoravi::test::HangGuardMs);
        QTRY_COMPARE(stages(idA), (QStringList{QStringLiteral("sender_request"), QStringLiteral("sender_unavailable")}));
        const QJsonObject first = m_records.first().second;
        QCOMPARE(first.value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(first.value(QStringLiteral("port")).toInt() > 0);
    }

    void withdrawingEndsOnlyThatTasksServe()
    {
        const File a = plain(idA, 48 * 1048576);
        const File b = plain(idB, 48 * 1048576);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(a);
        server.offer(b);
        Client holdA(server.serverPort(), buildRequest(a, 0, true), Client::Mode::Hold);
        Client holdB(server.serverPort(), buildRequest(b, 0, true), Client::Mode::Hold, QStringLiteral("127.0.0.2"));
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), 2, zoravi::test::HangGuardMs);
        server.offer(b);  // offering again does not disturb a running serve
        server.withdraw(a.id);
        QTRY_VERIFY_WITH_TIMEOUT(stages(idA).contains(QStringLiteral("failure")), zoravi::test::HangGuardMs);
        QTest::qWait(300);
        QVERIFY(!stages(idB).contains(QStringLiteral("failure")));

        holdB.release();
        server.offer(a);
        const QJsonObject again = runPythonClient(server.serverPort(), a, 47 * 1048576, m_dir.filePath("again"));
        QVERIFY2(again.value(QStringLiteral("ok")).toBool(), qPrintable(again.value("error").toString()));
    }

    void reofferingKeepsAStreamingServeGoing()
    {
        const File a = plain(idA, 24 * 1048576);
        PeerServer server(nullptr, PeerListener::LocalHost);
        record(server);
        server.offer(a);
        Client reader(server.serverPort(), buildRequest(a, 0, true), Client::Mode::ReadAll, "127.0.0.1", a);
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), 1, zoravi::test::HangGuardMs);
        server.offer(a);
        server.offer(a);
        QTRY_VERIFY_WITH_TIMEOUT(reader.finished(), zoravi::test::HangGuardMs);
        QVERIFY(reader.served());
        QTRY_VERIFY(stages(idA).contains(QStringLiteral("sender_done")));
    }

    void endpointsPerListeningMode()
    {
        PeerServer none(nullptr, PeerListener::None);
        QVERIFY(!none.isListening());
        QCOMPARE(none.endpoints(), QJsonArray());
        PeerServer local(nullptr, PeerListener::LocalHost);
        QVERIFY(local.isListening());
        QCOMPARE(local.endpoints(),
                 (QJsonArray{QJsonObject{{"host", "127.0.0.1"}, {"port", int(local.serverPort())}}}));
        PeerServer any(nullptr, PeerListener::AnyAddress);
        QVERIFY(any.isListening());
        for (const QJsonValue& endpoint : any.endpoints())
            QCOMPARE(endpoint.toObject().value(QStringLiteral("port")).toInt(), int(any.serverPort()));
    }

    void destroyingTheServerEndsItsServes()
    {
        const File a = plain(idA, 48 * 1048576);
        auto server = std::make_unique<PeerServer>(nullptr, PeerListener::LocalHost);
        record(*server);
        server->offer(a);
        // The silent client dials first: once the other one is accepted, the server has taken both.
        Client silent(server->serverPort(), QByteArray(10, 'a'), Client::Mode::Send, QStringLiteral("127.0.0.2"));
        QTRY_VERIFY_WITH_TIMEOUT(silent.connected(), zoravi::test::HangGuardMs);
        Client hold(server->serverPort(), buildRequest(a, 0, true), Client::Mode::Hold);
        QTRY_COMPARE_WITH_TIMEOUT(countStage(QStringLiteral("sender_accepted")), 1, zoravi::test::HangGuardMs);
        server.reset();  // returns only once both serves have ended
        QTRY_VERIFY_WITH_TIMEOUT(silent.closedByServer(), zoravi::test::HangGuardMs);
        QTRY_VERIFY(stages(idA).contains(QStringLiteral("failure")));
    }
};

ZORAVI_TEST_GUILESS_MAIN(PeerServerTest)
#include "tst_peer_server.moc"
