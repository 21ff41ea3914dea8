#include "service/http/http_message.h"

namespace zoravi::service {

HttpRequest::HttpRequest(Method method, QUrl url, HttpHeaders headers, QHostAddress remoteAddress)
    : m_method(method)
    , m_url(std::move(url))
    , m_headers(std::move(headers))
    , m_remoteAddress(std::move(remoteAddress))
{
}

QByteArray HttpRequest::value(QByteArrayView name) const
{
    for (const auto& [key, value] : m_headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpResponse::HttpResponse(StatusCode status)
    : m_status(status)
{
}

HttpResponse::HttpResponse(const QJsonObject& json, StatusCode status)
    : m_status(status)
    , m_headers { { "Content-Type", "application/json" } }
    , m_body(QJsonDocument(json).toJson(QJsonDocument::Compact))
{
}

HttpResponse::HttpResponse(const QByteArray& mimeType, const QByteArray& body, StatusCode status)
    : m_status(status)
    , m_headers { { "Content-Type", mimeType } }
    , m_body(body)
{
}

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value)
{
    for (auto& [key, current] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            current = value;
            return;
        }
    }
    m_headers.append({ name, value });
}

QByteArray HttpResponse::mimeType() const
{
    for (const auto& [key, value] : m_headers) {
        if (key.compare("Content-Type", Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void HttpResponse::setBodyDevice(std::unique_ptr<QIODevice> device, qint64 size)
{
    m_device = std::move(device);
    m_deviceSize = size;
    m_body.clear();
}

void HttpResponse::write(HttpResponder&& responder) const
{
    responder.write(*this);
}

HttpResponder::HttpResponder(std::shared_ptr<HttpExchange> exchange)
    : m_exchange(std::move(exchange))
{
}

HttpResponder& HttpResponder::operator=(HttpResponder&& other) noexcept
{
    if (this != &other) {
        if (m_exchange && !m_exchange->answered)
            write(HttpResponse(StatusCode::InternalServerError));
        m_exchange = std::move(other.m_exchange);
    }
    return *this;
}

HttpResponder::~HttpResponder()
{
    if (m_exchange && !m_exchange->answered)
        write(HttpResponse(StatusCode::InternalServerError));
}

bool HttpResponder::connected() const
{
    return m_exchange && !m_exchange->closed && !m_exchange->answered;
}

void HttpResponder::write(HttpResponse response)
{
    if (!m_exchange || m_exchange->answered)
        return;
    m_exchange->answered = true;
    if (m_exchange->closed)
        return;
    m_exchange->response = std::move(response);
    if (m_exchange->onAnswer)
        m_exchange->onAnswer();
}

void HttpResponder::write(const QJsonDocument& json, const HttpHeaders& headers, StatusCode status)
{
    HttpResponse response("application/json", json.toJson(QJsonDocument::Compact), status);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    write(std::move(response));
}

void HttpResponder::write(const QByteArray& body, const HttpHeaders& headers, StatusCode status)
{
    HttpResponse response(status);
    response.setBody(body);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    write(std::move(response));
}

void HttpResponder::write(QIODevice* device, const HttpHeaders& headers, StatusCode status)
{
    std::unique_ptr<QIODevice> owned(device);
    HttpResponse response(status);
    for (const auto& [name, value] : headers)
        response.setHeader(name, value);
    const qint64 size = owned ? owned->size() - owned->pos() : 0;
    response.setBodyDevice(std::move(owned), size);
    write(std::move(response));
}

}  // namespace zoravi::service
