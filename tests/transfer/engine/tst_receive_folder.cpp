// The receive folder gone while a file comes, with two transfer engines in processes of their own on the real local
// service: a direct receive stops at once with the folder's reason instead of taking the rest of the file, and so
// does a receive from the object store that would start without its folder; the sender's view says it waits for
// the other side; once the folder is made again the file arrives whole, without a click on either side. A disk
// without room stops it the same way until room is made.
#include "engine_process.h"
#include "service_thread.h"
#include "support/test_main.h"

#include "service/app/http_service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

namespace {

constexpr int heartbeatMs = 100;
constexpr int waitMs = zoravi::test::HangGuardMs;
const QString folderText = QStringLiteral("接收文件夹不存在或无法写入，请检查接收文件夹");
const QString waitingForFolderText = QStringLiteral("等待接收文件夹可写入后自动继续");

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, waitMs);
}

}  // namespace

class TestReceiveFolder : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void directReceiveStopsWhenTheFolderGoesAndGoesOnWhenItIsBack()
    {
        // The sender stands still after 2 MiB of the file, so the rest cannot come before the folder is gone.
        // The recipient's back-off is longer than any wait here: only its folder coming back lets it go on.
        startComputers(false, { "resume=1000,4000", "hold-after=2097152" }, { "resume=600000,600000" });
        const QString path = writePatternFile(m_root->filePath("outbox/held.tif"), 5 * 1048576 + 333);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        const QDir partial(m_b->receiveFolder() + "/.zoravi-partial");
        QVERIFY(waitFor([&] {
            const QFileInfoList parts = partial.entryInfoList(QDir::Files | QDir::Hidden);
            return !parts.isEmpty() && parts.first().size() >= 1048576;
        }));

        QVERIFY(QDir(m_b->receiveFolder()).removeRecursively());
        QVERIFY2(waitFor([&] {
            return m_b->task(id).value("error").toString() == folderText
                && m_b->task(id).value("resume").toString() == waitingForFolderText;
        }),
                 qPrintable(taskSummary(m_b->task(id))));
        // The sender hears of the interruption and says what it waits for.
        QVERIFY2(waitFor([&] { return m_a->task(id).value("resume").toString() == QStringLiteral("等待对方自动继续"); }),
                 qPrintable(taskSummary(m_a->task(id))));

        // The sender back without its hold: the recipient still waits for its folder, and goes on once it is made.
        m_a->stop();
        m_a->setExtraArguments({ "resume=1000,4000" });
        QVERIFY(m_a->start());
        QVERIFY(waitFor([&] { return m_b->lists(m_a->device()) && m_a->lists(m_b->device()); }));
        QVERIFY(!QFileInfo::exists(m_b->receiveFolder()));
        QCOMPARE(m_b->task(id).value("resume").toString(), waitingForFolderText);
        QVERIFY(QDir().mkpath(m_b->receiveFolder()));
        QVERIFY2(waitFor([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/held.tif"), sha256Of(path));
    }

    void objectStoreReceiveWaitsForItsFolder()
    {
        // Neither computer can dial the other and the relay is refused: the file goes through the object store.
        startComputers(true, { "unreachable", "attempt-window=300", "resume=1000,4000" },
                       { "unreachable", "attempt-window=300", "resume=600000,600000" });
        m_a->command({ { "op", "transport-mode" }, { "mode", "auto" } });
        const QString path = writePatternFile(m_root->filePath("outbox/pattern.tif"), 3 * 1048576 + 77);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        // The recipient gone while the sender uploads; its folder deleted meanwhile.
        QVERIFY(waitFor([&] { return m_b->taskState(id) == "cloud_requested" || m_b->taskState(id) == "cloud_ready"; }));
        m_b->kill();
        QVERIFY(QDir(m_b->receiveFolder()).removeRecursively());
        QVERIFY(waitFor([&] { return m_a->taskState(id) == "cloud_ready"; }));

        // Back, it stops before it takes any byte into a folder that is gone.
        QVERIFY(m_b->start());
        QVERIFY2(waitFor([&] {
            return m_b->task(id).value("error").toString() == folderText
                && m_b->task(id).value("resume").toString() == waitingForFolderText;
        }),
                 qPrintable(taskSummary(m_b->task(id))));
        QVERIFY(!QFileInfo::exists(m_b->receiveFolder()));
        QVERIFY(QDir().mkpath(m_b->receiveFolder()));
        QVERIFY2(waitFor([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/pattern.tif"), sha256Of(path));
    }

    // A disk without room for the file: the receive stops before it starts, with that reason, and goes on by itself
    // once room is made (the back-off is longer than any wait here).
    void aFullDiskStopsAtOnceAndGoesOnOnceFreed()
    {
        QTemporaryDir space;
        const QString room = space.filePath("room");
        QVERIFY(writeRoom(room, 1000));
        startComputers(false, { "resume=1000,4000" }, { "resume=600000,600000", "free-space=" + room });
        const QString path = writePatternFile(m_root->filePath("outbox/large.tif"), 3 * 1048576 + 5);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY2(waitFor([&] {
            return m_b->task(id).value("error").toString() == QStringLiteral("接收文件夹所在磁盘空间不足")
                && m_b->task(id).value("resume").toString() == waitingForFolderText;
        }),
                 qPrintable(taskSummary(m_b->task(id))));
        QVERIFY(QDir(m_b->receiveFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());

        QVERIFY(writeRoom(room, qint64(1) << 40));
        QVERIFY2(waitFor([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/large.tif"), sha256Of(path));
    }

private:
    static bool writeRoom(const QString& path, qint64 bytes)
    {
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(bytes)) > 0 && file.commit();
    }

    void startComputers(bool relayRefused, const QStringList& senderArguments, const QStringList& recipientArguments)
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>(
            [relayRefused](service::ServiceConfig& config) { config.relayGrantsRefused = relayRefused; });
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        m_a = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("a"), url, heartbeatMs,
                                              senderArguments);
        m_b = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("b"), url, heartbeatMs,
                                              recipientArguments);
        QVERIFY(m_a->start());
        QVERIFY(m_b->start());
        QVERIFY(waitFor([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }));
    }

    // Sends a file from A to B and accepts it there; the task id, empty on failure.
    QString sendAndAccept(const QString& path)
    {
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        QString id;
        waitFor([&] {
            id = m_a->taskSending(path);
            return !id.isEmpty() && m_b->taskState(id) == "offered";
        });
        if (!id.isEmpty())
            m_b->act("accept", id);
        return id;
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<EngineProcess> m_a;
    std::unique_ptr<EngineProcess> m_b;
};

ZORAVI_TEST_GUILESS_MAIN(TestReceiveFolder)
#include "tst_receive_folder.moc"
