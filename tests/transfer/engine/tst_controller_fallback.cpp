// The relay and object-store steps of the engine against a scripted transfer service: which requests leave after
// each refusal, which text a task ends with, the sender's relay attempts by epoch, and a run over the real relay of
// the local service whose progress reports stay at one a second.
#include "controller_rig.h"
#include "service_thread.h"
#include "transfer/engine/controller.h"

#include "service/app/http_service.h"
#include "service/relay/relay_server.h"
#include "transfer/payload/file.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/link/relay_link.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

namespace {

const qint64 cloudCapacity = 83886080000LL;
const QString badSecret = QStringLiteral("AAAA");

using Refusals = QMap<QString, QString>;

// Requests that move a task to another step or end it; heartbeats, progress and diagnostics are left out.
const QStringList stepActions { "relay-request", "relay-grant", "fallback", "upload-grant", "ready", "complete", "error" };

QStringList stepsSent(const ScriptedTransferRpc& rpc, const QString& id)
{
    QStringList steps;
    for (const QJsonObject& call : rpc.calls()) {
        const QString action = call.value("action").toString();
        if (stepActions.contains(action) && call.value("id").toString() == id)
            steps.append(action);
    }
    return steps;
}

QStringList stagesRecorded(const ScriptedTransferRpc& rpc, const QString& id)
{
    QStringList stages;
    for (const QJsonObject& call : rpc.calls("diagnostics-report")) {
        if (call.value("id").toString() != id)
            continue;
        for (const QJsonValue& event : call.value("events").toArray())
            stages.append(event.toObject().value("stage").toString());
    }
    return stages;
}

// The recorded events that ask for the relay or the object store.
QStringList routeRequestsRecorded(const ScriptedTransferRpc& rpc, const QString& id)
{
    QStringList stages = stagesRecorded(rpc, id);
    stages.removeIf([](const QString& stage) { return stage != "relay_request" && stage != "cloud_request"; });
    return stages;
}

QJsonObject sourceRecord(const QString& id, const QString& path, qint64 size, const QString& sha256)
{
    return { { "id", id },       { "name", QFileInfo(path).fileName() }, { "size", size }, { "sha256", sha256 },
             { "path", path },   { "modified", 0 },                      { "recipient", ControllerRig::peerId } };
}

QJsonObject fallbackRecords(const QJsonObject& sources, const QJsonObject& receipts)
{
    return { { "sources", sources }, { "receipts", receipts }, { "removed_records", QJsonObject() },
             { "transport_mode", "auto" } };
}

// The peer without endpoints and without the reverse tag: a direct receive from it fails at once.
QJsonArray unreachablePeer()
{
    return { QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } },
             ControllerRig::peerDevice(true, true, true, false) };
}

// One more heartbeat and its pass, also while a reply handler's own heartbeat is still in flight.
bool nextPass(ControllerRig& rig)
{
    const qsizetype sent = rig.rpc().calls("heartbeat").size();
    const bool left = QTest::qWaitFor(
        [&] {
            rig.controller().refresh();
            return rig.rpc().calls("heartbeat").size() > sent;
        },
        zoravi::test::HangGuardMs);
    QTest::qWait(200);
    return left;
}

}  // namespace

class TestControllerFallback : public QObject {
    Q_OBJECT

private slots:
    void stepsAfterEachRefusal_data()
    {
        QTest::addColumn<bool>("sending");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("secret");  // empty: a valid one
        QTest::addColumn<qint64>("size");
        QTest::addColumn<Refusals>("refusals");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QStringList>("stages");

        const QString full = QStringLiteral("加速队列已满");
        const QString noRelay = QStringLiteral("加速服务暂不可用，请稍后重试");
        const QString noStore = QStringLiteral("中转存储暂不可用，请稍后重试");
        const QString uploadWait = QStringLiteral("等待七牛中转上传");
        const QStringList none;
        const QStringList relayAsked { "relay_request" };
        const QStringList cloudAsked { "cloud_request" };
        const QStringList both { "relay_request", "cloud_request" };

        // The receiver's first ways, by mode.
        QTest::newRow("direct mode: a failed direct receive asks for no relay")
            << false << "direct" << "accepted" << "" << qint64(1000) << Refusals() << QStringList { "error" }
            << "直连失败，请稍后重试" << "" << none;
        QTest::newRow("auto mode: relay request refused, object store asked")
            << false << "auto" << "accepted" << "" << qint64(1000) << Refusals { { "relay-request", full } }
            << QStringList { "relay-request", "fallback" } << "" << uploadWait << both;
        QTest::newRow("relay mode: relay request refused")
            << false << "relay" << "accepted" << "" << qint64(1000) << Refusals { { "relay-request", full } }
            << QStringList { "relay-request", "error" } << "加速申请失败：" + full << "" << relayAsked;
        QTest::newRow("cloud mode: fallback refused")
            << false << "cloud" << "accepted" << "" << qint64(1000) << Refusals { { "fallback", noStore } }
            << QStringList { "fallback", "error" } << noStore << "" << cloudAsked;
        QTest::newRow("cloud mode: payload at the object store's capacity")
            << false << "cloud" << "accepted" << "" << cloudCapacity << Refusals() << QStringList { "fallback" } << ""
            << uploadWait << cloudAsked;
        QTest::newRow("cloud mode: payload beyond the object store's capacity")
            << false << "cloud" << "accepted" << "" << cloudCapacity + 1 << Refusals() << QStringList { "error" }
            << "传输服务暂不可用；文件超过备用通道单次容量，请稍后重试" << "" << cloudAsked;

        // The relay step of either side.
        // An attempt the receiver did not ask for since it started (here: found at start) is asked for anew first.
        QTest::newRow("receiver, auto: grant refused, object store asked")
            << false << "auto" << "relay_requested" << "" << qint64(1000) << Refusals { { "relay-grant", noRelay } }
            << QStringList { "relay-request", "relay-grant", "fallback" } << "" << uploadWait << both;
        QTest::newRow("receiver, relay mode: grant refused, object store refuses the mode")
            << false << "relay" << "relay_requested" << "" << qint64(1000) << Refusals { { "relay-grant", noRelay } }
            << QStringList { "relay-request", "relay-grant", "error" } << "指定传输方式不可用，请稍后重试" << ""
            << relayAsked;
        QTest::newRow("receiver: secret not 32 bytes")
            << false << "auto" << "relay_requested" << badSecret << qint64(1000) << Refusals() << QStringList { "error" }
            << "传输授权无效" << "" << none;
        QTest::newRow("sender: secret not 32 bytes")
            << true << "auto" << "relay_requested" << badSecret << qint64(1000) << Refusals() << QStringList { "error" }
            << "传输授权无效" << "" << none;
        QTest::newRow("sender, auto: grant refused, waits for the receiver")
            << true << "auto" << "relay_requested" << "" << qint64(1000) << Refusals { { "relay-grant", noRelay } }
            << QStringList { "relay-grant" } << "" << "加速未接通，等待接收端处理" << none;
        QTest::newRow("sender, relay mode: grant refused")
            << true << "relay" << "relay_requested" << "" << qint64(1000) << Refusals { { "relay-grant", noRelay } }
            << QStringList { "relay-grant", "error" } << noRelay << "" << none;

        // The sender's upload.
        QTest::newRow("sender: upload grant refused")
            << true << "auto" << "cloud_requested" << "" << qint64(1000) << Refusals { { "upload-grant", noStore } }
            << QStringList { "upload-grant", "error" } << noStore << "" << none;
        QTest::newRow("sender: ready refused after an earlier upload")
            << true << "cloud" << "cloud_requested" << "" << qint64(1000) << Refusals { { "ready", "中转文件尚未上传完成" } }
            << QStringList { "upload-grant", "ready", "error" } << "中转文件尚未上传完成" << "" << none;
        QTest::newRow("sender: an earlier upload is declared ready at once")
            << true << "auto" << "cloud_requested" << "" << qint64(1000) << Refusals() << QStringList { "upload-grant", "ready" }
            << "" << "" << none;
    }

    void stepsAfterEachRefusal()
    {
        QFETCH(bool, sending);
        QFETCH(QString, mode);
        QFETCH(QString, state);
        QFETCH(QString, secret);
        QFETCH(qint64, size);
        QFETCH(Refusals, refusals);
        QFETCH(QStringList, steps);
        QFETCH(QString, error);
        QFETCH(QString, phase);
        QFETCH(QStringList, stages);

        ControllerRig rig;
        const QString id = ControllerRig::id(1);
        QJsonObject task = sending ? ControllerRig::task(id, ControllerRig::ownId, ControllerRig::peerId, state)
                                   : ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, state);
        task.insert("transport_mode", mode);
        task.insert("size", size);
        task.insert("relay_epoch", "epoch-1");
        if (!secret.isEmpty())
            task.insert("secret", secret);
        rig.setTasks({ task });
        rig.setDevices(unreachablePeer());
        // Granted steps move the task on as the service would; upload grants say the object is already there, so
        // no upload runs in these cases.
        const auto moved = [task](const QString& next) {
            QJsonObject later = task;
            later.insert("state", next);
            later.insert("updated", task.value("updated").toInteger() + 1);
            return ScriptedTransferRpc::ok({ { "task", later } });
        };
        rig.rpc().on("fallback", moved("cloud_requested"));
        rig.rpc().on("ready", moved("cloud_ready"));
        rig.rpc().on("upload-grant", QJsonObject { { "already_uploaded", true } });
        for (auto refusal = refusals.cbegin(); refusal != refusals.cend(); ++refusal)
            rig.rpc().on(refusal.key(), ScriptedTransferRpc::refused(409, refusal.value()));

        const QJsonObject source = sourceRecord(id, rig.path("outbox/pattern.tif"), size, QString(64, QLatin1Char('0')));
        const QJsonObject receipt { { "directory", rig.path("received") } };
        QVERIFY(rig.start(sending ? fallbackRecords({ { id, source } }, {}) : fallbackRecords({}, { { id, receipt } })));

        QTRY_COMPARE_WITH_TIMEOUT(stepsSent(rig.rpc(), id), steps, zoravi::test::HangGuardMs);
        QTRY_COMPARE(rig.view(id).value("phase").toString(), phase);
        if (!error.isEmpty())
            QCOMPARE(rig.view(id).value("error").toString(), error);
        else
            QVERIFY(rig.view(id).value("error").toString().isEmpty());
        // The events leave on the diagnostics timer.
        QTRY_COMPARE_WITH_TIMEOUT(routeRequestsRecorded(rig.rpc(), id), stages, zoravi::test::HangGuardMs);
        // Nothing more leaves on the next pass: a failed step waits for a retry, a waiting one for the service.
        QVERIFY(nextPass(rig));
        QCOMPARE(stepsSent(rig.rpc(), id), steps);
        QCOMPARE(routeRequestsRecorded(rig.rpc(), id), stages);
    }

    void senderStartsEachRelayAttemptOnce()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(2);
        QJsonObject task = ControllerRig::task(id, ControllerRig::ownId, ControllerRig::peerId, "relay_requested");
        task.insert("relay_epoch", "epoch-1");
        rig.setTasks({ task });
        // A grant without "relay_epoch" and with a relay address nobody may dial: the attempt fails at once.
        rig.rpc().on("relay-grant", QJsonObject { { "host", "relay.invalid" }, { "port", 1 }, { "token", "t" } });
        QVERIFY(rig.start(fallbackRecords({ { id, sourceRecord(id, rig.path("a.tif"), 1000, QString(64, '0')) } }, {})));
        QTRY_COMPARE(rig.view(id).value("phase").toString(), QStringLiteral("加速未接通，等待接收端处理"));
        QCOMPARE(rig.rpc().calls("relay-grant").size(), 1);

        // The same epoch again: the attempt the grant kept is over.
        QVERIFY(rig.heartbeat());
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("relay-grant").size(), 1);
        QVERIFY(rig.rpc().calls("error").isEmpty());

        // A new epoch is a new attempt.
        task.insert("relay_epoch", "epoch-2");
        task.insert("updated", task.value("updated").toInteger() + 1);
        rig.setTasks({ task });
        QVERIFY(rig.heartbeat());
        QTRY_COMPARE(rig.rpc().calls("relay-grant").size(), 2);
        QTRY_COMPARE(rig.view(id).value("phase").toString(), QStringLiteral("加速未接通，等待接收端处理"));
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("relay-grant").size(), 2);
    }

    void cancelledStepIgnoresItsLateGrant()
    {
        ControllerRig rig;
        const QString id = ControllerRig::id(3);
        QJsonObject task = ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, "relay_requested");
        task.insert("relay_epoch", "epoch-1");
        rig.setTasks({ task });
        rig.rpc().on("relay-grant", ScriptedTransferRpc::held(ScriptedTransferRpc::refused(503, "加速服务暂不可用")));
        QVERIFY(rig.start(fallbackRecords({}, { { id, QJsonObject { { "directory", rig.path("received") } } } })));
        QTRY_COMPARE(rig.rpc().calls("relay-grant").size(), 1);

        // The service starts a new attempt: the step waiting for its grant is cancelled.
        task.insert("relay_epoch", "epoch-2");
        task.insert("updated", task.value("updated").toInteger() + 1);
        rig.setTasks({ task });
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("relay-grant").size(), 1);
        rig.rpc().server().releaseHeld();
        QTest::qWait(200);
        QVERIFY(rig.rpc().calls("fallback").isEmpty());
        QVERIFY(rig.rpc().calls("error").isEmpty());

        // Its entry is gone, so the next pass asks for the new attempt's grant. That one is refused too, and the
        // granted fallback moves the task to the object store: no relay step is asked for again.
        rig.rpc().on("relay-grant", ScriptedTransferRpc::refused(503, "加速服务暂不可用"));
        rig.rpc().on("fallback", rig.movesTaskTo("cloud_requested"));
        QVERIFY(rig.heartbeat());
        const QStringList steps { "relay-request", "relay-grant", "relay-grant", "fallback" };
        QTRY_COMPARE(stepsSent(rig.rpc(), id), steps);
        QTRY_COMPARE(rig.view(id).value("state").toString(), QStringLiteral("cloud_requested"));
        QVERIFY(nextPass(rig));
        QVERIFY(nextPass(rig));
        QCOMPARE(stepsSent(rig.rpc(), id), steps);
        QCOMPARE(rig.view(id).value("phase").toString(), QStringLiteral("等待七牛中转上传"));
    }

    // A receive over the local service's real relay, the sender's side run here and slowed down, so that the
    // receiving engine reports progress for several seconds.
    void relayReceiveReportsProgressOncePerSecond()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        ControllerRig rig;
        const QString id = ControllerRig::id(4);

        QByteArray bytes(6 * 1048576, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + i / 4099) & 0xff);
        const QString path = rig.path("outbox/pattern.tif");
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();
        const transfer::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
        transfer::File file = transfer::prepareFile(path, id, cancel);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        file.secret = QByteArray(32, '\x5a');

        QJsonObject task = ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, "relay_requested");
        task.insert("name", file.name);
        task.insert("size", file.size);
        task.insert("sha256", file.sha256);
        task.insert("secret", QString::fromLatin1(file.secret.toBase64(QByteArray::Base64UrlEncoding
                                                                      | QByteArray::OmitTrailingEquals)));
        task.insert("relay_epoch", "epoch-1");
        rig.setTasks({ task });
        const qint64 user = service.user(0);
        const auto grant = [&service, user, id](service::RelaySide side) {
            return service.call([user, id, side](service::HttpService& running) {
                return service::relayServer(&running)->issueGrant(user, id, side);
            });
        };
        QJsonObject receiving = grant(service::RelaySide::Receive);
        receiving.insert("relay_epoch", "epoch-1");
        const QJsonObject sending = grant(service::RelaySide::Send);
        QVERIFY(!receiving.value("token").toString().isEmpty() && !sending.value("token").toString().isEmpty());
        rig.rpc().on("relay-grant", receiving);

        // The engine spaces its progress reports on this clock, which moves 400 ms each time it is read (once for
        // every report the receive makes): a request may leave on the first reading and then on every third.
        std::atomic<int> readings { 0 };
        rig.setProgressClock([&readings] { return 1000000 + 400 * qint64(readings++); });
        std::atomic<int> senderReports { 0 };
        std::atomic<bool> sent { false };
        std::unique_ptr<QThread> sender(QThread::create([&] {
            const transfer::Result result = transfer::sendRelay(file, sending, cancel, [&](long long, const QString&) {
                ++senderReports;
                QThread::msleep(300);
            });
            sent = result.ok;
        }));
        sender->start();
        QVERIFY(rig.start(fallbackRecords({}, { { id, QJsonObject { { "directory", rig.path("received") } } } })));

        QTRY_VERIFY(!rig.rpc().calls("complete").isEmpty());
        QVERIFY(sender->wait(zoravi::test::HangGuardMs));
        QVERIFY(sent);
        QFile received(rig.path("received/pattern.tif"));
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(received.readAll(), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        QCOMPARE(rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString(),
                 received.fileName());

        // The run reported through many callbacks; at most one request a second of the engine's clock left.
        QVERIFY2(senderReports >= 5 && readings >= 4, qPrintable(QString::number(readings)));
        QTRY_COMPARE(rig.rpc().calls("progress").size(), qsizetype((readings + 2) / 3));
        QCOMPARE(rig.view(id).value("phase").toString(), QStringLiteral("已保存，正在确认"));

        // The service still shows the relay attempt: the saved file is confirmed again, not received again.
        // (A heartbeat may still be in flight from the confirmation's reply; ask again until one leaves.)
        const qsizetype confirmations = rig.rpc().calls("complete").size();
        QTRY_VERIFY([&] {
            rig.controller().refresh();
            return rig.rpc().calls("complete").size() > confirmations;
        }());
        QCOMPARE(rig.rpc().calls("relay-grant").size(), 1);
    }

    // The sending side's relay link drops mid-way (its computer stopped): the receiving engine neither fails the
    // task nor leaves the relay, it asks for a new attempt and resumes from what arrived once the sender is back at
    // the relay.
    void interruptedRelayRunResumesInANewAttempt()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        ControllerRig rig;
        const QString id = ControllerRig::id(5);
        QByteArray bytes(6 * 1048576 + 321, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 13 + i / 4093) & 0xff);
        const QString path = rig.path("outbox/pattern.tif");
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();
        transfer::File file = transfer::prepareFile(path, id, std::make_shared<std::atomic<bool>>(false));
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        file.secret = QByteArray(32, '\x3c');

        QJsonObject task = ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, "relay_requested");
        task.insert("name", file.name);
        task.insert("size", file.size);
        task.insert("sha256", file.sha256);
        task.insert("transport_mode", "relay");
        task.insert("secret", QString::fromLatin1(file.secret.toBase64(QByteArray::Base64UrlEncoding
                                                                      | QByteArray::OmitTrailingEquals)));
        task.insert("relay_epoch", "epoch-1");
        rig.setTasks({ task });
        const qint64 user = service.user(0);
        const auto grant = [&service, user, id](service::RelaySide side) {
            return service.call([user, id, side](service::HttpService& running) {
                return service::relayServer(&running)->issueGrant(user, id, side);
            });
        };
        QJsonObject receiving = grant(service::RelaySide::Receive);
        receiving.insert("relay_epoch", "epoch-1");
        const QJsonObject sending = grant(service::RelaySide::Send);
        rig.rpc().on("relay-grant", receiving);

        // The first sender stops after a few frames and leaves the relay.
        const transfer::CancelFlag first = std::make_shared<std::atomic<bool>>(false);
        std::atomic<qint64> firstSent { 0 };
        std::unique_ptr<QThread> stopping(QThread::create([&] {
            transfer::sendRelay(file, sending, first, [&](long long sent, const QString&) {
                firstSent = sent;
                if (sent >= 2 * 1048576)
                    first->store(true);
            });
        }));
        stopping->start();
        QVERIFY(rig.start(fallbackRecords({}, { { id, QJsonObject { { "directory", rig.path("received") } } } })));
        // The scripted service answers on this thread: wait with its events running.
        QTRY_VERIFY_WITH_TIMEOUT(stopping->isFinished(), zoravi::test::HangGuardMs);
        QVERIFY2(firstSent >= 2 * 1048576 && firstSent < file.size, qPrintable(QString::number(firstSent)));

        // The receiver asks for a new attempt and its grant; the second sender finishes the payload.
        QTRY_COMPARE_WITH_TIMEOUT(rig.rpc().calls("relay-grant").size(), 2, zoravi::test::HangGuardMs);
        std::atomic<bool> sent { false };
        std::atomic<qint64> resumedFrom { -1 };
        std::unique_ptr<QThread> resuming(QThread::create([&] {
            const transfer::Result result = transfer::sendRelay(
                file, sending, std::make_shared<std::atomic<bool>>(false), [&](long long reached, const QString&) {
                    qint64 unset = -1;
                    if (reached > 0)
                        resumedFrom.compare_exchange_strong(unset, reached);
                });
            sent = result.ok;
        }));
        resuming->start();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.rpc().calls("complete").isEmpty(), zoravi::test::HangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(resuming->isFinished(), zoravi::test::HangGuardMs);
        QVERIFY(sent);
        QFile received(rig.path("received/pattern.tif"));
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), bytes);
        // Resumed, not sent again from the start (the first count after one frame is past it); and the task never
        // failed or left the relay.
        QVERIFY2(resumedFrom > 1048576, qPrintable(QString::number(resumedFrom)));
        // (The scripted service never completes the task, so the confirmation may go out again.)
        QCOMPARE(stepsSent(rig.rpc(), id).first(5),
                 (QStringList { "relay-request", "relay-grant", "relay-request", "relay-grant", "complete" }));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerFallback)
#include "tst_controller_fallback.moc"
