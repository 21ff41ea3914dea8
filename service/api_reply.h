// The JSON envelope every API answers with, and the checked reading of JSON request bodies.
#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonObject>

#include <optional>

namespace zoravi::service {

// 200 {"success": true, "data": data}.
QHttpServerResponse ok(const QJsonObject& data = {});
// status {"success": false, "detail": detail}.
QHttpServerResponse fail(QHttpServerResponse::StatusCode status, const QString& detail);

// The body as a JSON object when it is at most maxBytes long and is one; nullopt otherwise (an empty body counts
// as {} when emptyIsObject).
std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request, qsizetype maxBytes, bool emptyIsObject = false);
// A string member of at most maxChars characters; nullopt when missing, not a string or longer.
std::optional<QString> stringField(const QJsonObject& object, const char* key, qsizetype maxChars);

}  // namespace zoravi::service
