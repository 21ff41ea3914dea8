// A sender killed while the relay pairs it with the receiver: two engines in processes of their own on the real
// local service, mode "relay", neither listening. The killed sender's relay connection is played by the test, so
// that it dies at a chosen point between the relay's pairing and its ready answer; the engine is then started
// again, as after the kill. Nobody cancels or retries: the task must complete byte-identical by itself.
#include "engine_process.h"
#include "service_thread.h"
#include "stream_fixture.h"

#include "service/app/http_service.h"
#include "service/relay/relay_server.h"
#include "support/test_main.h"
#include "transfer/link/data_request.h"
#include "transfer/link/relay_link.h"
#include "transfer/link/socket_io.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace zoravi;
using namespace zoravi::test;

// Named, so that the folder's combined build keeps these apart from other tests' helpers.
namespace relay_resume {

constexpr int heartbeatMs = 100;
constexpr int startWaitMs = zoravi::test::HangGuardMs;
// Far beyond a resumed transfer of a few MiB; a task still open then waits for good.
constexpr int finishWaitMs = zoravi::test::HangGuardMs;

}  // namespace relay_resume

class TestRelayResume : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
        m_root.reset();
    }

    void senderKilledWhilePairedResumesByItself_data()
    {
        QTest::addColumn<bool>("readsRequest");
        QTest::newRow("dies on admission") << false;
        QTest::newRow("dies after the receiver's request") << true;
    }

    void senderKilledWhilePairedResumesByItself()
    {
        QFETCH(bool, readsRequest);
        m_root = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        const QStringList options { "unreachable", "attempt-window=300" };
        m_a = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("a"), url, relay_resume::heartbeatMs, options);
        m_b = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("b"), url, relay_resume::heartbeatMs, options);
        QVERIFY(m_a->start(relay_resume::startWaitMs));
        QVERIFY(m_b->start(relay_resume::startWaitMs));
        QVERIFY(QTest::qWaitFor([this] { return m_a->lists(m_b->device()) && m_b->lists(m_a->device()); }, relay_resume::startWaitMs));
        m_a->command({ { "op", "transport-mode" }, { "mode", "relay" } });

        const QString path = writePatternFile(m_root->filePath("outbox/sample.tif"), 3 * 1048576 + 4321);
        QVERIFY(!path.isEmpty());
        m_a->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_b->device() } });
        QString id;
        QVERIFY(QTest::qWaitFor(
            [&] {
                id = m_a->taskSending(path);
                return !id.isEmpty() && m_b->taskState(id) == "offered";
            },
            relay_resume::startWaitMs));
        // The sender is gone before it sees the relay asked for; its relay connection is the test's.
        const qint64 user = m_a->user();
        m_a->kill();

        const QJsonObject grant = m_service->call([&](service::HttpService& running) {
            return service::relayServer(&running)->issueGrant(user, id, service::RelaySide::Send);
        });
        std::atomic<bool> paired { false };
        std::atomic<bool> gone { false };
        std::thread dying([&] {
            std::unique_ptr<QSslSocket> socket =
                transfer::openRelay(grant, cancelFlag(), {}, transfer::RelayEndpoint { QStringLiteral("127.0.0.1"), 0 });
            paired = bool(socket);
            QByteArray request;
            if (socket && readsRequest)
                paired = transfer::readExact(*socket, request, transfer::requestSize, cancelFlag(), zoravi::test::HangGuardMs);
            if (socket)
                socket->abort();
            gone = true;
        });
        m_b->act("accept", id);
        const bool died = QTest::qWaitFor([&] { return gone.load(); }, relay_resume::startWaitMs);
        dying.join();
        QVERIFY(died);
        QVERIFY(paired.load());

        QVERIFY(m_a->start(relay_resume::startWaitMs));
        m_a->command({ { "op", "transport-mode" }, { "mode", "relay" } });
        const bool finished = QTest::qWaitFor(
            [&] { return m_a->taskState(id) == "completed" && m_b->taskState(id) == "completed"; },
            relay_resume::finishWaitMs);
        QVERIFY2(finished, qPrintable(QStringLiteral("sender %1, receiver %2")
                                          .arg(taskSummary(m_a->task(id)), taskSummary(m_b->task(id)))));
        QCOMPARE(sha256Of(m_b->receiveFolder() + "/" + QFileInfo(path).fileName()),
                 sha256Of(path));
    }

private:
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ServiceThread> m_service;
    std::unique_ptr<EngineProcess> m_a;
    std::unique_ptr<EngineProcess> m_b;
};

ZORAVI_TEST_GUILESS_MAIN(TestRelayResume)
#include "tst_relay_resume.moc"
