// Payloads between two endpoints on 127.0.0.1: the peer server serving, the receive loop (or the legacy pass)
// receiving, real files compared; and a sender process killed mid-transfer, after which the receiver resumes from
// where it stopped.
#include "transfer/link/peer_server.h"
#include "transfer/link/receive_loop.h"
#include "transfer/payload/plain_payload.h"

#include "byte_sizes.h"
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <csignal>
#include <sys/types.h>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Given to prepareFile for the plain rows; the stream and folder payloads are prepared from a path
// alone.
const QString plainTaskId = QStringLiteral("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");

// What one receive left behind: its result and its progress reports in order of arrival. The list
// is filled on the pool thread under the mutex of receiveWhileServing and copied out once the run
// has ended.
struct ReceivedWhileServing {
    Result result;
    QList<QPair<qint64, QString>> progress;
};

// Runs the receiving side on a pool thread while this thread's event loop lets the server accept.
ReceivedWhileServing receiveWhileServing(const std::function<Result(const LinkProgress&)>& body)
{
    // Held through shared pointers because the progress callback owns its own references: a copy
    // of it that outlives the body still writes to live memory.
    auto received = std::make_shared<ReceivedWhileServing>();
    auto mutex = std::make_shared<QMutex>();
    QFuture<Result> future = QtConcurrent::run([body, received, mutex] {
        return body([received, mutex](long long bytes, QString text) {
            QMutexLocker lock(mutex.get());
            received->progress.append({bytes, text});
        });
    });
    // qWaitFor keeps processing events, which a server living in this thread needs to accept and
    // answer; blocking on the future instead would stall both ends. The body borrows the caller's
    // locals by reference, so returning while it still runs would leave them dangling. A run past
    // the guard therefore ends the process.
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, zoravi::test::HangGuardMs))
        qFatal("the receive did not end");
    // Taken for the copy too, so that a late report cannot change the list while it is being
    // copied.
    QMutexLocker lock(mutex.get());
    received->result = future.result();
    return *received;
}

// Idle limits of 10 s against an attempt window of 3 s. Fields not set here, the legacy ones among
// them, keep the defaults of ReceiveTimings.
ReceiveTimings servingTimings()
{
    ReceiveTimings timings;
    timings.attemptWindowMs = 3000;
    timings.frameIdleMs = 10000;
    timings.firstStreamFrameIdleMs = 10000;
    return timings;
}

// The child sender: offers the File described in the JSON file on a loopback peer server, prints its port and
// serves until it is killed.
int serveInChild(const QString& descriptionPath)
{
    // Exit code 2 stands for an unreadable description and 3 for a server without an endpoint; in
    // both cases no port is printed, so the parent's ChildSender reports that it is not listening.
    QFile description(descriptionPath);
    if (!description.open(QIODevice::ReadOnly))
        return 2;
    const QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
    File file = File::fromSource(object);
    // The test adds the secret to the description as hex under a key of its own. Both processes
    // need the same one, since the receiver opens what the sender sealed with it.
    file.secret = QByteArray::fromHex(object.value(QStringLiteral("test_secret")).toString().toLatin1());
    PeerServer server(nullptr, PeerListener::LocalHost);
    // Offered before the port is printed: a parent that has read the port can connect at once and
    // finds the file on offer.
    server.offer(file);
    const QJsonArray endpoints = server.endpoints();
    if (endpoints.isEmpty())
        return 3;
    // Qt::endl flushes. Without that the line would stay in this process's buffer while exec()
    // runs, and the parent would wait for it until its guard expires.
    QTextStream(stdout) << endpoints.first().toObject().value(QStringLiteral("port")).toInt() << Qt::endl;
    return QCoreApplication::exec();
}

// Started as `<program> peer_transfer_sender <description>`.
const char* const senderChild = "peer_transfer_sender";

// For `<program> peer_transfer_sender offer.json` this main expects two arguments, a leading entry
// and the description path, so the child's name must already have been taken out. Anything else
// returns 1.
int senderMain(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 1;
    return serveInChild(QString::fromLocal8Bit(argv[1]));
}

// Initialising this constant is what registers the child's main, before the program's own main
// runs. Nothing reads the value.
[[maybe_unused]] const bool senderRegistered = zoravi::test::registerTestMain(senderChild, senderMain);

// Owns a second process of this same executable. The constructor blocks until the child has
// printed its port or a guard expires; on failure the port stays 0, so callers check listening()
// before they use pid() or endpoints().
class ChildSender {
public:
    explicit ChildSender(const QString& descriptionPath)
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({QString::fromLatin1(senderChild), descriptionPath});
        // Only the error output is passed through; standard output stays readable here, since the
        // port arrives on it.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        // A line that is no number converts to 0, which listening() treats like a child that never
        // started.
        if (m_process.waitForStarted(zoravi::test::HangGuardMs) && m_process.waitForReadyRead(zoravi::test::HangGuardMs))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~ChildSender()
    {
        // The child serves in an endless event loop and would not end by itself. Waiting
        // afterwards lets QProcess collect it before it is destroyed.
        m_process.kill();
        m_process.waitForFinished(zoravi::test::HangGuardMs);
    }
    qint64 pid() const { return m_process.processId(); }
    QJsonArray endpoints() const
    {
        return {QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")}, {QStringLiteral("port"), m_port}}};
    }
    bool listening() const { return m_port > 0; }

private:
    QProcess m_process;
    int m_port = 0;
};

}  // namespace

class TestPeerTransfer : public QObject {
    Q_OBJECT

private slots:
    // Runs before each data row as well, so that no row finds partial files or settings left by
    // another.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
        QVERIFY(QDir().mkpath(receiveFolder()));
    }
    void cleanup()
    {
        // The variable names a file inside the directory, so its scope ends before the directory
        // is removed.
        m_settings.reset();
        m_dir.reset();
    }

    // Plain payloads run with both values of modernPeer; stream and folder2 run with false and are
    // still expected to show the text of the receive loop.
    void payloadsOverLoopback_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("modernPeer");
        QTest::newRow("plain, receive loop") << QStringLiteral("plain") << true;
        QTest::newRow("plain, legacy pass") << QStringLiteral("plain") << false;
        QTest::newRow("stream") << QStringLiteral("stream") << false;
        QTest::newRow("folder2") << QStringLiteral("folder2") << false;
    }
    void payloadsOverLoopback()
    {
        QFETCH(QString, kind);
        QFETCH(bool, modernPeer);
        const QString sourcePath = kind == QLatin1String("folder2") ? m_dir->filePath(QStringLiteral("图案库"))
                                                                    : m_dir->filePath(QStringLiteral("印花 样本.tif"));
        File file;
        if (kind == QLatin1String("folder2")) {
            makeSampleTree(sourcePath);
            file = buildFolder(sourcePath);
        } else {
            // 333 bytes past a whole number of MiB, so the payload does not end on a MiB boundary.
            QVERIFY(writeBytes(sourcePath, continuousTone(5 * MiB + 333)));
            if (kind == QLatin1String("stream")) {
                file = preparedStream(sourcePath);
            } else {
                file = prepareFile(sourcePath, plainTaskId, newCancelFlag());
                file.secret = QByteArray(32, '\x44');
            }
        }
        QVERIFY2(file.error.isEmpty() && !file.id.isEmpty(), qPrintable(file.error));

        PeerServer server(nullptr, PeerListener::LocalHost);
        server.offer(file);
        const QJsonArray endpoints = server.endpoints();
        QCOMPARE(endpoints.size(), 1);
        const QString folder = receiveFolder();
        const ReceivedWhileServing received = receiveWhileServing([&](const LinkProgress& progress) {
            return receiveDirect(file, endpoints, folder, newCancelFlag(), progress, true, modernPeer, {}, servingTimings());
        });
        QVERIFY2(received.result.ok, qPrintable(received.result.message));
        QVERIFY(!received.progress.isEmpty());
        // The full size is reported twice: once under the transfer text, checked below, and
        // finally under the text for verification.
        QCOMPARE(received.progress.last(), qMakePair(file.size, QStringLiteral("正在校验")));
        // Only plain with modernPeer false gives the legacy text. For stream with false, the
        // second half of the condition is true and the loop's text is expected.
        const QString expectedText = modernPeer || kind != QLatin1String("plain") ? QStringLiteral("直连传输中")
                                                                                  : QStringLiteral("直传中");
        QVERIFY(received.progress.contains(qMakePair(file.size, expectedText)));
        if (kind == QLatin1String("folder2"))
            QCOMPARE(treeDifference(sourcePath, received.result.result), QString());
        else
            QCOMPARE(readBytes(received.result.result), readBytes(sourcePath));
        // The finished payload lies directly in the receive folder, not in a folder for partials
        // below it.
        QCOMPARE(QFileInfo(received.result.result).dir().absolutePath(), QDir(folder).absolutePath());
    }

    void killedSenderResumesWhereItStopped()
    {
        const QString sourcePath = m_dir->filePath(QStringLiteral("大图 large.tif"));
        // Twelve times the 4 MiB at which the sender is killed, which leaves plenty still to send
        // at that moment.
        const QByteArray content = continuousTone(48 * MiB, 11);
        QVERIFY(writeBytes(sourcePath, content));
        const File file = preparedStream(sourcePath);
        QVERIFY(file.error.isEmpty());
        QJsonObject description = file.toSource();
        description.insert(QStringLiteral("test_secret"), QString::fromLatin1(file.secret.toHex()));
        const QString descriptionPath = m_dir->filePath(QStringLiteral("offer.json"));
        QVERIFY(writeBytes(descriptionPath, QJsonDocument(description).toJson()));
        const QString folder = receiveFolder();

        qint64 stoppedAt = 0;
        {
            ChildSender sender(descriptionPath);
            QVERIFY(sender.listening());
            // Read after listening() has been verified: processId() is 0 for a process that is not
            // running, and kill() with 0 would signal the test's own process group.
            const qint64 pid = sender.pid();
            const ReceivedWhileServing first = receiveWhileServing([&](const LinkProgress& progress) {
                bool killed = false;
                return receiveLoop(file, sender.endpoints(), folder, newCancelFlag(),
                                   [&](long long bytes, QString text) {
                                       // Recorded before the kill, so the report that triggers it
                                       // is in the list and stoppedAt cannot fall below 4 MiB. The
                                       // flag lets the signal go out once, although later reports
                                       // exceed the limit too.
                                       progress(bytes, text);
                                       if (!killed && bytes >= 4 * MiB) {
                                           killed = true;
                                           ::kill(pid_t(pid), SIGKILL);
                                       }
                                   },
                                   true, {}, servingTimings());
            });
            QVERIFY(!first.result.ok);
            // The later attempts find nothing listening any more.
            QCOMPARE(first.result.message, QStringLiteral("多次尝试后仍无法建立直连"));
            QVERIFY(first.result.relayAllowed);
            // The maximum rather than the last entry, so that the value does not depend on what
            // the retries report.
            for (const auto& step : first.progress)
                stoppedAt = std::max<qint64>(stoppedAt, step.first);
            QVERIFY(stoppedAt >= 4 * MiB);
            // Had the whole file arrived, the second run would have nothing to resume.
            QVERIFY(stoppedAt < file.size);
        }

        // Reads the same description and so offers the same id and secret, but from a new process
        // whose port may differ; the endpoints are therefore taken from it anew.
        ChildSender restarted(descriptionPath);
        QVERIFY(restarted.listening());
        const ReceivedWhileServing second = receiveWhileServing([&](const LinkProgress& progress) {
            return receiveLoop(file, restarted.endpoints(), folder, newCancelFlag(), progress, true, {}, servingTimings());
        });
        QVERIFY2(second.result.ok, qPrintable(second.result.message));
        // The first report names the offset requested: everything the first run received was kept.
        QCOMPARE(second.progress.first(), qMakePair(stoppedAt, QStringLiteral("正在尝试电脑直连")));
        QCOMPARE(readBytes(second.result.result), content);
    }

private:
    QString receiveFolder() const { return m_dir->filePath(QStringLiteral("收到")); }

    // Declared before m_settings, so that member destruction, too, ends the setting before the
    // directory goes.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnv> m_settings;
};

ZORAVI_TEST_GUILESS_MAIN(TestPeerTransfer)
#include "tst_peer_transfer.moc"
