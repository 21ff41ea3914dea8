/*
 * Sends allow-listed web requests with a bearer token and hands each answer to its caller's
 * callback. request() checks and prepares a call, send() puts it on the network, and finish()
 * either delivers the answer, sends the call again, or parks it after a 401. One shared Pending
 * record carries the call through all its sends, held in m_inFlight while a reply runs and in
 * m_waitingForToken while it waits. After unauthorized() is emitted, parked calls stay there until
 * resendUnauthorized() brings a token, their context goes away, or abortAll() drops them.
 */
#include "account/website_service.h"

#include "account/reply_detail.h"
#include "account/service_url.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace zoravi::account {
namespace {

const char* const RefusedText = "以图搜图请求无效或请求过多";
const char* const TooLargeText = "返回内容过大";
const char* const UnavailableText = "网站服务暂时不可用（%1），请稍后重试";
const char* const PollLostText = "网络连接异常，暂时无法读取完整搜索结果；已保留当前图片";

// The one path that takes an upload: admits() refuses a multipart request to any other.
const QString SearchesPath = QStringLiteral("/api/material-library/searches");
constexpr qint64 ReadBufferBytes = 65536;

// Every pattern must match the whole path, query included: \A and \z, because "$" also matches before a final
// line feed.
QRegularExpression whole(const char* pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

bool matchesWhole(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

// Matched against path and query together, so a changed parameter order or an extra parameter is
// refused. For a search, "wait" may be 2 or 20 and must follow a 64-digit "after"; wait=5 fails.
// The hex digits must be lower case.
struct Patterns {
    QRegularExpression searchRequestRead = whole("/api/material-library/search-requests/[0-9a-f]{32}");
    QRegularExpression profileDelete = whole("/api/desktop-images/profiles/[a-f0-9]{32}");
    QRegularExpression cloudRead = whole("/api/desktop-images/(jobs(/[a-f0-9]{32})?|profiles)");
    QRegularExpression cloudPost = whole(
        "/api/desktop-images/(jobs(/[a-f0-9]{32}/(submit|cancel|upload-ticket|download-tickets))?"
        "|profiles/[a-f0-9]{32}/remark)");
    QRegularExpression libraryRead = whole(
        "/api/(material-library/metadata/status|material-library/searches/[0-9a-f]{32}"
        "(\\?after=[0-9a-f]{64}&wait=(2|20)|/previews/[0-9a-f]{64}\\?size=(small|large))?"
        "|original-downloads/[0-9a-f]{32})");
    QRegularExpression libraryPost = whole(
        "/api/(material-library/(tag-searches|metadata/(index|pause)"
        "|searches(/[0-9a-f]{32}/(downloads|sources)/[0-9a-f]{64})?)|original-downloads(/[0-9a-f]{32}/cancel)?)");
    // Chooses the request kind, not what is admitted. The query is optional, so a plain read of a
    // search counts as a poll too and gets the same limits and resend.
    QRegularExpression searchPoll = whole("/api/material-library/searches/[0-9a-f]{32}(\\?after=[0-9a-f]{64}&wait=(2|20))?");
    QRegularExpression clientRequestId = whole("[0-9a-f]{32}");
};

// Compiled on first use and kept for the life of the process.
const Patterns& patterns()
{
    static const Patterns compiled;
    return compiled;
}

// Search-request reads and the library patterns skip the "plain" test, but admits() has already
// tied the upload fields to a POST on SearchesPath. A DELETE must have an empty body because
// send() passes none on.
bool onAllowList(const WebsiteRequest& r)
{
    const Patterns& p = patterns();
    const bool plain = !r.multipart && r.searchMode.isEmpty();
    if (r.method == "GET") {
        return matchesWhole(p.searchRequestRead, r.path) || (plain && matchesWhole(p.cloudRead, r.path))
            || matchesWhole(p.libraryRead, r.path);
    }
    if (r.method == "POST")
        return (plain && matchesWhole(p.cloudPost, r.path)) || matchesWhole(p.libraryPost, r.path);
    if (r.method == "DELETE")
        return plain && r.body.isEmpty() && matchesWhole(p.profileDelete, r.path);
    return false;
}

// The content type goes into a header line; a line break in it would add headers of the caller's choosing.
bool isHeaderSafe(const QString& value)
{
    // Only printable ASCII passes, so the toLatin1() calls in send() lose nothing. An empty value
    // passes as well.
    return std::all_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

// Returns 0 when no HTTP status arrived, for example after a failed connection; finish() relies on
// that to tell a lost connection from an answer.
int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

}  // namespace

// State of one call across all its sends. reply, buffer and ownManager belong to the current send,
// while the two flags limit repeats: resend for a lost poll, sentAfterUnauthorized for a 401.
// context is a QPointer, so it turns null when the caller is destroyed, and the callback is then
// skipped.
struct WebsiteService::Pending {
    QNetworkReply* reply = nullptr;
    QByteArray token;
    bool sentAfterUnauthorized = false;
    QByteArray buffer;
    QPointer<QObject> context;
    QNetworkRequest prepared;
    WebsiteRequest request;
    Kind kind = Kind::Ordinary;
    bool resend = false;
    QPointer<QNetworkAccessManager> ownManager;
    WebsiteCallback callback;
};

WebsiteService::WebsiteService(QObject* parent, QUrl baseUrl, WebsiteTimeLimits limits)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_baseUrl(std::move(baseUrl))
    , m_limits(limits)
{
    setDeadlineStarter({});
}

// An empty starter restores the default. Its timer is a child of the reply, so it is deleted with
// the reply and cannot fire for one that is gone.
void WebsiteService::setDeadlineStarter(DeadlineStarter starter)
{
    if (!starter) {
        starter = [](QNetworkReply* reply, int deadlineMs) {
            auto* deadline = new QTimer(reply);
            deadline->setSingleShot(true);
            connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
            deadline->start(deadlineMs);
        };
    }
    m_startDeadline = std::move(starter);
}

WebsiteService::~WebsiteService()
{
    abortAll();
}

// Decides before anything is sent. A search mode or client request id is accepted only on an
// upload, and an upload only as an image POST to SearchesPath. Calls parked for a new token count
// towards MaxInFlight just like running ones, so waiting cannot raise the limit.
bool WebsiteService::admits(const WebsiteRequest& r, const QObject* context) const
{
    if (!context)
        return false;
    if (!r.searchMode.isEmpty()
        && (!r.multipart || (r.searchMode != QLatin1String("ultra") && r.searchMode != QLatin1String("pro"))))
        return false;
    if (r.multipart
        && (r.method != "POST" || r.path != SearchesPath || !r.contentType.startsWith(QLatin1String("image/"))))
        return false;
    if (!r.clientRequestId.isEmpty()
        && (!r.multipart || r.clientRequestId.size() != 32 || !matchesWhole(patterns().clientRequestId, r.clientRequestId)))
        return false;
    return isHeaderSafe(r.contentType) && onAllowList(r) && isAllowedBaseUrl(m_baseUrl) && r.body.size() <= MaxBodyBytes
        && m_inFlight.size() + m_waitingForToken.size() < MaxInFlight;
}

void WebsiteService::request(const QByteArray& token, WebsiteRequest request, QObject* context,
                             WebsiteCallback callback)
{
    // A refusal runs the callback before request() returns, with status 0, so callers must be
    // ready for it at once.
    if (!admits(request, context)) {
        callback({}, 0, QString::fromUtf8(RefusedText));
        return;
    }

    auto pending = std::make_shared<Pending>();
    pending->context = context;
    pending->callback = std::move(callback);
    if (request.multipart)
        pending->kind = Kind::Upload;
    else if (request.method == "GET" && matchesWhole(patterns().searchPoll, request.path))
        pending->kind = Kind::SearchPoll;
    else if (request.method == "GET" && matchesWhole(patterns().searchRequestRead, request.path))
        pending->kind = Kind::SearchRequestRead;

    // Remembered apart from the call's own token, so that finish() can tell whether a 401 concerns
    // a token that has since been replaced.
    m_latestToken = token;
    pending->token = token;
    QNetworkRequest prepared(m_baseUrl.resolved(QUrl(request.path, QUrl::TolerantMode)));
    prepared.setRawHeader("Authorization", "Bearer " + token);
    prepared.setRawHeader("Cache-Control", "no-store");
    if (pending->kind == Kind::SearchPoll)
        prepared.setRawHeader("X-Material-Fields", "shared-v1");
    // A redirect would carry the bearer token to an address nobody checked.
    prepared.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    pending->prepared = prepared;
    pending->request = std::move(request);
    send(pending);
}

WebsiteTimeLimit WebsiteService::limitFor(Kind kind) const
{
    switch (kind) {
    case Kind::SearchPoll: return m_limits.searchPoll;
    case Kind::SearchRequestRead: return m_limits.searchRequestRead;
    case Kind::Upload: return m_limits.upload;
    case Kind::Ordinary: break;
    }
    return m_limits.ordinary;
}

// Used for the first send and for each repeat. It works on a copy of the prepared request, so
// changes made for one send do not leak into the next, and every send gets a new reply, an empty
// buffer and its full time limits.
void WebsiteService::send(const std::shared_ptr<Pending>& pending)
{
    const WebsiteTimeLimit limit = limitFor(pending->kind);
    const WebsiteRequest& r = pending->request;
    QNetworkRequest request = pending->prepared;
    // The transfer timeout ends a connection on which nothing moves; the deadline started further
    // down also ends one that keeps trickling data.
    request.setTransferTimeout(limit.transferMs);

    // Search-request reads, uploads and a resent poll go over a connection of their own, so a stalled shared
    // connection cannot hold them; HTTP/2 would multiplex them onto one again.
    QNetworkAccessManager* manager = m_manager;
    if (pending->kind == Kind::SearchRequestRead || pending->kind == Kind::Upload || pending->resend) {
        manager = new QNetworkAccessManager(this);
        pending->ownManager = manager;
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    if (pending->resend) {
        // The resend reads the search as it stands, without "after" and "wait".
        QUrl url = request.url();
        url.setQuery(QString());
        request.setUrl(url);
    }

    QNetworkReply* reply = nullptr;
    if (pending->kind == Kind::Upload) {
        auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QByteArrayLiteral("form-data; name=\"file\"; filename=\"query.img\""));
        file.setHeader(QNetworkRequest::ContentTypeHeader, r.contentType.toLatin1());
        file.setBody(r.body);
        form->append(file);
        if (!r.searchMode.isEmpty()) {
            QHttpPart mode;
            mode.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArrayLiteral("form-data; name=\"search_mode\""));
            mode.setBody(r.searchMode.toUtf8());
            form->append(mode);
        }
        if (!r.clientRequestId.isEmpty()) {
            QHttpPart id;
            id.setHeader(QNetworkRequest::ContentDispositionHeader,
                         QByteArrayLiteral("form-data; name=\"client_request_id\""));
            id.setBody(r.clientRequestId.toUtf8());
            form->append(id);
        }
        reply = manager->post(request, form);
        // The form must live as long as the reply reads from it, so the reply becomes its parent
        // and deletes it.
        form->setParent(reply);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, r.contentType.toLatin1());
        if (r.method == "DELETE")
            reply = manager->deleteResource(request);
        else if (r.method == "GET")
            reply = manager->get(request);
        else
            reply = manager->post(request, r.body);
    }

    pending->reply = reply;
    pending->buffer.clear();
    // Limits what Qt holds unread, so a large answer waits on the network until the readyRead
    // handler below takes it and counts it against the cap.
    reply->setReadBufferSize(ReadBufferBytes);
    m_inFlight.insert(reply, pending);
    // Destroying the caller aborts the reply. finish() still runs and cleans up, but finds context
    // null and calls nothing.
    if (pending->context)
        connect(pending->context, &QObject::destroyed, reply, &QNetworkReply::abort);
    // At most one byte past the cap is taken: it tells an oversize answer, and the reply ends there.
    connect(reply, &QNetworkReply::readyRead, this, [reply, pending] {
        pending->buffer.append(reply->read(MaxReplyBytes + 1 - pending->buffer.size()));
        if (pending->buffer.size() > MaxReplyBytes)
            reply->abort();
    });
    m_startDeadline(reply, limit.deadlineMs);
    connect(reply, &QNetworkReply::finished, this, [this, pending] { finish(pending); });
}

// Cleans up the reply first, then picks one outcome: a poll resend, a repeat with a new token, or
// the callback. The record leaves m_inFlight at the start, so an abortAll() called from the
// callback no longer touches this reply.
void WebsiteService::finish(const std::shared_ptr<Pending>& pending)
{
    QNetworkReply* reply = pending->reply;
    m_inFlight.remove(reply);
    // An aborted reply is closed already: nothing is left to read from it.
    if (reply->isOpen() && pending->buffer.size() <= MaxReplyBytes)
        pending->buffer.append(reply->read(MaxReplyBytes + 1 - pending->buffer.size()));
    const int status = httpStatus(reply);
    const QNetworkReply::NetworkError networkError = reply->error();
    const bool tooLarge = pending->buffer.size() > MaxReplyBytes;

    QString error;
    if (tooLarge) {
        error = QString::fromUtf8(TooLargeText);
    } else if (networkError != QNetworkReply::NoError || status < 200 || status > 299) {
        error = failureText(pending->buffer, QString::fromUtf8(UnavailableText).arg(status));
    }
    // Status 0 means no answer came, and 200 with a network error means the answer broke off
    // midway. A 503 is a real answer and is not resent, nor is an oversize body, which would only
    // be too large again.
    const bool resendable = networkError != QNetworkReply::NoError
        && networkError != QNetworkReply::SslHandshakeFailedError
        && networkError != QNetworkReply::ProxyAuthenticationRequiredError && (status == 0 || status == 200)
        && !tooLarge;

    reply->deleteLater();
    if (QNetworkAccessManager* own = pending->ownManager.data())
        own->deleteLater();
    pending->ownManager.clear();

    // A poll is repeated once per token. If the repeat fails as well, resend is already set and
    // the error goes on to the caller.
    if (pending->kind == Kind::SearchPoll && !pending->resend && resendable && pending->context) {
        pending->resend = true;
        send(pending);
        return;
    }
    if (pending->kind == Kind::SearchPoll && !error.isEmpty() && status == 0)
        error = QString::fromUtf8(PollLostText);
    // Only the first 401 is handled here; a second one, after a new token was used, reaches the
    // callback as an ordinary failure. Clearing resend lets a poll go out with its "after" and
    // "wait" again.
    if (status == 401 && !pending->sentAfterUnauthorized) {
        pending->sentAfterUnauthorized = true;
        pending->resend = false;
        // For example, two calls leave with token A and the first 401 leads to token B. When the
        // second 401 arrives, B differs from A, so the call is sent again without asking for
        // another renewal.
        if (m_latestToken != pending->token) {
            // A renewal ended while this request was on its way: the new token is here already.
            if (pending->context)
                sendWithToken(pending, m_latestToken);
            return;
        }
        // Parked before the signal is emitted, so a listener that calls resendUnauthorized()
        // straight away finds this call in the list.
        if (pending->context) {
            m_waitingForToken.append(pending);
            // A caller that gives up meanwhile frees its place at once, not only at the next renewal.
            connect(pending->context, &QObject::destroyed, this, [this, waiting = pending.get()] {
                m_waitingForToken.removeIf([waiting](const std::shared_ptr<Pending>& p) { return p.get() == waiting; });
            });
        }
        emit unauthorized();
        return;
    }
    // With an error the body is empty even if bytes arrived, while the status stays as received:
    // an oversize answer can give status 200 together with an error text.
    if (pending->context)
        pending->callback(error.isEmpty() ? std::exchange(pending->buffer, {}) : QByteArray(), status, error);
}

void WebsiteService::sendWithToken(const std::shared_ptr<Pending>& pending, const QByteArray& token)
{
    pending->token = token;
    pending->prepared.setRawHeader("Authorization", "Bearer " + token);
    send(pending);
}

// The list is emptied before sending, so a call parked again meanwhile joins a new list and does
// not disturb this loop. Calls whose caller is gone are dropped.
void WebsiteService::resendUnauthorized(const QByteArray& token)
{
    m_latestToken = token;
    const QList<std::shared_ptr<Pending>> waiting = std::exchange(m_waitingForToken, {});
    for (const std::shared_ptr<Pending>& pending : waiting) {
        if (pending->context)
            sendWithToken(pending, token);
    }
}

// Drops every call without running its callback. Disconnecting comes before abort(), because
// abort() emits finished() and would otherwise lead into finish(), which could deliver an error or
// send the call again. With finish() cut off, the reply and any manager of its own must be
// released here.
void WebsiteService::abortAll()
{
    m_waitingForToken.clear();
    const QHash<QNetworkReply*, std::shared_ptr<Pending>> pendings = std::exchange(m_inFlight, {});
    for (const std::shared_ptr<Pending>& pending : pendings) {
        pending->reply->disconnect(this);
        pending->reply->abort();
        pending->reply->deleteLater();
        if (QNetworkAccessManager* own = pending->ownManager.data())
            own->deleteLater();
    }
}

}  // namespace zoravi::account

#include "moc_website_service.cpp"
