// Two computers of one user, each a transfer engine in a process of its own with its own data folder and device
// id, signed in to the real local service on loopback: they see each other, and an offer, its acceptance, a
// decline, a cancel, an interruption and its retry move both sides; a payload failing its check at the recipient is
// cancelled by the recipient; a restarted engine comes back with its records.
#include "engine_process.h"
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <tuple>

using namespace zoravi::test;

namespace {

constexpr int enginesHeartbeatMs = 100;
constexpr int enginesWaitMs = zoravi::test::HangGuardMs;

// One engine process; its latest published state.
class BlockableEngine : public EngineProcess {
public:
    BlockableEngine(const QString& folder, const QUrl& url)
        : EngineProcess(enginePeerProgram(), folder, url, enginesHeartbeatMs, { "resume=1000,4000" })
    {
    }

    // A plain file where the receive folder belongs: receiving fails here until it is gone.
    bool blockReceiving() { return QDir().mkpath(folder()) && QFile(receiveFolder()).open(QIODevice::WriteOnly); }
    bool unblockReceiving() { return QFile::remove(receiveFolder()) && QDir().mkpath(receiveFolder()); }
};

bool waitForEngines(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, enginesWaitMs);
}

}  // namespace

class TestTwoEngines : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        m_a = std::make_unique<BlockableEngine>(m_root->filePath("a"), url);
        m_b = std::make_unique<BlockableEngine>(m_root->filePath("b"), url);
        QVERIFY(m_a->start());
        QVERIFY(m_b->start());
        QVERIFY(m_a->device() != m_b->device());
        QVERIFY(waitForEngines([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }));
    }

    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void offerAppearsAtTheRecipientIsAcceptedAndArrives()
    {
        const QString path = file("pattern.tif", 300000);
        const QString id = send(path);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        const QJsonObject offered = m_b->task(id);
        QVERIFY(!offered.value("outgoing").toBool());
        QCOMPARE(offered.value("name").toString(), QStringLiteral("pattern.tif"));
        QCOMPARE(offered.value("sender").toString(), m_a->device());
        QVERIFY(offered.value("peer_online").toBool());
        QVERIFY(!offered.contains("secret"));
        QVERIFY(m_a->task(id).value("outgoing").toBool());
        QCOMPARE(m_a->task(id).value("local_path").toString(), path);

        // Accepted, the file moves at once; both sides end with the task completed and the bytes in place.
        m_b->act("accept", id);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "completed" && m_a->taskState(id) == "completed"; }));
        QFile received(m_b->receiveFolder() + "/pattern.tif");
        QFile sent(path);
        QVERIFY(received.open(QIODevice::ReadOnly) && sent.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), sent.readAll());
    }

    void declineAndCancelEndTheTaskOnBothSides()
    {
        const QString declined = send(file("declined.png", 1000));
        QVERIFY(waitForEngines([&] { return m_b->taskState(declined) == "offered"; }));
        m_b->act("decline", declined);
        QVERIFY(waitForEngines([&] { return m_a->taskState(declined) == "declined" && m_b->taskState(declined) == "declined"; }));

        const QString cancelledBySender = send(file("cancelled.png", 1000));
        QVERIFY(waitForEngines([&] { return m_b->taskState(cancelledBySender) == "offered"; }));
        m_a->act("cancel", cancelledBySender);
        QVERIFY(waitForEngines([&] {
            return m_a->taskState(cancelledBySender) == "cancelled" && m_b->taskState(cancelledBySender) == "cancelled";
        }));
        // The finished task leaves no error text behind on the side that cancelled.
        QVERIFY(m_a->task(cancelledBySender).value("error").toString().isEmpty());

        // The recipient cannot store it, so the accepted task stays unfinished until it is cancelled.
        QVERIFY(m_b->blockReceiving());
        const QString cancelledByRecipient = send(file("accepted-then-cancelled.png", 1000));
        QVERIFY(waitForEngines([&] { return m_b->taskState(cancelledByRecipient) == "offered"; }));
        m_b->act("accept", cancelledByRecipient);
        QVERIFY(waitForEngines([&] { return m_a->taskState(cancelledByRecipient) == "accepted"; }));
        m_b->act("cancel", cancelledByRecipient);
        QVERIFY(waitForEngines([&] {
            return m_a->taskState(cancelledByRecipient) == "cancelled"
                && m_b->taskState(cancelledByRecipient) == "cancelled";
        }));
        // A cancelled task cannot be accepted again.
        m_b->act("accept", cancelledByRecipient);
        QTest::qWait(5 * enginesHeartbeatMs);
        QCOMPARE(m_b->taskState(cancelledByRecipient), QStringLiteral("cancelled"));
    }

    // A receive folder that takes nothing interrupts the task on both sides, and the recipient says what it waits
    // for; once the folder is back the task goes on by itself, and a retry on either side is no harm.
    void interruptedTaskGoesOnWhenTheFolderIsBack_data()
    {
        QTest::addColumn<QString>("retrying");
        QTest::newRow("nobody retries") << "";
        QTest::newRow("recipient retries") << "b";
        QTest::newRow("sender retries") << "a";
    }

    void interruptedTaskGoesOnWhenTheFolderIsBack()
    {
        QFETCH(QString, retrying);
        QVERIFY(m_b->blockReceiving());
        const QString path = file("retried.png", 5000);
        const QString id = send(path);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        m_b->act("accept", id);
        // The recipient's failure interrupts the task on both sides; the recipient shows its own reason.
        const QString interrupted = QStringLiteral("传输中断，可重试");
        QVERIFY(waitForEngines([&] {
            return m_a->task(id).value("error").toString() == interrupted
                && !m_b->task(id).value("error").toString().isEmpty();
        }));
        QCOMPARE(m_a->taskState(id), QStringLiteral("accepted"));
        QCOMPARE(m_b->taskState(id), QStringLiteral("accepted"));
        QVERIFY(waitForEngines([&] {
            return m_b->task(id).value("resume").toString() == QStringLiteral("等待接收文件夹可写入后自动继续");
        }));

        QVERIFY(m_b->unblockReceiving());
        if (!retrying.isEmpty())
            (retrying == "a" ? m_a : m_b)->act("retry", id);
        QVERIFY2(waitForEngines([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        QVERIFY(m_a->task(id).value("error").toString().isEmpty());
        QVERIFY(m_b->task(id).value("error").toString().isEmpty());
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/retried.png"), sha256Of(path));
    }

    // A sender killed or closed in the middle of a file and back a while later: the recipient goes on by itself and
    // the file arrives whole, without a click on either side.
    void senderGoneAndBackCompletesByItself_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("closed") << false;
    }

    void senderGoneAndBackCompletesByItself()
    {
        QFETCH(bool, killed);
        m_a->stop();
        m_a->setExtraArguments({ "resume=1000,4000", "hold-after=2097152" });
        QVERIFY(m_a->start());
        const QString path = file("held.tif", 5 * 1048576 + 777);
        const QString id = send(path);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        m_b->act("accept", id);
        const QDir partial(m_b->receiveFolder() + "/.zoravi-partial");
        QVERIFY(waitForEngines([&] {
            const QFileInfoList parts = partial.entryInfoList(QDir::Files | QDir::Hidden);
            return !parts.isEmpty() && parts.first().size() >= 1048576;
        }));
        if (killed)
            m_a->kill();
        else
            m_a->stop();
        // Long enough for the recipient to give up on the link and wait.
        QVERIFY2(waitForEngines([&] { return !m_b->task(id).value("resume").toString().isEmpty(); }),
                 qPrintable(taskSummary(m_b->task(id))));
        m_a->setExtraArguments({ "resume=1000,4000" });
        QVERIFY(m_a->start());
        QVERIFY2(waitForEngines([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/held.tif"), sha256Of(path));
    }

    // A payload that fails its check at the recipient (here the folder header, damaged in the sender's prepared
    // index after the offer) is given up by the recipient itself: the task ends cancelled on the service and on both
    // sides, no partial data is left, and the recipient shows why, also after a restart.
    void payloadFailingItsCheckIsCancelledByTheRecipient()
    {
        const QString tree = m_root->filePath("outbox/样品夹");
        QVERIFY(!writePatternFile(tree + "/a.bin", 300000).isEmpty());
        QVERIFY(!writePatternFile(tree + "/深/b.bin", 2000).isEmpty());
        const QString id = send(tree);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));

        const QString manifestPath =
            QStringLiteral("%1/transfer-state/%2/folder-sources/%3.json").arg(m_a->folder()).arg(m_a->user()).arg(id);
        QFile manifest(manifestPath);
        QVERIFY2(manifest.open(QIODevice::ReadOnly), qPrintable(manifestPath));
        QJsonObject index = QJsonDocument::fromJson(manifest.readAll()).object();
        manifest.close();
        QByteArray prefix = QByteArray::fromBase64(index.value("prefix").toString().toLatin1());
        QVERIFY(prefix.contains(R"("version":2)"));
        prefix.replace(R"("version":2)", R"("version":3)");
        index.insert("prefix", QString::fromLatin1(prefix.toBase64()));
        QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.write(QJsonDocument(index).toJson(QJsonDocument::Compact));
        manifest.close();

        m_b->act("accept", id);
        QVERIFY(waitForEngines([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }));
        const QString reason = QStringLiteral("文件夹目录记录无效");
        QCOMPARE(m_b->task(id).value("error").toString(), reason);
        const QDir partial(m_b->receiveFolder() + "/.zoravi-partial");
        QVERIFY(waitForEngines([&] { return partial.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty(); }));
        QVERIFY(QDir(m_b->receiveFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

        m_b->stop();
        QVERIFY(m_b->start());
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "cancelled"; }));
        QCOMPARE(m_b->task(id).value("error").toString(), reason);
    }

    // A source saved again after it was offered (same size, before the recipient accepted) can never arrive as
    // offered, also when its old modification time was put back: the task ends on both sides on every route, and
    // both say why.
    void changedSourceEndsTheTaskOnBothSides_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("oldTimeBack");
        QTest::addColumn<bool>("inFolder");  // the file changed is one of a folder being sent
        for (const QString mode : { "direct", "relay", "cloud" }) {
            for (const bool inFolder : { false, true }) {
                const char* what = inFolder ? "file in a folder" : "file";
                QTest::addRow("%s, %s, new time", qPrintable(mode), what) << mode << false << inFolder;
                QTest::addRow("%s, %s, old time put back", qPrintable(mode), what) << mode << true << inFolder;
            }
        }
    }

    void changedSourceEndsTheTaskOnBothSides()
    {
        QFETCH(QString, mode);
        QFETCH(bool, oldTimeBack);
        QFETCH(bool, inFolder);
        m_a->command({ { "op", "transport-mode" }, { "mode", mode } });
        const QString tree = m_root->filePath("outbox/改过的夹");
        QVERIFY(!inFolder || !writePatternFile(tree + "/a.bin", 200000).isEmpty());
        const QString path = inFolder ? writePatternFile(tree + "/深/changed.png", 300000) : file("changed.png", 300000);
        const QString id = send(inFolder ? tree : path);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        QFile source(path);
        QVERIFY(source.open(QIODevice::ReadWrite));
        const QDateTime modified = source.fileTime(QFileDevice::FileModificationTime);
        QByteArray content = source.readAll();
        content[1000] = char(content.at(1000) ^ 0x55);
        QVERIFY(source.seek(0) && source.write(content) == content.size());
        QVERIFY(source.setFileTime(oldTimeBack ? modified : modified.addSecs(10), QFileDevice::FileModificationTime));
        source.close();

        m_b->act("accept", id);
        QVERIFY2(waitForEngines([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        const QString reason = QStringLiteral("源文件已改变，请重新发送");
        QCOMPARE(m_a->task(id).value("error").toString(), reason);
        QCOMPARE(m_b->task(id).value("error").toString(), reason);
        QVERIFY(QDir(m_b->receiveFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    // A sender whose records were lost no longer holds the source of its task, whatever became of the file: the
    // task ends on both sides with that reason instead of waiting, on either route, offered or accepted while the
    // sender was away; a file of the wrong shape is kept aside and the receiver keeps no partial data.
    void taskWithoutItsSourceEndsOnBothSides_data()
    {
        QTest::addColumn<QByteArray>("records");  // null: the file is deleted
        QTest::addColumn<bool>("keptAside");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("accepted");
        const QList<std::tuple<const char*, QByteArray, bool>> records {
            { "deleted", QByteArray(), false },
            { "emptied", QByteArray(""), false },
            { "no member of ours", QByteArray(R"({"tasks":5})"), true },
            { "sources a list", QByteArray(R"({"sources":[],"receipts":{},"transport_mode":"direct"})"), true },
        };
        for (const auto& [name, content, aside] : records) {
            for (const QString mode : { "direct", "relay" }) {
                for (const bool accepted : { false, true }) {
                    QTest::addRow("%s, %s, %s", name, qPrintable(mode), accepted ? "accepted" : "offered")
                        << content << aside << mode << accepted;
                }
            }
        }
    }

    void taskWithoutItsSourceEndsOnBothSides()
    {
        QFETCH(QByteArray, records);
        QFETCH(bool, keptAside);
        QFETCH(QString, mode);
        QFETCH(bool, accepted);
        m_a->command({ { "op", "transport-mode" }, { "mode", mode } });
        const QString id = send(file("lost.png", 200000));
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        m_a->stop();
        if (accepted) {
            m_b->act("accept", id);
            QVERIFY(waitForEngines([&] { return m_b->taskState(id) != "offered"; }));
        }
        const QString statePath =
            QStringLiteral("%1/transfer-state/%2/state.json").arg(m_a->folder()).arg(m_a->user());
        QFile state(statePath);
        if (records.isNull()) {
            QVERIFY(state.remove());
        } else {
            QVERIFY2(state.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(statePath));
            QCOMPARE(state.write(records), records.size());
            state.close();
        }
        QVERIFY(m_a->start());

        QVERIFY2(waitForEngines([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }),
                 qPrintable(taskSummary(m_a->task(id)) + " / " + taskSummary(m_b->task(id))));
        const QString reason = QStringLiteral("本机已无该文件的发送记录，请重新发送");
        QCOMPARE(m_a->task(id).value("error").toString(), reason);
        QCOMPARE(m_b->task(id).value("error").toString(), reason);
        // What the file held is kept aside, not overwritten.
        const QStringList aside = QDir(QFileInfo(statePath).path()).entryList({ "state.json.bad-*" }, QDir::Files);
        QCOMPARE(aside.size(), keptAside ? 1 : 0);
        const QDir inbox(m_b->receiveFolder());
        QVERIFY(waitForEngines([&] {
            return QDir(inbox.filePath(".zoravi-partial")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                && inbox.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
        }));
    }

    // Records deleted behind a running sender are written again by it: after a restart it still serves the task.
    void recordsDeletedWhileRunningAreWrittenAgain()
    {
        const QString path = file("kept.png", 20000);
        const QString id = send(path);
        QVERIFY(waitForEngines([&] { return m_b->taskState(id) == "offered"; }));
        const QString statePath =
            QStringLiteral("%1/transfer-state/%2/state.json").arg(m_a->folder()).arg(m_a->user());
        QVERIFY(QFile::remove(statePath));
        QVERIFY(waitForEngines([&] { return QFileInfo::exists(statePath); }));
        m_a->stop();
        QVERIFY(m_a->start());
        QVERIFY(waitForEngines([&] { return m_a->taskState(id) == "offered"; }));
        QCOMPARE(m_a->task(id).value("local_path").toString(), path);
        m_b->act("accept", id);
        QVERIFY(waitForEngines([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/kept.png"), sha256Of(path));
    }

    // A closing engine tells the service: the other computer stops listing it at its next heartbeat, well before the
    // service's minute without heartbeats would drop it; started again, it is listed again.
    void closingEngineLeavesTheListAtOnce()
    {
        m_a->stop();
        QVERIFY(waitForEngines([&] { return !m_b->lists(m_a->device()); }));
        QVERIFY(m_a->start());
        QVERIFY(waitForEngines([&] { return m_b->lists(m_a->device()); }));
    }

    void restartedEngineReloadsItsRecords()
    {
        const QString path = file("kept.png", 2000);
        const QString kept = send(path);
        const QString removed = send(file("removed.png", 1000));
        QVERIFY(waitForEngines([&] { return m_b->taskState(kept) == "offered" && m_b->taskState(removed) == "offered"; }));
        m_b->act("decline", removed);
        QVERIFY(waitForEngines([&] { return m_a->taskState(removed) == "declined"; }));
        m_a->act("remove", removed);
        QVERIFY(waitForEngines([&] { return m_a->task(removed).isEmpty(); }));
        const QString device = m_a->device();

        m_a->stop();
        QVERIFY(m_a->start());
        QCOMPARE(m_a->device(), device);
        QVERIFY(waitForEngines([&] { return m_a->taskState(kept) == "offered"; }));
        // The source record came back: the task still knows its file; the removal holds.
        QCOMPARE(m_a->task(kept).value("local_path").toString(), path);
        QVERIFY(m_a->task(removed).isEmpty());
        QVERIFY(m_b->taskState(removed) == "declined");

        // The restarted sender still serves the kept task.
        m_b->act("accept", kept);
        QVERIFY(waitForEngines([&] { return m_a->taskState(kept) == "completed" && m_b->taskState(kept) == "completed"; }));
    }

private:
    QString file(const QString& name, int size) { return writePatternFile(m_root->filePath("outbox/" + name), size); }

    // Sends one file from A to B and gives the task id, once A shows the task.
    QString send(const QString& path)
    {
        // A sender just (re)started offers nothing until it has signed in and lists the recipient.
        if (!waitForEngines([&] { return m_a->lists(m_b->device()); }))
            return QString();
        QStringList before;
        for (const QJsonValue& view : m_a->state().value("tasks").toArray())
            before.append(view.toObject().value("id").toString());
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        QString id;
        waitForEngines([&] {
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
    std::unique_ptr<BlockableEngine> m_a;
    std::unique_ptr<BlockableEngine> m_b;
};

ZORAVI_TEST_GUILESS_MAIN(TestTwoEngines)
#include "tst_two_engines.moc"
