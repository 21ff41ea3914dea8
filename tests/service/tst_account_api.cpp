// The service's account API over real HTTP on a random loopback port: sign-in and its slowing, bearer checks,
// token lifetimes, desktop sessions, WeChat sign-in states and the request size limits.
#include "raw_http.h"
#include "service/app/http_service.h"
#include "test_database.h"
#include "support/test_main.h"

#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSqlQuery>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <atomic>

using namespace zoravi::service;
using zoravi::test::httpRequest;
using zoravi::test::RawAnswer;
using zoravi::test::RawConnection;
using zoravi::test::signInRequest;

namespace {

// An HTTP answer as send() decodes it. The status stays 0 when no answer came, and json is empty
// when the body is not a JSON object, so data() and detail() then give empty values instead of
// failing.
struct Reply {
    int status = 0;
    QJsonObject json;
    QByteArray retryAfter;
    QJsonObject data() const { return json.value("data").toObject(); }
    QString detail() const { return json.value("detail").toString(); }
};

// Both accounts that startService() adds have this password, which is why token() needs only a
// name.
const QString Password = QStringLiteral("a long enough password");

}  // namespace

// Drives an HttpService inside the test process: through call() where ordinary requests will do,
// and through raw sockets where the source address or the exact bytes matter. The service takes
// its time from m_now, so a test passes a delay or a lifetime by adding seconds and never sleeps
// for it. init() starts a service with default limits for each test. A test that needs others
// calls startService() again, which replaces the service on the same folder, so the accounts and
// their ids stay.
class TestAccountApi : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Set before the service starts, because the service reads the clock through m_now. The
        // folder must exist by then too.
        m_now = 1'800'000'000;
        m_dir = std::make_unique<QTemporaryDir>();
        startService({});
    }

    void cleanup()
    {
        // The service goes first, since its data lies in the folder that m_dir removes.
        m_service.reset();
        m_dir.reset();
    }

    void signInAnswersWithTokenAndProfile()
    {
        const Reply reply = login("alice", Password);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json.value("success").toBool(), true);
        QCOMPARE(reply.data().value("token").toString().size(), 43);
        const QJsonObject user = reply.data().value("user").toObject();
        QCOMPARE(user.value("id").toInteger(), m_alice);
        QCOMPARE(user.value("username").toString(), QStringLiteral("alice"));
        QVERIFY(!user.contains("password_hash"));
        // By phone number too.
        QCOMPARE(login("13900000001", Password).status, 200);
    }

    void refusesBadSignIns_data()
    {
        // The rows follow one rule: a body with a usable name and password gets 401 when the two
        // do not match, and a body without them gets 400. An unknown user and a wrong password
        // share the 401, so the status does not tell which names exist.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << QByteArray("{\"username\":\"alice\",\"password\":\"wrong password!\"}") << 401;
        QTest::newRow("unknown user") << QByteArray("{\"username\":\"nobody\",\"password\":\"a long enough password\"}") << 401;
        QTest::newRow("not JSON") << QByteArray("username=alice") << 400;
        QTest::newRow("array") << QByteArray("[\"alice\"]") << 400;
        QTest::newRow("number as name") << QByteArray("{\"username\":5,\"password\":\"x\"}") << 400;
        QTest::newRow("no password") << QByteArray("{\"username\":\"alice\"}") << 400;
        QTest::newRow("blank name") << QByteArray("{\"username\":\"  \",\"password\":\"x\"}") << 400;
        QTest::newRow("name too long") << QByteArray("{\"username\":\"" + QByteArray(129, 'a') + "\",\"password\":\"x\"}") << 400;
        // Name and password are right here, so only the size can be the reason for the refusal:
        // 17000 bytes of padding against 16384.
        QTest::newRow("body over 16 KiB") << QByteArray("{\"username\":\"alice\",\"password\":\"a long enough password\",\"pad\":\""
                                                        + QByteArray(17000, 'p') + "\"}") << 400;
        // The quotes must stay plain data. The whole string is then a name nobody has, which gives
        // 401 and neither a sign-in nor a database error.
        QTest::newRow("SQL in name") << QByteArray("{\"username\":\"alice' OR '1'='1\",\"password\":\"x\"}") << 401;
    }

    void refusesBadSignIns()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Reply reply = call("POST", "/api/auth/login", body);
        QCOMPARE(reply.status, status);
        // The default of true makes a missing field fail the check as well.
        QCOMPARE(reply.json.value("success").toBool(true), false);
        QVERIFY(!reply.detail().isEmpty());
        QVERIFY(!reply.json.contains("data"));
    }

    void repeatedFailuresAreSlowed()
    {
        // The steps in seconds from the start: at 0 five failures get 401 and the sixth attempt
        // 429; at 2 the wait is over and another failure starts one of 4 seconds; at 5 the right
        // password is still refused; at 6 it is accepted.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(login("alice", "wrong password!").status, 401);
        QCOMPARE(login("alice", "wrong password!").status, 401);  // the fifth failure starts the delay
        Reply locked = login("alice", Password);                   // even the right password waits
        QCOMPARE(locked.status, 429);
        QCOMPARE(locked.retryAfter, QByteArray("2"));
        m_now += 2;
        // Exactly at the announced two seconds the password is checked again, so the end of the
        // wait is already outside it.
        QCOMPARE(login("alice", "wrong password!").status, 401);
        QCOMPARE(login("alice", Password).status, 429);
        m_now += 3;  // the delay doubled to 4 s
        QCOMPARE(login("alice", Password).status, 429);
        m_now += 1;
        QCOMPARE(login("alice", Password).status, 200);
        // A success clears the count.
        QCOMPARE(login("alice", "wrong password!").status, 401);
        // Had the earlier six failures still counted, the one just made would have started another
        // wait and this sign-in would get 429.
        QCOMPARE(login("alice", Password).status, 200);
    }

    void everyRouteTakesTheUserFromTheToken()
    {
        const QByteArray alice = token("alice");
        const QByteArray bob = token("bob");
        QCOMPARE(call("GET", "/api/auth/me", {}, alice).data().value("id").toInteger(), m_alice);
        // The query asks for bob with alice's token. The parameter must have no effect on whose
        // profile comes back.
        QCOMPARE(call("GET", "/api/auth/me?id=" + QByteArray::number(m_bob), {}, alice).data().value("id").toInteger(),
                 m_alice);
        QCOMPARE(call("GET", "/api/auth/profile", {}, bob).data().value("user").toObject().value("id").toInteger(), m_bob);

        // In order: no header at all (call() leaves it out for an empty token), a string that was
        // never issued, a real token with one character too many, and an overlong one. They all
        // get the same 401.
        for (const QByteArray& bad : { QByteArray(), QByteArray("not-a-token"), alice + "x", QByteArray(600, 'a') }) {
            const Reply reply = call("GET", "/api/auth/me", {}, bad);
            QCOMPARE(reply.status, 401);
            QCOMPARE(reply.json.value("success").toBool(true), false);
        }
        // Not "Bearer": refused.
        QNetworkRequest request(url("/api/auth/me"));
        // The token itself is valid, so the scheme alone causes the refusal.
        request.setRawHeader("Authorization", "Basic " + alice);
        QCOMPARE(send(request, "GET", {}).status, 401);
    }

    void accessTokensExpireAndRenew()
    {
        const QByteArray first = token("alice");
        // Renewing needs an access token that is still alive, so this stays a minute below the
        // thirty. The last check of the test shows that an expired one cannot be renewed.
        m_now += 29 * 60;
        const Reply renewed = call("POST", "/api/auth/refresh", "{}", first);
        QCOMPARE(renewed.status, 200);
        const QByteArray second = renewed.data().value("token").toString().toUtf8();
        QCOMPARE(renewed.data().value("user").toObject().value("id").toInteger(), m_alice);
        // Showing a retired token to an ordinary route is refused but does no harm to its
        // successor, which works on the next line. Only a second renewal with it can revoke the
        // successor, as rotatedTokenPresentedAgain() checks.
        QCOMPARE(call("GET", "/api/auth/me", {}, first).status, 401);  // retired by the renewal
        QCOMPARE(call("GET", "/api/auth/me", {}, second).status, 200);
        // The clock has not moved since the renewal, so this is exactly thirty minutes after the
        // second token was issued, and it already counts as expired.
        m_now += 30 * 60;
        QCOMPARE(call("GET", "/api/auth/me", {}, second).status, 401);
        QCOMPARE(call("POST", "/api/auth/refresh", "{}", second).status, 401);
    }

    void desktopSessionsRotateExpireAndRevoke()
    {
        const QByteArray access = token("alice");
        const Reply remembered = call("POST", "/api/desktop-security/session", "{}", access);
        QCOMPARE(remembered.status, 200);
        // Opening a desktop session keeps the access token of the sign-in and adds a refresh token
        // to it.
        QCOMPARE(remembered.data().value("token").toString().toUtf8(), access);
        QCOMPARE(remembered.data().value("user_id").toInteger(), m_alice);
        QByteArray refresh = remembered.data().value("refresh_token").toString().toUtf8();
        QCOMPARE(refresh.size(), 43);

        // Each resume spends its token; the new pair works.
        for (int i = 0; i < 3; ++i) {
            // Each pass presents the token the pass before it received, so three passes make a
            // chain of four different refresh tokens.
            const Reply resumed = resume(refresh);
            QCOMPARE(resumed.status, 200);
            QCOMPARE(resumed.data().value("user_id").toInteger(), m_alice);
            const QByteArray next = resumed.data().value("refresh_token").toString().toUtf8();
            QVERIFY(next != refresh);
            refresh = next;
            QCOMPARE(call("GET", "/api/auth/me", {}, resumed.data().value("token").toString().toUtf8()).status, 200);
        }

        // A refresh token lives 30 days.
        m_now += 30 * 24 * 3600;
        // The clock stood still during the loop, so the last token is exactly 30 days old here.
        QCOMPARE(resume(refresh).status, 401);

        // Logout ends the session and the tokens issued under it, not the user's other sign-ins.
        const QByteArray other = token("alice");
        // Two separate sign-ins of the same user. Only this one is turned into a desktop session,
        // so the logout below must end it and leave the other alone.
        const QByteArray laptop = token("alice");
        const QByteArray laptopRefresh = call("POST", "/api/desktop-security/session", "{}", laptop)
                                             .data().value("refresh_token").toString().toUtf8();
        // No access token is sent: the refresh token in the body is enough to find the session, so
        // a client whose access token has expired can still log out.
        QCOMPARE(call("POST", "/api/desktop-security/session/logout",
                      "{\"refresh_token\":\"" + laptopRefresh + "\"}").status, 200);
        QCOMPARE(resume(laptopRefresh).status, 401);
        QCOMPARE(call("GET", "/api/auth/me", {}, laptop).status, 401);
        QCOMPARE(call("GET", "/api/auth/me", {}, other).status, 200);
        // Unknown or malformed tokens at logout are no error and reveal nothing.
        QCOMPARE(call("POST", "/api/desktop-security/session/logout", "{\"refresh_token\":\"unknown\"}").status, 200);
        // A number where a string belongs is a malformed body and gets 400, unlike a string that
        // matches no session.
        QCOMPARE(call("POST", "/api/desktop-security/session/logout", "{\"refresh_token\":7}").status, 400);
        QCOMPARE(call("POST", "/api/desktop-security/session", "{}", QByteArray()).status, 401);
    }

    void disabledUsers()
    {
        const QByteArray access = token("alice");
        // Written straight to the store, past the account API, so nothing revokes the token issued
        // above. The 401 that follows therefore depends on the user's state being looked at when a
        // token is presented.
        QVERIFY(m_service->store().exec("UPDATE users SET disabled = 1 WHERE id = ?", { m_alice }));
        QCOMPARE(call("GET", "/api/auth/me", {}, access).status, 401);
        QCOMPARE(login("alice", Password).status, 403);
        QCOMPARE(login("alice", "wrong password!").status, 401);  // the state shows only to the right password
    }

    void wechatSignInStates()
    {
        const QByteArray state = "zv_0123456789abcdef0123456789abcdef";
        // The state is well formed, so the 503 comes from the missing app id. The restart below
        // supplies one.
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state).status, 503);

        ServiceConfig config;
        config.wechatAppId = "wx-test-app";
        startService(config);
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=short").status, 400);
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state + "%27").status, 400);
        // A pattern that ends in $ also matches before a final newline, so a valid state with
        // "%0A" after it would slip through unless the whole string is matched.
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state + "%0A").status, 400);
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state + "%0D%0A").status, 400);
        const Reply reply = call("GET", "/api/auth/wechat/login?state=" + state);
        QCOMPARE(reply.status, 200);
        const QUrl authUrl(reply.data().value("auth_url").toString());
        QCOMPARE(authUrl.scheme(), QStringLiteral("https"));
        QCOMPARE(authUrl.host(), QStringLiteral("open.weixin.qq.com"));
        QCOMPARE(authUrl.path(), QStringLiteral("/connect/qrconnect"));
        const QUrlQuery query(authUrl);
        QCOMPARE(query.queryItemValue("appid"), QStringLiteral("wx-test-app"));
        QCOMPARE(query.queryItemValue("state"), QString::fromLatin1(state));
        QCOMPARE(query.queryItemValue("scope"), QStringLiteral("snsapi_login"));
        QCOMPARE(query.queryItemValue("response_type"), QStringLiteral("code"));
        // The redirect address is itself percent-encoded inside the query, so it is fully decoded
        // before the comparison. Its port is the one the system gave this service.
        QCOMPARE(QUrl(query.queryItemValue("redirect_uri", QUrl::FullyDecoded)),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/login/wechat/callback").arg(m_service->port())));

        const QByteArray callback = "{\"code\":\"CODE123456\",\"state\":\"" + state + "\"}";
        // A state the service did not hand out is refused before the code is looked at, hence 400
        // and not the 503 of the next line.
        QCOMPARE(call("POST", "/api/auth/wechat/callback", "{\"code\":\"CODE123456\",\"state\":\"zv_unknown\"}").status, 400);
        // The state is spent even though the sign-in cannot be completed, which is why the same
        // request gets 400 the second time.
        QCOMPARE(call("POST", "/api/auth/wechat/callback", callback).status, 503);  // no code exchange here
        QCOMPARE(call("POST", "/api/auth/wechat/callback", callback).status, 400);  // each state once
    }

    void sizeLimitsAtTheConnection()
    {
        ServiceConfig config;
        config.maxBodyBytes = 64 * 1024;
        config.maxHeaderBytes = 4096;
        startService(config);
        // The 100000000 bytes are only announced, never sent. The answer has to come from the
        // header alone, or rawStatus() would wait in vain and return 0.
        QCOMPARE(rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"), 413);
        // 5000 bytes of padding exceed the 4096 allowed. The second request lacks the blank line
        // that ends a head, so the limit must hold for the bytes received so far, not just for a
        // finished head.
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(5000, 'p') + "\r\n\r\n"), 431);
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(5000, 'p')), 431);  // no end
        // 0x8000 + 0x8001 = 32768 + 32769 = 65537, one byte over the limit of 65536. Each chunk
        // alone would fit, so the sizes have to be added up across chunks.
        QCOMPARE(rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "8000\r\n" + QByteArray(0x8000, 'c') + "\r\n8001\r\n" + QByteArray(0x8001, 'c')),
                 413);
        // Framing that a proxy and the service might read differently is refused. A chunk-size line that never
        // ends is all hex digits here: the HTTP library refuses it as too large.
        const int endless = rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      + QByteArray(80000, 'c'));
        // Either refusal will do. A 0, which rawStatus() gives when no answer came, fails here.
        QVERIFY2(endless == 400 || endless == 413, QByteArray::number(endless));
        QCOMPARE(rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Length: 5\r\n\r\n"),
                 400);
        // Within the limits the same front passes requests on.
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"), 401);
        QCOMPARE(call("GET", "/api/nothing/here").status, 404);
    }

    // Failures count against the pair of account and address, and against the address with a higher threshold:
    // a stranger's guesses slow the stranger only.
    void strangersFailuresLeaveTheOwnerIn()
    {
        ServiceConfig config;
        // Keeps the two limits apart. The stranger's five failures on one account stay below 8 and
        // reach only the limit of the pair; the sweeper's eight failures fall on eight names, one
        // each, and reach only the limit of the address.
        config.addressFailuresBeforeDelay = 8;
        startService(config);
        const QHostAddress stranger("127.0.0.2");
        for (int i = 0; i < 5; ++i)
            QCOMPARE(rawSignIn(stranger, "alice", "wrong password!").status, 401);
        QCOMPARE(rawSignIn(stranger, "alice", Password).status, 429);
        QCOMPARE(login("alice", Password).status, 200);
        // A third address gets in as well, so the wait is not tied to the account as such.
        QCOMPARE(rawSignIn(QHostAddress("127.0.0.3"), "alice", Password).status, 200);

        // One address going through many accounts is stopped for all of them.
        const QHostAddress sweeper("127.0.0.4");
        for (int i = 0; i < 8; ++i)
            QCOMPARE(rawSignIn(sweeper, QStringLiteral("name%1").arg(i), "wrong password!").status, 401);
        // Nobody has failed on bob's account yet, and the password is right: the refusal can only
        // come from the address.
        const RawAnswer refused = rawSignIn(sweeper, "bob", Password);
        QCOMPARE(refused.status, 429);
        QVERIFY(refused.header("Retry-After").toInt() > 0);
        QCOMPARE(login("bob", Password).status, 200);
    }

    // Behind a trusted reverse proxy the client is the one the proxy names: a stranger's failures through the proxy
    // leave the owner, who comes through the same proxy, signing in. Any other peer's header is not believed.
    void clientsBehindATrustedProxy()
    {
        ServiceConfig config;
        // Only this peer's X-Real-IP header is believed. The raw connections below take the
        // proxy's place by binding to its address.
        config.trustedProxies = { QHostAddress("127.0.0.5") };
        startService(config);
        const QHostAddress proxy("127.0.0.5");
        for (int i = 0; i < 5; ++i)
            QCOMPARE(rawSignIn(proxy, "alice", "wrong password!", "203.0.113.9").status, 401);
        QCOMPARE(rawSignIn(proxy, "alice", Password, "203.0.113.9").status, 429);
        // Same proxy, same account, another named client: no wait, because the failures were
        // booked on 203.0.113.9.
        QCOMPARE(rawSignIn(proxy, "alice", Password, "198.51.100.7").status, 200);
        // Still five: the attempt answered 429 was not counted as a further failure.
        QCOMPARE(failuresOf("pair:203.0.113.9 user:" + QString::number(m_alice)), 5);

        const QHostAddress other("127.0.0.6");
        for (int i = 0; i < 5; ++i)
            QCOMPARE(rawSignIn(other, "alice", "wrong password!", "198.51.100." + QByteArray::number(i)).status, 401);
        QCOMPARE(rawSignIn(other, "alice", Password, "198.51.100.99").status, 429);
        // A header that is not an address counts against the proxy itself.
        QCOMPARE(rawSignIn(proxy, "bob", "wrong password!", "198.51.100.7, 10.0.0.1").status, 401);
        // A list of two addresses names no single client, so the failure falls back on the peer.
        // It is the only one there: the five before it were booked on the client the proxy named.
        QCOMPARE(failuresOf("address:127.0.0.5"), 1);
        QCOMPARE(failuresOf("address:203.0.113.9"), 5);
    }

    // A web page can post text/plain across origins without asking; JSON it cannot.
    void textPlainSignInsAreRefused()
    {
        // Six attempts, one more than the five failures that start a wait. If these passwords were
        // checked, the sixth would get 429 instead of 400, and so would the proper sign-in after
        // the loop.
        for (int i = 0; i < 6; ++i) {
            RawConnection connection(m_service->port());
            connection.send(httpRequest("POST", "/api/auth/login",
                                        R"({"username":"alice","password":"wrong password!"})", "text/plain"));
            QCOMPARE(connection.answer().status, 400);
        }
        QCOMPARE(login("alice", Password).status, 200);
        // The media type is compared without regard to case, and a charset parameter after it is
        // accepted.
        RawConnection charset(m_service->port());
        charset.send(httpRequest("POST", "/api/auth/login", R"({"username":"alice","password":"a long enough password"})",
                                 "Application/JSON; charset=utf-8"));
        QCOMPARE(charset.answer().status, 200);
    }

    // Passwords are checked on threads of their own: the service's thread answers meanwhile, and sign-ins beyond the
    // bounds (per address, in all) are answered 429 at once instead of queueing.
    void signInsInFlightAreBounded()
    {
        // Starts without permits, so each password check stops in beforePasswordCheck until the
        // test releases it.
        QSemaphore gate;
        ServiceConfig config;
        // With one thread the first check stands at the gate and the later ones wait behind it.
        // Waiting sign-ins count as in flight too.
        config.signInThreads = 1;
        config.signInsInFlight = 3;
        config.signInsInFlightPerAddress = 2;
        config.beforePasswordCheck = [&gate] { gate.acquire(); };
        // A failed check must not leave the checking thread waiting when the service ends.
        const auto release = qScopeGuard([&gate] { gate.release(1000); });
        startService(config);

        std::vector<std::unique_ptr<RawConnection>> held;
        for (const char* from : { "127.0.0.1", "127.0.0.1", "127.0.0.2" }) {
            held.push_back(std::make_unique<RawConnection>(m_service->port(), QHostAddress(from)));
            held.back()->send(signInRequest("alice", Password));
            QCOMPARE(call("GET", "/api/auth/me", {}, "not-a-token").status, 401);  // answered while checks wait
        }
        for (const char* from : { "127.0.0.1", "127.0.0.3" }) {
            RawConnection busy(m_service->port(), QHostAddress(from));
            busy.send(signInRequest("alice", Password));
            const RawAnswer answer = busy.answer();
            QCOMPARE(answer.status, 429);
            QCOMPARE(answer.header("Retry-After"), QByteArray("1"));
        }
        // One permit for each held sign-in. All three must now succeed: being refused others in
        // the meantime has not cost them their place.
        gate.release(3);
        for (const auto& connection : held)
            QCOMPARE(connection->answer().status, 200);
    }

    // Clients that reset their connections while their passwords are checked: nothing is written to the closed
    // connections, and their failures still count.
    void connectionsClosedWhileHashesRun()
    {
        QSemaphore gate;
        ServiceConfig config;
        config.signInThreads = 1;
        config.beforePasswordCheck = [&gate] { gate.acquire(); };
        // A failed check must not leave the checking thread waiting when the service ends.
        const auto release = qScopeGuard([&gate] { gate.release(1000); });
        startService(config);
        // Taken before the clients arrive, as the base for the count after they have left.
        const int before = m_service->openConnections();
        {
            std::vector<std::unique_ptr<RawConnection>> leaving;
            for (int i = 0; i < 5; ++i) {
                leaving.push_back(std::make_unique<RawConnection>(m_service->port(), QHostAddress("127.0.0.2")));
                leaving.back()->send(signInRequest("alice", "wrong password!"));
            }
            // A full round trip before the resets, with all five sign-ins already sent.
            QCOMPARE(call("GET", "/api/auth/me", {}, "not-a-token").status, 401);
            for (const auto& connection : leaving)
                zoravi::test::resetConnection(connection->socket());
        }
        // The one above the base is the connection of call(), which the network manager keeps open
        // for reuse. Waiting for this count before opening the gate makes sure the checks end only
        // after their connections are gone.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->openConnections(), before + 1, zoravi::test::HangGuardMs);
        gate.release(100);
        QTRY_COMPARE_WITH_TIMEOUT(failuresOf("pair:127.0.0.2 user:" + QString::number(m_alice)), 5, zoravi::test::HangGuardMs);
        QCOMPARE(rawSignIn(QHostAddress("127.0.0.2"), "alice", Password).status, 429);
        QCOMPARE(login("alice", Password).status, 200);
    }

    // Guesses sent at once meet the same limit as guesses sent one after another: no more passwords are checked
    // than failures are allowed before the wait, and the rest get the answer a waiting guesser gets.
    void concurrentGuessesMeetTheLimit_data()
    {
        QTest::addColumn<bool>("oneAccount");
        QTest::addColumn<int>("checked");
        // On one account the limit of the pair, 5, is met before that of the address, 8. Spread
        // over sixteen names, each pair has a single guess and only the limit of the address can
        // stop them.
        QTest::newRow("one account") << true << 5;
        QTest::newRow("many accounts from one address") << false << 8;
    }

    void concurrentGuessesMeetTheLimit()
    {
        QFETCH(bool, oneAccount);
        QFETCH(int, checked);
        constexpr int Guesses = 16;
        QSemaphore gate;
        std::atomic<int> checks = 0;
        ServiceConfig config;
        config.failuresBeforeDelay = 5;
        config.addressFailuresBeforeDelay = 8;
        // As many threads and places for one address as there are guesses, so neither of these
        // bounds can cause a 429 or hold a check back. What refuses a guess is the failure limit.
        config.signInThreads = Guesses;
        config.signInsInFlightPerAddress = Guesses;
        config.beforePasswordCheck = [&gate, &checks] {
            // Counted before the thread stops at the gate, so the number includes checks that are
            // still held. It is atomic because the checks run on several threads.
            ++checks;
            gate.acquire();
        };
        // A failed comparison must not leave the checking threads waiting on the gate once it is gone.
        const auto release = qScopeGuard([this, &gate] {
            // The threads are let go before the service is torn down. Both happen while the gate
            // still exists: the guard is declared after it and so is destroyed before it.
            gate.release(1000);
            m_service.reset();
        });
        startService(config);

        const QHostAddress guesser("127.0.0.2");
        std::vector<std::unique_ptr<RawConnection>> guesses;
        for (int i = 0; i < Guesses; ++i) {
            guesses.push_back(std::make_unique<RawConnection>(m_service->port(), guesser));
            guesses.back()->send(signInRequest(oneAccount ? QStringLiteral("alice") : QStringLiteral("name%1").arg(i),
                                               "wrong password!"));
        }
        // Every guess is in its check or answered while no check has ended.
        std::vector<RawAnswer> answers(Guesses);
        // Asks each unanswered connection for at most about a millisecond and keeps what it gets,
        // since answer() takes an answer out of the buffer and cannot give it twice. While the
        // gate is shut a guess is either answered or in its check, so the two numbers add up to 16
        // without counting one twice.
        const auto settled = [&] {
            int answered = 0;
            for (int i = 0; i < Guesses; ++i) {
                if (answers[i].status == 0)
                    answers[i] = guesses[i]->answer(1);
                answered += answers[i].status != 0;
            }
            return answered + checks.load() == Guesses;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), zoravi::test::HangGuardMs);
        // Compared while no failure has been recorded yet: guesses still in their check must
        // already count towards the limit.
        QCOMPARE(checks.load(), checked);
        gate.release(Guesses);
        QMap<int, int> statuses;
        QByteArray refusal;
        for (int i = 0; i < Guesses; ++i) {
            // The guesses held at the gate have no answer yet; the others keep the one they got in
            // settled().
            if (answers[i].status == 0)
                answers[i] = guesses[i]->answer();
            ++statuses[answers[i].status];
            if (answers[i].status == 429) {
                QVERIFY(answers[i].header("Retry-After").toInt() > 0);
                refusal = answers[i].body;
            }
        }
        // One account gives 5 times 401 and 11 times 429, many accounts give 8 of each. A guess
        // without an answer would show up under status 0.
        QCOMPARE(statuses, (QMap<int, int> { { 401, checked }, { 429, Guesses - checked } }));
        QCOMPARE(checks.load(), checked);
        // The same answer as the next guess gets now that the failures are counted.
        const RawAnswer next = rawSignIn(guesser, oneAccount ? QStringLiteral("alice") : QStringLiteral("bob"), Password);
        // Refused although the password is right, and without a check, as the unchanged counter
        // shows below. Comparing the bodies makes sure that a client cannot tell a refusal for
        // guesses in flight from one for counted failures.
        QCOMPARE(next.status, 429);
        QCOMPARE(next.json(), QJsonDocument::fromJson(refusal).object());
        QCOMPARE(checks.load(), checked);
        // The address counts the failures of both rows, 5 on one account or 8 on as many names.
        // Refused guesses add nothing.
        QCOMPARE(failuresOf("address:127.0.0.2"), checked);
        // The owner elsewhere is not held up by the settled guesses.
        QCOMPARE(login("alice", Password).status, 200);
    }

    // A rotated token presented again gets the same successor while the answer may have been lost (soon, and
    // before the successor was used); later it is taken for a copy and the successor is revoked.
    void rotatedTokenPresentedAgain_data()
    {
        // "later" is the number of seconds between the renewal and the repeat, and "same" tells
        // whether the repeat gets the successor again. The rows with 60 and 61 fix the edge: the
        // sixtieth second still belongs to the grace.
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<int>("later");
        QTest::addColumn<bool>("successorUsed");
        QTest::addColumn<bool>("same");
        QTest::newRow("refresh token at once") << true << 0 << false << true;
        QTest::newRow("refresh token within a minute") << true << 60 << false << true;
        QTest::newRow("refresh token after a minute") << true << 61 << false << false;
        QTest::newRow("refresh token after the new pair was used") << true << 5 << true << false;
        QTest::newRow("access token at once") << false << 0 << false << true;
        QTest::newRow("access token after a minute") << false << 61 << false << false;
        QTest::newRow("access token after the new one was used") << false << 5 << true << false;
    }

    void rotatedTokenPresentedAgain()
    {
        QFETCH(bool, refresh);
        QFETCH(int, later);
        QFETCH(bool, successorUsed);
        QFETCH(bool, same);
        const QByteArray access = token("alice");
        QByteArray oldRefresh;
        Reply rotated;
        // The two kinds of row differ in the token that is renewed: the refresh token of a desktop
        // session, or the access token itself. Either way the old token is kept for the repeat
        // below.
        if (refresh) {
            oldRefresh = call("POST", "/api/desktop-security/session", "{}", access).data().value("refresh_token")
                             .toString().toUtf8();
            rotated = resume(oldRefresh);
        } else {
            rotated = call("POST", "/api/auth/refresh", "{}", access);
        }
        QCOMPARE(rotated.status, 200);
        const QByteArray newAccess = rotated.data().value("token").toString().toUtf8();
        const QByteArray newRefresh = rotated.data().value("refresh_token").toString().toUtf8();
        // The earlier access token is retired by either renewal.
        QCOMPARE(call("GET", "/api/auth/me", {}, access).status, 401);
        // What can hand the new tokens out again is not kept readable.
        for (const char* file : { "service.sqlite", "service.sqlite-wal" }) {
            // A recent write may be in the write-ahead log only, so both files are searched. On
            // PostgreSQL there are no such files; open() fails and the search is left out.
            QFile database(m_dir->filePath(QStringLiteral("data/") + file));
            if (database.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = database.readAll();
                QVERIFY(!bytes.contains(newAccess));
                // An answer without a refresh token leaves this empty, and contains() is true for
                // an empty array, so that case is excluded first.
                QVERIFY(newRefresh.isEmpty() || !bytes.contains(newRefresh));
            }
        }

        m_now += later;
        // Using the new token proves that the answer arrived. A repeat after that is refused even
        // within the minute, here after 5 seconds.
        if (successorUsed)
            QCOMPARE(call("GET", "/api/auth/me", {}, newAccess).status, 200);
        const Reply again = refresh ? resume(oldRefresh) : call("POST", "/api/auth/refresh", "{}", access);
        if (same) {
            QCOMPARE(again.status, 200);
            QCOMPARE(again.data().value("token").toString().toUtf8(), newAccess);
            QCOMPARE(again.data().value("refresh_token").toString().toUtf8(), newRefresh);
            // The repeat must not have harmed the pair it returned: the access token still works,
            // and so does the refresh token where there is one.
            QCOMPARE(call("GET", "/api/auth/me", {}, newAccess).status, 200);
            if (refresh)
                QCOMPARE(resume(newRefresh).status, 200);
        } else {
            QCOMPARE(again.status, 401);
            // A refused repeat takes the successor with it. The clock moved 61 seconds at most,
            // far less than the thirty minutes of an access token, so expiry cannot be the reason
            // for the 401.
            QCOMPARE(call("GET", "/api/auth/me", {}, newAccess).status, 401);
            if (refresh)
                QCOMPARE(resume(newRefresh).status, 401);
        }
    }

    // Two service machines sharing the store both check a token and then renew it: only one successor lives, and
    // the later renewal gets that same one, as a repeat within the grace does.
    void renewalsOnTwoMachinesLeaveOneSuccessor()
    {
        // Runs on the same store and the same clock, because m_config is the configuration
        // startService() completed. It is opened but does not listen; the test calls its accounts
        // directly.
        HttpService other(m_config);
        QVERIFY2(other.open(), qPrintable(other.error()));
        const QByteArray access = token("alice");
        // Both services accept the token before either renews it. This order makes the race: the
        // second renewal works from a grant that the first one has already made out of date.
        const std::optional<AccessGrant> here = m_service->accounts().authenticate(access);
        const std::optional<AccessGrant> there = other.accounts().authenticate(access);
        QVERIFY(here && there);
        const std::optional<TokenGrant> first = m_service->accounts().renewAccessToken(*here, access);
        const std::optional<TokenGrant> second = other.accounts().renewAccessToken(*there, access);
        QVERIFY(first && second);
        QCOMPARE(second->accessToken, first->accessToken);
        // Counted in the store itself, where a second successor would show even if no answer
        // mentioned it. The old token is revoked and the folder is new, so exactly one live token
        // is left for alice.
        QSqlQuery live = m_service->store().prepare(
            "SELECT COUNT(*) FROM access_tokens WHERE user_id = ? AND revoked_at IS NULL AND expires_at > ?",
            { m_alice, m_now });
        QVERIFY(m_service->store().exec(live) && live.next());
        QCOMPARE(live.value(0).toInt(), 1);
        QCOMPARE(call("GET", "/api/auth/me", {}, first->accessToken).status, 200);
        QCOMPARE(call("GET", "/api/auth/me", {}, access).status, 401);
    }

private:
    RawAnswer rawSignIn(const QHostAddress& from, const QString& name, const QString& password,
                        const QByteArray& realIp = {})
    {
        // A new connection for each sign-in, bound to the address the service is to see.
        RawConnection connection(m_service->port(), from);
        QByteArray request = signInRequest(name, password);
        // The header goes in right behind the request line; the 2 steps over its "\r\n".
        if (!realIp.isEmpty())
            request.insert(request.indexOf("\r\n") + 2, "X-Real-IP: " + realIp + "\r\n");
        connection.send(request);
        return connection.answer();
    }

    int failuresOf(const QString& subject)
    {
        QSqlQuery query = m_service->store().prepare("SELECT failures FROM login_failures WHERE subject = ?", { subject });
        return m_service->store().exec(query) && query.next() ? query.value(0).toInt() : 0;
    }

    void startService(ServiceConfig config)
    {
        // The old service has to end before another one opens the same folder.
        m_service.reset();
        // Must be set before useTestDatabase(), which derives the database from this path.
        config.dataDir = m_dir->filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        // A cost of 2^10 = 1024 keeps the many password checks of these tests short.
        config.passwordCost.log2N = 10;
        // Reads the member at each call, so a test that adds to m_now changes the service's time
        // at once.
        config.now = [this] { return m_now; };
        m_config = config;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        // Accounts are added only on the first start in a folder. After a restart they are found
        // again and m_alice and m_bob keep their values. An addUser() that fails leaves 0, which
        // the check below refuses.
        if (!m_service->accounts().findByLogin("alice")) {
            QString error;
            m_alice = m_service->accounts().addUser({ "alice", Password, "13900000001", "", "Alice", 10 }, &error).value_or(0);
            m_bob = m_service->accounts().addUser({ "bob", Password, "", "", "Bob", 0 }, &error).value_or(0);
            QVERIFY(m_alice > 0 && m_bob > 0);
        }
        // Last, so that no request can arrive before the accounts exist.
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
    }

    QUrl url(const QByteArray& target) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()) + QString::fromLatin1(target));
    }

    Reply send(QNetworkRequest request, const QByteArray& method, const QByteArray& body)
    {
        // Set for all requests, because a sign-in with another content type is refused.
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        // The spy sees only signals sent after it was made. For a reply that has already finished,
        // wait() would run through the whole guard time, hence the check before it.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(zoravi::test::HangGuardMs);
        // Without an answer the status attribute is missing and toInt() gives 0, which matches no
        // status a test expects.
        Reply result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                       QJsonDocument::fromJson(reply->readAll()).object(), reply->rawHeader("Retry-After") };
        delete reply;
        return result;
    }

    // An empty bearer sends no Authorization header at all, not an empty one.
    Reply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
               const QByteArray& bearer = {})
    {
        QNetworkRequest request(url(target));
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        return send(request, method, body);
    }

    Reply login(const QString& name, const QString& password)
    {
        return call("POST", "/api/auth/login",
                    QJsonDocument(QJsonObject { { "username", name }, { "password", password } }).toJson());
    }

    Reply resume(const QByteArray& refresh)
    {
        return call("POST", "/api/desktop-security/session/refresh", "{\"refresh_token\":\"" + refresh + "\"}");
    }

    QByteArray token(const QString& name)
    {
        // Empty when the sign-in fails. call() would then send no token, and the test stops at its
        // next status check with a 401.
        return login(name, Password).data().value("token").toString().toUtf8();
    }

    // Writes raw bytes and reads the status of whatever answer comes back.
    int rawStatus(const QByteArray& bytes)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_service->port());
        if (!socket.waitForConnected(zoravi::test::HangGuardMs))
            return -1;
        socket.write(bytes);
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        // The status line is all that is needed, so reading stops at the first line end. The wait
        // runs the event loop in between.
        while (!answer.contains("\r\n") && clock.elapsed() < zoravi::test::HangGuardMs) {
            QTest::qWait(10);
            answer += socket.readAll();
        }
        // "HTTP/1.1 413 ..." split at spaces gives 413 as its second part. Without an answer there
        // is no such part and the result is 0, while -1 above means that no connection was made.
        return answer.split(' ').value(1).toInt();
    }

    // The service's clock in seconds, moved only by the tests.
    qint64 m_now = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpService> m_service;
    // The configuration as last started, including folder, database and clock, for a second
    // service on the same store.
    ServiceConfig m_config;
    qint64 m_alice = 0;
    qint64 m_bob = 0;
    QNetworkAccessManager m_manager;
};

ZORAVI_TEST_GUILESS_MAIN(TestAccountApi)
#include "tst_account_api.moc"
