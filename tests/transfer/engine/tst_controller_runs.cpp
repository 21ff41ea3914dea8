// Transport runs of the engine, driven by its processing pass against a scripted transfer service and a scripted
// sending computer on 127.0.0.1: a receive with its throttled progress, its diagnostics and its confirmation; a run
// cancelled or outlived by a sign-in change; failures with their texts; the first way of an accepted task by its
// mode and the mode for new tasks.
#include "byte_sizes.h"
#include "controller_rig.h"
#include "scripted_sender.h"
#include "stream_fixture.h"
#include "transfer/engine/controller.h"

#include "account/session.h"
#include "platform/running_sha256.h"
#include "transfer/link/data_request.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/state_store.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace zoravi;
using namespace zoravi::test;
using transfer::File;

namespace {

const QString invalidModeText = QStringLiteral("传输方式无效，请重新添加文件");
const QString saveFailedText = QStringLiteral("无法保存本机传输记录，请检查磁盘权限");

QByteArray taskKey()
{
    return QByteArray(32, '\x6b');
}

// The service's record of an accepted incoming task for this content.
QJsonObject incoming(const QString& id, const QByteArray& content, const QString& state = QStringLiteral("accepted"))
{
    QJsonObject task = ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, state);
    task.insert("size", content.size());
    task.insert("sha256", QString::fromLatin1(platform::RunningSha256::hash(content).toHex()));
    task.insert("secret", QString::fromLatin1(taskKey().toBase64(QByteArray::Base64UrlEncoding
                                                                 | QByteArray::OmitTrailingEquals)));
    return task;
}

File fileOf(const QJsonObject& task)
{
    File file = File::fromJson(task);
    file.secret = taskKey();
    return file;
}

// A sender whose frames leave one every `gapMs`; it stops at once when the receiver goes away.
ScriptedSender::Script pacedPayload(const File& file, const QByteArray& payload, int gapMs)
{
    return [file, payload, gapMs](QTcpSocket& connection, const QByteArray& request, const std::atomic<bool>& stop) {
        const transfer::RequestCheck check = transfer::checkRequest(file, request);
        if (!check.ok || !transfer::writeAll(connection, transfer::buildReady(file, check.offset), {}, 5000))
            return;
        for (qint64 offset = check.offset; offset < payload.size() && !stop.load();) {
            const QByteArray data = payload.mid(offset, transfer::chunkSize);
            if (!transfer::writeAll(connection, transfer::sealChunk(file.secret, file.id, offset, data), {}, 5000))
                return;
            offset += data.size();
            for (int waited = 0; waited < gapMs && !stop.load(); waited += 10) {
                if (!connection.waitForReadyRead(10) && connection.state() != QAbstractSocket::ConnectedState)
                    return;
            }
        }
        while (!stop.load() && connection.state() == QAbstractSocket::ConnectedState)
            connection.waitForReadyRead(20);
    };
}

// The peer's device record with the capability tags and the sender's endpoint.
QJsonObject sendingPeer(const ScriptedSender& sender)
{
    QJsonObject device = ControllerRig::peerDevice(true, true, true);
    device.insert("endpoints", QJsonArray { sender.endpoint() });
    return device;
}

QJsonObject receiptsFor(const QString& id, const QString& folder)
{
    return { { "receipts", QJsonObject { { id, QJsonObject { { "directory", folder } } } } },
             { "transport_mode", "direct" } };
}

QStringList partialFiles(const QString& folder)
{
    return QDir(folder + "/.zoravi-partial").entryList(QDir::Files | QDir::NoDotAndDotDot);
}

// The user's "state.json" of the rig.
QString stateFile()
{
    return QFileInfo(transfer::settingsPath()).dir().filePath(
        QStringLiteral("transfer-state/%1/state.json").arg(ScriptedTransferRpc::userId));
}

QList<QJsonObject> reportedEvents(ScriptedTransferRpc& rpc)
{
    QList<QJsonObject> events;
    for (const QJsonObject& report : rpc.calls("diagnostics-report")) {
        for (const QJsonValue& event : report.value("events").toArray())
            events.append(event.toObject());
    }
    return events;
}

}  // namespace

class TestControllerRuns : public QObject {
    Q_OBJECT

private slots:
    void directReceiveIsSavedConfirmedAndReportedSparingly()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(1);
        const QByteArray content = continuousTone(8 * MiB + 777);
        const QJsonObject task = incoming(id, content);
        ScriptedSender sender(pacedPayload(fileOf(task), content, 300));
        QMutex mutex;
        QList<qint64> progressArrivals;
        QElapsedTimer clock;
        clock.start();
        rig.rpc().on("progress", [&](const QJsonObject&) {
            QMutexLocker lock(&mutex);
            progressArrivals.append(clock.elapsed());
            return ScriptedTransferRpc::ok({});
        });
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        const QString folder = rig.path("received");
        QVERIFY(rig.start(receiptsFor(id, folder)));

        // The local byte count follows every frame while "progress" leaves at most about once a second.
        QSet<qint64> shownBytes;
        QVERIFY(QTest::qWaitFor([&] {
            shownBytes.insert(rig.view(id).value("bytes").toInteger());
            return !rig.rpc().calls("complete").isEmpty();
        }, 20000));
        QCOMPARE(rig.view(id).value("phase").toString(), QStringLiteral("已保存，正在确认"));
        const QString saved = rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString();
        QCOMPARE(QFileInfo(saved).dir().path(), folder);
        QCOMPARE(readBytes(saved), content);
        QVERIFY(partialFiles(folder).isEmpty());

        QSet<qint64> sentBytes;
        for (const QJsonObject& call : rig.rpc().calls("progress"))
            sentBytes.insert(call.value("bytes").toInteger());
        QVERIFY2(progressArrivals.size() >= 2, "a run of over two seconds reports more than once");
        QVERIFY(progressArrivals.size() <= 5);
        for (qsizetype i = 1; i < progressArrivals.size(); ++i)
            QVERIFY2(progressArrivals[i] - progressArrivals[i - 1] > 600, "progress requests are a second apart");
        QVERIFY2(!(shownBytes - sentBytes - QSet<qint64> { -1 }).isEmpty(),
                 "the view shows byte counts that no request carried");

        // The confirmation's reply asks for a heartbeat; diagnostics left in small batches.
        const qsizetype heartbeats = rig.rpc().calls("heartbeat").size();
        QTRY_VERIFY(rig.rpc().calls("heartbeat").size() > heartbeats);
        QTRY_VERIFY(!reportedEvents(rig.rpc()).isEmpty());
        QTRY_VERIFY(reportedEvents(rig.rpc()).last().value("stage").toString() == "transfer_complete");
        for (const QJsonObject& report : rig.rpc().calls("diagnostics-report")) {
            QCOMPARE(report.value("id").toString(), id);
            QVERIFY(report.value("events").toArray().size() <= 16);
        }
        for (const QJsonObject& event : reportedEvents(rig.rpc())) {
            QCOMPARE(event.value("version").toString(), QStringLiteral("版本1.0.5.42"));
            QVERIFY(event.value("client_time_ms").toInteger() > 0);
        }
        QVERIFY(rig.rpc().calls("error").isEmpty());
        QCOMPARE(sender.requestedOffsets(), QList<qint64> { 0 });
    }

    void failedSaveOfTheReceiptIsShownAndRetried()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(2);
        const QByteArray content = continuousTone(2 * MiB + 5);
        const QJsonObject task = incoming(id, content);
        ScriptedSender sender(pacedPayload(fileOf(task), content, 400));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        rig.rpc().on("complete", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        QVERIFY(rig.start(receiptsFor(id, rig.path("received"))));
        // A folder where "state.json" belongs: every save fails, whoever runs the test.
        const QString statePath = stateFile();
        QVERIFY(QFile::remove(statePath) && QDir().mkpath(statePath + "/blocked"));

        QTRY_COMPARE_WITH_TIMEOUT(rig.rpc().calls("complete").size(), 1, 20000);
        QCOMPARE(rig.controller().statusText(), saveFailedText);
        // The receipt is kept here meanwhile.
        QCOMPARE(readBytes(rig.controller().localPath(id)), content);

        QVERIFY(QDir(statePath).removeRecursively());
        QVERIFY(rig.heartbeat());
        QVERIFY(rig.controller().statusText() != saveFailedText);
        const QString result = rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString();
        QCOMPARE(readBytes(result), content);
    }

    void cancelledRunStillCompletesAndLeavesNoPartialData()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(3);
        const QByteArray content = continuousTone(12 * MiB);
        QJsonObject task = incoming(id, content);
        ScriptedSender sender(pacedPayload(fileOf(task), content, 250));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        const QString folder = rig.path("received");
        QVERIFY(rig.start(receiptsFor(id, folder)));
        QTRY_VERIFY_WITH_TIMEOUT(rig.view(id).value("bytes").toInteger() >= 2 * MiB, 20000);
        QCOMPARE(partialFiles(folder).size(), 1);

        task.insert("state", "cancelled");
        task.insert("updated", task.value("updated").toInteger() + 1);
        rig.setTasks({ task });
        QVERIFY(rig.heartbeat());
        // Once the run has ended, a later pass cleans up after it.
        QVERIFY(QTest::qWaitFor([&] { return rig.heartbeat() && partialFiles(folder).isEmpty(); }, 20000));
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
        QVERIFY(rig.rpc().calls("complete").isEmpty());
        QVERIFY(rig.rpc().calls("error").isEmpty());
        QVERIFY(!rig.savedState().value("receipts").toObject().value(id).toObject().contains("result"));
    }

    void runOutlivingASignInChangeIsIgnored()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(4);
        const QByteArray content = continuousTone(6 * MiB);
        const QJsonObject task = incoming(id, content);
        ScriptedSender sender(pacedPayload(fileOf(task), content, 250));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        const QString folder = rig.path("received");
        QVERIFY(rig.start(receiptsFor(id, folder)));
        QTRY_VERIFY_WITH_TIMEOUT(rig.view(id).value("bytes").toInteger() >= MiB, 20000);

        rig.session().signOut();
        QTRY_VERIFY(!rig.session().isSignedIn() && !rig.session().isBusy());
        QCOMPARE(rig.controller().userId(), 0);
        const qsizetype progressBefore = rig.rpc().calls("progress").size();
        rig.session().signIn("designer", "secret");
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller().userId() == ScriptedTransferRpc::userId, 10000);

        // The new sign-in receives the task once more, from the bytes already kept; the old run reports nothing.
        QTRY_VERIFY_WITH_TIMEOUT(sender.requestedOffsets().size() == 2, 20000);
        QVERIFY(sender.requestedOffsets().at(1) > 0);
        for (int i = 0; i < 3; ++i)
            QVERIFY(rig.heartbeat());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), 20000);
        QCOMPARE(sender.requestedOffsets().size(), 2);
        QVERIFY(rig.rpc().calls("error").isEmpty());
        QVERIFY(rig.rpc().calls("progress").size() > progressBefore);
        const QString result = rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString();
        QCOMPARE(readBytes(result), content);
    }

    void failureTextIsWholeHereAndCleanedInTheReport()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(5);
        const QByteArray content = continuousTone(1000);
        // The service refuses the object-store download with a long text that names secrets and a local path.
        const QString refusal = QStringLiteral("下载授权失败 token=abc123 https://store.example/o?sig=zz /home/designer/私人/图案.tif ")
            + QString(200, QLatin1Char('x'));
        QVERIFY(refusal.size() > 240 && refusal.size() < 300);
        rig.rpc().on("download-grant", [&](const QJsonObject&) { return ScriptedTransferRpc::refused(409, refusal); });
        rig.setTasks({ incoming(id, content, "cloud_ready") });
        QVERIFY(rig.start(receiptsFor(id, rig.path("received"))));

        QTRY_COMPARE(rig.view(id).value("error").toString(), refusal);
        QVERIFY(rig.view(id).value("phase").toString().isEmpty());
        QTRY_COMPARE(rig.rpc().calls("error").size(), 1);
        QCOMPARE(rig.rpc().calls("error").first().value("id").toString(), id);
        QVERIFY(!rig.rpc().calls("error").first().contains("message"));
        QTRY_VERIFY(!reportedEvents(rig.rpc()).isEmpty());
        const QJsonObject failure = reportedEvents(rig.rpc()).last();
        QCOMPARE(failure.value("stage").toString(), QStringLiteral("failure"));
        QCOMPARE(failure.value("bytes").toInteger(), 0);
        const QString reported = failure.value("message").toString();
        QVERIFY(reported.startsWith(QStringLiteral("下载授权失败 token=[removed] https://store.example/o?[removed] [removed] ")));
        QVERIFY(reported.size() <= 240);
        const QByteArray all = QJsonDocument(QJsonArray { failure }).toJson();
        for (const char* leak : { "abc123", "sig=zz", "/home/designer", "图案" })
            QVERIFY2(!all.contains(leak), leak);

        // A task with a failure starts no further step.
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("download-grant").size(), 1);
    }

    void invalidSecretFailsBeforeAnyRequest()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(6);
        QJsonObject task = incoming(id, continuousTone(100), "cloud_ready");
        task.insert("secret", "c2hvcnQ");
        rig.setTasks({ task });
        QVERIFY(rig.start(receiptsFor(id, rig.path("received"))));
        QTRY_COMPARE(rig.view(id).value("error").toString(), QStringLiteral("传输授权无效，请重试"));
        QVERIFY(rig.rpc().calls("download-grant").isEmpty());
    }

    void firstWayFollowsTheTaskMode_data()
    {
        QTest::addColumn<bool>("hasMode");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("dials");
        QTest::newRow("no mode counts as auto") << false << "" << true;
        QTest::newRow("auto") << true << "auto" << true;
        QTest::newRow("direct") << true << "direct" << true;
        QTest::newRow("empty mode") << true << "" << false;
        QTest::newRow("unknown mode") << true << "fastest" << false;
    }
    void firstWayFollowsTheTaskMode()
    {
        QFETCH(bool, hasMode);
        QFETCH(QString, mode);
        QFETCH(bool, dials);
        ControllerRig rig;
        const QString id = ControllerRig::id(7);
        const QByteArray content = continuousTone(3000);
        QJsonObject task = incoming(id, content);
        if (hasMode)
            task.insert("transport_mode", mode);
        else
            task.remove("transport_mode");
        ScriptedSender sender(servePayload(fileOf(task), content));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        QVERIFY(rig.start(receiptsFor(id, rig.path("received"))));
        if (dials) {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), 20000);
            QVERIFY(rig.view(id).value("error").toString().isEmpty());
        } else {
            QTRY_COMPARE(rig.view(id).value("error").toString(), invalidModeText);
            QTRY_COMPARE(rig.rpc().calls("error").size(), 1);
            QCOMPARE(sender.connections(), 0);
        }
    }

    void hostileNamesStayInsideTheReceiveFolder_data()
    {
        QTest::addColumn<QString>("name");
        const QString absolute = QDir::temp().filePath(
            QStringLiteral("zoravi-absolute-%1.tif").arg(QCoreApplication::applicationPid()));
        QTest::newRow("parent steps") << QStringLiteral("../../escape.tif");
        QTest::newRow("absolute") << absolute;
        QTest::newRow("backslashes") << QStringLiteral("..\\..\\escape.tif");
        QTest::newRow("device name") << QStringLiteral("CON.tif");
        QTest::newRow("dots only") << QStringLiteral("..");
        QTest::newRow("NUL inside") << (QStringLiteral("a") + QChar(0) + QStringLiteral("/../../escape.tif"));
        QTest::newRow("overlong") << (QString(300, QLatin1Char('n')) + QStringLiteral(".tif"));
        // More bytes than a Linux folder entry holds: saved under a name cut to fit.
        QTest::newRow("overlong Chinese") << (QString(100, QChar(0x957f)) + QStringLiteral(".tif"));
    }
    void hostileNamesStayInsideTheReceiveFolder()
    {
        QFETCH(QString, name);
        ControllerRig rig;
        const QString id = ControllerRig::id(8);
        const QByteArray content = continuousTone(70000);
        QJsonObject task = incoming(id, content);
        task.insert("name", name);
        ScriptedSender sender(servePayload(fileOf(task), content));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        const QString folder = rig.path("inbox/received");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(rig.start(receiptsFor(id, folder)));

        QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), 20000);
        const QString saved = rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString();
        QCOMPARE(QFileInfo(saved).canonicalPath(), QFileInfo(folder).canonicalFilePath());
        QCOMPARE(readBytes(saved), content);
        QVERIFY(QFileInfo(saved).fileName().toUtf8().size() <= 255);
        // Nothing beside the receive folder, nothing where the name points.
        QCOMPARE(QDir(rig.path("inbox")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList { "received" });
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { QFileInfo(saved).fileName() });
        QVERIFY(!QFileInfo::exists(rig.path("escape.tif")));
        if (QFileInfo(name).isAbsolute())
            QVERIFY(!QFileInfo::exists(name));
    }

    void transportModeForNewTasks()
    {
        ControllerRig rig;
        QVERIFY(rig.start());
        transfer::Controller& controller = rig.controller();
        QCOMPARE(controller.transportMode(), QStringLiteral("direct"));
        QSignalSpy changed(&controller, &transfer::Controller::changed);

        for (const QString mode : { "auto", "relay", "cloud", "direct" }) {
            QVERIFY(controller.setTransportMode(mode));
            QCOMPARE(controller.transportMode(), mode);
            QCOMPARE(rig.savedState().value("transport_mode").toString(), mode);
        }
        QCOMPARE(changed.size(), 4);

        changed.clear();
        QVERIFY(controller.setTransportMode("direct"));
        QVERIFY(!controller.setTransportMode("Direct"));
        QVERIFY(!controller.setTransportMode(""));
        QCOMPARE(controller.transportMode(), QStringLiteral("direct"));
        QCOMPARE(changed.size(), 0);

        // A save that fails keeps the old mode and still tells the views.
        const QString statePath = stateFile();
        QVERIFY(QFile::remove(statePath) && QDir().mkpath(statePath + "/blocked"));
        QVERIFY(!controller.setTransportMode("cloud"));
        QCOMPARE(controller.transportMode(), QStringLiteral("direct"));
        QCOMPARE(changed.size(), 1);
        QVERIFY(QDir(statePath).removeRecursively());

        rig.session().signOut();
        QTRY_COMPARE(controller.userId(), 0);
        QVERIFY(!controller.setTransportMode("cloud"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerRuns)
#include "tst_controller_runs.moc"
