// Two transfer controllers of one account (two settings folders, so two device ids) against the real local
// service on a loopback port: their heartbeats list each other with decoded capabilities, a task offered by one is
// merged from the reply and appears at the other, a decline reaches both, and a restarted controller keeps its id
// and its removed records.
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "transfer/engine/controller.h"

#include "account/session.h"

#include <QJsonArray>
#include "controller_beats.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using transfer::Controller;
using transfer::ControllerTimings;
using transfer::PeerListener;

namespace {

QJsonObject deviceOf(const Controller& controller, const QString& id)
{
    for (const QJsonValue& value : controller.devices()) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

using test::beat;
using test::manualHeartbeat;
using test::viewOf;

}  // namespace

class TestControllerWithService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_service = std::make_unique<test::ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const quint16 port = m_service->call([](service::HttpService& s) { return s.port(); });
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(port));
        for (const char* name : { "a", "b" }) {
            auto session = std::make_unique<account::Session>(nullptr, m_root->filePath(QString("session-") + name),
                                                              base, 10000);
            session->signIn("ann", test::ServiceThread::password);
            QVERIFY(QTest::qWaitFor([&] { return session->isSignedIn() && !session->isBusy(); }, zoravi::test::HangGuardMs));
            m_sessions.push_back(std::move(session));
        }
    }

    void cleanup()
    {
        m_b.reset();
        m_a.reset();
        m_settings.reset();
        m_sessions.clear();
        m_service.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void twoComputersOfOneAccount()
    {
        m_a = makeController("a", 0);
        QVERIFY(beat(*m_a));
        m_b = makeController("b", 1);
        QVERIFY(beat(*m_b));
        QVERIFY(m_a->deviceId() != m_b->deviceId());
        QVERIFY(beat(*m_a));

        // Each lists the other, never itself, with the tags read and removed.
        for (const auto& [self, other] : { std::pair { m_a.get(), m_b.get() }, std::pair { m_b.get(), m_a.get() } }) {
            QCOMPARE(self->devices().size(), 1);
            const QJsonObject device = deviceOf(*self, other->deviceId());
            QCOMPARE(device.value("name").toString(), other->machineName());
            for (const char* flag : { "file_stream", "folder_stream", "folder_stream2", "reverse_direct" })
                QVERIFY2(device.value(flag).toBool(), flag);
            QCOMPARE(self->statusText(), QStringLiteral("本机：%1 · 1 台其它电脑在线").arg(self->machineName()));
        }

        // An offer's reply task is merged before the caller sees it, without its secret in the views.
        const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
        QJsonObject replied;
        QString error = QStringLiteral("<none>");
        m_a->call("offer",
                  { { "id", id }, { "name", "swatch.tif" }, { "size", 10 }, { "sha256", "ab" },
                    { "recipient", m_b->deviceId() }, { "transport_mode", "direct" } },
                  [&](const QJsonObject& data, const QString& e) {
                      error = e;
                      replied = data.value("task").toObject();
                      QCOMPARE(viewOf(*m_a, id).value("state").toString(), QStringLiteral("offered"));
                  });
        QTRY_COMPARE(error, QString());
        QVERIFY(!replied.value("secret").toString().isEmpty());
        QCOMPARE(replied.value("transport_mode").toString(), QStringLiteral("direct"));
        const QJsonObject sent = viewOf(*m_a, id);
        QCOMPARE(sent.value("outgoing").toBool(), true);
        QCOMPARE(sent.value("peer_online").toBool(), true);
        QVERIFY(!sent.contains("secret"));

        QSignalSpy incoming(m_b.get(), &Controller::incoming);
        QVERIFY(beat(*m_b));
        const QJsonObject offered = viewOf(*m_b, id);
        QCOMPARE(offered.value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(offered.value("outgoing").toBool(), false);
        QCOMPARE(offered.value("sender").toString(), m_a->deviceId());
        QCOMPARE(offered.value("record_removable").toBool(), false);
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(incoming.first().first().toInt(), 1);

        // A refusal of the service reaches the caller as its text.
        QString refusal;
        m_b->call("offer", { { "id", id }, { "name", "x" }, { "size", 1 }, { "sha256", "ab" },
                             { "recipient", m_a->deviceId() } },
                  [&](const QJsonObject&, const QString& e) { refusal = e; });
        QTRY_COMPARE(refusal, QStringLiteral("任务已存在"));

        // A decline moves both sides; the declined record can be removed on B.
        bool declined = false;
        m_b->call("decline", { { "id", id } }, [&](const QJsonObject&, const QString& e) {
            QCOMPARE(e, QString());
            declined = true;
        });
        QTRY_VERIFY(declined);
        QCOMPARE(viewOf(*m_b, id).value("state").toString(), QStringLiteral("declined"));
        QVERIFY(beat(*m_a));
        QCOMPARE(viewOf(*m_a, id).value("state").toString(), QStringLiteral("declined"));
        QSignalSpy removed(m_b.get(), &Controller::recordRemoved);
        m_b->removeRecord(id);
        QCOMPARE(removed.size(), 1);
        QVERIFY(viewOf(*m_b, id).isEmpty());

        // A restarted B keeps its device id, and the removed record stays hidden though the service lists it.
        const QString deviceB = m_b->deviceId();
        m_b.reset();
        m_b = makeController("b", 1);
        QCOMPARE(m_b->deviceId(), deviceB);
        QVERIFY(beat(*m_b));
        QVERIFY(viewOf(*m_b, id).isEmpty());
        QCOMPARE(deviceOf(*m_b, m_a->deviceId()).value("name").toString(), m_a->machineName());
    }

private:
    // The settings file of one computer is chosen through the environment, which every later save reads too; the
    // other computer's records do not change while it is switched.
    std::unique_ptr<Controller> makeController(const char* name, int session)
    {
        m_settings.reset();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_root->filePath(QString(name) + "/transfer.ini").toUtf8());
        return std::make_unique<Controller>(*m_sessions.at(session), nullptr, PeerListener::None, manualHeartbeat());
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ScopedEnv> m_settings;
    std::unique_ptr<test::ServiceThread> m_service;
    std::vector<std::unique_ptr<account::Session>> m_sessions;
    std::unique_ptr<Controller> m_a;
    std::unique_ptr<Controller> m_b;
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerWithService)
#include "tst_controller_with_service.moc"
