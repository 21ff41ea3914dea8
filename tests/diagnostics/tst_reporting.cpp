// Developer diagnostics against a loopback collector: event shapes, switches, size and in-flight caps, and the
// resource sampler.
#include "diagnostics/diagnostics.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <memory>

using namespace zoravi;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;
using zoravi::test::ScopedEnv;

// The posting tests each run a loopback server of their own, send through debugEvent, debugProbe
// or postDebugEvent, and inspect what arrived. The debug variables change between calls within one
// test, so the code under test has to read them at the time of a call. The network transport is a
// child of qApp and not of a test, so replies left pending by one test could take slots from the
// next.
class DiagnosticsTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test runs this before each test function and each data row. It keeps a developer's
        // own settings out of the results and clears the URL that unusableUrlsSendNothing sets
        // without a scope guard.
        qunsetenv("DEBUG_SERVER_URL");
        qunsetenv("DEBUG_SESSION_ID");
        qunsetenv("DEBUG_RUN_ID");
    }

    void eventAndProbeCarryTheirKeys()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        ScopedEnv url("DEBUG_SERVER_URL", server.baseUrl().toString().toUtf8() + "/ingest");

        // Without a session id only the event goes out, with an empty sessionId and runId.
        debugProbe(QStringLiteral("H1"), QStringLiteral("Probe::skipped"), QStringLiteral("never"));
        debugEvent(QStringLiteral("H1"), QStringLiteral("Tiff::render"), QStringLiteral("done"),
                   QJsonObject { { QStringLiteral("rows"), 12 } });
        QVERIFY(server.waitForRequests(1));
        // A stray probe would need a moment to arrive, so the count is compared after a pause and
        // not right after the first request.
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);

        const auto& request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/ingest"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        // QJsonObject keeps its keys sorted, so the compact body can be compared byte for byte.
        QCOMPARE(request.body,
                 QByteArray(R"({"data":{"rows":12},"hypothesisId":"H1","location":"Tiff::render",)"
                            R"("msg":"[DEBUG] done","runId":"","sessionId":""})"));

        ScopedEnv session("DEBUG_SESSION_ID", "s-7");
        // Taken before the probe is made, so it is a lower bound for the probe's ts.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        debugProbe(QStringLiteral("H2"), QStringLiteral("Thumbs::visible"), QStringLiteral("range"));
        // The count runs from the server's start: the event above is request 1 and this probe is
        // request 2, at index 1.
        QVERIFY(server.waitForRequests(2));
        const QJsonObject probe = QJsonDocument::fromJson(server.requests().at(1).body).object();
        QCOMPARE(probe.keys(), (QStringList { "data", "hypothesisId", "location", "msg", "runId", "sessionId", "ts" }));
        // With DEBUG_RUN_ID unset a probe falls back to "pre-fix", while the event above sent an
        // empty runId.
        QCOMPARE(probe.value("runId").toString(), QStringLiteral("pre-fix"));
        QCOMPARE(probe.value("sessionId").toString(), QStringLiteral("s-7"));
        QVERIFY(probe.value("ts").toDouble() >= before);

        ScopedEnv run("DEBUG_RUN_ID", "r2");
        debugEvent(QStringLiteral("H3"), QStringLiteral("x"), QStringLiteral("y"));
        QVERIFY(server.waitForRequests(3));
        const QJsonObject event = QJsonDocument::fromJson(server.requests().at(2).body).object();
        QCOMPARE(event.value("runId").toString(), QStringLiteral("r2"));
        QCOMPARE(event.value("sessionId").toString(), QStringLiteral("s-7"));
        // The timestamp belongs to probes; an event goes without it even when session and run are
        // set.
        QVERIFY(!event.contains("ts"));
    }

    // Workers post too; the transport is still made and used on the application's thread only.
    void eventFromAWorkerThread()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        ScopedEnv url("DEBUG_SERVER_URL", server.baseUrl().toString().toUtf8());
        std::unique_ptr<QThread> worker(QThread::create([] {
            debugEvent(QStringLiteral("H4"), QStringLiteral("Worker::run"), QStringLiteral("from a worker"));
        }));
        worker->start();
        // This blocks the application's thread, where the transport lives. The worker must
        // therefore hand its event over and finish without waiting for the send, or the two
        // threads would hold each other up until the guard time.
        QVERIFY(worker->wait(zoravi::test::HangGuardMs));
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(QJsonDocument::fromJson(server.requests().first().body).object().value("location").toString(),
                 QStringLiteral("Worker::run"));
        // Looked up by object name among qApp's direct children, which also pins down who owns the
        // transport.
        auto* transport = qApp->findChild<QNetworkAccessManager*>(QStringLiteral("zoraviDiagnosticTransport"),
                                                                  Qt::FindDirectChildrenOnly);
        QVERIFY(transport);
        QCOMPARE(transport->thread(), qApp->thread());
    }

    void unusableUrlsSendNothing_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::newRow("unset") << QByteArray();
        // The %1 takes the port of the listening server, so a sender that overlooked the bad
        // scheme would reach it and be counted.
        QTest::newRow("ftp") << QByteArray("ftp://127.0.0.1:%1/x");
        QTest::newRow("no scheme") << QByteArray("127.0.0.1:%1/x");
    }

    void unusableUrlsSendNothing()
    {
        QFETCH(QByteArray, url);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The "unset" row skips this and runs with the variable removed by init().
        if (!url.isEmpty())
            qputenv("DEBUG_SERVER_URL", url.replace("%1", QByteArray::number(server.baseUrl().port())));
        debugEvent(QStringLiteral("H"), QStringLiteral("l"), QStringLiteral("m"));
        postDebugEvent(QJsonObject { { "a", 1 } }, 100);
        QTest::qWait(300);
        QCOMPARE(server.requests().size(), 0);
    }

    void sizeCapIsInclusive()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        ScopedEnv url("DEBUG_SERVER_URL", server.baseUrl().toString().toUtf8());
        // {"a":"..."} is 8 bytes of framing around the text.
        const QJsonObject exact { { "a", QString(65536 - 8, QLatin1Char('x')) } };
        // One character more than the exact case: 65537 bytes, the smallest size that must be
        // refused.
        const QJsonObject over { { "a", QString(65536 - 7, QLatin1Char('x')) } };
        QCOMPARE(QJsonDocument(exact).toJson(QJsonDocument::Compact).size(), 65536);
        // The oversized event goes first, so if it were sent it would raise the count or arrive in
        // place of the exact one.
        postDebugEvent(over, 1000);
        postDebugEvent(exact, 1000);
        QVERIFY(server.waitForRequests(1));
        QTest::qWait(200);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().body.size(), 65536);
    }

    void atMostEightInFlight()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        bool hold = true;
        // The handler captures hold by reference and reads it per request, so clearing it later
        // changes how requests still to come are answered.
        server.setHandler([&hold](const auto&) { return HttpResponse { 200, "application/json", "{}", {}, hold }; });
        ScopedEnv url("DEBUG_SERVER_URL", server.baseUrl().toString().toUtf8());

        // Nine events while nothing is answered: the ninth finds eight replies pending and is dropped.
        for (int i = 0; i < 9; ++i)
            postDebugEvent(QJsonObject { { "i", i } }, zoravi::test::HangGuardMs);
        // Waiting for eight here would hang: Qt runs at most six HTTP/1.1 requests to one host in
        // parallel, so the other two stay queued while the replies are held.
        QVERIFY(server.waitForRequests(1));
        QTest::qWait(200);
        // Cleared before the release, so that the queued posts are answered as they arrive and not
        // held in their turn.
        hold = false;
        server.releaseHeld();
        QVERIFY(server.waitForRequests(8));
        QTest::qWait(300);
        QCOMPARE(server.requests().size(), 8);
        // The values run from 0 to 8, so a body with 8 would mean the ninth event got through and
        // an earlier one was lost.
        for (const auto& request : server.requests())
            QVERIFY(QJsonDocument::fromJson(request.body).object().value("i").toInt() < 8);

        // With the replies finished, the next event goes out again.
        postDebugEvent(QJsonObject { { "i", 100 } }, zoravi::test::HangGuardMs);
        QVERIFY(server.waitForRequests(9));
        QCOMPARE(QJsonDocument::fromJson(server.requests().at(8).body).object().value("i").toInt(), 100);
    }

    void zeroTimeoutStillEndsTheRequest()
    {
        // A time-out of 0 becomes 1 ms: the unanswered posts end at once and free their slots.
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // Holds the answer to everything except event 8, so the first eight posts can end only by
        // their time-out.
        server.setHandler([](const auto& request) {
            const bool late = QJsonDocument::fromJson(request.body).object().value("i").toInt() == 8;
            return HttpResponse { 200, "application/json", "{}", {}, !late };
        });
        ScopedEnv url("DEBUG_SERVER_URL", server.baseUrl().toString().toUtf8());
        for (int i = 0; i < 8; ++i)
            postDebugEvent(QJsonObject { { "i", i } }, 0);
        // Without this the check for an empty reply list below could pass before any post had
        // started.
        QCoreApplication::sendPostedEvents();  // the eight posts are under way
        const auto* transport = qApp->findChild<QNetworkAccessManager*>(QStringLiteral("zoraviDiagnosticTransport"),
                                                                        Qt::FindDirectChildrenOnly);
        QVERIFY(transport);
        // A manager is the parent of its replies, so an empty child list means the eight have
        // ended and been deleted.
        QTRY_VERIFY_WITH_TIMEOUT(
            transport->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly).isEmpty(), zoravi::test::HangGuardMs);
        // Were the slots still taken, this would be the ninth pending event and would be dropped.
        postDebugEvent(QJsonObject { { "i", 8 } }, zoravi::test::HangGuardMs);
        // Looks at the last request and not at a count, because a post cut off after 1 ms may or
        // may not have reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty()
                                     && QJsonDocument::fromJson(server.requests().last().body)
                                            .object().value("i").toInt() == 8, zoravi::test::HangGuardMs);
        server.releaseHeld();
    }

    void resourceSamplerMeasuresWork()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(QByteArray(1 << 20, 'z'));
        // Pushes QFile's write buffer out, so the second handle below can read the full 1 MiB.
        file.flush();

        auto sample = sampleResourceUsage();
        QFile reader(file.fileName());
        QVERIFY(reader.open(QIODevice::ReadOnly));
        QCOMPARE(reader.readAll().size(), 1 << 20);
        // volatile keeps the compiler from removing the loop, which burns CPU for 60 ms so that
        // the thread time is above zero even when counted in coarse ticks.
        volatile double sink = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60)
            sink = sink + 1.0;

        const QJsonObject report = resourceUsageSince(*sample);
        QCOMPARE(report.keys(), (QStringList { "processCpuMs", "processReadBytes", "threadCpuMs" }));
        // A lower bound, since other reads by the process in the same span count as well.
        QVERIFY(report.value("processReadBytes").toInteger() >= (1 << 20));
        QVERIFY(report.value("threadCpuMs").toDouble() > 0);
        // The kernel splits the process's and the thread's times into user and system parts separately, in
        // scheduler ticks, so the process may show up to a couple of ticks less than the thread's user time.
        QVERIFY(report.value("processCpuMs").toDouble() >= report.value("threadCpuMs").toDouble() - 20);

        // A failed start reading shows as -1 while the others are still computed.
        sample->startReadBytes.reset();
        // The same sample is measured again, so one start can serve several reports.
        const QJsonObject partial = resourceUsageSince(*sample);
        QCOMPARE(partial.value("processReadBytes").toInteger(), -1);
        QVERIFY(partial.value("processCpuMs").toDouble() >= 0);
    }
};

ZORAVI_TEST_MAIN(DiagnosticsTest)
#include "tst_reporting.moc"
