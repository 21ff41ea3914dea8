/*
 * Runs one real transfer engine against a scripted service in the same process and tells tests
 * when a heartbeat has taken effect. start() seeds the settings and saved records, signs a session
 * in and ends in restart(), which builds the engine with the clocks and waits set until then. The
 * service counts the heartbeats it answers, and the engine's changed() copies that count;
 * restart() and heartbeat() wait for the copy to pass the count they began with. Tests steer the
 * engine through the device and task records, which the next heartbeat reports.
 */
#include "controller_rig.h"

#include "account/session.h"
#include "support/hang_guard.h"
#include "transfer/engine/controller.h"
#include "transfer/payload/file.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/state_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

namespace zoravi::test {

ControllerRig::ControllerRig()
{
    // Set before start() asks for the settings path and before a session or engine exists, so that
    // what they look up through these variables already points into m_root.
    m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
    m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", m_root.filePath("transfer.ini").toUtf8());
    m_devices = { QJsonObject { { "id", ownId }, { "name", "this [ZVR1] [ZVS1] [ZVF2] [ZVF1]" } },
                  peerDevice(true, true, true) };
    // The members are read as each request is answered, so records set between two heartbeats show
    // up in the next without registering a new handler.
    m_rpc.on("heartbeat", [this](const QJsonObject&) {
        ++m_heartbeatsAnswered;
        return ScriptedTransferRpc::ok({ { "server_time", QDateTime::currentSecsSinceEpoch() },
                                         { "devices", m_devices },
                                         { "tasks", m_tasks },
                                         { "snapshot", "s" } });
    });
}

ControllerRig::~ControllerRig()
{
    // The engine works on the session it was given, so it has to go first.
    m_controller.reset();
    m_session.reset();
}

bool ControllerRig::start(const QJsonObject& state)
{
    if (!m_rpc.listen())
        return false;
    QSettings settings(transfer::settingsPath(), QSettings::IniFormat);
    // Written before the engine exists, so that it takes this id instead of making one; the test
    // records address it as ownId, and restart() fails when it has another.
    settings.setValue("device/id", ownId);
    settings.setValue("receive/directory", m_root.filePath("received"));
    settings.sync();
    if (!state.isEmpty() && !transfer::saveState(ScriptedTransferRpc::userId, state))
        return false;
    // A receipt is made as the file is accepted, and accepting makes its folder, as the engine does.
    const QJsonObject receipts = state.value("receipts").toObject();
    for (auto it = receipts.constBegin(); it != receipts.constEnd(); ++it) {
        const QString folder = it.value().toObject().value("directory").toString();
        if (!folder.isEmpty())
            QDir().mkpath(folder);
    }
    m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"), m_rpc.baseUrl(), 10000);
    m_session->signIn("designer", "secret");
    // signIn() only starts the exchange; the wait runs the event loop that completes it.
    if (!QTest::qWaitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }, zoravi::test::HangGuardMs))
        return false;
    return restart();
}

bool ControllerRig::restart()
{
    m_controller.reset();
    // The count runs on across restarts, so the wait below is relative: with 3 answered so far,
    // changed() has to come after the 4th.
    const int answered = m_heartbeatsAnswered;
    transfer::ControllerTimings timings;
    timings.heartbeatIntervalMs = 600000;  // the tests send each heartbeat themselves
    timings.diagnosticsDelayMs = 10;
    timings.cancelRetryMs = 200;
    timings.cancelRetryMaxMs = 800;
    timings.cancelClockMs = m_cancelClock;
    timings.progressClockMs = m_progressClock;
    timings.resumeFirstMs = m_resumeFirstMs;
    timings.resumeMaxMs = m_resumeMaxMs;
    timings.resumeClockMs = m_resumeClock;
    timings.receiveFolderTakes = m_folderTakes;
    m_controller = std::make_unique<transfer::Controller>(*m_session, nullptr, transfer::PeerListener::LocalHost,
                                                          timings);
    QObject::connect(m_controller.get(), &transfer::Controller::changed,
                     [this] { m_answeredAtLastChange = m_heartbeatsAnswered; });
    // Construction sends the first heartbeat; wait until its pass ran.
    return QTest::qWaitFor([&] { return m_answeredAtLastChange > answered; }, zoravi::test::HangGuardMs)
        && m_controller->deviceId() == ownId;
}

QJsonObject ControllerRig::heldSource(const QString& id, const QString& recipient) const
{
    QDir().mkpath(m_root.filePath("outbox"));
    const QString path = m_root.filePath("outbox/" + id + ".tif");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(1000, 'p')) != 1000)
        return {};
    // Closing writes out what QFile still buffers; before that prepareFile() could read fewer than
    // the 1000 bytes, which are also the "size" that task() reports.
    file.close();
    const transfer::File prepared = transfer::prepareFile(path, id, std::make_shared<std::atomic<bool>>(false));
    if (prepared.sha256.isEmpty())
        return {};
    QJsonObject source = prepared.toSource();
    source.insert("recipient", recipient);
    return source;
}

QJsonObject ControllerRig::savedState() const
{
    return transfer::loadState(ScriptedTransferRpc::userId);
}

QJsonObject ControllerRig::peerDevice(bool fileStream, bool folderStream, bool folderStream2, bool reverse)
{
    // The folder tag goes on last because its place counts: TestController expects "studio [ZVF1]
    // [ZVR1]" to decode without folder_stream.
    QString name = QStringLiteral("studio-pc");
    if (reverse)
        name += transfer::reverseTag;
    if (fileStream)
        name += transfer::fileStreamTag;
    if (folderStream2)
        name += transfer::folder2StreamTag;
    if (folderStream)
        name += transfer::folderStreamTag;
    return { { "id", peerId }, { "name", name }, { "endpoints", QJsonArray() } };
}

QJsonObject ControllerRig::task(const QString& id, const QString& sender, const QString& recipient,
                                const QString& state, const QString& name)
{
    return { { "id", id },
             { "sender", sender },
             { "recipient", recipient },
             { "name", name },
             { "size", 1000 },
             { "sha256", QString(64, QLatin1Char('0')) },
             { "secret", QString(43, QLatin1Char('A')) },
             { "state", state },
             { "transport_mode", "auto" },
             { "created", QDateTime::currentSecsSinceEpoch() },
             { "updated", QDateTime::currentSecsSinceEpoch() } };
}

QString ControllerRig::id(int n)
{
    // id(7) is 31 times 'c' and then '7': 32 hexadecimal digits, like ownId and peerId but equal
    // to neither.
    return QString::number(n).rightJustified(32, QLatin1Char('c'));
}

ScriptedTransferRpc::Handler ControllerRig::movesTaskTo(const QString& state)
{
    return [this, state](const QJsonObject& request) {
        for (qsizetype i = 0; i < m_tasks.size(); ++i) {
            QJsonObject task = m_tasks.at(i).toObject();
            if (task.value("id") != request.value("id"))
                continue;
            task.insert("state", state);
            // One more than before, so that the engine's merge takes the moved record as newer;
            // the array holds values, so the changed copy has to be put back for later heartbeats
            // to carry it.
            task.insert("updated", task.value("updated").toInteger() + 1);
            m_tasks.replace(i, task);
            return ScriptedTransferRpc::ok({ { "task", task } });
        }
        return ScriptedTransferRpc::refused(404, QStringLiteral("任务不存在"));
    };
}

bool ControllerRig::heartbeat()
{
    const int answered = m_heartbeatsAnswered;
    // While the reply of an earlier heartbeat is still on its way, refresh() sends nothing: ask again until a
    // heartbeat is answered after this call, then wait for the pass that follows its reply.
    return QTest::qWaitFor(
        [&] {
            if (m_heartbeatsAnswered == answered)
                m_controller->refresh();
            return m_answeredAtLastChange > answered;
        }, zoravi::test::HangGuardMs);
}

QJsonObject ControllerRig::view(const QString& id) const
{
    for (const QJsonValue& value : m_controller->tasks()) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

}  // namespace zoravi::test
