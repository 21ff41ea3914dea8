// Answers the tests script for the loopback servers: JSON objects in the service's compact form, and file bytes.
#pragma once

#include "support/loopback_http_server.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::test {

// The ids of the searches the tests script, in the service's form.
inline const QString SearchId = QStringLiteral("0123456789abcdef0123456789abcdef");
inline const QString OtherSearchId = QStringLiteral("fedcba9876543210fedcba9876543210");

QByteArray compactJson(const QJsonObject& object);
HttpResponse jsonReply(const QJsonObject& object, int status = 200);
// 200 with the service's success envelope {"success": true, "data": data}.
HttpResponse successReply(const QJsonObject& data);
// Bytes of a file, as application/octet-stream.
HttpResponse octets(const QByteArray& body);

}  // namespace zoravi::test
