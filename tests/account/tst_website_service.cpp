// The website and cloud gateway against the scripted loopback server: admission (allow-list as whole-string
// matches, the upload form's rules, body and in-flight limits, refusals before returning), the wire form with the
// recorded multipart parts, the one resend of a lost search poll, time limits, size cap, error texts and 401s.
#include "account/website_service.h"
#include "support/loopback_http_server.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

using zoravi::account::WebsiteRequest;
using zoravi::account::WebsiteService;
using zoravi::account::WebsiteTimeLimits;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;

namespace {

// Expected with status 0 whenever a request is turned away at admission. The same text serves a
// path off the list, a broken form rule, a null context, a foreign base URL and a full in-flight
// limit, so a test tells these cases apart by what it set up, not by the error.
const QString RefusedText = QStringLiteral("以图搜图请求无效或请求过多");
// Expected when a search poll is lost twice without any HTTP status. A poll whose status had
// arrived before it broke off reports unavailable(status) instead, as appliesEachClassDeadline
// shows.
const QString PollLostText = QStringLiteral("网络连接异常，暂时无法读取完整搜索结果；已保留当前图片");
const QByteArray Token = "gateway-token";
// 32 lower-case hex digits. The refusal rows derive their bad ids from it by upper-casing it or
// cutting it to 31 digits, so it has to keep both letters and its full length.
const QString Id = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString Hash = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
// Built from Id when the program starts. Objects at namespace scope are initialised in the order
// they are written within one source file, so this must stay below Id.
const QString PollPath = QStringLiteral("/api/material-library/searches/") + Id;

// The fallback text when the server gave no usable detail. The number in brackets is the HTTP
// status, and it is 0 when the request ended before a status came.
QString unavailable(int status)
{
    return QStringLiteral("网站服务暂时不可用（%1），请稍后重试").arg(status);
}

// The starting values differ from what the tests expect of a callback: status -1 means it was not
// called, whereas 0 is a real result meaning that no HTTP status was received. Calls are counted,
// not flagged, so that a second callback for one request is noticed.
struct Outcome {
    int calls = 0;
    QByteArray body;
    int status = -1;
    QString error;
};

// A callback that records what it was called with.
std::shared_ptr<Outcome> collect(zoravi::account::WebsiteCallback* callback)
{
    // Shared between the caller and the lambda, so that a callback arriving after the test has
    // dropped its copy still writes to live memory, and the test can read the outcome after the
    // gateway has dropped the callback.
    auto outcome = std::make_shared<Outcome>();
    *callback = [outcome](const QByteArray& body, int status, const QString& error) {
        ++outcome->calls;
        outcome->body = body;
        outcome->status = status;
        outcome->error = error;
    };
    return outcome;
}

// Leaves the method at WebsiteRequest's default, which the tests take to be GET, and the body
// empty. The DELETE rows start from this one too, since a DELETE with a body is expected to be
// refused.
WebsiteRequest get(const QString& path)
{
    WebsiteRequest request;
    request.path = path;
    return request;
}

WebsiteRequest post(const QString& path, const QByteArray& body = "{}")
{
    WebsiteRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    return request;
}

// A valid search form unless a caller changes it. An empty mode or id means that the form part is
// left out, not sent empty.
WebsiteRequest upload(const QString& mode = QStringLiteral("ultra"), const QString& id = Id)
{
    // The length is given because the data stands for binary content: the byte 0x89 and the 14
    // characters after it make 15, without the terminating zero.
    WebsiteRequest request = post(QStringLiteral("/api/material-library/searches"), QByteArray("\x89PNG fake image", 15));
    request.multipart = true;
    // This is the type of the image inside the form. The request's own content type is the
    // multipart one with its boundary, as uploadsTheSearchForm checks.
    request.contentType = QStringLiteral("image/png");
    request.searchMode = mode;
    request.clientRequestId = id;
    return request;
}

// Sends and waits for the callback (or the time to pass).
std::shared_ptr<Outcome> run(WebsiteService& gateway, const WebsiteRequest& request, QObject* context,
                             int timeoutMs = zoravi::test::HangGuardMs)
{
    // A refused request has already called back when request() returns, so the wait below ends at
    // once. An admitted one needs the event loop, which qWaitFor keeps running. If nothing comes
    // in time, the marker text makes any comparison of the error fail with a readable cause.
    zoravi::account::WebsiteCallback callback;
    auto outcome = collect(&callback);
    gateway.request(Token, request, context, callback);
    if (!QTest::qWaitFor([&outcome] { return outcome->calls > 0; }, timeoutMs))
        outcome->error = QStringLiteral("<no callback>");
    return outcome;
}

}  // namespace

// Lets a WebsiteRequest be held in a QVariant, as the data tables do with it between addColumn and
// QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(WebsiteRequest)

class TestWebsiteService : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function, and for data-driven ones before every row, so
    // each row starts with a new server, no recorded requests and the plain 200 handler. Tests
    // that need other answers replace the handler themselves.
    void init()
    {
        m_server = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_server->listen());
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":1})"); });
    }

    // Runs after the test function has returned, when the gateways and contexts local to it are
    // already destroyed, so the server outlives its clients.
    void cleanup() { m_server.reset(); }

    // Each row changes as little as possible from a request that is admitted, so that a refusal
    // can be put down to the one thing the row is named for.
    void admission_data()
    {
        QTest::addColumn<WebsiteRequest>("request");
        QTest::addColumn<bool>("admitted");

        // These helpers take the request by value and return the changed copy, so they can be
        // nested: the row "delete with body" first sets the method and then adds a body.
        auto method = [](WebsiteRequest r, const QByteArray& m) { r.method = m; return r; };
        auto withBody = [](WebsiteRequest r, const QByteArray& b) { r.body = b; return r; };
        auto withType = [](WebsiteRequest r, const QString& t) { r.contentType = t; return r; };
        auto withPath = [](WebsiteRequest r, const QString& p) { r.path = p; return r; };

        // On the allow-list.
        QTest::newRow("search-request read") << get("/api/material-library/search-requests/" + Id) << true;
        QTest::newRow("profile delete") << method(get("/api/desktop-images/profiles/" + Id), "DELETE") << true;
        QTest::newRow("job list") << get("/api/desktop-images/jobs") << true;
        QTest::newRow("one job") << get("/api/desktop-images/jobs/" + Id) << true;
        QTest::newRow("profile list") << get("/api/desktop-images/profiles") << true;
        QTest::newRow("job submit") << post("/api/desktop-images/jobs/" + Id + "/submit") << true;
        QTest::newRow("profile remark") << post("/api/desktop-images/profiles/" + Id + "/remark") << true;
        QTest::newRow("new job") << post("/api/desktop-images/jobs") << true;
        QTest::newRow("metadata status") << get("/api/material-library/metadata/status") << true;
        QTest::newRow("search read") << get(PollPath) << true;
        // Waits of 2 and 20 pass while 5, in the refusals below, does not: the value is matched
        // against particular numbers and not merely as digits.
        QTest::newRow("poll wait 2") << get(PollPath + "?after=" + Hash + "&wait=2") << true;
        QTest::newRow("poll wait 20") << get(PollPath + "?after=" + Hash + "&wait=20") << true;
        QTest::newRow("preview") << get(PollPath + "/previews/" + Hash + "?size=small") << true;
        QTest::newRow("original download") << get("/api/original-downloads/" + Id) << true;
        QTest::newRow("tag search") << post("/api/material-library/tag-searches") << true;
        QTest::newRow("index") << post("/api/material-library/metadata/index") << true;
        QTest::newRow("source") << post(PollPath + "/sources/" + Hash) << true;
        QTest::newRow("download cancel") << post("/api/original-downloads/" + Id + "/cancel") << true;
        QTest::newRow("upload") << upload() << true;
        QTest::newRow("upload pro, no id") << upload("pro", QString()) << true;
        QTest::newRow("upload, no mode") << upload(QString(), Id) << true;
        // Together with "body one byte over" this pins the limit from both sides: exactly
        // MaxBodyBytes is admitted and MaxBodyBytes + 1 is not. The spaces are not JSON, which
        // shows that admission looks at the size and not at the content.
        QTest::newRow("body of 24 MiB") << withBody(post("/api/material-library/tag-searches"),
                                                    QByteArray(WebsiteService::MaxBodyBytes, ' ')) << true;

        // Off the list, or against the form's rules.
        QTest::newRow("body one byte over") << withBody(post("/api/material-library/tag-searches"),
                                                        QByteArray(WebsiteService::MaxBodyBytes + 1, ' ')) << false;
        QTest::newRow("trailing slash") << get("/api/desktop-images/jobs/") << false;
        // In a regular expression a plain $ also matches before a final line feed, so a pattern
        // that ends with it would let this path through. The match has to cover the whole string.
        QTest::newRow("trailing line feed") << get("/api/material-library/metadata/status\n") << false;
        // Begins with an admitted path and then climbs out of it. A check of the prefix alone
        // would accept it.
        QTest::newRow("prefix only") << get("/api/desktop-images/jobs/" + Id + "/../../../admin") << false;
        QTest::newRow("inside a longer path") << get("/x/api/desktop-images/jobs") << false;
        QTest::newRow("wait 5") << get(PollPath + "?after=" + Hash + "&wait=5") << false;
        QTest::newRow("extra query") << get(PollPath + "?after=" + Hash + "&wait=2&x=1") << false;
        QTest::newRow("upper-case id") << get("/api/desktop-images/jobs/" + Id.toUpper()) << false;
        // The same path is admitted with DELETE above: the list is kept by method as well as by
        // path.
        QTest::newRow("profile read") << get("/api/desktop-images/profiles/" + Id) << false;
        QTest::newRow("delete with body") << withBody(method(get("/api/desktop-images/profiles/" + Id), "DELETE"), "{}")
                                          << false;
        QTest::newRow("lower-case method") << method(get("/api/desktop-images/jobs"), "get") << false;
        QTest::newRow("PUT") << method(post("/api/desktop-images/jobs"), "PUT") << false;
        QTest::newRow("mode in other case") << upload("Ultra") << false;
        QTest::newRow("unknown mode") << upload("fast") << false;
        // post() does not mark the request as multipart, so the mode would have no form to travel
        // in. Such a request is refused rather than sent with the field silently dropped; the next
        // row holds the request id to the same rule.
        QTest::newRow("mode without form") << [] { WebsiteRequest r = post("/api/material-library/searches");
                                                    r.searchMode = "ultra"; return r; }() << false;
        QTest::newRow("id without form") << [] { WebsiteRequest r = post("/api/material-library/searches");
                                                  r.clientRequestId = Id; return r; }() << false;
        QTest::newRow("upper-case request id") << upload("ultra", Id.toUpper()) << false;
        QTest::newRow("31-digit request id") << upload("ultra", Id.left(31)) << false;
        QTest::newRow("upload of text") << withType(upload(), "text/plain") << false;
        QTest::newRow("upload type in capitals") << withType(upload(), "IMAGE/PNG") << false;
        // This path is admitted for an ordinary POST, so it is the form that is refused here and
        // not the path.
        QTest::newRow("upload elsewhere") << withPath(upload(), "/api/material-library/tag-searches") << false;
        QTest::newRow("upload by GET") << method(upload(), "GET") << false;
        // Written into the headers as it stands, the CR LF would end the content type and begin a
        // separate header named X-Injected.
        QTest::newRow("line break in content type")
            << withType(post("/api/material-library/tag-searches"), "application/json\r\nX-Injected: 1") << false;
    }

    // Checks the outcome right after request() returns, before the event loop runs. That is how a
    // refusal, which calls back inside the call, is told from an admission, which must not.
    void admission()
    {
        QFETCH(WebsiteRequest, request);
        QFETCH(bool, admitted);

        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        zoravi::account::WebsiteCallback callback;
        auto outcome = collect(&callback);
        gateway.request(Token, request, &context, callback);
        if (!admitted) {
            // Refused before returning, nothing sent.
            QCOMPARE(outcome->calls, 1);
            QCOMPARE(outcome->status, 0);
            QCOMPARE(outcome->error, RefusedText);
            QVERIFY(outcome->body.isEmpty());
            // Gives the event loop time to deliver a request that was sent despite the refusal.
            // Without the wait the count below would be zero in either case.
            QTest::qWait(50);
            QCOMPARE(m_server->requests().size(), 0);
            return;
        }
        // An admitted request must never call back from inside request(), even if the answer comes
        // quickly, so callers can finish their own set-up after the call.
        QCOMPARE(outcome->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, zoravi::test::HangGuardMs);  // 24 MiB bodies take a while under sanitizers
        QCOMPARE(outcome->error, QString());
        QCOMPARE(outcome->status, 200);
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests().first().method, request.method);
        // The recorded target includes the query, so the polls with after and wait are shown to
        // arrive unchanged as well.
        QCOMPARE(QString::fromUtf8(m_server->requests().first().target), request.path);
    }

    // A null context is refused even for a listed path. A bad base URL does not show when the
    // gateway is constructed; it shows as a refusal of each request.
    void refusesNullContextAndForeignBaseUrls()
    {
        WebsiteService gateway(nullptr, m_server->baseUrl());
        zoravi::account::WebsiteCallback callback;
        auto outcome = collect(&callback);
        gateway.request(Token, get("/api/desktop-images/jobs"), nullptr, callback);
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error, RefusedText);

        // In order: a host name instead of the numeric loopback address, https to that address, a
        // query, a user name, a fragment, and a foreign host over plain http. A path alone is not
        // among them, since sendsHeadersAndMethods uses a base that has one.
        const QList<QUrl> refused {
            QUrl("http://localhost:" + QString::number(m_server->port())),
            QUrl("https://127.0.0.1:" + QString::number(m_server->port())),
            QUrl("http://127.0.0.1:" + QString::number(m_server->port()) + "/?x=1"),
            QUrl("http://user@127.0.0.1:" + QString::number(m_server->port())),
            QUrl("http://127.0.0.1:" + QString::number(m_server->port()) + "#f"),
            QUrl("http://example.com"),
        };
        QObject context;
        for (const QUrl& base : refused) {
            WebsiteService foreign(nullptr, base);
            zoravi::account::WebsiteCallback refusedCallback;
            auto refusedOutcome = collect(&refusedCallback);
            foreign.request(Token, get("/api/desktop-images/jobs"), &context, refusedCallback);
            // The bases are run in a loop and not as data rows, so the message carries the URL to
            // show which of them failed.
            QVERIFY2(refusedOutcome->calls == 1 && refusedOutcome->error == RefusedText, qPrintable(base.toString()));
        }
        // Several of the refused URLs carry this server's port, so a request sent in spite of the
        // refusal could turn up in the count below.
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), 0);
    }

    // The four requests are run one after the other, each waiting for its callback, so their
    // positions in the server's list are fixed: poll, delete, post, job list.
    void sendsHeadersAndMethods()
    {
        // The base has a path of its own, yet the first target is compared with PollPath from the
        // root: the request path replaces the base path and is not appended to it.
        WebsiteService gateway(nullptr, m_server->baseUrl().resolved(QUrl("/base/path")));
        QObject context;
        run(gateway, get(PollPath + "?after=" + Hash + "&wait=20"), &context);
        WebsiteRequest remove = get("/api/desktop-images/profiles/" + Id);
        remove.method = "DELETE";
        run(gateway, remove, &context);
        run(gateway, post("/api/desktop-images/jobs", R"({"name":"a"})"), &context);
        run(gateway, get("/api/desktop-images/jobs"), &context);

        const QList<HttpRequest>& requests = m_server->requests();
        QCOMPARE(requests.size(), 4);
        // Every request carries the JSON content type, including the GETs and the DELETE that have
        // no body. Header names are looked up in lower case.
        for (const HttpRequest& request : requests) {
            QCOMPARE(request.headers.value("authorization"), "Bearer " + Token);
            QCOMPARE(request.headers.value("cache-control"), QByteArray("no-store"));
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        }
        QCOMPARE(requests[0].target, (PollPath + "?after=" + Hash + "&wait=20").toUtf8());
        QCOMPARE(requests[0].headers.value("x-material-fields"), QByteArray("shared-v1"));
        QCOMPARE(requests[1].method, QByteArray("DELETE"));
        QCOMPARE(requests[2].method, QByteArray("POST"));
        QCOMPARE(requests[2].body, QByteArray(R"({"name":"a"})"));
        // Only the poll asks for the shared fields. The delete, the post and the job list, at
        // positions 1 to 3, must not have the header.
        for (int i = 1; i < 4; ++i)
            QVERIFY(!requests[i].headers.contains("x-material-fields"));
    }

    void uploadsTheSearchForm_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("id");
        QTest::newRow("mode and id") << "ultra" << Id;
        QTest::newRow("mode only") << "pro" << QString();
        QTest::newRow("neither") << QString() << QString();
    }

    // Replaces the image of upload() with bytes that would expose careless handling, then compares
    // the parts the server recorded with the request, part by part.
    void uploadsTheSearchForm()
    {
        QFETCH(QString, mode);
        QFETCH(QString, id);
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        WebsiteRequest request = upload(mode, id);
        // Holds high bytes, line breaks, a line that starts with two dashes like a boundary, and a
        // zero byte. Any of these would spoil the part if the body were treated as text.
        static const char binary[] = "\xff\xd8\xff\xe0 binary \r\n--not a boundary\r\n\x00\x01";
        // The size of the array less one drops only the terminating zero. Built from the pointer
        // alone, the QByteArray would stop at the zero byte inside the data.
        request.body = QByteArray(binary, sizeof(binary) - 1);
        request.contentType = QStringLiteral("image/jpeg");
        QCOMPARE(run(gateway, request, &context)->error, QString());

        QCOMPARE(m_server->requests().size(), 1);
        const HttpRequest& sent = m_server->requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.target, QByteArray("/api/material-library/searches"));
        QVERIFY(sent.headers.value("content-type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(sent.headers.value("authorization"), "Bearer " + Token);
        QVERIFY(!sent.headers.contains("x-material-fields"));

        QList<QByteArray> names;
        for (const auto& part : sent.parts)
            names.append(part.name);
        // The order is part of the check: file, then search_mode, then client_request_id. With
        // mode "pro" and no id the list is file and search_mode, so an empty value must leave no
        // part behind.
        QList<QByteArray> expected { "file" };
        if (!mode.isEmpty())
            expected.append("search_mode");
        if (!id.isEmpty())
            expected.append("client_request_id");
        QCOMPARE(names, expected);
        // The file name is fixed and does not follow the image type: it is query.img here although
        // the part is declared as image/jpeg.
        QCOMPARE(sent.parts[0].filename, QByteArray("query.img"));
        QVERIFY(sent.parts[0].headers.value("content-disposition").contains("filename=\"query.img\""));
        QCOMPARE(sent.parts[0].headers.value("content-type"), QByteArray("image/jpeg"));
        QCOMPARE(sent.parts[0].body, request.body);
        if (!mode.isEmpty())
            QCOMPARE(sent.parts[1].body, mode.toUtf8());
        // Looked up as the last part because its position depends on whether a mode was sent
        // before it.
        if (!id.isEmpty())
            QCOMPARE(sent.parts.last().body, id.toUtf8());
    }

    // Fills every place with requests the server will not answer yet, checks that one more is
    // refused, frees a single place and checks that the next one is admitted.
    void limitsRequestsInFlight()
    {
        HttpResponse held = HttpResponse::json(200, "{}");
        // A held answer keeps its request unfinished until releaseHeld(), so the number in flight
        // depends on the test and not on timing.
        held.hold = true;
        m_server->setHandler([held](const HttpRequest&) { return held; });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        QList<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < WebsiteService::MaxInFlight; ++i) {
            zoravi::account::WebsiteCallback callback;
            outcomes.append(collect(&callback));
            // Even turns upload and odd turns read the job list, six of each for a limit of
            // twelve. Qt opens at most six HTTP/1.1 connections to one host by default, so twelve
            // plain reads would not all reach the server; the uploads use connections of their
            // own.
            gateway.request(Token, i % 2 ? get("/api/desktop-images/jobs") : upload(), &context, callback);
            QCOMPARE(outcomes.last()->calls, 0);
        }
        QVERIFY(m_server->waitForRequests(WebsiteService::MaxInFlight));

        zoravi::account::WebsiteCallback thirteenth;
        auto refused = collect(&thirteenth);
        gateway.request(Token, get("/api/desktop-images/jobs"), &context, thirteenth);
        QCOMPARE(refused->calls, 1);
        QCOMPARE(refused->status, 0);
        QCOMPARE(refused->error, RefusedText);

        // One finishes: admitted again.
        m_server->releaseHeld(1);
        // Any of the outcomes will do, because requests on different connections may reach the
        // server in another order than they were sent.
        QTRY_VERIFY(std::any_of(outcomes.cbegin(), outcomes.cend(), [](const auto& o) { return o->calls == 1; }));
        zoravi::account::WebsiteCallback again;
        auto admitted = collect(&again);
        gateway.request(Token, get("/api/desktop-images/jobs"), &context, again);
        // No callback yet means that the request was admitted, since a refusal would already have
        // called back here.
        QCOMPARE(admitted->calls, 0);
        // The handler is changed before the rest are released. The request just admitted may still
        // be on its way, and under the old handler it could be held after the only remaining
        // release.
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
        m_server->releaseHeld();
        QTRY_COMPARE(admitted->calls, 1);
        QCOMPARE(admitted->error, QString());
        // The peak seen by the server is exactly the limit: all the places were really in use at
        // once, and the refused request never added one more.
        QCOMPARE(m_server->maxInFlight(), WebsiteService::MaxInFlight);
    }

    // Two ways to lose a poll: the connection closes before any status, or it closes in the middle
    // of the body of a 200. Both have to lead to the same resend.
    void resendsALostPollOnceOverAFreshConnection_data()
    {
        QTest::addColumn<HttpResponse>("loss");
        QTest::addColumn<int>("firstStatus");
        HttpResponse cut = HttpResponse::json(200, R"({"results":[1,2,3],"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxx"})");
        // The first ten bytes of the body are {"results" and then the connection closes, so the
        // client has a status of 200 and JSON that cannot be parsed.
        cut.closeAfterBodyBytes = 10;
        QTest::newRow("dropped before a status") << HttpResponse::dropped() << 0;
        QTest::newRow("dropped after a 200 status") << cut << 200;
    }

    void resendsALostPollOnceOverAFreshConnection()
    {
        QFETCH(HttpResponse, loss);
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        // Warm the shared connection so that a fresh one shows in the count.
        run(gateway, get("/api/desktop-images/jobs"), &context);
        const int connectionsBefore = m_server->connectionCount();

        // The query tells the two apart: the poll as first sent has one and is lost each time,
        // while the resend has none and gets the finished state. Success is therefore only
        // possible through the resend.
        m_server->setHandler([loss](const HttpRequest& request) {
            return request.query.isEmpty() ? HttpResponse::json(200, R"({"state":"done"})") : loss;
        });
        const QString pollPath = PollPath + "?after=" + Hash + "&wait=20";
        auto outcome = run(gateway, get(pollPath), &context);
        QCOMPARE(outcome->error, QString());
        QCOMPARE(outcome->status, 200);
        QCOMPARE(outcome->body, QByteArray(R"({"state":"done"})"));

        const QList<HttpRequest> polls = m_server->requestsTo(PollPath.toUtf8());
        // At least two and not exactly two, because Qt's HTTP code can itself repeat a request
        // when a reused connection closes without an answer. Such repeats still carry the query;
        // the loop below checks that all but the last do, which leaves exactly one resend by the
        // service.
        QVERIFY(polls.size() >= 2);
        // The resend has no query and keeps the headers; it is the last request and there is only one.
        QCOMPARE(polls.last().target, PollPath.toUtf8());
        QCOMPARE(polls.last().headers.value("x-material-fields"), QByteArray("shared-v1"));
        QCOMPARE(polls.last().headers.value("authorization"), "Bearer " + Token);
        for (int i = 0; i < polls.size() - 1; ++i)
            QVERIFY(!polls[i].query.isEmpty());
        // The warm connection was open and could have carried the resend, so a higher count shows
        // that a new one was made.
        QVERIFY(m_server->connectionCount() > connectionsBefore);
        QTest::qWait(100);
        QCOMPARE(outcome->calls, 1);
    }

    // Here the resend is lost as well. The caller gets one callback with status 0 and the loss
    // text, and the short wait afterwards shows that no second callback follows.
    void aPollLostTwiceReportsTheLossText()
    {
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::dropped(); });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        auto outcome = run(gateway, get(PollPath), &context);
        QCOMPARE(outcome->status, 0);
        QCOMPARE(outcome->error, PollLostText);
        QVERIFY(outcome->body.isEmpty());
        QTest::qWait(100);
        QCOMPARE(outcome->calls, 1);
    }

    // Cases that look like the lost poll but differ in one respect: the poll was answered, though
    // with an error, or the request that broke off is not a poll.
    void resendsNothingElse_data()
    {
        QTest::addColumn<WebsiteRequest>("request");
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        HttpResponse cut = HttpResponse::json(200, R"({"results":[1,2,3],"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxx"})");
        cut.closeAfterBodyBytes = 10;
        const HttpResponse busy = HttpResponse::json(503, R"({"detail":"维护中"})");
        // A 503 is an answer, so the poll counts as finished and the server's own detail is passed
        // on.
        QTest::newRow("poll answered 503") << get(PollPath) << busy << 503 << QStringLiteral("维护中");
        // In the three cut rows the status 200 had arrived before the body broke off. It is still
        // reported, but with an error text, so a caller must not take the status alone for
        // success.
        QTest::newRow("upload cut after 200") << upload() << cut << 200 << unavailable(200);
        QTest::newRow("ordinary cut after 200") << post("/api/desktop-images/jobs") << cut << 200 << unavailable(200);
        QTest::newRow("search-request read cut") << get("/api/material-library/search-requests/" + Id) << cut << 200
                                                 << unavailable(200);
    }

    void resendsNothingElse()
    {
        QFETCH(WebsiteRequest, request);
        QFETCH(HttpResponse, answer);
        QFETCH(int, status);
        QFETCH(QString, error);
        m_server->setHandler([answer](const HttpRequest&) { return answer; });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        auto outcome = run(gateway, request, &context);
        QCOMPARE(outcome->status, status);
        QCOMPARE(outcome->error, error);
        // Long enough for a resend to reach the server, where the count of one below would catch
        // it.
        QTest::qWait(200);
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(outcome->calls, 1);
    }

    void reportsErrorTexts_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // 500 characters, 120 Chinese ones and 380 letters. The expected first 300 are the 120 and
        // 180 letters. The limit counts characters and not bytes: each Chinese one takes three
        // bytes in UTF-8, so 300 bytes would end after 100 of them.
        const QString longDetail = QString(120, QChar(0x4e2d)) + QString(380, QLatin1Char('d'));
        QTest::newRow("detail string") << HttpResponse::json(400, R"({"detail":"参数错误"})") << 400 << "参数错误";
        QTest::newRow("detail of 500 characters")
            << HttpResponse::json(422, QJsonDocument(QJsonObject { { "detail", longDetail } }).toJson()) << 422
            << longDetail.left(300);
        // A detail that is not a string counts as none, and the fallback text with the status is
        // used, just as for an empty detail or a body that is not JSON.
        QTest::newRow("detail a number") << HttpResponse::json(500, R"({"detail":42})") << 500 << unavailable(500);
        for (const int status : { 403, 500, 503 }) {
            QTest::addRow("%d with an empty detail", status)
                << HttpResponse::json(status, R"({"detail":""})") << status << unavailable(status);
        }
        QTest::newRow("not JSON") << HttpResponse::json(502, "<html>bad gateway</html>") << 502 << unavailable(502);
        // The redirect is reported as an error with its own status. Following it would lead to
        // another address and could not give 302.
        QTest::newRow("redirect not followed") << HttpResponse::redirect(302, "http://127.0.0.1:1/elsewhere") << 302
                                               << unavailable(302);
        // The body of a redirect is read for a detail like that of any other error answer.
        QTest::newRow("redirect with detail")
            << [] { HttpResponse r = HttpResponse::redirect(301, "/x"); r.body = R"({"detail":"已迁移"})"; return r; }()
            << 301 << "已迁移";
        // Success with no body at all: an empty reply must not be reported as broken JSON.
        QTest::newRow("204 succeeds") << HttpResponse::json(204, "") << 204 << QString();
    }

    void reportsErrorTexts()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(int, status);
        QFETCH(QString, error);
        m_server->setHandler([answer](const HttpRequest&) { return answer; });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        auto outcome = run(gateway, get("/api/desktop-images/jobs"), &context);
        QCOMPARE(outcome->status, status);
        QCOMPARE(outcome->error, error);
        // The server did send bodies with these errors, but the callback gets either a body or an
        // error text, not both.
        if (!error.isEmpty())
            QVERIFY(outcome->body.isEmpty());
        QCOMPARE(m_server->requests().size(), 1);
    }

    void capsTheReplyAtSixteenMebibytes()
    {
        // 16 MiB through the HTTP stack is real work that only gets slower on a loaded machine: the class limits are
        // set past the wait, and the wait is generous, so that only a reply that never ends fails.
        WebsiteTimeLimits limits;
        // The first number is the transfer time-out and the second the deadline, both in
        // milliseconds, so ten minutes each.
        limits.ordinary = { 600000, 600000 };
        constexpr int bulkReplyWaitMs = zoravi::test::HangGuardMs;
        WebsiteService gateway(nullptr, m_server->baseUrl(), limits);
        QObject context;
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::paddedJson(WebsiteService::MaxReplyBytes); });
        auto exact = run(gateway, get("/api/desktop-images/jobs"), &context, bulkReplyWaitMs);
        QCOMPARE(exact->error, QString());
        // A reply of exactly MaxReplyBytes is delivered whole; the one below with a single byte
        // more is refused. The pair fixes the limit as inclusive.
        QCOMPARE(exact->body.size(), WebsiteService::MaxReplyBytes);

        m_server->setHandler([](const HttpRequest&) { return HttpResponse::paddedJson(WebsiteService::MaxReplyBytes + 1); });
        auto over = run(gateway, get("/api/desktop-images/jobs"), &context, bulkReplyWaitMs);
        QCOMPARE(over->error, QStringLiteral("返回内容过大"));
        // The status had arrived before the size was exceeded and is kept, while the part of the
        // body already received is thrown away.
        QCOMPARE(over->status, 200);
        QVERIFY(over->body.isEmpty());
    }

    // A 401 is announced by the signal and the callback stays silent, even though the answer has a
    // detail text. The request is kept for a new token and is not treated as failed.
    void unauthorizedNeverCallsBack()
    {
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(401, R"({"detail":"登录已失效"})"); });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QSignalSpy unauthorized(&gateway, &WebsiteService::unauthorized);
        QObject context;
        // One poll, one upload and one ordinary request, so that the rule is checked across
        // classes with different sending paths. Each 401 gives its own signal, hence three.
        const QList<WebsiteRequest> requests { get(PollPath), upload(), post("/api/desktop-images/jobs") };
        QList<std::shared_ptr<Outcome>> outcomes;
        for (const WebsiteRequest& request : requests) {
            zoravi::account::WebsiteCallback callback;
            outcomes.append(collect(&callback));
            gateway.request(Token, request, &context, callback);
        }
        QTRY_COMPARE(unauthorized.size(), 3);
        QTest::qWait(100);
        for (const auto& outcome : outcomes)
            QCOMPARE(outcome->calls, 0);
        // A 401 poll is not resent.
        QCOMPARE(m_server->requestsTo(PollPath.toUtf8()).size(), 1);
    }

    // A request the service refused with 401 waits for the session's new token and goes out once more with it,
    // unchanged; refused again, it is called back with the error. Nothing else is ever sent twice.
    void aRefusedRequestGoesOutOnceMoreWithTheNewToken_data()
    {
        QTest::addColumn<bool>("newTokenAccepted");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused again") << false;
    }

    // Follows one request through both refusals: sent with the old token, held back after the 401,
    // sent again by resendUnauthorized(), then called back with whatever the second answer is.
    void aRefusedRequestGoesOutOnceMoreWithTheNewToken()
    {
        QFETCH(bool, newTokenAccepted);
        const QByteArray renewed = "renewed-token";
        m_server->setHandler([renewed, newTokenAccepted](const HttpRequest& request) {
            // The answer depends only on the token. The old one always gets 401; the new one gets
            // 200 or 401 according to the row.
            const bool fresh = request.headers.value("authorization") == "Bearer " + renewed;
            return fresh && newTokenAccepted ? HttpResponse::json(200, R"({"granted":1})")
                                             : HttpResponse::json(401, R"({"detail":"登录已失效"})");
        });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QSignalSpy unauthorized(&gateway, &WebsiteService::unauthorized);
        QObject context;
        // A POST path that admission_data does not list, so this test is also the one that shows
        // it to be admitted.
        const QString grant = QStringLiteral("/api/material-library/searches/%1/downloads/%2").arg(Id, Hash);
        zoravi::account::WebsiteCallback callback;
        const auto outcome = collect(&callback);
        gateway.request(Token, post(grant, R"({"n":1})"), &context, callback);
        QTRY_COMPARE(unauthorized.size(), 1);
        // The signal alone would not show that the request was kept. The count does, and it must
        // be back at 0 once the callback has been made.
        QCOMPARE(gateway.waitingForTokenCount(), 1);
        QTest::qWait(50);
        QCOMPARE(outcome->calls, 0);

        gateway.resendUnauthorized(renewed);
        QTRY_COMPARE(outcome->calls, 1);
        const QList<HttpRequest> sent = m_server->requestsTo(grant.toUtf8());
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).headers.value("authorization"), "Bearer " + renewed);
        // The body has to be stored with the waiting request, since the first sending has already
        // used it up.
        QCOMPARE(sent.at(1).body, sent.at(0).body);
        if (newTokenAccepted) {
            QCOMPARE(outcome->status, 200);
            QCOMPARE(outcome->body, QByteArray(R"({"granted":1})"));
        } else {
            // The second refusal ends the request: the caller now gets the 401 with the server's
            // detail text. The signal count below stays at 1, so no further renewal is asked for
            // and the two sides cannot go round in a loop.
            QCOMPARE(outcome->status, 401);
            QCOMPARE(outcome->error, QStringLiteral("登录已失效"));
        }
        QCOMPARE(unauthorized.size(), 1);
        QCOMPARE(gateway.waitingForTokenCount(), 0);
        // A later renewal sends nothing again.
        gateway.resendUnauthorized("third-token");
        QTest::qWait(50);
        QCOMPARE(m_server->requestsTo(grant.toUtf8()).size(), 2);
    }

    // Refused under a token that has been renewed while the answer travelled: it goes out with the new one at
    // once, without asking for another renewal.
    void aRequestRefusedAfterARenewalGoesOutAtOnce()
    {
        const QByteArray renewed = "renewed-token";
        m_server->setHandler([renewed](const HttpRequest& request) {
            HttpResponse response = request.headers.value("authorization") == "Bearer " + renewed
                ? HttpResponse::json(200, R"({"ok":2})")
                : HttpResponse::json(401, "{}");
            // Only the 401 for the old token is held, so the test can let the new token be used
            // before the refusal arrives.
            response.hold = request.headers.value("authorization") != "Bearer " + renewed;
            return response;
        });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QSignalSpy unauthorized(&gateway, &WebsiteService::unauthorized);
        QObject context;
        zoravi::account::WebsiteCallback first;
        const auto outcome = collect(&first);
        gateway.request(Token, get("/api/desktop-images/jobs"), &context, first);
        // The first request must be at the server under the old token before the new one is used;
        // its refusal is then out of date by the time it is released.
        QVERIFY(m_server->waitForRequests(1));
        // The session renewed meanwhile: its next request carries the new token.
        zoravi::account::WebsiteCallback second;
        const auto other = collect(&second);
        // The gateway learns of the new token only from this request, as resendUnauthorized() is
        // not called in this test.
        gateway.request(renewed, get("/api/desktop-images/profiles"), &context, second);
        QTRY_COMPARE(other->calls, 1);
        m_server->releaseHeld();
        QTRY_COMPARE(outcome->calls, 1);
        QCOMPARE(outcome->status, 200);
        // No signal, because a newer token was already known when the refusal came in. The job
        // list is then requested twice: once refused and once with the new token.
        QCOMPARE(unauthorized.size(), 0);
        QCOMPARE(m_server->requestsTo("/api/desktop-images/jobs").size(), 2);
    }

    // The reply itself is finished by the time abortAll() is called, so this checks that the
    // waiting list is cleared as well as the running replies. The renewal that follows must find
    // nothing to send.
    void abortAllDropsRequestsWaitingForAToken()
    {
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(401, "{}"); });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QSignalSpy unauthorized(&gateway, &WebsiteService::unauthorized);
        QObject context;
        zoravi::account::WebsiteCallback callback;
        const auto outcome = collect(&callback);
        gateway.request(Token, get("/api/desktop-images/jobs"), &context, callback);
        QTRY_COMPARE(unauthorized.size(), 1);
        gateway.abortAll();
        gateway.resendUnauthorized("renewed-token");
        QTest::qWait(100);
        QCOMPARE(outcome->calls, 0);
        QCOMPARE(m_server->requests().size(), 1);
    }

    void destroyingTheContextAbortsSilently()
    {
        // Nor does it read from the closed reply.
        QTest::failOnWarning(QRegularExpression("device not open"));
        HttpResponse silent;
        // The server never answers, so only the destruction of the context can end the request
        // during this test.
        silent.neverAnswer = true;
        m_server->setHandler([silent](const HttpRequest&) { return silent; });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        // Held by pointer so that it can be destroyed while the request is still running.
        auto context = std::make_unique<QObject>();
        zoravi::account::WebsiteCallback callback;
        auto outcome = collect(&callback);
        gateway.request(Token, get(PollPath), context.get(), callback);
        // Makes sure the poll is really under way before the context goes; otherwise the abort
        // might come before anything was sent.
        QVERIFY(m_server->waitForRequests(1));
        context.reset();
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 0);
        // The abort freed its place: twelve more are admitted.
        QObject other;
        // With the old place still taken, the last of these would be the thirteenth and would be
        // refused at once with one call.
        for (int i = 0; i < WebsiteService::MaxInFlight; ++i) {
            zoravi::account::WebsiteCallback more;
            auto moreOutcome = collect(&more);
            gateway.request(Token, get("/api/desktop-images/jobs"), &other, more);
            QCOMPARE(moreOutcome->calls, 0);
        }
        // The lost poll was not resent for a context that is gone.
        QCOMPARE(m_server->requestsTo(PollPath.toUtf8()).size(), 1);
    }

    // Polls are among the aborted requests because they are the class that is resent after a loss,
    // and an abort must not be taken for one.
    void abortAllSilencesAndFreesEveryPlace()
    {
        HttpResponse held = HttpResponse::json(200, "{}");
        held.hold = true;
        m_server->setHandler([held](const HttpRequest&) { return held; });
        WebsiteService gateway(nullptr, m_server->baseUrl());
        QObject context;
        QList<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < WebsiteService::MaxInFlight; ++i) {
            zoravi::account::WebsiteCallback callback;
            outcomes.append(collect(&callback));
            // Uploads and search-request reads have connections of their own, so all twelve reach the server.
            const WebsiteRequest request = i % 3 == 0 ? get(PollPath)
                : i % 3 == 1 ? upload() : get("/api/material-library/search-requests/" + Id);
            gateway.request(Token, request, &context, callback);
        }
        QVERIFY(m_server->waitForRequests(WebsiteService::MaxInFlight));
        // Aborted before the answers are released, so whatever the server sends afterwards belongs
        // to requests that nobody waits for.
        gateway.abortAll();
        m_server->releaseHeld();

        // Twelve new ones are admitted at once and answered; none of the aborted ones calls back or is resent.
        m_server->setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
        QList<std::shared_ptr<Outcome>> fresh;
        for (int i = 0; i < WebsiteService::MaxInFlight; ++i) {
            zoravi::account::WebsiteCallback callback;
            fresh.append(collect(&callback));
            gateway.request(Token, get("/api/desktop-images/jobs"), &context, callback);
            // The event loop has not run since abortAll(), so the places must have been freed
            // inside that call and not by later finished signals.
            QCOMPARE(fresh.last()->calls, 0);
        }
        for (const auto& outcome : fresh)
            QTRY_COMPARE(outcome->calls, 1);
        QTest::qWait(200);
        for (const auto& outcome : outcomes)
            QCOMPARE(outcome->calls, 0);
        // Every third request was a poll, which makes four of twelve. More than that would mean
        // that an aborted poll had been sent again.
        QCOMPARE(m_server->requestsTo(PollPath.toUtf8()).size(), WebsiteService::MaxInFlight / 3);
    }

    // The context outlives the gateway here, the opposite of destroyingTheContextAbortsSilently,
    // so the callback would still have a valid receiver. It must stay silent because the gateway
    // itself is gone.
    void destroyingTheGatewayCallsNothingBack()
    {
        HttpResponse held = HttpResponse::json(200, "{}");
        held.hold = true;
        m_server->setHandler([held](const HttpRequest&) { return held; });
        auto gateway = std::make_unique<WebsiteService>(nullptr, m_server->baseUrl());
        QObject context;
        zoravi::account::WebsiteCallback callback;
        auto outcome = collect(&callback);
        gateway->request(Token, get(PollPath), &context, callback);
        QVERIFY(m_server->waitForRequests(1));
        gateway.reset();
        m_server->releaseHeld();
        QTest::qWait(200);
        QCOMPARE(outcome->calls, 0);
    }

    // Each class gets its own transfer time-out and deadline. The deadlines are ended by the test once a reply's
    // status has come, as the timer would end them: what they were set to is checked, not how long anything took.
    void appliesEachClassDeadline()
    {
        // Nearly every number is different and ten minutes or longer, so a limit taken from the
        // wrong class or the wrong field shows in the comparison and none of them expires by
        // itself. The 200 ms transfer time-out is the exception, and the last case needs it to run
        // out.
        WebsiteTimeLimits limits;
        limits.searchPoll = { 600001, 600002 };
        limits.searchRequestRead = { 200, 600004 };
        limits.upload = { 600005, 600006 };
        limits.ordinary = { 600007, 600008 };
        // Bytes keep moving for far longer than the test lasts, so that only a deadline ends a reply.
        HttpResponse trickle = HttpResponse::json(200, QByteArray(40000, ' ') + "{}");
        // 40002 bytes at 20 bytes every 50 ms take about 100 seconds. The steady flow also keeps
        // the transfer time-out from being the cause of an end.
        trickle.chunkSize = 20;
        trickle.chunkIntervalMs = 50;
        m_server->setHandler([trickle](const HttpRequest&) { return trickle; });
        WebsiteService gateway(nullptr, m_server->baseUrl(), limits);
        struct Started {
            // Becomes null when the gateway deletes the reply, so expire can see that it has gone
            // instead of using a dangling pointer.
            QPointer<QNetworkReply> reply;
            QString path;
            int transferMs;
            int deadlineMs;
        };
        QList<Started> started;
        // Takes the place of the deadline timer: it records what would have been started and
        // starts nothing. It is called for every reply, resends included, so the position in the
        // list is the order of sending.
        gateway.setDeadlineStarter([&started](QNetworkReply* reply, int deadlineMs) {
            started.append({ reply, reply->request().url().path(), reply->request().transferTimeout(), deadlineMs });
        });
        QObject context;
        // Unlike run(), returns without waiting, because the test has to end the reply itself
        // before a callback can come.
        const auto send = [&](const WebsiteRequest& request) {
            zoravi::account::WebsiteCallback callback;
            auto outcome = collect(&callback);
            gateway.request(Token, request, &context, callback);
            return outcome;
        };
        // The deadline of reply `index` passes once its status is in, while bytes still move.
        const auto expire = [&](qsizetype index, const QString& path, int transferMs, int deadlineMs) {
            QVERIFY(QTest::qWaitFor([&] { return started.size() > index; }, zoravi::test::HangGuardMs));
            const Started& s = started.at(index);
            QCOMPARE(s.path, path);
            QCOMPARE(s.transferMs, transferMs);
            QCOMPARE(s.deadlineMs, deadlineMs);
            QVERIFY(QTest::qWaitFor([&] {
                return !s.reply || s.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
            }, zoravi::test::HangGuardMs));
            // The reply must still be receiving. Had it finished or been deleted already, the
            // abort below would prove nothing about a deadline.
            QVERIFY(s.reply && s.reply->isRunning());
            s.reply->abort();
        };

        auto ordinary = send(get("/api/desktop-images/jobs"));
        expire(0, "/api/desktop-images/jobs", 600007, 600008);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(ordinary->calls, 1, zoravi::test::HangGuardMs);
        // The status was in before the reply was cut short, so 200 is reported along with the
        // error text.
        QCOMPARE(ordinary->status, 200);
        QCOMPARE(ordinary->error, unavailable(200));

        auto sent = send(upload());
        expire(1, "/api/material-library/searches", 600005, 600006);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(sent->calls, 1, zoravi::test::HangGuardMs);
        QCOMPARE(sent->error, unavailable(200));
        QCOMPARE(m_server->requestsTo("/api/material-library/searches").size(), 1);

        // A poll is resent once after its deadline, then reports.
        auto poll = send(get(PollPath));
        // The poll as first sent is the third reply to start, index 2, and its resend is index 3.
        // The resend gets the full limits of its class again and not what was left of the first.
        expire(2, PollPath, 600001, 600002);
        if (QTest::currentTestFailed())
            return;
        expire(3, PollPath, 600001, 600002);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(poll->calls, 1, zoravi::test::HangGuardMs);
        // Not PollLostText: the second loss came after a status of 200, and the status then
        // decides the text.
        QCOMPARE(poll->error, unavailable(200));
        QCOMPARE(m_server->requestsTo(PollPath.toUtf8()).size(), 2);

        // Nothing moving: the transfer time-out ends it with no status, long before its deadline.
        HttpResponse silent;
        silent.neverAnswer = true;
        m_server->setHandler([silent](const HttpRequest&) { return silent; });
        auto stalled = send(get("/api/material-library/search-requests/" + Id));
        QTRY_COMPARE_WITH_TIMEOUT(stalled->calls, 1, zoravi::test::HangGuardMs);
        // Five replies in all: the ordinary one, the upload, the poll and its resend, and this
        // one. A search-request read that stalls is therefore not sent again.
        QCOMPARE(started.size(), 5);
        QCOMPARE(started.last().transferMs, 200);
        QCOMPARE(started.last().deadlineMs, 600004);
        // No status ever came, so it is 0, and the text is the general one with that 0 in
        // brackets. The loss text is kept for search polls.
        QCOMPARE(stalled->status, 0);
        QCOMPARE(stalled->error, unavailable(0));
    }

private:
    // Replaced by init() before every test or row. Nothing recorded by one server can be counted
    // in another test.
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// The include after it brings in the code that moc generates for this class; a Q_OBJECT class
// defined in a source file needs it there.
ZORAVI_TEST_GUILESS_MAIN(TestWebsiteService)
#include "tst_website_service.moc"
