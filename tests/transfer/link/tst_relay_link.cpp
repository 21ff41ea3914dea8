// The relay link against the real service's relay on 127.0.0.1: grant checks that dial nothing, TLS that trusts
// only the grant's authority, the ticket line, admission with the queue texts, and a receiver's request and frames
// carried through the relay unchanged.
#include "service_thread.h"
#include "stream_fixture.h"

#include "service/relay/relay_certificates.h"
#include "service/relay/relay_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "transfer/link/data_request.h"
#include "transfer/link/receive_loop.h"
#include "transfer/link/relay_link.h"
#include "transfer/link/relay_queue.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/plain_payload.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <limits>
#include <mutex>
#include <thread>

using namespace zoravi;
using namespace zoravi::transfer;
using service::RelaySide;
using zoravi::test::ServiceThread;
using zoravi::test::cancelFlag;

namespace {

// Two tasks, because the relay pairs the two sides of one task; the queue test needs a second pair
// that competes with the first.
const QString TaskA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString TaskB = QStringLiteral("fedcba9876543210fedcba9876543210");
// Port 0 names no particular port. The service's port is known only at run time, and grants that
// carry it pass the check against this endpoint.
const RelayEndpoint Loopback { QStringLiteral("127.0.0.1"), 0 };

// Issues a grant from the running relay itself, for the account behind the given user index. The
// work goes through service.call(), since the relay belongs to the service's thread.
QJsonObject grantFor(ServiceThread& service, int user, const QString& task, RelaySide side)
{
    const qint64 id = service.user(user);
    return service.call([&](service::HttpService& running) {
        return service::relayServer(&running)->issueGrant(id, task, side);
    });
}

// A file without a source on disk or a hash, enough for requests, ready answers and frames, which
// are built from id, secret, size and offset. Tests in which sendRelay reads the payload use
// prepareFile instead.
File fileFor(const QString& id, qint64 size)
{
    File file;
    file.id = id;
    file.name = QStringLiteral("fabric.tif");
    file.secret = QByteArray(32, '\x5a');
    file.size = size;
    return file;
}

// Reproducible bytes. The product alone would repeat every 256 bytes; the shifted term changes
// every 2048, so that byte 0 is 0 while byte 2048 is 1.
QByteArray payload(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 37) ^ (i >> 11));
    return bytes;
}

// Collects what a progress callback hears, from any thread.
struct Heard {
    std::mutex mutex;
    QStringList texts;
    // The callback holds a plain pointer to this object, so a Heard has to outlive the run that
    // reports to it.
    LinkProgress callback()
    {
        return [this](long long, const QString& text) {
            std::lock_guard lock(mutex);
            texts.append(text);
        };
    }
    // Returns a copy made under the lock, so a test can poll and walk through the texts while the
    // link still adds to them.
    QStringList all()
    {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// A sender side written out step by step from the wire format, so the receiver's half is checked on its own.
void scriptedSender(const QJsonObject& grant, const File& file, const QByteArray& bytes, bool* served)
{
    // Returns with the socket after the TLS handshake, the ticket and the admission, or null if
    // one of them failed. An early return here leaves *served false, which the test checks after
    // joining.
    std::unique_ptr<QSslSocket> socket = openRelay(grant, cancelFlag(), {}, Loopback);
    QByteArray request;
    if (!socket || !readExact(*socket, request, requestSize, cancelFlag(), zoravi::test::HangGuardMs))
        return;
    const RequestCheck check = checkRequest(file, request);
    // The answer confirms the offset that the request asked for. A request of the older version
    // counts as a failure here, since the receiver is expected to send version 2.
    if (!check.ok || !check.version2 || !writeAll(*socket, buildReady(file, check.offset), cancelFlag(), zoravi::test::HangGuardMs))
        return;
    // Begins at the requested offset. Each frame is sealed together with its own offset, and the
    // receiver opens it with the same value, so both sides must advance by the same block sizes.
    for (qint64 offset = check.offset; offset < file.size; offset += chunkSize) {
        const QByteArray block = bytes.mid(offset, std::min<qint64>(chunkSize, file.size - offset));
        if (!writeAll(*socket, sealChunk(file.secret, file.id, offset, block), cancelFlag(), zoravi::test::HangGuardMs))
            return;
    }
    // disconnectFromHost() still sends what is waiting to be written. The state is looked at first
    // because waiting for a disconnect is not meant for a socket that is already unconnected.
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(2000);
    *served = true;
}

}  // namespace

class RelayLinkTest : public QObject {
    Q_OBJECT

private slots:
    // The angle-bracket words are placeholders: port and certificates exist only once the test has
    // made them, and the test body puts them in.
    void grantChecksDialNothing_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("host with a trailing blank") << "host" << QJsonValue("127.0.0.1 ");
        QTest::newRow("host in another notation") << "host" << QJsonValue("127.1");
        QTest::newRow("host a name") << "host" << QJsonValue("localhost");
        // The right port number, but as text, so the row fails for its type and not for its value.
        QTest::newRow("port a string") << "port" << QJsonValue("<port>");
        QTest::newRow("port not whole") << "port" << QJsonValue(443.5);
        // A null value tells the test to remove the member altogether.
        QTest::newRow("port missing") << "port" << QJsonValue();
        QTest::newRow("empty token") << "token" << QJsonValue("");
        // One unit above the longest token that portAndTokenLimits() sees accepted.
        QTest::newRow("token of 4097 units") << "token" << QJsonValue(QString(4097, u'k'));
        QTest::newRow("two certificates") << "ca_pem" << QJsonValue("<ca><other>");
        QTest::newRow("no certificate") << "ca_pem" << QJsonValue("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
        // A valid certificate followed by 8192 line breaks: its own length puts the text over the
        // limit, while the certificate part stays intact.
        QTest::newRow("certificate text over 8192 bytes") << "ca_pem" << QJsonValue("<ca>" + QString(8192, u'\n'));
        QTest::newRow("cancelled") << "cancel" << QJsonValue(true);
    }

    void grantChecksDialNothing()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        // Stands at the very address the grant names, so a dial would show up here as a pending
        // connection.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        // Two separate authorities: the first makes the valid grant, the second supplies the
        // surplus certificate of one row.
        service::RelayCertificates mine, other;
        QVERIFY(service::makeRelayCertificates(QHostAddress::LocalHost, mine));
        QVERIFY(service::makeRelayCertificates(QHostAddress::LocalHost, other));
        QJsonObject grant { { "host", "127.0.0.1" }, { "port", int(listener.serverPort()) },
                            { "token", "t0ken" }, { "ca_pem", QString::fromLatin1(mine.caPem) } };
        const RelayEndpoint fixedPort { QStringLiteral("127.0.0.1"), int(listener.serverPort()) };
        // The unchanged grant passes the checks, so each row fails for its own change alone.
        QVERIFY(checkRelayGrant(grant, fixedPort));
        CancelFlag cancel = cancelFlag();
        // This row keeps the valid grant, so it is the flag alone that has to stop openRelay
        // before it dials.
        if (member == QLatin1String("cancel")) {
            cancel->store(true);
        } else {
            QString text = value.toString();
            text.replace(QLatin1String("<port>"), QString::number(listener.serverPort()));
            text.replace(QLatin1String("<ca>"), QString::fromLatin1(mine.caPem));
            text.replace(QLatin1String("<other>"), QString::fromLatin1(other.caPem));
            // Only strings go through the placeholder replacement; numbers are inserted as they
            // are. A null inserted here is taken out again by the next step.
            grant.insert(member, value.isString() ? QJsonValue(text) : value);
            if (value.isUndefined() || value.isNull())
                grant.remove(member);
            QVERIFY(!checkRelayGrant(grant, fixedPort));
        }
        QVERIFY(!openRelay(grant, cancel, {}, fixedPort));
        // The system completes a connection to a listening socket even before anyone accepts it,
        // so an attempt would be seen within these 200 ms although openRelay has already returned.
        QVERIFY(!listener.waitForNewConnection(200));
    }

    void portAndTokenLimits()
    {
        service::RelayCertificates mine;
        QVERIFY(service::makeRelayCertificates(QHostAddress::LocalHost, mine));
        const RelayEndpoint production { QStringLiteral("203.0.113.10"), 443 };
        // The token has 4096 units, the longest accepted length; one more is refused in
        // grantChecksDialNothing().
        QJsonObject grant { { "host", "203.0.113.10" }, { "port", 443 }, { "token", QString(4096, u'k') },
                            { "ca_pem", QString::fromLatin1(mine.caPem) } };
        QVERIFY(checkRelayGrant(grant, production));
        // The endpoint names a fixed port, so another port is refused although it is a valid one;
        // the next step shows that the right port as text is refused as well.
        grant.insert("port", 8443);
        QVERIFY(!checkRelayGrant(grant, production));
        grant.insert("port", "443");
        QVERIFY(!checkRelayGrant(grant, production));
        // The loopback relay of a development build only, never for the production relay record.
        grant.insert("port", 443);
        // The port is back at its accepted value, which leaves the changed host as the one reason
        // for the refusal.
        grant.insert("host", "127.0.0.1");
        QVERIFY(!checkRelayGrant(grant, production));
    }

    void ticketLineIsCompactJson()
    {
        // The line break ends the ticket and there are no blanks between the members, so the
        // comparison fixes the exact bytes on the wire.
        QCOMPARE(relayTicketLine(QStringLiteral("abc")), QByteArray("{\"token\":\"abc\",\"wait_v1\":true}\n"));
        QCOMPARE(relayTicketLine(QStringLiteral("a\"b\\")), QByteArray("{\"token\":\"a\\\"b\\\\\",\"wait_v1\":true}\n"));
    }

    void foreignAuthorityIsRefused()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        QJsonObject grant = grantFor(service, 0, TaskA, RelaySide::Send);
        service::RelayCertificates foreign;
        QVERIFY(service::makeRelayCertificates(QHostAddress::LocalHost, foreign));
        grant.insert("ca_pem", QString::fromLatin1(foreign.caPem));
        // The altered grant is well formed and passes the check, so the refusal that follows comes
        // from the handshake: the relay's certificate was not issued by the authority the grant
        // now names.
        QVERIFY(checkRelayGrant(grant, Loopback));
        QVERIFY(!openRelay(grant, cancelFlag(), {}, Loopback));
    }

    void receiverThroughTheRelay()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        QTemporaryDir traceDir;
        const QString tracePath = traceDir.filePath(QStringLiteral("trace.txt"));
        // The variable holds for the whole process, so it is set before the sender thread starts
        // and removed after that thread has been joined.
        qputenv("ZORAVI_RELAY_TEST_TRACE", QFile::encodeName(tracePath));
        const qint64 size = 2 * chunkSize + 12345;
        const QByteArray bytes = payload(size);
        const File file = fileFor(TaskA, size);
        // Both grants are for the same task but opposite sides, which is what makes the relay pair
        // them; the two users are different accounts.
        const QJsonObject senderGrant = grantFor(service, 0, TaskA, RelaySide::Send);
        const QJsonObject receiverGrant = grantFor(service, 1, TaskA, RelaySide::Receive);

        bool served = false;
        std::thread sender(scriptedSender, senderGrant, file, bytes, &served);
        // The receiver resumes at the second chunk.
        const qint64 offset = chunkSize;
        QByteArray received;
        {
            // connectRelay also sends the request and checks the ready answer, so the first byte
            // left to read belongs to the frame at the requested offset.
            std::unique_ptr<QSslSocket> socket = connectRelay(file, offset, receiverGrant, cancelFlag(), {}, Loopback);
            QVERIFY(socket);
            for (qint64 at = offset; at < size;) {
                // From 1 MiB on this gives one full chunk and then the last 12345 bytes. Each
                // frame is longer than its data by frameOverhead, and the read must ask for
                // exactly that length to stay aligned.
                const qint64 n = std::min<qint64>(chunkSize, size - at);
                QByteArray frame, data;
                QVERIFY(readExact(*socket, frame, n + frameOverhead, cancelFlag(), zoravi::test::HangGuardMs));
                QVERIFY(openChunk(file.secret, file.id, at, frame, data));
                received += data;
                at += n;
            }
        }
        // The receiver's socket is gone by now, as its block has ended. `served` is a plain bool
        // written by the other thread, so it is read only after the join.
        sender.join();
        qunsetenv("ZORAVI_RELAY_TEST_TRACE");
        QVERIFY(served);
        QVERIFY(received == bytes.mid(offset));

        QFile trace(tracePath);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = trace.readAll().split('\n');
        // Both sides trace into the same file; the receiver's own steps come in its order.
        QList<QByteArray> receiverSteps;
        for (const QByteArray& line : lines) {
            if (line == "receiver-request-sent 0" || line == "sender-authenticated 0")
                receiverSteps.append(line);
        }
        // The sender counts as authenticated only after the request has gone out, because the
        // ready answer that proves it is a reply to that request.
        QCOMPARE(receiverSteps, (QList<QByteArray> { "receiver-request-sent 0", "sender-authenticated 0" }));
        // Two of each, one from either side: both go through TLS, ticket and pairing before their
        // ways part.
        QCOMPARE(lines.count("TLS-encrypted 0"), 2);
        QCOMPARE(lines.count("ticket-sent 0"), 2);
        QCOMPARE(lines.count("pair-ready 0"), 2);
    }

    void senderServesThroughTheRelay()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        QTemporaryDir dir;
        qputenv("ZORAVI_TRANSFER_SETTINGS", dir.filePath(QStringLiteral("transfer.ini")).toUtf8());
        const qint64 size = 2 * chunkSize + 999;
        const QByteArray bytes = payload(size);
        QFile source(dir.filePath(QStringLiteral("花型.tif")));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(bytes) == size);
        source.close();
        File file = prepareFile(source.fileName(), TaskB, cancelFlag());
        QVERIFY2(file.error.isEmpty() && file.size == size, qPrintable(file.error));
        // Set before the threads start, since both sides work from this one file object: the
        // sender seals with the secret and the receiver opens with it.
        file.secret = QByteArray(32, '\x77');
        const QString tracePath = dir.filePath(QStringLiteral("trace.txt"));
        qputenv("ZORAVI_RELAY_TEST_TRACE", QFile::encodeName(tracePath));

        Heard heard;
        QList<long long> offsets;
        std::mutex offsetsMutex;
        Result sent;
        const QJsonObject senderGrant = grantFor(service, 0, TaskB, RelaySide::Send);
        std::thread sender([&] {
            // Called on the sender's thread. Texts and offsets are collected under a mutex each;
            // `sent` needs none because it is read after the join.
            sent = sendRelay(file, senderGrant, cancelFlag(), [&](long long bytes, const QString& text) {
                heard.callback()(bytes, text);
                std::lock_guard lock(offsetsMutex);
                offsets.append(bytes);
            }, Loopback);
        });
        QByteArray received;
        {
            std::unique_ptr<QSslSocket> socket =
                connectRelay(file, 0, grantFor(service, 1, TaskB, RelaySide::Receive), cancelFlag(), {}, Loopback);
            QVERIFY(socket);
            for (qint64 at = 0; at < size;) {
                const qint64 n = std::min<qint64>(chunkSize, size - at);
                QByteArray frame, data;
                QVERIFY(readExact(*socket, frame, n + frameOverhead, cancelFlag(), zoravi::test::HangGuardMs));
                QVERIFY(openChunk(file.secret, file.id, at, frame, data));
                received += data;
                at += n;
            }
        }
        sender.join();
        qunsetenv("ZORAVI_RELAY_TEST_TRACE");
        QVERIFY2(sent.ok, qPrintable(sent.message));
        QVERIFY(received == bytes);
        QCOMPARE(heard.all().first(), QStringLiteral("正在连接传输服务"));
        // One text for each of the three frames; the first report, made while connecting, has its
        // own.
        QCOMPARE(heard.all().mid(1), QStringList(3, QStringLiteral("加速传输中")));
        // Running totals, not frame sizes: 0 while connecting, then 1048576, 2097152 and finally
        // 2098151, the full size.
        QCOMPARE(offsets, (QList<long long> { 0, chunkSize, 2 * chunkSize, size }));

        QFile trace(tracePath);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QList<QByteArray> senderLines;
        for (const QByteArray& line : trace.readAll().split('\n')) {
            // Despite its prefix this line is a step of the receiver, written when it has verified
            // the sender's answer, so it is left out of the sender's steps.
            if (line.startsWith("sender-") && line != "sender-authenticated 0")
                senderLines.append(line);
        }
        QCOMPARE(senderLines, (QList<QByteArray> { "sender-received-request 0", "sender-progress 1048576",
                                                   "sender-progress 2097152", "sender-progress " + QByteArray::number(size),
                                                   "sender-finished 1" }));
    }

    // One side's relay connection drops after the relay paired the two (its computer stopped): the other side's
    // run ends as an interruption that a new run resumes, and the receiver's text names the relay link. A sender
    // gone before its ready answer is no unreachable relay either.
    void aLinkDroppedMidwayIsAnInterruption_data()
    {
        // The second column matters only when the sender drops; the receiver row merely carries a
        // value for it.
        QTest::addColumn<bool>("senderDrops");
        QTest::addColumn<bool>("senderAnswers");
        QTest::newRow("the sender drops after a frame") << true << true;
        QTest::newRow("the sender drops before its ready answer") << true << false;
        QTest::newRow("the receiver drops") << false << false;
    }

    void aLinkDroppedMidwayIsAnInterruption()
    {
        QFETCH(bool, senderDrops);
        QFETCH(bool, senderAnswers);
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        QTemporaryDir dir;
        // Keeps the settings in the temporary directory for the length of this test, early returns
        // included.
        const zoravi::test::ScopedEnv settings("ZORAVI_TRANSFER_SETTINGS",
                                               dir.filePath(QStringLiteral("transfer.ini")).toUtf8());
        // Larger than what the socket buffers on the way hold, so that the sender still writes when the receiver
        // leaves.
        const qint64 size = (senderDrops ? 4 : 40) * chunkSize + 77;
        const QByteArray bytes = payload(size);
        QFile source(dir.filePath(QStringLiteral("source.tif")));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(bytes) == size);
        source.close();
        File file = prepareFile(source.fileName(), TaskB, cancelFlag());
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        file.secret = QByteArray(32, '\x42');
        // Both grants are issued before any side starts, so the thread and the test's own side
        // only use values that are already complete.
        const QJsonObject senderGrant = grantFor(service, 0, TaskB, RelaySide::Send);
        const QJsonObject receiverGrant = grantFor(service, 1, TaskB, RelaySide::Receive);

        Result result;
        if (senderDrops) {
            // The sender reads the request, answers and sends one frame (or nothing), then its connection is gone.
            std::thread sender([&] {
                std::unique_ptr<QSslSocket> socket = openRelay(senderGrant, cancelFlag(), {}, Loopback);
                QByteArray request;
                if (!socket || !readExact(*socket, request, requestSize, cancelFlag(), zoravi::test::HangGuardMs))
                    return;
                const RequestCheck check = checkRequest(file, request);
                // If the row wants no answer, the first condition stops everything that follows:
                // the request has been read, nothing is written, and the connection drops.
                if (senderAnswers && check.ok && writeAll(*socket, buildReady(file, check.offset), cancelFlag(), zoravi::test::HangGuardMs))
                    writeAll(*socket, sealChunk(file.secret, file.id, 0, bytes.first(chunkSize)), cancelFlag(), zoravi::test::HangGuardMs);
                // abort() discards what is still buffered, so the frame is given up to 2 s to
                // leave first. In the row without an answer there is nothing to wait for.
                socket->waitForBytesWritten(2000);
                socket->abort();
            });
            QDir().mkpath(dir.filePath(QStringLiteral("in")));
            result = receiveRelay(file, receiverGrant, dir.filePath(QStringLiteral("in")), cancelFlag(), {});
            sender.join();
            // The same text for both ways of dropping: a sender lost before its answer is reported
            // like one lost between frames.
            QCOMPARE(result.message, QStringLiteral("传输连接已中断，可重试续传"));
        } else {
            std::thread receiver([&] {
                // Takes one frame and leaves; the socket closes at the end of this block while the
                // sender still has most of its 40 chunks to write.
                std::unique_ptr<QSslSocket> socket = connectRelay(file, 0, receiverGrant, cancelFlag(), {}, Loopback);
                QByteArray frame;
                if (socket)
                    readExact(*socket, frame, chunkSize + frameOverhead, cancelFlag(), zoravi::test::HangGuardMs);
            });
            result = sendRelay(file, senderGrant, cancelFlag(), [](long long, const QString&) {}, Loopback);
            receiver.join();
        }
        QVERIFY(!result.ok);
        // `interrupted` is checked apart from `ok` because it marks a failure that a new run can
        // resume; the refused relay flag holds for either side.
        QVERIFY2(result.interrupted, qPrintable(result.message));
        QVERIFY(!result.relayAllowed);
    }

    void senderFailures()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        // Has no source on disk, which is enough because none of the cases below gets as far as
        // sending a frame.
        const File file = fileFor(TaskA, 10);
        const auto quiet = [](long long, const QString&) {};
        // Another authority's relay certificate.
        QJsonObject foreign = grantFor(service, 0, TaskA, RelaySide::Send);
        service::RelayCertificates other;
        QVERIFY(service::makeRelayCertificates(QHostAddress::LocalHost, other));
        foreign.insert("ca_pem", QString::fromLatin1(other.caPem));
        QCOMPARE(sendRelay(file, foreign, cancelFlag(), quiet, Loopback).message, QStringLiteral("传输连接暂不可用，请重试"));
        // This grant is valid; the flag is set from the start, so the result has to name the
        // cancel and not the connection.
        QCOMPARE(sendRelay(file, grantFor(service, 0, TaskA, RelaySide::Send), cancelFlag(true), quiet, Loopback).message,
                 QStringLiteral("已取消"));

        // Admitted, but the receiver never sends its request.
        std::unique_ptr<QSslSocket> silent;
        std::thread receiver([&] { silent = openRelay(grantFor(service, 1, TaskA, RelaySide::Receive), cancelFlag(), {}, Loopback); });
        QElapsedTimer timer;
        timer.start();
        const Result result = sendRelay(file, grantFor(service, 0, TaskA, RelaySide::Send), cancelFlag(), quiet, Loopback);
        // Joined before `silent` is read, since the other thread assigns it.
        receiver.join();
        QCOMPARE(result.message, QStringLiteral("接收端未响应，请重试"));
        // Shows that the text comes from a wait that ran its course, not from an early failure
        // that happens to read the same.
        QVERIFY(timer.elapsed() >= 14000);
        // The receiver really was admitted, so the sender had a partner and was waiting for its
        // request, not for the pairing.
        QVERIFY(silent);
    }

    void aWrongReadyAnswerGivesNoConnection()
    {
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const File file = fileFor(TaskA, 100);
        // Same id and size, another secret: the ready answer has the right form but cannot be
        // verified by a receiver holding the real secret.
        File impostor = file;
        impostor.secret = QByteArray(32, '\x01');
        const QJsonObject senderGrant = grantFor(service, 0, TaskA, RelaySide::Send);
        std::thread sender([&] {
            std::unique_ptr<QSslSocket> socket = openRelay(senderGrant, cancelFlag(), {}, Loopback);
            QByteArray request;
            if (socket && readExact(*socket, request, requestSize, cancelFlag(), zoravi::test::HangGuardMs))
                writeAll(*socket, buildReady(impostor, 0), cancelFlag(), zoravi::test::HangGuardMs);
            // Stays connected until the other side hangs up, for at most 3 s, so that the refusal
            // rests on the wrong answer and not on a sender that left.
            if (socket)
                socket->waitForDisconnected(3000);
        });
        QVERIFY(!connectRelay(file, 0, grantFor(service, 1, TaskA, RelaySide::Receive), cancelFlag(), {}, Loopback));
        sender.join();
    }

    void queueTextsWhileWaiting_data()
    {
        QTest::addColumn<bool>("accountFull");
        QTest::newRow("account full") << true;
        QTest::newRow("relay busy") << false;
    }

    void queueTextsWhileWaiting()
    {
        QFETCH(bool, accountFull);
        ServiceThread service([accountFull](service::ServiceConfig& config) {
            // Just one limit binds in each row. With 1 per account and 4 in all, a second pair of
            // the same account waits; with 4 and 1, any second pair waits, whatever its account.
            config.relayPairsPerAccount = accountFull ? 1 : 4;
            config.relayPairs = accountFull ? 4 : 1;
            // A short interval between notices, so that the repeated text checked below arrives
            // soon.
            config.relayQueueNoticeMs = 200;
        });
        QVERIFY2(service.ok(), qPrintable(service.error()));
        // The first transfer takes the one place.
        std::unique_ptr<QSslSocket> firstSender;
        // openRelay returns only once both sides are paired, so one of them needs a thread of its
        // own while the test opens the other.
        std::thread first([&] { firstSender = openRelay(grantFor(service, 0, TaskA, RelaySide::Send), cancelFlag(), {}, Loopback); });
        std::unique_ptr<QSslSocket> firstReceiver =
            openRelay(grantFor(service, 0, TaskA, RelaySide::Receive), cancelFlag(), {}, Loopback);
        first.join();
        QVERIFY(firstSender && firstReceiver);

        // The second waits: same account when the account is full, the other account when the relay is busy.
        const int user = accountFull ? 0 : 1;
        Heard senderHeard, receiverHeard;
        std::unique_ptr<QSslSocket> secondSender, secondReceiver;
        // Both sides of the second pair wait in threads of their own, so that this thread can
        // watch the texts and then free the place.
        std::thread a([&] { secondSender = openRelay(grantFor(service, user, TaskB, RelaySide::Send), cancelFlag(), senderHeard.callback(), Loopback); });
        std::thread b([&] { secondReceiver = openRelay(grantFor(service, user, TaskB, RelaySide::Receive), cancelFlag(), receiverHeard.callback(), Loopback); });
        const QString expected = accountFull ? relayAccountFullText() : relayBusyText();
        // Two texts on the sender's side show that the notice is repeated while the wait lasts;
        // one is enough to show that the receiver is told as well.
        QVERIFY(QTest::qWaitFor([&] { return senderHeard.all().size() >= 2 && receiverHeard.all().size() >= 1; }, zoravi::test::HangGuardMs));
        // The first transfer ends; the waiting one is admitted.
        firstSender.reset();
        // The sockets are assigned in these threads, so they are looked at only after both joins.
        a.join();
        b.join();
        QVERIFY(secondSender && secondReceiver);
        for (const QStringList& texts : { senderHeard.all(), receiverHeard.all() }) {
            QVERIFY(!texts.isEmpty());
            // All the texts heard, not just the first, must be the expected one: the reason for
            // waiting does not change on the way to admission.
            for (const QString& text : texts)
                QCOMPARE(text, expected);
        }
        firstReceiver.reset();
    }

    void cancelEndsTheWait()
    {
        // Neither the relay nor this side gives up on a lonely wait while the test runs: only the cancel ends it.
        // Declared first, the wait is ended by the service's end should the test fail.
        std::future<bool> opened;
        // 86400000 ms is a whole day, far beyond the length of the test.
        ServiceThread service([](service::ServiceConfig& config) { config.relayPartnerWaitMs = 86400000; });
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QJsonObject grant = grantFor(service, 0, TaskA, RelaySide::Send);
        CancelFlag cancel = cancelFlag();
        // The destructor of a future from std::async blocks until its task has ended. This one is
        // destroyed after the service, whose end breaks the wait, so a failed check cannot hang
        // here.
        opened = std::async(std::launch::async, [grant, cancel] {
            return openRelay(grant, cancel, {}, Loopback, std::numeric_limits<int>::max()) != nullptr;
        });
        // Cancelled once the relay holds the ticket and waits for the other side.
        const auto waiting = [&service] {
            return service.call([](service::HttpService& running) {
                // One connection with no handshake under way means that TLS is finished and the
                // relay is left with the wait for a partner. The counts are read on the service's
                // thread.
                const service::RelayServer* relay = service::relayServer(&running);
                return relay->connectionCount() == 1 && relay->handshakesInProgress() == 0;
            });
        };
        QVERIFY(QTest::qWaitFor(waiting, zoravi::test::HangGuardMs));
        // A zero wait just asks for the state: the call must still be pending, or the cancel below
        // would prove nothing.
        QVERIFY(opened.wait_for(std::chrono::seconds(0)) == std::future_status::timeout);
        cancel->store(true);
        // Bounded by the guard, so that a cancel without effect fails the test instead of blocking
        // in get().
        QVERIFY(opened.wait_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)) == std::future_status::ready);
        QVERIFY(!opened.get());
        // No pair was admitted at the end, so the null result was a wait given up, not a pairing
        // that had already taken place.
        QCOMPARE(service.call([](service::HttpService& running) {
            return service::relayServer(&running)->admittedPairs();
        }), 0);
    }
};

ZORAVI_TEST_GUILESS_MAIN(RelayLinkTest)
#include "tst_relay_link.moc"
