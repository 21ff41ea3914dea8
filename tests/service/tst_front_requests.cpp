// How the service's HTTP front takes single requests over real sockets: HEAD wherever GET is, over-cap bodies
// answered 413, heads with unclear framing or control bytes refused with one answer (first on a connection, kept
// alive or pipelined), a client waiting for "100 Continue" told at once when its body would be refused, and a
// client that stopped sending after its request still answered.
#include "raw_http.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "support/test_main.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <iterator>
#include <utility>

#include <sys/socket.h>

using namespace zoravi::service;
using namespace zoravi::test;

namespace {

const QString FrontPassword = QStringLiteral("a long enough password");

// Everything the service sends on the connection until it closes it (or the hang guard ends the wait).
QByteArray allUntilClosed(RawConnection& connection)
{
    QByteArray bytes;
    QDeadlineTimer deadline(HangGuardMs);
    while (!deadline.hasExpired()) {
        bytes += connection.socket().readAll();
        if (connection.socket().state() == QAbstractSocket::UnconnectedState)
            break;
        QTest::qWait(5);
    }
    return bytes + connection.socket().readAll();
}

}  // namespace

class TestFrontRequests : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        ServiceConfig config;
        config.dataDir = m_dir->filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        QString error;
        QVERIFY2(m_service->accounts().addUser({ "alice", FrontPassword, {}, {}, {}, 0 }, &error), qPrintable(error));
    }

    void cleanup()
    {
        m_service.reset();
        m_dir.reset();
    }

    // HEAD on a route that only GET names: the GET answer's head, without its body.
    void headWhereverGetIs()
    {
        RawConnection signIn(m_service->port());
        signIn.send(signInRequest("alice", FrontPassword));
        const QByteArray token = signIn.answer().json().value("data").toObject().value("token").toString().toLatin1();
        QCOMPARE(token.size(), 43);

        RawConnection connection(m_service->port());
        connection.send(httpRequest("GET", "/api/auth/me", {}, {}, token));
        const RawAnswer get = connection.answer();
        QCOMPARE(get.status, 200);
        QVERIFY(!get.body.isEmpty());
        // The HEAD answer announces the GET body's length; a next answer follows its head directly.
        connection.send(httpRequest("HEAD", "/api/auth/me", {}, {}, token) + httpRequest("GET", "/api/nothing"));
        QByteArray bytes;
        QDeadlineTimer deadline(HangGuardMs);
        while (bytes.count("\r\n\r\n") < 2 && !deadline.hasExpired()) {
            QTest::qWait(5);
            bytes += connection.socket().readAll();
        }
        QVERIFY2(bytes.startsWith("HTTP/1.1 200 "), bytes.constData());
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        RawAnswer head;
        head.head = bytes.left(end);
        QCOMPARE(head.header("Content-Length"), QByteArray::number(get.body.size()));
        QVERIFY2(bytes.mid(end + 4).startsWith("HTTP/1.1 404 "), bytes.constData());
    }

    // A body over its route's cap, announced or sent in chunks: 413, whatever the route would say of a bad body.
    void overCapBodiesAre413_data()
    {
        QTest::addColumn<QByteArray>("request");
        const QByteArray head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        QTest::newRow("announced") << head + "Content-Length: 100000\r\n\r\n" + QByteArray(100000, ' ');
        QTest::newRow("chunked") << head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + QByteArray(0x10000, ' ')
                + "\r\n10\r\n" + QByteArray(16, ' ') + "\r\n0\r\n\r\n";
    }

    void overCapBodiesAre413()
    {
        QFETCH(QByteArray, request);
        RawConnection connection(m_service->port());
        connection.send(request);
        const RawAnswer answer = connection.answer(HangGuardMs);
        QCOMPARE(answer.status, 413);
        QCOMPARE(answer.json().value("success").toBool(true), false);
    }

    // Heads whose body could be read two ways, or that carry control bytes: one 400, and the connection ends (the
    // requests with control bytes ask for that themselves, so that a route's answer ends it as well). Alike as a
    // connection's first request, after an answered one, and behind others sent in the same write (a body among
    // them), whose answers come first.
    void unclearHeadsGetOneRefusal_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("answeredFirst");
        QTest::addColumn<QByteArray>("request");
        const QByteArray post = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        const QByteArray get = "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        const std::pair<const char*, QByteArray> heads[] = {
            { "length 1x", post + "Content-Length: 1x\r\n\r\n{}" },
            { "length list", post + "Content-Length: 0, 44\r\n\r\n{}" },
            { "length signed", post + "Content-Length: +2\r\n\r\n{}" },
            { "length and a blank", post + "Content-Length: 2 \r\n\r\n{}" },
            { "two lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}" },
            { "chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n{}" },
            { "gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n{}" },
            { "length and coding", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}" },
            { "NUL in a value", get + QByteArray("X-Note: a\0b\r\n\r\n", 15) },
            { "NUL in the target", "GET /api/auth/me" + QByteArray(1, '\0') + "/x HTTP/1.1\r\nHost: x\r\n\r\n" },
            { "DEL in a value", get + "X-Note: a\x7f" "b\r\n\r\n" },
            { "escape in a value", get + "X-Note: a\x1b" "b\r\n\r\n" },
        };
        const struct {
            const char* name;
            QByteArray before;
            bool answeredFirst;
        } places[] = {
            { "first", {}, false },
            { "kept alive", httpRequest("GET", "/api/nothing"), true },
            { "pipelined", httpRequest("GET", "/api/nothing") + httpRequest("GET", "/api/auth/me"), false },
            { "pipelined after a body", signInRequest("alice", FrontPassword), false },
        };
        for (const auto& place : places) {
            for (const auto& [name, request] : heads)
                QTest::addRow("%s: %s", place.name, name) << place.before << place.answeredFirst << request;
        }
    }

    void unclearHeadsGetOneRefusal()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, answeredFirst);
        QFETCH(QByteArray, request);
        RawConnection connection(m_service->port());
        if (answeredFirst) {
            connection.send(before);
            QCOMPARE(connection.answer().status, 404);
            before.clear();
        }
        connection.send(before + request);
        const QByteArray bytes = allUntilClosed(connection);
        QCOMPARE(connection.socket().state(), QAbstractSocket::UnconnectedState);
        // The answers to the requests sent before it, in order, then the one refusal.
        const int earlier = int(before.count(" HTTP/1.1\r\n"));
        QCOMPARE(bytes.count("HTTP/1."), earlier + 1);
        qsizetype refusal = 0;
        for (int i = 0; i < earlier; ++i)
            refusal = bytes.indexOf("HTTP/1.", refusal + 1);
        QVERIFY2(bytes.mid(refusal).startsWith("HTTP/1.1 400 "), bytes.constData());
        if (earlier > 0)
            QVERIFY2(!bytes.startsWith("HTTP/1.1 400 "), bytes.constData());
    }

    // A connection kept alive takes a next head however it arrives: in pieces, and together with one more.
    void keptAliveHeadsArriveInPieces()
    {
        RawConnection connection(m_service->port());
        connection.send(httpRequest("GET", "/api/nothing"));
        QCOMPARE(connection.answer().status, 404);
        const QByteArray next = signInRequest("alice", FrontPassword) + httpRequest("GET", "/api/auth/me");
        const qsizetype cuts[] = { 0, 3, 40, next.indexOf("\r\n\r\n") + 2, next.size() - 10, next.size() };
        for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
            connection.send(next.mid(cuts[i], cuts[i + 1] - cuts[i]));
            // Each piece is left to arrive on its own.
            QTest::qWait(20);
        }
        QCOMPARE(connection.answer().status, 200);
        QCOMPARE(connection.answer().status, 401);
        QVERIFY(!connection.closedWithin(50));
        connection.send(httpRequest("GET", "/api/nothing"));
        QCOMPARE(connection.answer().status, 404);
    }

    // A client waiting for "100 Continue" whose body would be refused gets the final answer instead.
    void refusedBodyIsNotInvited_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        QTest::newRow("over the route's cap")
            << QByteArray("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100000\r\n")
            << 413;
        QTest::newRow("part with a bad upload token")
            << QByteArray("PUT /buckets/zoravi/objects/YWJj/uploads/u1/1 HTTP/1.1\r\nHost: x\r\n"
                          "Authorization: Bearer nothing\r\nContent-Length: 8000000\r\n")
            << 401;
        QTest::newRow("no such route") << QByteArray("PUT /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n")
                                       << 404;
    }

    void refusedBodyIsNotInvited()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        RawConnection connection(m_service->port());
        connection.send(head + "Expect: 100-continue\r\n\r\n");
        QCOMPARE(connection.answer(HangGuardMs).status, status);
    }

    // A client that shuts its sending side after a whole request still gets the answer, from a route that answers
    // off the service's thread as from one that answers at once.
    void halfClosedClientIsAnswered_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("answeredBefore");
        QTest::newRow("sign-in") << signInRequest("alice", FrontPassword) << 200 << false;
        QTest::newRow("at once") << httpRequest("GET", "/api/auth/me") << 401 << false;
        QTest::newRow("sign-in, kept alive") << signInRequest("alice", FrontPassword) << 200 << true;
        QTest::newRow("at once, kept alive") << httpRequest("GET", "/api/auth/me") << 401 << true;
    }

    void halfClosedClientIsAnswered()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, answeredBefore);
        RawConnection connection(m_service->port());
        if (answeredBefore) {
            connection.send(httpRequest("GET", "/api/nothing"));
            QCOMPARE(connection.answer().status, 404);
        }
        connection.send(request);
        QVERIFY(connection.socket().waitForBytesWritten(zoravi::test::HangGuardMs) || connection.socket().bytesToWrite() == 0);
        QCOMPARE(::shutdown(int(connection.socket().socketDescriptor()), SHUT_WR), 0);
        QCOMPARE(connection.answer(HangGuardMs).status, status);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpService> m_service;
};

ZORAVI_TEST_GUILESS_MAIN(TestFrontRequests)
#include "tst_front_requests.moc"
