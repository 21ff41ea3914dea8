// Blocking reads and writes on real loopback connections: exact counts, idle limits per pause rather than per
// call, the whole-read deadline, bytes sent just before a close, cancellation, and a peer that stops reading.
#include "loopback_probes.h"
#include "scripted_peer.h"
#include "stream_fixture.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include "transfer/link/socket_io.h"

#include <QSslServer>
#include <QSslSocket>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ScriptedPeer;
using zoravi::test::cancelFlag;
using zoravi::test::sleepMs;

namespace {

// QTcpSocket only queues a write; waiting for it pushes the bytes out without an event loop. The
// loop ends when the queue is empty or when a wait fails, by timeout or by a closed connection.
void send(QTcpSocket& peer, const QByteArray& bytes)
{
    peer.write(bytes);
    while (peer.bytesToWrite() > 0 && peer.waitForBytesWritten(zoravi::test::HangGuardMs)) {
    }
}

// The product repeats every 256 bytes, but the shifted index changes the pattern every 512: byte 0
// is 0 and byte 512 is 1. A read that lost or repeated a block therefore compares unequal.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131) ^ (i >> 9));
    return bytes;
}

}  // namespace

// In each test the script given to ScriptedPeer plays the far end while the test works on near().
// Flags and buffers that a script refers to are declared before the link, so they are destroyed
// after it.
class SocketIoTest : public QObject {
    Q_OBJECT

private slots:
    void zeroBytesNeedNoPeer()
    {
        ScriptedPeer link([](QTcpSocket&) {});
        QVERIFY(link.near());
        QByteArray out("left over");
        // Nothing was sent and nothing is waited for: a read of zero bytes succeeds and still
        // empties the buffer.
        QVERIFY(readExact(*link.near(), out, 0, cancelFlag(), 1000));
        QVERIFY(out.isEmpty());
        // The cancel flag comes first, even for a read that needs no bytes.
        QVERIFY(!readExact(*link.near(), out, 0, cancelFlag(true), 1000));
    }

    void oneFrameIsTheLargestRead()
    {
        const QByteArray frame = pattern(maxReadSize);
        ScriptedPeer link([&](QTcpSocket& peer) { send(peer, frame); });
        QVERIFY(link.near());
        QByteArray out;
        // Refused for its size without taking a byte off the connection: the read that follows
        // still gets the frame from its first byte.
        QVERIFY(!readExact(*link.near(), out, maxReadSize + 1, cancelFlag(), 5000));
        QVERIFY(out.isEmpty());
        QVERIFY(readExact(*link.near(), out, maxReadSize, cancelFlag(), zoravi::test::HangGuardMs));
        QCOMPARE(out, frame);
    }

    // The limit is a pause without bytes, not a deadline for the whole read. A pause past the limit lasts until the
    // reader gave up, so a busy machine cannot shorten it; the short ones are a twentieth of the limit.
    void pausesAgainstTheIdleLimit_data()
    {
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<bool>("expected");
        // The 29 gaps between 30 pieces come to 2,900 ms, over the limit of 2,000, while no single
        // gap comes near it.
        QTest::newRow("many short pauses, longer than the limit in total") << 100 << 30 << true;
        // A negative pause selects the semaphore: the second piece waits until the reader has
        // returned.
        QTest::newRow("one pause past the limit") << -1 << 2 << false;
    }
    void pausesAgainstTheIdleLimit()
    {
        QFETCH(int, pauseMs);
        QFETCH(int, pieces);
        QFETCH(bool, expected);
        const QByteArray bytes = pattern(100 * pieces);
        // Lets the script wait for the reader's return instead of guessing how long that takes.
        QSemaphore readerDone;
        ScriptedPeer link([&](QTcpSocket& peer) {
            for (int i = 0; i < pieces; ++i) {
                send(peer, bytes.mid(100 * i, 100));
                if (pauseMs >= 0)
                    sleepMs(pauseMs);
                else if (!readerDone.tryAcquire(1, zoravi::test::HangGuardMs))
                    return;
            }
        });
        QVERIFY(link.near());
        QByteArray out;
        const bool read = readExact(*link.near(), out, bytes.size(), cancelFlag(), 2000);
        // One permit for each piece, so the script does not block at any of its waits and can run
        // to its end.
        readerDone.release(pieces);
        QCOMPARE(read, expected);
        if (expected)
            QCOMPARE(out, bytes);
    }

    void theDeadlineEndsATrickle()
    {
        std::atomic<bool> stop = false;
        ScriptedPeer link([&](QTcpSocket& peer) {
            // A byte every 100 ms keeps the idle limit of 1,500 ms from running out, but 68 of
            // them need about 6,700 ms. The deadline of 2,000 ms must therefore be what ends the
            // read.
            while (!stop) {
                send(peer, "x");
                sleepMs(100);
            }
        });
        QVERIFY(link.near());
        QByteArray out;
        QVERIFY(!readExact(*link.near(), out, 68, cancelFlag(), 1500, QDeadlineTimer(2000)));
        // The bytes that came before the deadline stay in the buffer although the read failed.
        QVERIFY(!out.isEmpty() && out.size() < 68);
        stop = true;
    }

    void bytesSentJustBeforeACloseStillCount()
    {
        const QByteArray bytes = pattern(5000);
        ScriptedPeer link([&](QTcpSocket& peer) {
            send(peer, bytes);
            peer.disconnectFromHost();
        });
        QVERIFY(link.near());
        // The script has finished before the first read, so all the bytes and the close are
        // already under way.
        link.join();
        QByteArray out;
        QVERIFY(readExact(*link.near(), out, bytes.size(), cancelFlag(), zoravi::test::HangGuardMs));
        QCOMPARE(out, bytes);
        QVERIFY(!readExact(*link.near(), out, 1, cancelFlag(), 1500));  // closed, nothing more
        // Callers tell a closed link from a silent one by the socket's state.
        QVERIFY(link.near()->state() != QAbstractSocket::ConnectedState);
    }

    // Bytes the socket object buffered earlier come before those still in the kernel, however a read gets them.
    void bufferedBytesComeBeforeLaterOnes()
    {
        const QByteArray bytes = pattern(3 * 1048576 + 77);
        std::atomic<bool> firstRead = false;
        ScriptedPeer link([&](QTcpSocket& peer) {
            send(peer, bytes.first(1000));
            // Keeps the later bytes back until the first 1,000 are known to sit in the socket
            // object, so that the two parts cannot arrive together.
            while (!firstRead)
                sleepMs(5);
            send(peer, bytes.sliced(1000));
        });
        QVERIFY(link.near());
        QTcpSocket& near = *link.near();
        // Waiting for readyRead moves bytes from the kernel into the QTcpSocket's own buffer,
        // which is the state this test needs.
        while (near.bytesAvailable() < 1000 && near.waitForReadyRead(zoravi::test::HangGuardMs)) {
        }
        QCOMPARE(near.bytesAvailable(), qint64(1000));
        firstRead = true;
        QByteArray out;
        // Takes 600 of the 1,000 buffered bytes. The 400 left over must then open the large read
        // that follows, ahead of anything still in the kernel.
        QVERIFY(readExact(near, out, 600, cancelFlag(), zoravi::test::HangGuardMs));
        QVERIFY(out == bytes.first(600));
        QVERIFY(readExact(near, out, maxReadSize, cancelFlag(), zoravi::test::HangGuardMs));
        QVERIFY(out == bytes.sliced(600, maxReadSize));
        QByteArray rest;
        while (rest.size() < bytes.size() - 600 - maxReadSize) {
            // No read may ask for more than maxReadSize, so the remainder comes in pieces, the
            // last one just as long as what is missing.
            QVERIFY(readExact(near, out, qMin<qint64>(maxReadSize, bytes.size() - 600 - maxReadSize - rest.size()),
                              cancelFlag(), 5000));
            rest += out;
        }
        QVERIFY(rest == bytes.sliced(600 + maxReadSize));
    }

    // Readers pass one buffer for every frame: each read leaves exactly its own bytes, a failed one what arrived.
    void aReusedBufferHoldsOnlyTheLatestRead()
    {
        const QByteArray bytes = pattern(maxReadSize + 3000);
        ScriptedPeer link([&](QTcpSocket& peer) {
            send(peer, bytes);
            peer.disconnectFromHost();
        });
        QVERIFY(link.near());
        link.join();
        QByteArray out;
        QVERIFY(readExact(*link.near(), out, maxReadSize, cancelFlag(), zoravi::test::HangGuardMs));
        QVERIFY(out == bytes.first(maxReadSize));
        // Much shorter than the read before it, so a buffer that was not cut to size would show
        // old bytes behind the 1,000 new ones.
        QVERIFY(readExact(*link.near(), out, 1000, cancelFlag(), zoravi::test::HangGuardMs));
        QVERIFY(out == bytes.sliced(maxReadSize, 1000));
        // 2,000 bytes are left and the peer has closed, so a read of 5,000 fails. The buffer then
        // holds those 2,000 and nothing of the earlier reads.
        QVERIFY(!readExactUntil(*link.near(), out, 5000, [] { return false; }, 1500));
        QVERIFY(out == bytes.sliced(maxReadSize + 1000));
    }

    void aStopTestEndsAWaitingRead()
    {
        // The test sends nothing, so this wait just holds the connection open, silent, for up to
        // three seconds.
        ScriptedPeer link([](QTcpSocket& peer) { peer.waitForReadyRead(3000); });
        QVERIFY(link.near());
        std::atomic<int> asked = 0;
        QByteArray out;
        // The stop test says no three times and yes the fourth. A count of exactly 4 shows that it
        // is asked repeatedly during the wait and not again after its yes.
        QVERIFY(!readExactUntil(*link.near(), out, 10, [&] { return ++asked > 3; }, 60000));
        QCOMPARE(asked.load(), 4);
    }

    void aCancelEndsAWaitingRead()
    {
        std::atomic<bool> stop = false;
        ScriptedPeer link([&](QTcpSocket&) {
            while (!stop)
                sleepMs(20);
        });
        QVERIFY(link.near());
        const CancelFlag cancel = cancelFlag();
        std::thread canceller([&] {
            // Gives the read time to be waiting already when the flag is set.
            sleepMs(200);
            cancel->store(true);
        });
        QByteArray out;
        // An idle limit no test outlasts: only the flag can end the read.
        QVERIFY(!readExact(*link.near(), out, 10, cancel, std::numeric_limits<int>::max()));
        canceller.join();
        stop = true;
    }

    void aCancelAfterTheDataArrivedStillFails()
    {
        ScriptedPeer link([](QTcpSocket& peer) { send(peer, "0123456789"); });
        QVERIFY(link.near());
        link.join();
        // Either half will do: waitForReadyRead reports bytes that come in now, bytesAvailable
        // those that were buffered before.
        QVERIFY(link.near()->waitForReadyRead(zoravi::test::HangGuardMs) || link.near()->bytesAvailable() > 0);
        QByteArray out;
        // All ten bytes are there to take, yet the flag that is already set makes the read fail.
        QVERIFY(!readExact(*link.near(), out, 10, cancelFlag(true), 1500));
    }

    void writesReachAReadingPeer()
    {
        const QByteArray bytes = pattern(8 * 1048576);
        QByteArray received;
        ScriptedPeer link([&](QTcpSocket& peer) {
            while (received.size() < bytes.size() && peer.waitForReadyRead(zoravi::test::HangGuardMs))
                received += peer.readAll();
        });
        QVERIFY(link.near());
        QVERIFY(writeAll(*link.near(), bytes, cancelFlag(), zoravi::test::HangGuardMs));
        // Success means that the socket object's own queue is empty as well, not just that it
        // accepted the bytes.
        QCOMPARE(link.near()->bytesToWrite(), qint64(0));
        // The script's thread fills received, so it must have ended before the comparison reads
        // it.
        link.join();
        QCOMPARE(received, bytes);
    }

    void aPeerThatStopsReadingFailsTheWriteOnceBuffersFill()
    {
        std::atomic<bool> stop = false;
        ScriptedPeer link([&](QTcpSocket&) {
            while (!stop)
                sleepMs(20);
        });
        QVERIFY(link.near());
        bool ok = true;
        // The first writes may succeed, since the kernel's buffers on both sides take them. 64 MiB
        // in all is meant to fill those, after which a write makes no progress for 700 ms and
        // fails.
        for (int i = 0; i < 64 && ok; ++i)
            ok = writeAll(*link.near(), pattern(1048576), cancelFlag(), 700);
        QVERIFY(!ok);
        // The failure came from the stall and not from a lost connection, which the caller can
        // tell by the state.
        QCOMPARE(link.near()->state(), QAbstractSocket::ConnectedState);
        stop = true;
    }

    void aCancelledWriteFails()
    {
        ScriptedPeer link([](QTcpSocket& peer) { peer.waitForReadyRead(2000); });
        QVERIFY(link.near());
        QVERIFY(!writeAll(*link.near(), "bytes", cancelFlag(true), 1000));
    }

    // A TLS write counts as done only when the encrypted bytes have left the socket too.
    void aTlsWriteWaitsForTheEncryptedBytes()
    {
        const test::TestCertificates certificates = test::makeTestCertificates();
        QVERIFY(!certificates.isNull());
        // The server stays on this thread, where the test's end of the connection is written; the
        // client reads on a thread of its own.
        QSslServer server;
        QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
        serverConfig.setLocalCertificate(certificates.server);
        serverConfig.setPrivateKey(certificates.serverKey);
        server.setSslConfiguration(serverConfig);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const quint16 port = server.serverPort();
        const QByteArray bytes = pattern(3 * 1048576);
        QByteArray received;
        std::thread reader([&] {
            QSslSocket client;
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            // Makes the test CA the one authority the client accepts, without which the handshake
            // with the test's certificate would fail.
            config.setCaCertificates({certificates.ca});
            client.setSslConfiguration(config);
            client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            if (!client.waitForEncrypted(zoravi::test::HangGuardMs))
                return;
            while (received.size() < bytes.size() && client.waitForReadyRead(zoravi::test::HangGuardMs))
                received += client.readAll();
        });
        // QSslServer hands over the connection after its handshake, which needs this thread's events.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), zoravi::test::HangGuardMs);
        // QSslServer hands out its connections as QTcpSocket. The cast gives access to
        // encryptedBytesToWrite; the server remains the owner.
        auto* near = qobject_cast<QSslSocket*>(server.nextPendingConnection());
        QVERIFY(near);
        QVERIFY(writeAll(*near, bytes, cancelFlag(), zoravi::test::HangGuardMs));
        // bytesToWrite counts plaintext not yet encrypted, encryptedBytesToWrite the ciphertext
        // still queued. Looking at the first alone would call a write finished too early.
        QCOMPARE(near->bytesToWrite() + near->encryptedBytesToWrite(), qint64(0));
        reader.join();
        QCOMPARE(received, bytes);
    }
};

ZORAVI_TEST_MAIN(SocketIoTest)
#include "tst_socket_io.moc"
