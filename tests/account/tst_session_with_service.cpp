// The account session against the real local service, in-process on a random loopback port: the whole password
// chain, the restore of the remembered session by a later start, renewal with rotation, transfer calls with the
// session's token, and sign-out revoking the remembered session on the service.
#include "account/client.h"
#include "account/session.h"
#include "account/stored_session.h"
#include "service/app/http_service.h"
#include "support/dropping_proxy.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace zoravi::account;
using zoravi::service::HttpService;
using zoravi::service::NewUser;
using zoravi::service::ServiceConfig;
using zoravi::test::ScopedEnv;

namespace {

const QString Password = QStringLiteral("correct horse battery");

}  // namespace

class TestSessionWithService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_path = m_root->filePath("session.dpapi");
        ServiceConfig config;
        config.dataDir = m_root->filePath("service");
        config.port = 0;
        config.passwordCost.log2N = 12;  // the hash's strength is tested in the service's own tests
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        NewUser user;
        user.username = "designer";
        user.password = Password;
        user.phone = "13800138000";
        user.nickname = "  设计师 ";
        user.balance = 88.5;
        QString error;
        QVERIFY2(m_service->accounts().addUser(user, &error), qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()));
    }

    void cleanup()
    {
        m_service.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void passwordSignInRestoreAndSignOut()
    {
        QByteArray firstRefresh;
        {
            Session session(nullptr, m_path, m_baseUrl, 10000);
            session.signIn(QStringLiteral("wrong"), Password);
            QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy(), zoravi::test::HangGuardMs);
            QCOMPARE(session.statusText(), QStringLiteral("账号或密码错误，或登录已失效，请重新登录。"));
            QVERIFY(!session.hasToken());

            session.signIn(QStringLiteral(" 13800138000 "), Password);
            QVERIFY(session.isBusy());
            QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
            QVERIFY(!session.isBusy());
            QVERIFY(session.statusText().isEmpty());
            QCOMPARE(session.profile().displayName, QStringLiteral("设计师"));
            QCOMPARE(session.profile().username, QStringLiteral("designer"));
            QCOMPARE(session.profile().phone, QStringLiteral("13800138000"));
            QCOMPARE(session.profile().balance, 88.5);
            const StoredSession stored = loadStoredSession(m_path);
            QCOMPARE(stored.userId, session.userId());
            QCOMPARE(stored.refreshToken.size(), 43);
            firstRefresh = stored.refreshToken;
            // Leaving the program keeps the remembered session.
        }

        Session restored(nullptr, m_path, m_baseUrl, 10000);
        restored.restore();
        QVERIFY(restored.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(restored.isSignedIn() && !restored.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(restored.profile().displayName, QStringLiteral("设计师"));
        const StoredSession afterRestore = loadStoredSession(m_path);
        QVERIFY(afterRestore.refreshToken != firstRefresh);

        // A renewal rotates again and reads the profile again.
        restored.refresh();
        QVERIFY(restored.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!restored.isBusy(), zoravi::test::HangGuardMs);
        QVERIFY(restored.isSignedIn());
        const StoredSession afterRenewal = loadStoredSession(m_path);
        QVERIFY(afterRenewal.refreshToken != afterRestore.refreshToken);
        QVERIFY(afterRenewal.token != afterRestore.token);
        QVERIFY(restored.renewTimer().isActive());

        // The service answers transfer calls made with the session's token.
        bool answered = false;
        QString rpcError;
        restored.rpc({ { "action", "list-contacts" } }, this, [&](const QJsonObject&, const QString& error) {
            answered = true;
            rpcError = error;
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered, zoravi::test::HangGuardMs);
        QCOMPARE(rpcError, QStringLiteral("传输服务尚未上线"));  // past the token check: the service has no transfers yet
        QVERIFY(!restored.retryTimer().isActive());
        QVERIFY(restored.isSignedIn());

        QSignalSpy changed(&restored, &Session::changed);
        restored.signOut();
        QCOMPARE(changed.count(), 1);
        QVERIFY(!restored.isSignedIn());
        QVERIFY(!restored.hasToken());
        QVERIFY(!QFileInfo::exists(m_path));

        // The service forgot the remembered session: its access token and its refresh token are revoked. The
        // forget is not waited for, so the probe asks until it has arrived.
        Client probe(nullptr, m_baseUrl, 10000);
        QSignalSpy done(&probe, &Client::completed);
        auto statusOf = [&](const std::function<void()>& send) {
            done.clear();
            send();
            return done.wait(zoravi::test::HangGuardMs) ? done.first().at(1).toInt() : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(statusOf([&] { probe.profile(afterRenewal.token); }), 401, zoravi::test::HangGuardMs);
        QCOMPARE(statusOf([&] { probe.resume(afterRenewal.refreshToken); }), 401);
    }

    void restoreOfARevokedSessionSignsOut()
    {
        {
            Session session(nullptr, m_path, m_baseUrl, 10000);
            session.signIn(QStringLiteral("designer"), Password);
            QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        }
        // Another copy of the program resumes first and uses its new pair, as the program does at once; the spent
        // refresh token then revokes the whole session.
        const StoredSession stored = loadStoredSession(m_path);
        Client other(nullptr, m_baseUrl, 10000);
        QSignalSpy done(&other, &Client::completed);
        other.resume(stored.refreshToken);
        QVERIFY(done.wait(zoravi::test::HangGuardMs));
        other.profile(done.first().at(2).toJsonObject().value("token").toString().toUtf8());
        QVERIFY(done.wait(zoravi::test::HangGuardMs));
        QCOMPARE(done.last().at(1).toInt(), 200);

        Session restored(nullptr, m_path, m_baseUrl, 10000);
        restored.restore();
        QTRY_VERIFY_WITH_TIMEOUT(!restored.hasToken(), zoravi::test::HangGuardMs);
        QVERIFY(!restored.isSignedIn());
        QVERIFY(!restored.isBusy());
        QVERIFY(!restored.statusText().isEmpty());
        QVERIFY(!QFileInfo::exists(m_path));
    }

    void unreachableServiceKeepsTheRestoredToken()
    {
        {
            Session session(nullptr, m_path, m_baseUrl, 10000);
            session.signIn(QStringLiteral("designer"), Password);
            QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        }
        const StoredSession stored = loadStoredSession(m_path);
        m_service.reset();

        Session restored(nullptr, m_path, m_baseUrl, 10000);
        restored.restore();
        QTRY_VERIFY_WITH_TIMEOUT(restored.retryTimer().isActive(), zoravi::test::HangGuardMs);
        QVERIFY(!restored.isBusy());
        QVERIFY(restored.hasToken());
        QVERIFY(!restored.isSignedIn());
        QCOMPARE(restored.statusText(), QStringLiteral("连接KorvexAI失败，请检查网络后重试。"));
        QCOMPARE(loadStoredSession(m_path), stored);
    }

    // The service rotates the tokens but its answer never reaches the program, twice (the network layer sends a
    // request once more by itself when a kept-alive connection drops): the renewal is sent again at once, gets the
    // same new pair, and the sign-in stays (the next retry would come only after a minute).
    void lostRenewalAnswerKeepsTheSignIn_data()
    {
        QTest::addColumn<bool>("remembered");
        QTest::newRow("refresh rotation") << true;
        QTest::newRow("access token renewal") << false;
    }

    void lostRenewalAnswerKeepsTheSignIn()
    {
        QFETCH(bool, remembered);
        zoravi::test::DroppingProxy proxy(m_service->port());
        QVERIFY(proxy.listen());
        const SessionTimings slowRetries { 300000, 60000, 60000 };
        std::unique_ptr<Session> session;
        StoredSession before;
        if (remembered) {
            session = std::make_unique<Session>(nullptr, m_path, proxy.baseUrl(), 10000, nullptr, slowRetries);
            session->signIn(QStringLiteral("designer"), Password);
            QTRY_VERIFY_WITH_TIMEOUT(session->isSignedIn() && !session->isBusy(), zoravi::test::HangGuardMs);
            before = loadStoredSession(m_path);
            proxy.loseAnswers("POST /api/desktop-security/session/refresh ", 2);
            session->refresh();
        } else {
            // A stored access token without a remembered session: restoring renews it first.
            Client login(nullptr, m_baseUrl, 10000);
            QSignalSpy done(&login, &Client::completed);
            login.login(QStringLiteral("designer"), Password);
            QVERIFY(done.wait(zoravi::test::HangGuardMs));
            const QJsonObject data = done.first().at(2).toJsonObject();
            before = { data.value("token").toString().toUtf8(),
                       data.value("user").toObject().value("id").toInteger(), {} };
            QVERIFY(saveStoredSession(m_path, before));
            proxy.loseAnswers("POST /api/auth/refresh ", 2);
            session = std::make_unique<Session>(nullptr, m_path, proxy.baseUrl(), 10000, nullptr, slowRetries);
            session->restore();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(proxy.answersLost(), 2);
        QVERIFY2(session->isSignedIn(), qPrintable(session->statusText()));
        QVERIFY(!session->retryTimer().isActive());
        const StoredSession after = loadStoredSession(m_path);
        QVERIFY(after.token != before.token);

        // The pair the program holds is the one the service handed out, and it works.
        Client probe(nullptr, m_baseUrl, 10000);
        QSignalSpy done(&probe, &Client::completed);
        probe.profile(after.token);
        QVERIFY(done.wait(zoravi::test::HangGuardMs));
        QCOMPARE(done.first().at(1).toInt(), 200);
        if (remembered) {
            done.clear();
            probe.resume(after.refreshToken);
            QVERIFY(done.wait(zoravi::test::HangGuardMs));
            QCOMPARE(done.first().at(1).toInt(), 200);
        }
    }

private:
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    QString m_path;
    std::unique_ptr<HttpService> m_service;
    QUrl m_baseUrl;
};

ZORAVI_TEST_GUILESS_MAIN(TestSessionWithService)
#include "tst_session_with_service.moc"
