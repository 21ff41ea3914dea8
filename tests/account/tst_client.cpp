// The account client against the scripted loopback server: every request's wire form, the texts per status, the
// answer size cap at its edge, time-out, abort, refused redirects and base URLs.
#include "account/client.h"
#include "client_completion.h"
#include "response_column.h"
#include "support/loopback_http_server.h"
#include "support/peak_memory.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using zoravi::account::Client;
using zoravi::test::Completion;
using zoravi::test::completionAt;
using zoravi::test::completionOf;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;

namespace {

// The fallback the client is held to when no more specific text applies: a time-out, an unfollowed
// redirect, a 400, a 500 and a malformed 200 all end in it. Texts are compared whole, so a change
// of wording in the client has to be made here as well.
const QString ClientConnectionText = QStringLiteral("连接KorvexAI失败，请检查网络后重试。");
const QString ClientUnauthorizedText = QStringLiteral("账号或密码错误，或登录已失效，请重新登录。");
const QString NotOfferedText = QStringLiteral("KorvexAI暂不提供此项服务，请换用其他方式。");
// A fixed sentence: the device named in the answer's detail does not reach the user through it.
const QString ElsewhereText = QStringLiteral("账号已在其他设备登录，当前登录已退出，请重新登录。");
const QByteArray AccessToken = "access-token-for-tests";
// Spliced unescaped into the expected JSON of the resume and forget rows, which works because it
// holds nothing that JSON would escape.
const QByteArray RefreshToken = "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";  // 43 bytes

using Operation = std::function<void(Client&)>;

}  // namespace

// Lets a std::function travel in a QVariant, which addColumn and QFETCH rely on. The macro
// specialises a Qt template, so it has to stand outside the namespace above.
Q_DECLARE_METATYPE(Operation)

class TestClient : public QObject {
    Q_OBJECT

private slots:
    // QTest pairs this with sendsEachRequest by the _data suffix and runs that slot once per row.
    // The values of a row must follow the column order and match the column types exactly, hence
    // the explicit Operation and QByteArray wrappers.
    void sendsEachRequest_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");  // compact JSON, empty for GET
        QTest::addColumn<bool>("bearer");

        QTest::newRow("login") << Operation([](Client& c) { c.login("张三", "pa\"ss"); }) << "login" << QByteArray("POST")
                               << QByteArray("/api/auth/login")
                               << QByteArray("{\"password\":\"pa\\\"ss\",\"username\":\"张三\"}") << false;
        QTest::newRow("wechat-url") << Operation([](Client& c) { c.wechatUrl("zv_0123456789abcdef0123456789abcdef"); })
                                    << "wechat-url" << QByteArray("GET")
                                    << QByteArray("/api/auth/wechat/login?state=zv_0123456789abcdef0123456789abcdef")
                                    << QByteArray() << false;
        // Completes under the tag "login", the same as the password row, so a receiver cannot tell
        // the two sign-ins apart by tag.
        QTest::newRow("wechat-login") << Operation([](Client& c) { c.wechatLogin("CODE", "zv_state"); }) << "login"
                                      << QByteArray("POST") << QByteArray("/api/auth/wechat/callback")
                                      << QByteArray("{\"code\":\"CODE\",\"state\":\"zv_state\"}") << false;
        // The access token travels in the header alone. The body is still an empty object, not
        // zero bytes.
        QTest::newRow("remember") << Operation([](Client& c) { c.remember(AccessToken); }) << "remember" << QByteArray("POST")
                                  << QByteArray("/api/desktop-security/session") << QByteArray("{}") << true;
        // The reverse of remember: the refresh token goes in the body and no authorization header
        // may accompany it.
        QTest::newRow("resume") << Operation([](Client& c) { c.resume(RefreshToken); }) << "resume" << QByteArray("POST")
                                << QByteArray("/api/desktop-security/session/refresh")
                                << QByteArray("{\"refresh_token\":\"" + RefreshToken + "\"}") << false;
        QTest::newRow("renew") << Operation([](Client& c) { c.renew(AccessToken); }) << "renew" << QByteArray("POST")
                               << QByteArray("/api/auth/refresh") << QByteArray("{}") << true;
        QTest::newRow("profile") << Operation([](Client& c) { c.profile(AccessToken); }) << "profile" << QByteArray("GET")
                                 << QByteArray("/api/auth/me") << QByteArray() << true;
        QTest::newRow("display-profile") << Operation([](Client& c) { c.displayProfile(AccessToken); }) << "display-profile"
                                         << QByteArray("GET") << QByteArray("/api/auth/profile") << QByteArray() << true;
        // Signing out is proved by the refresh token in the body, as in resume, so it needs no
        // access token.
        QTest::newRow("forget") << Operation([](Client& c) { c.forget(RefreshToken); }) << "forget" << QByteArray("POST")
                                << QByteArray("/api/desktop-security/session/logout")
                                << QByteArray("{\"refresh_token\":\"" + RefreshToken + "\"}") << false;
    }

    void sendsEachRequest()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, tag);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(bool, bearer);

        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // One answer serves every row, since only the request differs. Reading "token" straight
        // from done.data below shows that the client hands on the inner data object, not the whole
        // envelope.
        server.setHandler([](const HttpRequest&) {
            return HttpResponse::json(200, "{\"success\":true,\"data\":{\"token\":\"t\",\"user\":{\"id\":7}}}");
        });
        // A base URL with a path: the request path replaces it.
        Client client(nullptr, server.baseUrl().resolved(QUrl("/ignored/base/path")), 5000);
        const Completion done = completionOf(client, operation, 5000);

        QCOMPARE(done.tag, tag);
        QCOMPARE(done.status, 200);
        QCOMPARE(done.error, QString());
        QCOMPARE(done.data.value("token").toString(), QStringLiteral("t"));
        // Checked before first() is called, which is not allowed on an empty list; a failing
        // QCOMPARE leaves the function here.
        QCOMPARE(server.requests().size(), 1);
        const HttpRequest& request = server.requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.target, target);
        QCOMPARE(request.body, body);
        QCOMPARE(request.headers.value("accept"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("cache-control"), QByteArray("no-store"));
        // Expected on the GET rows too, although their body is empty.
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        // Works both ways: a bearer row must carry the header, and the others must not have it at
        // all, so a token sent along with a login would fail.
        QCOMPARE(request.headers.contains("authorization"), bearer);
        if (bearer)
            QCOMPARE(request.headers.value("authorization"), "Bearer " + AccessToken);
    }

    void textPerStatus_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const auto json = [](int status, const char* body) { return HttpResponse::json(status, body); };
        // The phrase opens the detail and more text follows it, so the match is on the beginning,
        // not on the whole string. The next row puts a word in front of the phrase and gets the
        // ordinary 401 text.
        QTest::newRow("401 signed in elsewhere")
            << json(401, "{\"detail\":\"账号已在其他设备登录（设备：办公室电脑）\"}") << 401 << ElsewhereText;
        QTest::newRow("401 phrase later in detail")
            << json(401, "{\"detail\":\"注意：账号已在其他设备登录\"}") << 401 << ClientUnauthorizedText;
        QTest::newRow("401 without detail") << json(401, "{}") << 401 << ClientUnauthorizedText;
        QTest::newRow("401 not JSON") << json(401, "nope") << 401 << ClientUnauthorizedText;
        // The same phrase as in the first row, but it counts under 401 only; a 403 keeps its own
        // text.
        QTest::newRow("403") << json(403, "{\"detail\":\"账号已在其他设备登录\"}") << 403
                             << QStringLiteral("账号暂时无法使用，请到KorvexAI官网确认账号状态和微信绑定。");
        QTest::newRow("429") << json(429, "{}") << 429 << QStringLiteral("操作太频繁，请稍后重试。");
        // The body claims success, yet the status decides first.
        QTest::newRow("500") << json(500, "{\"success\":true,\"data\":{}}") << 500 << ClientConnectionText;
        // A service that says why it cannot serve is heard, and one that does not offer something is not taken
        // for one that cannot be reached.
        QTest::newRow("503 with detail") << json(503, "{\"success\":false,\"detail\":\"本服务未配置微信登录\"}") << 503
                                         << QStringLiteral("本服务未配置微信登录");
        // Two spaces count as no detail, so the user is not shown an empty message.
        QTest::newRow("502 blank detail") << json(502, "{\"detail\":\"  \"}") << 502 << ClientConnectionText;
        QTest::newRow("503 empty detail") << json(503, "{\"detail\":\"\"}") << 503 << ClientConnectionText;
        QTest::newRow("400 detail not shown") << json(400, "{\"detail\":\"内部信息\"}") << 400 << ClientConnectionText;
        QTest::newRow("404") << json(404, "{}") << 404 << NotOfferedText;
        // The body alone would pass as a success, which leaves the content type as the sole reason
        // for refusal.
        HttpResponse html = json(200, "{\"success\":true,\"data\":{\"token\":\"t\"}}");
        html.contentType = "text/html";
        QTest::newRow("200 success as HTML") << html << 200 << ClientConnectionText;
        QTest::newRow("200 success false") << json(200, "{\"success\":false,\"data\":{}}") << 200 << ClientConnectionText;
        // Success must be the JSON boolean; the string "true" is not accepted in its place.
        QTest::newRow("200 success as string") << json(200, "{\"success\":\"true\",\"data\":{}}") << 200 << ClientConnectionText;
        QTest::newRow("200 data not object") << json(200, "{\"success\":true,\"data\":[1]}") << 200 << ClientConnectionText;
        QTest::newRow("200 not JSON") << json(200, "<html>") << 200 << ClientConnectionText;
        QTest::newRow("302 not followed") << HttpResponse::redirect(302, "/api/auth/elsewhere") << 302 << ClientConnectionText;
        QTest::newRow("307 not followed") << HttpResponse::redirect(307, "/api/auth/elsewhere") << 307 << ClientConnectionText;
        // After 20 bytes the client holds {"success":true,"dat and nothing more. The status line
        // has arrived by then, so the completion still reports 200 beside the error.
        HttpResponse cut = json(200, "{\"success\":true,\"data\":{\"token\":\"abcdefghijklmnopqrstuvwxyz\"}}");
        cut.closeAfterBodyBytes = 20;
        QTest::newRow("body cut short") << cut << 200 << ClientConnectionText;
    }

    void textPerStatus()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, status);
        QFETCH(QString, error);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([response](const HttpRequest&) { return response; });
        Client client(nullptr, server.baseUrl(), 5000);
        const Completion done = completionOf(client, [](Client& c) { c.profile(AccessToken); }, 5000);
        QCOMPARE(done.status, status);
        QCOMPARE(done.error, error);
        // Holds even for the rows whose body carries a token, such as the HTML one: a failed
        // completion passes no data on.
        QVERIFY(done.data.isEmpty());
        // Gives a second request time to arrive; counted at once, a followed redirect could be
        // missed.
        QTest::qWait(50);
        QCOMPARE(server.requests().size(), 1);  // a redirect is never followed
    }

    void answerCapAtItsEdge_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("chunkSize");
        QTest::addColumn<bool>("succeeds");
        // 262144 is 256 * 1024, and the cap includes it: exactly that many bytes pass and one more
        // fails. The cast keeps the value's type equal to the column's, as a plain int would not
        // match qsizetype on 64-bit builds.
        QTest::newRow("262144, length known") << qsizetype(262144) << 0 << true;
        QTest::newRow("262145, length known") << qsizetype(262145) << 0 << false;
        // 262144 / 4096 is exactly 64 chunks; the next row adds a single byte in a 65th. A chunked
        // answer announces no length, so the client has to count what it receives.
        QTest::newRow("262144, chunked") << qsizetype(262144) << 4096 << true;
        QTest::newRow("262145, chunked") << qsizetype(262145) << 4096 << false;
        // 4 << 20 is 4194304 bytes, sixteen times the cap.
        QTest::newRow("4 MiB, chunked") << qsizetype(4 << 20) << 65536 << false;
    }

    void answerCapAtItsEdge()
    {
        QFETCH(qsizetype, size);
        QFETCH(int, chunkSize);
        QFETCH(bool, succeeds);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse response = HttpResponse::paddedJson(size);
        // Guards the premise of the test: if the padding were off by one, the edge rows would
        // prove nothing.
        QCOMPARE(response.body.size(), size);
        response.chunkSize = chunkSize;
        server.setHandler([response](const HttpRequest&) { return response; });
        Client client(nullptr, server.baseUrl(), 5000);
        const Completion done = completionOf(client, [](Client& c) { c.profile(AccessToken); }, 5000);
        QCOMPARE(done.error.isEmpty(), succeeds);
        // An oversized answer keeps its 200, so callers must look at the error text and not at the
        // status alone.
        QCOMPARE(done.status, 200);
        if (!succeeds)
            QCOMPARE(done.error, ClientConnectionText);
    }

    // An answer that never ends costs no more memory than the cap: the client stops reading one byte past it.
    void endlessAnswerStopsAtTheCap()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse endless;
        endless.endless = true;
        // Opens a string inside data and leaves it open, so this beginning is not a complete JSON
        // document.
        endless.body = "{\"success\":true,\"data\":{\"pad\":\"";
        server.setHandler([endless](const HttpRequest&) { return endless; });
        // Taken before the request because a peak never falls: what earlier tests used is then
        // subtracted instead of being charged to this one.
        const long before = zoravi::test::peakRssMb();
        // 20000 ms, against 5000 in other tests, leaves an uncapped read enough time to show up in
        // the memory figure.
        Client client(nullptr, server.baseUrl(), 20000);
        const Completion done = completionOf(client, [](Client& c) { c.profile(AccessToken); }, 25000);
        QCOMPARE(done.status, 200);
        QCOMPARE(done.error, ClientConnectionText);
        // Unbounded, the answer runs into hundreds of megabytes before the time-out ends it.
        QVERIFY2(zoravi::test::peakRssMb() - before < 64, qPrintable(QString::number(zoravi::test::peakRssMb() - before)));
    }

    void timeOutReportsStatusZero()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse silent;
        silent.neverAnswer = true;
        server.setHandler([silent](const HttpRequest&) { return silent; });
        Client client(nullptr, server.baseUrl(), 300);
        QElapsedTimer clock;
        clock.start();
        const Completion done = completionOf(client, [](Client& c) { c.login("a", "b"); }, 5000);
        QCOMPARE(done.tag, QStringLiteral("login"));
        QCOMPARE(done.status, 0);
        QCOMPARE(done.error, ClientConnectionText);
        // Shows that the client really waited, since a refused base URL also reports status 0 but
        // at once. The bound is 250 and not 300 because timers may fire slightly early.
        QVERIFY(clock.elapsed() >= 250);
    }

    void newerRequestSilentlyDropsOlder()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse slow = HttpResponse::json(200, "{\"success\":true,\"data\":{\"n\":1}}");
        // Keeps the first request unanswered while the second one starts; with an instant answer
        // there would be less certainty of an overlap.
        slow.delayMs = 200;
        server.setHandler([slow](const HttpRequest&) { return slow; });
        Client client(nullptr, server.baseUrl(), 5000);
        QSignalSpy spy(&client, &Client::completed);
        client.profile(AccessToken);
        client.displayProfile(AccessToken);
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        // Twice the server's delay, so a late completion of the older request would be in the spy
        // before it is counted.
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);
        // The tag has to tell which request survived, as both get the same body.
        QCOMPARE(completionAt(spy, 0).tag, QStringLiteral("display-profile"));

        // An explicit abort reports nothing either.
        client.renew(AccessToken);
        // Called before control returns to the event loop. The count below stays at 1, the
        // completion from the first half, even after another 400 ms.
        client.abort();
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);
    }

    // %1 becomes the port of a server that is really listening, so a failure comes from the form
    // of the address and not from an unreachable host.
    void refusedBaseUrlAnswersAtOnce_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("localhost") << "http://localhost:%1";
        QTest::newRow("https on loopback") << "https://127.0.0.1:%1";
        QTest::newRow("user info") << "http://user:pw@127.0.0.1:%1";
        QTest::newRow("query") << "http://127.0.0.1:%1/?a=b";
    }

    void refusedBaseUrlAnswersAtOnce()
    {
        QFETCH(QString, base);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        Client client(nullptr, QUrl(base.arg(server.port())), 5000);
        // Has to be connected before remember() is called, because the signal is emitted during
        // that call and would otherwise be lost. Any receiver of completed must be ready for this
        // too.
        QSignalSpy spy(&client, &Client::completed);
        client.remember(AccessToken);
        QCOMPARE(spy.size(), 1);  // inside the call
        const Completion done = completionAt(spy, 0);
        QCOMPARE(done.tag, QStringLiteral("remember"));
        QCOMPARE(done.status, 0);
        QCOMPARE(done.error, QStringLiteral("账号服务地址无效。"));
        // Runs the event loop, so a connection opened in spite of the error would reach the server
        // before the counts are read.
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 0);
        // Stricter than the request count: a connection that never delivers a readable HTTP
        // request, such as a TLS handshake, would show up only here.
        QCOMPARE(server.connectionCount(), 0);
    }
};

// The moc output is included after this because a Q_OBJECT class defined in a .cpp file has its
// meta-object code compiled into the same unit.
ZORAVI_TEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
