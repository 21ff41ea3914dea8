// The error text the account client, the website gateway and the transfer client take from a failed reply's body.
// The rest of their reply handling runs only on a live network reply.
#include "fuzz_driver.h"

#include "account/client.h"
#include "account/reply_detail.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(account_replies)
{
    // 299 units, then a surrogate pair that straddles the cut.
    const QString longText =
        QString(299, QLatin1Char('x')) + QString::fromUtf8("\xf0\x9f\x98\x80") + QStringLiteral("tail");
    const QJsonObject refused{{QStringLiteral("success"), false}, {QStringLiteral("detail"), QStringLiteral("令牌已过期")}};
    return {
        QJsonDocument(refused).toJson(QJsonDocument::Compact),
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), longText}}).toJson(QJsonDocument::Compact),
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), QJsonObject{{QStringLiteral("code"), 3}}}})
            .toJson(QJsonDocument::Compact),
        QByteArray(R"({"detail":"\ud83d","data":[1,2,{"a":null}]})"),
    };
}

ZORAVI_FUZZ_TARGET(account_replies)(const std::uint8_t* data, std::size_t size)
{
    // The callers never hand over more than they read.
    if (size > std::size_t(account::Client::MaxReplyBytes))
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QString> detail = account::shownDetail(body);
    if (detail && detail->size() > account::MaxShownDetailChars)
        std::abort();
    return 0;
}
