/*
 * Plays the account server for tests that need a signed-in user. A loopback server answers the
 * login, session, refresh, logout and profile requests, and a real account session talks to it.
 * The answers read the user id and the counters at the time of each request, so signIn can change
 * the user after the routes are set. start() must succeed before anything else is called, because
 * it creates both the server and the session. Tests add their own cloud routes and later look up
 * which requests arrived.
 */
#include "scripted_account.h"
#include "support/hang_guard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace zoravi::test {

namespace {

QByteArray envelope(const QJsonObject& data)
{
    return QJsonDocument(QJsonObject { { "success", true }, { "data", data } }).toJson(QJsonDocument::Compact);
}

}  // namespace

ScriptedAccount::ScriptedAccount() = default;

ScriptedAccount::~ScriptedAccount()
{
    // The session goes first, so that it never outlives the server it sends its requests to.
    m_session.reset();
    m_server.reset();
}

bool ScriptedAccount::start()
{
    if (!m_root.isValid())
        return false;
    // Set before the session is created, so that data paths resolved from then on lie inside the
    // private folder.
    m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
    m_server = std::make_unique<LoopbackHttpServer>();
    if (!m_server->listen())
        return false;
    // The handlers run long after start() has returned, so they capture this lambda by value; a
    // reference to the local would dangle.
    const auto ok = [](const QJsonObject& data) { return HttpResponse::json(200, envelope(data)); };
    m_server->route("POST", "/api/auth/login", [this, ok](const HttpRequest&) { return ok(tokenData()); });
    m_server->route("POST", "/api/desktop-security/session", [this, ok](const HttpRequest&) {
        QJsonObject data = tokenData();
        // Each answer carries a new token of 43 characters: the first is 42 times r followed by 1.
        // The refresh route shares the counter, so no value comes twice.
        data.insert("refresh_token", QString::number(++m_refreshCounter).rightJustified(43, 'r'));
        data.insert("user_id", m_userId);
        return ok(data);
    });
    m_server->route("POST", "/api/desktop-security/session/refresh", [this, ok](const HttpRequest&) {
        QJsonObject data = tokenData();
        data.insert("refresh_token", QString::number(++m_refreshCounter).rightJustified(43, 'r'));
        data.insert("user_id", m_userId);
        return ok(data);
    });
    m_server->route("POST", "/api/desktop-security/session/logout", ok({}));
    m_server->route("GET", "/api/auth/me", [this, ok](const HttpRequest&) {
        return ok({ { "id", m_userId }, { "nickname", "设计师" }, { "username", "designer" }, { "balance", 1.0 } });
    });
    m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"), m_server->baseUrl(),
                                                   10000);
    return true;
}

QJsonObject ScriptedAccount::tokenData()
{
    // Every call advances the counter, so two answers never carry the same token: tok-1, then
    // tok-2.
    return { { "token", QStringLiteral("tok-%1").arg(++m_tokenCounter) },
             { "user", QJsonObject { { "id", m_userId } } } };
}

bool ScriptedAccount::signIn(qint64 userId)
{
    // Must be set before the session signs in, since the server's answers take the id from here.
    m_userId = userId;
    m_session->signIn(QStringLiteral("designer"), QStringLiteral("secret"));
    // Qt events are processed while waiting, which the session and the server need to exchange
    // requests. The busy check also waits for whatever follows once the id is known.
    return QTest::qWaitFor([this, userId] { return m_session->userId() == userId && !m_session->isBusy(); }, zoravi::test::HangGuardMs);
}

bool ScriptedAccount::signOut()
{
    m_session->signOut();
    // There is no waiting here: the session has to count as signed out as soon as signOut()
    // returns.
    return !m_session->isSignedIn();
}

QList<HttpRequest> ScriptedAccount::cloudRequests(const QByteArray& method, const QByteArray& path) const
{
    QList<HttpRequest> found;
    for (const HttpRequest& request : m_server->requests()) {
        // The path is given without the API prefix and must match exactly; the matches keep the
        // order in which the server lists its requests.
        if (request.method == method && request.path == ApiPrefix + path)
            found.append(request);
    }
    return found;
}

void ScriptedAccount::route(const QByteArray& method, const QByteArray& path, const LoopbackHttpServer::Handler& handler)
{
    m_server->route(method, ApiPrefix + path, handler);
}

void ScriptedAccount::route(const QByteArray& method, const QByteArray& path, const HttpResponse& response)
{
    m_server->route(method, ApiPrefix + path, response);
}

HttpResponse jsonReply(const QJsonObject& object, int status)
{
    return HttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse detailReply(int status, const QString& detail)
{
    return jsonReply(QJsonObject { { "detail", detail } }, status);
}

HttpResponse held(HttpResponse response)
{
    // The response was passed by value, so only this copy is marked and the caller's object stays
    // as it was.
    response.hold = true;
    return response;
}

}  // namespace zoravi::test
