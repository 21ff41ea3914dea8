/*
 * Runs an engine as a child process and talks to it in JSON lines: commands go to its standard
 * input, and each state it prints replaces m_state and is passed to the watcher. The accessors
 * read that last state, so a test has to keep events running, for example with QTest::qWaitFor, to
 * see a change. start() comes before command() and pause(), which use m_process without a check.
 * After stop() or kill() the last state stays readable until the next start().
 */
#include "engine_process.h"

#include "service_thread.h"
#include "support/hang_guard.h"
#include "support/temp_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace zoravi::test {

EngineProcess::EngineProcess(const QString& program, const QString& folder, const QUrl& url, int heartbeatMs,
                             QStringList extraArguments)
    : m_program(program)
    , m_folder(folder)
    , m_url(url)
    , m_heartbeatMs(heartbeatMs)
    , m_extraArguments(std::move(extraArguments))
{
}

EngineProcess::~EngineProcess()
{
    // A watcher may belong to a derived object that is gone already.
    watcher = {};
    stop();
}

bool EngineProcess::start(int timeoutMs)
{
    // Without this reset, user() would still hold the previous run's value and the wait below
    // would end before the new process signed in.
    m_state = {};
    QSettings settings(m_folder + "/transfer.ini", QSettings::IniFormat);
    settings.setValue("receive/directory", receiveFolder());
    // Puts the receive folder on disk before the child starts, since settings lives until the end
    // of this function.
    settings.sync();
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment environment = isolatedEnvironment(m_folder);
    environment.insert("ZORAVI_TRANSFER_SETTINGS", m_folder + "/transfer.ini");
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] {
        // One signal can bring several lines or part of one; an unfinished line stays buffered
        // until the rest arrives.
        while (m_process->canReadLine()) {
            const QJsonObject state = QJsonDocument::fromJson(m_process->readLine()).object();
            if (state.isEmpty())
                continue;
            // Stored before the watcher runs, so that task() or user() called from it already
            // answer from the new state.
            m_state = state;
            if (watcher)
                watcher(state);
        }
    });
    m_process->start(m_program, QStringList { m_url.toString(), "ann", ServiceThread::password,
                                              QString::number(m_heartbeatMs) }
                                    + m_extraArguments);
    // waitForStarted covers only the launch; qWaitFor then processes events, which lets the output
    // handler above fill in the user.
    return m_process->waitForStarted(zoravi::test::HangGuardMs) && QTest::qWaitFor([this] { return user() > 0; }, timeoutMs);
}

void EngineProcess::stop()
{
    if (!m_process)
        return;
    // A process halted by pause() could not read the quit command and would use up the whole wait.
    resume();
    command({ { "op", "quit" } });
    if (!m_process->waitForFinished(zoravi::test::HangGuardMs))
        m_process->kill();
    m_process->waitForFinished(zoravi::test::HangGuardMs);
    m_process.reset();
}

void EngineProcess::kill()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(zoravi::test::HangGuardMs);
    m_process.reset();
}

bool EngineProcess::up() const
{
    // The process check is needed because m_state outlives the process, so user() alone would
    // still be positive after a kill.
    return m_process && m_process->state() == QProcess::Running && user() > 0;
}

QString EngineProcess::processStatus() const
{
    if (!m_process)
        return QStringLiteral("no process");
    if (m_process->state() == QProcess::Running)
        return QStringLiteral("running, %1").arg(user() > 0 ? "signed in" : "not signed in");
    if (m_process->state() == QProcess::Starting)
        return QStringLiteral("still starting");
    // Reached only while m_process is kept, so after an engine ended by itself; one that rejected
    // its arguments shows "exit code 2".
    return QStringLiteral("ended: %1 %2, %3")
        .arg(m_process->exitStatus() == QProcess::CrashExit ? "crashed" : "exit code")
        .arg(m_process->exitCode())
        .arg(m_process->errorString());
}

void EngineProcess::pause()
{
    ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void EngineProcess::resume()
{
    if (m_process)
        ::kill(pid_t(m_process->processId()), SIGCONT);
}

void EngineProcess::command(const QJsonObject& command)
{
    // Compact JSON holds no line break, so the added one marks the end of the command for the
    // reader. Returning means the bytes were handed over or the wait ran out, not that the engine
    // has acted.
    m_process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_process->waitForBytesWritten(zoravi::test::HangGuardMs);
}

bool EngineProcess::lists(const QString& device) const
{
    return m_state.value("devices").toArray().contains(device);
}

// Static so that a watcher can search the state it was given. An unknown id gives an empty object,
// which makes taskState() an empty string.
QJsonObject EngineProcess::taskIn(const QJsonObject& state, const QString& id)
{
    for (const QJsonValue& view : state.value("tasks").toArray()) {
        if (view.toObject().value("id").toString() == id)
            return view.toObject();
    }
    return {};
}

QString EngineProcess::taskSending(const QString& localPath) const
{
    // Paths must match exactly as strings; if several tasks share one path, the first listed wins.
    for (const QJsonValue& view : m_state.value("tasks").toArray()) {
        if (view.toObject().value("local_path").toString() == localPath)
            return view.toObject().value("id").toString();
    }
    return {};
}

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // An empty but readable file still yields a digest, so an empty result always means a failure.
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

QString taskSummary(const QJsonObject& view)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject { { "state", view.value("state") },
                                                         { "phase", view.value("phase") },
                                                         { "error", view.value("error") },
                                                         { "bytes", view.value("bytes") } })
                                 .toJson(QJsonDocument::Compact));
}

QString writePatternFile(const QString& path, int size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    // i * 131 alone would repeat every 256 bytes; i / 977 shifts the values by one more every 977
    // bytes. Byte 1 is 131, byte 2 is 262 & 0xff = 6, and byte 977 is 244 instead of 243. The sum
    // comes round again after 977 * 256 = 250112 bytes.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    return out.write(bytes) == bytes.size() ? path : QString();
}

}  // namespace zoravi::test
