// The reverse-direct link on 127.0.0.1: the handshake messages, reverse slots fed by the real peer server, the
// sender runs of the reverse transport with their limits, retry interval and generations, whole files received
// over the reverse path, and a receive that falls from direct to reverse to the real service's relay.
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/peer_server.h"
#include "transfer/link/receive_loop.h"
#include "transfer/link/relay_link.h"
#include "transfer/link/reverse_handshake.h"
#include "transfer/link/reverse_sender.h"
#include "transfer/link/reverse_slot.h"
#include "transfer/link/reverse_transport.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/plain_payload.h"

#include "byte_sizes.h"
#include "loopback_probes.h"
#include "scripted_sender.h"
#include "service_thread.h"
#include "service/relay/relay_server.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>
#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Task ids are 32 lowercase hex digits. The case matters: transportKeepsAtMostTwoSlots offers
// taskA's digits in capitals and gets no slot. The three differ in every byte, so a slot, hello or
// run of one task can't pass for that of another.
const QString taskA = QStringLiteral("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
const QString taskB = QStringLiteral("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const QString taskC = QStringLiteral("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
const RelayEndpoint loopbackRelay{QStringLiteral("127.0.0.1"), 0};

// A file with no path or content behind it. The handshake needs nothing more than id, secret and
// size. The secret is the same 32 bytes that prepared() sets, and the default size of 3 MiB makes
// 0, 1, 2 and 3 MiB valid offsets to resume from.
File keyOnly(const QString& id, qint64 size = 3 * MiB)
{
    File file;
    file.id = id;
    file.name = QStringLiteral("reverse.tif");
    file.secret = QByteArray(32, '\x6b');
    file.size = size;
    return file;
}

QByteArray nonceOf(char c)
{
    // A repeated character gives a nonce that is easy to tell apart in the tests and can be used
    // twice on purpose, which a random one can't.
    return QByteArray(reverseNonceSize, c);
}

QStringList stagesOf(const QList<QJsonObject>& records)
{
    QStringList stages;
    for (const QJsonObject& record : records)
        stages << record.value(QStringLiteral("stage")).toString();
    return stages;
}

QJsonObject endpointAt(quint16 port)
{
    return {{QStringLiteral("host"), QStringLiteral("127.0.0.1")}, {QStringLiteral("port"), int(port)}};
}

// What a peer server or transport reports on the GUI thread.
struct Reports {
    QList<QJsonObject> records;
    QList<qint64> progress;

    template <typename Source>
    void listen(Source* source, QObject* context)
    {
        // With the context object given, a signal raised on another thread is delivered through
        // the context's event loop. The lists are therefore filled on the test's own thread and
        // need no lock, but they grow only while that thread runs events, hence the QTRY checks
        // around them.
        QObject::connect(source, &Source::diagnostic, context,
                         [this](const QString&, const QJsonObject& record) { records.append(record); });
        QObject::connect(source, &Source::progress, context,
                         [this](const QString&, qint64 bytes) { progress.append(bytes); });
    }
    int count(const QString& stage) const { return int(stagesOf(records).count(stage)); }
};

// One receive run on a thread of its own, with its diagnostic records and progress.
class ReceiveRun {
public:
    // The body runs as soon as the object exists, beside the test's thread, so that the test can
    // go on serving the peer servers and transports the body talks to. Whatever the two threads
    // share goes through m_mutex.
    explicit ReceiveRun(std::function<Result(const LinkProgress&)> body)
        : m_thread([this, body = std::move(body)] {
            // Set up inside the new thread, around the body, so the records of this run are
            // collected here while other runs in the same test keep theirs.
            const DiagnosticScope scope([this](QJsonObject record) {
                QMutexLocker lock(&m_mutex);
                m_records.append(record);
            });
            const Result result = body([this](long long bytes, const QString& text) {
                QMutexLocker lock(&m_mutex);
                m_progress.append({bytes, text});
            });
            // Result and done flag change under one lock, so a caller that has seen done() return
            // true reads the final result.
            QMutexLocker lock(&m_mutex);
            m_result = result;
            m_done = true;
        })
    {
    }
    // Joins without cancelling: the body has to come to an end by its own window, its failure or
    // the cancel flag it was given. No events run on this thread during the join, so a body that
    // depends on a peer server here should be waited for with wait() first.
    ~ReceiveRun() { m_thread.join(); }

    bool done() const
    {
        QMutexLocker lock(&m_mutex);
        return m_done;
    }
    // Waits with this thread's events running (peer servers and transports live here).
    bool wait(int ms = 60000) const
    {
        return QTest::qWaitFor([this] { return done(); }, ms);
    }
    Result result() const
    {
        QMutexLocker lock(&m_mutex);
        return m_result;
    }
    QList<QJsonObject> records() const
    {
        QMutexLocker lock(&m_mutex);
        return m_records;
    }
    QList<QPair<qint64, QString>> progress() const
    {
        QMutexLocker lock(&m_mutex);
        return m_progress;
    }
    QStringList texts() const
    {
        // Built from one copy of the progress list, so the texts are in the order reported and
        // belong to a single moment even while the run continues.
        QStringList out;
        for (const auto& step : progress())
            out << step.second;
        return out;
    }

private:
    mutable QMutex m_mutex;
    Result m_result;
    QList<QJsonObject> m_records;
    QList<QPair<qint64, QString>> m_progress;
    bool m_done = false;
    // Declared last because members are initialised in this order: the mutex, the lists and the
    // flag must exist before the thread starts to use them.
    std::thread m_thread;
};

ReceiveTimings reverseTimings(int windowMs = 3000)
{
    // Only the attempt window varies between tests: it bounds how long one connection attempt
    // waits for either side. The frame limits stay at 10 seconds, so a slow machine doesn't break
    // a connection that already stands.
    ReceiveTimings timings;
    timings.attemptWindowMs = windowMs;
    timings.frameIdleMs = 10000;
    timings.firstStreamFrameIdleMs = 10000;
    timings.relay = loopbackRelay;
    return timings;
}

// A sender dialling in by hand from its own thread: hello, the receiver's answer, ready (right or wrong).
struct HandDialled {
    bool connected = false;
    bool answered = false;  // 52 bytes came that open for this hello
    // Stays -1 until an answer has been opened, which keeps "no answer" apart from a receiver that
    // asks for the file from offset 0.
    qint64 offset = -1;
    bool closedByPeer = false;
};

// The peer server accepts on this thread, so its events run while the dialler works.
HandDialled dialIn(quint16 port, const File& file, const QByteArray& hello, bool sendReady)
{
    HandDialled outcome;
    std::atomic<bool> finished{false};
    std::thread dialler([&] {
        // Runs on each way out of the lambda, including the early returns. Without it a failed
        // connect or a refused hello would leave the waiting thread below to sit out the whole
        // hang guard.
        const auto done = qScopeGuard([&finished] { finished = true; });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(zoravi::test::HangGuardMs))
            return;
        outcome.connected = true;
        if (!writeAll(socket, hello, {}, 3000))
            return;
        QByteArray answer;
        if (!readExact(socket, answer, reverseAnswerSize, {}, zoravi::test::HangGuardMs)) {
            // Tells a refusal from silence: after a failed read the socket is either no longer
            // connected, because the receiver closed it, or still connected, because the time ran
            // out. replayedHelloIsRefused depends on that difference.
            outcome.closedByPeer = socket.state() != QAbstractSocket::ConnectedState;
            return;
        }
        // A hello starts with the 32 characters of the task id, followed by the 8 bytes of the
        // nonce, so bytes 32 to 39 are what the answer must be bound to.
        const std::optional<ReverseAnswer> read = openReverseAnswer(file, hello.sliced(32, 8), answer);
        if (!read)
            return;
        outcome.answered = true;
        outcome.offset = read->offset;
        if (sendReady)
            writeAll(socket, buildReverseReady(file, hello.sliced(32, 8), *read), {}, 3000);
        // Keeps the socket alive for up to 300 ms after the ready message, so the receiver can
        // finish its handshake before the connection goes away. It returns sooner if the receiver
        // sends something or closes.
        socket.waitForReadyRead(300);
    });
    (void)QTest::qWaitFor([&finished] { return finished.load(); }, zoravi::test::HangGuardMs);
    // The join comes after the event loop wait. Joining at once would block the thread that has to
    // accept the connection, and the dialler would wait for an answer nobody could give.
    dialler.join();
    return outcome;
}

}  // namespace

class TestReverseLink : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no partial file, setting
    // or cancel flag carries over. The flag has to be new because a cancelled one stays set, as
    // cancelEndsRunsPromptlyAndLeavesNoThread leaves it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
        QVERIFY(QDir().mkpath(receiveFolder()));
        m_cancel = newCancelFlag();
    }
    void cleanup()
    {
        // The variable points into the temporary folder, so it goes first and the folder it names
        // afterwards.
        m_settings.reset();
        m_dir.reset();
    }

    // Goes through the three messages in their order, hello, answer, ready, and changes one input
    // at a time: key, nonce, length, task id, challenge. Each message must open for the exact
    // exchange it was built for and fail for a neighbour that differs in one of these.
    void handshakeMessagesBindTaskNonceAndChallenge()
    {
        const File file = keyOnly(taskA);
        const QByteArray hello = buildReverseHello(file, nonceOf('n'));
        QCOMPARE(hello.size(), reverseHelloSize);
        QCOMPARE(openReverseHello(file, hello), std::optional<QByteArray>(nonceOf('n')));

        File otherKey = file;
        otherKey.secret = QByteArray(32, '\x01');
        QByteArray nonceChanged = hello;
        // Byte 35 is the fourth byte of the nonce (32 + 3). Flipping a single bit there must make
        // the hello fail, which shows that the seal covers the nonce and not just the id.
        nonceChanged[35] = char(nonceChanged[35] ^ 1);
        QVERIFY(!openReverseHello(file, buildReverseHello(otherKey, nonceOf('n'))));
        QVERIFY(!openReverseHello(file, nonceChanged));
        QVERIFY(!openReverseHello(file, hello.chopped(1)));
        QVERIFY(!openReverseHello(keyOnly(taskB), hello));
        QCOMPARE(reverseHelloContext(QStringLiteral("hello"), taskA, nonceOf('n')),
                 "zoravi-reverse-v1:hello:" + taskA.toLatin1() + nonceOf('n'));

        // The answer holds for its hello only, the ready message for its answer only.
        const QByteArray answer = buildReverseAnswer(file, nonceOf('n'), 2 * MiB);
        QCOMPARE(answer.size(), reverseAnswerSize);
        // The answer opens with the offset in clear, as 8 bytes with the highest first: 2 MiB is
        // 2097152, or hex 200000.
        QCOMPARE(answer.first(8), QByteArray::fromHex("0000000000200000"));
        QVERIFY(!openReverseAnswer(file, nonceOf('m'), answer));
        const std::optional<ReverseAnswer> read = openReverseAnswer(file, nonceOf('n'), answer);
        QVERIFY(read);
        QCOMPARE(read->offset, 2 * MiB);
        const QByteArray ready = buildReverseReady(file, nonceOf('n'), *read);
        QVERIFY(checkReverseReady(file, nonceOf('n'), *read, ready));
        const std::optional<ReverseAnswer> second =
            openReverseAnswer(file, nonceOf('n'), buildReverseAnswer(file, nonceOf('n'), 2 * MiB));
        // Two answers to the same nonce with the same offset still carry different challenges.
        // That is what stops a ready message made for one answer from completing another, as the
        // next line checks.
        QVERIFY(second && second->challenge != read->challenge);
        QVERIFY(!checkReverseReady(file, nonceOf('n'), *second, ready));
        QVERIFY(!checkReverseReady(file, nonceOf('m'), *read, ready));

        // Offsets a sender streams from.
        const File sized = keyOnly(taskA, 3 * MiB + 5);
        // With a size of 3 MiB + 5 the valid offsets are the whole MiB steps from 0 to 3 MiB and
        // the size itself, where nothing but the end is left. 3 MiB + 4 is neither, and 4 MiB is a
        // whole step but lies past the end.
        for (const qint64 offset : {qint64(0), MiB, 3 * MiB, 3 * MiB + 5})
            QVERIFY2(isResumableOffset(sized, offset), qPrintable(QString::number(offset)));
        for (const qint64 offset : {qint64(-1), MiB - 1, 4 * MiB, 3 * MiB + 4})
            QVERIFY2(!isResumableOffset(sized, offset), qPrintable(QString::number(offset)));
        // For an empty file the start and the size are the same offset, which must still count as
        // valid.
        QVERIFY(isResumableOffset(keyOnly(taskA, 0), 0));
    }

    // Drives one slot by hand through waiting, parked, released, rearmed and closed. A hello is
    // taken only while the slot waits, holds no other connection, and the hello has the right seal
    // and an unused nonce.
    void slotParksOneValidHelloAtATime()
    {
        const File file = keyOnly(taskA);
        const CancelFlag cancel = newCancelFlag();
        ReverseSlot slot(file, cancel);
        const auto offer = [&slot](const QByteArray& hello) {
            auto socket = std::make_unique<QTcpSocket>();
            // offerHello empties the pointer when it takes the connection and leaves it with the
            // caller otherwise, so a null pointer afterwards means "parked". An unconnected socket
            // will do, since nothing is sent before completeHandshake.
            slot.offerHello(socket, hello);
            return !socket;  // taken
        };
        File otherKey = file;
        otherKey.secret = QByteArray(32, '\x02');
        QVERIFY(!offer(buildReverseHello(otherKey, nonceOf('a'))));
        QVERIFY(offer(buildReverseHello(file, nonceOf('b'))));
        QVERIFY(!offer(buildReverseHello(file, nonceOf('c'))));  // the first connection keeps its place

        // Releasing ends the waiting and leaves nothing to complete, but it isn't final: rearm()
        // below puts the slot back to waiting.
        slot.release();
        QVERIFY(!offer(buildReverseHello(file, nonceOf('d'))));  // not waiting
        QVERIFY(!slot.completeHandshake(0));
        slot.rearm();
        // Nonce b was used before the release. The slot remembers it across release and rearm, so
        // the same hello is refused while one with the new nonce e is taken.
        QVERIFY(!offer(buildReverseHello(file, nonceOf('b'))));  // played back
        QVERIFY(offer(buildReverseHello(file, nonceOf('e'))));

        // Unlike release(), close() is for good: the rearm() after it has no effect and a valid
        // hello with a fresh nonce is still refused.
        slot.close();
        QVERIFY(slot.stopped());
        slot.rearm();
        QVERIFY(!offer(buildReverseHello(file, nonceOf('f'))));

        // This slot shares the cancel flag with the caller and is never closed. Setting the flag
        // alone must make it report stopped and refuse a valid hello, because a cancelled run may
        // not get to close its slot.
        ReverseSlot cancelled(file, cancel);
        QVERIFY(!cancelled.stopped());
        QVERIFY(!cancelled.completeHandshake(0));  // nothing parked: at once, unchanged
        cancel->store(true);
        QVERIFY(cancelled.stopped());
        auto socket = std::make_unique<QTcpSocket>();
        cancelled.offerHello(socket, buildReverseHello(file, nonceOf('g')));
        QVERIFY(socket);
    }

    void slotWaitsAgainWhenTheSenderNeverSendsReady()
    {
        const File file = keyOnly(taskA);
        // The last argument is the time in ms the slot waits for the ready message. It is kept
        // short here because the test lets it run out in full.
        ReverseSlot slot(file, newCancelFlag(), {}, 300);
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpSocket dialler;
        dialler.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(listener.waitForNewConnection(zoravi::test::HangGuardMs));
        std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
        // A socket from nextPendingConnection() is a child of the listener. Without this the
        // listener and the unique_ptr, or the slot that takes it over, would both delete it.
        accepted->setParent(nullptr);
        QVERIFY(dialler.waitForConnected(zoravi::test::HangGuardMs));

        slot.offerHello(accepted, buildReverseHello(file, nonceOf('h')));
        QVERIFY(!accepted);
        QElapsedTimer clock;
        clock.start();
        // The call answers the parked hello with the offset 1 MiB, waits for a ready message that
        // never comes and gives up with no connection. The clock shows that it really waited, so
        // the failure isn't an early refusal.
        QVERIFY(!slot.completeHandshake(MiB));
        QVERIFY(clock.elapsed() >= 300);
        // The answer went out before the wait.
        QTRY_VERIFY(dialler.bytesAvailable() >= reverseAnswerSize || dialler.waitForReadyRead(100));
        QCOMPARE(openReverseAnswer(file, nonceOf('h'), dialler.read(reverseAnswerSize))->offset, MiB);

        // No rearm() in between: a handshake that ran out of time must put the slot back to
        // waiting by itself, or one stuck sender would use up the receiver's whole attempt.
        auto next = std::make_unique<QTcpSocket>();
        slot.offerHello(next, buildReverseHello(file, nonceOf('i')));
        QVERIFY(!next);  // waiting again
    }

    // Covers who gets a place in the transport and what happens to the slot that loses it, then
    // how an incoming opening is matched to a slot by its task id.
    void transportKeepsAtMostTwoSlots()
    {
        ReverseTransport transport;
        const CancelFlag cancelA = newCancelFlag();
        const auto slotA = transport.expect(keyOnly(taskA), cancelA);
        const auto slotB = transport.expect(keyOnly(taskB), newCancelFlag());
        QVERIFY(slotA && slotB);
        QVERIFY(!transport.expect(keyOnly(taskC), newCancelFlag()));

        cancelA->store(true);  // that run was cancelled: purged by the next expect
        const auto slotC = transport.expect(keyOnly(taskC), newCancelFlag());
        QVERIFY(slotC);

        // B and C hold both places now. A second request for B still succeeds because it replaces
        // the task's own slot instead of needing a third place, and the older slot is closed so
        // that its run can't wait on.
        const auto newerB = transport.expect(keyOnly(taskB), newCancelFlag());
        QVERIFY(newerB && newerB != slotB);
        QVERIFY(slotB->stopped());

        File badKey = keyOnly(taskC);
        // Leaves a secret of 31 bytes, which gets no slot.
        badKey.secret.chop(1);
        QVERIFY(!transport.expect(badKey, newCancelFlag()));
        QVERIFY(slotC->stopped());  // the earlier slot of that task is closed all the same
        QVERIFY(!transport.expect(keyOnly(QStringLiteral("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")), newCancelFlag()));

        // Openings: an id without a slot is a data request; a known id is the slot's, even with a wrong seal.
        auto socket = std::make_unique<QTcpSocket>();
        // The return value says whether the opening belongs to a slot, not whether the connection
        // was kept. Task A was purged above, so the answer is false and the socket stays here for
        // other handling.
        QVERIFY(!transport.accept(socket, buildReverseHello(keyOnly(taskA), nonceOf('x'))));
        File otherKey = keyOnly(taskB);
        otherKey.secret = QByteArray(32, '\x03');
        // Task B has a slot, so the opening is claimed although its seal is wrong. The socket
        // isn't taken, so it is still there for the valid hello that follows.
        QVERIFY(transport.accept(socket, buildReverseHello(otherKey, nonceOf('x'))));
        QVERIFY(socket);
        QVERIFY(transport.accept(socket, buildReverseHello(keyOnly(taskB), nonceOf('y'))));
        QVERIFY(!socket);

        transport.cancel(taskB);
        QVERIFY(newerB->stopped());
        auto late = std::make_unique<QTcpSocket>();
        QVERIFY(!transport.accept(late, buildReverseHello(keyOnly(taskB), nonceOf('z'))));
    }

    // Two peer servers act as the two computers: the receiver's transport holds the slot, the
    // sender's transport dials the receiver's endpoints. The numbers follow one resume: 2 MiB +
    // 100 bytes are on disk, the answer asks for 2 MiB, and the sender's first progress is 3 MiB.
    void wholeFileOverTheReversePath()
    {
        const QByteArray content = continuousTone(5 * MiB + 333);
        const File file = prepared(taskA, content);
        // Part of the payload is already here: the sender is asked for the rest only.
        QVERIFY(QDir().mkpath(receiveFolder() + QStringLiteral("/.zoravi-partial")));
        // The 100 bytes past the second MiB are there on purpose. Only whole chunks count, so the
        // receiver must ask from 2 MiB and not from where the partial file ends.
        QVERIFY(writeBytes(partialPath(receiveFolder(), file.id), content.first(2 * MiB + 100)));

        PeerServer receiver(nullptr, PeerListener::LocalHost);
        // An hour between runs: the second sync below falls within it however slowly the machine gets there.
        PeerServerLimits patient;
        patient.reverse.retryIntervalMs = 3600 * 1000;
        PeerServer sender(nullptr, PeerListener::LocalHost, patient);
        Reports sent;
        sent.listen(&sender, this);
        // The slot has to exist before the sender dials. A hello for a task without a slot is
        // treated as a data request and would never reach the receive run.
        const auto slot = receiver.reverseTransport()->expect(file, m_cancel);
        QVERIFY(slot);
        // No direct endpoint at all: only the sender dialling in can carry it.
        ReceiveRun run([&](const LinkProgress& progress) {
            return receiveDirect(file, {}, receiveFolder(), m_cancel, progress, true, false, slot, reverseTimings());
        });
        sender.reverseTransport()->sync(file, receiver.endpoints(), true, true);
        QVERIFY(run.wait());
        QVERIFY2(run.result().ok, qPrintable(run.result().message));
        QCOMPARE(readBytes(run.result().result), content);
        QVERIFY(slot->stopped());

        const QList<QJsonObject> records = run.records();
        const auto ok = std::find_if(records.begin(), records.end(), [](const QJsonObject& r) {
            return r.value(QStringLiteral("stage")).toString() == QLatin1String("handshake_ok");
        });
        QVERIFY(ok != records.end());
        QCOMPARE(ok->value(QStringLiteral("message")).toString(), QStringLiteral("反向直连身份验证通过"));
        // The record carries the offset the transfer resumes from.
        QCOMPARE(ok->value(QStringLiteral("bytes")).toInteger(), 2 * MiB);

        // The receiver can be finished slightly before the sender's run has ended and its queued
        // signals have arrived, so the sender side is checked only after its run is gone.
        QTRY_VERIFY(!sender.reverseTransport()->isSending(file.id));
        // One chunk of 1 MiB sent from the offset 2 MiB brings the first report to 3 MiB. The last
        // one is the full size, so progress counts from the start of the file and not from the
        // start of this run.
        QCOMPARE(sent.progress.first(), 3 * MiB);
        QCOMPARE(sent.progress.last(), file.size);
        QCOMPARE(sent.count(QStringLiteral("sender_done")), 1);
        QCOMPARE(stagesOf(sent.records).first(), QStringLiteral("direct_connect"));

        // Within the retry interval no new run starts; a cancel clears it.
        sender.reverseTransport()->sync(file, receiver.endpoints(), true, true);
        QVERIFY(!sender.reverseTransport()->isSending(file.id));
        sender.reverseTransport()->cancel(file.id);
        sender.reverseTransport()->sync(file, receiver.endpoints(), true, true);
        QVERIFY(sender.reverseTransport()->isSending(file.id));
    }

    // A run that delivered everything does not end the task for the sender: a receiver that lost the payload at
    // its end (its save failed, it was stopped before confirming) waits again, and while the task is still
    // accepted at the service the sender dials again and delivers again.
    void deliveredTaskIsDialledAgainWhileStillAccepted()
    {
        const QByteArray content = continuousTone(3 * MiB + 17);
        const File file = prepared(taskA, content);
        PeerServerLimits quick;
        quick.reverse.retryIntervalMs = 50;
        PeerServer receiver(nullptr, PeerListener::LocalHost);
        PeerServer sender(nullptr, PeerListener::LocalHost, quick);
        // Each round receives into a folder of its own. In a shared one the second round could
        // find the first round's file, and the test wouldn't show that the whole content was
        // delivered again.
        for (const QString& folder : {QStringLiteral("first"), QStringLiteral("second")}) {
            const QString into = receiveFolder() + "/" + folder;
            QVERIFY(QDir().mkpath(into));
            const auto slot = receiver.reverseTransport()->expect(file, m_cancel);
            QVERIFY(slot);
            ReceiveRun run([&](const LinkProgress& progress) {
                return receiveDirect(file, {}, into, m_cancel, progress, true, false, slot, reverseTimings());
            });
            // The engine's pass syncs the accepted task on every heartbeat.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    // Repeating this is harmless while a run is going, since a task has one run at
                    // a time. Once that run has ended, the first call after the 50 ms interval
                    // starts the next.
                    sender.reverseTransport()->sync(file, receiver.endpoints(), true, true);
                    return run.done();
                },
                zoravi::test::HangGuardMs));
            QVERIFY(run.wait());
            QVERIFY2(run.result().ok, qPrintable(folder + ": " + run.result().message));
            QCOMPARE(readBytes(run.result().result), content);
        }
    }

    // Sends the very same hello bytes twice to one slot. The first time they open a connection;
    // the second time they must fail although key, task and seal are all still right.
    void replayedHelloIsRefused()
    {
        const File file = keyOnly(taskA);
        PeerServer receiver(nullptr, PeerListener::LocalHost);
        const quint16 port = quint16(receiver.endpoints().first().toObject().value(QStringLiteral("port")).toInt());
        const auto slot = receiver.reverseTransport()->expect(file, m_cancel);
        const QByteArray hello = buildReverseHello(file, randomBytes(8));

        ReceiveRun first([&](const LinkProgress&) {
            // There is no direct endpoint, so a socket can only come from the slot. The offset of
            // 1 MiB given here is the one the dialler must find in the answer.
            auto socket = connectPeer(file, MiB, {}, m_cancel, {}, 1, slot, reverseTimings(5000));
            Result result;
            result.ok = bool(socket);
            return result;
        });
        const HandDialled original = dialIn(port, file, hello, true);
        QVERIFY(first.wait());
        QVERIFY(original.answered);
        QCOMPARE(original.offset, MiB);
        QVERIFY(first.result().ok);

        // Waiting again, so only the played-back nonce can be the reason for a refusal.
        slot->rearm();
        ReceiveRun second([&](const LinkProgress&) {
            Result result;
            result.ok = bool(connectPeer(file, MiB, {}, m_cancel, {}, 2, slot, reverseTimings(5000)));
            return result;
        });
        const HandDialled replay = dialIn(port, file, hello, true);
        // All three checks are needed: the dialler got through, received no answer and was hung up
        // on. A missing connection or a mere timeout would prove nothing about the nonce.
        QVERIFY(replay.connected);
        QVERIFY(!replay.answered);
        QVERIFY(replay.closedByPeer);
        // The refused hello must not use up the attempt. It still waits, and the fresh nonce on
        // the next line completes the same handshake.
        QVERIFY(!second.done());
        const HandDialled fresh = dialIn(port, file, buildReverseHello(file, randomBytes(8)), true);
        QVERIFY(second.wait());
        QVERIFY(fresh.answered);
        QVERIFY(second.result().ok);
    }

    void connectionAttemptTakesWhicheverSideAnswers()
    {
        // A direct answer wins: the slot stops waiting, so a hello arriving afterwards is not parked.
        const QByteArray content = continuousTone(2 * MiB);
        const File file = keyOnly(taskA, content.size());
        ScriptedSender direct(servePayload(file, content));
        const auto slot = std::make_shared<ReverseSlot>(file, m_cancel);
        QVERIFY(connectPeer(file, 0, {direct.endpoint()}, m_cancel, {}, 1, slot, reverseTimings()));
        auto late = std::make_unique<QTcpSocket>();
        slot->offerHello(late, buildReverseHello(file, nonceOf('q')));
        QVERIFY(late);
        // Winning by the direct way releases the slot but doesn't close it, so a later attempt of
        // the same receive can still arm it again.
        QVERIFY(!slot->stopped());

        // A direct candidate that never answers, and the sender dialling in: the reverse connection wins at once.
        ScriptedSender silent(staySilent());
        PeerServer receiver(nullptr, PeerListener::LocalHost);
        const quint16 port = quint16(receiver.endpoints().first().toObject().value(QStringLiteral("port")).toInt());
        const auto expected = receiver.reverseTransport()->expect(file, m_cancel);
        ReceiveRun attempt([&](const LinkProgress& progress) {
            Result result;
            result.ok = bool(connectPeer(file, 0, {silent.endpoint()}, m_cancel, progress, 1, expected, reverseTimings(30000)));
            return result;
        });
        // Waits until the direct candidate is connected and silent. Otherwise the hello could win
        // before the direct side had even started, and the race wouldn't be tested.
        QTRY_COMPARE(silent.connections(), 1);
        const HandDialled dialled = dialIn(port, file, buildReverseHello(file, nonceOf('r')), true);
        QVERIFY(dialled.answered);
        QCOMPARE(dialled.offset, 0);
        QVERIFY(attempt.wait(zoravi::test::HangGuardMs));
        QVERIFY(attempt.result().ok);
        const QStringList stages = stagesOf(attempt.records());
        // Exactly one side may report success, and the abandoned direct candidate must not add a
        // timeout of its own afterwards.
        QCOMPARE(stages.count(QStringLiteral("handshake_ok")), 1);
        QVERIFY(!stages.contains(QStringLiteral("handshake_timeout")));
    }

    // The silent peers accept and never answer, so a run stays alive for as long as the test needs
    // its place to be taken. The first 60000 is the retry interval, longer than the test, so a
    // stopped task can't come back by itself.
    void senderRunsOnePerTaskAndTwoAtMost()
    {
        ScriptedSender a(staySilent()), b(staySilent()), c(staySilent());
        ReverseTransport transport(nullptr, {60000, 60000});
        transport.sync(keyOnly(taskA), {a.endpoint()}, true, true);
        transport.sync(keyOnly(taskA), {a.endpoint()}, true, true);
        transport.sync(keyOnly(taskB), {b.endpoint()}, true, true);
        transport.sync(keyOnly(taskC), {c.endpoint()}, true, true);
        QTRY_COMPARE(a.connections(), 1);
        QTRY_COMPARE(b.connections(), 1);
        // With A and B running there is no place for C, and the refused call isn't queued: C
        // starts further down only because sync is called for it again.
        QVERIFY(!transport.isSending(taskC));

        // Stopping a run frees its place only once it has ended; then its retry time holds it back.
        transport.sync(keyOnly(taskA), {a.endpoint()}, false, true);
        // The call with accepted set to false only asks the run to stop. Until its thread has
        // ended it still counts as sending and still holds its place.
        QVERIFY(transport.isSending(taskA));
        QTRY_VERIFY(!transport.isSending(taskA));
        transport.sync(keyOnly(taskA), {a.endpoint()}, true, true);
        QVERIFY(!transport.isSending(taskA));
        transport.sync(keyOnly(taskC), {c.endpoint()}, true, true);
        QVERIFY(transport.isSending(taskC));
        QTRY_COMPARE(c.connections(), 1);
        // Over the whole test task A was dialled once: neither the doubled sync at the start nor
        // the one within its retry interval opened a second connection.
        QCOMPARE(a.connections(), 1);
    }

    void failedRunWaitsForTheRetryInterval_data()
    {
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<bool>("startsAgain");
        QTest::newRow("within the interval") << 60000 << false;
        QTest::newRow("after the interval") << 50 << true;
    }
    void failedRunWaitsForTheRetryInterval()
    {
        QFETCH(int, intervalMs);
        QFETCH(bool, startsAgain);
        ReverseTransport transport(nullptr, {intervalMs, 60000});
        Reports reports;
        reports.listen(&transport, this);
        // A closed port refuses at once, so the run fails quickly instead of lasting for its
        // window.
        const QJsonArray refused{endpointAt(closedPort())};
        transport.sync(keyOnly(taskA), refused, true, true);
        QTRY_VERIFY(!transport.isSending(taskA));
        QTRY_COMPARE(reports.count(QStringLiteral("tcp_error")), 1);
        QCOMPARE(reports.records.last().value(QStringLiteral("message")).toString(), QStringLiteral("反向直连未接通"));
        // 150 ms lies between the two data rows: past the interval of 50 ms, far short of the one
        // of 60000 ms. The same second sync must therefore start a run in one row and not in the
        // other.
        QTest::qWait(150);
        transport.sync(keyOnly(taskA), refused, true, true);
        QCOMPARE(transport.isSending(taskA), startsAgain);
        if (startsAgain)
            QTRY_COMPARE(reports.count(QStringLiteral("direct_connect")), 2);
    }

    // Each run belongs to a generation. cancelAll drops the current one at once, though its thread
    // needs time to notice, and the test checks that this late end neither removes the new run nor
    // reports anything.
    void cancelAllDropsTheStaleRun()
    {
        ScriptedSender silent(staySilent());
        ReverseTransport transport(nullptr, {60000, 60000});
        Reports reports;
        reports.listen(&transport, this);
        transport.sync(keyOnly(taskA), {silent.endpoint()}, true, true);
        // The first run's own record must have arrived before the list is cleared below. If it
        // came later, it would look like a record of the new run.
        QTRY_COMPARE(reports.count(QStringLiteral("direct_connect")), 1);
        QTRY_COMPARE(silent.connections(), 1);

        transport.cancelAll();
        reports.records.clear();
        transport.sync(keyOnly(taskA), {silent.endpoint()}, true, true);  // at once, new generation
        QVERIFY(transport.isSending(taskA));
        QTRY_COMPARE(silent.connections(), 2);
        QTest::qWait(300);  // the old run has noticed its flag and ended meanwhile
        // Its end changed nothing and none of its records came through.
        QVERIFY(transport.isSending(taskA));
        QCOMPARE(stagesOf(reports.records), QStringList{QStringLiteral("direct_connect")});
    }

    // The file has 2 MiB + 7 bytes, so its chunks are 1 MiB, 1 MiB and 7 bytes. The frame count of
    // each row is what remains from the offset: three from 0, one from 2 MiB.
    void sendReverseChecksTheAnsweredOffset_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("frames");
        QTest::newRow("from the start") << qint64(0) << true << 3;
        QTest::newRow("from a chunk boundary") << 2 * MiB << true << 1;
        // At the size no data is left, yet one empty frame is still sent, which tells the receiver
        // that the file ends here.
        QTest::newRow("at the size") << 2 * MiB + 7 << true << 1;
        QTest::newRow("inside a chunk") << MiB - 1 << false << 0;
        QTest::newRow("past the size") << 3 * MiB << false << 0;
    }
    // Plays the receiver by hand: it answers with the offset of the row and reads the frames that
    // follow. For an offset the sender won't stream from, no ready message arrives, so the count
    // stays 0.
    void sendReverseChecksTheAnsweredOffset()
    {
        QFETCH(qint64, offset);
        QFETCH(bool, ok);
        QFETCH(int, frames);
        const File file = prepared(taskA, continuousTone(2 * MiB + 7));
        std::atomic<int> framesRead{0};
        ScriptedSender receiver([&](QTcpSocket& connection, const QByteArray& hello, const std::atomic<bool>&) {
            const std::optional<QByteArray> nonce = openReverseHello(file, hello);
            const QByteArray answer = nonce ? buildReverseAnswer(file, *nonce, offset) : QByteArray();
            QByteArray ready;
            // The order of these conditions matters. The answer is empty when the hello didn't
            // open, so the test for that comes first and the nonce is used only when there is one.
            if (answer.isEmpty() || !writeAll(connection, answer, {}, 3000)
                || !readExact(connection, ready, reverseReadySize, {}, 3000)
                || !checkReverseReady(file, *nonce, *openReverseAnswer(file, *nonce, answer), ready))
                return;
            QByteArray frame, data;
            // The comparison includes the size itself so that the empty end frame is read:
            // starting at 2 MiB + 7 the length is 0 and the frame is just the overhead. For the
            // other rows the return below ends the loop after the last data frame.
            for (qint64 at = offset; at <= file.size; at += chunkSize) {
                const qint64 length = std::min<qint64>(chunkSize, file.size - at);
                if (!readExact(connection, frame, length + frameOverhead, {}, 3000)
                    || !openChunk(file.secret, file.id, at, frame, data))
                    return;
                ++framesRead;
                if (at + length == file.size)
                    return;
            }
        });
        QList<QJsonObject> records;
        const DiagnosticScope scope([&records](QJsonObject record) { records.append(record); });
        const Result result = sendReverse(file, {receiver.endpoint()}, newCancelFlag(), {}, true, 3000);
        QCOMPARE(result.ok, ok);
        // Retried because the receiving side counts on its own thread and may open the last frame
        // only after sendReverse has returned.
        QTRY_COMPARE(framesRead.load(), frames);
        QCOMPARE(result.message, ok ? QString() : QStringLiteral("反向直连暂未接通"));
        QCOMPARE(stagesOf(records).last(), ok ? QStringLiteral("sender_done") : QStringLiteral("tcp_error"));
    }

    void sendReverseWithNothingToDial()
    {
        QList<QJsonObject> records;
        const DiagnosticScope scope([&records](QJsonObject record) { records.append(record); });
        // Loopback endpoints are not dialled unless this computer listens on loopback only; a window no test
        // outlasts shows that nothing waited for it.
        const Result result = sendReverse(keyOnly(taskA), {endpointAt(closedPort())}, newCancelFlag(), {}, false,
                                          std::numeric_limits<int>::max());
        QCOMPARE(result.message, QStringLiteral("反向直连暂未接通"));
        QVERIFY(!result.relayAllowed);
        QCOMPARE(stagesOf(records), QStringList{QStringLiteral("tcp_error")});

        // A flag that is already set and an id that isn't valid lead to the same message, which
        // differs from the one above for a sender that merely had nothing to reach.
        QCOMPARE(sendReverse(keyOnly(taskA), {}, std::make_shared<std::atomic<bool>>(true), {}, true).message,
                 QStringLiteral("反向直连任务已失效"));
        QCOMPARE(sendReverse(keyOnly(QStringLiteral("not-an-id")), {}, newCancelFlag(), {}, true).message,
                 QStringLiteral("反向直连任务已失效"));
    }

    // One receive is led through three direct attempts and then over the relay, with the partial
    // file as the link between the two halves. The receive runs on its own thread, while the
    // sender's transport lives on this one and is started and stopped from the wait loop below.
    void fallsFromDirectToReverseToRelay()
    {
        const QString trace = m_dir->filePath(QStringLiteral("relay.trace"));
        // Declared before the service, so the variable is set when the service starts and is
        // removed only after the service has gone.
        const ScopedEnv tracing("ZORAVI_RELAY_TEST_TRACE", trace.toUtf8());
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        // Large enough that plenty is left when the sender is stopped soon after 2 MiB; the check
        // that reached stays below the size relies on it.
        const QByteArray content = continuousTone(32 * MiB + 4321);
        const File file = prepared(taskA, content);

        PeerServer receiver(nullptr, PeerListener::LocalHost);
        PeerServer sender(nullptr, PeerListener::LocalHost);
        const auto slot = receiver.reverseTransport()->expect(file, m_cancel);
        QVERIFY(slot);
        Reports sent;
        sent.listen(&sender, this);

        // Attempt 1: the announced direct endpoint refuses and nobody dials in. Attempt 2: the sender dials in and
        // is stopped after 2 MiB. Attempt 3: nothing again, so the relay is worth asking for.
        std::atomic<bool> secondAttempt{false}, paused{false}, senderStopped{false};
        ReceiveRun direct([&](const LinkProgress& progress) {
            return receiveDirect(file, {endpointAt(closedPort())}, receiveFolder(), m_cancel,
                                 [&](long long bytes, const QString& text) {
                                     progress(bytes, text);
                                     if (text == QStringLiteral("正在重试直连，保留已接收内容"))
                                         secondAttempt = true;
                                     // Holds the receive inside its callback until the sender has
                                     // been stopped, so the break can't come too late on a fast
                                     // machine. The exchange stands last so that it runs only when
                                     // both other conditions hold; placed first, the very first
                                     // report would use up the single pause.
                                     if (bytes >= 2 * MiB && text == QStringLiteral("直连传输中") && !paused.exchange(true))
                                         (void)QTest::qWaitFor([&] { return senderStopped.load(); }, zoravi::test::HangGuardMs);
                                 },
                                 true, false, slot, reverseTimings(5000));
        });
        bool synced = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The sender is synced once and no more. A repeated sync could start another run,
                // and the third attempt would then succeed instead of finding nobody.
                if (secondAttempt && !synced) {
                    synced = true;
                    sender.reverseTransport()->sync(file, receiver.endpoints(), true, true);
                }
                if (paused && !senderStopped) {
                    // Cancelled first, flagged second: the callback must not be released while the
                    // sender is still free to deliver the rest.
                    sender.reverseTransport()->cancel(file.id);
                    senderStopped = true;
                }
                return direct.done();
            },
            zoravi::test::HangGuardMs));
        const Result fallen = direct.result();
        QVERIFY(!fallen.ok);
        QCOMPARE(fallen.message, QStringLiteral("多次尝试后仍无法建立直连"));
        QVERIFY(fallen.relayAllowed);
        const QStringList stages = stagesOf(direct.records());
        QVERIFY2(stages.contains(QStringLiteral("handshake_ok")), qPrintable(stages.join(u' ') + " | " + direct.texts().join(u' ') + " | " + stagesOf(sent.records).join(u' ')));
        // The one read failure is the second attempt breaking off. The other two attempts never
        // had a connection to read from.
        QCOMPARE(stages.count(QStringLiteral("read_failed")), 1);
        // The highest byte count reported is how far the direct receive got. It must lie between
        // the 2 MiB of the pause and the full size, or there would be nothing to resume or nothing
        // left to send.
        qint64 reached = 0;
        for (const auto& step : direct.progress())
            reached = std::max<qint64>(reached, step.first);
        QVERIFY(reached >= 2 * MiB && reached < file.size);

        // The relay carries the rest, from what the reverse link left.
        Result relayed;
        // The relay's sending side gets its own thread because both sides must be connected at the
        // same time. Its result is written there and read only after the join below.
        std::thread relaySender([&] {
            const qint64 user = service.user(0);
            const QJsonObject grant = service.call([&](service::HttpService& running) {
                return service::relayServer(&running)->issueGrant(user, file.id, service::RelaySide::Send);
            });
            relayed = sendRelay(file, grant, newCancelFlag(), [](long long, const QString&) {}, loopbackRelay);
        });
        const qint64 receivingUser = service.user(1);
        const QJsonObject receiverGrant = service.call([&](service::HttpService& running) {
            return service::relayServer(&running)->issueGrant(receivingUser, file.id, service::RelaySide::Receive);
        });
        ReceiveRun relay([&](const LinkProgress& progress) {
            return receiveRelay(file, receiverGrant, receiveFolder(), m_cancel, progress, reverseTimings());
        });
        QVERIFY(relay.wait());
        relaySender.join();
        QVERIFY2(relay.result().ok, qPrintable(relay.result().message));
        QVERIFY2(relayed.ok, qPrintable(relayed.message));
        QCOMPARE(readBytes(relay.result().result), content);

        const QStringList texts = relay.texts();
        QCOMPARE(texts.first(), QStringLiteral("正在尝试电脑加速"));
        // The relay resumes from the last whole MiB: if 2 MiB + 500 bytes had been reported, it
        // would start at 2 MiB. The trace check at the end looks for a frame at the same offset,
        // seen from the service's side.
        QCOMPARE(relay.progress().first().first, reached - reached % MiB);
        QVERIFY(texts.contains(QStringLiteral("加速已接通，等待源文件")));
        QVERIFY(texts.contains(QStringLiteral("加速传输中")));
        // Once on the relay, no text shown to the user may speak of a direct connection (直连).
        QVERIFY(std::none_of(texts.begin(), texts.end(), [](const QString& t) { return t.contains(u"直连"); }));
        QVERIFY(!stagesOf(relay.records()).contains(QStringLiteral("direct_connect")));
        const QString traced = QString::fromLatin1(readBytes(trace));
        QVERIFY(traced.contains(QStringLiteral("receiver-connected 0\n")));
        QVERIFY(traced.contains(QStringLiteral("receiver-frame %1\n").arg(reached - reached % MiB)));
    }

    void relayGrantThatDialsNothingIsOneAttempt()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        // A grant naming another host than the relay's: refused before any connection, and only once.
        const QJsonObject grant{{QStringLiteral("host"), QStringLiteral("127.0.0.2")},
                                {QStringLiteral("port"), int(listener.serverPort())},
                                {QStringLiteral("token"), QStringLiteral("t0ken")},
                                {QStringLiteral("ca_pem"), QStringLiteral("-")}};
        const File file = keyOnly(taskA);
        ReceiveRun run([&](const LinkProgress& progress) {
            return receiveRelay(file, grant, receiveFolder(), m_cancel, progress, reverseTimings());
        });
        QVERIFY(run.wait());
        // The failure names the relay link, not a direct one.
        QCOMPARE(run.result().message, QStringLiteral("传输连接暂不可用，请重试"));
        QVERIFY(run.result().relayAllowed);
        QVERIFY(!run.result().interrupted);
        // One text and one prepare record mean a single attempt with no dialling. A refused grant
        // stays refused, so trying it again would only delay the failure.
        QCOMPARE(run.texts(), QStringList{QStringLiteral("正在尝试电脑加速")});
        QCOMPARE(stagesOf(run.records()), QStringList{QStringLiteral("receiver_prepare")});
        // Looks first for a connection that came in during the run, then gives a late one another
        // 100 ms.
        QVERIFY(!listener.hasPendingConnections() && !listener.waitForNewConnection(100));
    }

    void cancelEndsRunsPromptlyAndLeavesNoThread()
    {
        // Counted before any server, transport or run exists, so the comparison at the end covers
        // every thread this test brings in.
        const int baseline = threadsOfThisProcess();
        const File file = keyOnly(taskA);
        {
            ScriptedSender silent(staySilent());
            PeerServerLimits limits;
            limits.reverse = {60000, 60000};
            auto receiver = std::make_unique<PeerServer>(nullptr, PeerListener::LocalHost, limits);
            auto sender = std::make_unique<PeerServer>(nullptr, PeerListener::LocalHost, limits);
            const auto slot = receiver->reverseTransport()->expect(file, m_cancel);
            {
                // A slot and nothing to dial: the attempt would wait its whole window for the sender.
                ReceiveRun waiting([&](const LinkProgress& progress) {
                    // With the largest possible window and no endpoint, nothing but the cancel
                    // flag can end this call within the test, so a prompt return proves that the
                    // flag is watched during the wait.
                    return receiveLoop(file, {}, receiveFolder(), m_cancel, progress, true, slot,
                                       reverseTimings(std::numeric_limits<int>::max()));
                });
                sender->reverseTransport()->sync(file, {silent.endpoint()}, true, true);
                QTRY_COMPARE(silent.connections(), 1);
                QTest::qWait(200);
                // The window never ends within the test: only the cancel can end the attempt.
                m_cancel->store(true);
                QVERIFY(waiting.wait(zoravi::test::HangGuardMs));
                QCOMPARE(waiting.result().message, QStringLiteral("已取消"));
                QVERIFY(!waiting.result().relayAllowed);
                // The sender run is still dialling; destruction cancels it and waits for it.
                sender.reset();
                receiver.reset();
            }
        }
        // The inner scope has closed by now, so the run and the scripted sender are gone too. It
        // is retried because a finished thread may still be listed by the system for a moment.
        QTRY_COMPARE(threadsOfThisProcess(), baseline);
    }

private:
    QString receiveFolder() const { return m_dir->filePath(QStringLiteral("received")); }

    // Writes the content to disk and lets prepareFile describe it, for tests that send real data.
    // If the write fails, an empty File comes back and the test fails at its next check. The path
    // holds non-ASCII characters and the first four of the id, so tasks don't share a source file.
    File prepared(const QString& id, const QByteArray& content)
    {
        const QString path = m_dir->filePath(QStringLiteral("样本 %1.tif").arg(id.left(4)));
        if (!writeBytes(path, content))
            return {};
        File file = prepareFile(path, id, newCancelFlag());
        // Replaces whatever secret the file had by the one keyOnly() uses, so files from both
        // helpers seal and open each other's messages.
        file.secret = QByteArray(32, '\x6b');
        return file;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnv> m_settings;
    CancelFlag m_cancel = newCancelFlag();
};

ZORAVI_TEST_GUILESS_MAIN(TestReverseLink)
#include "tst_reverse_link.moc"
