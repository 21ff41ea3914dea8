// The engine's task operations and processing pass against a scripted transfer service: which requests leave,
// when, and what the task views, the notices and the saved records show afterwards.
#include "controller_rig.h"
#include "transfer/engine/controller.h"

#include "account/session.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace zoravi;
using namespace zoravi::test;
using transfer::Controller;

namespace {

// The engine's exact wording as it shows in the "error" field of a task view. The comparisons are
// literal, so a changed text in the engine has to be changed here too. The first belongs to names
// ending in ".zoravi-file-v1", the second to both folder suffixes.
const QString streamRefused = QStringLiteral("对方版本不支持边传边校验，请更新后重试");
const QString folderRefused = QStringLiteral("请对方更新到支持文件夹直传的新版后重试");

// Builds one outgoing task as the engine saves it. The path does not exist and the digest is just
// 64 ones, so a test built on this record gets as far as the offer without any file on disk.
// "transport_mode" is left out unless a mode is given, which lets a test tell a record without a
// mode from one that asks for a certain route.
QJsonObject source(const QString& id, const QString& name, bool queued = true, const QString& mode = {})
{
    QJsonObject record { { "id", id },      { "name", name },           { "size", 1000 },
                         { "sha256", QString(64, QLatin1Char('1')) },   { "path", "/nonexistent/" + name },
                         { "modified", 0 }, { "recipient", ControllerRig::peerId }, { "queued", queued } };
    if (!mode.isEmpty())
        record.insert("transport_mode", mode);
    return record;
}

// Assembles the whole saved state handed to the rig at start. "sources" and "receipts" are keyed
// by task id, while "removed_records" is keyed by computer id, a colon and the task id. The mode
// "direct" at this level is not that of a single source: a source without a mode of its own is
// still offered as "auto".
QJsonObject records(const QJsonObject& sources, const QJsonObject& receipts = {}, const QJsonObject& removed = {})
{
    return { { "sources", sources }, { "receipts", receipts }, { "removed_records", removed },
             { "transport_mode", "direct" } };
}

// Answers "offer" with the new task, echoing the requested mode.
ScriptedTransferRpc::Handler offerAnswer(bool hold = false)
{
    // The mode is echoed because the engine compares it with what it asked for and cancels the
    // task on a mismatch. With hold set, the request is counted by calls() at once but its reply
    // waits for releaseHeld(), which keeps the offer in flight for as long as a test needs. The
    // flag is captured by value since the handler outlives this call.
    return [hold](const QJsonObject& request) {
        QJsonObject task = ControllerRig::task(request.value("id").toString(), ControllerRig::ownId,
                                               request.value("recipient").toString(), "offered",
                                               request.value("name").toString());
        task.insert("transport_mode", request.value("transport_mode"));
        HttpResponse response = ScriptedTransferRpc::ok({ { "task", task } });
        return hold ? ScriptedTransferRpc::held(response) : response;
    };
}

// Keeps the order in which the calls were recorded, so comparing the result with a list checks
// order and number as well as the ids, and a duplicate request shows up as an extra entry.
QStringList ids(const QList<QJsonObject>& calls)
{
    QStringList list;
    for (const QJsonObject& call : calls)
        list.append(call.value("id").toString());
    return list;
}

}  // namespace

// Each test builds its own rig, scripts the replies, and starts the engine on saved records. What
// happens on a reply is awaited with QTRY_COMPARE. That a request does not leave cannot be
// awaited, so the tests run another heartbeat first, which gives the engine a full pass to send
// it, and count the calls afterwards. Counts from calls() add up over the whole test.
class TestTaskOperations : public QObject {
    Q_OBJECT

private slots:
    // The suffix of the name decides which capability the peer must have. The two folder formats
    // do not stand in for each other: a peer with only folderStream2 is refused a v1 folder, and
    // one with only folderStream a v2 folder. An empty refusal means the offer goes out. For an
    // unlisted peer the three flags are never used, so its rows differ only by the name.
    void offerNeedsTheRecipientsCapabilities_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("peerListed");
        QTest::addColumn<bool>("fileStream");
        QTest::addColumn<bool>("folderStream");
        QTest::addColumn<bool>("folderStream2");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("stream to a streaming peer") << "a.png.zoravi-file-v1" << true << true << false << false << "";
        QTest::newRow("stream to an older peer") << "a.png.zoravi-file-v1" << true << false << true << true << streamRefused;
        QTest::newRow("folder2 to a folder1 peer") << "f.zoravi-folder-v2" << true << true << true << false << folderRefused;
        QTest::newRow("folder2 to a folder2 peer") << "f.zoravi-folder-v2" << true << false << false << true << "";
        QTest::newRow("folder1 to a folder1 peer") << "f.zoravi-folder-v1" << true << false << true << false << "";
        QTest::newRow("folder1 to a folder2 peer") << "f.zoravi-folder-v1" << true << true << false << true << folderRefused;
        QTest::newRow("stream to an unlisted peer") << "a.png.zoravi-file-v1" << false << true << true << true << streamRefused;
        QTest::newRow("plain file to an unlisted peer") << "a.png" << false << false << false << false << "";
    }

    // Runs the first pass over one saved source and checks either the offer that left or the local
    // refusal. The device list must be in place before start, because that first pass already
    // judges the peer by it.
    void offerNeedsTheRecipientsCapabilities()
    {
        QFETCH(QString, name);
        QFETCH(bool, peerListed);
        QFETCH(bool, fileStream);
        QFETCH(bool, folderStream);
        QFETCH(bool, folderStream2);
        QFETCH(QString, refusal);
        ControllerRig rig;
        rig.rpc().on("offer", offerAnswer());
        QJsonArray devices { QJsonObject { { "id", ControllerRig::ownId }, { "name", "this" } } };
        if (peerListed)
            devices.append(ControllerRig::peerDevice(fileStream, folderStream, folderStream2));
        rig.setDevices(devices);
        const QString id = ControllerRig::id(1);
        QVERIFY(rig.start(records({ { id, source(id, name) } })));

        if (refusal.isEmpty()) {
            QTRY_COMPARE(rig.rpc().calls("offer").size(), 1);
            const QJsonObject offer = rig.rpc().calls("offer").first();
            QCOMPARE(offer.value("name").toString(), name);
            QCOMPARE(offer.value("recipient").toString(), ControllerRig::peerId);
            // The source has no mode of its own and the saved state says "direct", yet the offer
            // must carry "auto": the state's mode is not applied to records that lack one.
            QCOMPARE(offer.value("transport_mode").toString(), QStringLiteral("auto"));
            QCOMPARE(offer.value("device").toString(), ControllerRig::ownId);
            QVERIFY(!offer.contains("secret"));
            QTRY_COMPARE(rig.view(id).value("state").toString(), QStringLiteral("offered"));
        } else {
            // Read without waiting: the refusal is made on this computer, with no reply to wait
            // for, and is already shown when start returns.
            QCOMPARE(rig.view(id).value("error").toString(), refusal);
            QVERIFY(rig.heartbeat());
            QVERIFY(rig.rpc().calls("offer").isEmpty());  // refused here; not offered again by the pass
            QCOMPARE(rig.view(id).value("state").toString(), QStringLiteral("waiting"));
        }
    }

    // Three sources are ready, but the held replies keep both offer slots taken. The third offer
    // may leave only when one of the first two has been answered.
    void atMostTwoOffersAreInFlight()
    {
        ControllerRig rig;
        rig.rpc().on("offer", offerAnswer(true));
        QJsonObject sources;
        for (int n = 1; n <= 3; ++n)
            sources.insert(ControllerRig::id(n), source(ControllerRig::id(n), QStringLiteral("p%1.png").arg(n)));
        QVERIFY(rig.start(records(sources)));
        QTRY_COMPARE(rig.rpc().calls("offer").size(), 2);
        // Gives the engine another pass with both slots taken. Without it the count of two could
        // merely mean that the third offer had not been sent yet.
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("offer").size(), 2);
        // Answers a single offer, which frees one slot while the other stays taken.
        rig.rpc().server().releaseHeld(1);
        QTRY_COMPARE(rig.rpc().calls("offer").size(), 3);
        rig.rpc().server().releaseHeld();
        // The two oldest went out together, on connections of their own: either may arrive first.
        QStringList offered = ids(rig.rpc().calls("offer"));
        // Only the first two entries are sorted, so the third must still be the newest task.
        // Arrivals 2, 1, 3 become 1, 2, 3 and pass; 3, 1, 2 become 1, 3, 2 and fail.
        std::sort(offered.begin(), offered.begin() + 2);
        QCOMPARE(offered, (QStringList { ControllerRig::id(1), ControllerRig::id(2), ControllerRig::id(3) }));
    }

    // A refusal leaves the task in place with the service's own text as its error, and that error
    // keeps later passes from offering it. An explicit retry clears it and sends a second offer.
    void refusedOfferIsShownAndRetried()
    {
        ControllerRig rig;
        const QString refusal = QStringLiteral("对方电脑不在此帐号下");
        rig.rpc().on("offer", [&](const QJsonObject&) { return ScriptedTransferRpc::refused(409, refusal); });
        const QString id = ControllerRig::id(1);
        QVERIFY(rig.start(records({ { id, source(id, "a.png") } })));
        QTRY_COMPARE(rig.view(id).value("error").toString(), refusal);
        QCOMPARE(rig.controller().statusText(), refusal);
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("offer").size(), 1);  // a task with a failure is not offered again by itself

        rig.rpc().on("offer", offerAnswer());
        rig.controller().retry(id);
        QTRY_COMPARE(rig.rpc().calls("offer").size(), 2);
        QTRY_COMPARE(rig.view(id).value("state").toString(), QStringLiteral("offered"));
        QVERIFY(rig.view(id).value("error").toString().isEmpty());
        QVERIFY(rig.rpc().calls("retry").isEmpty());  // the service never knew the task
    }

    // The source insists on "relay", but the reply names no mode, which counts as "auto". Rather
    // than let the file travel by a route the user did not choose, the engine cancels the task at
    // the service, marks the source as cancelled and explains it in the notice. No diagnostic
    // report is sent for it.
    void unconfirmedTransportModeStopsTheTask()
    {
        ControllerRig rig;
        rig.rpc().on("offer", [](const QJsonObject& request) {
            QJsonObject task = ControllerRig::task(request.value("id").toString(), ControllerRig::ownId,
                                                   ControllerRig::peerId, "offered");
            task.remove("transport_mode");  // an older service: counts as "auto"
            return ScriptedTransferRpc::ok({ { "task", task } });
        });
        const QString id = ControllerRig::id(1);
        QVERIFY(rig.start(records({ { id, source(id, "a.png", true, "relay") } })));
        QTRY_COMPARE(rig.rpc().calls("cancel").size(), 1);
        QCOMPARE(rig.rpc().calls("cancel").first().value("id").toString(), id);
        QCOMPARE(rig.controller().notice(),
                 QStringLiteral("服务器未确认指定传输方式，已停止发送；请更新后重新添加文件"));
        QVERIFY(rig.savedState().value("sources").toObject().value(id).toObject().value("cancelled").toBool());
        QVERIFY(rig.rpc().calls("diagnostics-report").isEmpty());
    }

    // One row for each condition of accept: the task is listed by the service, is in state
    // "offered", comes from another computer and has no result saved here. Only the first row
    // meets all four; each of the others breaks exactly one.
    void acceptIsOnlyForOffersWithoutASavedResult_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<QString>("savedResult");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("sent");
        QTest::newRow("offered to this computer") << "offered" << true << "" << true << true;
        QTest::newRow("already accepted") << "accepted" << true << "" << true << false;
        QTest::newRow("offered, payload already saved here") << "offered" << true << "/saved/a.png" << true << false;
        QTest::newRow("sent from this computer") << "offered" << false << "" << true << false;
        QTest::newRow("not known to the service") << "offered" << true << "" << false << false;
        QTest::newRow("cancelled") << "cancelled" << true << "" << true << false;
    }

    void acceptIsOnlyForOffersWithoutASavedResult()
    {
        QFETCH(QString, state);
        QFETCH(bool, incoming);
        QFETCH(QString, savedResult);
        QFETCH(bool, listed);
        QFETCH(bool, sent);
        ControllerRig rig;
        const QString id = ControllerRig::id(7);
        if (listed)
            rig.setTasks({ incoming ? ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, state)
                                    : ControllerRig::task(id, ControllerRig::ownId, ControllerRig::peerId, state) });
        QJsonObject receipts;
        if (!savedResult.isEmpty())
            receipts.insert(id, QJsonObject { { "directory", "/saved" }, { "result", savedResult } });
        QVERIFY(rig.start(records({}, receipts)));
        // Leaves a "complete" that arrives from here on without a reply, so the confirmation of an
        // already saved payload cannot finish and alter the receipt while the row is being
        // checked.
        rig.rpc().on("complete", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));

        rig.controller().accept(id);
        if (sent) {
            QTRY_COMPARE(rig.rpc().calls("accept").size(), 1);
            // The receipt with its target folder is already saved by the time the accept has
            // reached the service, so the engine knows where the payload belongs whatever the
            // reply brings.
            const QJsonObject receipt = rig.savedState().value("receipts").toObject().value(id).toObject();
            QCOMPARE(receipt.value("directory").toString(), rig.path("received"));
        } else {
            // Lets an accept sent by mistake reach the service before the calls are counted. In
            // the rows without a saved result the receipt lookup gives an empty string, so the
            // comparison below holds for them only if no result was written.
            QVERIFY(rig.heartbeat());
            QVERIFY(rig.rpc().calls("accept").isEmpty());
            // A saved result is never replaced by a fresh receipt.
            QCOMPARE(rig.savedState().value("receipts").toObject().value(id).toObject().value("result").toString(),
                     savedResult);
        }
    }

    // Accepts are queued: the next one leaves when the reply to the one before has come. Five
    // calls for three tasks must give three requests, in the order of the first call for each
    // task.
    void acceptsGoOneAtATime()
    {
        ControllerRig rig;
        const QStringList tasks { ControllerRig::id(1), ControllerRig::id(2), ControllerRig::id(3) };
        QJsonArray listed;
        for (const QString& id : tasks)
            listed.append(ControllerRig::task(id, ControllerRig::peerId, ControllerRig::ownId, "offered"));
        rig.setTasks(listed);
        rig.rpc().on("accept", [](const QJsonObject& request) {
            // The second of three is refused to show that a failure does not block the queue: the
            // third still goes out, and the error stays with the task it belongs to.
            HttpResponse response = request.value("id").toString() == ControllerRig::id(2)
                                        ? ScriptedTransferRpc::refused(409, QStringLiteral("任务已被取消"))
                                        : ScriptedTransferRpc::ok({});
            return ScriptedTransferRpc::held(response);
        });
        QVERIFY(rig.start(records({})));
        QCOMPARE(rig.view(tasks[0]).value("state").toString(), QStringLiteral("offered"));

        rig.controller().accept(tasks[0]);
        // Repeats a task whose accept is already under way; the repeat of the second task further
        // down hits one that is still waiting in the queue. Both must be dropped.
        rig.controller().accept(tasks[0]);
        rig.controller().accept(tasks[1]);
        rig.controller().accept(tasks[2]);
        rig.controller().accept(tasks[1]);
        QTRY_COMPARE(rig.rpc().calls("accept").size(), 1);
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("accept").size(), 1);
        rig.rpc().server().releaseHeld();
        QTRY_COMPARE(rig.rpc().calls("accept").size(), 2);
        rig.rpc().server().releaseHeld();
        QTRY_COMPARE(rig.rpc().calls("accept").size(), 3);
        rig.rpc().server().releaseHeld();
        QCOMPARE(ids(rig.rpc().calls("accept")), tasks);
        QTRY_COMPARE(rig.view(tasks[1]).value("error").toString(), QStringLiteral("任务已被取消"));
        QVERIFY(rig.view(tasks[2]).value("error").toString().isEmpty());
    }

    // Drives the repeated cancel with a clock the test moves by hand, so no real time has to pass.
    // Requests leave at 0, 400 and 1200 ms: refused at 0, the next is due 400 ms later, and
    // refused again, the next 800 ms after that. The third gets no reply, and from then on the
    // clock no longer matters.
    void repeatedCancelsWaitForTheirReplyAndBackOff()
    {
        // Declared before the rig because the clock handed to it reads this variable by reference;
        // locals are destroyed in reverse order, so it outlives the rig.
        qint64 now = 0;
        ControllerRig rig;
        rig.setCancelClock([&now] { return now; });
        const QString id = ControllerRig::id(4);
        rig.setTasks({ ControllerRig::task(id, ControllerRig::ownId, ControllerRig::peerId, "accepted") });
        int refusals = 0;
        rig.rpc().on("cancel", [&](const QJsonObject&) {
            ++refusals;
            return ScriptedTransferRpc::refused(503, QStringLiteral("服务繁忙"));
        });
        // Removed here while the service still runs it: every pass asks to cancel it.
        QVERIFY(rig.start(records({}, {}, { { ControllerRig::ownId + ":" + id, true } })));
        QTRY_COMPARE(refusals, 1);
        // Requests go out on connections of their own: a cancel sent in one pass has reached the service by the
        // end of the next heartbeat.
        const auto passes = [&rig](int count) {
            for (int i = 0; i < count; ++i) {
                if (!rig.heartbeat())
                    return false;
            }
            return true;
        };
        // The clock still stands at 0, so these passes find the repeat not yet due, however many
        // run.
        QVERIFY(passes(4));
        // The spacing starts at 200 ms and doubles with each refusal: 400 ms after the first, 800 after the second.
        now += 399;
        // Now at 399 ms, one short of the spacing. Two passes are run because a cancel sent in the
        // first is sure to be counted only after the second.
        QVERIFY(passes(2));
        QCOMPARE(rig.rpc().calls("cancel").size(), 1);
        now += 1;
        QVERIFY(passes(1));
        QTRY_COMPARE(refusals, 2);
        QVERIFY(passes(2));
        now += 799;
        QVERIFY(passes(2));
        QCOMPARE(rig.rpc().calls("cancel").size(), 2);

        // A cancel that hangs is never joined by another, however many passes run.
        rig.rpc().on("cancel", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        now += 1;
        QVERIFY(passes(1));
        QTRY_COMPARE(rig.rpc().calls("cancel").size(), 3);
        // Far beyond any spacing reached so far: what holds the next cancel back now is the
        // missing reply, not the clock.
        now += 60000;
        QVERIFY(passes(4));
        QCOMPARE(rig.rpc().calls("cancel").size(), 3);

        // The service must list the task as cancelled before the held reply is let go. The passes
        // that follow then find nothing left to cancel, even after another minute on the clock.
        rig.setTasks({ ControllerRig::task(id, ControllerRig::ownId, ControllerRig::peerId, "cancelled") });
        rig.rpc().server().releaseHeld();
        QVERIFY(passes(1));
        now += 60000;
        QVERIFY(passes(2));
        QCOMPARE(rig.rpc().calls("cancel").size(), 3);
        QVERIFY(rig.view(id).isEmpty());  // removed here: never shown
    }

    // Takes three tasks through cancel: one never offered, one whose offer is unanswered, and one
    // the service already runs. Each leaves a different trace in the saved records, and only the
    // last two lead to a request.
    void cancelDependsOnHowFarTheTaskGot()
    {
        ControllerRig rig;
        // The clock stands still: a refused cancel is not repeated within the test.
        rig.setCancelClock([] { return qint64(0); });
        const QString unsent = ControllerRig::id(1);
        const QString offering = ControllerRig::id(2);
        const QString receiving = ControllerRig::id(3);
        rig.setTasks({ ControllerRig::task(receiving, ControllerRig::peerId, ControllerRig::ownId, "accepted") });
        rig.rpc().on("offer", offerAnswer(true));
        // Refuses the cancel of the received task alone, so the one following the late offer reply
        // succeeds and the two outcomes can be told apart.
        rig.rpc().on("cancel", [](const QJsonObject& request) {
            return request.value("id").toString() == ControllerRig::id(3)
                       ? ScriptedTransferRpc::refused(502, QStringLiteral("网关错误"))
                       : ScriptedTransferRpc::ok({});
        });
        QVERIFY(rig.start(records({ { unsent, source(unsent, "u.png", false) },
                                    { offering, source(offering, "o.png") } },
                                  { { receiving, QJsonObject { { "directory", rig.path("received") } } } })));
        // The offer must have reached the service before the cancels start, or the second case
        // would not be an offer in flight. One offer is enough, as the other source is not queued.
        QTRY_COMPARE(rig.rpc().calls("offer").size(), 1);

        // Never offered: the source goes and the service hears nothing.
        rig.controller().cancel(unsent);
        QVERIFY(!rig.savedState().value("sources").toObject().contains(unsent));
        QVERIFY(rig.view(unsent).isEmpty());

        // Offer in flight: marked, and the new task is cancelled when the offer returns.
        rig.controller().cancel(offering);
        QVERIFY(rig.savedState().value("sources").toObject().value(offering).toObject().value("cancelled").toBool());
        // No cancel may leave yet: the service has not answered the offer, so the engine waits for
        // that reply before it asks.
        QVERIFY(rig.rpc().calls("cancel").isEmpty());
        rig.rpc().server().releaseHeld();
        QTRY_COMPARE(ids(rig.rpc().calls("cancel")), QStringList { offering });

        // Known to the service: stopped here at once, then confirmed or not by the service.
        rig.controller().cancel(receiving);
        // Read straight after the call, before the service can have answered. The later text
        // replaces it and ends with the reason the service gave.
        QCOMPARE(rig.view(receiving).value("error").toString(), QStringLiteral("正在取消，已停止本机传输"));
        QVERIFY(rig.savedState().value("receipts").toObject().value(receiving).toObject().value("cancelled").toBool());
        QTRY_COMPARE(rig.view(receiving).value("error").toString(), QStringLiteral("取消尚未确认，请重试：网关错误"));
        QCOMPARE(rig.rpc().calls("cancel").size(), 2);
    }

    // Uses one listing with two offers, a finished outgoing task and a received one whose payload
    // is already saved, so a single pass has to treat each by its state and direction.
    void passCountsIncomingAndCleansUpFinishedTasks()
    {
        ControllerRig rig;
        const QString first = ControllerRig::id(1);
        const QString second = ControllerRig::id(2);
        const QString sent = ControllerRig::id(3);
        const QString saved = ControllerRig::id(4);
        QJsonObject cloudReady = ControllerRig::task(saved, ControllerRig::peerId, ControllerRig::ownId, "cloud_ready");
        rig.setTasks({ ControllerRig::task(first, ControllerRig::peerId, ControllerRig::ownId, "offered"),
                       ControllerRig::task(second, ControllerRig::peerId, ControllerRig::ownId, "offered"),
                       ControllerRig::task(sent, ControllerRig::ownId, ControllerRig::peerId, "completed"),
                       cloudReady });
        // Scripted before start because the first pass already sends the confirmation. The reply
        // is held so that a further pass meets it unanswered and must not send a second.
        rig.rpc().on("complete", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        const QJsonObject receipts { { saved, QJsonObject { { "directory", rig.path("received") },
                                                            { "result", rig.path("received/a.png") } } } };
        const QJsonObject state = records({ { sent, source(sent, "s.png") } }, receipts);
        QVERIFY(rig.start(state));
        QSignalSpy incoming(&rig.controller(), &Controller::incoming);
        // The first pass (at start) counted two; an unchanged count is not announced again.
        QVERIFY(rig.heartbeat());
        QVERIFY(incoming.isEmpty());
        QCOMPARE(rig.view(first).value("state").toString(), QStringLiteral("offered"));

        // The finished task's source is gone once its cleanup is queued.
        QVERIFY(!rig.savedState().value("sources").toObject().contains(sent));
        // A saved payload is confirmed, not fetched again; one "complete" at a time.
        QTRY_COMPARE(ids(rig.rpc().calls("complete")), QStringList { saved });
        QVERIFY(rig.heartbeat());
        QCOMPARE(rig.rpc().calls("complete").size(), 1);
        QVERIFY(rig.rpc().calls("download-grant").isEmpty());

        // Neither "declined" nor "cancelled" counts as waiting for an answer, so the count falls
        // from two to zero in one pass and is announced once, with 0.
        rig.setTasks({ ControllerRig::task(first, ControllerRig::peerId, ControllerRig::ownId, "declined"),
                       ControllerRig::task(second, ControllerRig::peerId, ControllerRig::ownId, "cancelled") });
        QVERIFY(rig.heartbeat());
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(incoming.first().first().toInt(), 0);
        rig.rpc().server().releaseHeld();
    }

    void sendingPreparesThenOffers_data()
    {
        QTest::addColumn<bool>("fileStream");
        QTest::newRow("peer takes streams") << true;
        QTest::newRow("older peer") << false;
    }

    // Follows a file from sendFiles to the offer. The folder sent along is refused although the
    // peer has folderStream, since it lacks folderStream2, and that refusal must not hold up the
    // file.
    void sendingPreparesThenOffers()
    {
        QFETCH(bool, fileStream);
        ControllerRig rig;
        rig.setDevices({ ControllerRig::peerDevice(fileStream, true, false) });
        rig.rpc().on("offer", offerAnswer());
        QVERIFY(rig.start());
        QDir().mkpath(rig.path("out/folder"));
        QFile file(rig.path("out/a.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray content;
        // A fixed pattern, so each run hashes the same bytes; i = 1 gives 7919 >> 3 = 989, stored
        // as its low byte 221. The product stays within a 32-bit int: the largest is 199999 * 7919
        // = 1583792081. From i = 271182 on it would overflow, so a longer file needs a wider type.
        for (int i = 0; i < 200000; ++i)
            content.append(char((i * 7919) >> 3));
        file.write(content);
        file.close();

        QSignalSpy changed(&rig.controller(), &Controller::changed);
        rig.controller().sendFiles({ rig.path("out/folder"), rig.path("out/a.png") }, ControllerRig::peerId);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(rig.controller().notice(),
                 QStringLiteral("对方版本暂不支持文件夹直传，请双方更新到新版后再发送。"));
        const QJsonArray views = rig.controller().tasks();
        // Taken before the event loop runs again, while the file is still being prepared. The size
        // is known by then, and the refused folder has no view at all.
        QCOMPARE(views.size(), 1);
        const QJsonObject preparing = views.first().toObject();
        QCOMPARE(preparing.value("state").toString(), QStringLiteral("preparing"));
        QCOMPARE(preparing.value("name").toString(), QStringLiteral("a.png"));
        QCOMPARE(preparing.value("size").toInteger(), content.size());
        QVERIFY(preparing.value("outgoing").toBool());
        const QString id = preparing.value("id").toString();
        QVERIFY(transfer::isValidId(id));
        QCOMPARE(rig.controller().localPath(id), rig.path("out/a.png"));

        QTRY_COMPARE(rig.rpc().calls("offer").size(), 1);
        const QJsonObject offer = rig.rpc().calls("offer").first();
        QCOMPARE(offer.value("id").toString(), id);
        // A peer that takes streams gets the suffixed name, for which no digest is checked here.
        // An older peer needs the plain name with the digest and size of the finished file, so the
        // content has to be read in full before the offer.
        if (fileStream) {
            QCOMPARE(offer.value("name").toString(), QStringLiteral("a.png.zoravi-file-v1"));
        } else {
            QCOMPARE(offer.value("name").toString(), QStringLiteral("a.png"));
            QCOMPARE(offer.value("sha256").toString(),
                     QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
            QCOMPARE(offer.value("size").toInteger(), content.size());
        }
        const QJsonObject saved = rig.savedState().value("sources").toObject().value(id).toObject();
        QCOMPARE(saved.value("path").toString(), rig.path("out/a.png"));
        QCOMPARE(saved.value("recipient").toString(), ControllerRig::peerId);
        // The mode is kept in the task's own record. Without it the source would be offered as
        // "auto" like the saved records without a mode above.
        QCOMPARE(saved.value("transport_mode").toString(), QStringLiteral("direct"));
        QVERIFY(!saved.contains("secret"));
        QTRY_COMPARE(rig.view(id).value("state").toString(), QStringLiteral("offered"));
    }

    // Stops a preparation in two ways, by cancelling it and by signing out, and checks that
    // neither ends in an offer or a saved source.
    void cancelledOrSupersededPreparationsLeaveNothing()
    {
        ControllerRig rig;
        rig.rpc().on("offer", offerAnswer());
        QVERIFY(rig.start());
        QFile file(rig.path("a.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();

        rig.controller().sendFiles({ rig.path("a.png") }, ControllerRig::peerId);
        const QString id = rig.controller().tasks().first().toObject().value("id").toString();
        // Called before the event loop has run, so the preparation cannot have reported its end.
        // As the service has not heard of the task, no cancel request follows.
        rig.controller().cancel(id);
        QTRY_COMPARE(rig.controller().notice(), QStringLiteral("已取消文件准备"));
        QVERIFY(rig.controller().tasks().isEmpty());
        QVERIFY(rig.rpc().calls("cancel").isEmpty());

        // Sent to nobody valid, to itself, or while signed out: nothing at all.
        QSignalSpy changed(&rig.controller(), &Controller::changed);
        rig.controller().sendFiles({ rig.path("a.png") }, "not-an-id");
        rig.controller().sendFiles({ rig.path("a.png") }, ControllerRig::ownId);
        QVERIFY(changed.isEmpty());
        // An empty list to a valid peer still counts as a send: it announces a change and clears
        // the notice left by the cancelled preparation. The single signal also confirms that the
        // two calls before it emitted none.
        rig.controller().sendFiles({}, ControllerRig::peerId);
        QCOMPARE(changed.size(), 1);
        QVERIFY(rig.controller().notice().isEmpty());

        // A sign-out during the preparation: its end creates no source and no notice.
        rig.controller().sendFiles({ rig.path("a.png") }, ControllerRig::peerId);
        rig.session().signOut();
        QTRY_VERIFY(rig.controller().userId() == 0);
        // There is no event to wait for when nothing should happen, so this leaves the abandoned
        // preparation time to finish before the checks.
        QTest::qWait(200);
        QVERIFY(rig.controller().notice().isEmpty());
        QVERIFY(rig.controller().tasks().isEmpty());
        QVERIFY(rig.rpc().calls("offer").isEmpty());
        QVERIFY(rig.savedState().value("sources").toObject().isEmpty());
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file,
// and it must come after the class.
ZORAVI_TEST_GUILESS_MAIN(TestTaskOperations)
#include "tst_task_operations.moc"
