// The scripted loopback servers the online tests stand on: what they record, how they misbehave on request, and
// the TLS variant trusted only through a client's own configuration.
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;

namespace {

// Holds copies of what the tests need from a reply, because fetch() deletes the reply before it
// returns.
struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QString errorText;
};

// Turns an asynchronous request into a blocking call: it runs the event loop until the reply
// finishes or the hang guard runs out. The server lives in the same thread's event loop, so it can
// answer during the wait.
Fetched fetch(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& method = "GET",
              const QByteArray& body = {})
{
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    // The spy only sees signals sent after it was made, so a reply that has already finished must
    // not be waited for; that would use up the whole guard time.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(zoravi::test::HangGuardMs);
    // Without an HTTP answer, for example after a failed TLS handshake, the status attribute is
    // invalid and reads as 0. Everything is copied here, before the reply is deleted.
    Fetched result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
                     reply->readAll(), reply->errorString() };
    delete reply;
    return result;
}

// Qt 6 follows redirects by default. With the manual policy a test sees the 302 itself, and the
// target is not requested.
QNetworkRequest requestTo(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

}  // namespace

class TestScriptedServer : public QObject {
    Q_OBJECT

private slots:
    void recordsRequestsAndAnswersByRoute()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("POST", "/api/thing", HttpResponse::json(201, "{\"made\":true}"));
        QNetworkAccessManager manager;
        // The escaped bytes E4 B8 AD are the UTF-8 form of 中, which the recorded query must give
        // back when decoded.
        QNetworkRequest request = requestTo(server.baseUrl().resolved(QUrl("/api/thing?a=1&b=%E4%B8%AD")));
        request.setRawHeader("X-Test", "yes");
        const Fetched routed = fetch(manager, request, "POST", "hello");
        QCOMPARE(routed.status, 201);
        QCOMPARE(routed.body, QByteArray("{\"made\":true}"));
        // No route is set for this path, so the server gives its default answer, an empty JSON
        // object with an ordinary success.
        const Fetched fallback = fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/other"))));
        QCOMPARE(fallback.body, QByteArray("{}"));

        QCOMPARE(server.requests().size(), 2);
        const HttpRequest& first = server.requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.path, QByteArray("/api/thing"));
        QCOMPARE(first.query.queryItemValue("b", QUrl::FullyDecoded), QStringLiteral("中"));
        // Sent as X-Test and found as x-test: the server stores header names in lower case, so
        // tests must look them up that way.
        QCOMPARE(first.headers.value("x-test"), QByteArray("yes"));
        QCOMPARE(first.body, QByteArray("hello"));
        QCOMPARE(server.requestsTo("/other").size(), 1);
        // Both answers are complete, so nothing counts as in flight any more.
        QCOMPARE(server.inFlight(), 0);
    }

    void splitsMultipartForms()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"file\"; filename=\"query.img\"");
        file.setHeader(QNetworkRequest::ContentTypeHeader, "image/png");
        // Eight bytes of PNG signature and sixteen of text make 24. The body contains line breaks
        // and a line starting with two dashes, so a parser that splits at anything but the real
        // boundary would cut it short.
        file.setBody(QByteArray("\x89PNG\r\n\x1a\n--not-a-boundary", 24));
        QHttpPart mode;
        mode.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"search_mode\"");
        mode.setBody("ultra");
        form->append(file);
        form->append(mode);
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.post(requestTo(server.baseUrl().resolved(QUrl("/upload"))), form);
        // The form must live as long as the request that reads from it. As a child of the reply it
        // is deleted together with it.
        form->setParent(reply);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(zoravi::test::HangGuardMs));
        delete reply;

        QCOMPARE(server.requests().size(), 1);
        const auto& parts = server.requests().first().parts;
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0].name, QByteArray("file"));
        QCOMPARE(parts[0].filename, QByteArray("query.img"));
        QCOMPARE(parts[0].headers.value("content-type"), QByteArray("image/png"));
        QCOMPARE(parts[0].body, QByteArray("\x89PNG\r\n\x1a\n--not-a-boundary", 24));
        QCOMPARE(parts[1].name, QByteArray("search_mode"));
        QCOMPARE(parts[1].body, QByteArray("ultra"));
    }

    // Each route shows one kind of trouble, and the client's view of it is checked below in the
    // same order.
    void misbehavesOnRequest()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse chunked = HttpResponse::json(200, QByteArray(10000, 'c'));
        // 10000 bytes in pieces of 999 make ten full pieces and a last one of 10 bytes, so the
        // uneven end is covered too.
        chunked.chunkSize = 999;
        chunked.chunkIntervalMs = 1;
        server.route("GET", "/chunked", chunked);
        HttpResponse cut = HttpResponse::json(200, QByteArray(1000, 'x'));
        // The connection closes after 10 of the 1000 bytes; the client must report an error and
        // not take the short body for a complete one.
        cut.closeAfterBodyBytes = 10;
        server.route("GET", "/cut", cut);
        server.route("GET", "/redirect", HttpResponse::redirect(302, "/elsewhere"));
        HttpResponse late = HttpResponse::json(200, "late");
        late.delayMs = 150;
        server.route("GET", "/late", late);

        QNetworkAccessManager manager;
        const Fetched whole = fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/chunked"))));
        QCOMPARE(whole.body, QByteArray(10000, 'c'));
        const Fetched shortened = fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/cut"))));
        QVERIFY(shortened.error != QNetworkReply::NoError);
        const Fetched redirected = fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/redirect"))));
        QCOMPARE(redirected.status, 302);
        // Nothing was asked for at the target, so the redirect was reported and not followed.
        QCOMPARE(server.requestsTo("/elsewhere").size(), 0);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/late")))).body, QByteArray("late"));
        // The answer is delayed by 150 ms; the lower bound leaves 10 ms for timer tolerance.
        QVERIFY(clock.elapsed() >= 140);
    }

    void countsRequestsInFlight()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse held = HttpResponse::json(200, "{}");
        held.hold = true;
        // A handler answers whatever the path, so the four different addresses need no routes. It
        // captures the response by value and each request gets its own held copy.
        server.setHandler([held](const HttpRequest&) { return held; });
        QNetworkAccessManager manager;
        QList<QNetworkReply*> replies;
        // QNetworkAccessManager opens at most six connections to one host over HTTP/1.1. Four held
        // requests stay below that; with more than six, the rest would wait in the client and
        // never reach the server.
        for (int i = 0; i < 4; ++i)
            replies.append(manager.get(requestTo(server.baseUrl().resolved(QUrl(QStringLiteral("/n%1").arg(i))))));
        QVERIFY(server.waitForRequests(4));
        QCOMPARE(server.inFlight(), 4);
        QCOMPARE(server.heldCount(), 4);
        // With a number, only that many held answers go out; without one, all the remaining ones
        // do.
        server.releaseHeld(1);
        QTRY_COMPARE(server.inFlight(), 3);
        server.releaseHeld();
        QTRY_COMPARE(server.inFlight(), 0);
        // The maximum is a high-water mark: it stays at 4 although nothing is in flight any more.
        QCOMPARE(server.maxInFlight(), 4);
        for (QNetworkReply* reply : replies) {
            // Each reply is allowed to finish before it is deleted, so no transfer is aborted by
            // the deletion.
            QTRY_VERIFY(reply->isFinished());
            delete reply;
        }
    }

    void tlsTrustsOnlyTheTestAuthority()
    {
        const zoravi::test::TestCertificates certificates = zoravi::test::makeTestCertificates();
        QVERIFY(!certificates.isNull());
        LoopbackHttpServer server;
        QVERIFY(server.listenTls(certificates));
        QCOMPARE(server.baseUrl().scheme(), QStringLiteral("https"));
        server.route("GET", "/secure", HttpResponse::json(200, "secret"));

        QNetworkAccessManager manager;
        // Without trusting the test CA the handshake fails.
        const Fetched refused = fetch(manager, requestTo(server.baseUrl().resolved(QUrl("/secure"))));
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);

        QNetworkRequest trusted = requestTo(server.baseUrl().resolved(QUrl("/secure")));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // This replaces the list of authorities, so the request trusts the test authority alone
        // and none of the system's. It changes a copy; the process-wide default configuration
        // stays as it was.
        configuration.setCaCertificates({ certificates.ca });
        trusted.setSslConfiguration(configuration);
        QNetworkAccessManager trustingManager;  // a fresh connection pool, nothing left of the refused handshake
        const Fetched accepted = fetch(trustingManager, trusted);
        QVERIFY2(accepted.error == QNetworkReply::NoError, qPrintable(accepted.errorText));
        QCOMPARE(accepted.body, QByteArray("secret"));

        // A certificate from another authority with the same name is not trusted.
        const zoravi::test::TestCertificates other = zoravi::test::makeTestCertificates();
        QNetworkRequest wrongCa = requestTo(server.baseUrl().resolved(QUrl("/secure")));
        configuration.setCaCertificates({ other.ca });
        wrongCa.setSslConfiguration(configuration);
        // A new manager again: trustingManager may still hold an open connection, and a request
        // that reused it would skip the handshake under test.
        QNetworkAccessManager fresh;
        QCOMPARE(fetch(fresh, wrongCa).error, QNetworkReply::SslHandshakeFailedError);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestScriptedServer)
#include "tst_scripted_server.moc"
