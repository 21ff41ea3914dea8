// The transfer RPC client against the scripted loopback server (wire form, in-flight limits of both clients, the
// 2 MiB cap, texts, 401 with and without a sign-out, abortAll and contexts) and against the real local service.
#include "account/service.h"
#include "response_column.h"
#include "service/app/http_service.h"
#include "support/loopback_http_server.h"
#include "support/test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using zoravi::account::RpcCallback;
using zoravi::account::Service;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;

namespace {

// The text of a call refused before anything is sent: no token, a base URL that is not accepted,
// or no free place.
const QString NotConnectedText = QStringLiteral("文件传输尚未连接，请稍后重试");
// The text for a 404 without a usable detail. A detail from the server takes its place.
const QString NotOnlineText = QStringLiteral("传输服务尚未上线");
// The text for the other failures without a usable detail, among them timeouts, broken connections
// and replies that do not have the expected form.
const QString TransferConnectionText = QStringLiteral("连接传输服务失败，请检查网络后重试");
const QByteArray RpcToken = "rpc-token";
const QJsonObject ListCall { { "action", "list-devices" }, { "device", "d1" } };
// Its action has a limit of its own, two calls in flight, while ListCall may fill all places of
// the client.
const QJsonObject DiagnosticsCall { { "action", "diagnostics-report" }, { "report", "x" } };

// Holds what the latest callback delivered. The count matters as much as the values: 0 means no
// answer so far, and more than 1 would mean that a call was answered twice.
struct RpcCallOutcome {
    int calls = 0;
    QJsonObject data;
    QString error;
};

// The callback shares ownership of the outcome, so it stays valid whether the client drops the
// callback first or the test drops its pointer first.
std::shared_ptr<RpcCallOutcome> collectRpc(RpcCallback* callback)
{
    auto outcome = std::make_shared<RpcCallOutcome>();
    *callback = [outcome](const QJsonObject& data, const QString& error) {
        ++outcome->calls;
        outcome->data = data;
        outcome->error = error;
    };
    return outcome;
}

// Returns without running the event loop. Right after it, calls == 1 means that the client refused
// inside call(), and calls == 0 that it accepted the request and will answer later, if at all. The
// limit tests rely on this difference.
std::shared_ptr<RpcCallOutcome> callRpc(Service& client, const QJsonObject& request, QObject* context)
{
    RpcCallback callback;
    auto outcome = collectRpc(&callback);
    client.call(RpcToken, request, context, callback);
    return outcome;
}

// Runs the event loop until the callback comes or timeoutMs has passed. On a timeout the error
// becomes a text that no test expects, so the caller's comparison fails and names the cause.
std::shared_ptr<RpcCallOutcome> runRpc(Service& client, const QJsonObject& request, QObject* context, int timeoutMs = zoravi::test::HangGuardMs)
{
    auto outcome = callRpc(client, request, context);
    if (!QTest::qWaitFor([&outcome] { return outcome->calls > 0; }, timeoutMs))
        outcome->error = QStringLiteral("<no callback>");
    return outcome;
}

// A successful answer that the server keeps back until releaseHeld(), which keeps the call in
// flight and its place taken for as long as a test needs.
HttpResponse held()
{
    HttpResponse response = HttpResponse::json(200, R"({"success":true,"data":{}})");
    response.hold = true;
    return response;
}

}  // namespace

class TestTransferRpc : public QObject {
    Q_OBJECT

private slots:
    // A new server for each test function and each row, so the handler and the recorded requests
    // of one never reach the next.
    void init()
    {
        m_server = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_server->listen());
    }

    void cleanup() { m_server.reset(); }

    void postsTheActionEnvelope()
    {
        m_server->setHandler([](const HttpRequest&) {
            return HttpResponse::json(200, R"({"success":true,"data":{"devices":[1]}})");
        });
        // The base has a path on purpose. The target checked below starts at /api, so the client
        // replaces the path of the base and does not append to it.
        Service client(nullptr, m_server->baseUrl().resolved(QUrl("/some/base")), 5000);
        QObject context;
        auto outcome = runRpc(client, ListCall, &context);
        QCOMPARE(outcome->error, QString());
        // The callback gets the inner "data" object without the envelope around it.
        QCOMPARE(outcome->data, (QJsonObject { { "devices", QJsonArray { 1 } } }));

        QCOMPARE(m_server->requests().size(), 1);
        const HttpRequest& sent = m_server->requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.target, QByteArray("/api/desktop-transfer/rpc"));
        QCOMPARE(sent.headers.value("authorization"), "Bearer " + RpcToken);
        QCOMPARE(sent.headers.value("cache-control"), QByteArray("no-store"));
        QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
        // The request object is the whole body, in compact form, with nothing wrapped around it or
        // added.
        QCOMPARE(sent.body, QJsonDocument(ListCall).toJson(QJsonDocument::Compact));
    }

    // Each row gives the server's answer and the data and error the callback must then deliver. A
    // success has an empty error, and every failure comes with empty data, even where the reply
    // carried some.
    void answers_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QString>("error");
        // 302 characters, of which the row below expects the first 300. The two at the end differ
        // from the rest, so a cut in the wrong place is seen.
        const QString longDetail = QString(300, QLatin1Char('a')) + QStringLiteral("尾巴");
        QTest::newRow("no data") << HttpResponse::json(200, R"({"success":true})") << QJsonObject() << QString();
        // A "data" that is there but no object is no answer to take as a success.
        QTest::newRow("data not an object") << HttpResponse::json(200, R"({"success":true,"data":[1]})") << QJsonObject()
                                            << TransferConnectionText;
        // The body alone would be a success, so only the content type can cause the failure.
        HttpResponse html = HttpResponse::json(200, R"({"success":true,"data":{"a":1}})");
        html.contentType = "text/html; charset=utf-8";
        QTest::newRow("success as HTML") << html << QJsonObject() << TransferConnectionText;
        QTest::newRow("success false with detail")
            << HttpResponse::json(200, R"({"success":false,"detail":"设备不存在"})") << QJsonObject() << "设备不存在";
        QTest::newRow("success false") << HttpResponse::json(200, R"({"success":false})") << QJsonObject()
                                       << TransferConnectionText;
        // Only the JSON value true is a success. The text "true" is not converted.
        QTest::newRow("success a string") << HttpResponse::json(200, R"({"success":"true","data":{"a":1}})")
                                          << QJsonObject() << TransferConnectionText;
        QTest::newRow("404") << HttpResponse::json(404, R"({"success":false})") << QJsonObject() << NotOnlineText;
        QTest::newRow("404 with detail") << HttpResponse::json(404, R"({"success":false,"detail":"任务不存在"})")
                                         << QJsonObject() << "任务不存在";
        QTest::newRow("500") << HttpResponse::json(500, "oops") << QJsonObject() << TransferConnectionText;
        // An error status is a failure whatever the detail says, an empty one included.
        for (const int status : { 401, 403, 500, 503 }) {
            // addRow formats the name like printf, which gives each status its own row, such as
            // "503 with an empty detail".
            QTest::addRow("%d with an empty detail", status)
                << HttpResponse::json(status, R"({"detail":""})") << QJsonObject() << TransferConnectionText;
        }
        // A detail of spaces counts as no detail. Shown as it is, it would leave the user with an
        // empty message.
        QTest::newRow("success false with a blank detail")
            << HttpResponse::json(200, R"({"success":false,"detail":" "})") << QJsonObject() << TransferConnectionText;
        QTest::newRow("404 with an empty detail")
            << HttpResponse::json(404, R"({"success":false,"detail":""})") << QJsonObject() << NotOnlineText;
        QTest::newRow("redirect not followed") << HttpResponse::redirect(302, "http://127.0.0.1:1/") << QJsonObject()
                                               << TransferConnectionText;
        // Shown texts stay one line long: the server's detail is cut like the gateway's.
        QTest::newRow("long detail cut")
            << HttpResponse::json(409, QJsonDocument(QJsonObject { { "detail", longDetail } }).toJson())
            << QJsonObject() << longDetail.left(300);
        // The limit itself is still accepted and the next row adds one byte, so the pair fixes on
        // which side of the comparison the limit lies.
        QTest::newRow("2 MiB exactly") << HttpResponse::paddedJson(Service::MaxReplyBytes) << QJsonObject() << QString();
        QTest::newRow("one byte over 2 MiB") << HttpResponse::paddedJson(Service::MaxReplyBytes + 1) << QJsonObject()
                                             << TransferConnectionText;
        HttpResponse cut = HttpResponse::json(200, R"({"success":true,"data":{"a":1}})");
        // The body breaks off after {"success":t although the status 200 has already arrived. A
        // good status must not turn a partial body into a success.
        cut.closeAfterBodyBytes = 12;
        QTest::newRow("cut after the status") << cut << QJsonObject() << TransferConnectionText;
        QTest::newRow("dropped before a status") << HttpResponse::dropped() << QJsonObject() << TransferConnectionText;
    }

    void answers()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QJsonObject, data);
        QFETCH(QString, error);
        // The handler takes a copy because it stays in the server until cleanup(), after the
        // locals of this function are gone.
        m_server->setHandler([answer](const HttpRequest&) { return answer; });
        Service client(nullptr, m_server->baseUrl(), 8000);
        QObject context;
        auto outcome = runRpc(client, ListCall, &context);
        QCOMPARE(outcome->error, error);
        QCOMPARE(outcome->data, data);
        // Keeps the event loop running after the first callback, so that a second one for the same
        // call would still be counted.
        QTest::qWait(50);
        QCOMPARE(outcome->calls, 1);
    }

    void refusesAtOnce()
    {
        QObject context;
        // No event loop runs between call() and the check, so the callback must have come from
        // inside call() itself, exactly once and with empty data.
        const auto refusedBy = [&context](Service& client, const QByteArray& token) {
            RpcCallback callback;
            auto outcome = collectRpc(&callback);
            client.call(token, ListCall, &context, callback);
            return outcome->calls == 1 && outcome->error == NotConnectedText && outcome->data.isEmpty();
        };
        Service local(nullptr, m_server->baseUrl(), 5000);
        // The base is good here, so the missing token alone is the reason.
        QVERIFY(refusedBy(local, QByteArray()));
        // Each base breaks the rule in its own way: a foreign host, the name localhost in place of
        // the address, and https on the right address. The token is valid in form, so the base
        // alone is the reason.
        for (const char* base : { "https://example.com", "http://localhost:1", "https://127.0.0.1:1" }) {
            Service foreign(nullptr, QUrl(base), 5000);
            QVERIFY2(refusedBy(foreign, RpcToken), base);
        }
        QTest::qWait(50);
        // The wait gives a request sent by mistake the time to arrive. It would come from the
        // first client, the only one that points to this server.
        QCOMPARE(m_server->requests().size(), 0);

        // Only the first clause of the base-URL rule: a local base with user info and a query is used.
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"success":true,"data":{}})"); });
        Service lenient(nullptr, QUrl("http://u@127.0.0.1:" + QString::number(m_server->port()) + "/?q=1"), 5000);
        QCOMPARE(runRpc(lenient, ListCall, &context)->error, QString());
    }

    void limitsCallsInFlight()
    {
        m_server->setHandler([](const HttpRequest&) { return held(); });
        Service client(nullptr, m_server->baseUrl(), 10000);
        QObject context;
        QList<std::shared_ptr<RpcCallOutcome>> outcomes;
        // Fills every place. The held answers keep the calls in flight, and a count of 0 shows
        // that each was accepted and not refused at once.
        for (int i = 0; i < Service::MaxInFlight; ++i) {
            outcomes.append(callRpc(client, ListCall, &context));
            QCOMPARE(outcomes.last()->calls, 0);
        }
        auto thirteenth = callRpc(client, ListCall, &context);
        QCOMPARE(thirteenth->calls, 1);
        QCOMPARE(thirteenth->error, NotConnectedText);
        // The diagnostics limit counts every call of the client.
        QCOMPARE(callRpc(client, DiagnosticsCall, &context)->calls, 1);

        // Six and not twelve: QNetworkAccessManager opens at most six connections to one host over
        // HTTP/1.1. The other calls wait inside the client, yet they take a place too.
        QVERIFY(m_server->waitForRequests(6));
        m_server->releaseHeld(1);
        // Which of the calls gets the released answer is not fixed, so any of them may be the one.
        // Its end must free a place for the next call, which is accepted below.
        QTRY_VERIFY(std::any_of(outcomes.cbegin(), outcomes.cend(), [](const auto& o) { return o->calls == 1; }));
        QCOMPARE(callRpc(client, ListCall, &context)->calls, 0);
    }

    void limitsDiagnosticsReports()
    {
        m_server->setHandler([](const HttpRequest&) { return held(); });
        Service diagnostics(nullptr, m_server->baseUrl(), 3000);
        QObject context;
        auto first = callRpc(diagnostics, DiagnosticsCall, &context);
        auto second = callRpc(diagnostics, DiagnosticsCall, &context);
        // Refused although only two of the client's places are taken, so it is the smaller limit
        // of this action that applies.
        auto third = callRpc(diagnostics, DiagnosticsCall, &context);
        QCOMPARE(first->calls, 0);
        QCOMPARE(second->calls, 0);
        QCOMPARE(third->calls, 1);
        QCOMPARE(third->error, NotConnectedText);
        // Other actions still have room up to twelve.
        QCOMPARE(callRpc(diagnostics, ListCall, &context)->calls, 0);
    }

    void unauthorizedThenCallsBackUnlessCancelled()
    {
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(401, R"({"detail":"登录已失效"})"); });
        Service client(nullptr, m_server->baseUrl(), 5000);
        QSignalSpy unauthorized(&client, &Service::unauthorized);
        QObject context;
        // Nothing is connected to abortAll yet, so the call does both: it raises the signal once
        // and then calls back with the server's detail.
        auto kept = runRpc(client, ListCall, &context);
        QCOMPARE(unauthorized.size(), 1);
        QCOMPARE(kept->error, QStringLiteral("登录已失效"));

        // The session answers a 401 by signing out: every call is cancelled and none calls back.
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(401, "{}"); });
        // Sender and receiver live in the same thread, so abortAll() runs inside the emission. The
        // call whose 401 raised the signal must notice, once the emission returns, that it was
        // cancelled, and must not call back.
        connect(&client, &Service::unauthorized, &client, &Service::abortAll);
        auto first = callRpc(client, ListCall, &context);
        auto second = callRpc(client, ListCall, &context);
        // One signal from the first part and one for the two calls here together: the first 401
        // cancels the other call, whose own answer must no longer raise anything.
        QTRY_COMPARE(unauthorized.size(), 2);
        // Time for the second 401 to arrive, so that the unchanged counts below mean something.
        QTest::qWait(200);
        QCOMPARE(unauthorized.size(), 2);
        QCOMPARE(first->calls, 0);
        QCOMPARE(second->calls, 0);
    }

    void abortAllSilencesAndFreesEveryPlace()
    {
        m_server->setHandler([](const HttpRequest&) { return held(); });
        Service client(nullptr, m_server->baseUrl(), 10000);
        QObject context;
        QList<std::shared_ptr<RpcCallOutcome>> aborted;
        for (int i = 0; i < Service::MaxInFlight; ++i)
            aborted.append(callRpc(client, ListCall, &context));
        QVERIFY(m_server->waitForRequests(6));
        // The abort comes before the release, so the held answers belong to calls that are already
        // cancelled when the server lets them go.
        client.abortAll();
        m_server->releaseHeld();

        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"success":true,"data":{}})"); });
        QList<std::shared_ptr<RpcCallOutcome>> fresh;
        for (int i = 0; i < Service::MaxInFlight; ++i) {
            fresh.append(callRpc(client, ListCall, &context));
            // The test does not wait between the abort and this loop. The places must therefore be
            // free as soon as abortAll() returns, and not only when the old replies have finished.
            QCOMPARE(fresh.last()->calls, 0);
        }
        for (const auto& outcome : fresh)
            QTRY_COMPARE(outcome->calls, 1);
        // Finished replies of the aborted calls took no place of the fresh ones.
        QCOMPARE(callRpc(client, ListCall, &context)->calls, 0);
        // Gives a late callback of an aborted call the chance to show itself before the counts are
        // read.
        QTest::qWait(100);
        for (const auto& outcome : aborted)
            QCOMPARE(outcome->calls, 0);
    }

    void contextsDecideWhetherToCallBack()
    {
        // The delay keeps both calls open while the context is destroyed. An answer that came
        // earlier would test nothing.
        m_server->setHandler([](const HttpRequest&) {
            HttpResponse slow = HttpResponse::json(200, R"({"success":true,"data":{}})");
            slow.delayMs = 200;
            return slow;
        });
        Service client(nullptr, m_server->baseUrl(), 5000);
        auto context = std::make_unique<QObject>();
        auto gone = callRpc(client, ListCall, context.get());
        // A null context is sent and never called back.
        auto none = callRpc(client, ListCall, nullptr);
        QCOMPARE(none->calls, 0);
        context.reset();
        // Both requests still reach the server, so losing the context stops the callback but does
        // not stop the sending.
        QVERIFY(m_server->waitForRequests(2));
        // Twice the delay of the server, so both answers are due before the counts are checked.
        QTest::qWait(400);
        QCOMPARE(gone->calls, 0);
        QCOMPARE(none->calls, 0);
    }

    void timesOut()
    {
        m_server->setHandler([](const HttpRequest&) {
            HttpResponse silent;
            silent.neverAnswer = true;
            return silent;
        });
        // The client's own limit of 300 ms has to end the call. If it did not, runRpc() would give
        // up later and leave its own text in the error, which differs from the one expected.
        Service client(nullptr, m_server->baseUrl(), 300);
        QObject context;
        auto outcome = runRpc(client, ListCall, &context);
        QCOMPARE(outcome->error, TransferConnectionText);
    }

    void destructionCallsNothingBack()
    {
        m_server->setHandler([](const HttpRequest&) { return held(); });
        auto client = std::make_unique<Service>(nullptr, m_server->baseUrl(), 5000);
        QObject context;
        auto outcome = callRpc(*client, ListCall, &context);
        // The request must be at the server before the client goes, so that a call really in
        // flight is what gets destroyed.
        QVERIFY(m_server->waitForRequests(1));
        // The context is still alive, so the silence has to come from the destructor of the client
        // and not from a lost context.
        client.reset();
        m_server->releaseHeld();
        QTest::qWait(100);
        QCOMPARE(outcome->calls, 0);
    }

    void againstTheLocalService()
    {
        // Declared before the service and so destroyed after it: the data folder is there for as
        // long as the service runs.
        QTemporaryDir data;
        zoravi::service::ServiceConfig config;
        config.dataDir = data.filePath("service");
        // Port 0 lets the system choose a free port. The real one is known only after listen(),
        // which is why the client's URL is built from service.port() further down.
        config.port = 0;
        config.passwordCost.log2N = 12;
        zoravi::service::HttpService service(config);
        QVERIFY2(service.open(), qPrintable(service.error()));
        zoravi::service::NewUser user;
        user.username = "sender";
        user.password = "correct horse battery";
        QString error;
        // The user is added after open() and before listen(). QVERIFY2 leaves the function on
        // failure, so the lookup below can count on finding this user.
        QVERIFY2(service.accounts().addUser(user, &error), qPrintable(error));
        QVERIFY2(service.listen(), qPrintable(service.error()));
        const qint64 userId = service.accounts().findByLogin("sender")->id;
        // Issued directly by the service's account store, so the test needs no login request.
        const QByteArray token = service.accounts().issueAccessToken(userId);

        Service client(nullptr, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service.port())), 10000);
        QSignalSpy unauthorized(&client, &Service::unauthorized);
        QObject context;
        // No transfer action is offered yet.
        RpcCallback callback;
        auto offered = collectRpc(&callback);
        // callRpc() always sends RpcToken, which this service never issued, so both calls here
        // pass their token themselves.
        client.call(token, ListCall, &context, callback);
        QTRY_COMPARE_WITH_TIMEOUT(offered->calls, 1, zoravi::test::HangGuardMs);
        QCOMPARE(offered->error, NotOnlineText);
        // The service accepted the token: the failure is about the action and must not sign the
        // user out.
        QCOMPARE(unauthorized.size(), 0);

        // A token the service never issued.
        RpcCallback rejectedCallback;
        auto rejected = collectRpc(&rejectedCallback);
        client.call("not-a-token", ListCall, &context, rejectedCallback);
        QTRY_COMPARE_WITH_TIMEOUT(rejected->calls, 1, zoravi::test::HangGuardMs);
        QCOMPARE(unauthorized.size(), 1);
        // A 401 without a usable detail would give TransferConnectionText, as the rows of
        // answers_data show, so this text was sent by the service and passed on unchanged.
        QCOMPARE(rejected->error, QStringLiteral("登录已失效，请重新登录"));
    }

private:
    std::unique_ptr<LoopbackHttpServer> m_server;
};

ZORAVI_TEST_GUILESS_MAIN(TestTransferRpc)
#include "tst_transfer_rpc.moc"
