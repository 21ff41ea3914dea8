// One HTTP exchange as the routes see it: the request (head and body), a response to give, and the responder that
// gives it, now or later from the service's thread. The front (HttpFront) owns the connection; a responder only
// holds the exchange, which outlives a connection that closed first.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zoravi::service {

enum class RouteStatus {
    Ok = 200,
    NoContent = 204,
    PartialContent = 206,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    Conflict = 409,
    Gone = 410,
    PayloadTooLarge = 413,
    UnsupportedMediaType = 415,
    RequestRangeNotSatisfiable = 416,
    UnprocessableEntity = 422,
    TooManyRequests = 429,
    InternalServerError = 500,
    NotImplemented = 501,
    ServiceUnavailable = 503,
};

using RouteHeaders = QList<std::pair<QByteArray, QByteArray>>;

// Where a request body goes as it arrives, instead of into memory. Dropped unfinished (the client left, the body went
// past its route's cap) it keeps nothing.
class RouteBodySink {
public:
    virtual ~RouteBodySink() = default;
    // False when the bytes could not be kept: the rest of the body is read and dropped, and the route sees why.
    virtual bool write(const char* bytes, qsizetype size) = 0;
};

class RouteRequest {
public:
    enum class Method { Get, Head, Post, Put, Patch, Delete, Other };

    RouteRequest() = default;
    RouteRequest(Method method, QUrl url, RouteHeaders headers, QHostAddress remoteAddress);

    Method method() const { return m_method; }
    // Path and query as sent, under the service's own origin.
    const QUrl& url() const { return m_url; }
    QUrlQuery query() const { return QUrlQuery(m_url); }
    // The first value of a header, its name matched without regard to case; empty when missing.
    QByteArray value(QByteArrayView name) const;
    const RouteHeaders& headers() const { return m_headers; }
    const QByteArray& body() const { return m_body; }
    // The sink the body went into, for a route that streams its body; null otherwise.
    const std::shared_ptr<RouteBodySink>& bodySink() const { return m_sink; }
    QHostAddress remoteAddress() const { return m_remoteAddress; }

    // The body was longer than the route reads: none of it was kept.
    bool bodyTooLarge() const { return m_bodyTooLarge; }

    void setBody(QByteArray body) { m_body = std::move(body); }
    void appendBody(const char* bytes, qsizetype size) { m_body.append(bytes, size); }
    void setBodySink(std::shared_ptr<RouteBodySink> sink) { m_sink = std::move(sink); }
    void setBodyTooLarge()
    {
        m_bodyTooLarge = true;
        m_body.clear();
        m_sink.reset();
    }

private:
    bool m_bodyTooLarge = false;
    Method m_method = Method::Other;
    QUrl m_url;
    RouteHeaders m_headers;
    QByteArray m_body;
    std::shared_ptr<RouteBodySink> m_sink;
    QHostAddress m_remoteAddress;
};

class RouteResponder;

// A response: status, headers and a body of bytes or from a device that is read only as the client takes it.
class RouteResponse {
public:
    using StatusCode = RouteStatus;

    explicit RouteResponse(StatusCode status = StatusCode::Ok);
    RouteResponse(const QJsonObject& json, StatusCode status = StatusCode::Ok);
    RouteResponse(const QByteArray& mimeType, const QByteArray& body, StatusCode status = StatusCode::Ok);

    // Replaces a header of that name (Content-Type too).
    void setHeader(const QByteArray& name, const QByteArray& value);
    StatusCode statusCode() const { return m_status; }
    QByteArray mimeType() const;
    const QByteArray& data() const { return m_body; }
    const RouteHeaders& headers() const { return m_headers; }
    void setBody(QByteArray body) { m_body = std::move(body); }
    // The body is that device's bytes from its position to its end; nothing of it is read until the client reads.
    void setBodyDevice(std::unique_ptr<QIODevice> device, qint64 size);
    QIODevice* bodyDevice() const { return m_device.get(); }
    qint64 bodyDeviceSize() const { return m_deviceSize; }
    std::shared_ptr<QIODevice> takeBodyDevice() { return std::move(m_device); }

    // Gives this response through the responder.
    void write(RouteResponder&& responder) const;

private:
    StatusCode m_status;
    RouteHeaders m_headers;
    QByteArray m_body;
    std::shared_ptr<QIODevice> m_device;
    qint64 m_deviceSize = 0;
};

struct HttpExchange;

// The one way to answer a request. Move-only; one answer at most. A responder dropped without answering answers
// 500, so that a connection never waits for an answer nobody will give.
class RouteResponder {
public:
    using StatusCode = RouteStatus;

    explicit RouteResponder(std::shared_ptr<HttpExchange> exchange);
    RouteResponder(RouteResponder&& other) noexcept = default;
    RouteResponder& operator=(RouteResponder&& other) noexcept;
    RouteResponder(const RouteResponder&) = delete;
    RouteResponder& operator=(const RouteResponder&) = delete;
    ~RouteResponder();

    // False once the client has gone or an answer was given.
    bool connected() const;

    void write(RouteResponse response);
    // The body as JSON; Content-Type is application/json unless headers name another.
    void write(const QJsonDocument& json, const RouteHeaders& headers, StatusCode status = StatusCode::Ok);
    void write(const QByteArray& body, const RouteHeaders& headers, StatusCode status = StatusCode::Ok);
    // The device's bytes (read only as the client takes them); the responder owns it from here on.
    void write(QIODevice* device, const RouteHeaders& headers, StatusCode status = StatusCode::Ok);

private:
    std::shared_ptr<HttpExchange> m_exchange;
};

// The state of one request on its connection, shared by the front and the responder.
struct HttpExchange {
    RouteRequest request;
    std::optional<RouteResponse> response;
    bool answered = false;
    // The connection ended (the front no longer has it); nothing written reaches anyone.
    bool closed = false;
    // Runs when a response was given while the front waits for it.
    std::function<void()> onAnswer;
};

}  // namespace zoravi::service
