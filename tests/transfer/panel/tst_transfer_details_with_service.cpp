// The details popup over this computer's engine signed in to the real local service, with a second computer as an
// engine process of its own: a file from a computer of the same account is accepted by itself and arrives; one
// from a paired computer of another account waits until the user turns the switch on for that computer, and that
// choice holds for a popup built later.
#include "controller_beats.h"
#include "engine_process.h"
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/saved_peers.h"
#include "transfer/panel/completion_tab.h"
#include "transfer/panel/transfer_details.h"
#include "ui_theme/theme.h"

#include "account/session.h"
#include "service/store/pairing.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi;
using namespace zoravi::test;
using transfer::Controller;
using transfer::TransferDetails;

namespace {

constexpr int detailsHeartbeatMs = 150;
constexpr int detailsWaitMs = zoravi::test::HangGuardMs;

bool waitForDetails(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, detailsWaitMs);
}

// The popup as the panel feeds it: the saved computers and the one shown.
struct Popup {
    Popup(Controller& controller, transfer::SavedPeers& peers, const QString& shown)
        : details(controller)
    {
        QObject::connect(&peers, &transfer::SavedPeers::changed, &details,
                         [this, &peers] { details.setPeers(peers.peers(), false); });
        details.setPeers(peers.peers(), false);
        details.setPeer(shown, QStringLiteral("样品室"), true);
    }

    QCheckBox* acceptAll() const { return details.findChild<QCheckBox*>("transferAcceptAll"); }
    QString tabText(const char* name) const { return details.findChild<QPushButton*>(name)->text(); }

    TransferDetails details;
};

}  // namespace

class TestTransferDetailsWithService : public QObject {
    Q_OBJECT

    ThemeSettingsScope m_theme { ui_theme::Light };

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS",
                                                 m_root->filePath("here/transfer.ini").toUtf8());
        m_service = std::make_unique<ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        m_url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->call([](auto& s) { return s.port(); })));
        m_sender = std::make_unique<EngineProcess>(enginePeerProgram(), m_root->filePath("sender"),
                                                   m_url, detailsHeartbeatMs);
        QVERIFY(m_sender->start());
    }

    void cleanup()
    {
        m_peers.reset();
        m_controller.reset();
        m_session.reset();
        m_sender.reset();
        m_service.reset();
        m_settings.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void fileFromTheSameAccountIsAcceptedAndArrives()
    {
        QVERIFY(startHere("ann"));
        // The sender sends only to a computer it lists.
        QVERIFY(waitForDetails([&] { return m_sender->lists(m_controller->deviceId()); }));
        QVERIFY(saved(false));
        Popup popup(*m_controller, *m_peers, m_sender->device());
        QVERIFY(popup.details.acceptsAll());
        QVERIFY(popup.acceptAll()->isChecked());

        const QString path = file("swatch.tif", 200000);
        const QString id = send(path);
        QVERIFY(!id.isEmpty());
        QVERIFY(waitForDetails([&] { return m_sender->taskState(id) == "completed"; }));
        QVERIFY(waitForDetails([&] { return viewOf(*m_controller, id).value("state") == "completed"; }));
        QCOMPARE(read(receiveFolder() + "/swatch.tif"), read(path));
        QTRY_COMPARE(popup.tabText("transferReceivedTab"), QStringLiteral("已接收完成（1）"));
        QCOMPARE(popup.details.findChild<transfer::CompletionTab*>("transferReceivedTab")->unreadCount(), 1);
    }

    void fileFromAnotherAccountWaitsForTheUsersChoice()
    {
        QVERIFY(startHere("ben"));
        QVERIFY(link());
        QVERIFY(waitForDetails([&] { return m_sender->lists(m_controller->deviceId()) && listed(m_sender->device()); }));
        QVERIFY(saved(true));
        const QString first = file("first.png", 30000);
        const QString second = file("second.png", 40000);
        {
            Popup popup(*m_controller, *m_peers, m_sender->device());
            QVERIFY(!popup.details.acceptsAll());
            QVERIFY(!popup.acceptAll()->isChecked());

            const QString id = send(first);
            QVERIFY(waitForDetails([&] { return viewOf(*m_controller, id).value("state") == "offered"; }));
            QTest::qWait(8 * detailsHeartbeatMs);
            QCOMPARE(viewOf(*m_controller, id).value("state").toString(), QStringLiteral("offered"));
            QCOMPARE(popup.tabText("transferActiveTab"), QStringLiteral("传输中（1）"));

            // The user allows this computer: its waiting file is taken at once.
            popup.acceptAll()->click();
            QVERIFY(waitForDetails([&] { return m_sender->taskState(id) == "completed"; }));
            QCOMPARE(read(receiveFolder() + "/first.png"), read(first));
        }

        // The choice is kept: a popup built later takes the next file by itself.
        Popup later(*m_controller, *m_peers, m_sender->device());
        QVERIFY(later.acceptAll()->isChecked());
        const QString id = send(second);
        QVERIFY(waitForDetails([&] { return m_sender->taskState(id) == "completed"; }));
        QCOMPARE(read(receiveFolder() + "/second.png"), read(second));
    }

private:
    QString receiveFolder() const { return m_root->filePath("here/inbox"); }

    bool startHere(const char* account)
    {
        QSettings settings(m_root->filePath("here/transfer.ini"), QSettings::IniFormat);
        settings.setValue("receive/directory", receiveFolder());
        settings.sync();
        m_session = std::make_unique<account::Session>(nullptr, m_root->filePath("session.dpapi"), m_url, 10000);
        m_session->signIn(account, test::ServiceThread::password);
        if (!waitForDetails([&] { return m_session->isSignedIn() && !m_session->isBusy(); }))
            return false;
        transfer::ControllerTimings timings;
        timings.heartbeatIntervalMs = detailsHeartbeatMs;
        timings.pairing = { 600000, 600000, 600000 };
        m_controller = std::make_unique<Controller>(*m_session, nullptr, transfer::PeerListener::LocalHost, timings);
        return waitForDetails([&] { return m_controller->userId() > 0 && !m_controller->deviceId().isEmpty(); });
    }

    // The sender is among the saved computers, of the given account; the saved-computer list starts here.
    bool saved(bool external)
    {
        if (!m_peers)
            m_peers = std::make_unique<transfer::SavedPeers>(*m_controller, nullptr);
        return waitForDetails([&] {
            for (const QJsonValue& entry : m_peers->peers()) {
                if (entry.toObject().value("id") == m_sender->device())
                    return entry.toObject().value("external").toBool() == external;
            }
            return false;
        });
    }

    bool listed(const QString& device) const
    {
        for (const QJsonValue& value : m_controller->devices()) {
            if (value.toObject().value("id").toString() == device)
                return true;
        }
        return false;
    }

    // Pairs this computer (ben's) with the sender (ann's) on the service, as an approved connection code does.
    bool link()
    {
        // The service knows this computer once its first heartbeat was answered.
        if (!waitForDetails([&] { return m_controller->statusText().startsWith("本机："); }))
            return false;
        const service::DeviceKey here { m_service->user(1), m_controller->deviceId() };
        const service::DeviceKey sender { m_service->user(0), m_sender->device() };
        const bool linked = m_service->call([&](service::HttpService& s) {
            service::Pairing pairing(s.store());
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            const QString code = QStringLiteral("K7Q2M9");
            service::PairingRequest request { QString(32, QLatin1Char('9')), here, sender, "pending", now, now };
            return pairing.replaceCode(sender, code, now, now + 600) && pairing.createRequest(request, code, now)
                && pairing.finishRequest(request, true, now);
        });
        // This side keeps the computer as its approval would.
        return linked
            && transfer::upsertConnection(m_controller->userId(),
                                          { { "id", m_sender->device() }, { "name", "vm" }, { "external", true } },
                                          QStringLiteral("样品室"));
    }

    QString file(const QString& name, int size) { return writePatternFile(m_root->filePath("outbox/" + name), size); }

    static QByteArray read(const QString& path)
    {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("missing: " + path.toUtf8());
    }

    // Sends the file from the other computer to this one; the task id once the sender shows it.
    QString send(const QString& path)
    {
        m_sender->command({ { "op", "send" }, { "paths", QJsonArray { path } }, { "to", m_controller->deviceId() } });
        QString id;
        waitForDetails([&] {
            for (const QJsonValue& view : m_sender->state().value("tasks").toArray()) {
                if (view.toObject().value("local_path").toString() == path)
                    id = view.toObject().value("id").toString();
            }
            return !id.isEmpty();
        });
        return id;
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    std::unique_ptr<ServiceThread> m_service;
    QUrl m_url;
    std::unique_ptr<EngineProcess> m_sender;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<transfer::SavedPeers> m_peers;
};

ZORAVI_TEST_MAIN(TestTransferDetailsWithService)
#include "tst_transfer_details_with_service.moc"
