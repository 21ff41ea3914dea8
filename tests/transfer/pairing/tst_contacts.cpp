// The pairing service against a scripted stand-in of the transfer service, through a real signed-in session: the
// connection code and its expiry, connection requests from both sides, approvals, rejections and expiry by poll,
// the busy and poll rules, the change of user, a failed store as a normal user, and the controller's wiring.
#include "controller_fixture.h"
#include "support/platform_self_start.h"
#include "support/test_main.h"
#include "support/unprivileged.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>

using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::HttpResponse;
using zoravi::test::rpcRefusal;
using zoravi::test::rpcReply;

namespace {

// The two ids differ so that signing in as the second counts as a change of user. Saved computers
// are loaded and stored per user id, which is why the checks pass ContactsUserId to
// loadConnections.
constexpr qint64 ContactsUserId = 7;
constexpr qint64 OtherUserId = 8;
// The ids here have 32 characters, the full length. connectCodeOpensOnlyARequestWithAFullId shows
// that a reply whose request id is one character short opens nothing, so a shortened id here would
// break the other tests.
const QString ContactsDeviceId = QStringLiteral("cccccccccccccccccccccccccccccccc");
const QString ContactsPeerId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString RequestId = QStringLiteral("11111111111111111111111111111111");
const QString OtherRequestId = QStringLiteral("22222222222222222222222222222222");
// Only the test polls, unless a test says otherwise.
const PairingTimings ManualPoll { 600000, 600000, 600000 };

// Builds one request as the service lists it. The role is that of the computer under test:
// "source" entered the code and waits, "target" is asked to approve. The default name carries
// capability tags, so each test using it also runs their removal, and "B机 [ZVR1] [ZVS1]" must come
// out as "B机".
QJsonObject pairingRequest(const QString& id, const QString& state, const QString& role,
                           const QString& peerName = QStringLiteral("B机 [ZVR1] [ZVS1]"), bool external = true)
{
    return { { "id", id },
             { "state", state },
             { "role", role },
             { "name", peerName },
             { "peer", QJsonObject { { "id", ContactsPeerId }, { "name", peerName }, { "external", external } } } };
}

// Returns an empty object when no saved computer has the id. A check on its label then compares an
// empty string and fails with a readable message.
QJsonObject savedEntry(const QString& id, const QJsonArray& list)
{
    for (const QJsonValue& value : list) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

}  // namespace

// Each test scripts the replies it needs, then calls start() to create the Contacts object,
// because its first profile exchange begins with it. After that the test steers through m_listing,
// which the scripted poll reply reads, and through pollOnce(), which lets one poll be sent and
// applied. Checks look at signals, public sets, the status text, the saved computers and the calls
// the service recorded.
class TestContacts : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function on the same object, so the listing left by the
    // previous test has to be cleared. The replies are registered before the sign-in so that they
    // are in place for whatever the session sets off.
    void init()
    {
        m_listing = {};
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        m_fixture->on("contact-profiles", rpcReply({ { "self_label", "本机" } }));
        // The handler reads m_listing at the time of each request. A test therefore changes what
        // the next poll sees by assigning the member, without registering the reply again.
        m_fixture->on("connection-requests",
                      [this](const QJsonObject&) { return rpcReply({ { "requests", m_listing } }); });
        QVERIFY(m_fixture->signIn(ContactsUserId));
    }

    // The contacts go first because they were given the fixture's session. Tests that never call
    // start() leave the pointer empty, and resetting it then does nothing.
    void cleanup()
    {
        m_contacts.reset();
        m_fixture.reset();
    }

    void codeWaitsForThisComputersConfirmedRemark()
    {
        QString serviceSelf;
        // Acts as a service with memory: it keeps a remark when one is sent and reports the
        // current one. Until the test sets a remark the reply is an empty label, which makes the
        // contacts ask for a name.
        m_fixture->on("contact-profiles", [&](const QJsonObject& request) {
            if (request.contains("self_label"))
                serviceSelf = request.value("self_label").toString();
            return rpcReply({ { "self_label", serviceSelf } });
        });
        // The code comes as a JSON number here and as text in other tests. The check for "483920"
        // proves that a numeric reply is turned into text.
        m_fixture->on("receive-code", rpcReply({ { "code", 483920 } }));
        start();
        QSignalSpy selfName(m_contacts.get(), &Contacts::selfNameRequired);

        // With no confirmed remark, generate() sends no code request. It shows the syncing status,
        // and once the exchange returns an empty label it emits selfNameRequired.
        m_contacts->generate();
        QCOMPARE(m_contacts->status(), QStringLiteral("正在同步本机备注…"));
        QVERIFY(selfName.wait(zoravi::test::HangGuardMs));
        QVERIFY(m_fixture->calls("receive-code").isEmpty());

        // Once the service confirmed the remark, the code is asked for without another click.
        QVERIFY(m_contacts->profiles()->setSelfLabel(QStringLiteral("  设计部A  ")));
        // Called right after setSelfLabel, before the service can have answered. The wish for a
        // code has to be remembered until the exchange confirms the trimmed remark, and only then
        // may the request go out.
        m_contacts->generate();
        QTRY_COMPARE(m_contacts->code(), QStringLiteral("483920"));
        QCOMPARE(m_contacts->status(), QStringLiteral("连接码有效期 10 分钟，重新生成后旧码失效"));
        QCOMPARE(serviceSelf, QStringLiteral("设计部A"));
        const QList<QJsonObject> asked = m_fixture->calls("receive-code");
        // Exactly one request: the first generate() ended in the question for a name and sent
        // none, and the remembered one was sent once. The name was not asked for a second time
        // either.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().value("profiles_v1").toBool(), true);
        QCOMPARE(asked.first().value("device").toString(), ContactsDeviceId);
        QCOMPARE(selfName.size(), 1);
    }

    void codeExpiresOnlyWhileItIsTheCurrentOne()
    {
        // Each reply carries a new number, C1 and then C2, so the test can tell which code is
        // shown.
        int codes = 0;
        m_fixture->on("receive-code",
                      [&](const QJsonObject&) { return rpcReply({ { "code", QStringLiteral("C%1").arg(++codes) } }); });
        // The second timing is the lifetime of a code. The 1500 set here must reach the starter
        // below unchanged.
        start({ 600000, 1500, 600000 });
        QList<int> lifetimes;
        QList<std::function<void()>> expiries;
        // Replaces the real timer: the lifetime and the expiry callback are only collected. The
        // test can then fire the expiries by hand in a chosen order, without waiting 1500 ms or
        // depending on the machine's speed.
        m_contacts->setCodeLifetimeStarter([&](int lifetimeMs, std::function<void()> expire) {
            lifetimes.append(lifetimeMs);
            expiries.append(std::move(expire));
        });
        // The remark must be confirmed first, otherwise generate() would take the waiting path
        // that the previous test covers.
        QTRY_VERIFY(m_contacts->profiles()->isLoaded());

        m_contacts->generate();
        QTRY_COMPARE(m_contacts->code(), QStringLiteral("C1"));
        m_contacts->generate();
        QTRY_COMPARE(m_contacts->code(), QStringLiteral("C2"));
        QCOMPARE(lifetimes, (QList<int> { 1500, 1500 }));
        // The first code's time is up, but the newer code keeps its own.
        expiries.at(0)();
        QCOMPARE(m_contacts->code(), QStringLiteral("C2"));
        // The second expiry belongs to the code on show, so it clears the code and replaces the
        // status. The first one changed nothing because C1 was no longer current.
        expiries.at(1)();
        QCOMPARE(m_contacts->code(), QString());
        QCOMPARE(m_contacts->status(), QStringLiteral("连接码已过期，可重新生成；已连接的电脑仍可传输"));
    }

    void connectCodeOpensOnlyARequestWithAFullId()
    {
        // 31 characters, one short of a full id. The handler captures the variable by reference,
        // so assigning RequestId later changes the next reply.
        QString replyId = QStringLiteral("1111111111111111111111111111111");
        m_fixture->on("connect-code", [&](const QJsonObject&) {
            return rpcReply(pairingRequest(replyId, "waiting", "source"));
        });
        start();
        QSignalSpy changed(m_contacts.get(), &Contacts::changed);

        // One example for each refusal: blank after trimming, 81 characters where 80 is the limit,
        // and a control character inside. All are refused before anything is sent, as the empty
        // call list shows.
        for (const QString& remark : { QStringLiteral("   "), QString(81, QChar(u'x')), QStringLiteral("a\tb") }) {
            m_contacts->connectCode("123456", remark);
            QCOMPARE(m_contacts->status(), QStringLiteral("请填写电脑备注（1–80字）"));
        }
        QVERIFY(m_fixture->calls("connect-code").isEmpty());

        // The service accepts this one, but the short id in its reply makes it unusable: no
        // request is opened and no remark is kept for it.
        m_contacts->connectCode(" 123456 ", " 备注B ");
        QTRY_VERIFY(!m_contacts->isBusy());
        QVERIFY(m_contacts->openRequests.isEmpty());
        QVERIFY(m_contacts->requestRemarks.isEmpty());

        replyId = RequestId;
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);
        // The code is sent trimmed, while the remark is kept exactly as typed under the id from
        // the reply. It is trimmed only when the computer is saved, as
        // approvedRequestCompletesOnceWithTheKeptRemark shows.
        m_contacts->connectCode(" 123456 ", " 备注B ");
        QTRY_VERIFY(!m_contacts->isBusy());
        QCOMPARE(m_contacts->openRequests, QSet<QString> { RequestId });
        QCOMPARE(m_contacts->requestRemarks.value(RequestId), QStringLiteral(" 备注B "));
        QCOMPARE(m_contacts->status(), QStringLiteral("连接申请已发送，等待对方同意并填写备注"));
        QCOMPARE(prompts.size(), 0);

        const QJsonObject sent = m_fixture->calls("connect-code").last();
        QCOMPARE(sent.value("code").toString(), QStringLiteral("123456"));
        QCOMPARE(sent.value("approval_v1").toBool(), true);
        QCOMPARE(sent.value("device").toString(), ContactsDeviceId);
        // The contacts make this id themselves, 32 lowercase hex digits, and draw a new one for
        // each attempt even when code and remark are the same. What they track in openRequests is
        // the id from the reply.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(sent.value("request_id").toString()).hasMatch());
        QVERIFY(sent.value("request_id") != m_fixture->calls("connect-code").first().value("request_id"));
    }

    void approvedRequestCompletesOnceWithTheKeptRemark()
    {
        m_fixture->on("connect-code", rpcReply(pairingRequest(RequestId, "waiting", "source")));
        start();
        // The remark has spaces around it and looks like markup. It must come back without the
        // spaces but with the tags as literal characters.
        m_contacts->connectCode("123456", "  <b>B机</b> ");
        QTRY_COMPARE(m_contacts->openRequests.size(), 1);

        QStringList events;
        // All four signals write into one list, so the checks below compare their order as well as
        // their number.
        connect(m_contacts.get(), &Contacts::connected, this, [&](const QString& peer) { events << "connected " + peer; });
        connect(m_contacts.get(), &Contacts::refreshNeeded, this, [&] { events << "refresh"; });
        connect(m_contacts.get(), &Contacts::requestFinished, this, [&](const QString& id) { events << "finished " + id; });
        connect(m_contacts.get(), &Contacts::changed, this, [&] { events << "changed"; });
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);

        // A request that is still waiting on the other side changes no state here, so the poll
        // ends with a single changed signal and no prompt.
        m_listing = { pairingRequest(RequestId, "waiting", "source") };
        QVERIFY(pollOnce());
        QCOMPARE(events, QStringList { "changed" });

        // Capability tags go wherever they stand; the remark is stored trimmed and as plain text.
        m_listing = { pairingRequest(RequestId, "approved", "source", "B [ZVF2]机 [ZVR1] [ZVS1]") };
        events.clear();
        QVERIFY(pollOnce());
        // The order is part of the contract: connected comes before the refresh and before the
        // request is reported finished.
        QCOMPARE(events, (QStringList { "connected " + ContactsPeerId, "refresh", "finished " + RequestId, "changed", "changed" }));
        QCOMPARE(m_contacts->status(), QStringLiteral("已连接：<b>B机</b>，可选择电脑发送文件"));
        const QJsonObject saved = savedEntry(ContactsPeerId, loadConnections(ContactsUserId));
        // Compares the whole object, so an additional key would fail too. From "B [ZVF2]机 [ZVR1]
        // [ZVS1]" the name becomes "B机", which means the space before a tag goes with it. The
        // remark is stored separately as the label.
        QCOMPARE(saved, (QJsonObject { { "id", ContactsPeerId }, { "name", "B机" }, { "label", "<b>B机</b>" }, { "external", true } }));
        // The remark given here is also queued for the service, so the profile exchange can pass
        // it on.
        QCOMPARE(m_contacts->profiles()->pending().value(ContactsPeerId).toObject().value("label").toString(),
                 QStringLiteral("<b>B机</b>"));
        QVERIFY(m_contacts->requestRemarks.isEmpty());

        // The service lists the same approved request again. As it is already finished, the poll
        // emits changed and nothing else.
        events.clear();
        QVERIFY(pollOnce());
        QCOMPARE(events, QStringList { "changed" });
        QCOMPARE(prompts.size(), 0);
    }

    // "已连接：…" is news once, for a short while after the pairing; the same approved request, still listed after
    // a restart and completed again from the kept computer, does not bring it back.
    void connectedNoticeIsShownOnceAndBriefly()
    {
        m_fixture->on("connect-code", rpcReply(pairingRequest(RequestId, "waiting", "source")));
        // The fourth timing is how long the connected notice stays. Zero lets it disappear as soon
        // as the event loop runs.
        start({ 600000, 600000, 600000, 0 });
        m_contacts->connectCode("123456", "设计室B");
        QTRY_COMPARE(m_contacts->openRequests.size(), 1);
        QString shown;
        // The status is read inside the signal, because with a lifetime of zero the notice may
        // already be gone when pollOnce() returns.
        connect(m_contacts.get(), &Contacts::connected, this, [&] { shown = m_contacts->status(); });
        m_listing = { pairingRequest(RequestId, "approved", "source") };
        QVERIFY(pollOnce());
        QCOMPARE(shown, QStringLiteral("已连接：设计室B，可选择电脑发送文件"));
        QTRY_VERIFY(m_contacts->status().isEmpty());

        // The program starts again while the service still lists the request.
        m_contacts.reset();
        // The old object is reset beforehand because start() builds the new one before its
        // assignment would destroy the old. The notice time is long here on purpose: a notice
        // wrongly shown again would still stand when the status is checked, not have run out
        // unnoticed.
        start({ 600000, 600000, 600000, 600000 });
        QSignalSpy connected(m_contacts.get(), &Contacts::connected);
        QVERIFY(pollOnce());
        QCOMPARE(connected.size(), 1);
        QCOMPARE(savedEntry(ContactsPeerId, loadConnections(ContactsUserId)).value("label").toString(),
                 QStringLiteral("设计室B"));
        QVERIFY2(!m_contacts->status().startsWith(QStringLiteral("已连接")), qPrintable(m_contacts->status()));
    }

    void incomingRequestPromptsOnceAndIsAnswered()
    {
        // Answers for the service: it returns the id it was sent and turns the accept flag into
        // "approved" or "rejected", so one handler serves both answers below.
        m_fixture->on("respond-connection", [](const QJsonObject& request) {
            const bool accept = request.value("accept").toBool();
            return rpcReply(pairingRequest(request.value("request_id").toString(), accept ? "approved" : "rejected",
                                           "target", "A机 [ZVF1]"));
        });
        start();
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);
        QSignalSpy finished(m_contacts.get(), &Contacts::requestFinished);

        // Two requests over two polls give two prompts: each request is asked about once, not once
        // per poll. Both come from the same peer, so the requests are told apart by their own id.
        m_listing = { pairingRequest(RequestId, "waiting", "target", "A机 [ZVF1]"),
                      pairingRequest(OtherRequestId, "waiting", "target", "A机 [ZVF1]") };
        QVERIFY(pollOnce());
        QVERIFY(pollOnce());
        QCOMPARE(prompts.size(), 2);
        QCOMPARE(prompts.first().first().toJsonObject().value("name").toString(), QStringLiteral("A机"));

        // A dialog closed without an answer gives its request back, so the next poll asks again.
        m_contacts->promptedRequests.remove(RequestId);
        QVERIFY(pollOnce());
        QCOMPARE(prompts.size(), 3);

        // Accepting needs a valid remark. A blank one is refused here and nothing reaches the
        // service, so the request can still be answered.
        m_contacts->respond(RequestId, true, "  ");
        QVERIFY(m_fixture->calls("respond-connection").isEmpty());
        // The service receives the remark as typed, with its spaces, while the saved label is
        // trimmed to "样品室".
        m_contacts->respond(RequestId, true, " 样品室 ");
        QTRY_COMPARE(finished.size(), 1);
        const QJsonObject answer = m_fixture->calls("respond-connection").first();
        QCOMPARE(answer.value("request_id").toString(), RequestId);
        QCOMPARE(answer.value("accept").toBool(), true);
        QCOMPARE(answer.value("remark").toString(), QStringLiteral(" 样品室 "));
        QCOMPARE(savedEntry(ContactsPeerId, loadConnections(ContactsUserId)).value("label").toString(), QStringLiteral("样品室"));
        QCOMPARE(m_contacts->status(), QStringLiteral("已连接：样品室，可选择电脑发送文件"));

        // The finished signal can come before the request has ended, so the test waits for the
        // idle state before sending the second answer.
        QTRY_VERIFY(!m_contacts->isBusy());
        // Rejecting needs no remark, so the empty string does not stop the answer.
        m_contacts->respond(OtherRequestId, false, QString());
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished.last().first().toString(), OtherRequestId);
        QCOMPARE(m_contacts->status(), QStringLiteral("已拒绝连接申请"));
        QCOMPARE(m_fixture->calls("respond-connection").last().value("accept").toBool(), false);
    }

    // Both rows use the same "rejected" state. Only the role decides whether the text says that
    // the other side refused or that it was refused here.
    void rejectionTexts_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("text");
        QTest::newRow("the other side refused") << "source" << "对方已拒绝连接申请";
        QTest::newRow("refused here") << "target" << "已拒绝连接申请";
    }
    void rejectionTexts()
    {
        QFETCH(QString, role);
        QFETCH(QString, text);
        start();
        QSignalSpy finished(m_contacts.get(), &Contacts::requestFinished);
        // The request was never seen waiting and arrives already rejected, as after a restart. It
        // is still reported once, remembered as finished, and no computer is saved.
        m_listing = { pairingRequest(RequestId, "rejected", role) };
        QVERIFY(pollOnce());
        QCOMPARE(m_contacts->status(), text);
        QCOMPARE(finished.size(), 1);
        QVERIFY(m_contacts->finishedRequests.contains(RequestId));
        QVERIFY(loadConnections(ContactsUserId).isEmpty());
    }

    // Without a remark given here, the service's approval alone adds no computer: only one this user already keeps
    // (and did not remove) completes on its own; otherwise the user is asked.
    void approvalWithoutKeptRemark_data()
    {
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<bool>("completes");
        // The starting point that completes by itself. The other two entries are copies that each
        // change one field, so a different result can come only from that field.
        const QJsonObject kept { { "id", ContactsPeerId }, { "name", "旧名" }, { "label", "打样机" }, { "external", true } };
        QJsonObject hidden = kept;
        hidden.insert("hidden", true);
        QJsonObject unlabelled = kept;
        unlabelled.insert("label", " ");
        QTest::newRow("not saved") << QJsonArray {} << false;
        QTest::newRow("saved with a remark") << QJsonArray { kept } << true;
        QTest::newRow("removed by the user") << QJsonArray { hidden } << false;
        QTest::newRow("saved without a valid remark") << QJsonArray { unlabelled } << false;
    }
    void approvalWithoutKeptRemark()
    {
        QFETCH(QJsonArray, stored);
        QFETCH(bool, completes);
        QVERIFY(saveConnections(ContactsUserId, stored));
        start();
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);
        QSignalSpy connected(m_contacts.get(), &Contacts::connected);

        m_listing = { pairingRequest(RequestId, "approved", "target") };
        // The second poll sees the same approved request and must add neither a second connection
        // nor a second prompt.
        QVERIFY(pollOnce());
        QVERIFY(pollOnce());
        QCOMPARE(connected.size(), completes ? 1 : 0);
        QCOMPARE(prompts.size(), completes ? 0 : 1);
        // On completion the outdated name "旧名" is replaced by the one from the request, while the
        // user's own label "打样机" stays. When the user has to be asked, the stored list must remain
        // exactly as it was.
        const QJsonArray completed { QJsonObject {
            { "id", ContactsPeerId }, { "name", "B机" }, { "label", "打样机" }, { "external", true } } };
        QCOMPARE(loadConnections(ContactsUserId), completes ? completed : stored);

        // The approval dialog completes it with the remark the user typed.
        if (!completes) {
            // Feeds the object carried by the prompt straight back, so it has to contain all that
            // completing needs. For the entry the user had removed, completing also clears the
            // hidden mark.
            m_contacts->completeConnection(prompts.first().first().toJsonObject(), " 新备注 ");
            QCOMPARE(connected.size(), 1);
            const QJsonObject saved = savedEntry(ContactsPeerId, loadConnections(ContactsUserId));
            QCOMPARE(saved.value("label").toString(), QStringLiteral("新备注"));
            QCOMPARE(saved.value("hidden").toBool(), false);
        }
    }

    void completeConnectionRefusesWhatIsNotApproved()
    {
        start();
        QSignalSpy connected(m_contacts.get(), &Contacts::connected);
        // Each call breaks one condition: the first has a good remark but a waiting request, the
        // second an approved request but a line break in the remark.
        m_contacts->completeConnection(pairingRequest(RequestId, "waiting", "target"), "备注");
        m_contacts->completeConnection(pairingRequest(RequestId, "approved", "target"), "bad\nremark");
        QCOMPARE(connected.size(), 0);
        QVERIFY(loadConnections(ContactsUserId).isEmpty());
    }

    void requestsThatVanishFromThePollExpire()
    {
        m_fixture->on("connect-code", rpcReply(pairingRequest(RequestId, "waiting", "source")));
        // Set before the code is sent. With polls every 100 ms, an empty listing could otherwise
        // expire the request before the test has looked at it.
        m_listing = { pairingRequest(RequestId, "waiting", "source") };
        start({ 100, 600000, 600000 });
        QSignalSpy finished(m_contacts.get(), &Contacts::requestFinished);
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);
        m_contacts->connectCode("123456", "备注B");
        QTRY_COMPARE(m_contacts->openRequests.size(), 1);

        // One request the user still has to answer, one completed here: neither is expired by the poll.
        m_listing = { pairingRequest(RequestId, "waiting", "source"),
                      pairingRequest(OtherRequestId, "waiting", "target") };
        QTRY_COMPARE(prompts.size(), 1);
        // Completes the request as the approval dialog would, which accounts for the first
        // finished signal.
        m_contacts->completeConnection(pairingRequest(OtherRequestId, "approved", "target"), "A机");
        QCOMPARE(finished.size(), 1);

        // Both requests leave the listing together, but only the open one is reported as expired,
        // taking the count from one to two. The completed one is merely forgotten.
        m_listing = {};
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished.last().first().toString(), RequestId);
        QCOMPARE(m_contacts->status(), QStringLiteral("连接申请已过期，请重新输入连接码"));
        QTRY_VERIFY(m_contacts->openRequests.isEmpty() && m_contacts->finishedRequests.isEmpty());
        QVERIFY(m_contacts->promptedRequests.isEmpty());
        QVERIFY(m_contacts->requestRemarks.isEmpty());
        // Leaves time for about three more polls at 100 ms, which must not report the expired
        // request again.
        QTest::qWait(300);
        QCOMPARE(finished.size(), 2);
    }

    void oneRequestInFlightAndPollsGiveWay()
    {
        // A held reply stays back until releaseHeld(), which keeps the request in flight for as
        // long as the test needs.
        HttpResponse held = rpcReply(pairingRequest(RequestId, "waiting", "source"));
        held.hold = true;
        m_fixture->on("connect-code", held);
        start();
        m_contacts->connectCode("123456", "备注B");
        QVERIFY(m_fixture->waitForCalls("connect-code", 1));
        QVERIFY(m_contacts->isBusy());

        // Neither a second request nor a poll starts while one is in flight.
        m_contacts->connectCode("654321", "备注C");
        m_contacts->disconnectPeer(ContactsPeerId);
        m_contacts->pollRequests();
        // That nothing was sent can only be seen after giving it time to arrive. ManualPoll rules
        // out a timed poll in between, so an empty call list really means that pollRequests() gave
        // way.
        QTest::qWait(200);
        QCOMPARE(m_fixture->calls("connect-code").size(), 1);
        QVERIFY(m_fixture->calls("disconnect-peer").isEmpty());
        QVERIFY(m_fixture->calls("connection-requests").isEmpty());
        m_fixture->server().releaseHeld();
        QTRY_VERIFY(!m_contacts->isBusy());

        // A request sent while a poll is in flight makes that poll's reply stale.
        HttpResponse heldListing = rpcReply({ { "requests", QJsonArray { pairingRequest(RequestId, "rejected",
                                                                                      "source") } } });
        heldListing.hold = true;
        m_fixture->on("connection-requests", heldListing);
        m_fixture->on("disconnect-peer", rpcReply({}));
        m_contacts->pollRequests();
        QVERIFY(m_fixture->waitForCalls("connection-requests", 1));
        // A poll in flight does not block a request of the user. The held listing says "rejected",
        // so if its late reply were applied, it would finish the request and overwrite the
        // disconnect status.
        m_contacts->disconnectPeer(ContactsPeerId);
        QTRY_VERIFY(!m_contacts->isBusy());
        QSignalSpy finished(m_contacts.get(), &Contacts::requestFinished);
        m_fixture->server().releaseHeld();
        QTest::qWait(300);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(m_contacts->status(), QStringLiteral("已断开跨账号连接，已有传输可继续处理"));
        QVERIFY(!m_contacts->finishedRequests.contains(RequestId));
    }

    void serviceErrorsBecomeTheStatus()
    {
        // The service says "配对码" where the user is shown "连接码", so the expected status differs
        // from the reply: the wording is replaced before display.
        m_fixture->on("connect-code", rpcRefusal(400, "配对码已过期，请向对方索取新的配对码"));
        start();
        QSignalSpy prompts(m_contacts.get(), &Contacts::approvalRequired);
        m_contacts->connectCode("123456", "备注B");
        QTRY_COMPARE(m_contacts->status(), QStringLiteral("连接码已过期，请向对方索取新的连接码"));
        QVERIFY(!m_contacts->isBusy());
        QVERIFY(m_contacts->openRequests.isEmpty());

        // Poll errors say nothing.
        m_fixture->on("connection-requests", rpcRefusal(500, "服务繁忙"));
        m_contacts->pollRequests();
        QVERIFY(m_fixture->waitForCalls("connection-requests", 1));
        QTest::qWait(200);
        QCOMPARE(m_contacts->status(), QStringLiteral("连接码已过期，请向对方索取新的连接码"));
    }

    // A failed exchange of the computers' remarks shows until an exchange goes through, then the status it
    // replaced comes back (the failure, say an access token renewed meanwhile, stayed on the page for good).
    void profileSyncFailureGoesOnceASyncGoesThrough()
    {
        // Replaces the reply from init() before the contacts exist, so that their very first
        // exchange meets the error.
        m_fixture->on("contact-profiles", rpcRefusal(500, "服务繁忙"));
        // The exchange that starts with the contacts fails.
        start();
        QTRY_COMPARE(m_contacts->status(), QStringLiteral("电脑备注同步失败：服务繁忙，将自动重试"));

        m_fixture->on("contact-profiles", rpcReply({ { "self_label", "本机" } }));
        m_contacts->profiles()->refresh();
        QTRY_VERIFY(m_contacts->profiles()->isLoaded());
        QTRY_COMPARE(m_contacts->status(), QString());

        // A status said after the failure stays when a sync later goes through.
        m_fixture->on("contact-profiles", rpcRefusal(500, "服务繁忙"));
        m_contacts->profiles()->refresh();
        QTRY_COMPARE(m_contacts->status(), QStringLiteral("电脑备注同步失败：服务繁忙，将自动重试"));
        m_fixture->on("connect-code", rpcRefusal(400, "配对码已过期，请向对方索取新的配对码"));
        m_contacts->connectCode("123456", "备注B");
        QTRY_COMPARE(m_contacts->status(), QStringLiteral("连接码已过期，请向对方索取新的连接码"));
        m_fixture->on("contact-profiles", rpcReply({ { "self_label", "本机" } }));
        // Counted before the refresh, because the exchanges made earlier would already satisfy a
        // wait for a fixed number.
        const int calls = int(m_fixture->calls("contact-profiles").size());
        m_contacts->profiles()->refresh();
        QVERIFY(m_fixture->waitForCalls("contact-profiles", calls + 1));
        QTest::qWait(200);
        QCOMPARE(m_contacts->status(), QStringLiteral("连接码已过期，请向对方索取新的连接码"));
    }

    // Signing out must drop the code, the status, the open requests and their remarks, and stop
    // the polls. The next user starts from an empty state and is polled for without any call from
    // the test.
    void changeOfUserStartsAfresh()
    {
        m_fixture->on("receive-code", rpcReply({ { "code", "C1" } }));
        m_fixture->on("connect-code", rpcReply(pairingRequest(RequestId, "waiting", "source")));
        // The polls list the request, so it stays open until the sign-out instead of expiring between two looks.
        m_listing = { pairingRequest(RequestId, "waiting", "source") };
        start({ 100, 600000, 600000 });
        QTRY_VERIFY(m_contacts->profiles()->isLoaded());
        m_contacts->generate();
        QTRY_COMPARE(m_contacts->code(), QStringLiteral("C1"));
        m_contacts->connectCode("123456", "备注B");
        QTRY_COMPARE(m_contacts->openRequests.size(), 1);

        m_fixture->signOut();
        m_listing = {};
        QTRY_COMPARE(m_contacts->userId(), 0);
        QVERIFY(m_contacts->code().isEmpty());
        QVERIFY(m_contacts->status().isEmpty());
        QVERIFY(m_contacts->openRequests.isEmpty() && m_contacts->requestRemarks.isEmpty());
        // A poll sent just before the sign-out took effect may still arrive; after it, none.
        QTest::qWait(400);
        // Counted once late polls have settled. The second wait of 400 ms would hold about four
        // polls at the 100 ms interval, so an equal count means that polling has stopped.
        const qsizetype polls = m_fixture->calls("connection-requests").size();
        QTest::qWait(400);
        QCOMPARE(m_fixture->calls("connection-requests").size(), polls);
        m_contacts->connectCode("123456", "备注B");
        QCOMPARE(m_contacts->status(), QStringLiteral("请先联网验证"));

        QVERIFY(m_fixture->signIn(OtherUserId));
        QTRY_COMPARE(m_contacts->userId(), OtherUserId);
        QVERIFY(m_contacts->status().isEmpty());
        // One more call than before the sign-in shows that the timed polls have resumed for the
        // new user.
        QVERIFY(m_fixture->waitForCalls("connection-requests", int(polls) + 1));
    }

    // The store has to fail through real file permissions, which do not hold back a privileged
    // user. The test therefore starts its own program again as a normal user, runs completeInChild
    // there and reads the result from its output.
    void failedStoreKeepsTheRequestOpenForANormalUser()
    {
        if (const QString reason = zoravi::test::unprivilegedUnavailable(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString settings = dir.filePath("transfer.ini");
        {
            QFile file(settings);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[device]\nid=" + ContactsDeviceId.toLatin1() + "\n");
        }
        // QTemporaryDir creates a directory that only its owner can enter. Others must be able to
        // enter it and read the file, while 0644 still denies them writing.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(settings).constData(), 0644), 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZORAVI_READONLY_SETTINGS", settings);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        const auto child = zoravi::test::runUnprivileged(
            QCoreApplication::applicationFilePath(), zoravi::test::selfStartArguments({ "completeInChild" }), environment);
        QVERIFY2(child.started && child.exitCode == 0, child.standardOutput + child.standardError);
        // Both polls tried to save and failed: the request is still open, and no finished or
        // connected signal was sent. Ending the request at the first failure would lose the
        // pairing.
        QVERIFY2(child.standardOutput.contains("RESULT open=1 saved=0 finished=0 connected=0 tries=2"),
                 child.standardOutput.constData());
        QVERIFY2(child.standardOutput.contains("STATUS 备注保存失败，请检查本机存储权限后重试"),
                 child.standardOutput.constData());
    }

    // Runs only in the unprivileged child started above, against settings it may read but not write.
    void completeInChild()
    {
        // In a normal run of the whole test the variable is unset and this function skips itself.
        const QString settings = qEnvironmentVariable("ZORAVI_READONLY_SETTINGS");
        if (settings.isEmpty())
            QSKIP("helper of failedStoreKeepsTheRequestOpenForANormalUser");
        // Replaces the fixture that init() made with one on the read-only settings. The new
        // fixture has no scripted replies yet, so those needed here are registered again.
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start(settings));
        m_fixture->on("connect-code", rpcReply(pairingRequest(RequestId, "waiting", "source")));
        m_fixture->on("connection-requests",
                      [this](const QJsonObject&) { return rpcReply({ { "requests", m_listing } }); });
        QVERIFY(m_fixture->signIn(ContactsUserId));
        start();
        QSignalSpy finished(m_contacts.get(), &Contacts::requestFinished);
        QSignalSpy connected(m_contacts.get(), &Contacts::connected);
        m_contacts->connectCode("123456", "备注B");
        QTRY_COMPARE(m_contacts->openRequests.size(), 1);

        m_listing = { pairingRequest(RequestId, "approved", "source") };
        int tries = 0;
        // The second round shows that a failed save is tried again at the next poll, not only
        // reported once.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(pollOnce());
            if (m_contacts->status() == QStringLiteral("备注保存失败，请检查本机存储权限后重试"))
                ++tries;
        }
        // The parent process searches its child's output for these two lines, so their wording
        // must match the strings it expects.
        std::printf("STATUS %s\n", m_contacts->status().toUtf8().constData());
        std::printf("RESULT open=%d saved=%d finished=%d connected=%d tries=%d\n",
                    int(m_contacts->openRequests.contains(RequestId)), int(loadConnections(ContactsUserId).size()),
                    int(finished.size()), int(connected.size()), tries);
    }

    void controllerOwnsThePairingServiceAndRefreshesOnPairingChanges()
    {
        m_fixture->on("disconnect-peer", rpcReply({}));
        // The controller creates its own Contacts, which is why start() is not used here.
        // ManualPoll is passed through so that the pairing polls stay out of the way.
        Controller controller(m_fixture->session(), nullptr, PeerListener::None,
                              ControllerTimings { 600000, 500, 2000, 60000, ManualPoll });
        Contacts* contacts = controller.contacts();
        QVERIFY(contacts);
        QCOMPARE(contacts->parent(), &controller);
        QCOMPARE(contacts->userId(), ContactsUserId);
        // Waits for the controller's first change before counting heartbeats, so that the start-up
        // one is not taken for the result of the disconnect.
        QSignalSpy beat(&controller, &Controller::changed);
        QVERIFY(beat.wait(zoravi::test::HangGuardMs));
        const qsizetype beats = m_fixture->calls("heartbeat").size();

        contacts->disconnectPeer(ContactsPeerId);
        // A heartbeat beyond the counted ones shows that the controller refreshes its data after a
        // pairing change.
        QVERIFY(m_fixture->waitForCalls("heartbeat", int(beats) + 1));
        const QJsonObject sent = m_fixture->calls("disconnect-peer").first();
        QCOMPARE(sent.value("peer").toString(), ContactsPeerId);
        QCOMPARE(sent.value("device").toString(), controller.deviceId());
        QCOMPARE(contacts->status(), QStringLiteral("已断开跨账号连接，已有传输可继续处理"));
    }

private:
    // Called by the tests after they have scripted their replies. No parent is passed, so the
    // unique pointer is the sole owner, unlike the Contacts inside a Controller.
    void start(PairingTimings timings = ManualPoll)
    {
        m_contacts = std::make_unique<Contacts>(m_fixture->session(), ContactsDeviceId, nullptr, timings);
    }

    // One poll whose reply was applied. Waited for by itself, not by the next change: the profile exchange
    // started with the contacts can change the status meanwhile.
    bool pollOnce()
    {
        // pollRequests() does nothing while a request is in flight, so the idle state has to be
        // reached first.
        if (!QTest::qWaitFor([this] { return !m_contacts->isPolling() && !m_contacts->isBusy(); }, zoravi::test::HangGuardMs))
            return false;
        m_contacts->pollRequests();
        // Checking isPolling() right after the call makes sure that a poll really started. Without
        // it, a call that did nothing would pass as a finished poll.
        return m_contacts->isPolling() && QTest::qWaitFor([this] { return !m_contacts->isPolling(); }, zoravi::test::HangGuardMs);
    }

    // Members are destroyed in reverse order, so the contacts go before the fixture whose session
    // they use, the same order as in cleanup().
    std::unique_ptr<ControllerFixture> m_fixture;
    std::unique_ptr<Contacts> m_contacts;
    QJsonArray m_listing;
};

ZORAVI_TEST_MAIN(TestContacts)
#include "tst_contacts.moc"
