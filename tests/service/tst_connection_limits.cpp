// The service's HTTP front over real sockets: a request head has a time limit and an idle connection another (a
// pipelining client too), HTTP/1.0 and "Connection: close" end after the answer, answers come in request order with
// proper status lines, HEAD answers carry no body, a body too large for its route is refused on its head, a download
// is read only as the client takes it, and floods of connections from one address leave other clients served.
#include "raw_http.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/jobs/update_releases.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zoravi::service;
using namespace zoravi::test;

namespace {

const QString AlicePassword = QStringLiteral("a long enough password");

// Reads from the socket until the bytes hold `count` complete heads (bodies are not followed). The service runs on
// this thread: the wait turns its event loop.
QByteArray readHeads(QTcpSocket& socket, int count, int timeoutMs = zoravi::test::HangGuardMs)
{
    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.count("\r\n\r\n") < count && clock.elapsed() < timeoutMs) {
        QTest::qWait(5);
        bytes += socket.readAll();
    }
    return bytes;
}

}  // namespace

class TestConnectionLimits : public QObject {
    Q_OBJECT

private slots:
    void init() { start(); }

    void cleanup()
    {
        m_bodyRead = 0;
        m_bodyBuffered = 0;
        m_service.reset();
        m_dir.reset();
    }

    void slowHeadsAreCut_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("afterAnAnswer");
        QTest::newRow("nothing sent") << true << false;
        QTest::newRow("a byte now and then") << false << false;
        QTest::newRow("next head, a byte now and then") << false << true;
    }

    void slowHeadsAreCut()
    {
        QFETCH(bool, silent);
        QFETCH(bool, afterAnAnswer);
        RawConnection connection(m_service->port());
        QVERIFY(connection.connected());
        if (afterAnAnswer) {
            connection.send(httpRequest("GET", "/api/auth/me"));
            QCOMPARE(connection.answer().status, 401);
        }
        if (!silent)
            connection.send("GET /api/auth/me HTTP/1.1\r\nX-Slow: ");
        // Far longer than the head limit, far shorter than the idle one.
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        while (!closed && clock.elapsed() < zoravi::test::HangGuardMs) {
            if (!silent)
                connection.send("s");
            closed = connection.closedWithin(50);
        }
        QVERIFY(closed);
        QCOMPARE(connection.answer(0).status, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
    }

    void idleKeptAliveConnectionsClose()
    {
        RawConnection connection(m_service->port());
        for (int i = 0; i < 2; ++i) {
            connection.send(httpRequest("GET", "/api/auth/me"));
            QCOMPARE(connection.answer().status, 401);
        }
        QVERIFY(connection.closedWithin(10000));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
    }

    void connectionEndsAfterTheAnswerWhenAsked_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("ends");
        QTest::newRow("HTTP/1.0") << QByteArray("GET /api/auth/me HTTP/1.0\r\n\r\n") << true;
        QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("GET /api/auth/me HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                                             << true;
        QTest::newRow("Connection: close") << QByteArray("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n")
                                           << true;
        QTest::newRow("POST with close") << QByteArray("POST /api/auth/login HTTP/1.1\r\nConnection: close\r\n"
                                                       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
                                         << true;
        QTest::newRow("HTTP/1.1") << QByteArray("GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n") << false;
    }

    void connectionEndsAfterTheAnswerWhenAsked()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, ends);
        RawConnection connection(m_service->port());
        connection.send(request);
        const RawAnswer answer = connection.answer();
        QVERIFY(answer.status == 401 || answer.status == 400);
        QVERIFY(!answer.json().value("detail").toString().isEmpty());
        // Well before the idle limit.
        QCOMPARE(connection.closedWithin(ends ? 5000 : 200), ends);
    }

    // Two requests in one write, both answers read, then silence: the idle limit still ends the connection.
    void pipelinedThenSilentIsClosed()
    {
        RawConnection connection(m_service->port());
        connection.send(httpRequest("GET", "/api/auth/me") + httpRequest("GET", "/api/auth/me"));
        QCOMPARE(connection.answer().status, 401);
        QCOMPARE(connection.answer().status, 401);
        QVERIFY(connection.closedWithin(10000));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
    }

    // A sign-in (answered off the service's thread), a cheap route and a missing one in one write: answered in that
    // order, each with its own status line and one Content-Type.
    void answersInRequestOrder()
    {
        RawConnection connection(m_service->port());
        connection.send(signInRequest("alice", AlicePassword) + httpRequest("GET", "/api/auth/me")
                        + httpRequest("GET", "/api/nothing/here"));
        const RawAnswer signIn = connection.answer();
        const RawAnswer me = connection.answer();
        const RawAnswer missing = connection.answer();
        QCOMPARE(signIn.status, 200);
        QCOMPARE(signIn.json().value("data").toObject().value("token").toString().size(), 43);
        QCOMPARE(me.status, 401);
        QCOMPARE(missing.status, 404);
        for (const RawAnswer* answer : { &signIn, &me, &missing })
            QCOMPARE(answer->head.toLower().count("\r\ncontent-type:"), 1);
    }

    void statusLinesNameTheirReason_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("401") << httpRequest("GET", "/api/auth/me") << QByteArray("HTTP/1.1 401 Unauthorized");
        QTest::newRow("404") << httpRequest("GET", "/api/nothing") << QByteArray("HTTP/1.1 404 Not Found");
        QTest::newRow("400") << httpRequest("POST", "/api/auth/login", "[]") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("413") << QByteArray("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n")
                             << QByteArray("HTTP/1.1 413 Content Too Large");
    }

    void statusLinesNameTheirReason()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        RawConnection connection(m_service->port());
        connection.send(request);
        const RawAnswer answer = connection.answer();
        QCOMPARE(answer.head.left(answer.head.indexOf("\r\n")), statusLine);
    }

    // Too many sign-ins at once are answered 429, with its reason.
    void tooManyRequestsIsNamed()
    {
        RawConnection connection(m_service->port());
        QByteArray wrong;
        for (int i = 0; i < 7; ++i)
            wrong += signInRequest("alice", "wrong password!");
        connection.send(wrong);
        QByteArray lines;
        for (int i = 0; i < 7; ++i) {
            const RawAnswer answer = connection.answer();
            lines += answer.head.left(answer.head.indexOf("\r\n")) + '\n';
        }
        QVERIFY2(lines.contains("HTTP/1.1 429 Too Many Requests\n"), lines.constData());
    }

    // HEAD is answered with the head alone: the next answer on the connection follows it directly.
    void headAnswersCarryNoBody()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_service->port());
        QVERIFY(socket.waitForConnected(zoravi::test::HangGuardMs));
        socket.write("HEAD /v1/files/nothing HTTP/1.1\r\nHost: x\r\n\r\n" + httpRequest("GET", "/api/auth/me"));
        socket.flush();
        const QByteArray bytes = readHeads(socket, 2);
        const qsizetype firstEnd = bytes.indexOf("\r\n\r\n");
        QVERIFY2(firstEnd > 0, bytes.constData());
        QVERIFY2(bytes.mid(firstEnd + 4).startsWith("HTTP/1.1 401 "), bytes.constData());
    }

    // A sign-in announcing a body far beyond its route's cap is refused on its head: nothing of the body is sent.
    void oversizedSignInRefusedOnItsHead()
    {
        RawConnection connection(m_service->port());
        connection.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 30000000\r\n\r\n");
        const RawAnswer answer = connection.answer();
        QCOMPARE(answer.status, 413);
        // A body that the client still sends within the drain allowance gets its answer read, not reset.
        RawConnection sending(m_service->port());
        sending.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1000000\r\n\r\n" + QByteArray(1000000, ' '));
        QCOMPARE(sending.answer().status, 413);
    }

    // Chunked bodies refused in every way a client can make one: each is answered or its connection ends, and
    // none leaves a connection or its state behind (under the sanitizer build nothing of them leaks either).
    void refusedChunkedBodiesLeaveNothingBehind()
    {
        const QByteArray head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n";
        const QByteArray overCap = "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n10\r\n" + QByteArray(16, ' ') + "\r\n0\r\n\r\n";
        for (int i = 0; i < 20; ++i) {
            RawConnection cap(m_service->port());
            cap.send(head + overCap);
            QCOMPARE(cap.answer().status, 413);
            RawConnection endless(m_service->port());
            endless.send(head + QByteArray(20000, 'c'));
            const int status = endless.answer().status;
            QVERIFY2(status == 400 || status == 413, QByteArray::number(status));
            RawConnection broken(m_service->port());
            broken.send(head + "zz\r\n{}\r\n0\r\n\r\n");
            QCOMPARE(broken.answer().status, 400);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
        RawConnection after(m_service->port());
        after.send(signInRequest("alice", AlicePassword));
        QCOMPARE(after.answer().status, 200);
    }

    // An update package requested and not read: its file is read only as far as the connection has taken it.
    void unreadDownloadIsNotReadAhead()
    {
        // The pause below must not meet the idle limit, however long a loaded machine makes it.
        start(Slow);
        const std::optional<UpdateRelease> release = addRelease(40 << 20);
        QVERIFY(release);
        QVERIFY(release->bytes > 40 << 20);

        QTcpSocket socket;
        socket.setReadBufferSize(64 * 1024);
        socket.connectToHost(QHostAddress::LocalHost, m_service->port());
        QVERIFY(socket.waitForConnected(zoravi::test::HangGuardMs));
        socket.write(httpRequest("GET", "/desktop-updates/" + release->package.toLatin1()));
        socket.flush();
        const QByteArray head = readHeads(socket, 1);
        QVERIFY2(head.startsWith("HTTP/1.1 200 "), head.left(200).constData());
        // Until nothing more moves: the connection's buffers are full.
        qint64 seen = -1;
        for (int still = 0; still < 5;) {
            QTest::qWait(100);
            still = m_bodyRead == seen ? still + 1 : 0;
            seen = m_bodyRead;
        }
        QVERIFY2(seen < release->bytes / 2, QByteArray::number(seen));
        // Taken in full once the client reads.
        socket.setReadBufferSize(0);
        qint64 received = head.size() - (head.indexOf("\r\n\r\n") + 4);
        QElapsedTimer clock;
        clock.start();
        while (received < release->bytes && clock.elapsed() < zoravi::test::HangGuardMs) {
            QTest::qWait(1);
            received += socket.readAll().size();
        }
        QCOMPARE(received, release->bytes);
        QCOMPARE(m_bodyRead.load(), release->bytes);
    }

    // Downloads whose clients never read, larger than what the sockets hold and smaller: at the idle limit every
    // one of them ends for its client without the client reading on (a plain close would wait behind the bytes it
    // never took).
    void unreadDownloadsEndForTheirClients_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("more than the sockets hold") << 8 * 1024 * 1024;
        QTest::newRow("less") << 64 * 1024;
    }

    void unreadDownloadsEndForTheirClients()
    {
        QFETCH(int, bytes);
        const std::optional<UpdateRelease> release = addRelease(bytes);
        QVERIFY(release);
        const QByteArray request = httpRequest("GET", "/desktop-updates/" + release->package.toLatin1());
        std::vector<int> clients;
        const auto closeAll = qScopeGuard([&clients] {
            for (int fd : clients)
                ::close(fd);
        });
        for (int i = 0; i < 6; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            clients.push_back(fd);
            // A small window, so that the answer cannot all go into the client's side.
            const int window = 4096;
            QVERIFY(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) == 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x0300 + quint32(i + 1));
            QVERIFY(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
            address.sin_port = htons(m_service->port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QVERIFY(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
            QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        const auto ended = [](int fd) {
            pollfd state { fd, POLLRDHUP, 0 };
            return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        };
        for (int fd : clients)
            QTRY_VERIFY_WITH_TIMEOUT(ended(fd), zoravi::test::HangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
    }

    // More connections from one address than its share: each newcomer closes the oldest of that address that has
    // sent nothing yet, so a client behind the same address still gets in, and other addresses are never shut out.
    void floodFromOneAddressLeavesOthersServed()
    {
        start(Slow);
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 12; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->bind(QHostAddress("127.0.0.3"));
            flood.back()->connectToHost(QHostAddress::LocalHost, m_service->port());
            QVERIFY(flood.back()->waitForConnected(zoravi::test::HangGuardMs));
            // Each one admitted before the next arrives, so that the oldest are known.
            QTRY_VERIFY_WITH_TIMEOUT(m_service->openConnections() >= std::min(i + 1, 4), zoravi::test::HangGuardMs);
        }
        // The address keeps its share of 4: the 8 oldest were closed, the newest are open.
        for (int i = 0; i < 8; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(flood[size_t(i)]->state(), QAbstractSocket::UnconnectedState, zoravi::test::HangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 4, zoravi::test::HangGuardMs);
        for (int i = 8; i < 12; ++i)
            QCOMPARE(flood[size_t(i)]->state(), QAbstractSocket::ConnectedState);

        RawConnection sameAddress(m_service->port(), QHostAddress("127.0.0.3"));
        sameAddress.send(httpRequest("GET", "/api/auth/me"));
        QCOMPARE(sameAddress.answer().status, 401);
        RawConnection other(m_service->port(), QHostAddress("127.0.0.2"));
        other.send(httpRequest("GET", "/api/auth/me"));
        QCOMPARE(other.answer().status, 401);
    }

    // A body that falls below the minimum rate ends its connection, however regularly its bytes come.
    void slowBodiesAreCut()
    {
        start(Slow, [](ServiceConfig& config) {
            config.bodyGraceMs = 200;
            config.minBodyBytesPerSecond = 1000;
        });
        RawConnection connection(m_service->port());
        connection.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100000\r\n\r\n{");
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        while (!closed && clock.elapsed() < zoravi::test::HangGuardMs) {
            connection.send(" ");
            closed = connection.closedWithin(50);
        }
        QVERIFY(closed);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, zoravi::test::HangGuardMs);
    }

    // Every slot taken by requests whose bodies trickle: a newcomer is served, in the place of the request furthest
    // behind the minimum rate; one that brought more of its body for its time stays.
    void slowBodiesGiveWayToNewcomers()
    {
        start(Slow);
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<RawConnection>(m_service->port(), QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1))));
            // The interim answer shows the head was taken and the body is awaited.
            slow.back()->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Expect: 100-continue\r\nContent-Length: 10000\r\n\r\n");
            QCOMPARE(slow.back()->answer().status, 100);
        }
        slow.front()->send(QByteArray(9000, ' '));
        QTRY_COMPARE_WITH_TIMEOUT(m_bodyBuffered.load(), 9000, zoravi::test::HangGuardMs);
        RawConnection newcomer(m_service->port(), QHostAddress("127.0.2.1"));
        newcomer.send(httpRequest("GET", "/api/auth/me"));
        QCOMPARE(newcomer.answer().status, 401);
        QVERIFY(slow[1]->closedWithin(zoravi::test::HangGuardMs));
        QCOMPARE(slow.front()->socket().state(), QAbstractSocket::ConnectedState);
        for (size_t i = 2; i < slow.size(); ++i)
            QCOMPARE(slow[i]->socket().state(), QAbstractSocket::ConnectedState);
    }

    // Behind a trusted proxy every client the proxy names has a share of its own, and the proxy none: one client
    // beyond its share makes its own slowest request give way, not another client's.
    void proxiedClientsHaveSharesOfTheirOwn()
    {
        start(Slow, [](ServiceConfig& config) { config.trustedProxies = { QHostAddress("127.0.0.5") }; });
        QTest::failOnWarning(QRegularExpression("X-Real-IP"));
        const auto slowUpload = [this](const QByteArray& client) {
            auto connection = std::make_unique<RawConnection>(m_service->port(), QHostAddress("127.0.0.5"));
            connection->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "X-Real-IP: " + client + "\r\nExpect: 100-continue\r\nContent-Length: 10000\r\n\r\n");
            return connection;
        };
        std::vector<std::unique_ptr<RawConnection>> first;
        std::vector<std::unique_ptr<RawConnection>> second;
        for (int i = 0; i < 4; ++i) {
            first.push_back(slowUpload("10.0.0.1"));
            QCOMPARE(first.back()->answer().status, 100);
        }
        for (int i = 0; i < 3; ++i) {
            second.push_back(slowUpload("10.0.0.2"));
            QCOMPARE(second.back()->answer().status, 100);
        }
        const std::unique_ptr<RawConnection> more = slowUpload("10.0.0.1");
        QCOMPARE(more->answer().status, 100);
        QVERIFY(first.front()->closedWithin(zoravi::test::HangGuardMs));
        for (size_t i = 1; i < first.size(); ++i)
            QCOMPARE(first[i]->socket().state(), QAbstractSocket::ConnectedState);
        for (const auto& connection : second)
            QCOMPARE(connection->socket().state(), QAbstractSocket::ConnectedState);
    }

    // X-Real-IP from a peer that is not a trusted proxy is not believed, and the log says once how to trust it.
    void untrustedRealIpIsWarnedOfOnce()
    {
        const QRegularExpression warning("X-Real-IP.*--trusted-proxy 127\\.0\\.0\\.1\\b");
        QTest::ignoreMessage(QtWarningMsg, warning);
        QTest::failOnWarning(warning);
        for (int i = 0; i < 3; ++i) {
            RawConnection connection(m_service->port());
            connection.send("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Real-IP: 10.0.0.9\r\n\r\n");
            QCOMPARE(connection.answer().status, 401);
        }
    }

    // All slots taken by idle connections of several addresses: a newcomer closes the oldest of them.
    void fullFrontEvictsTheOldestIdle()
    {
        start(Slow);
        std::vector<std::unique_ptr<RawConnection>> idle;
        fillWithIdleConnections(idle);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_service->openConnections(), 8);
        RawConnection newcomer(m_service->port(), QHostAddress("127.0.2.1"));
        newcomer.send(httpRequest("GET", "/api/auth/me"));
        QCOMPARE(newcomer.answer().status, 401);
        QVERIFY(idle.front()->closedWithin(5000));
        for (size_t i = 1; i < idle.size(); ++i)
            QCOMPARE(idle[i]->socket().state(), QAbstractSocket::ConnectedState);
    }

    // A full front of idle kept-alive connections and a client opening several at once: each of its newcomers
    // takes the slot of the longest idle one, not that of its own newcomers still on their way to a head.
    void newcomersDisplaceTheIdleNotEachOther()
    {
        start(Slow);
        std::vector<std::unique_ptr<RawConnection>> idle;
        fillWithIdleConnections(idle);
        if (QTest::currentTestFailed())
            return;
        std::vector<std::unique_ptr<RawConnection>> newcomers;
        for (size_t i = 0; i < 3; ++i) {
            newcomers.push_back(std::make_unique<RawConnection>(m_service->port(), QHostAddress("127.0.2.1")));
            QVERIFY(newcomers.back()->connected());
            QVERIFY(idle[i]->closedWithin(5000));
        }
        for (auto& newcomer : newcomers) {
            newcomer->send(httpRequest("GET", "/api/auth/me"));
            QCOMPARE(newcomer->answer().status, 401);
        }
        for (size_t i = 3; i < idle.size(); ++i)
            QCOMPARE(idle[i]->socket().state(), QAbstractSocket::ConnectedState);
    }

private:
    // Limits no test waits for, where connections must stay until the front itself closes them.
    static constexpr qint64 Slow = 600'000;

    void start(qint64 timeoutsMs = 0, const std::function<void(ServiceConfig&)>& adjust = {})
    {
        m_service.reset();
        m_dir = std::make_unique<QTemporaryDir>();
        ServiceConfig config;
        config.dataDir = m_dir->filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.headTimeoutMs = timeoutsMs ? timeoutsMs : 300;
        config.idleTimeoutMs = timeoutsMs ? timeoutsMs : 1000;
        config.passwordCost.log2N = 10;
        config.connectionsPerAddress = 4;
        config.maxConnections = 8;
        config.bodyGraceMs = timeoutsMs ? timeoutsMs : config.bodyGraceMs;
        config.responseBodyRead = [this](qint64 bytes) { m_bodyRead += bytes; };
        config.requestBodyBuffered = [this](qint64 bytes) { m_bodyBuffered += bytes; };
        if (adjust)
            adjust(config);
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        QString error;
        QVERIFY2(m_service->accounts().addUser({ "alice", AlicePassword, {}, {}, {}, 0 }, &error), qPrintable(error));
    }

    // The whole front taken by kept-alive connections of eight addresses, each idle after one answer.
    void fillWithIdleConnections(std::vector<std::unique_ptr<RawConnection>>& idle)
    {
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<RawConnection>(m_service->port(), QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1))));
            idle.back()->send(httpRequest("GET", "/api/auth/me"));
            QCOMPARE(idle.back()->answer().status, 401);
        }
    }

    // An update package of about `bytes` random bytes, made with the service's own release command.
    std::optional<UpdateRelease> addRelease(qsizetype bytes)
    {
        const QString build = m_dir->filePath("build");
        const QString executable = "native/build/account-login/KorvexZoravi-front.exe";
        if (!QDir().mkpath(build + "/native/build/account-login"))
            return std::nullopt;
        QFile program(build + "/" + executable);
        if (!program.open(QIODevice::WriteOnly))
            return std::nullopt;
        program.write("#!/bin/sh\n");
        program.close();
        QFile payload(build + "/payload.bin");
        if (!payload.open(QIODevice::WriteOnly))
            return std::nullopt;
        QByteArray random(std::min<qsizetype>(bytes, 1 << 20), Qt::Uninitialized);
        for (qsizetype written = 0; written < bytes; written += random.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
            payload.write(random);
        }
        payload.close();
        QString error;
        std::optional<UpdateRelease> release =
            UpdateReleases(m_service->config().dataDir).add({ build, executable, "V2.0", 202612170600, "notes" }, &error);
        if (!release)
            qWarning("%s", qPrintable(error));
        return release;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpService> m_service;
    std::atomic<qint64> m_bodyRead { 0 };
    std::atomic<qint64> m_bodyBuffered { 0 };
};

ZORAVI_TEST_GUILESS_MAIN(TestConnectionLimits)
#include "tst_connection_limits.moc"
