// Transport runs of the engine, driven by its processing pass against a scripted transfer service and a scripted
// sending computer on 127.0.0.1: a receive with its throttled progress, its diagnostics and its confirmation; a run
// cancelled or outlived by a sign-in change; failures with their texts, a payload failing its check given up; the
// first way of an accepted task by its mode and the mode for new tasks.
#include "byte_sizes.h"
#include "controller_rig.h"
#include "scripted_sender.h"
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "transfer/engine/controller.h"

#include "account/session.h"
#include "platform/running_sha256.h"
#include "transfer/link/data_request.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/state_store.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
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
        if (!check.ok || !transfer::writeAll(connection, transfer::buildReady(file, check.offset), {}, zoravi::test::HangGuardMs))
            return;
        for (qint64 offset = check.offset; offset < payload.size() && !stop.load();) {
            const QByteArray data = payload.mid(offset, transfer::chunkSize);
            if (!transfer::writeAll(connection, transfer::sealChunk(file.secret, file.id, offset, data), {}, zoravi::test::HangGuardMs))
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
        QList<QPair<qint64, qint64>> changes;  // (engine clock, the view's bytes) at each change signal
        ControllerRig rig;
        const QString id = ControllerRig::id(1);
        // Frames 100 ms apart: the requests follow the 1,000 ms rule to within a frame, closer than any other rule.
        const QByteArray content = continuousTone(24 * MiB + 777);
        const QJsonObject task = incoming(id, content);
        ScriptedSender sender(pacedPayload(fileOf(task), content, 100));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        const QString folder = rig.path("received");
        QVERIFY(rig.start(receiptsFor(id, folder)));
        // Each "progress" request is followed at once, in the same call, by the engine's change signal: read on the
        // engine's own clock there, the times are those of the requests leaving, whatever the loopback service's
        // delivery adds later. The first change after the previous request's that shows a request's byte count is
        // the one of that request.
        QObject::connect(&rig.controller(), &transfer::Controller::changed, &rig.controller(), [&] {
            changes.append({ QDateTime::currentMSecsSinceEpoch(), rig.view(id).value("bytes").toInteger() });
        });

        // The local byte count follows every frame while "progress" leaves at most about once a second.
        QSet<qint64> shownBytes;
        QVERIFY(QTest::qWaitFor([&] {
            shownBytes.insert(rig.view(id).value("bytes").toInteger());
            return !rig.rpc().calls("complete").isEmpty();
        }, zoravi::test::HangGuardMs));
        QCOMPARE(rig.view(id).value("phase").toString(), QStringLiteral("已保存，正在确认"));
        const QString saved = rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString();
        QCOMPARE(QFileInfo(saved).dir().path(), folder);
        QCOMPARE(readBytes(saved), content);
        QVERIFY(partialFiles(folder).isEmpty());

        QSet<qint64> sentBytes;
        QList<qint64> sentTimes;
        qsizetype next = 0;
        for (const QJsonObject& call : rig.rpc().calls("progress")) {
            const qint64 bytes = call.value("bytes").toInteger();
            sentBytes.insert(bytes);
            while (next < changes.size() && changes.at(next).second != bytes)
                ++next;
            QVERIFY2(next < changes.size(), "every request is followed by a change");
            sentTimes.append(changes.at(next++).first);
        }
        QVERIFY2(sentTimes.size() >= 2, "a run of over two seconds reports more than once");
        // At most about one a second over the run, however long a slow machine takes for it.
        const qint64 runMs = changes.last().first - changes.first().first;
        QVERIFY2(sentTimes.size() <= 2 + runMs / 1000,
                 qPrintable(QStringLiteral("%1 requests in %2 ms").arg(sentTimes.size()).arg(runMs)));
        // More than 1,000 ms apart on the engine's millisecond clock.
        for (qsizetype i = 1; i < sentTimes.size(); ++i)
            QVERIFY2(sentTimes[i] - sentTimes[i - 1] >= 1000,
                     qPrintable(QStringLiteral("progress requests %1 ms apart").arg(sentTimes[i] - sentTimes[i - 1])));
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

    // A task reports at most 96 events: here 100 refused acceptances, one "failure" event each. One acceptance at
    // a time, each answered and (while under the cap) its event reported before the next, so that no report is
    // dropped for having two others on their way.
    void aTaskReportsAtMost96Events()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(6);
        auto answered = std::make_shared<std::atomic<int>>(0);
        rig.rpc().on("accept", [answered](const QJsonObject&) {
            return ScriptedTransferRpc::refused(409, QStringLiteral("稍后再试 #%1").arg(++*answered));
        });
        rig.setTasks({ incoming(id, continuousTone(100), "offered") });
        QVERIFY(rig.start());
        const auto reported = [&] {
            QStringList messages;
            for (const QJsonObject& report : rig.rpc().calls("diagnostics-report")) {
                if (report.value("id").toString() != id)
                    continue;
                for (const QJsonValue& event : report.value("events").toArray())
                    messages.append(event.toObject().value("message").toString());
            }
            return messages;
        };
        for (int k = 1; k <= 100; ++k) {
            const QString text = QStringLiteral("稍后再试 #%1").arg(k);
            rig.controller().accept(id);
            QTRY_COMPARE_WITH_TIMEOUT(rig.view(id).value("error").toString(), text, zoravi::test::HangGuardMs);
            if (k <= 96)
                QTRY_VERIFY_WITH_TIMEOUT(reported().contains(text), zoravi::test::HangGuardMs);
        }
        // The last answers' events would leave within a few diagnostics periods (10 ms here).
        QTest::qWait(500);
        QCOMPARE(reported().size(), 96);
        QCOMPARE(reported().last(), QStringLiteral("稍后再试 #96"));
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

        QTRY_COMPARE_WITH_TIMEOUT(rig.rpc().calls("complete").size(), 1, zoravi::test::HangGuardMs);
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
        QTRY_VERIFY_WITH_TIMEOUT(rig.view(id).value("bytes").toInteger() >= 2 * MiB, zoravi::test::HangGuardMs);
        QCOMPARE(partialFiles(folder).size(), 1);

        task.insert("state", "cancelled");
        task.insert("updated", task.value("updated").toInteger() + 1);
        rig.setTasks({ task });
        QVERIFY(rig.heartbeat());
        // Once the run has ended, a later pass cleans up after it.
        QVERIFY(QTest::qWaitFor([&] { return rig.heartbeat() && partialFiles(folder).isEmpty(); }, zoravi::test::HangGuardMs));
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
        QTRY_VERIFY_WITH_TIMEOUT(rig.view(id).value("bytes").toInteger() >= MiB, zoravi::test::HangGuardMs);

        rig.session().signOut();
        QTRY_VERIFY(!rig.session().isSignedIn() && !rig.session().isBusy());
        QCOMPARE(rig.controller().userId(), 0);
        const qsizetype progressBefore = rig.rpc().calls("progress").size();
        rig.session().signIn("designer", "secret");
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller().userId() == ScriptedTransferRpc::userId, zoravi::test::HangGuardMs);

        // The new sign-in receives the task once more, from the bytes already kept; the old run reports nothing.
        QTRY_VERIFY_WITH_TIMEOUT(sender.requestedOffsets().size() == 2, zoravi::test::HangGuardMs);
        QVERIFY(sender.requestedOffsets().at(1) > 0);
        for (int i = 0; i < 3; ++i)
            QVERIFY(rig.heartbeat());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), zoravi::test::HangGuardMs);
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

    // A payload that fails one of its checks for good is given up by the receiver: cancelled through the cancel path
    // (asked again after a refusal), its partial data removed at once, and the reason still shown once the task is
    // cancelled and after a restart. A link that drops while frames arrive is no such failure: it goes on at once.
    void payloadFailingACheckIsGivenUp_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("frameLimit");
        QTest::addColumn<int>("tamperFrame");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("givenUp");
        const QByteArray tone = continuousTone(6 * MiB);
        QTest::newRow("frame that does not open")
            << "pattern.tif" << tone << -1 << 1 << QStringLiteral("直连数据校验失败，请重新发送") << true;
        QTest::newRow("stream header") << "pattern.tif.zoravi-file-v1" << QByteArray(64, '\xff') << -1 << -1
                                       << QStringLiteral("文件传输头部长度无效") << true;
        // Not a check: a link that drops after every frame goes on at once while frames arrive.
        QTest::newRow("sender stops after every frame") << "pattern.tif" << tone << 1 << -1 << QString() << false;
    }

    void payloadFailingACheckIsGivenUp()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, frameLimit);
        QFETCH(int, tamperFrame);
        QFETCH(QString, reason);
        QFETCH(bool, givenUp);
        ControllerRig rig;
        const QString id = ControllerRig::id(7);
        QJsonObject task = incoming(id, content);
        task.insert("name", name);
        ScriptedSender sender(servePayload(fileOf(task), content, frameLimit, tamperFrame));
        rig.setDevices({ sendingPeer(sender) });
        rig.setTasks({ task });
        int cancels = 0;
        const ScriptedTransferRpc::Handler cancelTask = rig.movesTaskTo("cancelled");
        rig.rpc().on("cancel", [&](const QJsonObject& request) {
            return ++cancels == 1 ? ScriptedTransferRpc::refused(503, QStringLiteral("服务繁忙")) : cancelTask(request);
        });
        const QString folder = rig.path("received");
        QVERIFY(rig.start(receiptsFor(id, folder)));
        QTRY_COMPARE_WITH_TIMEOUT(rig.view(id).value("error").toString(), reason, zoravi::test::HangGuardMs);

        if (!givenUp) {
            QVERIFY(QTest::qWaitFor([&] { return !rig.rpc().calls("complete").isEmpty(); }, zoravi::test::HangGuardMs));
            QVERIFY(rig.rpc().calls("error").isEmpty());
            QCOMPARE(cancels, 0);
            QFile received(folder + "/pattern.tif");
            QVERIFY(received.open(QIODevice::ReadOnly));
            QVERIFY(received.readAll() == content);
            QVERIFY(sender.requestedOffsets().size() > 1);
            return;
        }
        QTRY_COMPARE(cancels, 1);
        QTRY_VERIFY(partialFiles(folder).isEmpty());  // before the service confirmed anything
        QVERIFY(rig.rpc().calls("error").isEmpty());  // the sender is not told to retry
        QVERIFY(rig.savedState().value("receipts").toObject().value(id).toObject().value("cancelled").toBool());
        // The pass asks again once the back-off is over, and the service's answer ends the task.
        QVERIFY(QTest::qWaitFor([&] { return rig.heartbeat() && cancels == 2; }, zoravi::test::HangGuardMs));
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.view(id).value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(rig.view(id).value("error").toString(), reason);
        QVERIFY(rig.restart());
        QCOMPARE(rig.view(id).value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(rig.view(id).value("error").toString(), reason);
        QCOMPARE(cancels, 2);
        QCOMPARE(sender.requestedOffsets().size(), 1);  // never fetched again
        QVERIFY(partialFiles(folder).isEmpty());
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
    }

    // A receiver stopped after the finished payload moved into place and before its resume record went ends
    // completed after the restart: the verified file or folder is taken as it lies, nothing is fetched again, no
    // failure is shown, and a cancel then confirms the completion instead of cancelling it.
    void receiverStoppedWhileSavingEndsCompleted_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file stream") << false;
        QTest::newRow("folder") << true;
    }

    void receiverStoppedWhileSavingEndsCompleted()
    {
        QFETCH(bool, folder);
        ControllerRig rig;
        const QString received = rig.path("received");
        const QString partial = received + "/.zoravi-partial/";
        QVERIFY(QDir().mkpath(received));
        File file;
        QByteArray stream;
        QString savedName;
        if (folder) {
            savedName = QStringLiteral("春季样稿");
            makeSampleTree(rig.path("out/") + savedName);
            file = buildFolder(rig.path("out/") + savedName, ControllerRig::id(9));
            stream = readFolderStream(file);
        } else {
            savedName = QStringLiteral("pattern.tif");
            QVERIFY(QDir().mkpath(rig.path("out")));
            QVERIFY(writeBytes(rig.path("out/pattern.tif"), continuousTone(3 * MiB + 5)));
            file = preparedStream(rig.path("out/pattern.tif"));
            stream = readStream(file);
        }
        QVERIFY(!stream.isEmpty());
        // Every byte received and recorded, then the final move done and the process gone.
        {
            transfer::ReceiveTarget target(file, received, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            QVERIFY(target.write(stream));
        }
        if (folder) {
            const QString records = partial + file.id + ".folder";
            QVERIFY(QFile::rename(records + "/tree", received + "/" + savedName));
            QVERIFY(writeBytes(records + "/saved2", savedName.toUtf8()));
        } else {
            const QString record = partial + file.id + ".part.stream.json";
            QJsonObject checkpoint = QJsonDocument::fromJson(readBytes(record)).object();
            checkpoint.insert("saved", savedName);
            QVERIFY(writeBytes(record, QJsonDocument(checkpoint).toJson()));
            QVERIFY(QFile::rename(partial + file.id + ".part", received + "/" + savedName));
        }

        QJsonObject task = ControllerRig::task(file.id, ControllerRig::peerId, ControllerRig::ownId, "accepted",
                                               file.name);
        task.insert("size", file.size);
        task.insert("sha256", file.sha256);
        task.insert("secret", QString::fromLatin1(file.secret.toBase64(QByteArray::Base64UrlEncoding
                                                                       | QByteArray::OmitTrailingEquals)));
        rig.setDevices({ ControllerRig::peerDevice(true, true, true) });  // no endpoint: nothing can be fetched
        rig.setTasks({ task });
        int completes = 0;
        rig.rpc().on("complete", [&completes](const QJsonObject&) {
            ++completes;
            return ScriptedTransferRpc::refused(503, QStringLiteral("服务繁忙"));
        });
        QVERIFY(rig.start(receiptsFor(file.id, received)));
        QTRY_VERIFY_WITH_TIMEOUT(completes > 0, zoravi::test::HangGuardMs);
        const QString saved = received + "/" + savedName;
        QCOMPARE(rig.savedState().value("receipts").toObject().value(file.id).toObject().value("result").toString(),
                 saved);
        QCOMPARE(rig.view(file.id).value("error").toString(), QString());
        QVERIFY(QFileInfo::exists(saved));
        QVERIFY(!QFileInfo::exists(received + "/" + savedName + " (1)"));
        if (!folder)
            QCOMPARE(readBytes(saved), readBytes(rig.path("out/pattern.tif")));

        // The user's cancel of a transfer that is complete here confirms it.
        QTRY_VERIFY(rig.heartbeat());
        const int before = completes;
        rig.controller().cancel(file.id);
        QVERIFY(QTest::qWaitFor([&] { return rig.heartbeat() && completes > before; }, zoravi::test::HangGuardMs));
        QVERIFY(rig.rpc().calls("cancel").isEmpty());
        QVERIFY(!rig.savedState().value("receipts").toObject().value(file.id).toObject().contains("cancelled"));
        rig.rpc().on("complete", rig.movesTaskTo("completed"));
        QVERIFY(QTest::qWaitFor([&] { return rig.heartbeat() && rig.view(file.id).value("state") == "completed"; },
                                zoravi::test::HangGuardMs));
        QCOMPARE(rig.view(file.id).value("error").toString(), QString());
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
            QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), zoravi::test::HangGuardMs);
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

        QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), zoravi::test::HangGuardMs);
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
