/*
 * Extracts a displayable error text from a reply body; a body that is not a JSON object has no
 * detail, because object() is then empty.
 */
#include "account/reply_detail.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zoravi::account {

std::optional<QString> shownDetail(const QByteArray& body)
{
    const QJsonValue detail = QJsonDocument::fromJson(body).object().value(QLatin1String("detail"));
    if (!detail.isString())
        return std::nullopt;
    QString text = detail.toString();
    if (text.size() > MaxShownDetailChars) {
        qsizetype length = MaxShownDetailChars;
        // If the unit at index 299 starts a surrogate pair, 299 units are kept instead of 300.
        if (text.at(length - 1).isHighSurrogate())
            --length;
        text.truncate(length);
    }
    return text;
}

QString failureText(const QByteArray& body, const QString& fallback)
{
    std::optional<QString> detail = shownDetail(body);
    return detail && !detail->trimmed().isEmpty() ? *detail : fallback;
}

}  // namespace zoravi::account
