// scripts/local-service.sh, which the run command uses before starting the program: it starts the real service
// where the build sends sign-ins, asks for the local account once in a terminal, and leaves a running service and
// remote builds alone.
#include "service_program.h"
#include "support/test_main.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const QString script = zoravi::test::checkoutFile(QStringLiteral("scripts/local-service.sh"));

struct ScriptRun {
    int status = -1;
    QByteArray output;
};

// A build folder as the script sees it: the cache with the service address and the service binary.
void makeBuild(const QString& folder, const QString& serviceUrl)
{
    QDir().mkpath(folder + QStringLiteral("/bin"));
    QFile::link(zoravi::test::serviceProgram(), folder + QStringLiteral("/bin/zoravi-service"));
    QFile cache(folder + QStringLiteral("/CMakeCache.txt"));
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write("CMAKE_BUILD_TYPE:STRING=Release\nZORAVI_SERVICE_URL:STRING=" + serviceUrl.toUtf8() + "\n");
}

QProcessEnvironment environmentBelow(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    return environment;
}

// Runs the script (with a command to run in the build's place, when given); with answers, inside a terminal
// (script(1)), typing each answer once its prompt appeared, or at once for an empty prompt (typed ahead).
ScriptRun runScript(const QString& build, const QString& home, const QList<QPair<QByteArray, QByteArray>>& answers,
                    bool terminal, const QString& buildCommand = {})
{
    QProcess process;
    process.setProcessEnvironment(environmentBelow(home));
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (terminal) {
        QString line = QStringLiteral("'%1' '%2'").arg(script, build);
        if (!buildCommand.isEmpty())
            line += QStringLiteral(" '%1'").arg(buildCommand);
        process.start(QStringLiteral("/usr/bin/script"), { "-qec", line, "/dev/null" });
    } else {
        process.start(script, buildCommand.isEmpty() ? QStringList { build } : QStringList { build, buildCommand });
        process.closeWriteChannel();
    }
    ScriptRun run;
    if (!process.waitForStarted(zoravi::test::HangGuardMs))
        return run;
    for (const auto& [prompt, answer] : answers) {
        if (!prompt.isEmpty()) {
            // Waits for the question as long as the script runs; the guard only ends a script that hangs.
            QDeadlineTimer guard(zoravi::test::HangGuardMs);
            while (!run.output.contains(prompt) && process.state() == QProcess::Running && !guard.hasExpired()) {
                process.waitForReadyRead(200);
                run.output += process.readAll();
            }
            run.output += process.readAll();
            run.output.replace(prompt, "<asked>");
        }
        process.write(answer + "\n");
    }
    if (!process.waitForFinished(zoravi::test::HangGuardMs)) {
        process.kill();
        process.waitForFinished(zoravi::test::HangGuardMs);
        run.output += process.readAll();
        return run;
    }
    run.output += process.readAll();
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return run;
}

// How a run ended and what it wrote: shown with every failed check of its exit status.
QString described(const ScriptRun& run)
{
    return QStringLiteral("exit status %1, output:\n%2").arg(run.status).arg(QString::fromUtf8(run.output));
}

int signIn(quint16 port, const QString& name, const QString& password)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/auth/login").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(
        request, QJsonDocument(QJsonObject { { "username", name }, { "password", password } }).toJson());
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, zoravi::test::HangGuardMs))
        return -1;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

// The service the script started in the background: stopped by its recorded process id.
bool stopService(const QString& pidFile)
{
    QFile file(pidFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
    if (pid <= 1)
        return false;
    file.close();
    QFile::remove(pidFile);  // stopped once: the number may belong to another process later
    ::kill(pid, SIGTERM);
    return QTest::qWaitFor([pid] { return ::kill(pid, 0) != 0; }, zoravi::test::HangGuardMs);
}

// Stops the service the script started when the test ends, also when it ends early.
struct StartedService {
    QString pidFile;
    ~StartedService() { stopService(pidFile); }
};

}  // namespace

class LocalServiceScriptTest : public QObject {
    Q_OBJECT

private slots:
    // Without a terminal: a hint, and the service is started. In a terminal: the account question once, answered
    // into the running service, which is not started twice. Then the account signs in.
    void startsOnceAndAsksOnce()
    {
        QTemporaryDir root;
        const QString build = root.filePath(QStringLiteral("build"));
        const QString home = root.filePath(QStringLiteral("home"));
        const quint16 port = zoravi::test::freePort();
        makeBuild(build, QStringLiteral("http://127.0.0.1:%1").arg(port));
        const QString state = home + QStringLiteral("/state/zoravi-service");
        StartedService started { state + QStringLiteral("/service.pid") };

        const ScriptRun quiet = runScript(build, home, {}, false);
        QVERIFY2(quiet.status == 0, qPrintable(described(quiet)));
        QVERIFY2(quiet.output.contains("No local account yet"), quiet.output.constData());
        QVERIFY(quiet.output.contains("Starting the local service"));
        QVERIFY(QFile::exists(state + QStringLiteral("/service.log")));
        QFile pidFile(state + QStringLiteral("/service.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const QByteArray pid = pidFile.readAll();
        pidFile.close();
        QCOMPARE(QFileInfo(state).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        const ScriptRun asked = runScript(build, home,
                                          { { "User name:", "tester" },
                                            { "Password:", "a long pass phrase" },
                                            { "Repeat password:", "a long pass phrase" } },
                                          true);
        QVERIFY2(asked.status == 0, qPrintable(described(asked)));
        QVERIFY2(asked.output.contains("added user tester"), asked.output.constData());
        QVERIFY(!asked.output.contains("Starting the local service"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        QCOMPARE(pidFile.readAll(), pid);
        pidFile.close();
        QCOMPARE(signIn(port, QStringLiteral("tester"), QStringLiteral("a long pass phrase")), 200);

        const ScriptRun again = runScript(build, home, {}, true);
        QVERIFY2(again.status == 0, qPrintable(described(again)));
        QVERIFY2(!again.output.contains("User name:"), again.output.constData());
        QVERIFY(!again.output.contains("Starting"));
        QVERIFY(stopService(state + QStringLiteral("/service.pid")));
    }

    // Passwords that differ ask again; an empty name ends the question for good.
    void retriesAndSkipping()
    {
        QTemporaryDir root;
        const QString build = root.filePath(QStringLiteral("build"));
        const QString home = root.filePath(QStringLiteral("home"));
        const quint16 port = zoravi::test::freePort();
        makeBuild(build, QStringLiteral("http://127.0.0.1:%1").arg(port));
        StartedService started { home + QStringLiteral("/state/zoravi-service/service.pid") };
        const ScriptRun run = runScript(build, home,
                                        { { "User name:", "first" },
                                          { "Password:", "one pass phrase" },
                                          { "Repeat password:", "another phrase" },
                                          { "User name:", "" } },
                                        true);
        QVERIFY2(run.status == 0, qPrintable(described(run)));
        QVERIFY2(run.output.contains("the passwords differ"), run.output.constData());
        QVERIFY(run.output.contains("Please try again."));
        QCOMPARE(signIn(port, QStringLiteral("first"), QStringLiteral("one pass phrase")), 401);
        const ScriptRun later = runScript(build, home, {}, true);
        QVERIFY2(!later.output.contains("User name:"), later.output.constData());
        QVERIFY(stopService(home + QStringLiteral("/state/zoravi-service/service.pid")));
    }

    // The question comes before the build that makes the service (a newcomer can answer and walk away), and answers
    // typed ahead of their prompts are all kept: the account is there once the build is done.
    void asksBeforeTheBuildAndKeepsTypedAheadAnswers()
    {
        QTemporaryDir root;
        const QString build = root.filePath(QStringLiteral("build"));
        const QString home = root.filePath(QStringLiteral("home"));
        const quint16 port = zoravi::test::freePort();
        makeBuild(build, QStringLiteral("http://127.0.0.1:%1").arg(port));
        const QString step = root.filePath(QStringLiteral("build-step.sh"));
        QFile stepFile(step);
        QVERIFY(stepFile.open(QIODevice::WriteOnly));
        stepFile.write("#!/bin/sh\necho BUILDING\n");
        stepFile.close();
        QVERIFY(stepFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        StartedService started { home + QStringLiteral("/state/zoravi-service/service.pid") };

        const ScriptRun run = runScript(build, home,
                                        { { "", "designer" }, { "", "a long pass phrase" }, { "", "a long pass phrase" } },
                                        true, step);
        QCOMPARE(run.status, 0);
        QVERIFY2(run.output.contains("added user designer"), run.output.constData());
        const qsizetype built = run.output.indexOf("BUILDING");
        QVERIFY2(built > run.output.indexOf("Repeat password:") && run.output.indexOf("Repeat password:") >= 0,
                 run.output.constData());
        QVERIFY(built < run.output.indexOf("added user designer"));
        QCOMPARE(signIn(port, QStringLiteral("designer"), QStringLiteral("a long pass phrase")), 200);
        QVERIFY(stopService(home + QStringLiteral("/state/zoravi-service/service.pid")));
    }

    void remoteBuildIsLeftAlone()
    {
        QTemporaryDir root;
        const QString build = root.filePath(QStringLiteral("build"));
        const QString home = root.filePath(QStringLiteral("home"));
        makeBuild(build, QStringLiteral("https://api.example.com"));
        const ScriptRun run = runScript(build, home, {}, true);
        QVERIFY2(run.status == 0, qPrintable(described(run)));
        QCOMPARE(run.output.trimmed(), QByteArray());
        QVERIFY(!QFile::exists(home + QStringLiteral("/state")));
    }
};

ZORAVI_TEST_GUILESS_MAIN(LocalServiceScriptTest)
#include "tst_local_service_script.moc"
