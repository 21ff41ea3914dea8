/*
 * Turns the object store's JSON replies into values the upload can keep. Each reader parses its
 * body on its own, with no shared state, and a body that is not a JSON object reads as an empty
 * one, so it fails the same checks as a missing field.
 */
#include "transfer/link/store_replies.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace zoravi::transfer {

bool isAcceptableUploadId(const QString& id)
{
    // Anchored as a whole: "$" alone would also take a line feed after the id.
    static const QRegularExpression validId(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,512}")));
    return validId.match(id).hasMatch();
}

std::optional<StoreUploadStart> readUploadStart(const QByteArray& body)
{
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    const QString id = reply.value(QLatin1String("uploadId")).toString();
    if (!isAcceptableUploadId(id))
        return std::nullopt;
    // Only a number is kept; the checkpoint reader takes anything else as expired anyway.
    return StoreUploadStart { id, reply.value(QLatin1String("expireAt")).toInteger() };
}

bool isAcceptableEtag(const QString& etag)
{
    if (etag.isEmpty() || etag.size() > storeMaxEtagLength)
        return false;
    for (const QChar c : etag) {
        // Leaves out the space (0x20), DEL (0x7f) and the control characters, line breaks among
        // them.
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

QString readPartEtag(const QByteArray& body, const QByteArray& sentMd5)
{
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    const QString etag = reply.value(QLatin1String("etag")).toString();
    const QString digest = reply.value(QLatin1String("md5")).toString();
    // A missing "md5" reads as empty and passes; a given one must match letter for letter, so hex
    // digits in another case are refused.
    if (!isAcceptableEtag(etag) || (!digest.isEmpty() && digest != QLatin1String(sentMd5)))
        return {};
    return etag;
}

bool confirmsStoredKey(const QByteArray& body, const QString& key)
{
    const QJsonValue stored = QJsonDocument::fromJson(body).object().value(QLatin1String("key"));
    // Without isString() a missing "key" would read as empty text and equal an empty key.
    return stored.isString() && stored.toString() == key;
}

}  // namespace zoravi::transfer
