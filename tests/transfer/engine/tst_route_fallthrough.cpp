// Two computers that cannot dial each other, each a transfer engine in a process of its own, on the real local
// service in mode "auto": the file moves over the relay, and with the relay refused over the object store, and
// arrives byte for byte; a cancel in the middle of either route leaves no partial data on either computer nor a
// staged object at the service; a receiver that quits before its cleanup ran still removes its records.
#include "engine_process.h"
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "service/app/http_service.h"
#include "service/routes/object_store.h"
#include "service/store/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSettings>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

namespace {

constexpr int routeHeartbeatMs = 100;
// The direct attempts of the receiver wait out their windows before the relay is asked for; a short window here,
// three attempts all the same.
constexpr int attemptWindowMs = 300;
constexpr int routeWaitMs = zoravi::test::HangGuardMs;

// Neither engine listens, so only the relay and the object store can carry a file.
class UnreachableEngine : public EngineProcess {
public:
    UnreachableEngine(const QString& folder, const QUrl& url, const QStringList& extraArguments = {})
        : EngineProcess(enginePeerProgram(), folder, url, routeHeartbeatMs,
                        QStringList { "unreachable", QStringLiteral("attempt-window=%1").arg(attemptWindowMs) }
                            + extraArguments)
    {
        // Phases can pass between two reads of the test; keep every one shown.
        watcher = [this](const QJsonObject& state) {
            for (const QJsonValue& view : state.value("tasks").toArray())
                m_phases.insert(view.toObject().value("id").toString() + ' ' + view.toObject().value("phase").toString());
        };
    }
    bool showed(const QString& id, const QString& phase) const { return m_phases.contains(id + ' ' + phase); }

private:
    QSet<QString> m_phases;
};

bool waitForRoute(const std::function<bool()>& condition, int timeoutMs = routeWaitMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Regular files below a folder, hidden ones too, with their sizes.
QHash<QString, qint64> filesBelow(const QString& folder)
{
    QHash<QString, qint64> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files.insert(it.filePath(), it.fileInfo().size());
    }
    return files;
}

// Until the folder holds this file and nothing else: the receiver's records of a task go in the cleanup after its
// end, not with the end. The failure names what else it holds, and the context given.
void expectOnlyFile(const QString& folder, const QString& name, const std::function<QString()>& context)
{
    const QStringList only { folder + u'/' + name };
    if (waitForRoute([&] { return filesBelow(folder).keys() == only; }))
        return;
    QFAIL(qPrintable(filesBelow(folder).keys().join(QStringLiteral(", ")) + QStringLiteral("; ") + context()));
}

QByteArray rawSha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result() : QByteArray();
}

}  // namespace

class TestRouteFallthrough : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void unreachableComputersUseTheRelay()
    {
        startComputers(false, { "cleanup-held" });
        const QString path = file("pattern.tif", 3 * 1048576 + 4321);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }));
        QCOMPARE(rawSha256Of(m_b->receiveFolder() + "/pattern.tif"), rawSha256Of(path));
        // Completed on both sides before the receiver's cleanup ran: its records go all the same.
        m_b->command({ { "op", "release-cleanup" } });
        expectOnlyFile(m_b->receiveFolder(), "pattern.tif", [&] { return sides(id); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_b->showed(id, "正在申请加速传输"));
        QVERIFY(m_a->showed(id, "已发送，等待接收确认"));
        // Diagnostic reports leave in batches after the run; wait for the relay request's.
        QVERIFY(waitForRoute([&] { return recordedStages(id).contains("relay_request"); }));
        QVERIFY(!recordedStages(id).contains("cloud_request"));
    }

    void withTheRelayRefusedTheObjectStoreCarriesTheFile()
    {
        startComputers(true, { "cleanup-held" });
        const QString path = file("pattern.tif", 9 * 1048576 + 77);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        // The receiver's refused relay step moves on to the object store.
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }));
        QVERIFY(m_b->showed(id, "正在连接传输服务"));
        QVERIFY(m_b->showed(id, "等待七牛中转上传"));
        QCOMPARE(rawSha256Of(m_b->receiveFolder() + "/pattern.tif"), rawSha256Of(path));
        m_b->command({ { "op", "release-cleanup" } });
        expectOnlyFile(m_b->receiveFolder(), "pattern.tif", [&] { return sides(id); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitForRoute(
            [&] {
                const QStringList stages = recordedStages(id);
                return stages.contains("relay_request") && stages.contains("cloud_request");
            }));
        // The finished task leaves neither the sender's upload checkpoint nor the object behind.
        QVERIFY(waitForRoute([&] { return !QFile::exists(checkpointOf(id)); }));
        QCOMPARE(storedRows(id), 0);
    }

    void aCleanupStillQueuedAtQuitRuns()
    {
        startComputers(false, { "cleanup-held" });
        const QString path = file("pattern.tif", 1048576 + 99);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; }));
        const QStringList only { m_b->receiveFolder() + "/pattern.tif" };
        QVERIFY2(filesBelow(m_b->receiveFolder()).keys() != only, "the held cleanup left no record to remove");
        // Quit with the gate shut: the cleanup runs on the way out, with all the engine's parts still alive.
        m_b->stop();
        QCOMPARE(filesBelow(m_b->receiveFolder()).keys(), only);
    }

    void cancelDuringARelayRunLeavesNothing()
    {
        startComputers(false);
        const QString path = file("large.tif", 96 * 1048576);
        const QByteArray original = rawSha256Of(path);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForPartialData());
        // The service stands still while the sender's cancel goes out, so the run cannot finish meanwhile.
        {
            const Freeze freeze(*m_service);
            m_a->act("cancel", id);
            QTest::qWait(500);
        }
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }));
        QVERIFY(waitForRoute([&] { return filesBelow(m_b->receiveFolder()).isEmpty(); }));
        QCOMPARE(rawSha256Of(path), original);  // the source is left alone
    }

    void cancelDuringAnObjectStoreRunLeavesNothing()
    {
        startComputers(true);
        const QString path = file("large.tif", 96 * 1048576);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForRoute([&] { return m_b->taskState(id) == "cloud_ready"; }));
        QVERIFY(storedRows(id) > 0);
        QVERIFY(waitForPartialData());
        {
            const Freeze freeze(*m_service);
            m_b->act("cancel", id);
            QTest::qWait(500);
        }
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }));
        QVERIFY(waitForRoute([&] { return filesBelow(m_b->receiveFolder()).isEmpty(); }));
        QCOMPARE(storedRows(id), 0);
        QVERIFY(filesBelow(m_service->dataDir() + "/objects").isEmpty());
    }

    void cancelDuringAnUploadLeavesNothing()
    {
        startComputers(true);
        // The store holds every part after the first until the cancel has gone out: however fast the upload runs,
        // it cannot end before the checkpoint names the first part.
        const auto gate = std::make_shared<QSemaphore>();
        m_service->call([gate](service::HttpService& running) {
            service::objectStore(&running)->setPartWritingHook([gate](const QString&, int part) {
                if (part > 1) {
                    gate->acquire();
                    gate->release();  // open for every part held
                }
            });
            return true;
        });
        auto open = qScopeGuard([gate] { gate->release(); });
        const QString path = file("large.tif", 96 * 1048576);
        const QString id = sendAndAccept(path);
        QVERIFY(!id.isEmpty());
        QVERIFY2(waitForRoute([&] { return QFile::exists(checkpointOf(id)); }), qPrintable(sides(id)));
        {
            const Freeze freeze(*m_service);
            m_a->act("cancel", id);
            QTest::qWait(500);
        }
        open.dismiss();
        gate->release();
        QVERIFY(waitForRoute([&] { return m_a->taskState(id) == "cancelled" && m_b->taskState(id) == "cancelled"; }));
        QVERIFY(waitForRoute([&] { return !QFile::exists(checkpointOf(id)); }));
        QCOMPARE(storedRows(id), 0);
        QVERIFY(filesBelow(m_service->dataDir() + "/objects").isEmpty());
        QVERIFY(waitForRoute([&] { return filesBelow(m_b->receiveFolder()).isEmpty(); }));
        // The cancelled upload was not reported as failed.
        QVERIFY(!recordedStages(id).contains("failure"));
    }

private:
    // Holds the service's thread (its HTTP routes, relay and object store) for as long as it lives.
    class Freeze {
    public:
        explicit Freeze(ServiceThread& service)
        {
            service::HttpService* running = service.call([](service::HttpService& s) { return &s; });
            QMetaObject::invokeMethod(running, [this] {
                m_entered.release();
                m_gate.acquire();
            });
            m_entered.acquire();
        }
        ~Freeze() { m_gate.release(); }

    private:
        QSemaphore m_entered;
        QSemaphore m_gate;
    };

    // receiverArguments go to the receiving engine B.
    void startComputers(bool relayRefused, const QStringList& receiverArguments = {})
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>(
            [relayRefused](service::ServiceConfig& config) { config.relayGrantsRefused = relayRefused; });
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        m_a = std::make_unique<UnreachableEngine>(m_root->filePath("a"), url);
        m_b = std::make_unique<UnreachableEngine>(m_root->filePath("b"), url, receiverArguments);
        QVERIFY(m_a->start());
        QVERIFY(m_b->start());
        QVERIFY(waitForRoute([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }));
        m_a->command({ { "op", "transport-mode" }, { "mode", "auto" } });
    }

    QString file(const QString& name, int size)
    {
        const QString path = m_root->filePath("outbox/" + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        // Eight bytes of a 64-bit xorshift sequence at a time: no stretch repeats, and 96 MiB take a moment.
        QByteArray bytes(size, Qt::Uninitialized);
        char* const data = bytes.data();
        quint64 x = 88172645463325252ull;
        for (qsizetype at = 0; at < size; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(data + at, &x, size_t(std::min<qsizetype>(8, size - at)));
        }
        out.write(bytes);
        return path;
    }

    // Sends a file from A to B, accepted there in mode "auto"; the task id, empty on failure.
    QString sendAndAccept(const QString& path)
    {
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        QString id;
        waitForRoute(
            [&] {
                for (const QJsonValue& view : m_a->state().value("tasks").toArray()) {
                    if (view.toObject().value("local_path").toString() == path)
                        id = view.toObject().value("id").toString();
                }
                return !id.isEmpty() && m_b->taskState(id) == "offered";
            });
        if (id.isEmpty() || m_b->task(id).value("transport_mode").toString() != "auto")
            return {};
        m_b->act("accept", id);
        return id;
    }

    // Until the receiver holds some bytes of the payload in its partial file; the writer's state file beside it
    // is there before any byte has come.
    bool waitForPartialData()
    {
        return QTest::qWaitFor(
            [this] {
                const QHash<QString, qint64> files = filesBelow(m_b->receiveFolder());
                for (auto it = files.cbegin(); it != files.cend(); ++it) {
                    if (it.key().endsWith(".part") && it.value() > 0)
                        return true;
                }
                return false;
            },
            routeWaitMs);
    }

    // Both sides' views of the task and the stages the service recorded, for a failure to name.
    QString sides(const QString& id)
    {
        // QtTest cuts long messages: only what tells the route.
        const auto compact = [](const QJsonObject& view) {
            QStringList parts;
            for (const char* key : { "state", "phase", "error", "local_path", "uploaded", "received" })
                parts.append(QStringLiteral("%1=%2").arg(QLatin1String(key), view.value(QLatin1String(key)).toVariant().toString()));
            return parts.join(u' ');
        };
        return QStringLiteral("sender %1; receiver %2; stages %3")
            .arg(compact(m_a->task(id)), compact(m_b->task(id)), recordedStages(id).join(u','));
    }

    QString checkpointOf(const QString& id) const
    {
        return QStringLiteral("%1/transfer-state/%2/%3.upload.json").arg(m_a->folder()).arg(m_a->user()).arg(id);
    }

    // The stages of the diagnostic events the service received for the task.
    QStringList recordedStages(const QString& id)
    {
        return m_service->call([id](service::HttpService& running) {
            QStringList stages;
            QSqlQuery query = running.store().prepare("SELECT event FROM transfer_diagnostics WHERE task_id = ?", { id });
            if (running.store().exec(query)) {
                while (query.next())
                    stages.append(QJsonDocument::fromJson(query.value(0).toString().toUtf8()).object().value("stage").toString());
            }
            return stages;
        });
    }

    // Rows the object store keeps for the task's object: grants, unfinished uploads and the object itself.
    int storedRows(const QString& id)
    {
        return m_service->call([id](service::HttpService& running) {
            int rows = 0;
            for (const char* table : { "store_grants", "store_uploads", "store_objects" }) {
                QSqlQuery query = running.store().prepare(
                    QStringLiteral("SELECT COUNT(*) FROM %1 WHERE object_key = ?").arg(QLatin1String(table)),
                    { QStringLiteral("transfers/") + id });
                if (running.store().exec(query) && query.next())
                    rows += query.value(0).toInt();
            }
            return rows;
        });
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<UnreachableEngine> m_a;
    std::unique_ptr<UnreachableEngine> m_b;
};

ZORAVI_TEST_GUILESS_MAIN(TestRouteFallthrough)
#include "tst_route_fallthrough.moc"
