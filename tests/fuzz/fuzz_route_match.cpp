// The request path as the HTTP front hands it to the router: percent-decoded segment by segment, never across "/".
#include "fuzz_driver.h"

#include "service/http/http_router.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(route_match)
{
    return { QByteArray("/objects/b/k"), QByteArray("/objects/b%2Fc/k"), QByteArray("/objects//k"),
             QByteArray("/objects/%2e%2e/k"), QByteArray("/api/x"), QByteArray("/objects/b/k/"), QByteArray("%") };
}

ZORAVI_FUZZ_TARGET(route_match)(const std::uint8_t* data, std::size_t size)
{
    static service::HttpRouter* router = [] {
        auto* made = new service::HttpRouter;
        made->route("/objects/<arg>/<arg>", service::RouteRequest::Method::Get,
                    [](const QString&, const QString&) { return service::RouteResponse(); });
        made->route("/api/x", service::RouteRequest::Method::Get, [] { return service::RouteResponse(); });
        return made;
    }();
    const QByteArray path(reinterpret_cast<const char*>(data), qsizetype(size));
    const service::HttpRouter::Match match = router->match(service::RouteRequest::Method::Get, path);
    if (!match.route)
        return 0;
    // A match has exactly the route's arguments, none of them empty, and as many "/" in the path as the pattern.
    if (path.count('/') != match.route->segments.size() - 1)
        std::abort();
    if (match.args.size() != match.route->segments.count(QStringLiteral("<arg>")))
        std::abort();
    for (const QString& arg : match.args) {
        if (arg.isEmpty())
            std::abort();
    }
    return 0;
}
