/*
 * A loopback HTTP server answers the sign-in paths with fixed replies and passes each POST on the
 * transfer path to a handler chosen by the body's action. Handlers are looked up when a request
 * arrives, so a test can add or replace them between calls. The recorded calls are not kept here:
 * they are parsed again from the server's own request log.
 */
#include "scripted_transfer_rpc.h"

#include <QJsonDocument>

namespace zoravi::test {

namespace {

const QByteArray rpcPath = "/api/desktop-transfer/rpc";

// A body that is not a JSON object gives an empty object, whose action is then the empty string.
QJsonObject bodyOf(const HttpRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

}  // namespace

ScriptedTransferRpc::ScriptedTransferRpc()
{
    const QJsonObject profile { { "id", userId }, { "nickname", "设计师" }, { "username", "designer" },
                                { "phone", "13800138000" }, { "email", "" }, { "balance", 0 }, { "avatar_url", "" } };
    // Each route holds its own copy of this lambda, but all count through the same m_tokens: a
    // login that gets tok-1 is followed by a refresh that gets tok-2. The refresh token stays the
    // same.
    auto token = [this] {
        return QJsonObject { { "token", QStringLiteral("tok-%1").arg(++m_tokens) },
                             { "refresh_token", QString(43, QLatin1Char('r')) },
                             { "user_id", userId },
                             { "user", QJsonObject { { "id", userId } } } };
    };
    m_server.route("POST", "/api/auth/login", [token](const HttpRequest&) { return ok(token()); });
    m_server.route("POST", "/api/desktop-security/session", [token](const HttpRequest&) { return ok(token()); });
    m_server.route("POST", "/api/desktop-security/session/refresh", [token](const HttpRequest&) { return ok(token()); });
    m_server.route("POST", "/api/auth/refresh", [token](const HttpRequest&) { return ok(token()); });
    m_server.route("GET", "/api/auth/me", ok(profile));
    m_server.route("GET", "/api/auth/profile", ok({ { "user", profile } }));
    m_server.route("POST", "/api/desktop-security/session/logout", ok({}));
    m_server.route("POST", rpcPath, [this](const HttpRequest& request) {
        const QJsonObject body = bodyOf(request);
        // Taken as a copy, so a handler that calls on() for its own action does not replace the
        // function being run.
        const Handler handler = m_handlers.value(body.value("action").toString());
        return handler ? handler(body) : ok({});
    });
}

// A second handler for the same action replaces the first.
void ScriptedTransferRpc::on(const QString& action, Handler handler)
{
    m_handlers.insert(action, std::move(handler));
}

void ScriptedTransferRpc::on(const QString& action, const QJsonObject& data)
{
    on(action, [data](const QJsonObject&) { return ok(data); });
}

void ScriptedTransferRpc::on(const QString& action, const HttpResponse& response)
{
    on(action, [response](const QJsonObject&) { return response; });
}

QList<QJsonObject> ScriptedTransferRpc::calls() const
{
    QList<QJsonObject> bodies;
    for (const HttpRequest& request : m_server.requestsTo(rpcPath))
        bodies.append(bodyOf(request));
    return bodies;
}

QList<QJsonObject> ScriptedTransferRpc::calls(const QString& action) const
{
    QList<QJsonObject> bodies;
    for (const QJsonObject& body : calls()) {
        if (body.value("action").toString() == action)
            bodies.append(body);
    }
    return bodies;
}

HttpResponse ScriptedTransferRpc::ok(const QJsonObject& data)
{
    return HttpResponse::json(
        200, QJsonDocument(QJsonObject { { "success", true }, { "data", data } }).toJson(QJsonDocument::Compact));
}

HttpResponse ScriptedTransferRpc::refused(int status, const QString& detail)
{
    return HttpResponse::json(
        status, QJsonDocument(QJsonObject { { "success", false }, { "detail", detail } }).toJson(QJsonDocument::Compact));
}

// Works on its own copy, so the caller's response is not marked as held.
HttpResponse ScriptedTransferRpc::held(HttpResponse response)
{
    response.hold = true;
    return response;
}

}  // namespace zoravi::test
