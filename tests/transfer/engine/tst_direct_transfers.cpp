// Files moving between two computers of one user by the direct route: two transfer engines in processes of their
// own, each with its own data folder, signed in to the real local service on loopback, the bytes going over real
// sockets from one engine's peer server to the other. A large file and a folder tree arrive byte for byte; a cancel
// on either side leaves no partial data; a sender killed mid-way resumes where the receiver stopped.
#include "byte_sizes.h"
#include "folder2_fixture.h"
#include "engine_process.h"
#include "service_thread.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

using namespace zoravi::test;

namespace {

constexpr int directHeartbeatMs = 100;
constexpr int directWaitMs = zoravi::test::HangGuardMs;

// An engine process with the test's program and heartbeat.
class DirectEngine : public EngineProcess {
public:
    DirectEngine(const QString& folder, const QUrl& url)
        : EngineProcess(enginePeerProgram(), folder, url, directHeartbeatMs)
    {
    }
    bool start() { return EngineProcess::start(directWaitMs); }
};

bool waitForDirect(const std::function<bool()>& condition, int timeoutMs = directWaitMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Every folder and file below root by relative path, files with their SHA-256.
QStringList treeListing(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        lines.append(info.isDir() ? relative + "/" : relative + " " + QString::fromLatin1(sha256Of(info.filePath())));
    }
    lines.sort();
    return lines;
}

// Sizes of the partial files under a receive folder.
QList<qint64> partialSizes(const QString& receiveFolder)
{
    QList<qint64> sizes;
    for (const QFileInfo& info : QDir(receiveFolder + "/.zoravi-partial").entryInfoList(QDir::Files | QDir::Hidden))
        sizes.append(info.size());
    return sizes;
}

qint64 largestPartial(const QString& receiveFolder)
{
    qint64 largest = 0;
    for (qint64 size : partialSizes(receiveFolder))
        largest = std::max(largest, size);
    return largest;
}

// Files left anywhere under the receive folder.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

// The receive folder holds a partial of at least `bytes`. The tests hold the sender a chunk beyond (the partial
// holds the body without the stream's header), so this is a state that comes and stays, not a moment to catch.
bool waitForPartial(const QString& receiveFolder, qint64 bytes)
{
    return waitForDirect([&] { return largestPartial(receiveFolder) >= bytes; });
}

}  // namespace

class TestDirectTransfers : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        m_a = std::make_unique<DirectEngine>(m_root->filePath("a"), url);
        m_b = std::make_unique<DirectEngine>(m_root->filePath("b"), url);
        QVERIFY(m_a->start());
        QVERIFY(m_b->start());
        QVERIFY(waitForDirect([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }));
    }

    void cleanup()
    {
        // A watcher may point at a finished test's locals.
        if (m_a)
            m_a->watcher = {};
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void largeFileAndFolderTreeArriveIdentical()
    {
        const QString big = file("印花 large.tif", 50000000);
        const QString tree = m_root->filePath("outbox/样品 tree");
        makeSampleTree(tree);
        const QString fileTask = send(big);
        const QString folderTask = send(tree);
        QVERIFY(!fileTask.isEmpty() && !folderTask.isEmpty());
        for (const QString& id : { fileTask, folderTask }) {
            QVERIFY(waitForDirect([&] { return m_b->taskState(id) == "offered"; }));
            m_b->act("accept", id);
        }
        QVERIFY(waitForDirect([&] {
            return m_a->taskState(fileTask) == "completed" && m_b->taskState(fileTask) == "completed"
                && m_a->taskState(folderTask) == "completed" && m_b->taskState(folderTask) == "completed";
        }));

        const QString receivedFile = m_b->task(fileTask).value("local_path").toString();
        QCOMPARE(QFileInfo(receivedFile).path(), m_b->receiveFolder());
        QCOMPARE(QFileInfo(receivedFile).fileName(), QStringLiteral("印花 large.tif"));
        QCOMPARE(sha256Of(receivedFile), sha256Of(big));
        const QString receivedTree = m_b->task(folderTask).value("local_path").toString();
        QCOMPARE(QFileInfo(receivedTree).path(), m_b->receiveFolder());
        QVERIFY(treeListing(tree).size() > 5);
        QCOMPARE(treeListing(receivedTree), treeListing(tree));
        // Nothing else is left in the receive folder: no partial data, no checkpoints.
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(m_b->receiveFolder()).size(),
                                  filesUnder(receivedTree).size() + 1, zoravi::test::HangGuardMs);
    }

    void cancelOnEitherSideLeavesNoPartialData_data()
    {
        QTest::addColumn<bool>("receiverCancels");
        QTest::newRow("receiver cancels") << true;
        QTest::newRow("sender cancels") << false;
    }
    void cancelOnEitherSideLeavesNoPartialData()
    {
        QFETCH(bool, receiverCancels);
        QVERIFY(holdSenderAfter(5 * MiB));
        const QString path = file("cancelled.tif", 96 * MiB);
        const QString id = send(path);
        QVERIFY(waitForDirect([&] { return m_b->taskState(id) == "offered"; }));
        m_b->act("accept", id);
        // The sender holds mid-way, so the cancel meets a transfer in progress.
        DirectEngine& canceller = receiverCancels ? *m_b : *m_a;
        QVERIFY(waitForPartial(m_b->receiveFolder(), 4 * MiB));
        QVERIFY(largestPartial(m_b->receiveFolder()) < 96 * MiB);
        canceller.act("cancel", id);
        QVERIFY(waitForDirect([&] { return canceller.taskState(id) == "cancelled"; }));
        QVERIFY(waitForDirect([&] {
            return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"
                && filesUnder(m_b->receiveFolder()).isEmpty();
        }));
        // It stays that way: the run that was stopped saves nothing afterwards.
        QTest::qWait(10 * directHeartbeatMs);
        QCOMPARE(filesUnder(m_b->receiveFolder()), QStringList());
    }

    void killedSenderResumesWithoutResendingWhatArrived()
    {
        QVERIFY(holdSenderAfter(17 * MiB));
        const QString path = file("resumed.tif", 50000000);
        const QString id = send(path);
        QVERIFY(waitForDirect([&] { return m_b->taskState(id) == "offered"; }));
        m_b->act("accept", id);
        QVERIFY(waitForPartial(m_b->receiveFolder(), 16 * MiB));
        m_a->kill();
        // On failure, the receiver's view says where it stopped (phase, bytes, state).
        QVERIFY2(waitForDirect([&] { return !m_b->task(id).value("error").toString().isEmpty(); }),
                 QJsonDocument(m_b->task(id)).toJson(QJsonDocument::Compact).constData());
        const qint64 kept = largestPartial(m_b->receiveFolder());
        QVERIFY2(kept >= 16 * MiB && kept < 50000000, qPrintable(QString::number(kept)));

        // The restarted sender serves from where the receiver stopped: its first byte count already covers what
        // arrived before the kill.
        qint64 firstServed = -1;
        m_a->watcher = [&firstServed, id](const QJsonObject& state) {
            const qint64 bytes = DirectEngine::taskIn(state, id).value("bytes").toInteger(-1);
            if (firstServed < 0 && bytes > 0)
                firstServed = bytes;
        };
        m_a->setExtraArguments({});
        QVERIFY(m_a->start());
        // Once the sender's pass has offered the task again, the receiver retries.
        QVERIFY(waitForDirect([&] { return m_a->taskState(id) == "accepted"; }));
        m_b->act("retry", id);
        QVERIFY(waitForDirect([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }));
        qInfo("kept before the kill: %lld bytes; the restarted sender's first count: %lld bytes", kept, firstServed);
        QVERIFY(firstServed > kept - 2 * MiB);
        const QString received = m_b->task(id).value("local_path").toString();
        QCOMPARE(sha256Of(received), sha256Of(path));
        // The stream's resume record goes in the receiver's cleanup after the end, not with the end.
        QVERIFY(waitForDirect([&] { return partialSizes(m_b->receiveFolder()).isEmpty(); }));
    }

private:
    // Restarts A so that its sending runs stop once they have sent `bytes` of their payload, until cancelled.
    bool holdSenderAfter(qint64 bytes)
    {
        m_a->stop();
        m_a->setExtraArguments({ QStringLiteral("hold-after=%1").arg(bytes) });
        return m_a->start() && waitForDirect([this] { return m_a->lists(m_b->device()); });
    }

    QString file(const QString& name, qint64 size)
    {
        const QString path = m_root->filePath("outbox/" + name);
        QDir().mkpath(QFileInfo(path).path());
        // Making the bytes costs seconds; the runs that send the same size send the same bytes.
        if (!m_payloads.contains(size))
            m_payloads.insert(size, continuousTone(size));
        return writeBytes(path, m_payloads.value(size)) ? path : QString();
    }

    // Sends one path from A to B and gives the task id, once A shows the task.
    QString send(const QString& path)
    {
        QStringList before;
        for (const QJsonValue& view : m_a->state().value("tasks").toArray())
            before.append(view.toObject().value("id").toString());
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        QString id;
        waitForDirect([&] {
            for (const QJsonValue& view : m_a->state().value("tasks").toArray()) {
                const QString candidate = view.toObject().value("id").toString();
                if (!before.contains(candidate) && view.toObject().value("local_path").toString() == path)
                    id = candidate;
            }
            return !id.isEmpty();
        });
        return id;
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<DirectEngine> m_a;
    std::unique_ptr<DirectEngine> m_b;
    QHash<qint64, QByteArray> m_payloads;
};

ZORAVI_TEST_GUILESS_MAIN(TestDirectTransfers)
#include "tst_direct_transfers.moc"
