/*
 * Turns the bearer token of a request's Authorization header into an access grant; without a token
 * the accounts are not asked.
 */
#include "service/routes/service_context.h"

#include "service/http/request_fields.h"

namespace zoravi::service {

std::optional<AccessGrant> ServiceContext::authenticate(const RouteRequest& request) const
{
    const QByteArray bearer = bearerToken(request.value("Authorization"));
    if (bearer.isEmpty())
        return std::nullopt;
    return accounts.authenticate(bearer);
}

}  // namespace zoravi::service
