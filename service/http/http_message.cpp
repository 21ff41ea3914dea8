/*
 * Builds responses and carries each one through a shared HttpExchange to whoever set its onAnswer.
 * All write overloads of RouteResponder end in write(RouteResponse), which marks the exchange
 * answered, stores the response and calls onAnswer. Destruction and move assignment take the same
 * path to give 500 for an exchange still unanswered. The exchange's flags are plain bools without
 * a lock, so its users must stay on one thread.
 */
#include "service/http/http_message.h"

namespace zoravi::service {

RouteRequest::RouteRequest(Method method, QUrl url, RouteHeaders headers, QHostAddress remoteAddress)
    : m_method(method)
    , m_url(std::move(url))
    , m_headers(std::move(headers))
    , m_remoteAddress(std::move(remoteAddress))
{
}

QByteArray RouteRequest::value(QByteArrayView name) const
{
    for (const auto& [key, value] : m_headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

RouteResponse::RouteResponse(StatusCode status)
    : m_status(status)
{
}

RouteResponse::RouteResponse(const QJsonObject& json, StatusCode status)
    : m_status(status)
    , m_headers { { "Content-Type", "application/json" } }
    , m_body(QJsonDocument(json).toJson(QJsonDocument::Compact))
{
}

RouteResponse::RouteResponse(const QByteArray& mimeType, const QByteArray& body, StatusCode status)
    : m_status(status)
    , m_headers { { "Content-Type", mimeType } }
    , m_body(body)
{
}

void RouteResponse::setHeader(const QByteArray& name, const QByteArray& value)
{
    // A match keeps its place and the spelling of its name: setting "content-type" over
    // "Content-Type" changes the value alone, so no name occurs twice.
    for (auto& [key, current] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            current = value;
            return;
        }
    }
    m_headers.append({ name, value });
}

QByteArray RouteResponse::mimeType() const
{
    for (const auto& [key, value] : m_headers) {
        if (key.compare("Content-Type", Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void RouteResponse::setBodyDevice(std::unique_ptr<QIODevice> device, qint64 size)
{
    m_device = std::move(device);
    m_deviceSize = size;
    m_body.clear();
}

void RouteResponse::write(RouteResponder&& responder) const
{
    // Passes a copy, which shares the body device and its read position with this object.
    responder.write(*this);
}

RouteResponder::RouteResponder(std::shared_ptr<HttpExchange> exchange)
    : m_exchange(std::move(exchange))
{
}

RouteResponder& RouteResponder::operator=(RouteResponder&& other) noexcept
{
    if (this != &other) {
        // The exchange about to be let go gets its 500 first, since this responder can no longer
        // answer it afterwards.
        if (m_exchange && !m_exchange->answered)
            write(RouteResponse(StatusCode::InternalServerError));
        m_exchange = std::move(other.m_exchange);
    }
    return *this;
}

RouteResponder::~RouteResponder()
{
    // A moved-from responder holds no exchange and so answers nothing here.
    if (m_exchange && !m_exchange->answered)
        write(RouteResponse(StatusCode::InternalServerError));
}

bool RouteResponder::connected() const
{
    return m_exchange && !m_exchange->closed && !m_exchange->answered;
}

void RouteResponder::write(RouteResponse response)
{
    if (!m_exchange || m_exchange->answered)
        return;
    // Set before the closed check, so an answer to a closed connection also counts as given, and
    // before onAnswer, so a write from within it returns early.
    m_exchange->answered = true;
    if (m_exchange->closed)
        return;
    m_exchange->response = std::move(response);
    if (m_exchange->onAnswer)
        m_exchange->onAnswer();
}

void RouteResponder::write(const QJsonDocument& json, const RouteHeaders& headers, StatusCode status)
{
    RouteResponse response("application/json", json.toJson(QJsonDocument::Compact), status);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    write(std::move(response));
}

void RouteResponder::write(const QByteArray& body, const RouteHeaders& headers, StatusCode status)
{
    RouteResponse response(status);
    response.setBody(body);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    write(std::move(response));
}

void RouteResponder::write(QIODevice* device, const RouteHeaders& headers, StatusCode status)
{
    std::unique_ptr<QIODevice> owned(device);
    RouteResponse response(status);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    // Taken before owned is moved away: a device of 1000 bytes at position 200 gives 800, a null
    // one 0.
    const qint64 size = owned ? owned->size() - owned->pos() : 0;
    response.setBodyDevice(std::move(owned), size);
    write(std::move(response));
}

}  // namespace zoravi::service
