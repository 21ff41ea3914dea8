/*
 * Builds the service's JSON replies and reads JSON request bodies within size limits. Handlers
 * that answer at once return ok() or fail(); those that answer later hold a DeferredReply, whose
 * json() and fail() both end in write(), the one place here that writes to the responder. Replies
 * built here carry Cache-Control: no-store. On the reading side jsonBody() hands over to
 * jsonObject(), and stringField() then takes single members out of the result.
 */
#include "service/routes/api_reply.h"

#include <QJsonDocument>

namespace zoravi::service {
namespace {

RouteResponse withHeaders(RouteResponse response)
{
    response.setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

DeferredReply::DeferredReply(RouteResponder&& r)
    : responder(std::move(r))
{
}

bool DeferredReply::connected() const
{
    return responder.connected();
}

// The first call made while the client is connected writes; later ones return silently, so two
// outcomes of one request cannot both answer.
void DeferredReply::write(const QByteArray& body, const QByteArray& contentType, RouteStatus status,
                          const Headers& extraHeaders)
{
    if (written || !connected())
        return;
    written = true;
    RouteHeaders headers { { "Content-Type", contentType }, { "Cache-Control", "no-store" } };
    headers.append(extraHeaders);
    responder.write(body, headers, status);
}

void DeferredReply::json(const QJsonObject& object, RouteStatus status, const Headers& extraHeaders)
{
    write(QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json", status, extraHeaders);
}

void DeferredReply::fail(RouteStatus status, const QString& detail, const Headers& extraHeaders)
{
    json(QJsonObject { { "success", false }, { "detail", detail } }, status, extraHeaders);
}

RouteResponse ok(const QJsonObject& data)
{
    return withHeaders(RouteResponse(QJsonObject { { "success", true }, { "data", data } }));
}

RouteResponse fail(RouteStatus status, const QString& detail)
{
    return withHeaders(RouteResponse(QJsonObject { { "success", false }, { "detail", detail } }, status));
}

bool isJsonContentType(QByteArrayView contentType)
{
    // In "application/json; charset=utf-8" the semicolon is at index 16, so just the 16 bytes
    // before it are compared.
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArrayView type = (semicolon < 0 ? contentType : contentType.first(semicolon)).trimmed();
    return type.compare("application/json", Qt::CaseInsensitive) == 0;
}

std::optional<QJsonObject> jsonObject(QByteArrayView contentType, const QByteArray& body, qsizetype maxBytes,
                                      bool emptyIsObject)
{
    if (body.size() > maxBytes)
        return std::nullopt;
    // Must come before the type check, because a request without a body may well have no
    // Content-Type.
    if (body.isEmpty() && emptyIsObject)
        return QJsonObject();
    if (!isJsonContentType(contentType))
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> jsonBody(const RouteRequest& request, qsizetype maxBytes, bool emptyIsObject)
{
    if (request.bodyTooLarge())
        return std::nullopt;
    return jsonObject(request.value("Content-Type"), request.body(), maxBytes, emptyIsObject);
}

std::optional<QString> stringField(const QJsonObject& object, const char* key, qsizetype maxChars)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // A missing key gives an undefined value, which fails isString(). The length counts UTF-16
    // units, so an emoji may count as two; an empty string passes.
    if (!value.isString() || value.toString().size() > maxChars)
        return std::nullopt;
    return value.toString();
}

}  // namespace zoravi::service
