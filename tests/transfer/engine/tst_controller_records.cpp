// The controller's local records in "state.json": loading (the transport mode rule, unreadable files), writing only
// when something changed, the removal of a task record with its cap, a removal whose save fails (as a normal user,
// in a child process), and a restarted controller that finds its records again.
#include "controller_beats.h"
#include "controller_fixture.h"
#include "support/platform_self_start.h"
#include "support/test_main.h"
#include "support/unprivileged.h"
#include "transfer/engine/controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::heartbeatData;
using zoravi::test::heartbeatOnce;
using zoravi::test::readState;
using zoravi::test::rpcReply;
using zoravi::test::taskId;
using zoravi::test::writeState;
using zoravi::test::manualHeartbeat;

namespace {

// Each test puts a "state.json" on disk, scripts the service's heartbeat answer, builds a
// Controller on the fixture's signed-in session and runs its passes by hand. It then compares what
// the controller shows, the signals it sends and the file it leaves behind. The file and the
// answer have to be in place before the controller is built and the pass is run, because stored
// records are loaded early and the first pass may already save. One test starts this same program
// again as another user and hands over its settings path through an environment variable, which
// the common set-up reads.
constexpr qint64 RecordsUserId = 7;
const QString RecordsDeviceId = QStringLiteral("dddddddddddddddddddddddddddddddd");
const QString RecordsPeerId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString SaveFailedText = QStringLiteral("无法保存本机传输记录，请检查磁盘权限");

// The peer is the sender and this computer the recipient, so these are incoming tasks. "updated"
// stays at 1 unless a test needs a newer record of the same id.
QJsonObject task(const QString& id, const QString& state, qint64 updated = 1)
{
    return { { "id", id },     { "sender", RecordsPeerId }, { "recipient", RecordsDeviceId }, { "state", state },
             { "name", "a.tif" }, { "size", 10 },   { "updated", updated } };
}

// Serves both as a starting file and as the expected result of whole-object comparisons, so a key
// added to or dropped from the controller's saved file has to change here too. The default mode is
// the one the controller falls back to.
QJsonObject emptyState(const QString& mode = QStringLiteral("direct"))
{
    return { { "sources", QJsonObject() },
             { "receipts", QJsonObject() },
             { "sent", QJsonObject() },
             { "removed_records", QJsonObject() },
             { "transport_mode", mode } };
}

// Asks the controller's task list, not the file: a removed record is missing here even while the
// service still sends it.
bool visible(const Controller& controller, const QString& id)
{
    for (const QJsonValue& value : controller.tasks()) {
        if (value.toObject().value("id").toString() == id)
            return true;
    }
    return false;
}

// Tells whether a save took place, even one with the same content: a save that puts a new file in
// place of the old one changes the inode number, while a write into the existing file would not. A
// failed stat gives 0.
ino_t inodeOf(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Keys have the stored form "device id:task id". Numbering starts at 100000, far from the small
// numbers the tests use, so the task removed in removalCap is not among them and adds a key of its
// own.
QJsonObject removedKeys(int count)
{
    QJsonObject keys;
    for (int i = 0; i < count; ++i)
        keys.insert(RecordsDeviceId + ':' + taskId(100000 + i), true);
    return keys;
}

}  // namespace

// Qt Test runs init before and cleanup after each test function and each data row, so no
// controller or fixture is shared between rows. removalInChild is also listed in an ordinary run,
// where it skips itself.
class TestControllerRecords : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        // Set only for the child process of failedSaveUndoesTheRemoval; empty in an ordinary run.
        const QString settings = qEnvironmentVariable("ZORAVI_RECORDS_CHILD_SETTINGS");
        QVERIFY(m_fixture->start(settings));
        // The child's settings already hold the device id, written by the parent, and their modes
        // leave the child no right to write. In an ordinary run the id is fixed here because the
        // tasks name it as recipient and the removal keys start with it.
        if (settings.isEmpty()) {
            QSettings(m_fixture->settingsFile(), QSettings::IniFormat).setValue("device/id", RecordsDeviceId);
        }
        QVERIFY(m_fixture->signIn(RecordsUserId));
    }

    void cleanup()
    {
        // The controller works on the fixture's session, so it has to go first. After a skipped
        // test it is null and the reset does nothing.
        m_controller.reset();
        m_fixture.reset();
    }

    // Only the exact text "relay" survives loading. "auto" and "cloud" can be chosen and saved
    // while the controller runs, yet come back as "direct" when it is built again.
    void loadsTheTransportMode_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("relay") << QJsonValue("relay") << "relay";
        QTest::newRow("direct") << QJsonValue("direct") << "direct";
        QTest::newRow("auto") << QJsonValue("auto") << "direct";
        QTest::newRow("cloud") << QJsonValue("cloud") << "direct";
        QTest::newRow("Relay") << QJsonValue("Relay") << "direct";
        QTest::newRow("a number") << QJsonValue(3) << "direct";
    }

    // No heartbeat is needed: the mode is already loaded once the controller has been built.
    void loadsTheTransportMode()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, loaded);
        QJsonObject state = emptyState();
        state.insert("transport_mode", stored);
        QVERIFY(writeState(m_fixture->settingsFile(), RecordsUserId, state));
        makeController();
        QCOMPARE(m_controller->transportMode(), loaded);
    }

    void writesOnlyWhatChanged()
    {
        // "auto" comes back as "direct", and a key of the file's own is not carried over: the first save writes.
        QJsonObject state = emptyState("auto");
        state.insert("extra", 1);
        QVERIFY(writeState(m_fixture->settingsFile(), RecordsUserId, state));
        const QString path = m_fixture->statePath(RecordsUserId);
        const ino_t before = inodeOf(path);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, {})));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        // Comparing the whole object shows both corrections at once: "extra" is gone and "auto"
        // has become "direct".
        QCOMPARE(readState(m_fixture->settingsFile(), RecordsUserId), emptyState());
        const ino_t written = inodeOf(path);
        QVERIFY(written != before);

        // Two more passes with nothing new leave the file alone.
        QVERIFY(heartbeatOnce(*m_controller));
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(inodeOf(path), written);
    }

    void unreadableStateStartsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"sources\":");
        QTest::newRow("an array") << QByteArray("[1,2]");
        // Well-formed JSON, but 4,194,304 letters plus 10 characters around them make 4,194,314
        // bytes, just over the limit.
        QTest::newRow("over 4 MiB") << "{\"pad\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}";
    }

    void unreadableStateStartsEmpty()
    {
        QFETCH(QByteArray, content);
        const QString path = m_fixture->statePath(RecordsUserId);
        // The content is written raw because writeState takes a JSON object and could not produce
        // these cases; the folder therefore has to be made here.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, {})));
        makeController();
        QCOMPARE(m_controller->transportMode(), QStringLiteral("direct"));
        QVERIFY(m_controller->tasks().isEmpty());
        QVERIFY(heartbeatOnce(*m_controller));
        // The first pass replaces the unreadable file with an empty state, so its old content does
        // not stay in "state.json".
        QCOMPARE(readState(m_fixture->settingsFile(), RecordsUserId), emptyState());
    }

    void removesAFinishedRecordOnce()
    {
        const QString done = taskId(1);
        const QString running = taskId(2);
        QJsonArray tasks { task(done, "completed"), task(running, "offered") };
        // The array is captured by reference: changing it later changes the next heartbeat's
        // answer without a new handler.
        m_fixture->on("heartbeat", [&tasks](const QJsonObject&) { return rpcReply(heartbeatData({}, tasks)); });
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        // The spies start after the first pass, so the signals for the arriving tasks are not
        // counted.
        QSignalSpy removed(m_controller.get(), &Controller::recordRemoved);
        QSignalSpy changed(m_controller.get(), &Controller::changed);

        // An unfinished task without a failure is not removable; invalid ids are ignored.
        m_controller->removeRecord(running);
        // As long as a real id, so its length alone does not give it away.
        m_controller->removeRecord(QStringLiteral("../") + done.mid(3));
        QCOMPARE(changed.size(), 0);

        m_controller->removeRecord(done);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().first().toString(), done);
        QVERIFY(!visible(*m_controller, done));
        QVERIFY(visible(*m_controller, running));
        QCOMPARE(readState(m_fixture->settingsFile(), RecordsUserId).value("removed_records").toObject(),
                 QJsonObject({ { RecordsDeviceId + ':' + done, true } }));
        m_controller->removeRecord(done);
        QCOMPARE(removed.size(), 1);
        // A completed task is still cancelled on this computer; a cancelled one is not cancelled again.
        QVERIFY(m_fixture->waitForCalls("cancel", 1));
        QCOMPARE(m_fixture->calls("cancel").first().value("id").toString(), done);
        const QString ended = taskId(9);
        tasks.append(task(ended, "cancelled"));
        QVERIFY(heartbeatOnce(*m_controller));
        m_controller->removeRecord(ended);
        QCOMPARE(removed.size(), 2);
        // A call that must not come cannot be waited for, so a wrong cancel gets some time to
        // arrive before the list is checked.
        QTest::qWait(200);
        for (const QJsonObject& call : m_fixture->calls("cancel"))
            QVERIFY(call.value("id").toString() != ended);

        // A newer record of it from the service stays hidden.
        tasks = { task(done, "completed", 50) };
        // "updated" is now 50 instead of 1: the record is hidden by its id, whatever its version.
        QVERIFY(heartbeatOnce(*m_controller));
        QVERIFY(!visible(*m_controller, done));
    }

    // The cap is 10,000 keys: with 9,999 stored one more fits and makes 10,000, while with 10,000
    // stored the next is refused.
    void removalCap_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("9,999 stored") << 9999 << true;
        QTest::newRow("10,000 stored") << 10000 << false;
    }

    void removalCap()
    {
        QFETCH(int, stored);
        QFETCH(bool, accepted);
        QJsonObject state = emptyState();
        state.insert("removed_records", removedKeys(stored));
        QVERIFY(writeState(m_fixture->settingsFile(), RecordsUserId, state));
        const QString id = taskId(3);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { task(id, "declined") })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        QSignalSpy removed(m_controller.get(), &Controller::recordRemoved);
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        m_controller->removeRecord(id);
        // An accepted removal also cancels the task here, which may announce itself too.
        QVERIFY(accepted ? changed.size() >= 1 : changed.size() == 1);
        QCOMPARE(removed.size(), accepted ? 1 : 0);
        QCOMPARE(visible(*m_controller, id), !accepted);
        QCOMPARE(m_controller->notice(), accepted ? QString() : QStringLiteral("本机移除记录已达上限"));
        // A refusal must leave the file as it was, at 10,000 keys; an accepted removal grows it
        // from 9,999 to 10,000.
        QCOMPARE(readState(m_fixture->settingsFile(), RecordsUserId).value("removed_records").toObject().size(),
                 accepted ? stored + 1 : stored);
    }

    // The state folder is read-only for the user who runs the program; root would write it anyway, so the
    // controller runs as "nobody" in a child process (removalInChild below).
    void failedSaveUndoesTheRemoval()
    {
        if (const QString reason = zoravi::test::unprivilegedUnavailable(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir folder;
        const QString settings = folder.filePath("transfer.ini");
        QSettings(settings, QSettings::IniFormat).setValue("device/id", RecordsDeviceId);
        QVERIFY(writeState(settings, RecordsUserId, emptyState()));
        const QString userFolder = folder.filePath(QStringLiteral("transfer-state/%1").arg(RecordsUserId));
        // A temporary folder is open to its owner only, so the child could not even reach the
        // files below it without these modes. The user's folder gets 0555: its files can be read,
        // but no new one can be created, which makes the save fail. This comes after writeState,
        // which still has to create the file there.
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder.filePath("transfer-state")).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(userFolder).constData(), 0555), 0);
        QCOMPARE(::chmod(QFile::encodeName(userFolder + "/state.json").constData(), 0644), 0);
        QCOMPARE(::chmod(QFile::encodeName(settings).constData(), 0644), 0);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZORAVI_RECORDS_CHILD_SETTINGS", settings);
        const auto child = zoravi::test::runUnprivileged(
            QCoreApplication::applicationFilePath(), zoravi::test::selfStartArguments({ "removalInChild" }), environment,
            60000);
        QVERIFY2(child.started && child.exitCode == 0, child.standardOutput + child.standardError);
        // The exit code is not enough: a skipped test also ends with 0, so the child's output must
        // show that the test really passed.
        QVERIFY2(child.standardOutput.contains("PASS   : TestControllerRecords::removalInChild()"),
                 child.standardOutput.constData());
        QCOMPARE(readState(settings, RecordsUserId), emptyState());
    }

    void removalInChild()
    {
        if (qEnvironmentVariableIsEmpty("ZORAVI_RECORDS_CHILD_SETTINGS"))
            QSKIP("helper of failedSaveUndoesTheRemoval");
        const QString id = taskId(4);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { task(id, "completed") })));
        makeController();
        // Shows that the child reads the settings prepared by the parent, not a fresh set.
        QCOMPARE(m_controller->deviceId(), RecordsDeviceId);
        // The stored state is already what the controller would write, so this pass has nothing to
        // save and the status carries no error yet.
        QVERIFY(heartbeatOnce(*m_controller));
        QVERIFY(m_controller->statusText().startsWith("本机："));
        QSignalSpy removed(m_controller.get(), &Controller::recordRemoved);
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        m_controller->removeRecord(id);
        // The failed removal is undone as a whole: no recordRemoved, a single change signal for
        // the error text, and the record back in the list.
        QCOMPARE(removed.size(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m_controller->statusText(), SaveFailedText);
        QVERIFY(visible(*m_controller, id));
        // Still removable, and the next try fails the same way rather than believing it was stored.
        m_controller->removeRecord(id);
        QCOMPARE(removed.size(), 0);
        QVERIFY(visible(*m_controller, id));
    }

    void restartFindsTheRecordsAgain()
    {
        const QString sent = taskId(5);
        const QString received = taskId(6);
        const QString removedTask = taskId(7);
        // "relay" is the one mode that differs from the fallback after loading, so finding it
        // again proves that it came from the file.
        QJsonObject state = emptyState("relay");
        state.insert("sources",
                     QJsonObject { { sent, QJsonObject { { "id", sent },
                                                        { "name", "b.png" },
                                                        { "size", 3 },
                                                        { "sha256", "ab" },
                                                        { "path", "/data/b.png" },
                                                        { "modified", 5 },
                                                        { "recipient", RecordsPeerId },
                                                        { "queued", true },
                                                        { "transport_mode", "relay" } } } });
        state.insert("receipts", QJsonObject { { received, QJsonObject { { "directory", "/in" },
                                                                        { "result", "/in/c.png" } } } });
        QVERIFY(writeState(m_fixture->settingsFile(), RecordsUserId, state));
        // The sent task is left out of the service's answer, so it can be visible later only
        // through its stored source.
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { task(received, "completed"),
                                                                task(removedTask, "cancelled") })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        m_controller->removeRecord(removedTask);
        QVERIFY(!visible(*m_controller, removedTask));
        const QString device = m_controller->deviceId();
        // The old controller is gone before the new one is built, so nothing passes between them
        // except through the files.
        m_controller.reset();

        makeController();
        QCOMPARE(m_controller->deviceId(), device);
        QCOMPARE(m_controller->transportMode(), QStringLiteral("relay"));
        QVERIFY(heartbeatOnce(*m_controller));
        QVERIFY(!visible(*m_controller, removedTask));
        QVERIFY(visible(*m_controller, sent));
        // A sent task gives the path of its source and a received one the "result" of its receipt;
        // an id without a record gives an empty string.
        QCOMPARE(m_controller->localPath(sent), QStringLiteral("/data/b.png"));
        QCOMPARE(m_controller->localPath(received), QStringLiteral("/in/c.png"));
        QCOMPARE(m_controller->localPath(taskId(8)), QString());
    }

private:
    // Call it after the state file is written. Building over an existing controller would create
    // the new one before the old one is destroyed, which is why the restart test resets first.
    void makeController()
    {
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None, manualHeartbeat());
    }

    std::unique_ptr<ControllerFixture> m_fixture;
    std::unique_ptr<Controller> m_controller;
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerRecords)
#include "tst_controller_records.moc"
