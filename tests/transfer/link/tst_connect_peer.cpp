// One connection attempt against scripted senders on 127.0.0.1: the version 2 handshake, rejected answers, refused
// and silent candidates, cancellation and the records each case leaves.
#include "transfer/link/connect_peer.h"

#include "transfer/link/data_request.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/socket_io.h"
#include "loopback_probes.h"
#include "scripted_sender.h"
#include "support/test_main.h"

#include <QTcpServer>
#include <QTest>
#include <QtEndian>

#include <limits>
#include <thread>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// The 32 hex digits spell 16 bytes, a0 to af. Every File built here carries this same id, so tests
// that swap the secret differ in the key alone.
const QString connectTaskId = QStringLiteral("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

File taskFile(qint64 size)
{
    File file;
    file.id = connectTaskId;
    file.name = QStringLiteral("pattern.tif");
    file.size = size;
    // A 32-byte key shared by both ends unless a test overwrites it; the wrong-key test puts 0x01
    // and 0x02 bytes here to force a mismatch.
    file.secret = QByteArray(32, '\x5a');
    return file;
}

// Collects diagnostic records in arrival order. The list has no lock, and each test declares it
// before its DiagnosticScope so that it outlives the callback holding a reference to it.
struct Records {
    QList<QJsonObject> list;
    // Reduces the records to their stage names, keeping order and repeats. A record without a
    // stage yields an empty string, so it still breaks an exact comparison.
    QStringList stages() const
    {
        QStringList out;
        for (const QJsonObject& record : list)
            out << record.value(QStringLiteral("stage")).toString();
        return out;
    }
};

// Overrides only the attempt window; the other timings keep their defaults.
ReceiveTimings connectTimings(int windowMs)
{
    ReceiveTimings timings;
    timings.attemptWindowMs = windowMs;
    return timings;
}

// A window no test outlasts: an attempt that waited for it instead of ending would be stopped by the test's
// watchdog.
ReceiveTimings endlessWindow()
{
    return connectTimings(std::numeric_limits<int>::max());
}

// Builds a candidate by hand for cases with no ScriptedSender to supply its endpoint().
QJsonObject at(const QString& host, int port)
{
    return {{QStringLiteral("host"), host}, {QStringLiteral("port"), port}};
}

}  // namespace

// Qt Test runs each private slot as a separate case. The class has no members, so cases share no
// state, and a failed QVERIFY or QCOMPARE returns from the slot at once.
class TestConnectPeer : public QObject {
    Q_OBJECT

private slots:
    void rejectedAnswerDropsOnlyThatCandidate()
    {
        const File file = taskFile(5 * 1048576);
        ScriptedSender liar(wrongReady());
        const ScriptedSender::Script serve = servePayload(file, QByteArray(file.size, 'x'));
        // The honest sender answers once the liar's answer was rejected, so the records come in one order.
        std::atomic<bool> liarRejected { false };
        // The script holds a reference to liarRejected, so the flag is declared first and
        // destroyed after the sender.
        ScriptedSender sender([serve, &liarRejected](QTcpSocket& connection, const QByteArray& request,
                                                     const std::atomic<bool>& stop) {
            // Bounds the wait in case the rejection never comes. The script then serves anyway,
            // and the order check on the stages reports the problem instead of a hang.
            const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangGuardMs);
            while (!liarRejected.load() && !stop.load() && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            serve(connection, request, stop);
        });
        Records records;
        DiagnosticScope scope([&records, &liarRejected](QJsonObject record) {
            // Recording the rejection is what releases the honest sender, so handshake_ok can only
            // follow handshake_rejected. The flag is atomic because the sender's script polls it
            // while connectPeer is running.
            if (record.value(QStringLiteral("stage")).toString() == QLatin1String("handshake_rejected"))
                liarRejected = true;
            records.list.append(record);
        });
        auto socket = connectPeer(file, 2 * 1048576, {liar.endpoint(), sender.endpoint()}, {}, 2, endlessWindow());
        QVERIFY(socket);
        QCOMPARE(socket->peerPort(), sender.port());
        // Exactly one request reached the sender, and it carried the offset given to connectPeer:
        // 2 MiB of a 5 MiB file.
        QCOMPARE(sender.requestedOffsets(), QList<qint64>{2 * 1048576});
        // Bytes after the ready answer stay for the receive loop: the first frame sits at the requested offset.
        QByteArray header;
        // The first 8 of the 12 header bytes are the frame's offset in big-endian order, here
        // 2097152. Had connectPeer consumed anything past the ready answer, this read would start
        // mid-frame and give another number.
        QVERIFY(readExact(*socket, header, 12, {}, HangGuardMs));
        QCOMPARE(qFromBigEndian<quint64>(header.constData()), quint64(2 * 1048576));

        // Both dials are recorded before either connection is reported. The index checks below
        // rely on this exact list: entry 6 is the rejection and entry 7 the success.
        QCOMPARE(records.stages(),
                 QStringList({QStringLiteral("direct_connect"), QStringLiteral("direct_connect"),
                              QStringLiteral("tcp_connected"), QStringLiteral("handshake_sent"),
                              QStringLiteral("tcp_connected"), QStringLiteral("handshake_sent"),
                              QStringLiteral("handshake_rejected"), QStringLiteral("handshake_ok")}));
        QCOMPARE(records.list.first().value(QStringLiteral("attempt")).toInt(), 2);
        QCOMPARE(records.list[6].value(QStringLiteral("port")).toInt(), int(liar.port()));
        QCOMPARE(records.list[7].value(QStringLiteral("port")).toInt(), int(sender.port()));
    }

    // Covers a key mismatch from both sides: one sender cannot open the request and closes, which
    // shows up as tcp_error, while the other ignores the request and answers under a wrong key,
    // giving handshake_rejected. The two may finish in either order, so the test checks only that
    // both stages occur.
    void wrongKeyAnswerIsRejected()
    {
        File other = taskFile(1000);
        other.secret = QByteArray(32, '\x01');
        ScriptedSender sender(servePayload(other, QByteArray(1000, 'x')));  // cannot open our request: closes
        File wrongReadyKey = taskFile(1000);
        ScriptedSender impostor([wrongReadyKey](QTcpSocket& connection, const QByteArray& request,
                                                const std::atomic<bool>& stop) {
            // The captured copy is const inside this lambda, so the secret is changed on a local
            // one.
            File signer = wrongReadyKey;
            signer.secret = QByteArray(32, '\x02');
            Q_UNUSED(request);
            connection.write(buildReady(signer, 0));
            connection.flush();
            // Keeps the connection open after the answer, so the rejection must come from its
            // content and not from a disconnect. The 20 ms waits let the loop notice stop
            // promptly.
            while (!stop.load() && connection.state() == QAbstractSocket::ConnectedState)
                connection.waitForReadyRead(20);
        });
        Records records;
        DiagnosticScope scope([&records](QJsonObject record) { records.list.append(record); });
        // Both dead: no waiting out the window.
        QVERIFY(!connectPeer(taskFile(1000), 0, {sender.endpoint(), impostor.endpoint()}, {}, 1, endlessWindow()));
        QVERIFY(records.stages().contains(QStringLiteral("handshake_rejected")));
        QVERIFY(records.stages().contains(QStringLiteral("tcp_error")));
    }

    void nothingToDialReturnsAtOnce()
    {
        Records records;
        DiagnosticScope scope([&records](QJsonObject record) { records.list.append(record); });
        // With no candidates the endless window must not be entered at all, and not even a
        // direct_connect record is left.
        QVERIFY(!connectPeer(taskFile(10), 0, {}, {}, 1, endlessWindow()));
        QVERIFY(records.list.isEmpty());
    }

    void refusedAndNonLiteralCandidatesFailFast()
    {
        Records records;
        DiagnosticScope scope([&records](QJsonObject record) { records.list.append(record); });
        const int refused = closedPort();
        // Both candidates use the same closed port and differ only in host, one an address and the
        // other a name.
        QVERIFY(!connectPeer(taskFile(10), 0, {at(QStringLiteral("127.0.0.1"), refused), at(QStringLiteral("localhost"), refused)},
                             {}, 1, endlessWindow()));
        QCOMPARE(records.stages(), QStringList({QStringLiteral("direct_connect"), QStringLiteral("direct_connect"),
                                                QStringLiteral("tcp_error"), QStringLiteral("tcp_error")}));
        // Skips the two direct_connect records and checks the error details on both failures.
        for (const QJsonObject& record : records.list.mid(2)) {
            QVERIFY(record.contains(QStringLiteral("socket_error")));
            QVERIFY(record.contains(QStringLiteral("socket_state")));
            QVERIFY(!record.value(QStringLiteral("message")).toString().isEmpty());
        }
        // The exact error code is pinned only for the numeric address; for localhost the test asks
        // just that the failure carries an error and keeps the host as it was given.
        QCOMPARE(records.list[2].value(QStringLiteral("socket_error")).toInt(),
                 int(QAbstractSocket::ConnectionRefusedError));
        QCOMPARE(records.list[3].value(QStringLiteral("host")).toString(), QStringLiteral("localhost"));
    }

    void silentCandidatesTimeOutWithRecords()
    {
        ScriptedSender silent(staySilent());
        Records records;
        DiagnosticScope scope([&records](QJsonObject record) { records.list.append(record); });
        // The one case that lets the window run out, hence a short 400 ms. The sender accepts but
        // never answers, so the attempt gets as far as handshake_sent.
        QVERIFY(!connectPeer(taskFile(10), 0, {silent.endpoint()}, {}, 3, connectTimings(400)));
        QCOMPARE(records.stages(),
                 QStringList({QStringLiteral("direct_connect"), QStringLiteral("tcp_connected"),
                              QStringLiteral("handshake_sent"), QStringLiteral("handshake_timeout")}));
        const QJsonObject timeout = records.list.last();
        QCOMPARE(timeout.value(QStringLiteral("message")).toString(), QStringLiteral("Transfer handshake timeout"));
        QCOMPARE(timeout.value(QStringLiteral("port")).toInt(), int(silent.port()));
        // Only a lower bound is checked, so a slow machine cannot fail the test, but giving up
        // before the window ends does.
        QVERIFY(timeout.value(QStringLiteral("elapsed_ms")).toInteger() >= 400);
    }

    void cancelEndsThePollWithoutTimeoutRecords()
    {
        ScriptedSender silent(staySilent());
        Records records;
        DiagnosticScope scope([&records](QJsonObject record) { records.list.append(record); });
        // Shared ownership keeps the flag alive for both the cancelling thread and connectPeer,
        // whichever finishes last.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread canceller([cancel] {
            // The delay gives the attempt time to connect and start waiting. With a silent sender
            // and an endless window, the flag is then what ends it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel->store(true);
        });
        QVERIFY(!connectPeer(taskFile(10), 0, {silent.endpoint()}, cancel, 1, endlessWindow()));
        canceller.join();
        // Cancellation must not be reported as a failure of the candidate, so neither a timeout
        // nor a socket error may appear.
        QVERIFY(!records.stages().contains(QStringLiteral("handshake_timeout")));
        QVERIFY(!records.stages().contains(QStringLiteral("tcp_error")));
    }
};

// The .moc include below is required because the Q_OBJECT class is defined in a .cpp file.
ZORAVI_TEST_GUILESS_MAIN(TestConnectPeer)
#include "tst_connect_peer.moc"
