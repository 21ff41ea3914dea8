// Runs a program as the unprivileged user "nobody" (tests run as root, and root reads everything), so that a
// permission-denied case is real.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace zoravi::test {

struct ChildResult {
    bool started = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Empty when privileges can be dropped here (we run as root and setpriv exists), else the reason to skip.
QString unprivilegedUnavailable();

ChildResult runUnprivileged(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                            int timeoutMs = 30000);

}  // namespace zoravi::test
