/*
 * Owns the sign-in state (tokens, profile, busy flag and texts) and announces updates through
 * changed(). Sign-in, restore and renewal answers arrive in onClientCompleted(), which hands
 * tokens to acceptToken() and then the profile to acceptProfile(); that last step clears m_busy
 * and starts the renewal timer. Failed calls are resent, retried later or passed to fail(). A 401
 * from the gateway, transfer or heartbeat channel starts a renewal. signOut() cancels pending work
 * and also serves as the reset before a new sign-in.
 */
#include "account/session.h"

#include "account/stored_session.h"
#include "account/token_reply.h"
#include "account/wechat_flow.h"

#include <QUuid>

#include <algorithm>
#include <utility>

namespace zoravi::account {
namespace {

const char* const EmptyCredentialsText = "请输入手机号或用户名和密码。";
const char* const PreparingQrText = "正在准备微信二维码…";
const char* const WechatConfirmedText = "微信已确认，正在登录…";
const char* const BadProfileText = "账号资料校验失败，请重新登录。";
const char* const SaveFailedText = "未能保存本机登录状态，请检查磁盘和文件权限。";
const char* const RemoveFailedText = "无法清除本机登录记录，请检查文件权限后重试。";
const char* const SignInFirstText = "请先登录账号。";
// A renewal whose answer was lost (no answer at all, not a refusal) is sent again at once this many times: the
// service may have rotated the tokens already, and hands the same new ones out again for a short while.
constexpr int MaxRenewalResends = 2;

// The service answered, and what it said is that it has no WeChat sign-in (not offered, not configured).
bool wechatNotOfferedStatus(int status)
{
    return status == 404 || status == 501 || status == 503;
}

}  // namespace

// There are several Client and Service members so that aborting or filling one leaves the others
// alone. The timers are only configured here: the renewal timer starts with an accepted profile,
// the retry timer with a failure in retryLater(). A flow passed in is used as it is; otherwise a
// new one is created as a child.
Session::Session(QObject* parent, const QString& sessionPath, const QUrl& baseUrl, int timeoutMs, WechatFlow* flow,
                 SessionTimings timings)
    : QObject(parent)
    , m_client(this, baseUrl, timeoutMs)
    , m_displayProfileClient(this, baseUrl, timeoutMs)
    , m_forgetClient(this, baseUrl, timeoutMs)
    , m_transfer(this, baseUrl, timeoutMs)
    , m_diagnostics(this, baseUrl, DiagnosticsTimeoutMs)
    , m_heartbeat(this, baseUrl, timeoutMs)
    , m_gateway(this, baseUrl)
    , m_avatar(this, baseUrl)
    , m_flow(flow ? flow : new WechatFlow(this))
    , m_sessionPath(sessionFilePath(sessionPath))
    , m_timings(timings)
    , m_retryDelayMs(timings.firstRetryDelayMs)
{
    m_renewTimer.setInterval(m_timings.renewIntervalMs);
    m_retryTimer.setSingleShot(true);

    connect(&m_client, &Client::completed, this, &Session::onClientCompleted);
    connect(&m_displayProfileClient, &Client::completed, this, &Session::onDisplayProfile);
    connect(&m_transfer, &Service::unauthorized, this, &Session::onUnauthorized);
    connect(&m_heartbeat, &Service::unauthorized, this, &Session::onUnauthorized);
    connect(&m_gateway, &WebsiteService::unauthorized, this, &Session::onUnauthorized);
    connect(&m_renewTimer, &QTimer::timeout, this, &Session::refresh);
    connect(&m_retryTimer, &QTimer::timeout, this, &Session::refresh);
    // A late avatar after a sign-out must not wake the listeners of a signed-out session.
    connect(&m_avatar, &AvatarLoader::changed, this, [this] {
        if (isSignedIn())
            emit changed();
    });

    connect(m_flow, &WechatFlow::imageReady, this, [this](const QImage& image) {
        m_wechatImage = image;
        emit changed();
    });
    connect(m_flow, &WechatFlow::statusChanged, this, [this](const QString& status) {
        m_wechatStatus = status;
        emit changed();
    });
    connect(m_flow, &WechatFlow::failed, this, [this](const QString& error) { fail(error, false); });
    connect(m_flow, &WechatFlow::authorized, this, &Session::onWechatAuthorized);
}

Session::~Session()
{
    // A flow handed in by the caller may outlive us; it must not call into a dead session.
    m_flow->disconnect(this);
}

void Session::signIn(const QString& account, const QString& password)
{
    if (m_busy)
        return;
    const QString name = account.trimmed();
    if (name.isEmpty() || password.isEmpty()) {
        fail(QString::fromUtf8(EmptyCredentialsText), false);
        return;
    }
    signOut();
    // signOut() leaves m_statusText empty unless the stored record could not be removed; the
    // attempt then ends here with that message showing.
    if (!m_statusText.isEmpty())
        return;
    m_busy = true;
    emit changed();
    m_client.login(name, password);
}

void Session::startWechatSignIn()
{
    if (isSignedIn())
        return;
    // Unlike signIn(), this goes ahead while busy: signOut() aborts the running attempt, so a new
    // code can replace an old one.
    signOut();
    if (!m_statusText.isEmpty())
        return;
    m_busy = true;
    m_wechatState = QStringLiteral("zv_") + QUuid::createUuid().toString(QUuid::Id128);
    m_wechatStatus = QString::fromUtf8(PreparingQrText);
    emit changed();
    m_client.wechatUrl(m_wechatState);
}

void Session::cancel()
{
    if (!m_busy || isSignedIn())
        return;
    if (!hasToken()) {
        signOut();
        return;
    }
    // A renewal of a restored token: keep the token so that a later retry or restore can still use it.
    m_client.abort();
    m_retryTimer.stop();
    m_busy = false;
    emit changed();
}

void Session::requestDisplayProfile()
{
    if (!isSignedIn())
        return;
    // Stays true after a success, because acceptProfile() replaces the whole profile on each
    // renewal and must ask for the display name again. Clearing m_displayProfileRenewed allows
    // this request one renewal on a 401.
    m_wantDisplayProfile = true;
    m_displayProfileRenewed = false;
    m_displayProfileClient.displayProfile(m_token);
}

void Session::request(const WebsiteRequest& request, QObject* context, WebsiteCallback callback)
{
    if (!isSignedIn()) {
        callback({}, 0, QString::fromUtf8(SignInFirstText));
        return;
    }
    m_gateway.request(m_token, request, context, std::move(callback));
}

void Session::rpc(const QJsonObject& body, QObject* context, RpcCallback callback)
{
    if (!isSignedIn()) {
        callback({}, QString::fromUtf8(SignInFirstText));
        return;
    }
    const QJsonValue action = body.value(QLatin1String("action"));
    // Each channel counts its own calls in flight, so a burst of transfers cannot use up the
    // places of heartbeats or diagnostics.
    Service& channel = action == QJsonValue(QStringLiteral("diagnostics-report")) ? m_diagnostics
        : action == QJsonValue(QStringLiteral("heartbeat"))                        ? m_heartbeat
                                                                                   : m_transfer;
    channel.call(m_token, body, context, std::move(callback));
}

void Session::refresh()
{
    if (m_busy || !hasToken())
        return;
    startRenewal();
}

void Session::startRenewal()
{
    m_retryTimer.stop();
    m_renewalResends = 0;
    m_busy = true;
    m_statusText.clear();
    emit changed();
    if (!m_refreshToken.isEmpty())
        m_client.resume(m_refreshToken);
    else
        m_client.renew(m_token);
}

void Session::restore()
{
    if (m_busy || isSignedIn())
        return;
    const StoredSession stored = loadStoredSession(m_sessionPath);
    // Loading tokens does not sign in yet: the renewal must first bring a profile whose id equals
    // m_tokenUserId.
    m_token = stored.token;
    m_tokenUserId = stored.userId;
    m_refreshToken = stored.refreshToken;
    if (hasToken())
        refresh();
}

void Session::signOut()
{
    // Sent while the token is still known, and through a client of its own, because
    // m_client.abort() below would cancel it.
    if (!m_refreshToken.isEmpty())
        m_forgetClient.forget(m_refreshToken);

    m_retryTimer.stop();
    m_renewingAfterUnauthorized = false;
    m_retryDelayMs = m_timings.firstRetryDelayMs;

    m_diagnostics.abortAll();
    m_gateway.abortAll();
    m_transfer.abortAll();
    m_heartbeat.abortAll();

    m_displayProfileClient.abort();
    m_wantDisplayProfile = false;
    m_client.abort();

    m_flow->stop();
    m_renewTimer.stop();

    m_token.clear();
    m_tokenUserId = 0;
    m_refreshToken.clear();
    m_profile = Profile();
    m_avatar.clear();

    m_wechatImage = QImage();
    m_wechatState.clear();
    m_wechatStatus.clear();
    m_busy = false;

    if (removeStoredSession(m_sessionPath))
        m_statusText.clear();
    else
        m_statusText = QString::fromUtf8(RemoveFailedText);
    // Emitted last, when everything is cleared, because listeners read the session from their
    // slots.
    emit changed();
}

void Session::onClientCompleted(const QString& tag, int status, const QJsonObject& data, const QString& error)
{
    if (!error.isEmpty()) {
        const bool renewal = tag == QLatin1String("resume") || tag == QLatin1String("renew");
        // m_busy stays true during the resends. With a limit of 2 a renewal is sent up to three
        // times in a row; if the third also gets no answer, the token is kept and retryLater()
        // takes over.
        if (renewal && status == 0 && m_renewalResends < MaxRenewalResends) {
            ++m_renewalResends;
            if (tag == QLatin1String("resume"))
                m_client.resume(m_refreshToken);
            else
                m_client.renew(m_token);
            return;
        }
        // A 401 on a call such as profile is answered by one renewal through the refresh token.
        // m_busy must drop first, or refresh() would return at once. The flag makes a second 401
        // before the next accepted profile end in fail(), so the two cannot loop; a refused resume
        // goes there directly.
        if (status == 401 && tag != QLatin1String("resume") && !m_refreshToken.isEmpty()
            && !m_renewingAfterUnauthorized) {
            m_busy = false;
            m_renewingAfterUnauthorized = true;
            refresh();
        } else if (tag == QLatin1String("wechat-url") && wechatNotOfferedStatus(status)) {
            // Nothing went wrong: the QR page says why it has no code, and the status text stays empty.
            m_wechatOffered = false;
            fail(QString(), false, error);
        } else if (status == 401 || status == 403) {
            fail(error, true);
        } else if (hasToken()) {
            retryLater(error);
        } else {
            fail(error, false);
        }
        return;
    }

    if (tag == QLatin1String("wechat-url")) {
        m_wechatOffered = true;
        m_flow->start(QUrl(data.value(QLatin1String("auth_url")).toString()), m_wechatState);
    } else if (tag == QLatin1String("profile")) {
        acceptProfile(data);
    } else {
        acceptToken(tag, data);
    }
}

void Session::acceptToken(const QString& tag, const QJsonObject& data)
{
    const TokenReply reply = readTokenReply(tag, data, m_tokenUserId);
    if (!reply.error.isEmpty()) {
        fail(reply.error, true);
        return;
    }
    m_tokenUserId = reply.userId;
    if (!reply.refreshToken.isEmpty())
        m_refreshToken = reply.refreshToken;
    m_token = reply.token;
    // Saved before the profile is fetched: if the program ends in between, the disk holds the new
    // tokens rather than the replaced ones.
    persist();
    // Requests the service refused with 401 under the old token go out again, once, under this one.
    m_gateway.resendUnauthorized(m_token);

    // m_busy stays set, since the sign-in is complete only in acceptProfile(). Without a refresh
    // token remember() goes first, and its reply comes back to this method.
    if (!m_refreshToken.isEmpty())
        m_client.profile(m_token);
    else
        m_client.remember(m_token);
}

void Session::acceptProfile(const QJsonObject& data)
{
    const std::optional<Profile> profile = profileFromJson(data, m_tokenUserId);
    if (!profile) {
        fail(QString::fromUtf8(BadProfileText), true);
        return;
    }
    m_profile = *profile;
    m_busy = false;
    // Cleared before persist(), which writes its failure text into the same field.
    m_statusText.clear();
    persist();

    m_retryTimer.stop();
    // Besides signOut(), only an accepted profile ends a series of failures; new tokens alone
    // reset neither the 401 flag nor the grown retry delay.
    m_renewingAfterUnauthorized = false;
    m_retryDelayMs = m_timings.firstRetryDelayMs;
    m_renewTimer.start(m_timings.renewIntervalMs);
    emit changed();
    // A listener may have signed out meanwhile: no avatar for a signed-out session.
    if (isSignedIn())
        m_avatar.load(m_profile.avatarUrl);

    if (m_wantDisplayProfile && isSignedIn())
        m_displayProfileClient.displayProfile(m_token);
}

void Session::onDisplayProfile(const QString&, int status, const QJsonObject& data, const QString& error)
{
    if (!isSignedIn())
        return;
    if (error.isEmpty()) {
        m_displayProfileRenewed = false;
        const QJsonObject user = data.value(QLatin1String("user")).toObject();
        // A reply for another account must not rename this one. accountId() reads the id, so a
        // text id matches a numeric one.
        if (accountId(user.value(QLatin1String("id"))) != m_profile.id)
            return;
        const QString nickname = user.value(QLatin1String("wechat_nickname")).toString().trimmed();
        if (nickname.isEmpty())
            return;
        m_profile.displayName = nickname.left(MaxDisplayNameChars);
        emit changed();
        return;
    }
    // A 401 while busy needs no action here: if the running renewal succeeds, acceptProfile() asks
    // again, as m_wantDisplayProfile is still set.
    if (status == 401 && !m_busy && hasToken()) {
        // exchange() returns the old value: the first 401 gets false and starts a renewal, a
        // second one gets true and ends the attempts.
        if (std::exchange(m_displayProfileRenewed, true)) {
            m_wantDisplayProfile = false;
            return;
        }
        m_renewingAfterUnauthorized = true;
        refresh();
    }
}

void Session::onWechatAuthorized(const QString& code)
{
    if (!m_busy || m_wechatState.isEmpty())
        return;
    // Taken out so that the state serves one login; a repeated authorized signal finds it empty
    // and returns above.
    const QString state = std::exchange(m_wechatState, QString());
    m_wechatImage = QImage();
    m_wechatStatus = QString::fromUtf8(WechatConfirmedText);
    emit changed();
    m_client.wechatLogin(code, state);
}

void Session::onUnauthorized()
{
    // Several requests refused together cause one renewal: the first sets m_busy in
    // startRenewal(), and the rest return here.
    if (m_busy || !hasToken())
        return;
    m_renewingAfterUnauthorized = true;
    startRenewal();
}

void Session::persist()
{
    if (!saveStoredSession(m_sessionPath, { m_token, m_tokenUserId, m_refreshToken }))
        m_statusText = QString::fromUtf8(SaveFailedText);
}

void Session::retryLater(const QString& error)
{
    m_busy = false;
    m_statusText = error;
    // A failure while a retry is already scheduled must neither push it back nor lengthen the series.
    if (!m_retryTimer.isActive()) {
        m_retryTimer.start(m_retryDelayMs);
        // The doubling is capped: with a first delay of 1000 ms and a maximum of 5000 ms, for
        // example, the waits are 1000, 2000, 4000 and then 5000.
        m_retryDelayMs = std::min(m_retryDelayMs * 2, m_timings.maxRetryDelayMs);
    }
    emit changed();
}

void Session::fail(const QString& message, bool signOutToo, const QString& wechatStatus)
{
    m_flow->stop();
    m_wechatImage = QImage();
    m_wechatState.clear();
    // signOut() resets both texts, so they are set after it; the other order would lose the
    // message.
    if (signOutToo)
        signOut();
    m_wechatStatus = wechatStatus;
    m_busy = false;
    m_statusText = message;
    emit changed();
}

}  // namespace zoravi::account

#include "moc_session.cpp"
