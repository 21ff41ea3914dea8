// The receive loop and the legacy pass against scripted senders on 127.0.0.1: resuming across broken connections,
// the idle limit of a silent sender, tampered frames, the eight-candidate cap, cancellation, and finished partials.
#include "transfer/link/receive_loop.h"

#include "platform/running_sha256.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/endpoint_candidates.h"
#include "byte_sizes.h"
#include "scripted_sender.h"
#include "stream_fixture.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <thread>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Also locates the partial file: partialPath() takes this id, which is how a later run finds what
// an earlier one kept.
const QString loopTaskId = QStringLiteral("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");

// Describes a payload that exists only in memory. Size and hash come from the same bytes, so a
// sender has to be given this very content for the run to succeed.
File loopFile(const QByteArray& content)
{
    File file;
    file.id = loopTaskId;
    file.name = QStringLiteral("印花 pattern.tif");
    file.size = content.size();
    file.sha256 = QString::fromLatin1(zoravi::platform::RunningSha256::hash(content).toHex());
    file.secret = QByteArray(32, '\x33');
    return file;
}

// What one receive leaves for the checks: its result, its diagnostic records and its progress
// reports, each list in the order of arrival.
struct Run {
    Result result;
    QList<QJsonObject> records;
    QList<QPair<qint64, QString>> progress;

    // Reduces the records to their stage names, so that a test can compare or count the course of
    // a run.
    QStringList stages() const
    {
        QStringList out;
        for (const QJsonObject& record : records)
            out << record.value(QStringLiteral("stage")).toString();
        return out;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& step : progress)
            out << step.second;
        return out;
    }
};

// Short limits that keep failing runs brief. The legacy limits keep their defaults unless a test
// sets them.
ReceiveTimings loopTimings()
{
    ReceiveTimings timings;
    timings.attemptWindowMs = 1500;
    timings.frameIdleMs = 3000;
    timings.firstStreamFrameIdleMs = 3000;
    return timings;
}

// Runs one whole receive in the calling thread and returns when it has ended. No event loop turns
// here meanwhile, so the scripted senders have to serve without one from this thread.
Run receive(const File& file, const QJsonArray& endpoints, const QString& folder, bool legacy = false,
            const ReceiveTimings& timings = loopTimings(), const CancelFlag& cancel = newCancelFlag(), bool localOnly = true)
{
    Run run;
    // Opened before the run starts, since the records arrive through this scope.
    DiagnosticScope scope([&run](QJsonObject record) { run.records.append(record); });
    const LinkProgress progress = [&run](long long bytes, QString text) { run.progress.append({bytes, text}); };
    run.result = legacy ? receiveLegacy(file, endpoints, folder, cancel, progress, localOnly, timings)
                        : receiveLoop(file, endpoints, folder, cancel, progress, localOnly, {}, timings);
    return run;
}

}  // namespace

class TestReceiveLoop : public QObject {
    Q_OBJECT

private slots:
    void brokenConnectionsResumeWhereTheyStopped()
    {
        QTemporaryDir folder;
        // Chosen to fit three connections of two frames: 2 MiB, another 2 MiB, then one full frame
        // and the last 4321 bytes.
        const QByteArray content = continuousTone(5 * MiB + 4321);
        const File file = loopFile(content);
        ScriptedSender sender(servePayload(file, content, 2));  // every connection breaks after two frames
        const Run run = receive(file, {sender.endpoint()}, folder.path());
        QVERIFY2(run.result.ok, qPrintable(run.result.message));
        // Each request starts where the connection before it broke. The third one needs just two
        // frames and so completes before its sender would break off again.
        QCOMPARE(sender.requestedOffsets(), QList<qint64>({0, 2 * MiB, 4 * MiB}));
        QCOMPARE(readBytes(run.result.result), content);
        QCOMPARE(QFileInfo(run.result.result).fileName(), file.name);
        // One retry text for each of the two breaks; the first attempt has a text of its own.
        QCOMPARE(run.texts().count(QStringLiteral("正在重试直连，保留已接收内容")), 2);
        QCOMPARE(run.texts().first(), QStringLiteral("正在尝试电脑直连"));
        QCOMPARE(run.progress.last(), qMakePair(file.size, QStringLiteral("正在校验")));
        QCOMPARE(run.stages().count(QStringLiteral("read_failed")), 2);
        QCOMPARE(run.stages().last(), QStringLiteral("transfer_complete"));
        QCOMPARE(run.records.last().value(QStringLiteral("bytes")).toInteger(), file.size);
    }

    void thirdBreakGivesUpWithoutRelay()
    {
        QTemporaryDir folder;
        // At 2 MiB a connection this would take five connections, but the run gives up after its
        // third break with 6 MiB received.
        const QByteArray content = continuousTone(10 * MiB);
        const File file = loopFile(content);
        ScriptedSender sender(servePayload(file, content, 2));
        const Run run = receive(file, {sender.endpoint()}, folder.path());
        QVERIFY(!run.result.ok);
        QCOMPARE(run.result.message, QStringLiteral("已接通直连，但源文件读取中断，请检查源文件后重试；未转七牛"));
        // The connection itself worked and the source is what failed, so the result does not
        // permit falling back to the relay.
        QVERIFY(!run.result.relayAllowed);
        QCOMPARE(sender.connections(), 3);

        // A later run resumes from what the three attempts kept.
        ScriptedSender whole(servePayload(file, content));
        const Run second = receive(file, {whole.endpoint()}, folder.path());
        QVERIFY2(second.result.ok, qPrintable(second.result.message));
        // Three attempts of two frames each make 6 MiB. The partial file therefore survives a run
        // that ended in failure.
        QCOMPARE(whole.requestedOffsets(), QList<qint64>{6 * MiB});
        QCOMPARE(readBytes(second.result.result), content);
    }

    void silentSenderHitsTheIdleLimitOnce()
    {
        QTemporaryDir folder;
        const File file = loopFile(continuousTone(3 * MiB));
        ScriptedSender sender(silentAfterReady(file));
        ReceiveTimings timings = loopTimings();
        // A tenth of the value in loopTimings(), so the test reaches the limit quickly; the
        // separate limit for the first stream frame stays at 3 s.
        timings.frameIdleMs = 300;
        const Run run = receive(file, {sender.endpoint()}, folder.path(), false, timings);
        QCOMPARE(run.result.message, QStringLiteral("直连仍已接通，但对方磁盘长时间未响应；请检查后重试，未转七牛"));
        QVERIFY(!run.result.relayAllowed);
        QCOMPARE(sender.connections(), 1);  // no further attempt
        QCOMPARE(run.stages().last(), QStringLiteral("read_failed"));
        // The socket is still connected when the failure is recorded, which tells a silent sender
        // from a broken connection: silence ends the run at once, while a break is retried.
        QCOMPARE(run.records.last().value(QStringLiteral("socket_state")).toInt(),
                 int(QAbstractSocket::ConnectedState));
    }

    void tamperedFrameFailsTheRun()
    {
        QTemporaryDir folder;
        const QByteArray content = continuousTone(3 * MiB);
        const File file = loopFile(content);
        // With -1 no connection breaks early; the 1 picks the tampered frame, counted from zero.
        // The first frame is accepted and the second refused.
        ScriptedSender sender(servePayload(file, content, -1, 1));
        const Run run = receive(file, {sender.endpoint()}, folder.path());
        QCOMPARE(run.result.message, QStringLiteral("直连数据校验失败，请重新发送"));
        QVERIFY(!run.result.relayAllowed);
        QCOMPARE(run.stages().last(), QStringLiteral("integrity_failed"));
        // The record counts what was accepted before the bad frame: one frame of 1 MiB.
        QCOMPARE(run.records.last().value(QStringLiteral("bytes")).toInteger(), MiB);
        // An integrity failure is final, unlike a broken connection; the sender is not asked
        // again.
        QCOMPARE(sender.connections(), 1);
    }

    void emptyPayloadTakesOneEmptyFrame()
    {
        QTemporaryDir folder;
        // Size 0 with the hash of empty input. A loop that only ran while bytes are missing would
        // never read a frame here, yet the run still has to finish and name a result.
        const File file = loopFile({});
        ScriptedSender sender(servePayload(file, {}));
        const Run run = receive(file, {sender.endpoint()}, folder.path());
        QVERIFY2(run.result.ok, qPrintable(run.result.message));
        QCOMPARE(QFileInfo(run.result.result).size(), 0);
    }

    void finishedPartialOpensNoSocket()
    {
        QTemporaryDir folder;
        const QByteArray content = continuousTone(MiB + 17);
        const File file = loopFile(content);
        // In a fresh folder the directory for partials does not exist yet, so the test creates it
        // before placing the complete partial file.
        QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral(".zoravi-partial"))));
        QVERIFY(writeBytes(partialPath(folder.path(), file.id), content));
        // Able to serve the whole file, so that zero connections show the receiver's choice and
        // not a sender out of reach.
        ScriptedSender sender(servePayload(file, content));
        const Run run = receive(file, {sender.endpoint()}, folder.path());
        QVERIFY2(run.result.ok, qPrintable(run.result.message));
        QCOMPARE(readBytes(run.result.result), content);
        // The run ends after its preparation: the partial already has the full size, so no
        // connection stage and no progress report follows.
        QCOMPARE(run.stages(), QStringList{QStringLiteral("receiver_prepare")});
        QVERIFY(run.progress.isEmpty());
        QCOMPARE(sender.connections(), 0);
    }

    void eightCandidatesAtMost()
    {
        QTemporaryDir folder;
        const File file = loopFile(continuousTone(1000));
        std::vector<std::unique_ptr<ScriptedSender>> senders;
        QJsonArray endpoints;
        for (int i = 0; i < 12; ++i) {
            // These senders are told to stay silent, so no candidate can win the attempt and cut
            // short the dialling of the others.
            senders.push_back(std::make_unique<ScriptedSender>(staySilent()));
            endpoints.append(senders.back()->endpoint());
        }
        ReceiveTimings timings = loopTimings();
        // Without an answer each attempt may last its whole window, so a short one keeps the
        // repeated attempts brief.
        timings.attemptWindowMs = 400;
        const Run run = receive(file, endpoints, folder.path(), false, timings);
        QCOMPARE(run.result.message, QStringLiteral("多次尝试后仍无法建立直连"));
        // Here the relay is allowed: no candidate ever answered, so there was no working
        // connection whose source could be at fault.
        QVERIFY(run.result.relayAllowed);
        // The first attempt's records (later ones run into the 64-record cap of the scope).
        QSet<int> dialledPorts;
        for (const QJsonObject& record : run.records) {
            if (record.value(QStringLiteral("stage")).toString() == QLatin1String("direct_connect")
                && record.value(QStringLiteral("attempt")).toInt() == 1)
                dialledPorts.insert(record.value(QStringLiteral("port")).toInt());
        }
        QCOMPARE(dialledPorts.size(), maxEndpoints);
        QCOMPARE(run.records.size(), 64);
        // Retried for a while because a sender may count its connection only after the run has
        // ended. The cap keeps the first eight of the list in their order, and the last four see
        // nothing.
        QTRY_VERIFY(std::all_of(senders.begin(), senders.begin() + 8, [](const auto& s) { return s->connections() > 0; }));
        for (int i = 8; i < 12; ++i)
            QCOMPARE(senders[i]->connections(), 0);
    }

    // The loopback rows with localOnly true get an empty list of endpoints; those with false get a
    // real loopback endpoint that must be left out. Both ways end alike, apart from the text of
    // the loop or the legacy pass.
    void unreachableEndsQuicklyWithRelayAllowed_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("localOnly");
        QTest::addColumn<QString>("message");
        QTest::newRow("loop, loopback allowed") << false << true << QStringLiteral("多次尝试后仍无法建立直连");
        QTest::newRow("loop, loopback not allowed") << false << false << QStringLiteral("多次尝试后仍无法建立直连");
        QTest::newRow("legacy") << true << true << QStringLiteral("电脑之间暂时无法直连");
        QTest::newRow("legacy, loopback not allowed") << true << false << QStringLiteral("电脑之间暂时无法直连");
    }
    void unreachableEndsQuicklyWithRelayAllowed()
    {
        QFETCH(bool, legacy);
        QFETCH(bool, localOnly);
        QFETCH(QString, message);
        QTemporaryDir folder;
        const QByteArray content = continuousTone(2 * MiB);
        const File file = loopFile(content);
        // Loopback endpoints of a working sender: dialled only when this computer listens on loopback itself.
        ScriptedSender sender(servePayload(file, content));
        const QJsonArray endpoints = localOnly ? QJsonArray{} : QJsonArray{sender.endpoint()};
        // Windows no test outlasts: a run that waited one out instead of ending would meet the test's watchdog.
        ReceiveTimings endless = loopTimings();
        // The idle limits for frames keep their 3 s, as no connection is made on which a frame
        // could be awaited.
        for (int* window : { &endless.attemptWindowMs, &endless.legacyBudgetMs, &endless.legacyConnectMs,
                             &endless.legacyFirstFrameMaxMs })
            *window = std::numeric_limits<int>::max();
        const Run run = receive(file, endpoints, folder.path(), legacy, endless, newCancelFlag(), localOnly);
        QCOMPARE(run.result.message, message);
        QVERIFY(run.result.relayAllowed);
        // Together with the sender's zero connections this shows that the endpoint was dropped
        // before dialling, not dialled and refused.
        QVERIFY(!run.stages().contains(QStringLiteral("direct_connect")));
        QCOMPARE(sender.connections(), 0);
    }

    void legacyPassReceivesWithVersionOneRequests()
    {
        QTemporaryDir folder;
        const QByteArray content = continuousTone(3 * MiB + 5);
        const File file = loopFile(content);
        ScriptedSender sender(servePayload(file, content));
        const Run run = receive(file, {sender.endpoint()}, folder.path(), true);
        QVERIFY2(run.result.ok, qPrintable(run.result.message));
        QCOMPARE(readBytes(run.result.result), content);
        // The legacy pass leaves no diagnostic records on this path, so its course has to be read
        // from the progress texts.
        QVERIFY(run.records.isEmpty());
        // Three chunks of 1 MiB and one of 5 bytes make four reports, plus the one after the
        // request.
        QCOMPARE(run.texts().count(QStringLiteral("直传中")), 5);  // after the request, then per chunk
    }

    void legacyPassMovesOnAfterABrokenConnection()
    {
        QTemporaryDir folder;
        const QByteArray content = continuousTone(3 * MiB);
        const File file = loopFile(content);
        // Breaks off after one frame, which leaves 1 MiB in the partial file for the next
        // candidate.
        ScriptedSender broken(servePayload(file, content, 1));
        // Tampers with the first frame it sends, the one at offset 1 MiB here, so this candidate
        // adds nothing.
        ScriptedSender tampering(servePayload(file, content, -1, 0));
        const Run run = receive(file, {broken.endpoint(), tampering.endpoint()}, folder.path(), true);
        QCOMPARE(run.result.message, QStringLiteral("直连中断，正在尝试中转续传"));
        // Unlike the receive loop, which forbids the relay after a tampered frame, the legacy pass
        // allows it once its candidates are used up.
        QVERIFY(run.result.relayAllowed);
        // Asked once: the legacy pass goes on to the next candidate instead of returning to this
        // one.
        QCOMPARE(broken.requestedOffsets(), QList<qint64>{0});
        QCOMPARE(tampering.requestedOffsets(), QList<qint64>{MiB});  // the next candidate resumes
    }

    void cancelDuringTheTransfer_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("loop") << false;
        QTest::newRow("legacy") << true;
    }
    void cancelDuringTheTransfer()
    {
        QFETCH(bool, legacy);
        QTemporaryDir folder;
        const File file = loopFile(continuousTone(3 * MiB));
        ScriptedSender sender(silentAfterReady(file));
        const CancelFlag cancel = newCancelFlag();
        // Takes the flag by value, so thread and run share one flag. The 300 ms leave the run time
        // to connect and to wait for a frame that never comes.
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel->store(true);
        });
        ReceiveTimings timings = loopTimings();
        // Like the 3 s idle limit, both are well above 300 ms, so that the cancel ends the run and
        // not a limit.
        timings.legacyFirstFrameMaxMs = 5000;
        timings.legacyBudgetMs = 5000;
        const Run run = receive(file, {sender.endpoint()}, folder.path(), legacy, timings, cancel);
        // Joined before the checks: a failing QCOMPARE returns from the function, and destroying a
        // thread that is still joinable would end the program.
        canceller.join();
        QCOMPARE(run.result.message, QStringLiteral("已取消"));
        QVERIFY(!run.result.relayAllowed);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestReceiveLoop)
#include "tst_receive_loop.moc"
