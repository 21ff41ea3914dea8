// The account client against the real local service, in-process on a random loopback port: sign-in, the
// remembered session with refresh-token rotation, token renewal and revocation at logout.
#include "account/client.h"
#include "client_completion.h"
#include "service/app/http_service.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using zoravi::account::Client;
using zoravi::service::HttpService;
using zoravi::service::NewUser;
using zoravi::service::ServiceConfig;
using zoravi::test::Completion;
using zoravi::test::completionOf;

// Every test gets its own data folder, service and client from init(), so accounts, tokens and the
// port do not carry over from one test to the next.
class TestClientWithService : public QObject {
    Q_OBJECT

private slots:
    // The steps depend on each other: the service is opened before the account is added to its
    // store, and it listens before port() is read for the client's address. A failing step reports
    // the service's own error text and ends the test.
    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        ServiceConfig config;
        config.dataDir = m_data->filePath("service");
        // Port 0 lets the system pick a free port; the real one is read back after listen().
        config.port = 0;
        config.passwordCost.log2N = 12;  // the hash's strength is tested in the service's own tests
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        NewUser user;
        user.username = "designer";
        user.password = "correct horse battery";
        user.phone = "13800138000";
        user.nickname = "设计师";
        user.balance = 88.5;
        QVERIFY2(m_service->accounts().addUser(user, &error), qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_client = std::make_unique<Client>(nullptr, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port())), 10000);
    }

    // Takes things down in reverse order: the client before the service it talks to, and the
    // folder only once the service that keeps its data there is gone.
    void cleanup()
    {
        m_client.reset();
        m_service.reset();
        m_data.reset();
    }

    void signInRememberAndReadProfile()
    {
        // Phone number or user name; a wrong password gets the client's 401 text.
        Completion wrong = completionOf(*m_client, [](Client& c) { c.login("designer", "wrong password"); });
        QCOMPARE(wrong.status, 401);
        QCOMPARE(wrong.error, QStringLiteral("账号或密码错误，或登录已失效，请重新登录。"));

        // The same account as above, this time named by its phone number; the user id found here
        // is what the later replies are compared with.
        Completion login = completionOf(*m_client, [](Client& c) { c.login("13800138000", "correct horse battery"); });
        QCOMPARE(login.error, QString());
        // A missing field reads as an empty string, so the check below also catches a reply
        // without a token.
        const QByteArray token = login.data.value("token").toString().toUtf8();
        QVERIFY(!token.isEmpty());
        const qint64 userId = login.data.value("user").toObject().value("id").toInteger();
        QVERIFY(userId > 0);

        Completion remember = completionOf(*m_client, [&](Client& c) { c.remember(token); });
        QCOMPARE(remember.error, QString());
        // The size check also covers a reply without the field, which would read as an empty
        // string of size 0.
        QCOMPARE(remember.data.value("refresh_token").toString().toUtf8().size(), 43);
        QCOMPARE(remember.data.value("user_id").toInteger(), userId);
        QVERIFY(!remember.data.value("token").toString().isEmpty());

        Completion profile = completionOf(*m_client, [&](Client& c) { c.profile(token); });
        QCOMPARE(profile.error, QString());
        QCOMPARE(profile.data.value("id").toInteger(), userId);
        QCOMPARE(profile.data.value("nickname").toString(), QStringLiteral("设计师"));
        QCOMPARE(profile.data.value("balance").toDouble(), 88.5);
        // The account record has a password behind it, so the reply is checked for not carrying
        // its hash to the client.
        QVERIFY(!profile.data.contains("password_hash"));

        // Unlike profile(), whose fields sit at the top level of the data, this reply wraps them
        // in a "user" object.
        Completion display = completionOf(*m_client, [&](Client& c) { c.displayProfile(token); });
        QCOMPARE(display.data.value("user").toObject().value("id").toInteger(), userId);
    }

    void refreshRotatesAndLogoutRevokes()
    {
        const QByteArray token = completionOf(*m_client, [](Client& c) { c.login("designer", "correct horse battery"); })
                                     .data.value("token").toString().toUtf8();
        const QByteArray first = completionOf(*m_client, [&](Client& c) { c.remember(token); })
                                     .data.value("refresh_token").toString().toUtf8();
        QCOMPARE(first.size(), 43);

        // Resume rotates: a new access token and a new refresh token; the old refresh token is spent.
        Completion resumed = completionOf(*m_client, [&](Client& c) { c.resume(first); });
        QCOMPARE(resumed.error, QString());
        const QByteArray second = resumed.data.value("refresh_token").toString().toUtf8();
        const QByteArray access = resumed.data.value("token").toString().toUtf8();
        QCOMPARE(second.size(), 43);
        QVERIFY(second != first);
        // This compares with the token from the login; the one that came with remember() is not
        // kept in this test.
        QVERIFY(access != token);
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(access); }).error, QString());

        // Renewing the access token retires the old one.
        Completion renewed = completionOf(*m_client, [&](Client& c) { c.renew(access); });
        QCOMPARE(renewed.error, QString());
        const QByteArray renewedToken = renewed.data.value("token").toString().toUtf8();
        QVERIFY(renewedToken != access);
        // The old token worked a moment ago, so this 401 comes from the renewal and not from a
        // token that was bad from the start.
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(access); }).status, 401);
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(renewedToken); }).error, QString());

        // Logout revokes the session: its refresh token and its access tokens stop working.
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.forget(second); }).error, QString());
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.resume(second); }).status, 401);
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(renewedToken); }).status, 401);
    }

    void spentRefreshTokenRevokesTheSession()
    {
        const QByteArray token = completionOf(*m_client, [](Client& c) { c.login("designer", "correct horse battery"); })
                                     .data.value("token").toString().toUtf8();
        const QByteArray first = completionOf(*m_client, [&](Client& c) { c.remember(token); })
                                     .data.value("refresh_token").toString().toUtf8();
        // The whole completion is kept because two values are read from it; a second resume with
        // the same token would already be the replay tested below.
        const Completion resumed = completionOf(*m_client, [&](Client& c) { c.resume(first); });
        const QByteArray second = resumed.data.value("refresh_token").toString().toUtf8();
        const QByteArray access = resumed.data.value("token").toString().toUtf8();
        // Must stay before the replay: it puts the new access token to use, and it proves that the
        // token worked, so the 401 at the end can only come from the revocation.
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(access); }).status, 200);

        // The spent token shows up again once the new pair is in use (a copy of the file): the whole session ends,
        // for the copy and the owner.
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.resume(first); }).status, 401);
        // This token was never spent, so its refusal shows the end of the session and not ordinary
        // rotation. It has to come after the replay, since resuming with it earlier would rotate
        // it.
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.resume(second); }).status, 401);
        QCOMPARE(completionOf(*m_client, [&](Client& c) { c.profile(access); }).status, 401);
    }

private:
    // Members are destroyed in reverse order of declaration, which gives the same client, service,
    // folder order as cleanup().
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HttpService> m_service;
    std::unique_ptr<Client> m_client;
};

ZORAVI_TEST_GUILESS_MAIN(TestClientWithService)
#include "tst_client_with_service.moc"
