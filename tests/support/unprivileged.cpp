/*
 * Runs a program under another user id by starting it through setpriv, and collects its output and
 * exit code. Callers ask unprivilegedUnavailable first, since runUnprivileged does not check for
 * root itself.
 */
#include "support/unprivileged.h"

#include "support/isolated_run.h"

#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace zoravi::test {

namespace {

QString setprivPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("setpriv"));
}

}  // namespace

QString unprivilegedUnavailable()
{
    // Only root may switch to an arbitrary user, and the effective id is the one that counts.
    if (::geteuid() != 0)
        return QStringLiteral("needs root, to run the case as another user whom the files are closed to");
    if (setprivPath().isEmpty())
        return QStringLiteral("setpriv is missing");
    return QString();
}

ChildResult runUnprivileged(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& environment, int timeoutMs)
{
    ChildResult result;
    QProcess process;
    // The parent's private home is closed to the other user: the child makes one of its own.
    QProcessEnvironment childEnvironment = environment;
    // Only this variable is dropped; the rest of the given environment reaches the child.
    childEnvironment.remove(QString::fromLatin1(PrivateHomeVariable));
    process.setProcessEnvironment(childEnvironment);
    // Root's supplementary groups would otherwise keep opening files to the child. The options
    // must precede the program, because what follows it belongs to the program.
    QStringList all { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), program };
    all += arguments;
    process.start(setprivPath(), all);
    // This reports the start of setpriv. If setpriv cannot execute the program, started is still
    // true and the failure shows in the exit code.
    result.started = process.waitForStarted(timeoutMs);
    if (!result.started)
        return result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waiting again after the kill reaps the child before its remaining output is read;
        // exitCode keeps its -1.
        process.waitForFinished(zoravi::test::HangGuardMs);
        result.timedOut = true;
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

}  // namespace zoravi::test
