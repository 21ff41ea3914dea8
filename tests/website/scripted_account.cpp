/*
 * Answers the account routes of a scripted server so that a real session can sign in, be
 * remembered, renew and load its profile. Login and plain refresh answer with loginData(), the
 * remembered session and its renewal with resumeData(). Both raise the same counter, so no token
 * is handed out twice, and both take the user id at the time of the request, which lets
 * setUserId() act on the next answer.
 */
#include "scripted_account.h"

#include "scripted_replies.h"
#include "support/hang_guard.h"

#include <QTest>

namespace zoravi::test {

ScriptedAccount::ScriptedAccount()
    : m_xdg(std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_dir.filePath("xdg").toUtf8()))
    , m_server(std::make_unique<LoopbackHttpServer>())
{
    // Must come before baseUrl() is read for the session below. Stopping here shows the cause,
    // where going on would end in a sign-in that times out.
    if (!m_server->listen())
        qFatal("the scripted server does not listen");
    m_server->route("POST", "/api/auth/login", [this](const HttpRequest&) { return successReply(loginData()); });
    m_server->route("POST", "/api/desktop-security/session",
                    [this](const HttpRequest&) { return successReply(resumeData()); });
    m_server->route("POST", "/api/desktop-security/session/refresh",
                    [this](const HttpRequest&) { return successReply(resumeData()); });
    m_server->route("POST", "/api/auth/refresh", [this](const HttpRequest&) { return successReply(loginData()); });
    m_server->route("GET", "/api/auth/me", [this](const HttpRequest&) {
        return successReply(
            { { "id", m_userId }, { "nickname", "设计师" }, { "username", "designer" }, { "balance", 1.0 } });
    });
    // The profile route nests the user under "user", while /api/auth/me above returns the same
    // fields directly in data.
    m_server->route("GET", "/api/auth/profile", [this](const HttpRequest&) {
        return successReply({ { "user", QJsonObject { { "id", m_userId }, { "nickname", "设计师" } } } });
    });
    m_server->route("POST", "/api/desktop-security/session/logout", successReply({}));
    m_session = std::make_unique<account::Session>(nullptr, m_dir.filePath("session.dpapi"), m_server->baseUrl(), 10000);
}

// The session goes before the server it talks to.
ScriptedAccount::~ScriptedAccount()
{
    m_session.reset();
    m_server.reset();
}

bool ScriptedAccount::signIn()
{
    m_session->signIn(QStringLiteral("designer"), QStringLiteral("secret"));
    return QTest::qWaitFor([this] { return m_session->userId() == m_userId && !m_session->isBusy(); }, zoravi::test::HangGuardMs);
}

int ScriptedAccount::requestCount(const QByteArray& path) const
{
    return int(m_server->requestsTo(path).size());
}

QJsonObject ScriptedAccount::loginData()
{
    return { { "token", QStringLiteral("tok-%1").arg(++m_tokens) }, { "user", QJsonObject { { "id", m_userId } } } };
}

// Raises the counter in the first entry and reuses it in the second: with m_tokens at 1 the answer
// holds "tok-2" and a refresh token of 42 times "r" followed by "2".
QJsonObject ScriptedAccount::resumeData()
{
    return { { "token", QStringLiteral("tok-%1").arg(++m_tokens) },
             { "refresh_token", QString::number(m_tokens).rightJustified(43, u'r') },
             { "user_id", m_userId } };
}

}  // namespace zoravi::test
