// Text helpers the service's modules share: messages written in UTF-8, values bound to NOT NULL text columns and
// the hex ids the APIs hand out.
#pragma once

#include <QString>

namespace zoravi::service {

// A message written in UTF-8 in the sources.
QString text(const char* utf8);
// An empty text for a null one: QtSql binds a null QString as SQL NULL, and the text columns are NOT NULL.
QString notNullText(const QString& value);
// Exactly length lower-case hex digits.
bool isHexId(const QString& value, int length);

}  // namespace zoravi::service
