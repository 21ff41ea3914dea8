// The service's account API over real HTTP on a random loopback port: sign-in and its slowing, bearer checks,
// token lifetimes, desktop sessions, WeChat sign-in states and the request size limits.
#include "service/http_service.h"
#include "test_database.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace zoravi::service;

namespace {

struct Reply {
    int status = 0;
    QJsonObject json;
    QByteArray retryAfter;
    QJsonObject data() const { return json.value("data").toObject(); }
    QString detail() const { return json.value("detail").toString(); }
};

const QString Password = QStringLiteral("a long enough password");

}  // namespace

class TestAccountApi : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_now = 1'800'000'000;
        m_dir = std::make_unique<QTemporaryDir>();
        startService({});
    }

    void cleanup()
    {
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
        QTest::newRow("body over 16 KiB") << QByteArray("{\"username\":\"alice\",\"password\":\"a long enough password\",\"pad\":\""
                                                        + QByteArray(17000, 'p') + "\"}") << 400;
        QTest::newRow("SQL in name") << QByteArray("{\"username\":\"alice' OR '1'='1\",\"password\":\"x\"}") << 401;
    }

    void refusesBadSignIns()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Reply reply = call("POST", "/api/auth/login", body);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json.value("success").toBool(true), false);
        QVERIFY(!reply.detail().isEmpty());
        QVERIFY(!reply.json.contains("data"));
    }

    void repeatedFailuresAreSlowed()
    {
        for (int i = 0; i < 4; ++i)
            QCOMPARE(login("alice", "wrong password!").status, 401);
        QCOMPARE(login("alice", "wrong password!").status, 401);  // the fifth failure starts the delay
        Reply locked = login("alice", Password);                   // even the right password waits
        QCOMPARE(locked.status, 429);
        QCOMPARE(locked.retryAfter, QByteArray("2"));
        m_now += 2;
        QCOMPARE(login("alice", "wrong password!").status, 401);
        QCOMPARE(login("alice", Password).status, 429);
        m_now += 3;  // the delay doubled to 4 s
        QCOMPARE(login("alice", Password).status, 429);
        m_now += 1;
        QCOMPARE(login("alice", Password).status, 200);
        // A success clears the count.
        QCOMPARE(login("alice", "wrong password!").status, 401);
        QCOMPARE(login("alice", Password).status, 200);
    }

    void everyRouteTakesTheUserFromTheToken()
    {
        const QByteArray alice = token("alice");
        const QByteArray bob = token("bob");
        QCOMPARE(call("GET", "/api/auth/me", {}, alice).data().value("id").toInteger(), m_alice);
        QCOMPARE(call("GET", "/api/auth/me?id=" + QByteArray::number(m_bob), {}, alice).data().value("id").toInteger(),
                 m_alice);
        QCOMPARE(call("GET", "/api/auth/profile", {}, bob).data().value("user").toObject().value("id").toInteger(), m_bob);

        for (const QByteArray& bad : { QByteArray(), QByteArray("not-a-token"), alice + "x", QByteArray(600, 'a') }) {
            const Reply reply = call("GET", "/api/auth/me", {}, bad);
            QCOMPARE(reply.status, 401);
            QCOMPARE(reply.json.value("success").toBool(true), false);
        }
        // Not "Bearer": refused.
        QNetworkRequest request(url("/api/auth/me"));
        request.setRawHeader("Authorization", "Basic " + alice);
        QCOMPARE(send(request, "GET", {}).status, 401);
    }

    void accessTokensExpireAndRenew()
    {
        const QByteArray first = token("alice");
        m_now += 29 * 60;
        const Reply renewed = call("POST", "/api/auth/refresh", "{}", first);
        QCOMPARE(renewed.status, 200);
        const QByteArray second = renewed.data().value("token").toString().toUtf8();
        QCOMPARE(renewed.data().value("user").toObject().value("id").toInteger(), m_alice);
        QCOMPARE(call("GET", "/api/auth/me", {}, first).status, 401);  // retired by the renewal
        QCOMPARE(call("GET", "/api/auth/me", {}, second).status, 200);
        m_now += 30 * 60;
        QCOMPARE(call("GET", "/api/auth/me", {}, second).status, 401);
        QCOMPARE(call("POST", "/api/auth/refresh", "{}", second).status, 401);
    }

    void desktopSessionsRotateExpireAndRevoke()
    {
        const QByteArray access = token("alice");
        const Reply remembered = call("POST", "/api/desktop-security/session", "{}", access);
        QCOMPARE(remembered.status, 200);
        QCOMPARE(remembered.data().value("token").toString().toUtf8(), access);
        QCOMPARE(remembered.data().value("user_id").toInteger(), m_alice);
        QByteArray refresh = remembered.data().value("refresh_token").toString().toUtf8();
        QCOMPARE(refresh.size(), 43);

        // Each resume spends its token; the new pair works.
        for (int i = 0; i < 3; ++i) {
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
        QCOMPARE(resume(refresh).status, 401);

        // Logout ends the session and the tokens issued under it, not the user's other sign-ins.
        const QByteArray other = token("alice");
        const QByteArray laptop = token("alice");
        const QByteArray laptopRefresh = call("POST", "/api/desktop-security/session", "{}", laptop)
                                             .data().value("refresh_token").toString().toUtf8();
        QCOMPARE(call("POST", "/api/desktop-security/session/logout",
                      "{\"refresh_token\":\"" + laptopRefresh + "\"}").status, 200);
        QCOMPARE(resume(laptopRefresh).status, 401);
        QCOMPARE(call("GET", "/api/auth/me", {}, laptop).status, 401);
        QCOMPARE(call("GET", "/api/auth/me", {}, other).status, 200);
        // Unknown or malformed tokens at logout are no error and reveal nothing.
        QCOMPARE(call("POST", "/api/desktop-security/session/logout", "{\"refresh_token\":\"unknown\"}").status, 200);
        QCOMPARE(call("POST", "/api/desktop-security/session/logout", "{\"refresh_token\":7}").status, 400);
        QCOMPARE(call("POST", "/api/desktop-security/session", "{}", QByteArray()).status, 401);
    }

    void disabledUsers()
    {
        const QByteArray access = token("alice");
        QVERIFY(m_service->store().exec("UPDATE users SET disabled = 1 WHERE id = ?", { m_alice }));
        QCOMPARE(call("GET", "/api/auth/me", {}, access).status, 401);
        QCOMPARE(login("alice", Password).status, 403);
        QCOMPARE(login("alice", "wrong password!").status, 401);  // the state shows only to the right password
    }

    void wechatSignInStates()
    {
        const QByteArray state = "zv_0123456789abcdef0123456789abcdef";
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state).status, 503);

        ServiceConfig config;
        config.wechatAppId = "wx-test-app";
        startService(config);
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=short").status, 400);
        QCOMPARE(call("GET", "/api/auth/wechat/login?state=" + state + "%27").status, 400);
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
        QCOMPARE(QUrl(query.queryItemValue("redirect_uri", QUrl::FullyDecoded)),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/login/wechat/callback").arg(m_service->port())));

        const QByteArray callback = "{\"code\":\"CODE123456\",\"state\":\"" + state + "\"}";
        QCOMPARE(call("POST", "/api/auth/wechat/callback", "{\"code\":\"CODE123456\",\"state\":\"zv_unknown\"}").status, 400);
        QCOMPARE(call("POST", "/api/auth/wechat/callback", callback).status, 503);  // no code exchange here
        QCOMPARE(call("POST", "/api/auth/wechat/callback", callback).status, 400);  // each state once
    }

    void sizeLimitsAtTheConnection()
    {
        ServiceConfig config;
        config.maxBodyBytes = 64 * 1024;
        config.maxHeaderBytes = 4096;
        startService(config);
        QCOMPARE(rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"), 413);
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(5000, 'p') + "\r\n\r\n"), 431);
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(5000, 'p')), 431);  // no end
        QCOMPARE(rawStatus("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           + QByteArray(80000, 'c')),
                 413);
        // Within the limits the same connection layer passes requests on.
        QCOMPARE(rawStatus("GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"), 401);
        QCOMPARE(call("GET", "/api/nothing/here").status, 404);
    }

private:
    void startService(ServiceConfig config)
    {
        m_service.reset();
        config.dataDir = m_dir->filePath("data");
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.passwordCost.log2N = 10;
        config.now = [this] { return m_now; };
        m_config = config;
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        if (!m_service->accounts().findByLogin("alice")) {
            QString error;
            m_alice = m_service->accounts().addUser({ "alice", Password, "13900000001", "", "Alice", 10 }, &error).value_or(0);
            m_bob = m_service->accounts().addUser({ "bob", Password, "", "", "Bob", 0 }, &error).value_or(0);
            QVERIFY(m_alice > 0 && m_bob > 0);
        }
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
    }

    QUrl url(const QByteArray& target) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()) + QString::fromLatin1(target));
    }

    Reply send(QNetworkRequest request, const QByteArray& method, const QByteArray& body)
    {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = m_manager.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(10000);
        Reply result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                       QJsonDocument::fromJson(reply->readAll()).object(), reply->rawHeader("Retry-After") };
        delete reply;
        return result;
    }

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
        return login(name, Password).data().value("token").toString().toUtf8();
    }

    // Writes raw bytes and reads the status of whatever answer comes back.
    int rawStatus(const QByteArray& bytes)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_service->port());
        if (!socket.waitForConnected(5000))
            return -1;
        socket.write(bytes);
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        while (!answer.contains("\r\n") && clock.elapsed() < 5000) {
            QTest::qWait(10);
            answer += socket.readAll();
        }
        return answer.split(' ').value(1).toInt();
    }

    qint64 m_now = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpService> m_service;
    ServiceConfig m_config;
    qint64 m_alice = 0;
    qint64 m_bob = 0;
    QNetworkAccessManager m_manager;
};

ZORAVI_TEST_GUILESS_MAIN(TestAccountApi)
#include "tst_account_api.moc"
