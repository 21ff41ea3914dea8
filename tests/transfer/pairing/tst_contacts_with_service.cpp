// Pairing two computers of two accounts through the real local service on a loopback port: a code made on one,
// typed with a remark on the other, approved with a remark, after which both keep and list each other; a code
// used twice or past its time is refused with the service's text.
#include "service_thread.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"

#include "account/session.h"

#include <QDateTime>
#include <QJsonArray>
#include "controller_beats.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace zoravi;
using transfer::Contacts;
using transfer::Controller;
using transfer::ControllerTimings;
using transfer::PeerListener;

namespace {

using test::beat;
using test::lists;
using test::manualHeartbeatAndPairing;

// Scans the user's saved list and returns the first entry with this id. When none matches it
// returns an empty object, so a label read from it is an empty string and isEmpty() means "not
// kept".
QJsonObject savedEntry(qint64 userId, const QString& id)
{
    for (const QJsonValue& value : transfer::loadConnections(userId)) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

}  // namespace

class TestContactsWithService : public QObject {
    Q_OBJECT

private slots:
    // Builds a fresh world for each test in dependency order: the service first, because its port
    // goes into the base URL, then the signed-in sessions, then the controllers built on those
    // sessions. A failed QVERIFY returns from here early, so later members may still be null.
    void init()
    {
        // The clock lambda copies this shared_ptr and so keeps the counter alive on its own. The
        // counter is atomic because the test stores to it while the running service may be reading
        // the time.
        m_offset = std::make_shared<std::atomic<qint64>>(0);
        m_root = std::make_unique<QTemporaryDir>();
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_service = std::make_unique<test::ServiceThread>([offset = m_offset](service::ServiceConfig& config) {
            config.now = [offset] { return QDateTime::currentSecsSinceEpoch() + offset->load(); };
        });
        QVERIFY2(m_service->ok(), qPrintable(m_service->error()));
        const quint16 port = m_service->call([](service::HttpService& s) { return s.port(); });
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(port));
        for (const char* name : { "ann", "ben" }) {
            // Each account gets its own session path under the temporary root, so ann's sign-in
            // cannot overwrite ben's.
            auto session = std::make_unique<account::Session>(nullptr, m_root->filePath(QString("session-") + name),
                                                              base, 10000);
            session->signIn(name, test::ServiceThread::password);
            QVERIFY(QTest::qWaitFor([&] { return session->isSignedIn() && !session->isBusy(); }, zoravi::test::HangGuardMs));
            // The push order fixes the indices the tests rely on: 0 is ann, 1 is ben.
            m_sessions.push_back(std::move(session));
        }
        m_a = makeController("a", 0);
        m_b = makeController("b", 1);
        // Both controllers get their first exchange answered before the explicit beats, so a test
        // starts with both computers already reported to the service.
        QVERIFY(test::firstExchangeAnswered(*m_a));
        QVERIFY(test::firstExchangeAnswered(*m_b));
        QVERIFY(beat(*m_a));
        QVERIFY(beat(*m_b));
    }

    // Tears down in the reverse of init: controllers before the sessions they were built on,
    // sessions before the service they talk to, and the temporary folder last, once its users are
    // gone.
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

    void twoAccountsPairByCodeAndListEachOther()
    {
        Contacts& a = *m_a->contacts();
        Contacts& b = *m_b->contacts();
        const qint64 ann = m_sessions.at(0)->userId();
        const qint64 ben = m_sessions.at(1)->userId();
        // Checked before pairing, so that the listing found at the end can be put down to the
        // pairing.
        QVERIFY(!lists(*m_a, m_b->deviceId()));

        QVERIFY(a.profiles()->setSelfLabel("安的电脑"));
        a.generate();
        QTRY_VERIFY_WITH_TIMEOUT(!a.code().isEmpty(), zoravi::test::HangGuardMs);
        QCOMPARE(a.status(), QStringLiteral("连接码有效期 10 分钟，重新生成后旧码失效"));
        const QString code = a.code();

        // The blanks around the code are deliberate: a code pasted with stray spaces must still
        // open a request.
        b.connectCode(" " + code + " ", "安的工作站");
        QTRY_COMPARE_WITH_TIMEOUT(b.openRequests.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(b.status(), QStringLiteral("连接申请已发送，等待对方同意并填写备注"));

        // A sees the request on its next poll and the user agrees with a remark for B.
        QSignalSpy approval(&a, &Contacts::approvalRequired);
        // Both spies exist before the poll and the answer that trigger them, so an early emission
        // is recorded too.
        QSignalSpy connectedA(&a, &Contacts::connected);
        a.pollRequests();
        QVERIFY(approval.wait(zoravi::test::HangGuardMs));
        const QJsonObject request = approval.first().first().toJsonObject();
        QCOMPARE(request.value("role").toString(), QStringLiteral("target"));
        QCOMPARE(request.value("peer").toObject().value("id").toString(), m_b->deviceId());
        // The remark is sent with blanks around it; the saved label compared below must come back
        // trimmed.
        a.respond(request.value("id").toString(), true, " 本的电脑 ");
        QVERIFY(connectedA.wait(zoravi::test::HangGuardMs));
        QCOMPARE(connectedA.first().first().toString(), m_b->deviceId());
        const QJsonObject keptByA = savedEntry(ann, m_b->deviceId());
        QCOMPARE(keptByA.value("label").toString(), QStringLiteral("本的电脑"));
        QCOMPARE(keptByA.value("external").toBool(), true);
        QCOMPARE(keptByA.value("name").toString(), m_b->machineName());

        // B learns of the approval on its next poll and keeps A under the remark it typed.
        QSignalSpy connectedB(&b, &Contacts::connected);
        b.pollRequests();
        QVERIFY(connectedB.wait(zoravi::test::HangGuardMs));
        QCOMPARE(connectedB.first().first().toString(), m_a->deviceId());
        QCOMPARE(b.status(), QStringLiteral("已连接：安的工作站，可选择电脑发送文件"));
        QCOMPARE(savedEntry(ben, m_a->deviceId()).value("label").toString(), QStringLiteral("安的工作站"));
        // Both controllers write to the same settings file, so this checks that B's entry for A
        // landed under ben's id and did not leak into ann's list.
        QVERIFY(savedEntry(ann, m_a->deviceId()).isEmpty());

        QVERIFY(beat(*m_a));
        QVERIFY(beat(*m_b));
        QVERIFY(lists(*m_a, m_b->deviceId()));
        QVERIFY(lists(*m_b, m_a->deviceId()));

        // The remarks reach the service and come back in the next exchange without being lost.
        QTRY_VERIFY_WITH_TIMEOUT(a.profiles()->pending().isEmpty() && b.profiles()->pending().isEmpty(), zoravi::test::HangGuardMs);
        QSignalSpy syncedA(a.profiles(), &transfer::ContactProfiles::changed);
        QSignalSpy syncedB(b.profiles(), &transfer::ContactProfiles::changed);
        a.profiles()->refresh();
        b.profiles()->refresh();
        QVERIFY(syncedA.wait(zoravi::test::HangGuardMs));
        // B's signal may already have arrived while the test waited for A. QSignalSpy::wait()
        // waits for a new emission, so the count is looked at first; otherwise this could time out
        // on a signal already received.
        QVERIFY(syncedB.size() > 0 || syncedB.wait(zoravi::test::HangGuardMs));
        QVERIFY(a.profiles()->lastError().isEmpty() && b.profiles()->lastError().isEmpty());
        QCOMPARE(savedEntry(ann, m_b->deviceId()).value("label").toString(), QStringLiteral("本的电脑"));
        QCOMPARE(savedEntry(ben, m_a->deviceId()).value("label").toString(), QStringLiteral("安的工作站"));
        // Still one entry per user: the exchange updated the saved computer instead of adding it a
        // second time.
        QCOMPARE(transfer::loadConnections(ann).size(), 1);
        QCOMPARE(transfer::loadConnections(ben).size(), 1);

        // The code is spent.
        QTRY_VERIFY(!b.isBusy());
        // The refused attempt is compared with this copy, not with an empty set, so the check
        // holds whether or not the earlier request is still open.
        const QSet<QString> open = b.openRequests;
        b.connectCode(code, "再来一次");
        QTRY_COMPARE_WITH_TIMEOUT(b.status(), QStringLiteral("连接码已被使用，请让对方重新生成"), zoravi::test::HangGuardMs);
        QCOMPARE(b.openRequests, open);
        // The remark typed with the refused code must not linger, since no request exists that it
        // could belong to.
        QVERIFY(b.requestRemarks.isEmpty());
    }

    void codePastItsTimeIsRefused()
    {
        Contacts& a = *m_a->contacts();
        Contacts& b = *m_b->contacts();
        QVERIFY(a.profiles()->setSelfLabel("安的电脑"));
        a.generate();
        QTRY_VERIFY2_WITH_TIMEOUT(!a.code().isEmpty(), qPrintable(a.status() + " / " + a.profiles()->lastError()), zoravi::test::HangGuardMs);

        // The code lives 10 minutes, which is 600 seconds, so 601 is just past the end. Just the
        // service's clock moves; the refusal therefore comes from the service, while A still holds
        // the code it shows.
        m_offset->store(601);
        QSignalSpy finished(&b, &Contacts::requestFinished);
        b.connectCode(a.code(), "安的工作站");
        QTRY_COMPARE_WITH_TIMEOUT(b.status(), QStringLiteral("连接码已过期，请让对方重新生成"), zoravi::test::HangGuardMs);
        QVERIFY(b.openRequests.isEmpty());
        QVERIFY(transfer::loadConnections(m_sessions.at(1)->userId()).isEmpty());
        QVERIFY(transfer::loadConnections(m_sessions.at(0)->userId()).isEmpty());
    }

private:
    // The settings file of one computer is chosen through the environment at construction (its device id);
    // later writes of both go to the last one chosen, under their own user ids.
    std::unique_ptr<Controller> makeController(const char* name, int session)
    {
        // The old guard must be gone before the new one is built. With a plain assignment the new
        // guard would be constructed first and the old one destroyed after it, so the old
        // destructor would run on top of the new value.
        m_settings.reset();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_root->filePath(QString(name) + "/transfer.ini").toUtf8());
        return std::make_unique<Controller>(*m_sessions.at(session), nullptr, PeerListener::None,
                                            manualHeartbeatAndPairing());
    }

    // Seconds added to the service's clock: 0 after init, 601 in the expiry test.
    std::shared_ptr<std::atomic<qint64>> m_offset;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ScopedEnv> m_settings;
    std::unique_ptr<test::ServiceThread> m_service;
    std::vector<std::unique_ptr<account::Session>> m_sessions;
    std::unique_ptr<Controller> m_a;
    std::unique_ptr<Controller> m_b;
};

ZORAVI_TEST_MAIN(TestContactsWithService)
#include "tst_contacts_with_service.moc"
