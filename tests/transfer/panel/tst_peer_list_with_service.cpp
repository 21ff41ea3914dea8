// The saved-connections section of one computer while it pairs with a computer of another account through the
// real local service: the new computer becomes current under the remark given here (markup shown as typed) and
// marked as of another account; deleting it through the picker ends the pairing on the service.
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/connection_combo.h"
#include "transfer/panel/peer_list.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/recipient_row.h"
#include "ui_theme/theme.h"

#include "account/session.h"

#include <QJsonArray>
#include "controller_beats.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

using namespace zoravi;
using transfer::Contacts;
using transfer::Controller;
using transfer::ControllerTimings;
using transfer::PeerListener;

namespace {

using test::beat;
using test::lists;
using test::manualHeartbeatAndPairing;

// Renders the tip as HTML and returns the text a reader would see. A remark that reached the
// tooltip unescaped would lose its tags here, "<b>Ben</b>" coming back as "Ben", so comparing the
// result with the typed text checks the escaping too.
QString htmlToolTipText(const QString& tip)
{
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace

class TestPeerListWithService : public QObject {
    Q_OBJECT

    test::ThemeSettingsScope m_theme {ui_theme::Light};

private slots:
    // Runs before each test function. XDG_DATA_HOME is redirected before the service, the sessions
    // and the controllers are made, so whatever looks it up from then on lands in the temporary
    // directory.
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_service = std::make_unique<test::ServiceThread>();
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const quint16 port = m_service->call([](service::HttpService& s) { return s.port(); });
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(port));
        for (const char* name : {"ann", "ben"}) {
            auto session = std::make_unique<account::Session>(nullptr, m_root->filePath(QString("session-") + name),
                                                              base, 10000);
            session->signIn(name, test::ServiceThread::password);
            // Signing in finishes in the event loop. Both conditions are awaited so that no
            // controller is built on a session that still has a request running.
            QVERIFY(QTest::qWaitFor([&] { return session->isSignedIn() && !session->isBusy(); }, zoravi::test::HangGuardMs));
            m_sessions.push_back(std::move(session));
        }
        m_a = makeController("a", 0);
        m_b = makeController("b", 1);
        QVERIFY(test::firstExchangeAnswered(*m_a));
        QVERIFY(test::firstExchangeAnswered(*m_b));
        QVERIFY(beat(*m_a));
        QVERIFY(beat(*m_b));
    }

    void cleanup()
    {
        // Teardown runs against the order of creation: the controllers were given references to
        // the sessions, and the sessions talk to the service. The directory goes last because the
        // others may still have files in it.
        m_b.reset();
        m_a.reset();
        m_settings.reset();
        m_sessions.clear();
        m_service.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void pairedComputerIsListedAndDeletedAgain()
    {
        transfer::PeerList list(*m_a, nullptr);
        list.resize(320, 80);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list, zoravi::test::HangGuardMs));
        // The section starts empty, so index 0 can only be the newly paired computer in the checks
        // below.
        QCOMPARE(list.combo()->count(), 0);
        Contacts& a = *m_a->contacts();
        Contacts& b = *m_b->contacts();
        const QString ben = m_b->deviceId();

        QVERIFY(a.profiles()->setSelfLabel("安的电脑"));
        a.generate();
        // generate() returns before the code is there, and connectCode() needs its text.
        QTRY_VERIFY_WITH_TIMEOUT(!a.code().isEmpty(), zoravi::test::HangGuardMs);
        b.connectCode(a.code(), "安的工作站");
        QTRY_COMPARE_WITH_TIMEOUT(b.openRequests.size(), 1, zoravi::test::HangGuardMs);

        // Both spies are attached before pollRequests(), so no approval or selection can slip past
        // them. wait() counts only signals that arrive after it is called, hence the answers must
        // come through the event loop.
        QSignalSpy approval(&a, &Contacts::approvalRequired);
        QSignalSpy selected(&list, &transfer::PeerList::selected);
        a.pollRequests();
        QVERIFY(approval.wait(zoravi::test::HangGuardMs));
        const QString remark = QStringLiteral("<b>Ben</b> & co");
        // The request id comes from the object carried by the approval signal; the remark goes
        // along with the acceptance and is the name expected in the list.
        a.respond(approval.first().first().toJsonObject().value("id").toString(), true, remark);

        // Nothing was ticked, so the new computer becomes current at once.
        QVERIFY(selected.wait(zoravi::test::HangGuardMs));
        QCOMPARE(selected.first().at(0).toString(), ben);
        QCOMPARE(selected.first().at(1).toString(), remark);
        QCOMPARE(list.current().value("id").toString(), ben);

        // The pairing asks for a heartbeat, which lists the computer online.
        QTRY_VERIFY_WITH_TIMEOUT(lists(*m_a, ben), zoravi::test::HangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(list.combo()->itemText(0), remark, zoravi::test::HangGuardMs);
        // The item text is the raw remark, while the tooltip gives the machine name and the mark
        // for another account, as ann and ben are different users.
        QCOMPARE(htmlToolTipText(list.combo()->itemData(0, Qt::ToolTipRole).toString()),
                 m_b->machineName() + QStringLiteral(" · 跨账号"));
        list.picker()->setChecked(ben, true);
        QCOMPARE(list.selectedTargets(), QList<QString> {ben});
        QCOMPARE(list.combo()->property("recipientCaption").toString(), remark);

        // Deleting it through the picker hides it here and ends the pairing on the service.
        list.picker()->popup(list.combo());
        list.picker()->row(ben)->deleteButton()->click();
        QTRY_COMPARE(list.combo()->count(), 0);
        QVERIFY(list.selectedTargets().isEmpty());
        // Deleting keeps the stored record and only sets its "hidden" flag: one entry remains for
        // ann although the combo is empty.
        const QJsonArray kept = transfer::loadConnections(m_sessions.at(0)->userId());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().toObject().value("hidden").toBool(), true);
        // Each retry sends another heartbeat, because the end of the pairing may reach the service
        // only after the click has returned.
        QTRY_VERIFY_WITH_TIMEOUT(beat(*m_a) && !lists(*m_a, ben), zoravi::test::HangGuardMs);
        QVERIFY(beat(*m_b));
        QVERIFY(!lists(*m_b, m_a->deviceId()));
        // A later heartbeat does not bring it back.
        QCOMPARE(list.combo()->count(), 0);
    }

private:
    // Builds a controller with a settings file of its own, such as "a/transfer.ini". Once both
    // exist, the variable names the file of b.
    std::unique_ptr<Controller> makeController(const char* name, int session)
    {
        // The old scope must end before the next begins. Plain assignment would build the new one
        // first and destroy the old one afterwards, which could undo the new value.
        m_settings.reset();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_root->filePath(QString(name) + "/transfer.ini").toUtf8());
        return std::make_unique<Controller>(*m_sessions.at(session), nullptr, PeerListener::None,
                                            manualHeartbeatAndPairing());
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ScopedEnv> m_settings;
    std::unique_ptr<test::ServiceThread> m_service;
    // Index 0 is ann and index 1 is ben, the order of the sign-in loop; makeController() takes
    // this index.
    std::vector<std::unique_ptr<account::Session>> m_sessions;
    std::unique_ptr<Controller> m_a;
    std::unique_ptr<Controller> m_b;
};

ZORAVI_TEST_MAIN(TestPeerListWithService)
#include "tst_peer_list_with_service.moc"
