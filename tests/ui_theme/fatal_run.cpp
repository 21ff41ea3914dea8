/*
 * Starts the helper program as a separate process, with an offscreen display and a settings path
 * that points nowhere, so a fatal stop ends the helper and not the calling test.
 */
#include "fatal_run.h"
#include "support/hang_guard.h"

#include <QProcess>

namespace zoravi::test {

FatalRun runFatalHelper(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ZORAVI_APPEARANCE_SETTINGS"), QStringLiteral("/nonexistent/appearance.ini"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(UI_THEME_FATAL_HELPER), arguments);
    process.waitForFinished(zoravi::test::HangGuardMs);
    FatalRun run;
    // The printed word is needed too: a helper still running at the timeout has no exit code of
    // its own yet.
    run.survived = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
        && process.readAllStandardOutput().contains("survived");
    run.errorOutput = process.readAllStandardError();
    return run;
}

}  // namespace zoravi::test
