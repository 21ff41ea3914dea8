// The zoravi-service program of this build and the checkout's run scripts, for the tests that start them as a
// user would, and a free loopback port for what they start to listen on.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

namespace zoravi::test {

QString serviceProgram();
// A file of the checkout, by its path below the top folder ("scripts/local-service.sh").
QString checkoutFile(const QString& path);
// A port nobody listened on a moment ago.
quint16 freePort();
// Starts `zoravi-service serve` with the arguments and --listen 127.0.0.1:0, and waits until it says it listens: the
// port it holds then, or 0 when it ended first (what it wrote is in *output either way). A port the program picks
// cannot be taken by another program between its choice and its use.
quint16 startServe(QProcess& process, const QStringList& arguments, QByteArray* output);

}  // namespace zoravi::test
