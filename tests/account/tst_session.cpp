// The account session against the scripted loopback server: every answer of the sign-in chain that must end it,
// profile acceptance, the 401 rules and their order, the retry back-off (timers inspected and fired by hand, no
// real waits), restore, cancel, sign-out with its one forget, and the WeChat chain through a scripted flow.
#include "account/session.h"
#include "account/stored_session.h"
#include "account/wechat_flow.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>
#include <optional>

using namespace zoravi::account;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;
using zoravi::test::ScopedEnv;

namespace {

const QByteArray LoginPath = "/api/auth/login";
const QByteArray RememberPath = "/api/desktop-security/session";
const QByteArray ResumePath = "/api/desktop-security/session/refresh";
const QByteArray RenewPath = "/api/auth/refresh";
const QByteArray ForgetPath = "/api/desktop-security/session/logout";
// The reply to this path decides whether a sign-in or renewal is accepted. The display profile
// below only refines what is shown afterwards.
const QByteArray MePath = "/api/auth/me";
const QByteArray DisplayPath = "/api/auth/profile";
const QByteArray WechatUrlPath = "/api/auth/wechat/login";
const QByteArray WechatCallbackPath = "/api/auth/wechat/callback";
const QByteArray RpcPath = "/api/desktop-transfer/rpc";
const QByteArray GatewayPath = "/api/material-library/metadata/status";

// The expected texts are written out in full, so a change of wording in the session makes these
// tests fail.
const QString ProfileRejectedText = QStringLiteral("账号资料校验失败，请重新登录。");
const QString RefreshRejectedText = QStringLiteral("本机登录凭据校验失败，请重新登录。");
const QString UnauthorizedText = QStringLiteral("账号或密码错误，或登录已失效，请重新登录。");
const QString ForbiddenText = QStringLiteral("账号暂时无法使用，请到KorvexAI官网确认账号状态和微信绑定。");
const QString TooManyText = QStringLiteral("操作太频繁，请稍后重试。");
const QString ConnectionText = QStringLiteral("连接KorvexAI失败，请检查网络后重试。");
const QString RemoveFailedText = QStringLiteral("无法清除本机登录记录，请检查文件权限后重试。");
const QString SaveFailedText = QStringLiteral("未能保存本机登录状态，请检查磁盘和文件权限。");

// Wraps data the way the service's successful answers do; the session unwraps it and works with
// the inner object.
QByteArray envelope(const QJsonObject& data)
{
    return QJsonDocument(QJsonObject { { "success", true }, { "data", data } }).toJson(QJsonDocument::Compact);
}

HttpResponse ok(const QJsonObject& data)
{
    return HttpResponse::json(200, envelope(data));
}

// The detail "no" should reach the user only where the client has no text of its own for the
// status, as for a 500.
HttpResponse refused(int status)
{
    return HttpResponse::json(status, R"({"success":false,"detail":"no"})");
}

// The default id of 7 is the one that loginData() and resumeData() report. Passing another id
// makes a profile that belongs to someone else.
QJsonObject profileJson(qint64 id = 7)
{
    return { { "id", id }, { "nickname", "设计师" }, { "username", "designer" }, { "phone", "13800138000" },
             { "email", "d@example.com" }, { "balance", 12.5 }, { "avatar_url", "" } };
}

// A scripted WeChat flow: records start and stop, and emits what the test tells it to.
class ScriptedFlow : public WechatFlow {
public:
    using WechatFlow::WechatFlow;
    // Nothing is opened or shown. The recorded state lets a test compare what the flow was given
    // with what the session sends to the service.
    void start(const QUrl& authUrl, const QString& state) override
    {
        starts.append({ authUrl, state });
    }
    void stop() override { ++stops; }

    QList<QPair<QUrl, QString>> starts;
    int stops = 0;
};

// The count tells a call that was not answered (0) from one answered once or, wrongly, twice.
struct RpcOutcome {
    int calls = 0;
    QJsonObject data;
    QString error;
};

}  // namespace

class TestSession : public QObject {
    Q_OBJECT

private slots:
    // The server must listen before the session takes its address, and the routes must be scripted
    // before a test makes the session send anything. The counters start at 0, so the first token
    // issued in each test is tok-1.
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_path = m_root->filePath("session.dpapi");
        m_server = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_server->listen());
        m_tokenCounter = 0;
        m_refreshCounter = 0;
        m_loginUserId = 7;
        m_profile = profileJson();
        scriptHappyPath();
        // Belongs to the test and not to the session: some tests replace the session and pass the
        // same flow to the new one.
        m_flow = new ScriptedFlow();
        m_session = std::make_unique<Session>(nullptr, m_path, m_server->baseUrl(), 10000, m_flow);
    }

    // The session goes first because it uses both the flow and the server. The environment
    // variable is put back before the folder it points to is removed.
    void cleanup()
    {
        m_session.reset();
        delete m_flow;
        m_server.reset();
        m_xdg.reset();
        m_root.reset();
    }

    // Follows one sign-in through its three requests. The login gives tok-1, remembering trades it
    // for tok-2 and refresh token 1, and the profile is read with tok-2.
    void passwordChainStoresEveryTokenAndSignsIn()
    {
        QSignalSpy changed(m_session.get(), &Session::changed);
        // The spaces around the name must be gone in the request body checked below.
        m_session->signIn(QStringLiteral("  designer "), QStringLiteral("secret"));
        QVERIFY(m_session->isBusy());
        QVERIFY(signedIn());

        const HttpRequest login = m_server->requestsTo(LoginPath).first();
        QCOMPARE(QJsonDocument::fromJson(login.body).object(),
                 QJsonObject({ { "username", "designer" }, { "password", "secret" } }));
        QVERIFY(!login.headers.contains("authorization"));
        QCOMPARE(m_server->requestsTo(RememberPath).first().headers.value("authorization"), "Bearer tok-1");
        QCOMPARE(m_server->requestsTo(MePath).first().headers.value("authorization"), "Bearer tok-2");

        const Profile& profile = m_session->profile();
        QCOMPARE(profile.id, 7);
        QCOMPARE(profile.displayName, QStringLiteral("设计师"));
        QCOMPARE(profile.balance, 12.5);
        QCOMPARE(m_session->userId(), 7);
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_session->statusText().isEmpty());
        // The file holds the pair from the remember reply; the login's tok-1 is only a step on the
        // way.
        QCOMPARE(loadStoredSession(m_path), (StoredSession { "tok-2", 7, refreshToken(1) }));
        QVERIFY(m_session->renewTimer().isActive());
        // 300000 ms is five minutes, the default time between renewals.
        QCOMPARE(m_session->renewTimer().interval(), 300000);
        QVERIFY(!m_session->retryTimer().isActive());
        // Busy from the first request to the accepted profile, then signed in: two changes, not one per reply.
        QCOMPARE(changed.count(), 3);  // the reset before, busy, signed in
    }

    void digitStringUserIdIsAccepted()
    {
        // The login route builds its reply when the request arrives, so setting this after init()
        // still takes effect.
        m_loginUserIdText = QStringLiteral("7");
        m_session->signIn("designer", "secret");
        QVERIFY(signedIn());
        QCOMPARE(m_session->userId(), 7);
    }

    // Each row replaces one reply of the chain and leaves the others normal, so the sign-in gets
    // exactly as far as the spoiled step.
    void tokenRepliesThatEndTheSignIn_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QString>("text");
        const QJsonObject user { { "id", 7 } };
        // Token and user are both valid here; the binding flag alone must end the sign-in. The
        // next row does the same for the phone.
        QTest::newRow("bind wechat") << LoginPath
                                     << QJsonObject { { "need_bind_wechat", true }, { "token", "t" }, { "user", user } }
                                     << QStringLiteral("此账号需要先到KorvexAI官网完成微信绑定，再回来登录。");
        QTest::newRow("bind phone") << LoginPath
                                    << QJsonObject { { "need_bind_phone", true }, { "token", "t" }, { "user", user } }
                                    << QStringLiteral("首次使用微信，请先在官网完成手机号绑定，再回来扫码登录。");
        QTest::newRow("no token") << LoginPath << QJsonObject { { "user", user } }
                                  << QStringLiteral("账号服务返回异常，请稍后重试。");
        // 16385 characters is one more than 16384.
        QTest::newRow("token too long") << LoginPath
                                        << QJsonObject { { "token", QString(16385, 'x') }, { "user", user } }
                                        << QStringLiteral("账号服务返回异常，请稍后重试。");
        QTest::newRow("no user id") << LoginPath << QJsonObject { { "token", "t" } }
                                    << QStringLiteral("账号信息不完整，请稍后重试。");
        QTest::newRow("user id zero") << LoginPath << QJsonObject { { "token", "t" }, { "user", QJsonObject { { "id", 0 } } } }
                                      << QStringLiteral("账号信息不完整，请稍后重试。");
        QTest::newRow("user id not digits") << LoginPath
                                            << QJsonObject { { "token", "t" }, { "user", QJsonObject { { "id", "7a" } } } }
                                            << QStringLiteral("账号信息不完整，请稍后重试。");
        // One byte short of the required 43; the next row is one byte too long.
        QTest::newRow("refresh 42 bytes")
            << RememberPath
            << QJsonObject { { "token", "t" }, { "refresh_token", QString(42, 'r') }, { "user_id", 7 } }
            << RefreshRejectedText;
        QTest::newRow("refresh 44 bytes")
            << RememberPath
            << QJsonObject { { "token", "t" }, { "refresh_token", QString(44, 'r') }, { "user_id", 7 } }
            << RefreshRejectedText;
        // Everything is well formed, but the session would belong to user 8 while the login was
        // for user 7.
        QTest::newRow("other user")
            << RememberPath
            << QJsonObject { { "token", "t" }, { "refresh_token", QString(43, 'r') }, { "user_id", 8 } }
            << RefreshRejectedText;
        QTest::newRow("no user_id") << RememberPath
                                    << QJsonObject { { "token", "t" }, { "refresh_token", QString(43, 'r') } }
                                    << RefreshRejectedText;
    }

    void tokenRepliesThatEndTheSignIn()
    {
        QFETCH(QByteArray, path);
        QFETCH(QJsonObject, data);
        QFETCH(QString, text);
        // Replaces the route that init() set for this path.
        m_server->route("POST", path, ok(data));
        m_session->signIn("designer", "secret");
        QTRY_VERIFY(!m_session->isBusy());
        QCOMPARE(m_session->statusText(), text);
        QVERIFY(!m_session->isSignedIn());
        QVERIFY(!m_session->hasToken());
        QVERIFY(!QFileInfo::exists(m_path));
        // The chain must stop at the bad reply and not go on to read the profile.
        QVERIFY(m_server->requestsTo(MePath).isEmpty());
    }

    void profilesThatAreRefused_data()
    {
        QTest::addColumn<QJsonObject>("profile");
        QJsonObject text = profileJson();
        // The text would convert to a valid number, but only a JSON number is accepted as a
        // balance.
        text["balance"] = "12.5";
        QJsonObject missing = profileJson();
        missing.remove("balance");
        QJsonObject nullBalance = profileJson();
        nullBalance["balance"] = QJsonValue::Null;
        // A complete and valid profile whose id differs from the 7 of the login.
        QJsonObject otherUser = profileJson(8);
        QJsonObject textId = profileJson();
        textId["id"] = "seven";
        QTest::newRow("balance as text") << text;
        QTest::newRow("balance missing") << missing;
        QTest::newRow("balance null") << nullBalance;
        QTest::newRow("other user") << otherUser;
        QTest::newRow("id not a number") << textId;
    }

    void profilesThatAreRefused()
    {
        QFETCH(QJsonObject, profile);
        // The profile route reads this member when the request comes in, so no new route is
        // needed.
        m_profile = profile;
        m_session->signIn("designer", "secret");
        QTRY_VERIFY(!m_session->isBusy());
        QCOMPARE(m_session->statusText(), ProfileRejectedText);
        QVERIFY(!m_session->isSignedIn());
        QVERIFY(!m_session->hasToken());
        // By this point the remember step had succeeded. Refusing the profile must therefore leave
        // no stored session behind, or the next start would restore an account that was not
        // accepted.
        QVERIFY(!QFileInfo::exists(m_path));
    }

    void profileRecord()
    {
        // JSON text cannot carry infinity or NaN, but a parsed object can hold them.
        for (double balance : { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN() }) {
            QJsonObject object = profileJson();
            object["balance"] = balance;
            QVERIFY(!profileFromJson(object, 7));
        }
        QJsonObject object = profileJson();
        // The lowest finite double is still accepted, so the rule is that the balance is finite,
        // not that it is positive or within some range.
        object["balance"] = -std::numeric_limits<double>::max();
        QVERIFY(profileFromJson(object, 7));
        QVERIFY(!profileFromJson(profileJson(), 8));
        // Id 0 stands for "no account", so it is refused even when the expected id is 0 as well.
        QVERIFY(!profileFromJson(profileJson(0), 0));

        // The first non-empty trimmed name, cut to 80; the others cut untrimmed; wechat_avatar for an empty
        // avatar_url.
        object = { { "id", "7" }, { "balance", 0 }, { "wechat_nickname", "   " }, { "nickname", "  昵称 " },
                   { "username", QString(130, 'u') }, { "phone", QString(40, '1') }, { "email", QString(300, 'e') },
                   { "avatar_url", "" }, { "wechat_avatar", "https://wx.qlogo.cn/a" } };
        // The blank wechat_nickname is skipped and the nickname is trimmed. Lengths are cut and
        // not refused: 130 characters to 128 for the user name, 40 to 32 for the phone and 300 to
        // 254 for the email. The id may be text.
        std::optional<Profile> profile = profileFromJson(object, 7);
        QVERIFY(profile);
        QCOMPARE(profile->displayName, QStringLiteral("昵称"));
        QCOMPARE(profile->username, QString(128, 'u'));
        QCOMPARE(profile->phone, QString(32, '1'));
        QCOMPARE(profile->email, QString(254, 'e'));
        QCOMPARE(profile->avatarUrl, QStringLiteral("https://wx.qlogo.cn/a"));

        // real_name is used when there is no nickname, cut from 90 to 80. A non-empty avatar_url
        // wins over wechat_avatar even though it has to be cut from 5000 to 4096.
        object = { { "id", 7 }, { "balance", 1 }, { "real_name", QString(90, 'r') },
                   { "avatar_url", QString(5000, 'a') }, { "wechat_avatar", "https://wx.qlogo.cn/a" } };
        profile = profileFromJson(object, 7);
        QVERIFY(profile);
        QCOMPARE(profile->displayName, QString(80, 'r'));
        QCOMPARE(profile->avatarUrl, QString(4096, 'a'));

        // Only the id and the balance are required; without any name the display name stays empty.
        object = { { "id", 7 }, { "balance", 1 } };
        profile = profileFromJson(object, 7);
        QVERIFY(profile);
        QVERIFY(profile->displayName.isEmpty());
    }

    // accountId() answers 0 for a value that is not a usable id, so callers need only one check.
    void accountIds_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("id");
        QTest::newRow("number") << QJsonValue(7) << qint64(7);
        QTest::newRow("digits") << QJsonValue("7") << qint64(7);
        // 2^63 - 1 as text keeps every digit. As a JSON number it would pass through a double,
        // which is exact only up to 2^53.
        QTest::newRow("largest") << QJsonValue("9223372036854775807") << std::numeric_limits<qint64>::max();
        // One more than the largest qint64: the overflow gives 0 and does not wrap to a negative
        // id.
        QTest::newRow("past the range") << QJsonValue("9223372036854775808") << qint64(0);
        // A fraction is refused, not cut down to 7.
        QTest::newRow("fraction") << QJsonValue(7.5) << qint64(0);
        QTest::newRow("negative") << QJsonValue(-7) << qint64(0);
        // Qt's own number parsing accepts a leading plus sign and spaces, so this row and the next
        // need a stricter check for digits alone.
        QTest::newRow("signed text") << QJsonValue("+7") << qint64(0);
        QTest::newRow("spaced text") << QJsonValue(" 7") << qint64(0);
        QTest::newRow("empty text") << QJsonValue("") << qint64(0);
        QTest::newRow("bool") << QJsonValue(true) << qint64(0);
    }

    void accountIds()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, id);
        QCOMPARE(accountId(value), id);
    }

    void accountErrorsDuringSignIn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("401") << 401 << UnauthorizedText;
        QTest::newRow("403") << 403 << ForbiddenText;
        QTest::newRow("429") << 429 << TooManyText;
        // A server error shows what the service says about it.
        QTest::newRow("500") << 500 << QStringLiteral("no");
    }

    void accountErrorsDuringSignIn()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        m_server->route("POST", LoginPath, refused(status));
        m_session->signIn("designer", "secret");
        QTRY_VERIFY(!m_session->isBusy());
        QCOMPARE(m_session->statusText(), text);
        QVERIFY(!m_session->hasToken());
        // A failed sign-in is not repeated on its own; the back-off applies to renewals, where a
        // stored token exists.
        QVERIFY(!m_session->retryTimer().isActive());
    }

    void emptyCredentialsSendNothing()
    {
        // The name is trimmed before the check, so spaces alone count as empty.
        m_session->signIn("   ", "secret");
        QCOMPARE(m_session->statusText(), QStringLiteral("请输入手机号或用户名和密码。"));
        m_session->signIn("designer", "");
        QCOMPARE(m_session->statusText(), QStringLiteral("请输入手机号或用户名和密码。"));
        QVERIFY(!m_session->isBusy());
        // Gives a request sent by mistake the time to arrive; without the wait the check below
        // would pass too early to mean anything.
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
    }

    void signInWhileBusyDoesNothing()
    {
        // Held so that the session stays busy. The reply is built here, when the route is set, and
        // so takes tok-1 right away.
        m_server->route("POST", LoginPath, held(ok(loginData())));
        m_session->signIn("designer", "secret");
        QVERIFY(m_server->waitForRequests(1));
        m_session->signIn("other", "secret");
        m_session->refresh();  // the renew timer firing now: busy, so nothing
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), 1);
        m_server->releaseHeld();
        QVERIFY(signedIn());
    }

    void requestsAndCallsWhileSignedOutAnswerAtOnce()
    {
        int websiteCalls = 0;
        // The callback runs inside request() itself, as the count is checked without running the
        // event loop. Status 0 means that there was no HTTP answer.
        m_session->request(gatewayRequest(), this, [&](const QByteArray& body, int status, const QString& error) {
            ++websiteCalls;
            QVERIFY(body.isEmpty());
            QCOMPARE(status, 0);
            QVERIFY(!error.isEmpty());
        });
        QCOMPARE(websiteCalls, 1);
        RpcOutcome outcome;
        m_session->rpc({ { "action", "list-tasks" } }, this, collect(&outcome));
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.data.isEmpty());
        QVERIFY(!outcome.error.isEmpty());
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
    }

    // A renewal in progress does not block or delay other calls. They go out with the token that
    // is still valid.
    void callsWhileRenewingUseTheCurrentToken()
    {
        signInNow();
        m_server->route("POST", ResumePath, held(ok(resumeData())));
        m_server->route("POST", RpcPath, ok({ { "tasks", QJsonArray() } }));
        m_session->refresh();
        QVERIFY(m_session->isBusy());
        RpcOutcome outcome;
        m_session->rpc({ { "action", "list-tasks" } }, this, collect(&outcome));
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QString());
        // tok-2 came from the sign-in. The held renewal reply already carries tok-3, which the
        // session has not seen yet.
        QCOMPARE(m_server->requestsTo(RpcPath).first().headers.value("authorization"), "Bearer tok-2");
        m_server->releaseHeld();
        QVERIFY(signedIn());
    }

    void diagnosticsReportsUseTheShortClient()
    {
        // A time limit of one minute keeps the ordinary call waiting for the whole test. The new
        // session is built before the old one is destroyed, and both get the same flow.
        m_session = std::make_unique<Session>(nullptr, m_path, m_server->baseUrl(), 60000, m_flow);
        signInNow();
        m_server->route("POST", RpcPath, [](const HttpRequest&) {
            HttpResponse response;
            response.neverAnswer = true;
            return response;
        });
        RpcOutcome report;
        RpcOutcome ordinary;
        m_session->rpc({ { "action", "diagnostics-report" } }, this, collect(&report));
        m_session->rpc({ { "action", "list-tasks" } }, this, collect(&ordinary));
        // The report gives up after its own three seconds; the ordinary call is still waiting on its minute.
        QTRY_COMPARE_WITH_TIMEOUT(report.calls, 1, zoravi::test::HangGuardMs);
        QVERIFY(!report.error.isEmpty());
        QCOMPARE(ordinary.calls, 0);
    }

    void heartbeatPassesStuckCalls()
    {
        signInNow();
        // Answers heartbeats and leaves every other action without a reply, so calls can be piled
        // up while the heartbeat is watched.
        m_server->route("POST", RpcPath, [](const HttpRequest& request) {
            if (QJsonDocument::fromJson(request.body).object().value("action") == "heartbeat")
                return ok({ { "server_time", 5 } });
            HttpResponse response;
            response.neverAnswer = true;
            return response;
        });
        // Sized once and not changed afterwards, because each pending callback keeps a pointer to
        // its element.
        QList<RpcOutcome> stuck(Service::MaxInFlight);
        for (RpcOutcome& outcome : stuck)
            m_session->rpc({ { "action", "cancel" } }, this, collect(&outcome));
        RpcOutcome refused;
        // All places are taken, so this call is refused at once, before the event loop runs. The
        // heartbeat below still gets through, so it does not share those places.
        m_session->rpc({ { "action", "cancel" } }, this, collect(&refused));
        QCOMPARE(refused.calls, 1);

        RpcOutcome heartbeat;
        m_session->rpc({ { "action", "heartbeat" } }, this, collect(&heartbeat));
        QTRY_COMPARE(heartbeat.calls, 1);
        QCOMPARE(heartbeat.error, QString());
        QCOMPARE(heartbeat.data.value("server_time").toInt(), 5);
        for (const RpcOutcome& outcome : stuck)
            QCOMPARE(outcome.calls, 0);

        // A sign-out ends the heartbeat channel's calls too: none calls back afterwards.
        m_server->route("POST", RpcPath, [](const HttpRequest&) {
            HttpResponse response;
            response.neverAnswer = true;
            return response;
        });
        RpcOutcome late;
        m_session->rpc({ { "action", "heartbeat" } }, this, collect(&late));
        // The heartbeat must have reached the server before the sign-out, or the test would only
        // show that an unsent call is dropped.
        QVERIFY(m_server->waitForRequests(int(m_server->requests().size()) + 1));
        m_session->signOut();
        QTest::qWait(100);
        QCOMPARE(late.calls, 0);
    }

    void retryBackOffSeries()
    {
        signInNow();
        m_server->route("POST", ResumePath, HttpResponse::json(503, "{}"));
        QSignalSpy changed(m_session.get(), &Session::changed);
        m_session->refresh();
        // The wait doubles from 2 seconds and is capped at 60: twice 32000 would be 64000, so
        // 60000 is used from there on.
        const QList<int> expected { 2000, 4000, 8000, 16000, 32000, 60000, 60000 };
        for (int i = 0; i < expected.size(); ++i) {
            QTRY_VERIFY(m_session->retryTimer().isActive());
            QCOMPARE(m_session->retryTimer().interval(), expected.at(i));
            QVERIFY(!m_session->isBusy());
            QCOMPARE(m_session->statusText(), ConnectionText);
            // Signed in throughout: the profile stays while the service is unreachable.
            QVERIFY(m_session->isSignedIn());
            // Starts the next attempt at once instead of waiting up to a minute for it.
            fire(m_session->retryTimer());
            QVERIFY(m_session->isBusy());
            // The attempt must stop the timer. Left running, it would fire again while the request
            // is still out.
            QVERIFY(!m_session->retryTimer().isActive());
        }
        QTRY_VERIFY(m_session->retryTimer().isActive());
        // One request from refresh() and one for each of the seven timer runs make eight.
        QCOMPARE(m_server->requestsTo(ResumePath).size(), expected.size() + 1);

        // A success puts the series back to its start.
        m_server->route("POST", ResumePath, [this](const HttpRequest&) { return ok(resumeData()); });
        fire(m_session->retryTimer());
        QVERIFY(signedIn());
        QVERIFY(!m_session->retryTimer().isActive());
        QCOMPARE(m_session->retryDelayMs(), 2000);
        // A connection closed without an answer counts as unreachable just like the 503, and the
        // wait is back at 2000 after the success.
        m_server->route("POST", ResumePath, HttpResponse::dropped());
        m_session->refresh();
        QTRY_VERIFY(m_session->retryTimer().isActive());
        QCOMPARE(m_session->retryTimer().interval(), 2000);
        QCOMPARE(m_session->statusText(), ConnectionText);
    }

    // A renewal spends the stored refresh token, stores the new pair and then reads the profile
    // with the new access token.
    void renewTimerRenewsAndRotates()
    {
        signInNow();
        const StoredSession before = loadStoredSession(m_path);
        fire(m_session->renewTimer());
        QVERIFY(m_session->isBusy());
        QVERIFY(signedIn());
        const HttpRequest resume = m_server->requestsTo(ResumePath).first();
        // The refresh token in the body is the credential here; the access token may have expired,
        // so it is not sent.
        QVERIFY(!resume.headers.contains("authorization"));
        QCOMPARE(QJsonDocument::fromJson(resume.body).object().value("refresh_token").toString().toUtf8(),
                 before.refreshToken);
        const StoredSession after = loadStoredSession(m_path);
        QCOMPARE(after.userId, 7);
        QVERIFY(after.token != before.token);
        QVERIFY(after.refreshToken != before.refreshToken);
        QCOMPARE(m_server->requestsTo(MePath).last().headers.value("authorization"), "Bearer " + after.token);
    }

    void periodicRenewalRunsOnItsOwn()
    {
        // The timings are the renewal interval, cut to 100 ms, followed by the first and the
        // longest retry wait at their usual values.
        m_session = std::make_unique<Session>(nullptr, m_path, m_server->baseUrl(), 10000, m_flow,
                                              SessionTimings { 100, 2000, 60000 });
        signInNow();
        // A renewal takes two requests, the resume and the profile, so four more requests cover
        // two renewals without a call from the test.
        QVERIFY(m_server->waitForRequests(m_server->requests().size() + 4));
        QVERIFY(m_server->requestsTo(ResumePath).size() >= 2);
    }

    // A call refused with 401 is not reported at once. The session renews first, repeats the call
    // once with the new token, and hands over the result of that second try.
    void gatewayUnauthorizedRenewsOnceEachTime()
    {
        signInNow();
        m_server->route("GET", GatewayPath, refused(401));
        // Held so that the second refused call arrives while the renewal is still running.
        m_server->route("POST", ResumePath, held(ok(resumeData())));
        int callbacks = 0;
        auto callback = [&](const QByteArray&, int, const QString&) { ++callbacks; };
        m_session->request(gatewayRequest(), this, callback);
        QVERIFY(m_server->waitForRequests(m_server->requests().size() + 1));
        QTRY_VERIFY(m_session->isBusy());
        // A second rejection while the renewal runs is ignored.
        m_session->request(gatewayRequest(), this, callback);
        QTRY_COMPARE(m_server->requestsTo(GatewayPath).size(), 2);
        // Leaves time for an unwanted second renewal to show up before the count is checked.
        QTest::qWait(100);
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 1);
        m_server->releaseHeld();
        QVERIFY(signedIn());

        // Both went out once more under the new token; refused again, they are called back, and ask for no
        // renewal of their own.
        QTRY_COMPARE(callbacks, 2);
        // Two calls, each sent once with the old token and once with the new one. Only one renewal
        // served them both.
        QCOMPARE(m_server->requestsTo(GatewayPath).size(), 4);
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 1);

        // After the accepted profile, the next rejection is a new renewal.
        m_server->route("POST", ResumePath, [this](const HttpRequest&) { return ok(resumeData()); });
        m_session->request(gatewayRequest(), this, callback);
        QTRY_COMPARE(m_server->requestsTo(ResumePath).size(), 2);
        QVERIFY(signedIn());
        QTRY_COMPARE(callbacks, 3);
        QTest::qWait(100);
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 2);
        // The third call adds its own two tries to the four before it.
        QCOMPARE(m_server->requestsTo(GatewayPath).size(), 6);
    }

    // The refused call starts a renewal, and the resume itself succeeds. When the profile read
    // with the brand-new token is refused too, another renewal would not help, so the session
    // ends.
    void secondUnauthorizedBeforeTheProfileSignsOut()
    {
        signInNow();
        m_server->route("POST", RpcPath, refused(401));
        m_server->route("GET", MePath, refused(401));
        RpcOutcome outcome;
        m_session->rpc({ { "action", "list-tasks" } }, this, collect(&outcome));
        QTRY_VERIFY(!m_session->hasToken());
        // Exactly one resume: the second 401 must not start another.
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 1);
        QCOMPARE(m_session->statusText(), UnauthorizedText);
        QVERIFY(!m_session->isSignedIn());
        QVERIFY(!QFileInfo::exists(m_path));
    }

    void profileUnauthorizedGetsOneResume()
    {
        // A 401 to the profile read (not caused by a rejected call) gets one resume; its profile then signs in.
        signInNow();
        int profileReads = 0;
        // Set after the sign-in, so the counter starts with the read that belongs to refresh():
        // the first is refused, the next accepted.
        m_server->route("GET", MePath, [&](const HttpRequest&) {
            return ++profileReads == 1 ? refused(401) : ok(m_profile);
        });
        m_session->refresh();
        // The first resume is the one refresh() asked for, the second the answer to the refused
        // profile read.
        QTRY_COMPARE(m_server->requestsTo(ResumePath).size(), 2);
        QVERIFY(signedIn());
        QCOMPARE(profileReads, 2);
    }

    void unauthorizedResumeSignsOut()
    {
        signInNow();
        // Read before the refusal, because the sign-out removes the file.
        const QByteArray refresh = loadStoredSession(m_path).refreshToken;
        m_server->route("POST", ResumePath, refused(401));
        m_session->refresh();
        QTRY_VERIFY(!m_session->hasToken());
        QCOMPARE(m_session->statusText(), UnauthorizedText);
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 1);
        QVERIFY(!QFileInfo::exists(m_path));
        // The sign-out still tells the service to forget the refresh token, although the resume
        // with it has just been refused.
        QTRY_COMPARE(m_server->requestsTo(ForgetPath).size(), 1);
        const QJsonObject forget = QJsonDocument::fromJson(m_server->requestsTo(ForgetPath).first().body).object();
        QCOMPARE(forget.value("refresh_token").toString().toUtf8(), refresh);
    }

    // A 403 is final, unlike the 429 in the next test: the token is dropped and the periodic
    // renewal stops.
    void forbiddenRenewalSignsOut()
    {
        signInNow();
        m_server->route("POST", ResumePath, refused(403));
        m_session->refresh();
        QTRY_VERIFY(!m_session->hasToken());
        QCOMPARE(m_session->statusText(), ForbiddenText);
        QVERIFY(!m_session->renewTimer().isActive());
    }

    void rateLimitedRenewalRetries()
    {
        signInNow();
        // Too many requests is a passing state, so the session keeps its token and profile and
        // only waits for the next attempt.
        m_server->route("POST", ResumePath, refused(429));
        m_session->refresh();
        QTRY_VERIFY(m_session->retryTimer().isActive());
        QCOMPARE(m_session->statusText(), TooManyText);
        QVERIFY(m_session->isSignedIn());
        QVERIFY(m_session->hasToken());
    }

    // With a refresh token the session resumes and sends no access token. Without one it can only
    // renew the stored access token, which then has to go along as the authorization.
    void restoreChoosesResumeOrRenew_data()
    {
        QTest::addColumn<QByteArray>("refresh");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("authorization");
        QTest::newRow("with refresh token") << QByteArray(43, 's') << ResumePath << QByteArray();
        QTest::newRow("without") << QByteArray() << RenewPath << QByteArray("Bearer stored-token");
    }

    void restoreChoosesResumeOrRenew()
    {
        QFETCH(QByteArray, refresh);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, authorization);
        QVERIFY(saveStoredSession(m_path, { "stored-token", 7, refresh }));
        m_session->restore();
        // Both hold as soon as restore() returns: the stored token counts as present before the
        // service has confirmed it.
        QVERIFY(m_session->isBusy());
        QVERIFY(m_session->hasToken());
        QVERIFY(signedIn());
        const HttpRequest first = m_server->requests().first();
        // The test makes no sign-in of its own, so the first recorded request is the one that
        // restore() chose.
        QCOMPARE(first.path, path);
        QCOMPARE(first.headers.value("authorization"), authorization);
        if (refresh.isEmpty()) {
            // A renewed token without a refresh token is remembered first, which brings one.
            QCOMPARE(m_server->requests().at(1).path, RememberPath);
            // The renewal's reply was the first to issue a token, tok-1; remembering it then
            // brings tok-2 and the refresh token.
            QCOMPARE(m_server->requests().at(1).headers.value("authorization"), "Bearer tok-1");
        } else {
            QCOMPARE(QJsonDocument::fromJson(first.body).object().value("refresh_token").toString().toUtf8(), refresh);
        }
        // Both ways end with a full refresh token on disk, so the next restore takes the resume
        // path.
        QCOMPARE(loadStoredSession(m_path).refreshToken.size(), 43);
    }

    void restoreWithNothingStoredDoesNothing()
    {
        QSignalSpy changed(m_session.get(), &Session::changed);
        m_session->restore();
        // The second case: a file that exists but cannot be unsealed. It is treated like a missing
        // file, without an error text or a change signal.
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a sealed session");
        file.close();
        m_session->restore();
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(!m_session->hasToken());
    }

    void restoreWhileBusyOrSignedInDoesNothing()
    {
        signInNow();
        const int sent = m_server->requests().size();
        // A valid file for user 9 takes the place of the real one, so a restore that ran by
        // mistake would be visible in the user id and in the requests.
        QVERIFY(saveStoredSession(m_path, { "other-token", 9, QByteArray(43, 'z') }));
        m_session->restore();
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), sent);
        QCOMPARE(m_session->userId(), 7);

        m_session->signOut();
        m_server->route("POST", LoginPath, held(ok(loginData())));
        m_session->signIn("designer", "secret");
        // Written after signIn() has started, because starting a sign-in removes the stored file.
        QVERIFY(saveStoredSession(m_path, { "other-token", 9, QByteArray(43, 'z') }));
        m_session->restore();
        QTest::qWait(50);
        QVERIFY(m_server->requestsTo(ResumePath).isEmpty());
        QVERIFY(!m_session->hasToken());
    }

    void unreachableRestoreWaitsToRetryWithTheToken()
    {
        QVERIFY(saveStoredSession(m_path, { "stored-token", 7, QByteArray(43, 's') }));
        m_server->route("POST", ResumePath, HttpResponse::dropped());
        m_session->restore();
        // The restore failed on the connection, not on the credentials. The token stays in memory
        // and on disk for the next attempt, but without an accepted profile the session is not
        // signed in.
        QTRY_VERIFY(m_session->retryTimer().isActive());
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_session->hasToken());
        QVERIFY(!m_session->isSignedIn());
        QCOMPARE(m_session->statusText(), ConnectionText);
        QCOMPARE(loadStoredSession(m_path).token, QByteArray("stored-token"));
    }

    // Cancelling stops the request, not the stored session: the token and the file stay, and no
    // retry is planned.
    void cancelKeepsARestoredToken()
    {
        QVERIFY(saveStoredSession(m_path, { "stored-token", 7, QByteArray(43, 's') }));
        m_server->route("POST", ResumePath, held(ok(resumeData())));
        m_session->restore();
        QVERIFY(m_server->waitForRequests(1));
        QSignalSpy changed(m_session.get(), &Session::changed);
        m_session->cancel();
        QCOMPARE(changed.count(), 1);
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_session->hasToken());
        QVERIFY(!m_session->retryTimer().isActive());
        // Lets the server answer after the cancel, to show that a late reply neither signs in nor
        // goes on to the profile.
        m_server->releaseHeld();
        QTest::qWait(100);
        QVERIFY(!m_session->isSignedIn());  // the aborted reply reports nothing
        QVERIFY(m_server->requestsTo(MePath).isEmpty());
        QVERIFY(QFileInfo::exists(m_path));
    }

    void signOutSendsOneForgetAndClearsEverything()
    {
        signInNow();
        // Read before the sign-out, which deletes the file.
        const QByteArray refresh = loadStoredSession(m_path).refreshToken;
        QSignalSpy changed(m_session.get(), &Session::changed);
        m_session->signOut();
        // All the clearing is announced by one signal, so a listener does not see a half-cleared
        // state.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!m_session->isSignedIn());
        QVERIFY(!m_session->hasToken());
        QCOMPARE(m_session->profile(), Profile());
        QVERIFY(!m_session->renewTimer().isActive());
        QVERIFY(!QFileInfo::exists(m_path));
        QVERIFY(m_session->statusText().isEmpty());
        QTRY_COMPARE(m_server->requestsTo(ForgetPath).size(), 1);
        const HttpRequest forget = m_server->requestsTo(ForgetPath).first();
        // The refresh token in the body says which session to end; no access token goes with it.
        QVERIFY(!forget.headers.contains("authorization"));
        QCOMPARE(QJsonDocument::fromJson(forget.body).object().value("refresh_token").toString().toUtf8(), refresh);

        // Signed out already: no refresh token, nothing to forget.
        m_session->signOut();
        QTest::qWait(100);
        QCOMPARE(m_server->requestsTo(ForgetPath).size(), 1);
    }

    void signOutCancelsPendingCalls()
    {
        signInNow();
        m_server->route("POST", RpcPath, held(ok({})));
        RpcOutcome outcome;
        m_session->rpc({ { "action", "list-tasks" } }, this, collect(&outcome));
        // Waits until the call is at the server, so the sign-out meets a request that is really
        // pending.
        QVERIFY(m_server->waitForRequests(m_server->requests().size() + 1));
        m_session->signOut();
        m_server->releaseHeld();
        QTest::qWait(100);
        // A call cancelled by a sign-out is dropped without a callback, not answered with an
        // error.
        QCOMPARE(outcome.calls, 0);
    }

    void storedFileThatCannotBeRemovedStopsBothSignIns()
    {
        // A folder in the file's place cannot be removed as a file (the tests run as root, so modes would not do).
        QVERIFY(QDir().mkpath(m_path + "/held"));
        // Removing the old file comes before the first request. If it fails, the sign-in does not
        // start, so a stale session of another account cannot stay behind on disk.
        m_session->signIn("designer", "secret");
        QCOMPARE(m_session->statusText(), RemoveFailedText);
        QVERIFY(!m_session->isBusy());
        m_session->startWechatSignIn();
        QCOMPARE(m_session->statusText(), RemoveFailedText);
        QVERIFY(!m_session->isBusy());
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
    }

    void storedFileThatCannotBeWrittenKeepsTheSession()
    {
        m_server->route("POST", LoginPath, held(ok(loginData())));
        m_session->signIn("designer", "secret");
        QVERIFY(m_server->waitForRequests(1));
        QVERIFY(QDir().mkpath(m_path + "/held"));  // appears once the sign-in has started
        m_server->releaseHeld();
        QTRY_VERIFY(m_session->isSignedIn());
        // Saving is not a condition for being signed in: the session works until the program ends,
        // and the status text says that it will not be remembered.
        QCOMPARE(m_session->statusText(), SaveFailedText);
        QVERIFY(m_session->hasToken());
    }

    void displayProfileNickname()
    {
        signInNow();
        QJsonObject user = profileJson();
        // This name comes before the nickname in the order of choice, and its spaces are trimmed
        // off.
        user["wechat_nickname"] = "  微信昵称  ";
        m_server->route("GET", DisplayPath, ok({ { "user", user } }));
        m_session->requestDisplayProfile();
        QTRY_COMPARE(m_session->profile().displayName, QStringLiteral("微信昵称"));

        // Asked again after every accepted profile; another user's answer changes nothing.
        user["id"] = 8;
        user["wechat_nickname"] = "别人";
        m_server->route("GET", DisplayPath, ok({ { "user", user } }));
        m_session->refresh();
        QVERIFY(signedIn());
        // The first request was the test's own; the second followed by itself once the refreshed
        // profile was accepted.
        QTRY_COMPARE(m_server->requestsTo(DisplayPath).size(), 2);
        QTest::qWait(50);
        // The refresh put back the name from the main profile, and the answer for user 8 did not
        // replace it.
        QCOMPARE(m_session->profile().displayName, QStringLiteral("设计师"));
    }

    void displayProfileUnauthorizedRenews()
    {
        signInNow();
        m_server->route("GET", DisplayPath, refused(401));
        m_session->requestDisplayProfile();
        QTRY_COMPARE(m_server->requestsTo(ResumePath).size(), 1);
        QVERIFY(signedIn());
        // Asked once more after the renewed profile; refused again, it is not renewed again (no endless loop).
        QTRY_COMPARE(m_server->requestsTo(DisplayPath).size(), 2);
        QTest::qWait(300);
        // The sequence was: display request refused, one resume, display request repeated and
        // refused again, stop. That makes one resume and two display requests.
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 1);
        QCOMPARE(m_server->requestsTo(DisplayPath).size(), 2);
        QVERIFY(signedIn());

        // Asked for again later, it may renew once more.
        m_session->requestDisplayProfile();
        QTRY_COMPARE(m_server->requestsTo(ResumePath).size(), 2);
        // The new request starts the same sequence over, which adds one resume and two display
        // requests to the counts above.
        QTRY_COMPARE(m_server->requestsTo(DisplayPath).size(), 4);
        QTest::qWait(300);
        QCOMPARE(m_server->requestsTo(ResumePath).size(), 2);
    }

    void wechatChain()
    {
        // Puts the received state into the address, so it travels the way it would with the real
        // sign-in page.
        m_server->route("GET", WechatUrlPath, [](const HttpRequest& request) {
            return ok({ { "auth_url", "https://open.weixin.qq.com/connect/qrconnect?state="
                                          + request.query.queryItemValue("state") } });
        });
        m_server->route("POST", WechatCallbackPath, [this](const HttpRequest&) { return ok(loginData()); });
        QSignalSpy changed(m_session.get(), &Session::changed);
        m_session->startWechatSignIn();
        QVERIFY(m_session->isBusy());
        QCOMPARE(m_session->wechatStatus(), QStringLiteral("正在准备微信二维码…"));
        QTRY_COMPARE(m_flow->starts.size(), 1);
        const QString state = m_flow->starts.first().second;
        // The session makes the state itself: a fixed prefix and 32 lower-case hex digits. The
        // same value must appear in the first request, in the flow and in the callback.
        QVERIFY(QRegularExpression("^zv_[0-9a-f]{32}$").match(state).hasMatch());
        QCOMPARE(m_server->requestsTo(WechatUrlPath).first().query.queryItemValue("state"), state);

        QImage qr(8, 8, QImage::Format_RGB32);
        qr.fill(Qt::black);
        // A signal emitted in the same thread runs its slots directly, so the session's new state
        // can be checked on the next line.
        emit m_flow->imageReady(qr);
        QCOMPARE(m_session->wechatImage(), qr);
        emit m_flow->statusChanged(QStringLiteral("请用微信扫码"));
        QCOMPARE(m_session->wechatStatus(), QStringLiteral("请用微信扫码"));

        emit m_flow->authorized(QStringLiteral("the-code"));
        QVERIFY(m_session->wechatImage().isNull());
        QCOMPARE(m_session->wechatStatus(), QStringLiteral("微信已确认，正在登录…"));
        // A repeated signal while the login is under way must not send the code a second time; the
        // count of one callback below depends on it.
        emit m_flow->authorized(QStringLiteral("again"));
        QVERIFY(signedIn());
        const QList<HttpRequest> callbacks = m_server->requestsTo(WechatCallbackPath);
        QCOMPARE(callbacks.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(callbacks.first().body).object(),
                 QJsonObject({ { "code", "the-code" }, { "state", state } }));

        // Signed in: a new WeChat sign-in does nothing.
        const int sent = m_server->requests().size();
        m_session->startWechatSignIn();
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), sent);
    }

    void wechatCancelAndFailure()
    {
        m_server->route("GET", WechatUrlPath, ok({ { "auth_url", "https://open.weixin.qq.com/connect/qrconnect" } }));
        m_session->startWechatSignIn();
        QTRY_COMPARE(m_flow->starts.size(), 1);
        m_session->cancel();
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_session->wechatStatus().isEmpty());
        // The flow may still report after a cancel. The session must ignore it, or a sign-in the
        // user gave up would go through.
        emit m_flow->authorized(QStringLiteral("late"));
        QTest::qWait(50);
        QVERIFY(m_server->requestsTo(WechatCallbackPath).isEmpty());

        // The session is free again after the cancel, and the flow is started a second time.
        m_session->startWechatSignIn();
        QTRY_COMPARE(m_flow->starts.size(), 2);
        emit m_flow->failed(QStringLiteral("二维码已过期"));
        // The flow's own text becomes the status text, and the WeChat status is cleared so that no
        // old hint stays beside it.
        QVERIFY(!m_session->isBusy());
        QCOMPARE(m_session->statusText(), QStringLiteral("二维码已过期"));
        QVERIFY(m_session->wechatStatus().isEmpty());
    }

private:
    // Each call uses up a token number. A route with a lambda does so per request, while
    // ok(loginData()) passed as a fixed reply does so when the route is set.
    QJsonObject loginData()
    {
        QJsonValue id = m_loginUserIdText.isEmpty() ? QJsonValue(m_loginUserId) : QJsonValue(m_loginUserIdText);
        return { { "token", QStringLiteral("tok-%1").arg(++m_tokenCounter) }, { "user", QJsonObject { { "id", id } } } };
    }

    // Pads the number on the left to the required 43 characters: 1 becomes 42 times r followed by
    // 1. Each number gives a different token, so rotation can be seen.
    QByteArray refreshToken(int n) const { return QByteArray::number(n).rightJustified(43, 'r'); }

    // Serves both the remember and the resume route. It shares the token counter with loginData(),
    // so no two replies in a test carry the same access token.
    QJsonObject resumeData()
    {
        return { { "token", QStringLiteral("tok-%1").arg(++m_tokenCounter) },
                 { "refresh_token", QString::fromLatin1(refreshToken(++m_refreshCounter)) },
                 { "user_id", m_loginUserId } };
    }

    // Routes for the replies that carry tokens or the profile are lambdas, so every request gets
    // fresh tokens and the current value of m_profile. A test changes single routes afterwards.
    void scriptHappyPath()
    {
        m_loginUserIdText.clear();
        m_server->route("POST", LoginPath, [this](const HttpRequest&) { return ok(loginData()); });
        m_server->route("POST", RememberPath, [this](const HttpRequest&) { return ok(resumeData()); });
        m_server->route("POST", ResumePath, [this](const HttpRequest&) { return ok(resumeData()); });
        // Answers like a login, without a refresh token, which is why a session restored this way
        // has to be remembered again.
        m_server->route("POST", RenewPath, [this](const HttpRequest&) { return ok(loginData()); });
        m_server->route("GET", MePath, [this](const HttpRequest&) { return ok(m_profile); });
        m_server->route("POST", ForgetPath, ok({}));
        m_server->route("GET", DisplayPath, [this](const HttpRequest&) { return ok({ { "user", m_profile } }); });
    }

    // Works on its own copy, so the response passed in stays unheld.
    static HttpResponse held(HttpResponse response)
    {
        response.hold = true;
        return response;
    }

    // Sets only the path; the tests route it as a GET.
    static WebsiteRequest gatewayRequest()
    {
        WebsiteRequest request;
        request.path = QString::fromLatin1(GatewayPath);
        return request;
    }

    // The callback writes through the pointer, so the outcome must outlive the call or the session
    // that could still answer it.
    static RpcCallback collect(RpcOutcome* outcome)
    {
        return [outcome](const QJsonObject& data, const QString& error) {
            ++outcome->calls;
            outcome->data = data;
            outcome->error = error;
        };
    }

    // Runs what a timer's time-out would run, without waiting for it.
    static void fire(const QTimer& timer)
    {
        // The time-out signal of QTimer is private and cannot be emitted from outside, but it can
        // be invoked by name. The direct connection runs the slots before this returns, so callers
        // can check the result at once. The cast is needed because the session gives out its
        // timers as const.
        QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer*>(&timer), "timeout", Qt::DirectConnection));
    }

    // Waits for both conditions, since the session stays signed in during a renewal and only the
    // end of busy shows that it is through. It returns a bool so that QVERIFY in the test itself
    // ends that test on failure.
    bool signedIn()
    {
        return QTest::qWaitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }, zoravi::test::HangGuardMs);
    }

    // With the normal routes this leaves access token tok-2 and refresh token 1 in use, which the
    // tests after it count from.
    void signInNow()
    {
        m_session->signIn("designer", "secret");
        QVERIFY(signedIn());
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    QString m_path;
    std::unique_ptr<LoopbackHttpServer> m_server;
    ScriptedFlow* m_flow = nullptr;
    std::unique_ptr<Session> m_session;
    QJsonObject m_profile;
    qint64 m_loginUserId = 7;
    // When not empty, loginData() sends this text as the user id in place of the number.
    QString m_loginUserIdText;
    int m_tokenCounter = 0;
    int m_refreshCounter = 0;
};

ZORAVI_TEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
