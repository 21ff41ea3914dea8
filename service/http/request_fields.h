// The parts of a request that routes of every family read alike: the bearer token of the Authorization header and
// numeric query parameters.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrlQuery>

#include <optional>

namespace zoravi::service {

// The token of "Authorization: Bearer <token>", without surrounding blanks; empty for another scheme or none.
QByteArray bearerToken(QByteArrayView authorization);

// A whole-number query parameter from 0 up, larger values counting as max: defaultValue when the parameter is
// absent, nullopt when it is present but no such number.
std::optional<int> boundedQueryNumber(const QUrlQuery& query, const QString& name, int defaultValue, int max);

}  // namespace zoravi::service
