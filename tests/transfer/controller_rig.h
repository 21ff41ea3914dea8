// One transfer engine signed in to the scripted transfer service, with the device and task records that its
// heartbeats report set by the test, and the user's records seeded before the engine starts.
#pragma once

#include "scripted_transfer_rpc.h"
#include "support/temp_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <utility>

namespace zoravi::account {
class Session;
}
namespace zoravi::transfer {
class Controller;
}

namespace zoravi::test {

class ControllerRig {
public:
    static inline const QString ownId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    static inline const QString peerId = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

    ControllerRig();
    ~ControllerRig();

    // Signs in and starts the engine with these records in "state.json" (none when empty); false on failure.
    bool start(const QJsonObject& state = {});
    // Destroys the engine and starts a new one on the same folders.
    bool restart();

    transfer::Controller& controller() { return *m_controller; }
    account::Session& session() { return *m_session; }
    ScriptedTransferRpc& rpc() { return m_rpc; }
    QString path(const QString& name) const { return m_root.filePath(name); }
    QJsonObject savedState() const;

    // The peer as its heartbeat announces it: name with the capability tags of the flags set.
    static QJsonObject peerDevice(bool fileStream, bool folderStream, bool folderStream2, bool reverse = false);
    void setDevices(const QJsonArray& devices) { m_devices = devices; }
    void setTasks(const QJsonArray& tasks) { m_tasks = tasks; }
    // The clock the engine spaces repeated cancels on, from the next (re)start; the steady clock when empty.
    void setCancelClock(std::function<qint64()> clock) { m_cancelClock = std::move(clock); }
    void setProgressClock(std::function<qint64()> clock) { m_progressClock = std::move(clock); }
    // The automatic retry's waits, clock and receive folder check, from the next (re)start.
    void setResume(int firstMs, int maxMs, std::function<qint64()> clock,
                   std::function<bool(const QString&, qint64)> folderTakes = {})
    {
        m_resumeFirstMs = firstMs;
        m_resumeMaxMs = maxMs;
        m_resumeClock = std::move(clock);
        m_folderTakes = std::move(folderTakes);
    }
    // The source record of an outgoing task: a small file written under the rig's folder and prepared as the engine
    // does, for seeding "state.json" (an outgoing task without its source is ended as lost). Empty on failure.
    QJsonObject heldSource(const QString& id, const QString& recipient) const;
    // A task record as the service reports it.
    static QJsonObject task(const QString& id, const QString& sender, const QString& recipient, const QString& state,
                            const QString& name = QStringLiteral("pattern.tif"));
    static QString id(int n);
    // Answers a step as the service does: the task of the request's "id" moves to `state`, and the reply and every
    // later heartbeat carry the moved record.
    ScriptedTransferRpc::Handler movesTaskTo(const QString& state);

    // One heartbeat answered after this call and its processing pass; false when none came.
    bool heartbeat();
    // The engine's view of a task, empty when the list does not show it.
    QJsonObject view(const QString& id) const;

private:
    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    ScriptedTransferRpc m_rpc;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<transfer::Controller> m_controller;
    QJsonArray m_devices;
    QJsonArray m_tasks;
    std::function<qint64()> m_cancelClock;
    std::function<qint64()> m_progressClock;
    int m_resumeFirstMs = 5000;
    int m_resumeMaxMs = 300000;
    std::function<qint64()> m_resumeClock;
    std::function<bool(const QString&, qint64)> m_folderTakes;
    int m_heartbeatsAnswered = 0;
    int m_answeredAtLastChange = 0;  // heartbeats answered when the engine last emitted changed()
};

}  // namespace zoravi::test
