/*
 * Installs handlers that build their replies from this object's members when a request arrives, so
 * a test can change profile or the renewal answer between requests. The handlers capture this, so
 * the object must stay in place while the server may still call them.
 */
#include "scripted_account.h"

#include <QJsonDocument>

namespace zoravi::test {
namespace {

HttpResponse ok(const QJsonObject& data)
{
    return HttpResponse::json(
        200, QJsonDocument(QJsonObject { { "success", true }, { "data", data } }).toJson(QJsonDocument::Compact));
}

}  // namespace

ScriptedAccount::ScriptedAccount(LoopbackHttpServer& server)
    : server(server)
{
    // Shares its counter with the login route: login gives tok-1, the following session call tok-2
    // with 42 "r" and a "2". The modulo keeps the refresh token at 43 characters, so count 12 also
    // ends in "2".
    const auto tokenPair = [this](const HttpRequest&) {
        ++tokens;
        return ok({ { "token", QStringLiteral("tok-%1").arg(tokens) },
                    { "refresh_token", QString(42, QLatin1Char('r')) + QString::number(tokens % 10) },
                    { "user_id", userId } });
    };
    server.route("POST", "/api/auth/login", [this](const HttpRequest&) {
        ++tokens;
        return ok({ { "token", QStringLiteral("tok-%1").arg(tokens) }, { "user", QJsonObject { { "id", userId } } } });
    });
    server.route("POST", "/api/desktop-security/session", tokenPair);
    // The flag is read per request, so one server can renew normally first and fail later.
    server.route("POST", "/api/desktop-security/session/refresh", [this, tokenPair](const HttpRequest& request) {
        return answerResumeWith ? resumeAnswer : tokenPair(request);
    });
    server.route("POST", "/api/desktop-security/session/logout", HttpResponse::json(200, R"({"success":true})"));
    server.route("GET", "/api/auth/me", [this](const HttpRequest&) { return ok(profile); });
    server.route("GET", "/api/auth/profile", [this](const HttpRequest&) { return ok({ { "user", profile } }); });
}

QJsonObject ScriptedAccount::defaultProfile()
{
    return { { "id", userId },     { "nickname", "设计师" }, { "username", "designer" },
             { "phone", "13800138000" }, { "balance", 12.5 },  { "avatar_url", "" } };
}

}  // namespace zoravi::test
