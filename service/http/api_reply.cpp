/*
 * Builds JSON answers and reads JSON requests. Handlers that answer at once return ok() or fail();
 * those that answer later keep a DeferredReply, whose fail() passes through json() to write().
 * Both ways use the same success/detail shape for errors and forbid caching. On the request side,
 * jsonBody() hands header and body to jsonObject(), and stringField() then takes single values
 * from the object.
 */
#include "service/http/api_reply.h"

#include <QJsonDocument>

namespace zoravi::service {
namespace {

QHttpServerResponse withHeaders(QHttpServerResponse response)
{
    response.setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

// Members are initialised in declaration order, so responder must be declared before socket, which
// is taken from the moved-in responder and not from r.
DeferredReply::DeferredReply(QHttpServerResponder&& r)
    : responder(std::move(r))
    , socket(responder.socket())
{
}

bool DeferredReply::connected() const
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

// Sends at most one answer: later calls are ignored, so competing outcomes such as a result and a
// timeout may both call it. A call after the client has gone is dropped too.
void DeferredReply::write(const QByteArray& body, const QByteArray& contentType, QHttpServerResponder::StatusCode status,
                          const Headers& extraHeaders)
{
    if (written || !connected())
        return;
    written = true;
    if (extraHeaders.isEmpty()) {
        responder.write(body, { { "Content-Type", contentType }, { "Cache-Control", "no-store" } }, status);
        return;
    }
    // The order is fixed by HTTP: status line, headers, then body. Content-Length must be set by
    // hand here, whereas the single write() call above adds it itself.
    responder.writeStatusLine(status);
    responder.writeHeader("Content-Type", contentType);
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    responder.writeHeader("Cache-Control", "no-store");
    for (const auto& [name, value] : extraHeaders)
        responder.writeHeader(name, value);
    responder.writeBody(body);
}

void DeferredReply::json(const QJsonObject& object, QHttpServerResponder::StatusCode status, const Headers& extraHeaders)
{
    write(QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json", status, extraHeaders);
}

void DeferredReply::fail(QHttpServerResponder::StatusCode status, const QString& detail, const Headers& extraHeaders)
{
    json(QJsonObject { { "success", false }, { "detail", detail } }, status, extraHeaders);
}

QHttpServerResponse ok(const QJsonObject& data)
{
    return withHeaders(QHttpServerResponse(QJsonObject { { "success", true }, { "data", data } }));
}

QHttpServerResponse fail(QHttpServerResponse::StatusCode status, const QString& detail)
{
    return withHeaders(QHttpServerResponse(QJsonObject { { "success", false }, { "detail", detail } }, status));
}

// Parameters and letter case are ignored: "Application/JSON; charset=utf-8" passes, while
// "application/problem+json" or a missing header does not.
bool isJsonContentType(QByteArrayView contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArrayView type = (semicolon < 0 ? contentType : contentType.first(semicolon)).trimmed();
    return type.compare("application/json", Qt::CaseInsensitive) == 0;
}

std::optional<QJsonObject> jsonObject(QByteArrayView contentType, const QByteArray& body, qsizetype maxBytes,
                                      bool emptyIsObject)
{
    // Tested before parsing, so an oversized body costs no parse.
    if (body.size() > maxBytes)
        return std::nullopt;
    // Comes before the type check because a request without a body often has no Content-Type.
    if (body.isEmpty() && emptyIsObject)
        return QJsonObject();
    if (!isJsonContentType(contentType))
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Valid JSON whose top level is an array is refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request, qsizetype maxBytes, bool emptyIsObject)
{
    return jsonObject(request.value("Content-Type"), request.body(), maxBytes, emptyIsObject);
}

// A missing key and a value of another type both give nullopt, while an empty string is accepted.
// maxChars counts UTF-16 units, so an emoji outside the basic plane uses two.
std::optional<QString> stringField(const QJsonObject& object, const char* key, qsizetype maxChars)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString() || value.toString().size() > maxChars)
        return std::nullopt;
    return value.toString();
}

}  // namespace zoravi::service
