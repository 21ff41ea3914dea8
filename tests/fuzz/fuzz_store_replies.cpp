// The object store's replies to the sender's multipart upload: the initiation (upload id and expiry), each part's
// etag and digest, and the completion's key. The first byte picks the reply, the rest is its body. Whatever the
// store answers, only a well-formed id and etag reach the upload checkpoint, and ten thousand parts of the longest
// accepted etag still make a checkpoint its reader takes back.
#include "fuzz_driver.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/store_replies.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

namespace {

const QString storeRepliesKey = QStringLiteral("transfers/41/0123456789abcdef0123456789abcdef");
const QByteArray storeRepliesMd5("0cc175b9c0f1b6a831c399e269772661");
constexpr qint64 storeRepliesNow = 1'800'000'000;

bool isIdCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

// The checkpoint as the sender writes it, read back through the program's reader.
QJsonObject roundTrip(const QJsonObject& checkpoint)
{
    const QString path = zoravi::fuzz::scratchPath(QStringLiteral("store-replies-checkpoint.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(QJsonDocument(checkpoint).toJson(QJsonDocument::Compact));
    file.close();
    return transfer::readUploadCheckpoint(path, storeRepliesKey, storeRepliesNow);
}

void checkUploadStart(const QByteArray& body)
{
    const std::optional<transfer::StoreUploadStart> start = transfer::readUploadStart(body);
    if (!start)
        return;
    if (start->id.isEmpty() || start->id.size() > 512)
        std::abort();
    for (const QChar c : start->id) {
        if (!isIdCharacter(c))
            std::abort();
    }
    const QJsonObject checkpoint { { "expires", start->expires }, { "id", start->id }, { "key", storeRepliesKey },
                                   { "parts", QJsonArray() } };
    const QJsonObject read = roundTrip(checkpoint);
    if (start->expires > storeRepliesNow + 59 ? read != checkpoint : !read.isEmpty())
        std::abort();
}

void checkPart(const QByteArray& body)
{
    const QString etag = transfer::readPartEtag(body, storeRepliesMd5);
    if (etag.isEmpty())
        return;
    if (!transfer::isAcceptableEtag(etag) || etag.size() > transfer::storeMaxEtagLength)
        std::abort();
    for (const QChar c : etag) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            std::abort();
    }
    // A reply naming another digest is never accepted.
    const QJsonValue digest = QJsonDocument::fromJson(body).object().value(QStringLiteral("md5"));
    if (digest.isString() && !digest.toString().isEmpty() && digest.toString() != QLatin1String(storeRepliesMd5))
        std::abort();
    // The longest upload id and the most parts, every one with this etag: the reader still takes it whole. Tried
    // for each etag longer in JSON than any before it, as the others make smaller checkpoints.
    static qsizetype longestEntry = 0;
    const qsizetype entry = zoravi::fuzz::compact(QJsonObject { { "etag", etag } }).size();
    if (entry <= longestEntry)
        return;
    longestEntry = entry;
    QJsonArray parts;
    for (int n = 1; n <= transfer::cloudMaxParts; ++n)
        parts.append(QJsonObject { { "etag", etag }, { "partNumber", n } });
    const QJsonObject checkpoint { { "expires", storeRepliesNow + 3600 }, { "id", QString(512, u'a') },
                                   { "key", storeRepliesKey }, { "parts", parts } };
    if (roundTrip(checkpoint) != checkpoint)
        std::abort();
}

void checkCompletion(const QByteArray& body)
{
    if (!transfer::confirmsStoredKey(body, storeRepliesKey))
        return;
    if (QJsonDocument::fromJson(body).object().value(QStringLiteral("key")) != QJsonValue(storeRepliesKey))
        std::abort();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(store_replies)
{
    return {
        QByteArray(1, 0) + R"({"uploadId":"Zb3k_x-9QqA0","expireAt":1800086400})",
        QByteArray(1, 0) + R"({"uploadId":"a/b","expireAt":"soon"})",
        QByteArray(1, 1) + R"({"etag":"0cc175b9c0f1b6a831c399e269772661","md5":"0cc175b9c0f1b6a831c399e269772661"})",
        QByteArray(1, 1) + R"({"etag":"\"9b2cf535f27731c974343645a3985328-3\""})",
        QByteArray(1, 1) + R"({"etag":"e 1\n","md5":"0CC175B9C0F1B6A831C399E269772661"})",
        QByteArray(1, 2) + R"({"key":"transfers/41/0123456789abcdef0123456789abcdef"})",
        QByteArray(1, 2) + R"({"key":7})",
    };
}

ZORAVI_FUZZ_TARGET(store_replies)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        checkUploadStart(body);
        break;
    case 1:
        checkPart(body);
        break;
    default:
        checkCompletion(body);
        break;
    }
    return 0;
}
