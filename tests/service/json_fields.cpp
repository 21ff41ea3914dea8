/*
 * Merges one JSON object into a by-value copy of another, leaving the caller's unchanged.
 */
#include "json_fields.h"

namespace zoravi::test {

QJsonObject withFields(QJsonObject object, const QJsonObject& fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

}  // namespace zoravi::test
