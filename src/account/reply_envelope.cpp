/*
 * Decides whether a reply counts as a success, starting from a failed envelope and setting ok only
 * after the checks have passed, so each early return is a failure.
 */
#include "account/reply_envelope.h"

#include <QJsonDocument>

namespace zoravi::account {

bool isJsonContentType(const QByteArray& contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray media = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
    return media == "application/json";
}

ReplyEnvelope readReplyEnvelope(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body,
                                qsizetype maxBytes, MissingData missingData)
{
    ReplyEnvelope envelope;
    if (body.size() > maxBytes)
        return envelope;
    // Filled before the status is judged, since failed replies carry their error text here.
    envelope.object = QJsonDocument::fromJson(body).object();
    if (status != 200 || !transportOk || !isJsonContentType(contentType)
        || !envelope.object.value(QLatin1String("success")).toBool(false))
        return envelope;
    const QJsonValue data = envelope.object.value(QLatin1String("data"));
    // An explicit null is neither an object nor undefined, so it fails even with
    // MissingData::IsEmpty.
    if (data.isObject()) {
        envelope.data = data.toObject();
        envelope.ok = true;
    } else if (data.isUndefined() && missingData == MissingData::IsEmpty) {
        envelope.ok = true;
    }
    return envelope;
}

}  // namespace zoravi::account
