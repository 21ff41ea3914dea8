// The store the service tests run on: the SQLite file of each data folder, or, when ZORAVI_TEST_POSTGRESQL names a
// PostgreSQL server (scripts/test.sh starts one for a second pass), a database of its own for each data folder there,
// so that a restart on the same folder finds its data again and two folders never share any.
#pragma once

#include "service/base/service_config.h"

#include <QStringList>

namespace zoravi::test {

// Sets config.database for config.dataDir (nothing without a server); stops the test when no database can be made.
void useTestDatabase(service::ServiceConfig& config);
// The same as arguments of the zoravi-service program: {"--database", URL}, or none.
QStringList databaseArguments(const QString& dataDir);
// Whether this pass runs on PostgreSQL.
bool onPostgresql();

}  // namespace zoravi::test
