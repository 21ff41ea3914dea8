// One transfer engine in a process of its own (the engine_peer program), signed in to a service, with its own data
// folder and settings; driven through standard input, its latest published state kept here.
#pragma once

#include "engine_peer_program.h"
#include "support/hang_guard.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

namespace zoravi::test {

// Writes `size` bytes of a fixed non-repeating pattern to `path` (its folder made first); the path, or empty on failure.
QString writePatternFile(const QString& path, int size);

// The file's SHA-256 in hex, empty when it cannot be read.
QByteArray sha256Of(const QString& path);

// A task view's state, phase, error and byte count as one line, for failure messages.
QString taskSummary(const QJsonObject& view);

class EngineProcess {
public:
    // extraArguments go after the heartbeat interval (for example "unreachable").
    EngineProcess(const QString& program, const QString& folder, const QUrl& url, int heartbeatMs,
                  QStringList extraArguments = {});
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    QString folder() const { return m_folder; }
    QString receiveFolder() const { return m_folder + "/inbox"; }

    // The extra arguments of the next start.
    void setExtraArguments(QStringList extraArguments) { m_extraArguments = std::move(extraArguments); }
    // Starts the engine and waits until it has signed in.
    bool start(int timeoutMs = zoravi::test::HangGuardMs);
    // Asks the engine to quit, kills it when it does not.
    void stop();
    // Dies at once, as on a power cut.
    void kill();
    // The engine process runs and has signed in.
    bool up() const;
    // What became of the process, for failure messages: running, or how it ended.
    QString processStatus() const;
    void pause();
    void resume();

    void command(const QJsonObject& command);
    void act(const QString& op, const QString& id) { command({ { "op", op }, { "id", id } }); }

    QJsonObject state() const { return m_state; }
    QString device() const { return m_state.value("device").toString(); }
    qint64 user() const { return m_state.value("user").toInteger(); }
    QJsonObject task(const QString& id) const { return taskIn(m_state, id); }
    QString taskState(const QString& id) const { return task(id).value("state").toString(); }
    // The id of the task this engine sends from `localPath`, empty when it lists none.
    QString taskSending(const QString& localPath) const;
    bool lists(const QString& device) const;

    static QJsonObject taskIn(const QJsonObject& state, const QString& id);

    // Called with every state the engine publishes, in order.
    std::function<void(const QJsonObject&)> watcher;

private:
    QString m_program;
    QString m_folder;
    QUrl m_url;
    int m_heartbeatMs;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
    QJsonObject m_state;
};

}  // namespace zoravi::test
