// The zoravi-service program of this build and the checkout's run scripts, for the tests that start them as a
// user would, and a free loopback port for what they start to listen on.
#pragma once

#include <QString>

namespace zoravi::test {

QString serviceProgram();
// A file of the checkout, by its path below the top folder ("scripts/local-service.sh").
QString checkoutFile(const QString& path);
// A port nobody listened on a moment ago.
quint16 freePort();

}  // namespace zoravi::test
