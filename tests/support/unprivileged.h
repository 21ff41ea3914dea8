// Runs a program as the unprivileged user "nobody" (tests run as root, and root reads everything), so that a
// permission-denied case is real.
#pragma once

#include "support/hang_guard.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace zoravi::test {

struct ChildResult {
    bool started = false;
    bool timedOut = false;  // killed at the cap; the output is what it wrote until then
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Empty when privileges can be dropped here (we run as root and setpriv exists), else the reason to skip. A normal
// user cannot: the case needs files of one user that another one may not open.
QString unprivilegedUnavailable();

// The cap only catches a hang: a child (a whole test program that loads its libraries, with threads at the lowest
// priority in some tests) can take tens of seconds on a loaded machine. It stays below QtTest's 300 s per function.
ChildResult runUnprivileged(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                            int timeoutMs = zoravi::test::HangGuardMs);

}  // namespace zoravi::test
