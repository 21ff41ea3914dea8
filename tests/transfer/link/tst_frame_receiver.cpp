// The receiver's frame loop over a real loopback connection: blocks stored in payload order on the helper thread
// while the next frame is read, progress on the calling thread, and every way the loop can end (a frame that does
// not open, a refused block, a sender that goes away, cancel) with nothing stored past the failure and no helper
// thread left behind.
#include "byte_sizes.h"
#include "loopback_probes.h"
#include "scripted_peer.h"
#include "stream_fixture.h"

#include "transfer/link/frame_receiver.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "support/test_main.h"

#include <QDir>
#include <QTest>
#include <QThread>

#include <limits>
#include <mutex>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ScriptedPeer;
using zoravi::test::MiB;
using zoravi::test::threadsOfThisProcess;

namespace {

const QString frameTaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

File payloadFile(qint64 size)
{
    File file;
    file.id = frameTaskId;
    file.size = size;
    file.secret = QByteArray(32, '\x2c');
    return file;
}

// How the scripted sender ends its part of the connection.
enum class SenderEnd { Stay, Close };

struct SenderScript {
    qint64 frames = -1;      // frames sent (-1: all)
    int tamperFrame = -1;    // a bit flipped in this frame
    SenderEnd end = SenderEnd::Close;
};

// Sends the payload's frames from offset as a sender does, then closes or stays connected but silent until the
// near end goes away.
ScriptedPeer::Script sendFrames(const File& file, const QByteArray& payload, qint64 offset, SenderScript script)
{
    return [=](QTcpSocket& peer) {
        const CancelFlag cancel = test::newCancelFlag();
        qint64 at = offset;
        for (int index = 0; script.frames < 0 || index < script.frames; ++index) {
            const qint64 length = std::min<qint64>(file.size - at, chunkSize);
            QByteArray frame = sealChunk(file.secret, file.id, at, payload.mid(at, length));
            if (index == script.tamperFrame)
                frame[frame.size() / 2] = char(frame[frame.size() / 2] ^ 0x10);
            if (!writeAll(peer, frame, cancel, zoravi::test::HangGuardMs))
                return;
            at += length;
            if (at >= file.size)
                break;
        }
        if (script.end == SenderEnd::Stay) {
            while (peer.state() == QAbstractSocket::ConnectedState)
                peer.waitForReadyRead(100);
        } else {
            peer.disconnectFromHost();
            if (peer.state() != QAbstractSocket::UnconnectedState)
                peer.waitForDisconnected(2000);
        }
    };
}

struct ReceivedFrames {
    FrameRun run;
    QByteArray stored;           // the blocks, concatenated in the order the store got them
    QList<qint64> progress;
    bool storeOnOtherThread = true;
    bool progressOnCallingThread = true;
};

// Runs the frame loop on the near end; `refuseAt` makes the store refuse that block (counted from 0), `cancelAfter`
// sets the cancel flag once that many blocks were stored.
ReceivedFrames receive(QTcpSocket& near, const File& file, qint64 offset, int refuseAt = -1, int cancelAfter = -1,
                 int idleMs = 5000, int storeDelayMs = 0)
{
    ReceivedFrames received;
    const CancelFlag cancel = test::newCancelFlag();
    std::mutex mutex;
    int blocks = 0;
    QThread* const caller = QThread::currentThread();
    received.run = receiveFrames(
        near, file, offset, cancel, idleMs, idleMs,
        [&](const QByteArray& block) {
            // A slow disk: the frames behind this one are read and opened before it is stored.
            if (storeDelayMs > 0)
                QThread::msleep(storeDelayMs);
            std::lock_guard lock(mutex);
            received.storeOnOtherThread = received.storeOnOtherThread && QThread::currentThread() != caller;
            if (blocks++ == refuseAt)
                return false;
            received.stored += block;
            if (blocks == cancelAfter)
                cancel->store(true);
            return true;
        },
        [&](qint64 reached) {
            received.progressOnCallingThread =
                received.progressOnCallingThread && QThread::currentThread() == caller;
            received.progress << reached;
        });
    return received;
}

}  // namespace

class FrameReceiverTest : public QObject {
    Q_OBJECT

private slots:
    void endings_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("tamperFrame");
        QTest::addColumn<int>("senderEnd");
        QTest::addColumn<int>("refuseAt");
        QTest::addColumn<int>("end");
        QTest::addColumn<qint64>("reached");
        QTest::addColumn<int>("storeDelayMs");

        const int stay = int(SenderEnd::Stay);
        const int close = int(SenderEnd::Close);
        QTest::newRow("whole payload") << 5 * MiB + 1234 << qint64(0) << qint64(-1) << -1 << close << -1
                                       << int(FrameRun::End::Complete) << 5 * MiB + 1234 << 0;
        QTest::newRow("resumed at a chunk") << 3 * MiB + 7 << 2 * MiB << qint64(-1) << -1 << close << -1
                                            << int(FrameRun::End::Complete) << 3 * MiB + 7 << 0;
        QTest::newRow("resumed at the end") << 2 * MiB << 2 * MiB << qint64(-1) << -1 << close << -1
                                            << int(FrameRun::End::Complete) << 2 * MiB << 0;
        QTest::newRow("empty payload") << qint64(0) << qint64(0) << qint64(-1) << -1 << close << -1
                                       << int(FrameRun::End::Complete) << qint64(0) << 0;
        // The sender stays connected after the bad frame: the loop must not wait for the next one.
        QTest::newRow("third frame altered") << 6 * MiB << qint64(0) << qint64(3) << 2 << stay << -1
                                             << int(FrameRun::End::OpenFailed) << 2 * MiB << 0;
        QTest::newRow("first frame altered") << 6 * MiB << qint64(0) << qint64(-1) << 0 << close << -1
                                             << int(FrameRun::End::OpenFailed) << qint64(0) << 0;
        QTest::newRow("second block refused") << 6 * MiB << qint64(0) << qint64(2) << -1 << stay << 1
                                              << int(FrameRun::End::StoreFailed) << MiB << 0;
        QTest::newRow("sender gone after two frames") << 6 * MiB << qint64(0) << qint64(2) << -1 << close << -1
                                                      << int(FrameRun::End::ReadFailed) << 2 * MiB << 0;
        // A refused block comes before the frame that never arrived after it.
        QTest::newRow("refused, then sender gone") << 6 * MiB << qint64(0) << qint64(2) << -1 << close << 1
                                                   << int(FrameRun::End::StoreFailed) << MiB << 0;
        // Blocks read and opened ahead of a slow store are stored before a later frame's failure ends the run.
        QTest::newRow("fifth frame altered, store lagging") << 8 * MiB << qint64(0) << qint64(-1) << 4 << stay << -1
                                                            << int(FrameRun::End::OpenFailed) << 4 * MiB << 150;
        QTest::newRow("third block refused, store lagging") << 8 * MiB << qint64(0) << qint64(-1) << -1 << stay << 2
                                                            << int(FrameRun::End::StoreFailed) << 2 * MiB << 150;
    }

    void endings()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, offset);
        QFETCH(qint64, frames);
        QFETCH(int, tamperFrame);
        QFETCH(int, senderEnd);
        QFETCH(int, refuseAt);
        QFETCH(int, end);
        QFETCH(qint64, reached);
        QFETCH(int, storeDelayMs);

        const File file = payloadFile(size);
        const QByteArray payload = test::continuousTone(size, 11);
        const int threadsBefore = threadsOfThisProcess();
        ReceivedFrames received;
        {
            ScriptedPeer link(sendFrames(file, payload, offset, {frames, tamperFrame, SenderEnd(senderEnd)}));
            QVERIFY(link.near());
            // An idle limit no test outlasts: a loop that waited for it would meet the test's watchdog.
            received = receive(*link.near(), file, offset, refuseAt, -1, std::numeric_limits<int>::max(), storeDelayMs);
            link.near()->abort();
        }
        QCOMPARE(int(received.run.end), end);
        QCOMPARE(received.run.offset, reached);
        QVERIFY(received.stored == payload.mid(offset, reached - offset));
        QList<qint64> expected;
        for (qint64 at = offset; at < reached;) {
            at = std::min(at + chunkSize, size);
            expected << at;
        }
        if (size == offset && end == int(FrameRun::End::Complete))
            expected << size;  // the one empty frame
        QCOMPARE(received.progress, expected);
        QVERIFY(received.storeOnOtherThread);
        QVERIFY(received.progressOnCallingThread);
        QCOMPARE(threadsOfThisProcess(), threadsBefore);
    }

    void aCancelStopsBetweenFramesWithWhatWasStored()
    {
        const File file = payloadFile(40 * MiB);
        const QByteArray payload = test::continuousTone(file.size, 5);
        ReceivedFrames received;
        {
            ScriptedPeer link(sendFrames(file, payload, 0, {-1, -1, SenderEnd::Close}));
            QVERIFY(link.near());
            received = receive(*link.near(), file, 0, -1, 2);
            link.near()->abort();
        }
        QVERIFY2(received.run.end == FrameRun::End::Cancelled || received.run.end == FrameRun::End::ReadFailed,
                 qPrintable(QString::number(int(received.run.end))));
        QVERIFY(received.run.offset >= 2 * MiB && received.run.offset < file.size);
        QCOMPARE(received.run.offset % MiB, 0);
        QVERIFY(received.stored == payload.first(received.run.offset));
        QCOMPARE(received.progress.last(), received.run.offset);
    }
};

ZORAVI_TEST_GUILESS_MAIN(FrameReceiverTest)
#include "tst_frame_receiver.moc"
