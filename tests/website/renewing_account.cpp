/*
 * Plays the web service's sign-in routes on a loopback server and signs a real session in to them.
 * The handlers read the user id, the token counter and the two renewal switches when a request
 * arrives, so a test can change them between requests. The routes must exist before signIn(),
 * which drives the session through them and waits. The session is built last, from the server's
 * address, and destroyed first.
 */
#include "renewing_account.h"
#include "support/hang_guard.h"

#include "scripted_replies.h"

#include <QTest>

namespace zoravi::test {

namespace {

const QByteArray LoginPath = "/api/auth/login";
const QByteArray RememberPath = "/api/desktop-security/session";
const QByteArray ResumePath = "/api/desktop-security/session/refresh";
const QByteArray MePath = "/api/auth/me";
const QByteArray ForgetPath = "/api/desktop-security/session/logout";

}  // namespace

RenewingAccount::RenewingAccount()
    : m_xdg(std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8()))
{
    m_server.listen();
    m_server.route("POST", LoginPath, [this](const HttpRequest&) {
        return successReply({ { "token", QStringLiteral("tok-%1").arg(++m_tokenCounter) },
                              { "user", QJsonObject { { "id", m_userId } } } });
    });
    m_server.route("POST", RememberPath, [this](const HttpRequest&) { return successReply(tokens()); });
    m_server.route("POST", ResumePath, [this](const HttpRequest&) {
        // Refusing is checked before holding, so a refused renewal is answered at once even while
        // renewals are held, and it uses up no token number.
        if (m_refuseRenewals)
            return HttpResponse::json(401, R"({"success":false,"detail":"expired"})");
        HttpResponse response = successReply(tokens());
        response.hold = m_holdRenewals;
        return response;
    });
    m_server.route("GET", MePath, [this](const HttpRequest&) {
        return successReply({ { "id", m_userId }, { "nickname", "设计师" }, { "username", "designer" },
                              { "phone", "13800138000" }, { "email", "d@example.com" }, { "balance", 12.5 },
                              { "avatar_url", "" } });
    });
    m_server.route("POST", ForgetPath, successReply({}));
    m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"), m_server.baseUrl(),
                                                   10000);
}

// Destroys the session while the server, the environment override and the folder it was built on
// still exist.
RenewingAccount::~RenewingAccount()
{
    m_session.reset();
}

bool RenewingAccount::signIn(qint64 userId)
{
    m_userId = userId;
    m_session->signIn(QStringLiteral("designer"), QStringLiteral("secret"));
    // Compares the id instead of asking isSignedIn(), so that an earlier user's session does not
    // end the wait when a test switches users.
    return QTest::qWaitFor([this, userId] { return m_session->userId() == userId && !m_session->isBusy(); }, zoravi::test::HangGuardMs);
}

int RenewingAccount::renewalCount() const
{
    return int(m_server.requestsTo(ResumePath).size());
}

bool RenewingAccount::settled(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }, timeoutMs);
}

// The list is evaluated from left to right, so both tokens carry the same number: the first answer
// holds "tok-1" and a 43-character refresh token of 42 times "r" and then "1".
QJsonObject RenewingAccount::tokens()
{
    return { { "token", QStringLiteral("tok-%1").arg(++m_tokenCounter) },
             { "refresh_token", QString::number(m_tokenCounter).rightJustified(43, QLatin1Char('r')) },
             { "user_id", m_userId } };
}

}  // namespace zoravi::test
