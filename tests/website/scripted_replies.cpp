/*
 * Turns JSON objects and raw bytes into loopback responses. successReply() goes through
 * jsonReply() and that through compactJson(), so these replies share one encoding without line
 * breaks or indentation.
 */
#include "scripted_replies.h"

#include <QJsonDocument>

namespace zoravi::test {

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

HttpResponse jsonReply(const QJsonObject& object, int status)
{
    return HttpResponse::json(status, compactJson(object));
}

HttpResponse successReply(const QJsonObject& data)
{
    return jsonReply(QJsonObject { { "success", true }, { "data", data } });
}

HttpResponse octets(const QByteArray& body)
{
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.body = body;
    return response;
}

}  // namespace zoravi::test
