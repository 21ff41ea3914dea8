// The routes of the HTTP front: a path pattern with "<arg>" segments and a method lead to a handler, which takes
// the segments (decoded) as QString arguments, then the request, then optionally the responder, and returns a
// response unless it took the responder. Each route also says how large a body it reads at all; the front checks
// that against the head before reading any of it.
#pragma once

#include "service/http/http_message.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zoravi::service {

struct RouteBody {
    // The route's own cap: a longer body is not read; the handler sees RouteRequest::bodyTooLarge() instead.
    qint64 maxBytes = 64 * 1024;
    // Runs once the head is in, before any byte of the body: a response here refuses the request unread.
    std::function<std::optional<RouteResponse>(const QStringList& args, const RouteRequest& head)> atHead;
    // For a body streamed as it arrives: the sink it goes into, made once the head passed atHead and its length
    // is within the cap. Without one the body is read into memory.
    std::function<std::shared_ptr<RouteBodySink>(const QStringList& args, const RouteRequest& head)> sink;
};

class HttpRouter {
public:
    using Handler = std::function<void(const QStringList& args, const RouteRequest& request, RouteResponder&& responder)>;
    struct Route {
        QStringList segments;
        RouteRequest::Method method;
        Handler handler;
        RouteBody body;
    };
    struct Match {
        const Route* route = nullptr;
        QStringList args;
    };

    template <typename F>
    void route(const QString& pattern, RouteRequest::Method method, F&& handler, RouteBody body = {});
    void setMissingHandler(std::function<void(const RouteRequest&, RouteResponder&&)> handler);

    // The route of a method and a path (as sent, percent-encoded); no route when none matches. HEAD falls back to
    // the GET route of the path.
    Match match(RouteRequest::Method method, const QByteArray& path) const;
    void missing(const RouteRequest& request, RouteResponder&& responder) const;

private:
    void add(const QString& pattern, RouteRequest::Method method, int arguments, Handler handler, RouteBody body);

    QList<Route> m_routes;
    std::function<void(const RouteRequest&, RouteResponder&&)> m_missing;
};

namespace detail {

template <typename T>
struct CallTraits : CallTraits<decltype(&std::remove_cvref_t<T>::operator())> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...) const> {
    using Result = R;
    using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...)> : CallTraits<R (C::*)(A...) const> {};

template <typename P>
decltype(auto) routeArgument(std::size_t index, const QStringList& args, const RouteRequest& request,
                             RouteResponder& responder)
{
    using D = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<D, QString>)
        return QString(args.value(qsizetype(index)));
    else if constexpr (std::is_same_v<D, RouteRequest>)
        return static_cast<const RouteRequest&>(request);
    else {
        static_assert(std::is_same_v<D, RouteResponder>, "a route handler takes QString, RouteRequest, RouteResponder");
        return static_cast<RouteResponder&&>(responder);
    }
}

template <typename Args, std::size_t... I>
constexpr int stringArguments(std::index_sequence<I...>)
{
    return (0 + ... + (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Args>>, QString> ? 1 : 0));
}

}  // namespace detail

template <typename F>
void HttpRouter::route(const QString& pattern, RouteRequest::Method method, F&& handler, RouteBody body)
{
    using Traits = detail::CallTraits<F>;
    using Args = typename Traits::Args;
    constexpr std::size_t Count = std::tuple_size_v<Args>;
    constexpr int Strings = detail::stringArguments<Args>(std::make_index_sequence<Count>());
    add(pattern, method, Strings,
        [handler = std::forward<F>(handler)](const QStringList& args, const RouteRequest& request,
                                             RouteResponder&& responder) mutable {
            const auto call = [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
                return handler(detail::routeArgument<std::tuple_element_t<I, Args>>(I, args, request, responder)...);
            };
            if constexpr (std::is_void_v<typename Traits::Result>)
                call(std::make_index_sequence<Count>());
            else
                responder.write(RouteResponse(call(std::make_index_sequence<Count>())));
        },
        std::move(body));
}

}  // namespace zoravi::service
