// The task views of the controller: local sources the service does not list yet, payload suffixes cut from the
// names, keys that never reach a view, the order of the list, the removability rule and the progress texts of a
// preparation (a real folder prepared on the preparation pool).
#include "controller_beats.h"
#include "controller_fixture.h"
#include "transfer/engine/controller.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::heartbeatData;
using zoravi::test::heartbeatOnce;
using zoravi::test::HttpResponse;
using zoravi::test::rpcReply;
using zoravi::test::taskId;
using zoravi::test::task;
using zoravi::test::writeState;
using zoravi::test::manualHeartbeat;
using zoravi::test::viewOf;
using zoravi::test::idsOf;

namespace {

// Runs a Controller against scripted service replies and checks the JSON entries that tasks()
// returns. Each test prepares its input first, as saved state, a file on disk or replies
// registered with the fixture, then builds the controller, triggers a heartbeat and compares the
// resulting views. That order matters because the controller has to find the state and the replies
// already in place. The fixture and the controller are members, made fresh for every test and data
// row, so nothing carries over between them. The sender and recipient ids in a record decide
// whether this computer sends, receives or has no part in the task.
constexpr qint64 ViewsUserId = 7;
const QString ViewsDeviceId = QStringLiteral("dddddddddddddddddddddddddddddddd");
const QString ViewsPeerId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString OtherId = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Builds one saved source as it stands in the state file. The path takes the full name including
// its suffix, so "b.png.zoravi-file-v1" gives "/data/b.png.zoravi-file-v1". That lets a test tell
// the shortened display name from the untouched local path. It also carries path, modified and
// manifest, which must not turn up in a view.
QJsonObject viewSource(const QString& id, const QString& name)
{
    return { { "id", id },         { "name", name },         { "size", 3 },        { "sha256", "ab" },
             { "path", "/data/" + name }, { "modified", 5 }, { "manifest", "m1" }, { "recipient", ViewsPeerId },
             { "queued", true },   { "transport_mode", "direct" } };
}

}  // namespace

class TestControllerViews : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again for every data row. It leaves the
    // controller unbuilt, so a test can still write state and register replies.
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        // The temporary QSettings is destroyed at the end of this statement, which writes the id
        // to the file before the sign-in. Views count as outgoing when the sender equals this id.
        QSettings(m_fixture->settingsFile(), QSettings::IniFormat).setValue("device/id", ViewsDeviceId);
        QVERIFY(m_fixture->signIn(ViewsUserId));
    }

    void cleanup()
    {
        // The controller goes first because it was built on the fixture's session, which must not
        // disappear underneath it.
        m_controller.reset();
        m_fixture.reset();
    }

    void waitingSourcesGiveWayToTheServiceRecord()
    {
        const QString first = taskId(1);
        const QString second = taskId(2);
        // An unknown recipient keeps both sources from being offered, so they stay local.
        QVERIFY(writeState(m_fixture->settingsFile(), ViewsUserId,
                           { { "sources", QJsonObject { { first, viewSource(first, "b.png.zoravi-file-v1") },
                                                        { second, viewSource(second, "c.png.zoravi-file-v1") } } },
                             { "transport_mode", "direct" } }));
        QJsonArray tasks { task(taskId(3), ViewsPeerId, ViewsDeviceId, "completed") };
        // The lambda holds tasks by reference, so the prepend further down changes what the second
        // heartbeat answers without registering a new reply.
        m_fixture->on("heartbeat", [&tasks](const QJsonObject&) { return rpcReply(heartbeatData({}, tasks)); });
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));

        // Local sources in front, in descending key order, then the service's records.
        QCOMPARE(idsOf(m_controller->tasks()), QStringList({ second, first, taskId(3) }));
        const QJsonObject waiting = viewOf(*m_controller, first);
        QCOMPARE(waiting.value("state").toString(), QStringLiteral("waiting"));
        QCOMPARE(waiting.value("sender").toString(), ViewsDeviceId);
        QCOMPARE(waiting.value("recipient").toString(), ViewsPeerId);
        QCOMPARE(waiting.value("outgoing").toBool(), true);
        QCOMPARE(waiting.value("name").toString(), QStringLiteral("b.png"));
        QCOMPARE(waiting.value("queued").toBool(), true);
        QCOMPARE(waiting.value("sha256").toString(), QStringLiteral("ab"));
        for (const char* hidden : { "path", "modified", "manifest", "secret" })
            QVERIFY2(!waiting.contains(hidden), hidden);
        // The path is kept out of the view but remains available through localPath(), with the
        // payload suffix still on it because that is the real file name.
        QCOMPARE(m_controller->localPath(first), QStringLiteral("/data/b.png.zoravi-file-v1"));

        // Once the service lists the task its record takes the place of the waiting entry.
        tasks.prepend(task(first, ViewsDeviceId, ViewsPeerId, "offered", { { "name", "b.png.zoravi-file-v1" } }));
        QVERIFY(heartbeatOnce(*m_controller));
        // The order looks unchanged, but its reason differs: only second is still a local source
        // in front, while first now comes from the service, which lists it ahead of taskId(3). A
        // duplicate entry for first would make the list four long.
        QCOMPARE(idsOf(m_controller->tasks()), QStringList({ second, first, taskId(3) }));
        QCOMPARE(viewOf(*m_controller, first).value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(viewOf(*m_controller, first).value("outgoing").toBool(), true);
    }

    void namesLoseTheirPayloadSuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("folder");
        QTest::newRow("folder2") << "cloth.zoravi-folder-v2" << "cloth" << true;
        QTest::newRow("folder1") << "cloth.zoravi-folder-v1" << "cloth" << true;
        QTest::newRow("stream") << "a.tif.zoravi-file-v1" << "a.tif" << false;
        QTest::newRow("plain") << "a.tif" << "a.tif" << false;
        // The last two rows set the limits of the cut: the suffix must match in exact case and
        // must stand at the very end of the name.
        QTest::newRow("other case") << "a.tif.ZORAVI-FILE-V1" << "a.tif.ZORAVI-FILE-V1" << false;
        QTest::newRow("suffix only inside") << "x.zoravi-file-v1.tif" << "x.zoravi-file-v1.tif" << false;
    }

    void namesLoseTheirPayloadSuffix()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QFETCH(bool, folder);
        const QString id = taskId(4);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { task(id, ViewsPeerId, ViewsDeviceId, "offered",
                                                                     { { "name", name } }) })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        const QJsonObject view = viewOf(*m_controller, id);
        QCOMPARE(view.value("name").toString(), shown);
        // For a plain file the key has to be absent, not merely false; toBool() on the next line
        // could not tell the two apart.
        QCOMPARE(view.contains("folder"), folder);
        QCOMPARE(view.value("folder").toBool(), folder);
    }

    void viewsCarryOnlyWhatThisComputerKnows()
    {
        const QString id = taskId(5);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({ QJsonObject { { "id", ViewsPeerId }, { "name", "pc" } } },
                                                          { task(id, ViewsPeerId, ViewsDeviceId, "accepted",
                                                                 { { "error", "对方已离线" } }) })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        const QJsonObject view = viewOf(*m_controller, id);
        QVERIFY(!view.contains("secret"));
        // A missing key would read as 0 here, so -1 proves that the view states outright that no
        // byte count is known.
        QCOMPARE(view.value("bytes").toInteger(), qint64(-1));
        QCOMPARE(view.value("phase").toString(), QString());
        QCOMPARE(view.value("outgoing").toBool(), false);
        QCOMPARE(view.value("peer_online").toBool(), true);
        QCOMPARE(view.value("error").toString(), QStringLiteral("对方已离线"));
        // A failure text, and nothing running or awaited for it: removable.
        QCOMPARE(view.value("record_removable").toBool(), true);
    }

    // A task the other computer's run interrupted (the service keeps its interruption) says what this side waits
    // for: that computer goes on by itself, once it is online.
    void theOtherSidesInterruptionSaysWhatIsAwaited_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("awaited");
        // The first two rows differ in whether the peer is online, and the awaited text follows
        // that. The last two expect no text: one has no error at all, the other has already ended
        // and carries a different error.
        QTest::newRow("online") << "accepted" << "传输中断，可重试" << true << "等待对方自动继续";
        QTest::newRow("offline") << "relay_requested" << "传输中断，可重试" << false << "等待对方上线后自动继续";
        QTest::newRow("not interrupted") << "accepted" << "" << true << "";
        QTest::newRow("ended") << "cancelled" << "源文件已改变，请重新发送" << true << "";
    }

    void theOtherSidesInterruptionSaysWhatIsAwaited()
    {
        QFETCH(QString, state);
        QFETCH(QString, error);
        QFETCH(bool, online);
        QFETCH(QString, awaited);
        const QString id = taskId(5);
        // A peer counts as online when the heartbeat's device list contains it, so an empty list
        // stands for an offline peer.
        const QJsonArray devices = online ? QJsonArray { QJsonObject { { "id", ViewsPeerId }, { "name", "pc" } } }
                                          : QJsonArray {};
        m_fixture->on("heartbeat", rpcReply(heartbeatData(devices, { task(id, ViewsPeerId, ViewsDeviceId, state,
                                                                          { { "error", error } }) })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(viewOf(*m_controller, id).value("resume").toString(), awaited);
    }

    void removabilityRule_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("removable");
        // These end states are removable without any error text; the rows below show that an
        // unfinished task needs one.
        for (const char* state : { "completed", "cancelled", "declined", "expired" })
            QTest::newRow(state) << task(taskId(6), ViewsPeerId, ViewsDeviceId, state) << true;
        QTest::newRow("sent and finished") << task(taskId(6), ViewsDeviceId, ViewsPeerId, "completed") << true;
        QTest::newRow("unfinished without error") << task(taskId(6), ViewsPeerId, ViewsDeviceId, "offered") << false;
        QTest::newRow("unfinished with error") << task(taskId(6), ViewsPeerId, ViewsDeviceId, "cloud_ready", { { "error", "x" } })
                                               << true;
        QTest::newRow("state in other case") << task(taskId(6), ViewsPeerId, ViewsDeviceId, "Completed") << false;
        // Neither sender nor recipient is this device here, so even a completed record must stay.
        QTest::newRow("not this computer's") << task(taskId(6), ViewsPeerId, OtherId, "completed") << false;
        // Only the first character of the id is changed to "A"; the record is otherwise the
        // removable completed one, so the refusal comes from the id alone.
        QTest::newRow("upper-case id") << task(taskId(6).replace(0, 1, "A"), ViewsPeerId, ViewsDeviceId, "completed") << false;
    }

    void removabilityRule()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, removable);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { record })));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));
        const QJsonObject view = viewOf(*m_controller, record.value("id").toString());
        QCOMPARE(view.value("record_removable").toBool(), removable);
        // The flag in the view and the direct query must agree, so that a caller may rely on
        // either one.
        QCOMPARE(m_controller->isRecordRemovable(view), removable);
    }

    void preparationShowsAtOnceWithItsProgress()
    {
        QTemporaryDir data;
        const QString path = data.filePath("swatch.tif");
        {
            // The inner scope closes the file, which flushes it to disk before the controller
            // reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray bytes(1 << 20, Qt::Uninitialized);
            // Adding i / 4096 makes the 4096-byte blocks differ: byte 0 is 0, while byte 4096 is
            // (28672 + 1) & 0xff = 1. Without that term every block would be the same.
            for (qsizetype i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7 + i / 4096) & 0xff);
            QVERIFY(file.write(bytes) == bytes.size());
        }
        // A recipient without single-file streams: the file is hashed in advance, with a text saying so.
        const QJsonArray devices { QJsonObject { { "id", ViewsPeerId }, { "name", "pc [ZVR1] [ZVF2] [ZVF1]" } } };
        // The offer gets a held reply and the heartbeat lists no tasks, so no service record takes
        // the entry's place while the test looks for the waiting state.
        HttpResponse heldOffer = rpcReply({});
        heldOffer.hold = true;
        m_fixture->on("offer", heldOffer);
        m_fixture->on("heartbeat", rpcReply(heartbeatData(devices, {})));
        makeController();
        QVERIFY(heartbeatOnce(*m_controller));

        QStringList phases;
        // Connected before sendFiles() because progress texts are short-lived; polling afterwards
        // could miss them. Only the first view is read, which is enough as the list holds no other
        // task.
        connect(m_controller.get(), &Controller::changed, this, [&] {
            const QJsonArray views = m_controller->tasks();
            if (!views.isEmpty() && views.first().toObject().value("state") == "preparing")
                phases.append(views.first().toObject().value("phase").toString());
        });
        m_controller->sendFiles({ path }, ViewsPeerId);
        // The entry is there before any byte is read.
        const QJsonObject entry = m_controller->tasks().first().toObject();
        QCOMPARE(entry.value("state").toString(), QStringLiteral("preparing"));
        QCOMPARE(entry.value("name").toString(), QStringLiteral("swatch.tif"));
        QCOMPARE(entry.value("size").toInteger(), qint64(1 << 20));
        // The default of true makes this fail if the key is missing, so a file in preparation must
        // carry an explicit false, unlike the service records checked above.
        QCOMPARE(entry.value("folder").toBool(true), false);
        QCOMPARE(entry.value("outgoing").toBool(), true);
        QCOMPARE(entry.value("peer_online").toBool(), true);
        QCOMPARE(entry.value("bytes").toInteger(), qint64(-1));
        const QString id = entry.value("id").toString();
        QVERIFY(isValidId(id));
        QCOMPARE(m_controller->localPath(id), path);

        // Its progress text becomes the entry's phase; then it turns into a waiting source under the same id.
        QTRY_COMPARE(viewOf(*m_controller, id).value("state").toString(), QStringLiteral("waiting"));
        QVERIFY(phases.contains(QStringLiteral("对方为旧版，正在校验文件；双方升级可免预读")));
        QCOMPARE(m_controller->localPath(id), path);
    }

private:
    // Called by each test once its state and replies are ready. No heartbeat is asked for here;
    // the tests trigger their own through heartbeatOnce().
    void makeController()
    {
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None, manualHeartbeat());
    }

    // Declared before the controller so that it is also destroyed after it, matching the order in
    // cleanup().
    std::unique_ptr<ControllerFixture> m_fixture;
    std::unique_ptr<Controller> m_controller;
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this source
// file, and it has to come after the class.
ZORAVI_TEST_GUILESS_MAIN(TestControllerViews)
#include "tst_controller_views.moc"
