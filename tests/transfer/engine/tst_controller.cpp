// The transfer controller against a scripted stand-in of the transfer service, through a real signed-in session:
// the request envelope, the heartbeat and its reply (devices, capability tags, failures), the task merge with its
// expiry, the generation drop at a sign-out, and the refusal texts of the channel.
#include "controller_beats.h"
#include "controller_fixture.h"
#include "transfer/engine/controller.h"
#include "support/test_main.h"

#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::heartbeatData;
using zoravi::test::heartbeatOnce;
using zoravi::test::HttpResponse;
using zoravi::test::rpcRefusal;
using zoravi::test::rpcReply;
using zoravi::test::taskId;
using zoravi::test::task;
using zoravi::test::manualHeartbeat;
using zoravi::test::viewOf;

namespace {

// Any id but 0, which userId() returns while nobody is signed in.
constexpr qint64 ControllerUserId = 7;
// Long enough that only the test asks for heartbeats.
const QString ControllerPeerId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString OtherPeerId = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

}  // namespace

// Lets HttpResponse be a column of a test's data table. The macro has to stand outside any
// namespace and ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(zoravi::test::HttpResponse)

class TestController : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row. No controller is made here, because its constructor
    // sends the first heartbeat and a test may have to script the answer before that.
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        QVERIFY(m_fixture->signIn(ControllerUserId));
    }

    void cleanup()
    {
        // The controller works on the fixture's session, so it must be gone before the fixture is.
        m_controller.reset();
        m_fixture.reset();
    }

    void createsAndKeepsItsDeviceId()
    {
        {
            // The block ends the life of this QSettings, whose destructor writes the value to the
            // file before a controller reads it.
            QSettings settings(m_fixture->settingsFile(), QSettings::IniFormat);
            settings.setValue("device/id", "NOT-AN-ID");
        }
        QString first;
        {
            // The stored text is no valid id, so the controller has to make a new one. It lives in
            // a block of its own, so that the file is read below after it is gone.
            Controller controller(m_fixture->session(), nullptr, PeerListener::None, manualHeartbeat());
            first = controller.deviceId();
            QVERIFY(isValidId(first));
            QCOMPARE(controller.machineName(), QHostInfo::localHostName().left(80));
            QVERIFY(controller.receiveDirectory().endsWith("/Zoravi接收"));
        }
        QCOMPARE(QSettings(m_fixture->settingsFile(), QSettings::IniFormat).value("device/id").toString(), first);
        // A second controller on the same file has to take over the stored id; tasks name their
        // sender and recipient by device id, so a new one at each start would lose them.
        Controller again(m_fixture->session(), nullptr, PeerListener::None, manualHeartbeat());
        QCOMPARE(again.deviceId(), first);
    }

    void heartbeatCarriesTheEnvelopeAndTaggedName()
    {
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, {}, 0, "snap-1")));
        makeController();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        // waitForCalls() returns once the request has arrived, which may be before the reply is
        // applied, so the text is waited for.
        QTRY_COMPARE(m_controller->statusText(),
                     QStringLiteral("本机：%1 · 0 台其它电脑在线").arg(m_controller->machineName()));
        const QJsonObject first = m_fixture->calls("heartbeat").first();
        QCOMPARE(first.value("device").toString(), m_controller->deviceId());
        QCOMPARE(first.value("name").toString(), announcedMachineName(m_controller->machineName()));
        // The limit covers the tags too, although machineName() alone may already be 80 characters
        // long.
        QVERIFY(first.value("name").toString().size() <= 80);
        QVERIFY(first.value("endpoints").isArray());
        // No reply has been seen yet, so there is no snapshot to return; a missing key passes here
        // as well as an empty one.
        QCOMPARE(first.value("snapshot").toString(), QString());
        for (const char* flag : { "relay_v1", "route_modes_v1", "connection_approval_v1" })
            QCOMPARE(first.value(flag).toBool(false), true);

        // The snapshot of a reply goes back unchanged with the next heartbeat.
        m_controller->refresh();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 2));
        QCOMPARE(m_fixture->calls("heartbeat").at(1).value("snapshot").toString(), QStringLiteral("snap-1"));
    }

    void callOverwritesTheEnvelopeAndMergesTheReplyTask()
    {
        makeController();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        const QString id = taskId(1);
        m_fixture->on("decline", rpcReply({ { "task", task(id, ControllerPeerId, m_controller->deviceId(), "declined") } }));
        // The caller's "device" and "action" both clash with the envelope. The engine's own values
        // have to win: the request still arrives as a "decline", and carries this computer's id.
        m_controller->call("decline", { { "device", "someone-else" }, { "action", "accept" }, { "id", id } });
        QVERIFY(m_fixture->waitForCalls("decline", 1));
        const QJsonObject sent = m_fixture->calls("decline").first();
        QCOMPARE(sent.value("device").toString(), m_controller->deviceId());
        QCOMPARE(sent.value("id").toString(), id);
        // Merged without any callback.
        QTRY_COMPARE(viewOf(*m_controller, id).value("state").toString(), QStringLiteral("declined"));

        // A "task" that is no object is ignored, and the callback still sees the reply.
        const QString other = taskId(2);
        for (const QJsonValue& notAnObject : { QJsonValue(QJsonValue::Null), QJsonValue(QJsonArray { other }),
                                               QJsonValue(other) }) {
            m_fixture->on("retry", rpcReply({ { "task", notAnObject }, { "note", "x" } }));
            QJsonObject seen;
            bool called = false;
            m_controller->call("retry", { { "id", other } }, [&](const QJsonObject& data, const QString& error) {
                called = true;
                seen = data;
                // A failed QCOMPARE returns from the callback only; with called set first, the
                // wait below still ends.
                QCOMPARE(error, QString());
            });
            QTRY_VERIFY(called);
            QCOMPARE(seen.value("note").toString(), QStringLiteral("x"));
            QCOMPARE(m_controller->tasks().size(), 1);
        }
    }

    void refusalsReachTheCallerAsText_data()
    {
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("text");
        // The service's "detail" is passed on word for word; the rows below have none, and get a
        // text chosen by the kind of failure.
        QTest::newRow("detail") << rpcRefusal(409, "任务当前状态不允许此操作") << "任务当前状态不允许此操作";
        QTest::newRow("404 without detail") << HttpResponse::json(404, R"({"success":false})") << "传输服务尚未上线";
        QTest::newRow("500 without detail") << HttpResponse::json(500, "{}") << "连接传输服务失败，请检查网络后重试";
        // The HTTP status alone does not decide: a 200 whose body says "success": false is a
        // failure too.
        QTest::newRow("success false") << HttpResponse::json(200, R"({"success":false})")
                                       << "连接传输服务失败，请检查网络后重试";
    }

    void refusalsReachTheCallerAsText()
    {
        QFETCH(HttpResponse, reply);
        QFETCH(QString, text);
        makeController();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        // The first heartbeat has to be finished before its answer is changed: refresh() sends
        // nothing while one is under way, and its changed() would be counted below.
        QTRY_VERIFY(!m_controller->statusText().isEmpty());
        m_fixture->on("accept", reply);
        QString error;
        bool called = false;
        m_controller->call("accept", { { "id", taskId(3) } }, [&](const QJsonObject& data, const QString& e) {
            called = true;
            error = e;
            QVERIFY(data.isEmpty());
        });
        QTRY_VERIFY(called);
        QCOMPARE(error, text);

        // The heartbeat shows the same text as status and keeps what it had.
        m_fixture->on("heartbeat", reply);
        const QJsonArray before = m_controller->tasks();
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        m_controller->refresh();
        QTRY_COMPARE(m_controller->statusText(), text);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m_controller->tasks(), before);
        // The failed heartbeat is no longer pending: the next one goes out.
        m_controller->refresh();
        // The third request: one from the constructor, the failed one, and this one. Were the
        // failed one still taken for pending, refresh() would send nothing and the wait would run
        // out.
        QVERIFY(m_fixture->waitForCalls("heartbeat", 3));
    }

    void unauthorizedHeartbeatShowsTheServiceText()
    {
        makeController();
        QTRY_VERIFY(!m_controller->statusText().isEmpty());
        m_fixture->on("heartbeat", rpcRefusal(401, "登录已失效，请重新登录"));
        m_controller->refresh();
        QTRY_COMPARE(m_controller->statusText(), QStringLiteral("登录已失效，请重新登录"));
        // The session renewed its token; the engine keeps its user and goes on.
        QTRY_VERIFY(!m_fixture->session().isBusy());
        QCOMPARE(m_controller->userId(), ControllerUserId);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, {})));
        m_controller->refresh();
        QTRY_VERIFY(m_controller->statusText().startsWith("本机："));
    }

    void devicesDecodeTheirTags()
    {
        const QJsonArray devices {
            QJsonObject { { "id", ControllerPeerId }, { "name", "studio [ZVF1] [ZVR1]" } },
            QJsonObject { { "id", OtherPeerId }, { "name", "print room [ZVR1] [ZVS1] [ZVF2] [ZVF1]" } },
            QJsonObject { { "id", taskId(9) }, { "name", "relay only" }, { "transfer_only", true } },
        };
        // Built per request, because the controller's id is not known until makeController() has
        // run; the computer's own record is added to check that it is left out.
        m_fixture->on("heartbeat", [&devices, this](const QJsonObject&) {
            QJsonArray withOwn = devices;
            withOwn.append(QJsonObject { { "id", m_controller->deviceId() }, { "name", "me [ZVR1]" } });
            return rpcReply(heartbeatData(withOwn, {}));
        });
        makeController();
        // Four records are reported, and two remain: this computer's own and the "transfer_only"
        // one are not listed.
        QTRY_COMPARE(m_controller->devices().size(), 2);
        QCOMPARE(m_controller->statusText(),
                 QStringLiteral("本机：%1 · 2 台其它电脑在线").arg(m_controller->machineName()));

        const QJsonObject old = m_controller->devices().at(0).toObject();
        QCOMPARE(old.value("name").toString(), QStringLiteral("studio"));
        QCOMPARE(old.value("folder_stream").toBool(), false);  // its folder tag is not the last one
        QCOMPARE(old.value("reverse_direct").toBool(), true);
        QCOMPARE(old.value("file_stream").toBool(), false);
        QCOMPARE(old.value("folder_stream2").toBool(), false);
        const QJsonObject current = m_controller->devices().at(1).toObject();
        QCOMPARE(current.value("name").toString(), QStringLiteral("print room"));
        // All four tags are present and the folder tag is last, so each flag is on and the name is
        // left without a tag.
        for (const char* flag : { "folder_stream", "folder_stream2", "file_stream", "reverse_direct" })
            QVERIFY2(current.value(flag).toBool(), flag);

        // Every device of the heartbeat counts for "peer_online", the transfer-only one too.
        m_fixture->on("heartbeat", [&devices](const QJsonObject&) {
            return rpcReply(heartbeatData(devices, { task(taskId(1), taskId(9), "c" + QString(31, 'c'), "completed") }));
        });
        m_controller->refresh();
        QTRY_VERIFY(!viewOf(*m_controller, taskId(1)).isEmpty());
        QCOMPARE(viewOf(*m_controller, taskId(1)).value("peer_online").toBool(), true);
    }

    void mergeKeepsNewerRecords()
    {
        const QString id = taskId(4);
        QJsonArray tasks { task(id, ControllerPeerId, "x", "offered", { { "updated", 10 }, { "sender_name", "studio [ZVS1]" },
                                                              { "recipient_name", "me [ZVR1] [ZVF1]" } }) };
        // The handler reads tasks by reference, so assigning to it in the loop below is enough to
        // change the next reply.
        m_fixture->on("heartbeat", [&tasks](const QJsonObject&) { return rpcReply(heartbeatData({}, tasks)); });
        makeController();
        QTRY_COMPARE(viewOf(*m_controller, id).value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(viewOf(*m_controller, id).value("sender_name").toString(), QStringLiteral("studio"));
        QCOMPARE(viewOf(*m_controller, id).value("recipient_name").toString(), QStringLiteral("me"));

        struct Step {
            const char* name;
            QJsonArray reply;
            QString expected;
        };
        // The steps build on one another, starting from "updated" 10. 9.5 is older and ignored,
        // and would count as equal if it were rounded up; 10 again replaces; an empty reply
        // removes nothing; then 11 and 12 replace in turn.
        const QList<Step> steps {
            { "older is ignored", { task(id, ControllerPeerId, "x", "declined", { { "updated", 9.5 } }) }, "offered" },
            { "equal replaces", { task(id, ControllerPeerId, "x", "accepted", { { "updated", 10 } }) }, "accepted" },
            { "absent keeps", {}, "accepted" },
            { "newer replaces", { task(id, ControllerPeerId, "x", "relay_requested", { { "updated", 11 } }) }, "relay_requested" },
            { "new relay epoch replaces",
              { task(id, ControllerPeerId, "x", "relay_requested", { { "updated", 12 }, { "relay_epoch", "e2" } }) },
              "relay_requested" },
        };
        for (const Step& step : steps) {
            tasks = step.reply;
            // Returns after the reply has been applied, so the checks below see the merged record.
            QVERIFY2(heartbeatOnce(*m_controller), step.name);
            QVERIFY2(viewOf(*m_controller, id).value("state").toString() == step.expected, step.name);
            QVERIFY2(m_controller->tasks().size() == 1, step.name);
        }
        // The last two steps expect the same state, so only the epoch shows that the last record
        // was taken.
        QCOMPARE(viewOf(*m_controller, id).value("relay_epoch").toString(), QStringLiteral("e2"));
    }

    void expiresOnlyTasksNobodyStarted_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<qint64>("serverTime");
        QTest::addColumn<QJsonValue>("created");
        QTest::addColumn<QString>("expected");
        const qint64 created = 1700000000;
        // One second more than a day (86400 s) after creation; the limit itself does not expire a
        // task, as the third row shows with exactly 86400.
        const qint64 late = created + 86401;
        QTest::newRow("offered, a day later") << "offered" << late << QJsonValue(created) << "expired";
        QTest::newRow("staged, a day later") << "staged" << late << QJsonValue(created) << "expired";
        QTest::newRow("offered, exactly a day") << "offered" << created + 86400 << QJsonValue(created) << "offered";
        // Running or resumable tasks wait for the service's own verdict.
        QTest::newRow("accepted") << "accepted" << late << QJsonValue(created) << "accepted";
        QTest::newRow("relay requested") << "relay_requested" << late << QJsonValue(created) << "relay_requested";
        QTest::newRow("cloud ready") << "cloud_ready" << late << QJsonValue(created) << "cloud_ready";
        QTest::newRow("completed") << "completed" << late << QJsonValue(created) << "completed";
        // Without the service's time no age is known, and this computer's clock is not used in its
        // place: by that clock the record would be long past a day.
        QTest::newRow("no server time") << "offered" << qint64(0) << QJsonValue(created) << "offered";
        // A default QJsonValue is a JSON null and not undefined, so the record does get a
        // "created" key, with no number in it.
        QTest::newRow("no creation time") << "offered" << late << QJsonValue() << "offered";
        // 0 counts as unknown; taken as a time it would make the task decades old and expire it.
        QTest::newRow("creation time 0") << "offered" << late << QJsonValue(0) << "offered";
    }

    void expiresOnlyTasksNobodyStarted()
    {
        QFETCH(QString, state);
        QFETCH(qint64, serverTime);
        QFETCH(QJsonValue, created);
        QFETCH(QString, expected);
        const QString id = taskId(5);
        QJsonObject record = task(id, ControllerPeerId, "x", state);
        if (!created.isUndefined())
            record.insert("created", created);
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, { record }, serverTime)));
        makeController();
        QTRY_VERIFY(!viewOf(*m_controller, id).isEmpty());
        QCOMPARE(viewOf(*m_controller, id).value("state").toString(), expected);
        // The next heartbeat with the same record applies the same test again.
        QVERIFY(heartbeatOnce(*m_controller));
        // The repeated record still has its first state and replaces the merged one, since its
        // "updated" is equal, so a task shown as expired has to be expired anew.
        QCOMPARE(viewOf(*m_controller, id).value("state").toString(), expected);
    }

    void keepsTheThousandNewestRecords()
    {
        QJsonArray tasks;
        // The loop runs to maxTasks inclusive, one record too many. They all have the same
        // "updated", so only the order of insertion can decide which one is dropped.
        for (int i = 0; i <= Controller::maxTasks; ++i)
            tasks.append(task(taskId(i), ControllerPeerId, "x", "completed"));
        m_fixture->on("heartbeat", rpcReply(heartbeatData({}, tasks)));
        makeController();
        QTRY_COMPARE(m_controller->tasks().size(), Controller::maxTasks);
        // Each new record goes in front: the first of the reply was the oldest insertion.
        QVERIFY(viewOf(*m_controller, taskId(0)).isEmpty());
        QCOMPARE(m_controller->tasks().first().toObject().value("id").toString(), taskId(Controller::maxTasks));
    }

    void signOutDropsLateRepliesAndStopsTheHeartbeat()
    {
        // Carries both a device and a task, so that either list would show it if the late reply
        // were applied.
        HttpResponse heldReply = rpcReply(heartbeatData({ QJsonObject { { "id", ControllerPeerId }, { "name", "pc" } } },
                                                        { task(taskId(6), ControllerPeerId, "x", "offered") }));
        heldReply.hold = true;
        m_fixture->on("heartbeat", heldReply);
        // A heartbeat every 50 ms, so that a timer left running after the sign-out would show up
        // in the 300 ms wait below.
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None,
                                                    ControllerTimings { 50, 500 });
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        m_fixture->signOut();
        QTRY_COMPARE(m_controller->userId(), qint64(0));
        QCOMPARE(changed.size(), 1);
        // The reply to the old user's request arrives only now, with nobody signed in, and has to
        // be dropped.
        m_fixture->server().releaseHeld();
        QTest::qWait(300);
        QVERIFY(m_controller->tasks().isEmpty());
        QVERIFY(m_controller->devices().isEmpty());
        QCOMPARE(m_fixture->calls("heartbeat").size(), 1);

        // Requests while nobody is loaded are dropped without a callback.
        bool called = false;
        // Callers cannot count on the callback: here it is not called even with an error.
        m_controller->call("accept", { { "id", taskId(6) } }, [&](const QJsonObject&, const QString&) { called = true; });
        QTest::qWait(100);
        QVERIFY(!called);
        QVERIFY(m_fixture->calls("accept").isEmpty());
    }

    void sameUserAgainChangesNothing()
    {
        makeController();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        QTRY_VERIFY(!m_controller->statusText().isEmpty());
        // Watches from after the first heartbeat was applied, so that its changed() is not
        // counted.
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        // A renewal announces the session again with the same user.
        m_fixture->session().refresh();
        QTRY_VERIFY(!m_fixture->session().isBusy());
        QTest::qWait(100);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(m_fixture->calls("heartbeat").size(), 1);
    }

    void heartbeatTimerSendsOneAtATime()
    {
        HttpResponse slow = rpcReply(heartbeatData({}, {}));
        slow.hold = true;
        m_fixture->on("heartbeat", slow);
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None,
                                                    ControllerTimings { 20, 500 });
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        // Ticks while one is in flight are skipped.
        QTest::qWait(200);
        // 200 ms is time for about ten ticks of 20 ms, yet only the first request is out, because
        // its answer is held.
        QCOMPARE(m_fixture->calls("heartbeat").size(), 1);
        m_fixture->server().releaseHeld();
        // With the answer in, the timer goes on by itself; nothing here calls refresh().
        QVERIFY(m_fixture->waitForCalls("heartbeat", 2));
    }

    void stuckCallsLeaveRoomForTheHeartbeat()
    {
        makeController();
        QVERIFY(m_fixture->waitForCalls("heartbeat", 1));
        QTRY_VERIFY(!m_controller->statusText().isEmpty());
        HttpResponse stuck;
        stuck.neverAnswer = true;
        m_fixture->on("cancel", stuck);
        // Twelve requests that stay open for good. If the heartbeat had to queue behind them, its
        // reply with the one device would never come.
        for (int i = 0; i < 12; ++i)
            m_controller->call("cancel", { { "id", taskId(100 + i) } });
        m_fixture->on("heartbeat", rpcReply(heartbeatData({ QJsonObject { { "id", ControllerPeerId }, { "name", "pc" } } }, {})));
        m_controller->refresh();
        QTRY_COMPARE(m_controller->devices().size(), 1);
    }

    void setReceiveDirectoryStoresTheAbsolutePath()
    {
        makeController();
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        const QString before = m_controller->receiveDirectory();
        m_controller->setReceiveDirectory(QString());
        QCOMPARE(m_controller->receiveDirectory(), before);
        QCOMPARE(changed.size(), 0);

        m_controller->setReceiveDirectory("inbox/today");
        // A relative path is resolved against the current folder when it is set, so a later start
        // from elsewhere finds the same folder.
        const QString expected = QDir::current().absoluteFilePath("inbox/today");
        QCOMPARE(m_controller->receiveDirectory(), expected);
        QCOMPARE(changed.size(), 1);
        // Destroyed before the file is read, so that the check sees what the next start would
        // find.
        m_controller.reset();
        QCOMPARE(QSettings(m_fixture->settingsFile(), QSettings::IniFormat).value("receive/directory").toString(),
                 expected);
        makeController();
        QCOMPARE(m_controller->receiveDirectory(), expected);
    }

private:
    void makeController()
    {
        // manualHeartbeat() leaves later heartbeats to refresh(); tests of the timer itself build
        // the controller with short intervals instead.
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None, manualHeartbeat());
    }

    std::unique_ptr<ControllerFixture> m_fixture;
    std::unique_ptr<Controller> m_controller;
};

ZORAVI_TEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"
