// The HTTP front ends cleanly with requests still waiting for their answers elsewhere: answered just before the end,
// never answered, or with their client gone. The library refuses to stop (and aborts the process) while it still
// holds a connection it was told to wait for.
#include "raw_http.h"
#include "service/http/http_front.h"
#include "service/http/http_router.h"
#include "support/test_main.h"

#include <QTcpSocket>
#include <QThread>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

using namespace zoravi::service;

class TestFrontShutdown : public QObject {
    Q_OBJECT

private slots:
    void endsWithAnswersStillWaiting_data()
    {
        QTest::addColumn<int>("ending");
        QTest::newRow("answered just before the end") << 0;
        QTest::newRow("never answered") << 1;
        QTest::newRow("client gone just before the end") << 2;
        QTest::newRow("another request comes in just before the end") << 3;
    }

    void endsWithAnswersStillWaiting()
    {
        QFETCH(int, ending);
        HttpRouter router;
        std::optional<RouteResponder> waiting;
        std::vector<RouteResponder> later;
        router.route(QStringLiteral("/later"), RouteRequest::Method::Get,
                     [&waiting, &later](const RouteRequest&, RouteResponder&& responder) {
                         if (waiting)
                             later.push_back(std::move(responder));
                         else
                             waiting.emplace(std::move(responder));
                     });
        auto front = std::make_unique<HttpFront>(router, FrontLimits {});
        QVERIFY2(front->listen(QHostAddress::LocalHost, 0), qPrintable(front->errorString()));

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front->serverPort());
        QVERIFY(client.waitForConnected(zoravi::test::HangGuardMs));
        client.write("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(waiting.has_value(), zoravi::test::HangGuardMs);
        // Turns enough for the front to have put the connection aside.
        QTest::qWait(50);

        if (ending == 0)
            waiting->write(QByteArray("late"), {});
        if (ending == 2) {
            zoravi::test::resetConnection(client);
            QTRY_VERIFY_WITH_TIMEOUT(!waiting->connected(), zoravi::test::HangGuardMs);
        }
        QTcpSocket other;
        if (ending == 3) {
            other.connectToHost(QHostAddress::LocalHost, front->serverPort());
            QVERIFY(other.waitForConnected(zoravi::test::HangGuardMs));
            QTest::qWait(50);
            // Sent and delivered without a turn of the front's loop: only its ending looks at it.
            other.write("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QVERIFY(other.waitForBytesWritten(zoravi::test::HangGuardMs));
            QThread::msleep(50);
        }
        // No event loop turn between the last word and the end: the answer's resumption is still pending.
        front.reset();
        QVERIFY(!front);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFrontShutdown)
#include "tst_front_shutdown.moc"
