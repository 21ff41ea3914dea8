/*
 * Registers one POST route whose handler checks the sign-in first, then the body and its action,
 * and answers a request that passes both with 404 and success false. No action is carried out
 * here.
 */
#include "service/transfer_routes.h"

#include "service/api_reply.h"
#include "service/http_service.h"

#include <QHttpServer>
#include <QJsonDocument>

namespace zoravi::service {
namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;

// Transfer calls carry ids and small arguments; file bytes never travel through this endpoint.
constexpr qsizetype MaxRpcBody = 256 * 1024;
constexpr qsizetype MaxActionChars = 64;

QHttpServerResponse rpc(const ServiceContext& context, const QHttpServerRequest& request)
{
    if (!context.authenticate(request))
        return fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
    const auto body = jsonBody(request, MaxRpcBody);
    // A body that jsonBody refuses leaves no action either, so the single test below answers both
    // cases, and an empty action, with 400.
    const auto action = body ? stringField(*body, "action", MaxActionChars) : std::nullopt;
    if (!action || action->isEmpty())
        return fail(Status::BadRequest, QStringLiteral("请求格式错误"));
    QHttpServerResponse notOffered(QJsonObject { { "success", false } }, Status::NotFound);
    notOffered.setHeader("Cache-Control", "no-store");
    return notOffered;
}

}  // namespace

void addTransferRoutes(const ServiceContext& context)
{
    // The handler keeps its own copy of the context because it runs after this function has
    // returned.
    context.server.route("/api/desktop-transfer/rpc", Method::Post,
                         [context](const QHttpServerRequest& request) { return rpc(context, request); });
}

}  // namespace zoravi::service
