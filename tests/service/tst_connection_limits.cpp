// The service's connections over real sockets: a request head has a time limit and an idle connection another,
// HTTP/1.0 and "Connection: close" end after the answer, and a flood of half-open connections from one address
// leaves other clients served (the real program, with a small descriptor limit).
#include "raw_http.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service_program.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace zoravi::service;
using namespace zoravi::test;

class TestConnectionLimits : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        ServiceConfig config;
        config.dataDir = m_dir->filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.headTimeoutMs = 300;
        config.idleTimeoutMs = 1000;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
    }

    void cleanup()
    {
        m_service.reset();
        m_dir.reset();
    }

    void slowHeadsAreCut_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("nothing sent") << true;
        QTest::newRow("a byte now and then") << false;
    }

    void slowHeadsAreCut()
    {
        QFETCH(bool, silent);
        RawConnection connection(m_service->port());
        QVERIFY(connection.connected());
        if (!silent)
            connection.send("GET /api/auth/me HTTP/1.1\r\nX-Slow: ");
        // Far longer than the head limit, far shorter than the idle one.
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        while (!closed && clock.elapsed() < 4000) {
            if (!silent)
                connection.send("s");
            closed = connection.closedWithin(50);
        }
        QVERIFY(closed);
        QCOMPARE(connection.answer(0).status, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, 5000);
    }

    void idleKeptAliveConnectionsClose()
    {
        RawConnection connection(m_service->port());
        for (int i = 0; i < 2; ++i) {
            connection.send(httpRequest("GET", "/api/auth/me"));
            QCOMPARE(connection.answer().status, 401);
        }
        QVERIFY(connection.closedWithin(10000));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), 0, 5000);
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

    // The real program with 256 descriptors: 200 connections from 127.0.0.1 that never send a byte would leave it
    // none to accept with; the cap per address refuses most of them at accept instead.
    void floodFromOneAddressLeavesOthersServed()
    {
        const quint16 port = freePort();
        QProcess program;
        program.setChildProcessModifier([] {
            const rlimit files { 256, 256 };
            setrlimit(RLIMIT_NOFILE, &files);
        });
        program.start(serviceProgram(), { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--data",
                                          m_dir->filePath("program") });
        QVERIFY(program.waitForStarted());
        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT((log += program.readAllStandardError()).contains("listening"), 10000);

        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 200; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        QTest::qWait(500);
        int refused = 0;
        for (const auto& socket : flood)
            refused += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        QVERIFY2(refused > 0, "every connection of the flood was kept");

        RawConnection other(port, QHostAddress("127.0.0.2"));
        QVERIFY(other.connected());
        other.send(httpRequest("GET", "/api/auth/me"));
        QCOMPARE(other.answer(5000).status, 401);

        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpService> m_service;
};

ZORAVI_TEST_GUILESS_MAIN(TestConnectionLimits)
#include "tst_connection_limits.moc"
