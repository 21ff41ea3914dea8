/*
 * Builds the JSON replies of the service, all marked as not to be stored by caches, and reads
 * request bodies and string members under a size limit. Unfit input becomes nullopt, which leaves
 * the choice of error reply to the caller.
 */
#include "service/api_reply.h"

#include <QJsonDocument>

namespace zoravi::service {
namespace {

QHttpServerResponse withHeaders(QHttpServerResponse response)
{
    response.setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

QHttpServerResponse ok(const QJsonObject& data)
{
    return withHeaders(QHttpServerResponse(QJsonObject { { "success", true }, { "data", data } }));
}

QHttpServerResponse fail(QHttpServerResponse::StatusCode status, const QString& detail)
{
    return withHeaders(QHttpServerResponse(QJsonObject { { "success", false }, { "detail", detail } }, status));
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request, qsizetype maxBytes, bool emptyIsObject)
{
    const QByteArray body = request.body();
    // Checked before parsing, so an oversized body costs no parse; exactly maxBytes passes.
    if (body.size() > maxBytes)
        return std::nullopt;
    if (body.isEmpty() && emptyIsObject)
        return QJsonObject();
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An array parses without error too, hence the second test.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> stringField(const QJsonObject& object, const char* key, qsizetype maxChars)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // size() counts UTF-16 units, so an emoji usually counts as two.
    if (!value.isString() || value.toString().size() > maxChars)
        return std::nullopt;
    return value.toString();
}

}  // namespace zoravi::service
