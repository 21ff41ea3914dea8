// The sending side of a data request over a real loopback connection: the request checks in order, the ready
// answer of version 2, frames only from the resume offsets, absolute progress, cancellation, and the relay queue.
#include "loopback_probes.h"
#include "scripted_peer.h"
#include "stream_fixture.h"

#include "transfer/link/data_request.h"
#include "transfer/link/nonce_ledger.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/link/relay_queue.h"
#include "transfer/link/request_serving.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ScriptedPeer;
using zoravi::test::threadsOfThisProcess;

namespace {

// Doubles as the id on the wire: 32 lowercase hex characters fill the first 32 bytes of a request,
// which is why the upper-case row below can replace exactly that range.
const QString servedTaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// What the sending side produced in one serve: its final result and the byte positions it
// reported, in call order. Both are written from the callback on the peer's end and read only
// after serve() returns.
struct Served {
    Result result;
    QList<long long> progress;
};

// A plain payload of the given size with the task's key.
File plainPayload(const QTemporaryDir& dir, qint64 size)
{
    // The name depends on the size alone, so two tests asking for the same size in the shared
    // directory rewrite the same file. The non-ASCII characters and the space also take the path
    // handling through a less ordinary name.
    const QString path = dir.filePath(QStringLiteral("花布 %1.tif").arg(size));
    if (!test::writeBytes(path, test::continuousTone(size)))
        return {};
    // The file must be written before this call, since a later change to its size or content has
    // to count as a changed source. The secret is set afterwards by hand so that both ends share a
    // known 32-byte key.
    File file = prepareFile(path, servedTaskId, test::newCancelFlag());
    file.secret = QByteArray(32, '\x17');
    return file;
}

QByteArray requestWithOffset(const File& file, quint64 offset, bool version2)
{
    // Sealed for the given offset, even one past the end, the way a hostile or confused peer could.
    const QByteArray context = requestContext(file.id, offset);
    // The first 8 bytes of the context are authenticated but not sent. What goes out is the
    // 32-byte id, the 8-byte offset and the seal over an empty text, 68 bytes in all. Version 2
    // adds nothing to the length: only the sealed context differs, by its ":v2" suffix.
    return context.sliced(8) + seal(file.secret, {}, version2 ? context + ":v2" : context);
}

// Serves `request` on the far end of a loopback connection; the near end is handed to `client`.
Served serve(const File& file, const QByteArray& request, const std::function<void(QTcpSocket&)>& client,
             const CancelFlag& cancel = test::newCancelFlag())
{
    // Declared outside the inner block because the peer's callback writes to it by reference. The
    // block ends the ScriptedPeer first, so the copy returned to the test is no longer being
    // written.
    Served served;
    {
        ScriptedPeer link([&](QTcpSocket& peer) {
            served.result = serveRequest(peer, file, request, cancel,
                                         [&](long long bytes, const QString&) { served.progress << bytes; });
            // Closing lets bytes still queued in the socket go out, so the wait gives the last
            // frames up to two seconds to leave. The state check is needed because Qt refuses to
            // wait for a disconnect on a socket that is already unconnected.
            peer.disconnectFromHost();
            if (peer.state() != QAbstractSocket::UnconnectedState)
                peer.waitForDisconnected(2000);
        });
        // Without a connection the client is skipped, and the test then fails on whatever it
        // expected to receive.
        if (link.near())
            client(*link.near());
    }
    return served;
}

// One frame after opening: the payload position it was accepted at and its plain bytes. The offset
// is the receiver's own count, not a value taken from the header.
struct Frame {
    qint64 offset = -1;
    QByteArray data;
};

// Reads frames as the receiver does, each opened at the expected offset; stops at the end or on failure.
QList<Frame> readFrames(QTcpSocket& socket, const File& file, qint64 offset)
{
    // Every exit returns the frames opened so far, so a timeout, a closed link or a frame that
    // does not open shows up as a short list in the caller's count check.
    QList<Frame> frames;
    const CancelFlag cancel = test::newCancelFlag();
    for (;;) {
        QByteArray header;
        if (!readExact(socket, header, frameHeaderSize, cancel, zoravi::test::HangGuardMs))
            return frames;
        // The big-endian length at byte 8 of the header gives the size of the whole frame, header
        // included, hence the subtraction in the next read. A negative total marks a length that
        // is not acceptable.
        const qint64 total = frameSizeFor(qFromBigEndian<quint32>(header.constData() + 8));
        QByteArray rest;
        if (total < 0 || !readExact(socket, rest, total - frameHeaderSize, cancel, zoravi::test::HangGuardMs))
            return frames;
        Frame frame;
        // Opening uses the expected offset, so a frame that is skipped, repeated or out of order
        // fails here instead of being stored at the wrong place.
        if (!openChunk(file.secret, file.id, offset, header + rest, frame.data))
            return frames;
        frame.offset = offset;
        offset += frame.data.size();
        frames << frame;
        // Tested after the append, not before the read, so that a payload with nothing left still
        // yields its one empty frame. With size 0 and offset 0 the list holds a single frame of 0
        // bytes.
        if (offset >= file.size)
            return frames;
    }
}

}  // namespace

class RequestServingTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the class and removed with it, so the payload files stay available
    // from one test to the next.
    QTemporaryDir m_dir;

private slots:
    // These rows need no file on disk: the check works from the id, size and secret alone. Bad
    // identity, a bad offset and a seal that does not open each have their own message, which
    // shows where a request was stopped.
    void requestChecksInOrder_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("version2");
        File file;
        file.id = servedTaskId;
        file.size = 3000000;
        file.secret = QByteArray(32, '\x17');
        // A valid base request: 1048576 is one full chunk into the 3000000-byte payload. The
        // malformed rows below each change one thing about it.
        const QByteArray v1 = buildRequest(file, 1048576, false);
        QByteArray upper = v1;
        upper.replace(0, 32, servedTaskId.toUpper().toLatin1());
        File other = file;
        other.secret = QByteArray(32, '\x18');
        QTest::newRow("67 bytes") << v1.chopped(1) << file.secret << "传输身份不匹配" << false;
        QTest::newRow("69 bytes") << v1 + 'x' << file.secret << "传输身份不匹配" << false;
        QTest::newRow("id in upper case") << upper << file.secret << "传输身份不匹配" << false;
        // A key of the wrong length is reported as an identity mismatch, so it is caught before
        // the seal is tried.
        QTest::newRow("31-byte secret") << v1 << QByteArray(31, '\x17') << "传输身份不匹配" << false;
        // One byte past the size, yet sealed correctly for that offset, so only the range check
        // can refuse it.
        QTest::newRow("offset past the end") << requestWithOffset(file, 3000001, false) << file.secret
                                             << "续传位置无效" << false;
        // As a signed 64-bit number this offset is negative, and a plain "greater than size" test
        // on it would let it through.
        QTest::newRow("offset 2^63") << requestWithOffset(file, quint64(1) << 63, false) << file.secret
                                     << "续传位置无效" << false;
        // Id and offset are valid here, so the request gets as far as the seal, which a different
        // key cannot open.
        QTest::newRow("another task's key") << buildRequest(other, 0, true) << file.secret << "传输授权校验失败"
                                            << false;
        QTest::newRow("version 1") << v1 << file.secret << QString() << false;
        QTest::newRow("version 2") << buildRequest(file, 1048576, true) << file.secret << QString() << true;
        // An offset equal to the size is accepted: the receiver has every byte and only the
        // closing empty frame is left.
        QTest::newRow("at the end") << requestWithOffset(file, 3000000, true) << file.secret << QString() << true;
    }
    void requestChecksInOrder()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, secret);
        QFETCH(QString, message);
        QFETCH(bool, version2);
        File file;
        file.id = servedTaskId;
        file.size = 3000000;
        file.secret = secret;
        const RequestCheck check = checkRequest(file, request);
        QCOMPARE(check.message, message);
        QCOMPARE(check.ok, message.isEmpty());
        // Refused rows carry a placeholder for version2, so the version and nonce are compared
        // only for accepted requests.
        if (check.ok) {
            QCOMPARE(check.version2, version2);
            // The nonce begins after the 32-byte id and the 8-byte offset, at 40, and is 12 bytes
            // long. The replay check depends on getting exactly these bytes.
            QCOMPARE(check.nonce, request.mid(40, 12));
        }
    }

    void theReadyAnswerOpensOnlyForItsRequest()
    {
        File file;
        file.id = servedTaskId;
        file.secret = QByteArray(32, '\x17');
        const QByteArray ready = buildReady(file, 1048576);
        QCOMPARE(ready.size(), readySize);
        QVERIFY(checkReady(file, 1048576, ready));
        // The answer is bound to the offset it was built for, so one made for 1048576 must not
        // pass for a request that starts at 0.
        QVERIFY(!checkReady(file, 0, ready));
        QByteArray flipped = ready;
        flipped[20] = char(flipped[20] ^ 1);
        QVERIFY(!checkReady(file, 1048576, flipped));
    }

    void framesFromTheResumeOffset_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QList<qint64>>("frameSizes");
        QTest::newRow("empty payload") << qint64(0) << qint64(0) << QList<qint64>{0};
        // 3000000 is not a multiple of the chunk size; the end of the payload is a permitted
        // offset all the same, answered with one empty frame.
        QTest::newRow("at the very end") << qint64(3000000) << qint64(3000000) << QList<qint64>{0};
        // Two chunks are already held, and 3000000 - 2097152 leaves 902848 bytes for a single
        // shorter frame.
        QTest::newRow("last part") << qint64(3000000) << qint64(2097152) << QList<qint64>{902848};
        // 2621440 is two and a half chunks: two full frames of 1048576 and a last one of 524288.
        QTest::newRow("whole") << qint64(2621440) << qint64(0) << QList<qint64>{1048576, 1048576, 524288};
    }
    void framesFromTheResumeOffset()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, offset);
        QFETCH(QList<qint64>, frameSizes);
        const File file = plainPayload(m_dir, size);
        // An empty id means the fixture could not write the payload, so the test stops before
        // serving a default File.
        QVERIFY(!file.id.isEmpty());
        const QByteArray content = test::readBytes(file.path);
        QList<Frame> frames;
        const Served served = serve(file, buildRequest(file, offset, false),
                                    [&](QTcpSocket& near) { frames = readFrames(near, file, offset); });
        QVERIFY2(served.result.ok, qPrintable(served.result.message));
        // This must come before the loop, which indexes frameSizes by the number of frames
        // received.
        QCOMPARE(frames.size(), frameSizes.size());
        qint64 at = offset;
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(frames[i].offset, at);
            QCOMPARE(frames[i].data.size(), frameSizes[i]);
            QCOMPARE(frames[i].data, content.mid(at, frameSizes[i]));
            at += frameSizes[i];
        }
    }

    void offsetsBetweenChunkBoundariesAreRefused()
    {
        // Offset 1048577 lies well inside the 3 MiB payload but one byte past a chunk boundary.
        // The refusal carries the same text as a changed source, not the one for an offset out of
        // range.
        const File file = plainPayload(m_dir, 3 * 1048576);
        const Served served =
            serve(file, buildRequest(file, 1048577, true), [&](QTcpSocket& near) { near.waitForReadyRead(3000); });
        QVERIFY(!served.result.ok);
        QCOMPARE(served.result.message, QStringLiteral("源文件已改变或续传位置无效"));
    }

    void versionTwoIsAnsweredReadyFirst()
    {
        const File file = plainPayload(m_dir, 1500000);
        QByteArray ready;
        QList<Frame> frames;
        const Served served = serve(file, buildRequest(file, 1048576, true), [&](QTcpSocket& near) {
            // The ready answer has to be taken off the socket first, or its bytes would be read as
            // the first frame header. If it never comes, frames stays empty and the checks below
            // fail.
            if (readExact(near, ready, readySize, test::newCancelFlag(), zoravi::test::HangGuardMs))
                frames = readFrames(near, file, 1048576);
        });
        QVERIFY(served.result.ok);
        QVERIFY(checkReady(file, 1048576, ready));
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].data.size(), 1500000 - 1048576);
    }

    void versionOneGetsFramesAtOnce()
    {
        const File file = plainPayload(m_dir, 1000);
        QByteArray first;
        const Served served = serve(file, buildRequest(file, 0, false), [&](QTcpSocket& near) {
            // 1000 payload bytes plus 40 bytes of framing. Any answer sent ahead of the frame
            // would shift these bytes, and the chunk would not open at offset 0.
            readExact(near, first, 1040, test::newCancelFlag(), zoravi::test::HangGuardMs);
        });
        QVERIFY(served.result.ok);
        QByteArray data;
        QVERIFY(openChunk(file.secret, file.id, 0, first, data));
        QCOMPARE(data, test::readBytes(file.path));
    }

    void progressReportsAbsoluteOffsets()
    {
        const File file = plainPayload(m_dir, 2621440);
        const Served served = serve(file, buildRequest(file, 1048576, true), [&](QTcpSocket& near) {
            QByteArray ready;
            readExact(near, ready, readySize, test::newCancelFlag(), zoravi::test::HangGuardMs);
            readFrames(near, file, 1048576);
        });
        QVERIFY(served.result.ok);
        // Positions count from the start of the payload, not from the resume point: after the
        // first frame 2097152 is reported, not 1048576. The starting offset itself is not
        // reported.
        QCOMPARE(served.progress, (QList<long long>{2097152, 2621440}));
    }

    void aChangedSourceIsNotServed()
    {
        File file = plainPayload(m_dir, 5000);
        // The path is rewritten after the file was prepared with 5000 bytes, so what was recorded
        // no longer matches the 5001 bytes on disk.
        QVERIFY(test::writeBytes(file.path, test::continuousTone(5001, 9)));
        const Served served =
            serve(file, buildRequest(file, 0, false), [&](QTcpSocket& near) { near.waitForReadyRead(2000); });
        QCOMPARE(served.result.message, QStringLiteral("源文件已改变或续传位置无效"));
    }

    void aCancelWhileFramesFlowNeverEndsOk()
    {
        const File file = plainPayload(m_dir, 24 * 1048576);
        const CancelFlag cancel = test::newCancelFlag();
        const Served served = serve(
            file, buildRequest(file, 0, false),
            [&](QTcpSocket& near) {
                QByteArray some;
                // The first frame of a large payload is a full one, so this reads exactly one
                // frame and proves that sending has begun. The read has its own cancel flag, since
                // the shared one is meant for the sender alone.
                readExact(near, some, maxFrameSize, test::newCancelFlag(), zoravi::test::HangGuardMs);
                cancel->store(true);
                // Keep reading so the cancel, not a full buffer, ends the serve.
                while (near.waitForReadyRead(1000))
                    near.readAll();
            },
            cancel);
        QVERIFY(!served.result.ok);
        // The cancel can be noticed at different points of the serve, so the text depends on
        // timing. The test fixes only the set of permitted texts and that the result is not ok.
        const QStringList cancelTexts{QStringLiteral("已取消"), QStringLiteral("传输连接已中断，可重试续传"),
                                      QStringLiteral("源文件读取已停止，请检查后重试")};
        QVERIFY2(cancelTexts.contains(served.result.message), qPrintable(served.result.message));
        // The whole payload is 24 frames, so fewer reports mean the serve stopped before the end.
        QVERIFY(served.progress.size() < 24);
    }

    // The next frames are read and sealed ahead of the socket; a source that gives out mid-file must still be
    // reported after exactly the frames before the gap, in order, with nothing read ahead sent, and as changed.
    void aSourceThatShrinksMidFileEndsAfterTheFramesBeforeIt()
    {
        const File file = plainPayload(m_dir, 40 * 1048576);
        // Read before serving, because the file itself is cut during the test and could no longer
        // supply the expected bytes.
        const QByteArray content = test::readBytes(file.path);
        // Exactly 32 full chunks, so the gap falls on a frame boundary and the expected count is
        // exact, with no partial frame.
        const qint64 kept = 32 * 1048576;
        QList<Frame> frames;
        const Served served = serve(file, buildRequest(file, 0, false), [&](QTcpSocket& near) {
            QByteArray first;
            // A failed QVERIFY inside the lambda leaves only the lambda. The failure is still
            // recorded, and frames then stays short for the checks after the serve.
            QVERIFY(readExact(near, first, maxFrameSize, test::newCancelFlag(), zoravi::test::HangGuardMs));
            // The sender can be ahead by its few frames and the socket buffers, far less than 31 MiB.
            QFile source(file.path);
            QVERIFY(source.open(QIODevice::ReadWrite) && source.resize(kept));
            QByteArray data;
            QVERIFY(openChunk(file.secret, file.id, 0, first, data));
            frames << Frame{0, data};
            // file.size still says 40 MiB, so this keeps reading past the 32nd frame until the
            // link closes. A frame sent from beyond the cut would therefore be counted.
            frames << readFrames(near, file, 1048576);
        });
        // Cut short, the source is no longer the one offered: no later run can send it.
        QCOMPARE(served.result.message, QStringLiteral("源文件已改变，已停止传输"));
        QCOMPARE(served.result.kind, FailureKind::Final);
        QCOMPARE(frames.size(), 32);
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(frames[i].offset, qint64(i) * 1048576);
            QVERIFY(frames[i].data == content.mid(i * 1048576, 1048576));
        }
        QCOMPARE(served.progress.size(), 32);
        QCOMPARE(served.progress.last(), kept);
    }

    // The receiver goes away mid-file: the serve reports the broken link and its sealing thread has ended.
    void aReceiverGoneMidFileEndsTheServeWithNoThreadLeft()
    {
        const File file = plainPayload(m_dir, 48 * 1048576);
        // Taken before the connection exists. By the time serve() returns its peer has ended too,
        // so any extra thread in the second count would come from the serve.
        const int threadsBefore = threadsOfThisProcess();
        const Served served = serve(file, buildRequest(file, 0, false), [&](QTcpSocket& near) {
            QByteArray first;
            readExact(near, first, maxFrameSize, test::newCancelFlag(), zoravi::test::HangGuardMs);
            // abort() drops the connection at once, so the sender meets a broken link while most
            // of the 48 frames are still to go.
            near.abort();
        });
        QCOMPARE(served.result.message, QStringLiteral("传输连接已中断，可重试续传"));
        QVERIFY(served.progress.size() < 48);
        QCOMPARE(threadsOfThisProcess(), threadsBefore);
    }

    void aReplayedRequestIsRefused()
    {
        const File file = plainPayload(m_dir, 100);
        const QByteArray request = buildRequest(file, 0, true);
        // The ledger outlives both connections; the second one is refused only because the first
        // left its nonce here.
        NonceLedger ledger;
        const NonceCheck fresh = [&](QByteArrayView nonce) { return ledger.admit(nonce); };
        // The same request bytes are sent twice: the first pass must be served and the second
        // refused, with the same text as a seal that does not open.
        for (const bool first : {true, false}) {
            Result result;
            ScriptedPeer link([&](QTcpSocket& peer) {
                result = serveRequest(peer, file, request, test::newCancelFlag(), {}, fresh);
            });
            QVERIFY(link.near());
            // The result is written in the peer's callback, so it may be read only after the join.
            // Nothing reads the near end; the 100-byte payload is small enough for the socket
            // buffers.
            link.join();
            QCOMPARE(result.ok, first);
            if (!first)
                QCOMPARE(result.message, QStringLiteral("传输授权校验失败"));
        }
        // A new request of the same receiver, with its own nonce, is served.
        Result again;
        ScriptedPeer link([&](QTcpSocket& peer) {
            again = serveRequest(peer, file, buildRequest(file, 0, true), test::newCancelFlag(), {}, fresh);
        });
        link.join();
        QVERIFY(again.ok);
    }

    void theNonceLedgerForgetsTheOldestBeyondItsCapacity()
    {
        // With room for two, a and b are held and the repeated a is refused. Admitting c then
        // drops a, the oldest, so b is still refused and a is admitted again. Had the refused a
        // been renewed, b would have been dropped instead.
        NonceLedger ledger(2);
        QVERIFY(ledger.admit("aaaaaaaaaaaa"));
        QVERIFY(ledger.admit("bbbbbbbbbbbb"));
        QVERIFY(!ledger.admit("aaaaaaaaaaaa"));
        QVERIFY(ledger.admit("cccccccccccc"));
        QVERIFY(!ledger.admit("bbbbbbbbbbbb"));
        QVERIFY(ledger.admit("aaaaaaaaaaaa"));
    }

    void relayQueueMessages_data()
    {
        // Messages are three bytes long. WA and WG each report a waiting text and keep the wait
        // going, OK with a newline admits, and anything else ends it without admission.
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("waits, then admitted")
            << QByteArray("WA\nWG\nOK\n") << true << QStringList{relayAccountFullText(), relayBusyText()};
        QTest::newRow("admitted at once") << QByteArray("OK\n") << true << QStringList{};
        QTest::newRow("unknown message") << QByteArray("WA\nOK!") << false << QStringList{relayAccountFullText()};
        QTest::newRow("silence") << QByteArray("WG\n") << false << QStringList{relayBusyText()};
        // One byte never completes a message, so nothing is reported and the relay is not
        // admitted.
        QTest::newRow("closed mid-message") << QByteArray("O") << false << QStringList{};
    }
    void relayQueueMessages()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, admitted);
        QFETCH(QStringList, texts);
        ScriptedPeer link([&](QTcpSocket& relay) {
            relay.write(sent);
            relay.waitForBytesWritten(2000);
            relay.waitForReadyRead(1500);  // stays silent past the idle limit, then closes
        });
        QVERIFY(link.near());
        QStringList reported;
        // The idle limit passed here is 500 ms while the relay stays silent for up to 1500 ms, so
        // the rows without an OK end by the limit and not by the close.
        const bool result = waitRelayAdmission(
            *link.near(), test::newCancelFlag(),
            [&](long long bytes, const QString& text) {
                // Waiting moves no payload, so each report carries 0 bytes and only its text
                // matters.
                QCOMPARE(bytes, 0);
                reported << text;
            },
            500);
        QCOMPARE(result, admitted);
        QCOMPARE(reported, texts);
    }

    void relayQueuedTasks_data()
    {
        // A task counts as queued when its state is relay_requested, its phase is one of the two
        // waiting texts and it has no error. The refused rows each break one of these conditions.
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<bool>("queued");
        const QString state = QStringLiteral("relay_requested");
        QTest::newRow("account full") << QJsonObject{{"state", state}, {"phase", relayAccountFullText()}} << true;
        // An empty error string counts the same as a missing one.
        QTest::newRow("busy, empty error")
            << QJsonObject{{"state", state}, {"phase", relayBusyText()}, {"error", ""}} << true;
        QTest::newRow("with an error")
            << QJsonObject{{"state", state}, {"phase", relayBusyText()}, {"error", "x"}} << false;
        // The phase is compared as a whole, so a text that merely begins like the waiting text is
        // not enough.
        QTest::newRow("phase one character off")
            << QJsonObject{{"state", state}, {"phase", relayBusyText().chopped(1)}} << false;
        QTest::newRow("other state") << QJsonObject{{"state", "sending"}, {"phase", relayBusyText()}} << false;
    }
    void relayQueuedTasks()
    {
        QFETCH(QJsonObject, task);
        QFETCH(bool, queued);
        QCOMPARE(isRelayQueued(task), queued);
    }
};

// The tests need an event-capable core application but no windows. The .moc include after it is
// required because a class with Q_OBJECT is defined in this .cpp and not in a header.
ZORAVI_TEST_GUILESS_MAIN(RequestServingTest)
#include "tst_request_serving.moc"
