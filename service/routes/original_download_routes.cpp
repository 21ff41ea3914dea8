/*
 * Hands out the original file behind a material-search result in three steps, each leaving a row
 * in the store for the next. grant() ties a download id to a result of the user's own search,
 * create() turns it into a session with a secret token, and file() takes that token in the URL
 * instead of a login. Neither table holds a path: grantedFile() works it out again from search and
 * result on each use, so a result that has gone ends the download. state() reports or cancels a
 * session. The tables must exist before the routes are added, because every handler queries them.
 */
#include "service/routes/original_download_routes.h"

#include "service/routes/api_reply.h"
#include "service/base/credentials.h"
#include "service/routes/service_context.h"
#include "service/jobs/material_library.h"
#include "service/base/service_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include "service/http/http_router.h"
#include <QJsonDocument>
#include <QRandomGenerator>

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

constexpr qsizetype MaxDownloadJsonBytes = 4096;
// The time to turn a grant into a session: one issued at second 1000 gets expires 1600. Only
// create() enforces it; a session made in time goes on without it.
constexpr qint64 GrantLifetimeSecs = 10 * 60;
// Counted from the session's creation, not from the grant's: 86400 seconds in which the file URL
// works and the state can be asked for.
constexpr qint64 SessionLifetimeSecs = 24 * 60 * 60;
// The largest original served; material pictures are far smaller.
constexpr qint64 MaxFileBytes = qint64(4) * 1024 * 1024 * 1024;

// Times are seconds since the epoch. A session refers to its grant by download_id and keeps only
// the hash of its file token. IF NOT EXISTS makes a repeated start harmless, but it also leaves an
// existing table as it is, so a column added here does not reach a database that already has the
// table.
const QStringList Schema {
    "CREATE TABLE IF NOT EXISTS original_download_grants (download_id TEXT PRIMARY KEY, user_id BIGINT NOT NULL, "
    "search_id TEXT NOT NULL, ref TEXT NOT NULL, expires BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS original_download_sessions (session_id TEXT PRIMARY KEY, user_id BIGINT NOT NULL, "
    "download_id TEXT NOT NULL, token_hash TEXT NOT NULL, state TEXT NOT NULL, expires BIGINT NOT NULL)",
};

// Random bytes for ids and tokens. Qt's system generator draws on the operating system's
// cryptographic source, which matters because a file token works without a login. The array may
// start uninitialized since generate() fills it from begin to end.
QByteArray randomBytes(int count)
{
    QByteArray data(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    return data;
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Some answers carry a file URL with its token in it, so no cache may keep them.
RouteResponse json(const QJsonObject& object)
{
    RouteResponse response("application/json", QJsonDocument(object).toJson(QJsonDocument::Compact));
    response.setHeader("Cache-Control", "no-store");
    return response;
}

// The route handlers capture this object, so it must live as long as the router can call them;
// being a child of context.context ties its life to the service's. Nothing about a download is
// kept in memory between requests: grants and sessions live in the store.
class OriginalDownloads : public QObject {
public:
    explicit OriginalDownloads(const ServiceContext& context)
        : QObject(context.context)
        , m_context(context)
        , m_library(context.store)
    {
    }

    // Stops at the first statement that fails and copies the store's message, so error must not be
    // null.
    bool prepare(QString* error)
    {
        for (const QString& statement : Schema) {
            if (!m_context.store.exec(statement)) {
                *error = m_context.store.error();
                return false;
            }
        }
        return true;
    }

    void addRoutes();

private:
    struct Grant {
        SearchRecord search;
        QString ref;
    };

    // The three handlers that return a RouteResponse answer at once; file() gets the responder
    // itself because its answer is streamed.
    RouteResponse grant(const QString& searchId, const QString& ref, const RouteRequest& request);
    RouteResponse create(const RouteRequest& request);
    RouteResponse state(const QString& sessionId, const RouteRequest& request, bool cancel);
    void file(const QString& sessionId, const QString& token, RouteResponder&& responder);

    // The file behind a grant, empty when the grant, its search or its result is gone.
    QString grantedFile(const QString& downloadId, qint64 userId, bool unexpiredOnly);

    ServiceContext m_context;
    MaterialLibrary m_library;
};

RouteResponse OriginalDownloads::grant(const QString& searchId, const QString& ref,
                                             const RouteRequest& request)
{
    const auto user = m_context.authenticate(request);
    if (!user)
        return fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
    if (!jsonBody(request, MaxDownloadJsonBytes, true))
        return fail(Status::BadRequest, QStringLiteral("请求格式错误"));
    // The id's form is checked before the library is asked. A search of another user gets the same
    // answer as a missing one, so ids cannot be probed for existence.
    const auto search = isHexId(searchId, 32) ? m_library.search(searchId) : std::nullopt;
    if (!search || search->userId != user->userId)
        return fail(Status::NotFound, QStringLiteral("搜索任务不存在"));
    // The row supplies the name shown to the user, the path proves that there is a file to serve.
    // Both are needed, and a directory or a vanished file counts as missing.
    const auto row = isHexId(ref, 64) ? m_library.result(*search, ref) : std::nullopt;
    const auto path = row ? m_library.resultPath(*search, ref) : std::nullopt;
    if (!row || !path || !QFileInfo(*path).isFile())
        return fail(Status::NotFound, QStringLiteral("原文件不存在"));
    // Refused here so that the user learns it before a session exists; file() tests the size again
    // because the file may have changed by then.
    if (QFileInfo(*path).size() > MaxFileBytes)
        return fail(Status::PayloadTooLarge, QStringLiteral("原文件过大，暂不提供下载"));
    const QString downloadId = QString::fromLatin1(randomBytes(16).toHex());
    if (!m_context.store.exec("INSERT INTO original_download_grants (download_id, user_id, search_id, ref, expires) "
                              "VALUES (?, ?, ?, ?, ?)",
                              { downloadId, user->userId, search->id, ref, now() + GrantLifetimeSecs }))
        return fail(Status::InternalServerError, QStringLiteral("下载准备失败，请重试"));
    return json({ { "download_id", downloadId }, { "name", row->value(QLatin1String("name")).toString() } });
}

// Finds the file anew on each call: grant row, then search, then result path. The user id must
// match both the grant and the search. create() passes unexpiredOnly as true, while state() and
// file() pass false, because a session of 24 hours outlives its grant of 10 minutes.
QString OriginalDownloads::grantedFile(const QString& downloadId, qint64 userId, bool unexpiredOnly)
{
    QSqlQuery query = m_context.store.prepare(
        "SELECT search_id, ref, expires FROM original_download_grants WHERE download_id = ? AND user_id = ?",
        { downloadId, userId });
    if (!m_context.store.exec(query) || !query.next())
        return {};
    // A grant still holds in its expiry second: with expires 1600 it is taken at 1600 and refused
    // at 1601.
    if (unexpiredOnly && query.value(2).toLongLong() < now())
        return {};
    const auto search = m_library.search(query.value(0).toString());
    if (!search || search->userId != userId)
        return {};
    const auto path = m_library.resultPath(*search, query.value(1).toString());
    return path && QFileInfo(*path).isFile() ? *path : QString();
}

// The grant is not used up: until it expires, further calls make further sessions, each with its
// own id and token.
RouteResponse OriginalDownloads::create(const RouteRequest& request)
{
    const auto user = m_context.authenticate(request);
    if (!user)
        return fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
    const auto body = jsonBody(request, MaxDownloadJsonBytes);
    const auto kind = body ? stringField(*body, "kind", 32) : std::nullopt;
    const auto downloadId = body ? stringField(*body, "download_id", 32) : std::nullopt;
    if (!kind || *kind != QLatin1String("material") || !downloadId || !isHexId(*downloadId, 32))
        return fail(Status::BadRequest, QStringLiteral("请求格式错误"));
    if (grantedFile(*downloadId, user->userId, true).isEmpty())
        return fail(Status::NotFound, QStringLiteral("下载授权不存在或已过期"));

    const QString sessionId = QString::fromLatin1(randomBytes(16).toHex());
    // 32 random bytes in base64url without padding: the 43 characters the file URL takes.
    const QByteArray token = randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The plain token leaves only in the url of this answer. The row has just its hash and state()
    // does not repeat it, so a client that loses the URL needs a new session.
    if (!m_context.store.exec("INSERT INTO original_download_sessions (session_id, user_id, download_id, token_hash, "
                              "state, expires) VALUES (?, ?, ?, ?, 'ready', ?)",
                              { sessionId, user->userId, *downloadId, tokenHash(token), now() + SessionLifetimeSecs }))
        return fail(Status::InternalServerError, QStringLiteral("下载会话创建失败，请重试"));
    return json({ { "session_id", sessionId },
                  { "state", "ready" },
                  { "url", QStringLiteral("/api/original-downloads/%1/file/%2").arg(sessionId, QString::fromLatin1(token)) } });
}

// Serves both the state query and the cancel. Even the plain query writes the state back, so a
// "failed" found here is stored too.
RouteResponse OriginalDownloads::state(const QString& sessionId, const RouteRequest& request, bool cancel)
{
    const auto user = m_context.authenticate(request);
    if (!user)
        return fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
    if (cancel && !jsonBody(request, MaxDownloadJsonBytes, true))
        return fail(Status::BadRequest, QStringLiteral("请求格式错误"));
    QSqlQuery query = m_context.store.prepare(
        "SELECT state, download_id, expires FROM original_download_sessions WHERE session_id = ? AND user_id = ?",
        { isHexId(sessionId, 32) ? sessionId : QString(), user->userId });
    // The user id is part of the query, so another user's session looks like a missing one. The
    // UPDATE below can therefore go by session id alone.
    if (!m_context.store.exec(query) || !query.next())
        return fail(Status::NotFound, QStringLiteral("下载会话不存在"));
    QString current = query.value(0).toString();
    if (query.value(2).toLongLong() < now())
        return fail(Status::Gone, QStringLiteral("下载会话已过期"));
    // "success" is final: neither a file removed later nor a cancel changes it. In other states a
    // missing file turns the session to "failed", and a cancel then overrides that with
    // "cancelled".
    if (current != QLatin1String("success") && grantedFile(query.value(1).toString(), user->userId, false).isEmpty())
        current = QStringLiteral("failed");
    if (cancel && current != QLatin1String("success"))
        current = QStringLiteral("cancelled");
    if (!m_context.store.exec("UPDATE original_download_sessions SET state = ? WHERE session_id = ?", { current, sessionId }))
        return fail(Status::InternalServerError, QStringLiteral("下载会话暂时无法读取"));
    return json({ { "session_id", sessionId }, { "state", current } });
}

void OriginalDownloads::file(const QString& sessionId, const QString& token, RouteResponder&& responder)
{
    // Writes the error as the whole answer, so each use is followed by a return: the responder
    // must not be written twice.
    const auto refuse = [&responder](Status status, const QString& detail) {
        responder.write(QJsonDocument(QJsonObject { { "success", false }, { "detail", detail } }),
                        { { "Content-Type", "application/json" }, { "Cache-Control", "no-store" } }, status);
    };
    QSqlQuery query = m_context.store.prepare(
        "SELECT user_id, download_id, token_hash, state, expires FROM original_download_sessions WHERE session_id = ?",
        { isHexId(sessionId, 32) ? sessionId : QString() });
    // An unknown session and a wrong token get the same status and text, so the answer does not
    // tell which of the two was wrong.
    if (!m_context.store.exec(query) || !query.next()) {
        refuse(Status::NotFound, QStringLiteral("文件不存在"));
        return;
    }
    // The file token is the only credential of this route: compared in constant time, through its hash.
    const QByteArray stored = query.value(2).toString().toLatin1();
    const QByteArray offered = tokenHash(token.toLatin1()).toLatin1();
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers.
    const bool tokenMatches = token.size() == 43 && stored.size() == offered.size()
        && CRYPTO_memcmp(stored.constData(), offered.constData(), size_t(stored.size())) == 0;
    if (!tokenMatches) {
        refuse(Status::NotFound, QStringLiteral("文件不存在"));
        return;
    }
    // Tested only after the token matched, so the end of a session is told to the holder of its
    // URL alone. "success" does not refuse: the same URL can be fetched again until the session
    // expires.
    if (query.value(3).toString() == QLatin1String("cancelled") || query.value(4).toLongLong() < now()) {
        refuse(Status::Gone, QStringLiteral("下载会话已结束"));
        return;
    }
    const QString path = grantedFile(query.value(1).toString(), query.value(0).toLongLong(), false);
    // The unique_ptr closes the file on each refusal below; release() gives it up only when the
    // responder takes over.
    auto file = std::make_unique<QFile>(path);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        refuse(Status::NotFound, QStringLiteral("原文件不存在"));
        return;
    }
    if (file->size() > MaxFileBytes) {
        refuse(Status::PayloadTooLarge, QStringLiteral("原文件过大，暂不提供下载"));
        return;
    }
    // Set once the file is open and within the limit, before its bytes are sent: "success" means
    // that the file was handed to the responder. From here on a cancel no longer changes the
    // state.
    m_context.store.exec("UPDATE original_download_sessions SET state = 'success' WHERE session_id = ?", { sessionId });
    // The responder streams the file in pieces and takes it over.
    responder.write(file.release(), { { "Content-Type", "application/octet-stream" }, { "Cache-Control", "no-store" } });
}

void OriginalDownloads::addRoutes()
{
    HttpRouter& server = m_context.server;
    server.route(QStringLiteral("/api/material-library/searches/<arg>/downloads/<arg>"), Method::Post,
                 [this](const QString& searchId, const QString& ref, const RouteRequest& request) {
                     return grant(searchId, ref, request);
                 });
    // Takes the responder instead of returning a response, so that the file can be streamed.
    server.route(QStringLiteral("/api/original-downloads/<arg>/file/<arg>"), Method::Get,
                 [this](const QString& sessionId, const QString& token, const RouteRequest&,
                        RouteResponder&& responder) { file(sessionId, token, std::move(responder)); });
    server.route(QStringLiteral("/api/original-downloads/<arg>/cancel"), Method::Post,
                 [this](const QString& sessionId, const RouteRequest& request) {
                     return state(sessionId, request, true);
                 });
    server.route(QStringLiteral("/api/original-downloads/<arg>"), Method::Get,
                 [this](const QString& sessionId, const RouteRequest& request) {
                     return state(sessionId, request, false);
                 });
    server.route(QStringLiteral("/api/original-downloads"), Method::Post,
                 [this](const RouteRequest& request) { return create(request); });
}

}  // namespace

bool addOriginalDownloadRoutes(const ServiceContext& context, QString* error)
{
    // The parent given in the constructor owns the object. When prepare() fails it is deleted
    // before any route is added, so no handler is left holding a dangling pointer.
    auto* downloads = new OriginalDownloads(context);
    if (!downloads->prepare(error)) {
        delete downloads;
        return false;
    }
    downloads->addRoutes();
    return true;
}

}  // namespace zoravi::service
