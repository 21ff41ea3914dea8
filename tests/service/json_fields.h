// Request bodies built from a base object and the fields a call adds to it.
#pragma once

#include <QJsonObject>

namespace zoravi::test {

// The object with the fields set on it (a field of the same name is replaced).
QJsonObject withFields(QJsonObject object, const QJsonObject& fields);

}  // namespace zoravi::test
