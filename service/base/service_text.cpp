/*
 * Decodes UTF-8 messages, replaces null strings and checks hex ids.
 */
#include "service/base/service_text.h"

#include <algorithm>

namespace zoravi::service {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString notNullText(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

bool isHexId(const QString& value, int length)
{
    // Size is compared first, so a wrong length skips the scan; "3F" fails on its capital F.
    return value.size() == length && std::all_of(value.begin(), value.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

}  // namespace zoravi::service
