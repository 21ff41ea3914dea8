// The JSON envelope every API answers with, and the checked reading of JSON request bodies.
#pragma once

#include "service/http/http_router.h"

#include <QJsonObject>

#include <memory>
#include <optional>

namespace zoravi::service {

// 200 {"success": true, "data": data}.
RouteResponse ok(const QJsonObject& data = {});
// status {"success": false, "detail": detail}.
RouteResponse fail(RouteStatus status, const QString& detail);

// A reply that is written later, on the service's thread; the client may have gone by then.
struct DeferredReply {
    explicit DeferredReply(RouteResponder&& r);
    RouteResponder responder;
    bool written = false;

    // False when the client is gone and nothing can be written.
    bool connected() const;
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    void write(const QByteArray& body, const QByteArray& contentType,
               RouteStatus status = RouteStatus::Ok,
               const Headers& extraHeaders = {});
    void json(const QJsonObject& object, RouteStatus status = RouteStatus::Ok,
              const Headers& extraHeaders = {});
    void fail(RouteStatus status, const QString& detail, const Headers& extraHeaders = {});
};
using DeferredPtr = std::shared_ptr<DeferredReply>;

// Whether a Content-Type value names JSON ("application/json", parameters allowed). A browser sends that type
// across origins only after a preflight, which the service does not answer, so a web page cannot post JSON here.
bool isJsonContentType(QByteArrayView contentType);
// The body as a JSON object when it is at most maxBytes long, sent as application/json and is one; nullopt otherwise
// (an empty body counts as {} when emptyIsObject, whatever its type).
std::optional<QJsonObject> jsonObject(QByteArrayView contentType, const QByteArray& body, qsizetype maxBytes,
                                      bool emptyIsObject = false);
// jsonObject() of the request's Content-Type and body.
std::optional<QJsonObject> jsonBody(const RouteRequest& request, qsizetype maxBytes, bool emptyIsObject = false);
// A string member of at most maxChars characters; nullopt when missing, not a string or longer.
std::optional<QString> stringField(const QJsonObject& object, const char* key, qsizetype maxChars);

}  // namespace zoravi::service
