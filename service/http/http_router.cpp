/*
 * Keeps the routes in the order they were added and finds the first one that fits a request.
 * Patterns are split at '/' once, on adding; a lookup splits the path alike and compares segment
 * by segment. A Match points into the route list, so adding a route can invalidate one still held.
 */
#include "service/http/http_router.h"

namespace zoravi::service {

void HttpRouter::add(const QString& pattern, RouteRequest::Method method, int arguments, Handler handler,
                     RouteBody body)
{
    const QStringList segments = pattern.split(QLatin1Char('/'));
    // Handlers take their QString arguments by position from these segments, so both counts must
    // agree; "/item/<arg>" needs exactly one.
    Q_ASSERT(segments.count(QStringLiteral("<arg>")) == arguments);
    Q_UNUSED(arguments);
    m_routes.append({ segments, method, std::move(handler), std::move(body) });
}

void HttpRouter::setMissingHandler(std::function<void(const RouteRequest&, RouteResponder&&)> handler)
{
    m_missing = std::move(handler);
}

HttpRouter::Match HttpRouter::match(RouteRequest::Method method, const QByteArray& path) const
{
    // Splitting before decoding keeps an encoded slash inside its segment: "/item/a%2Fb" gives "",
    // "item" and "a/b".
    const QList<QByteArray> raw = path.split('/');
    QStringList segments;
    segments.reserve(raw.size());
    for (const QByteArray& segment : raw)
        segments.append(QUrl::fromPercentEncoding(segment));
    const auto find = [&](RouteRequest::Method wanted) -> Match {
        for (const Route& route : m_routes) {
            if (route.method != wanted || route.segments.size() != segments.size())
                continue;
            QStringList args;
            bool matches = true;
            for (qsizetype i = 0; i < segments.size() && matches; ++i) {
                if (route.segments[i] == QLatin1String("<arg>")) {
                    // An argument is never empty, so "/item/" does not fit "/item/<arg>".
                    matches = !segments[i].isEmpty();
                    args.append(segments[i]);
                } else {
                    matches = route.segments[i] == segments[i];
                }
            }
            if (matches)
                return { &route, args };
        }
        return {};
    };
    const Match exact = find(method);
    // HEAD is GET without the body, which the front leaves out.
    if (!exact.route && method == RouteRequest::Method::Head)
        return find(RouteRequest::Method::Get);
    return exact;
}

void HttpRouter::missing(const RouteRequest& request, RouteResponder&& responder) const
{
    if (m_missing)
        m_missing(request, std::move(responder));
    else
        responder.write(RouteResponse(RouteStatus::NotFound));
}

}  // namespace zoravi::service
