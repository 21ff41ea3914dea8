/*
 * Sends each account operation as a tagged HTTP request and turns the answer into data or a text
 * to show. The request calls differ only in tag, path, token and body; they go through send(),
 * which drops the previous request, checks the base URL and starts the transfer with a capped
 * buffer. When the reply ends, finish() hands it to readClientReply(), and completed() carries the
 * result out under the same tag. m_generation ties these steps together: abort() raises it, and a
 * reply that comes back with an older number is discarded.
 */
#include "account/client.h"

#include "account/capped_reply.h"
#include "account/reply_detail.h"
#include "account/reply_envelope.h"
#include "account/service_url.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <memory>

namespace zoravi::account {
namespace {

const char* const InvalidBaseUrlText = "账号服务地址无效。";
const char* const SignedInElsewhereText = "账号已在其他设备登录，当前登录已退出，请重新登录。";
const char* const UnauthorizedText = "账号或密码错误，或登录已失效，请重新登录。";
const char* const ForbiddenText = "账号暂时无法使用，请到KorvexAI官网确认账号状态和微信绑定。";
const char* const TooManyText = "操作太频繁，请稍后重试。";
const char* const SignInConnectionText = "连接KorvexAI失败，请检查网络后重试。";
const char* const NotOfferedText = "KorvexAI暂不提供此项服务，请换用其他方式。";
const char* const SignedInElsewherePrefix = "账号已在其他设备登录";

// A 401's "detail" only chooses between the two 401 texts.
QString fallbackText(int status, const QJsonObject& reply)
{
    switch (status) {
    case 401:
        return reply.value(QLatin1String("detail")).toString().startsWith(QString::fromUtf8(SignedInElsewherePrefix))
            ? QString::fromUtf8(SignedInElsewhereText)
            : QString::fromUtf8(UnauthorizedText);
    case 403:
        return QString::fromUtf8(ForbiddenText);
    case 429:
        return QString::fromUtf8(TooManyText);
    case 404:
    case 501:
        return QString::fromUtf8(NotOfferedText);
    // Also covers status 0, when no HTTP answer arrived, and codes such as 400 or 500 that have no
    // text of their own.
    default:
        return QString::fromUtf8(SignInConnectionText);
    }
}

// A server error that says why is shown as it says it, so that a service that does not offer something is not
// taken for one that cannot be reached.
QString errorText(int status, const QJsonObject& reply, const QByteArray& body)
{
    // A 501 thus brings NotOfferedText as its fallback and a 503 SignInConnectionText; below 500
    // the text is one of the fixed ones.
    if (status >= 500)
        return failureText(body, fallbackText(status, reply));
    return fallbackText(status, reply);
}

}  // namespace

Client::Client(QObject* parent, QUrl baseUrl, int timeoutMs)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_baseUrl(std::move(baseUrl))
    , m_timeoutMs(timeoutMs)
{
}

void Client::login(const QString& username, const QString& password)
{
    send(QStringLiteral("login"), QStringLiteral("/api/auth/login"), {},
         QJsonObject { { "username", username }, { "password", password } });
}

void Client::wechatUrl(const QString& state)
{
    // send() parses the path as a URL again, so the state must be percent-encoded: a raw '#' in it
    // would start a fragment and cut the query short.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("state"), state);
    send(QStringLiteral("wechat-url"),
         QStringLiteral("/api/auth/wechat/login?") + query.toString(QUrl::FullyEncoded), {}, std::nullopt);
}

void Client::wechatLogin(const QString& code, const QString& state)
{
    send(QStringLiteral("login"), QStringLiteral("/api/auth/wechat/callback"), {},
         QJsonObject { { "code", code }, { "state", state } });
}

void Client::remember(const QByteArray& token)
{
    // The empty object makes this a POST with the body {}; std::nullopt, as in profile(), would
    // make it a GET.
    send(QStringLiteral("remember"), QStringLiteral("/api/desktop-security/session"), token, QJsonObject {});
}

void Client::resume(const QByteArray& refreshToken)
{
    send(QStringLiteral("resume"), QStringLiteral("/api/desktop-security/session/refresh"), {},
         QJsonObject { { "refresh_token", QString::fromUtf8(refreshToken) } });
}

void Client::renew(const QByteArray& token)
{
    send(QStringLiteral("renew"), QStringLiteral("/api/auth/refresh"), token, QJsonObject {});
}

void Client::profile(const QByteArray& token)
{
    send(QStringLiteral("profile"), QStringLiteral("/api/auth/me"), token, std::nullopt);
}

void Client::displayProfile(const QByteArray& token)
{
    send(QStringLiteral("display-profile"), QStringLiteral("/api/auth/profile"), token, std::nullopt);
}

void Client::forget(const QByteArray& refreshToken)
{
    send(QStringLiteral("forget"), QStringLiteral("/api/desktop-security/session/logout"), {},
         QJsonObject { { "refresh_token", QString::fromUtf8(refreshToken) } });
}

void Client::abort()
{
    // Raised before reply->abort(), which can emit finished and so run finish() before it returns;
    // that call must already see the newer number to stay silent.
    ++m_generation;
    if (QNetworkReply* reply = m_reply.data()) {
        m_reply.clear();
        reply->abort();
    }
}

void Client::send(const QString& tag, const QString& path, const QByteArray& token,
                  const std::optional<QJsonObject>& body)
{
    abort();
    // Read after abort() has raised it, so the number belongs to this request alone: from 4,
    // abort() makes 5, this reply carries 5, and the next send() or abort() makes 6.
    const quint64 generation = m_generation;
    if (!isAllowedBaseUrl(m_baseUrl)) {
        // Emitted before send() returns, so a caller must be ready for completed() before it makes
        // the call.
        emit completed(tag, 0, {}, QString::fromUtf8(InvalidBaseUrlText));
        return;
    }

    QNetworkRequest request(m_baseUrl.resolved(QUrl(path)));
    // A redirect would carry the request (and its token) to an address nobody checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply* reply = body ? m_manager->post(request, QJsonDocument(*body).toJson(QJsonDocument::Compact))
                                : m_manager->get(request);
    m_reply = reply;
    const auto buffer = captureCappedReply(reply, MaxReplyBytes, m_timeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, tag, generation, buffer] { finish(reply, tag, generation, *buffer); });
}

void Client::finish(QNetworkReply* reply, const QString& tag, quint64 generation, const QByteArray& received)
{
    // Scheduled before the generation check so that dropped replies are freed too, and deferred
    // because the reply is still emitting its signal.
    reply->deleteLater();
    if (generation != m_generation)
        return;
    if (m_reply == reply)
        m_reply.clear();

    // Bytes still unread at the end are fetched up to one past the cap: with 262100 gathered, at
    // most 45 more, enough to tell an oversize answer.
    QByteArray buffer = received;
    // A reply aborted by its timer or cap is closed; what it brought is in the buffer already.
    if (buffer.size() <= MaxReplyBytes && reply->isOpen())
        buffer.append(reply->read(MaxReplyBytes + 1 - buffer.size()));
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const ClientReply outcome = readClientReply(statusAttribute.isValid() ? statusAttribute.toInt() : 0,
                                                reply->error() == QNetworkReply::NoError,
                                                reply->rawHeader("Content-Type"), buffer);
    emit completed(tag, outcome.status, outcome.data, outcome.error);
}

ClientReply readClientReply(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body)
{
    const ReplyEnvelope envelope =
        readReplyEnvelope(status, transportOk, contentType, body, Client::MaxReplyBytes, MissingData::Fails);
    if (envelope.ok)
        return { status, envelope.data, QString() };
    // An oversize body is passed on as empty, so failureText() is not given a truncated answer to
    // read.
    return { status, {}, errorText(status, envelope.object, body.size() <= Client::MaxReplyBytes ? body : QByteArray()) };
}

}  // namespace zoravi::account

#include "moc_client.cpp"
