/*
 * Pulls single values out of a request; a missing token reads as empty, a missing number as the
 * caller's default.
 */
#include "service/http/request_fields.h"

namespace zoravi::service {

QByteArray bearerToken(QByteArrayView authorization)
{
    if (!authorization.startsWith("Bearer "))
        return {};
    // 7 is the length of "Bearer ".
    return authorization.sliced(7).trimmed().toByteArray();
}

std::optional<int> boundedQueryNumber(const QUrlQuery& query, const QString& name, int defaultValue, int max)
{
    if (!query.hasQueryItem(name))
        return defaultValue;
    bool ok = false;
    const int value = query.queryItemValue(name).toInt(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    // With max 50, "80" gives 50.
    return std::min(value, max);
}

}  // namespace zoravi::service
