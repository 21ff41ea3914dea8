#include "service/routes/transfer_routes.h"

#include "service/routes/api_reply.h"
#include "service/routes/service_context.h"
#include "service/routes/transfer_actions.h"

#include "service/http/http_router.h"

#include <memory>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

RouteResponse rpc(const ServiceContext& context, TransferActions& actions, const RouteRequest& request)
{
    const std::optional<AccessGrant> grant = context.authenticate(request);
    if (!grant)
        return fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
    // A body not sent as application/json counts as none, as on the other JSON routes.
    const TransferReply reply =
        actions.call(grant->userId, isJsonContentType(request.value("Content-Type")) ? request.body() : QByteArray());
    RouteResponse response(reply.body, reply.status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

void addTransferRoutes(const ServiceContext& context)
{
    // The relay and the object store start after the routes are added; the actions look them up per request.
    auto actions = std::make_shared<TransferActions>(context.store, context.config, context.context);
    context.server.route("/api/desktop-transfer/rpc", Method::Post,
                         [context, actions](const RouteRequest& request) { return rpc(context, *actions, request); },
                         RouteBody { TransferActions::MaxBodyBytes, {}, {} });
}

}  // namespace zoravi::service
