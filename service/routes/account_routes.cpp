/*
 * Registers the sign-in, token and desktop session routes and turns their requests into calls on
 * Accounts. Password sign-in is the one deferred route: login() bounds the load and sends the hash
 * check to a thread pool, and finish() answers later from the service's thread. The other routes
 * return their answer directly, some of them wrapped by authenticated(), which passes on the grant
 * of the bearer token. The WeChat routes cover the link and the check of its state, and end in an
 * error answer where a code would have to be exchanged.
 */
#include "service/routes/account_routes.h"

#include "service/routes/api_reply.h"
#include "service/http/client_address.h"
#include "service/base/credentials.h"
#include "service/routes/service_context.h"
#include "service/http/request_fields.h"
#include "service/base/service_text.h"
#include "service/base/when_finished.h"

#include <QHash>
#include "service/http/http_router.h"
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

constexpr qsizetype MaxAccountBody = 16 * 1024;
constexpr qsizetype MaxLoginChars = 128;
constexpr qsizetype MaxPasswordChars = 1024;
constexpr qsizetype MaxTokenChars = 512;

const char* const BadRequestText = "请求格式错误";
// Sent alike for an unknown name, a wrong password and an account that vanished during the check,
// so the answer does not tell which names exist.
const char* const WrongCredentialsText = "账号或密码错误";
const char* const DisabledText = "账号已停用";
const char* const SignInRequiredText = "登录已失效，请重新登录";
const char* const RefreshInvalidText = "本机登录已失效，请重新登录";
const char* const StoreFailedText = "服务暂时不可用，请稍后重试";
const char* const BusyText = "登录请求过多，请稍后重试";

RouteResponse badRequest()
{
    return fail(Status::BadRequest, text(BadRequestText));
}

RouteResponse unauthorized(const char* detail = SignInRequiredText)
{
    return fail(Status::Unauthorized, text(detail));
}

// Hash of a password nobody has, so that an unknown account name costs the same time as a known one.
const QString& decoyHash(const ScryptCost& cost)
{
    // Computed once, by the first check that needs it; other checking threads that need it
    // meanwhile wait. The cost of that first call stays in force, whatever later calls pass.
    static const QString hash = hashPassword(QStringLiteral("decoy password that matches no account"), cost);
    return hash;
}

// Password sign-in. The slow hash runs on threads of its own and the answer is written from the service's thread
// once it is done, through the responder of the request, which the front keeps suspended meanwhile; a client that
// left by then gets nothing written. Sign-ins waiting for a check are bounded in all and per address, and repeated
// failures are refused before any hashing, so guessing cannot keep the checking threads busy.
class SignIns : public QObject {
public:
    explicit SignIns(const ServiceContext& context)
        : QObject(context.context)
        , m_context(context)
    {
        m_checks.setMaxThreadCount(context.config.signInThreadCount());
    }

    ~SignIns() override { m_checks.waitForDone(); }

    // The tests run from cheap to dear: body, places in flight, store lookup, attempt limit, and
    // only then the hash. Each refusal returns before the counters go up, so no place has to be
    // given back.
    void login(const RouteRequest& request, const DeferredPtr& reply)
    {
        const auto body = jsonBody(request, MaxAccountBody);
        const auto username = body ? stringField(*body, "username", MaxLoginChars) : std::nullopt;
        const auto password = body ? stringField(*body, "password", MaxPasswordChars) : std::nullopt;
        if (!username || !password || username->trimmed().isEmpty() || password->isEmpty()) {
            reply->fail(Status::BadRequest, text(BadRequestText));
            return;
        }

        const ServiceConfig& config = m_context.config;
        const QString address = clientAddress(request.remoteAddress(), request.value("X-Real-IP"), config.trustedProxies);
        // Comes before beginLoginAttempt(), so being turned away for load does not open an
        // attempt. With two places per address, a third sign-in from one address gets 429 while
        // other addresses still get through until signInsInFlight is reached. value() is used
        // because operator[] would leave an entry for the address.
        if (m_inFlight >= config.signInsInFlight || m_inFlightFrom.value(address) >= config.signInsInFlightPerAddress) {
            reply->fail(Status::TooManyRequests, text(BusyText), { { "Retry-After", "1" } });
            return;
        }
        Accounts& accounts = m_context.accounts;
        const std::optional<UserRecord> user = accounts.findByLogin(*username);
        // A found account is tracked by its id, so any spellings that lead to the same account
        // share one subject; an unknown name is tracked by its text. The prefixes keep the two
        // apart: account 7 becomes user:7, while an unknown login of 7 becomes name:7.
        const LoginSubjects subjects = LoginSubjects::of(
            user ? QStringLiteral("user:%1").arg(user->id) : QStringLiteral("name:") + *username, address);
        // A positive result is the number of seconds to wait. Otherwise the attempt is open and
        // has to be closed by finishLoginAttempt(), which finish() calls ahead of all its returns.
        if (const qint64 wait = accounts.beginLoginAttempt(subjects); wait > 0) {
            reply->fail(Status::TooManyRequests, QStringLiteral("尝试次数过多，请 %1 秒后再试").arg(wait),
                        { { "Retry-After", QByteArray::number(wait) } });
            return;
        }

        // Plain integers are enough, as both counters change only here and in the completion
        // handler, on the service's thread. They go up before the task is handed over, so tasks
        // still queued in the pool hold their places too.
        ++m_inFlight;
        ++m_inFlightFrom[address];
        const QString stored = user ? user->passwordHash : QString();
        const qint64 userId = user ? user->id : 0;
        whenFinished(QtConcurrent::run(&m_checks,
                                       [password = *password, stored, cost = config.passwordCost,
                                        hook = config.beforePasswordCheck] {
                                           yieldToTheLoop();
                                           if (hook)
                                               hook();
                                           return verifyPassword(password, stored.isEmpty() ? decoyHash(cost) : stored);
                                       }),
                     this, [this, reply, subjects, address, userId](bool matches) {
                         // Removing the entry at zero keeps the table to addresses with a check
                         // under way, instead of one entry for each address ever seen.
                         if (--m_inFlightFrom[address] <= 0)
                             m_inFlightFrom.remove(address);
                         --m_inFlight;
                         finish(reply, subjects, userId, matches);
                     });
    }

private:
    // Hashing threads run a few steps nicer than the service's loop, so that a burst of sign-ins does not hold up the
    // cheap routes; on Linux the nice value belongs to each thread. Without other load they still hash at full
    // speed.
    static void yieldToTheLoop()
    {
        // The initializer runs once in each pool thread, at its first check. Repeating it per
        // check would add 5 each time until the thread sat at 19.
        thread_local const bool lowered = [] {
            const id_t thread = id_t(gettid());
            // getpriority() may return -1 as a valid nice value, so only errno tells an error from
            // a result. From 0 the thread goes to 5, and from 16 to 19, as 21 is capped. If a call
            // fails, the check runs at the old priority.
            errno = 0;
            const int current = getpriority(PRIO_PROCESS, thread);
            return errno == 0 && setpriority(PRIO_PROCESS, thread, qMin(current + 5, 19)) == 0;
        }();
        Q_UNUSED(lowered);
    }

    // A failure counts even when the client has gone, so that closing connections early does not hide guesses.
    void finish(const DeferredPtr& reply, const LoginSubjects& subjects, qint64 userId, bool matches)
    {
        Accounts& accounts = m_context.accounts;
        // Recorded before any return below. A disabled account with the right password therefore
        // counts as a success here, though it gets 403 further down.
        accounts.finishLoginAttempt(subjects, matches && userId != 0);
        if (!matches || userId == 0) {
            reply->fail(Status::Unauthorized, text(WrongCredentialsText));
            return;
        }
        // Tested before the token is issued, so that none is made for a client that cannot receive
        // it.
        if (!reply->connected())
            return;
        // Read again: the account may have been disabled while its password was checked.
        const std::optional<UserRecord> user = accounts.user(userId);
        if (!user) {
            reply->fail(Status::Unauthorized, text(WrongCredentialsText));
            return;
        }
        // Reached only after the password matched, so only someone who knows it learns that the
        // account is disabled.
        if (user->disabled) {
            reply->fail(Status::Forbidden, text(DisabledText));
            return;
        }
        const QByteArray token = accounts.issueAccessToken(user->id);
        if (token.isEmpty()) {
            reply->fail(Status::ServiceUnavailable, text(StoreFailedText));
            return;
        }
        reply->json(QJsonObject { { "success", true },
                                  { "data", QJsonObject { { "token", QString::fromLatin1(token) },
                                                          { "user", user->profileJson() } } } });
    }

    ServiceContext m_context;
    QThreadPool m_checks;
    int m_inFlight = 0;
    QHash<QString, int> m_inFlightFrom;
};

RouteResponse wechatLoginUrl(const ServiceContext& context, const RouteRequest& request)
{
    static const QRegularExpression statePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{32,128}")));
    const QString state = request.query().queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    if (!statePattern.match(state).hasMatch())
        return badRequest();
    if (context.config.wechatAppId.isEmpty())
        return fail(Status::ServiceUnavailable, QStringLiteral("本服务未配置微信登录"));
    if (!context.accounts.rememberWechatState(state))
        return fail(Status::ServiceUnavailable, text(StoreFailedText));

    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(context.config.wechatQrHost);
    url.setPath(QStringLiteral("/connect/qrconnect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("appid"), context.config.wechatAppId);
    // Encoded by hand because QUrlQuery leaves : and / in a value as they are; they go out as %3A
    // and %2F, so the whole callback address stays one parameter.
    query.addQueryItem(QStringLiteral("redirect_uri"),
                       QString::fromLatin1(QUrl::toPercentEncoding(context.config.effectivePublicUrl()
                                                                   + QStringLiteral("/login/wechat/callback"))));
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("snsapi_login"));
    query.addQueryItem(QStringLiteral("state"), state);
    url.setQuery(query);
    url.setFragment(QStringLiteral("wechat_redirect"));
    return ok({ { "auth_url", url.toString(QUrl::FullyEncoded) } });
}

RouteResponse wechatCallback(const ServiceContext& context, const RouteRequest& request)
{
    const auto body = jsonBody(request, MaxAccountBody);
    const auto code = body ? stringField(*body, "code", 256) : std::nullopt;
    const auto state = body ? stringField(*body, "state", 128) : std::nullopt;
    if (!code || !state || code->isEmpty() || state->isEmpty())
        return badRequest();
    // An invalid state gets 400 here and a valid one still gets 503 below, so no request signs
    // anyone in through this route.
    if (!context.accounts.takeWechatState(*state))
        return fail(Status::BadRequest, QStringLiteral("微信登录状态无效或已过期"));
    // Turning the code into a WeChat identity needs the platform's app secret and its servers.
    return fail(Status::ServiceUnavailable, QStringLiteral("本地开发服务无法向微信换取登录身份，请使用密码登录"));
}

// Runs handler with the user of the request's bearer token, or answers 401.
template <typename Handler>
auto authenticated(const ServiceContext& context, Handler handler)
{
    // context and handler are captured by value because the router calls this after
    // authenticated() has returned. Both returns must have the same type, so a handler has to
    // return RouteResponse itself and not something that converts to it.
    return [context, handler](const RouteRequest& request) {
        const std::optional<AccessGrant> grant = context.authenticate(request);
        if (!grant)
            return unauthorized();
        return handler(*grant, request);
    };
}

}  // namespace

void addAccountRoutes(const ServiceContext& context)
{
    HttpRouter& server = context.server;
    Accounts& accounts = context.accounts;

    // Owned by context.context, its QObject parent; the route keeps a plain pointer, so no sign-in
    // may be routed once that parent is gone.
    auto* signIns = new SignIns(context);
    server.route("/api/auth/login", Method::Post, [signIns](const RouteRequest& request, RouteResponder&& r) {
        signIns->login(request, std::make_shared<DeferredReply>(std::move(r)));
    });

    server.route("/api/auth/wechat/login", Method::Get,
                 [context](const RouteRequest& request) { return wechatLoginUrl(context, request); });

    server.route("/api/auth/wechat/callback", Method::Post,
                 [context](const RouteRequest& request) { return wechatCallback(context, request); });

    server.route("/api/auth/me", Method::Get,
                 authenticated(context, [&accounts](const AccessGrant& grant, const RouteRequest&) {
                     const std::optional<UserRecord> user = accounts.user(grant.userId);
                     return user ? ok(user->profileJson()) : unauthorized();
                 }));

    server.route("/api/auth/profile", Method::Get,
                 authenticated(context, [&accounts](const AccessGrant& grant, const RouteRequest&) {
                     const std::optional<UserRecord> user = accounts.user(grant.userId);
                     return user ? ok({ { "user", user->profileJson() } }) : unauthorized();
                 }));

    // Not wrapped by authenticated(), which would answer 401 before renewAgain() could be tried
    // for a token that was just replaced. A token that is neither valid nor lately renewed gets
    // 401; a valid one that cannot be renewed gets 503, so the client is not told to sign in again
    // over a store failure.
    server.route("/api/auth/refresh", Method::Post, [context, &accounts](const RouteRequest& request) {
        if (!jsonBody(request, MaxAccountBody, true))
            return badRequest();
        const QByteArray bearer = bearerToken(request.value("Authorization"));
        const std::optional<AccessGrant> grant = context.authenticate(request);
        // A token this route renewed a moment ago: its answer may have been lost.
        const std::optional<TokenGrant> renewed = grant ? accounts.renewAccessToken(*grant, bearer)
                                                        : accounts.renewAgain(bearer);
        if (!grant && !renewed)
            return unauthorized();
        const std::optional<UserRecord> user = renewed ? accounts.user(renewed->userId) : std::nullopt;
        if (!renewed || !user)
            return fail(Status::ServiceUnavailable, text(StoreFailedText));
        return ok({ { "token", QString::fromLatin1(renewed->accessToken) }, { "user", user->profileJson() } });
    });

    server.route("/api/desktop-security/session", Method::Post,
                 authenticated(context, [&accounts](const AccessGrant& grant, const RouteRequest& request) {
                     if (!jsonBody(request, MaxAccountBody, true))
                         return badRequest();
                     const QByteArray bearer = bearerToken(request.value("Authorization"));
                     const std::optional<TokenGrant> session = accounts.createDesktopSession(grant, bearer);
                     if (!session)
                         return fail(Status::ServiceUnavailable, text(StoreFailedText));
                     return ok({ { "token", QString::fromLatin1(session->accessToken) },
                                 { "refresh_token", QString::fromLatin1(session->refreshToken) },
                                 { "user_id", session->userId } });
                 }));

    server.route("/api/desktop-security/session/refresh", Method::Post,
                 [&accounts](const RouteRequest& request) {
                     const auto body = jsonBody(request, MaxAccountBody);
                     const auto refresh = body ? stringField(*body, "refresh_token", MaxTokenChars) : std::nullopt;
                     if (!refresh)
                         return badRequest();
                     // The refresh token is the only credential read here, so the route does not
                     // depend on a valid access token. The answer carries a refresh token too, in
                     // the same shape as the session route.
                     const std::optional<TokenGrant> resumed = accounts.resumeDesktopSession(refresh->toUtf8());
                     if (!resumed)
                         return unauthorized(RefreshInvalidText);
                     return ok({ { "token", QString::fromLatin1(resumed->accessToken) },
                                 { "refresh_token", QString::fromLatin1(resumed->refreshToken) },
                                 { "user_id", resumed->userId } });
                 });

    server.route("/api/desktop-security/session/logout", Method::Post,
                 [&accounts](const RouteRequest& request) {
                     const auto body = jsonBody(request, MaxAccountBody);
                     const auto refresh = body ? stringField(*body, "refresh_token", MaxTokenChars) : std::nullopt;
                     if (!refresh)
                         return badRequest();
                     // The answer does not depend on whether a session was found, so the client
                     // gets the same reply when it repeats a logout.
                     accounts.logoutDesktopSession(refresh->toUtf8());
                     return ok();
                 });
}

}  // namespace zoravi::service
