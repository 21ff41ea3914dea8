/*
 * Pure parsing and checking of untrusted request fields for the object routes: nothing here keeps
 * state or touches storage. Each function either yields a value ready for use or reports the input
 * as unusable through nullopt, false or an empty string. The exception is the range reader, which
 * treats a header it cannot match as a request for the whole object.
 */
#include "service/routes/object_requests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>

namespace zoravi::service {

std::optional<QString> decodeObjectKey(const QString& encoded)
{
    // Bounded before decoding: 1400 characters hold at most 1050 key bytes.
    if (encoded.isEmpty() || encoded.size() > 1400)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::Base64UrlEncoding
                                                                               | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again must give back the input, so one key has one path form: "YQ==" is
    // taken for "a", "YQ" is not.
    if (!decoded || decoded.decoded.isEmpty()
        || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding) != encoded.toLatin1())
        return std::nullopt;
    const QString key = QString::fromUtf8(decoded.decoded);
    // Invalid bytes turn into U+FFFD when decoded, so two different byte keys could end up as the
    // same string without this comparison.
    if (key.toUtf8() != decoded.decoded)
        return std::nullopt;
    return key;
}

bool isValidUploadId(const QString& id)
{
    // Anchored as a whole: "$" alone would also take a line feed after the id.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,512}")));
    return pattern.match(id).hasMatch();
}

bool contentMd5Accepted(const QByteArray& header, const QByteArray& hexDigest)
{
    // Only the header is lowered, so hexDigest must already be in lower case.
    return header.isEmpty() || header.toLower() == hexDigest;
}

std::optional<QList<QString>> readCompletionParts(const QByteArray& body, int maxParts)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue listed = document.object().value("parts");
    if (!document.isObject() || !listed.isArray() || listed.toArray().isEmpty() || listed.toArray().size() > maxParts)
        return std::nullopt;
    const QJsonArray list = listed.toArray();
    QList<QString> etags;
    etags.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonObject entry = list.at(i).toObject();
        const QJsonValue number = entry.value("partNumber");
        const QJsonValue etag = entry.value("etag");
        // Entry 0 must carry the number 1. An entry that is no object reads as an empty one and
        // fails here too.
        if (!number.isDouble() || number.toDouble() != double(i + 1) || !etag.isString())
            return std::nullopt;
        etags.append(etag.toString());
    }
    return etags;
}

QString downloadToken(const QUrl& url)
{
    const QString token = QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    return token.size() > 4096 ? QString() : token;
}

ObjectRange readObjectRange(const QByteArray& header, qint64 size)
{
    ObjectRange range;
    range.last = size - 1;
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes=(\\d{1,18})-(\\d{0,18})")));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return range;
    range.first = match.captured(1).toLongLong();
    if (!match.captured(2).isEmpty())
        range.last = std::min(range.last, match.captured(2).toLongLong());
    // For 1000 bytes, "bytes=200-" gives 200 to 999, "bytes=900-2000" gives 900 to 999 and
    // "bytes=1000-" is unsatisfiable.
    range.kind = range.first >= size || range.last < range.first ? ObjectRange::Kind::Unsatisfiable
                                                                   : ObjectRange::Kind::Part;
    return range;
}

}  // namespace zoravi::service
