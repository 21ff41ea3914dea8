// The saved-peers model on a real engine signed in to a scripted transfer service: the merge of each heartbeat's
// computers into the stored connections (names, account flags, the 300 cap, computers of another account), the
// remark and hide edits with their roll-back, a pairing that brings a deleted computer back, and a change of user.
#include "controller_beats.h"
#include "controller_fixture.h"
#include "record_ids.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/panel/saved_peers.h"
#include "support/test_main.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::heartbeatData;
using zoravi::test::heartbeatOnce;
using zoravi::test::rpcReply;
using zoravi::test::manualHeartbeat;
using zoravi::test::idsOf;
using zoravi::test::peerId;

namespace {

// Account that init signs in and that startEngine stores connections under. The last test uses 42
// as the second account.
constexpr qint64 SavedPeersUserId = 41;
// One computer as a heartbeat reports it. With external set it belongs to another account, and the
// merge then takes it on only if it is already saved.
QJsonObject savedDevice(int n, const QString& name, bool external = false)
{
    return {{"id", peerId(n)}, {"name", name}, {"external", external}};
}

// Reads the persisted store instead of the model, so a test can also see hidden connections, which
// peers() leaves out. An unknown id gives an empty object, which is how the tests check that
// nothing was saved.
QJsonObject stored(qint64 user, const QString& id)
{
    for (const QJsonValue& value : loadConnections(user)) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

// Looks up a model entry by id. A missing entry comes back as an empty object whose fields read as
// "" or false, so a check such as online == false would also pass for an absent computer; check
// the ids first.
QJsonObject entryOf(const QJsonArray& list, const QString& id)
{
    for (const QJsonValue& value : list) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

}  // namespace

// Each test puts connections into the store, starts an engine through startEngine, builds a
// SavedPeers on it and then drives it with heartbeats or edits. Results are checked twice where it
// matters: in peers(), the visible list, and in the store, which also holds hidden entries.
class TestSavedPeers : public QObject {
    Q_OBJECT

    std::unique_ptr<ControllerFixture> m_fixture;
    // Declared after the fixture because it is built on the fixture's session: members are
    // destroyed in reverse order, so the engine goes first.
    std::unique_ptr<Controller> m_controller;
    // The computers in the next heartbeat reply. A test assigns it and then calls heartbeatOnce to
    // have the new list merged.
    QJsonArray m_devices;

    // Returns a bool for the caller to wrap in QVERIFY, since that macro returns from the
    // enclosing function without a value and would not compile here.
    bool startEngine(const QJsonArray& saved)
    {
        // The store is filled before the engine exists, so the engine cannot start on an empty
        // list and miss these entries.
        if (!saveConnections(SavedPeersUserId, saved))
            return false;
        m_controller = std::make_unique<Controller>(m_fixture->session(), nullptr, PeerListener::None,
                                                    manualHeartbeat());
        // The engine's first heartbeat and remark exchange go out at once; let them land before the test starts.
        ContactProfiles* profiles = m_controller->contacts()->profiles();
        // The conditions run in this order and stop at the first failure: right user, one finished
        // heartbeat, remarks loaded. Tests that count signals or remark exchanges afterwards rely
        // on this start being over.
        return m_controller->userId() == SavedPeersUserId && heartbeatOnce(*m_controller)
            && QTest::qWaitFor([profiles] { return profiles->isLoaded(); }, zoravi::test::HangGuardMs);
    }

private slots:
    // Qt Test runs this before each test function and each data row, so no engine, session or
    // device list carries over from one to the next.
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        QVERIFY(m_fixture->signIn(SavedPeersUserId));
        m_devices = {};
        // The handler reads m_devices when a request arrives, not when it is registered, so later
        // assignments take effect without registering it again.
        m_fixture->on("heartbeat", [this](const QJsonObject&) { return rpcReply(heartbeatData(m_devices, {})); });
    }

    void cleanup()
    {
        // The engine has to go before the fixture whose session it uses.
        m_controller.reset();
        m_fixture.reset();
    }

    // The name a computer is listed under: its remark, else the machine name the service reports, else the
    // placeholder.
    void displayNameIsTheRemarkElseTheMachineName_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("shown");
        QTest::newRow("remark") << QJsonObject {{"name", "vm"}, {"label", "设计室"}} << QStringLiteral("设计室");
        // Only an empty remark falls back to the machine name; a stored blank counts as a remark
        // and is shown untrimmed. setLabel refuses blanks, so such a value can only come from
        // stored data.
        QTest::newRow("remark of blanks, as stored") << QJsonObject {{"name", "vm"}, {"label", " "}}
                                                      << QStringLiteral(" ");
        QTest::newRow("no remark") << QJsonObject {{"name", "vm"}} << QStringLiteral("vm");
        QTest::newRow("empty remark") << QJsonObject {{"name", "vm"}, {"label", ""}} << QStringLiteral("vm");
        QTest::newRow("neither") << QJsonObject {{"name", ""}} << QStringLiteral("未设置备注");
        QTest::newRow("nothing stored") << QJsonObject {} << QStringLiteral("未设置备注");
    }

    void displayNameIsTheRemarkElseTheMachineName()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QString, shown);
        // The rows leave out the id; adding it here makes even the empty row a connection that can
        // be found, with neither name nor remark.
        entry.insert("id", peerId(1));
        QVERIFY(startEngine({entry}));
        SavedPeers peers(*m_controller, nullptr);
        QCOMPARE(entryOf(peers.peers(), peerId(1)).value("display_name").toString(), shown);
    }

    void heartbeatComputersBecomeSavedConnections()
    {
        // Computer 1 gets a new name, 2 is missing from the heartbeat, and 3 is hidden with a
        // remark and a profile id that the merge must leave alone.
        QVERIFY(startEngine({QJsonObject {{"id", peerId(1)}, {"name", "old"}},
                             QJsonObject {{"id", peerId(2)}, {"name", "b"}, {"label", ""}},
                             QJsonObject {{"id", peerId(3)}, {"name", "c"}, {"label", "Lab"}, {"hidden", true},
                                          {"profile_id", "p3"}}}));
        SavedPeers peers(*m_controller, nullptr);
        QCOMPARE(idsOf(peers.peers()), (QList<QString> {peerId(1), peerId(2)}));

        QSignalSpy changed(&peers, &SavedPeers::changed);
        // Five cases in one reply: a name of 81 characters, a hidden computer renamed, a new one
        // of the same account, a new one of another account, and a malformed id.
        m_devices = {savedDevice(1, QString(81, QLatin1Char('n'))), savedDevice(3, "c-renamed", true), savedDevice(4, "same account"),
                     savedDevice(5, "other account", true), QJsonObject {{"id", "NOT-AN-ID"}, {"name", "x"}}};
        QVERIFY(heartbeatOnce(*m_controller));
        // Several entries changed, yet the whole merge is announced once.
        QCOMPARE(changed.size(), 1);

        const QJsonArray list = peers.peers();
        QCOMPARE(idsOf(list), (QList<QString> {peerId(1), peerId(2), peerId(4)}));
        const QJsonObject first = entryOf(list, peerId(1));
        // The 81 characters are cut to 80, and the display name follows the cut name because there
        // is no remark.
        QCOMPARE(first.value("name").toString(), QString(80, QLatin1Char('n')));
        QCOMPARE(first.value("online").toBool(), true);
        QCOMPARE(first.value("display_name").toString(), QString(80, QLatin1Char('n')));
        // The merge must not add an empty remark to an entry that had none.
        QVERIFY(!first.contains("label"));
        QCOMPARE(entryOf(list, peerId(2)).value("online").toBool(), false);
        QCOMPARE(entryOf(list, peerId(2)).value("display_name").toString(), QStringLiteral("b"));
        QCOMPARE(entryOf(list, peerId(4)).value("external").toBool(), false);

        // A hidden computer stays out of the list while its name and account flag follow the heartbeat.
        const QJsonObject hidden = stored(SavedPeersUserId, peerId(3));
        QCOMPARE(hidden.value("name").toString(), QStringLiteral("c-renamed"));
        QCOMPARE(hidden.value("external").toBool(), true);
        QCOMPARE(hidden.value("hidden").toBool(), true);
        QCOMPARE(hidden.value("label").toString(), QStringLiteral("Lab"));
        QCOMPARE(hidden.value("profile_id").toString(), QStringLiteral("p3"));

        // A computer of another account that was never paired here is not taken on.
        QVERIFY(stored(SavedPeersUserId, peerId(5)).isEmpty());
        // Computers 1 to 4: the hidden one counts, while computer 5 and the malformed id were
        // dropped.
        QCOMPARE(loadConnections(SavedPeersUserId).size(), 4);

        // The same heartbeat again changes nothing.
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(changed.size(), 1);
        // A computer that drops out of the heartbeat goes offline and stays saved.
        m_devices = {savedDevice(4, "same account")};
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(entryOf(peers.peers(), peerId(1)).value("online").toBool(), false);
    }

    void fullListTakesNoNewComputer()
    {
        QJsonArray saved;
        // Fills the store exactly to the cap of 300.
        for (int i = 1; i <= 300; ++i)
            saved.append(QJsonObject {{"id", peerId(i)}, {"name", QStringLiteral("m%1").arg(i)}});
        QVERIFY(startEngine(saved));
        SavedPeers peers(*m_controller, nullptr);
        // The computer that no longer fits comes first, so the rename of computer 5 after it also
        // shows that a refused entry does not end the merge.
        m_devices = {savedDevice(301, "new"), savedDevice(5, "renamed")};
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(peers.peers().size(), 300);
        QVERIFY(!idsOf(peers.peers()).contains(peerId(301)));
        QCOMPARE(stored(SavedPeersUserId, peerId(5)).value("name").toString(), QStringLiteral("renamed"));
        QCOMPARE(loadConnections(SavedPeersUserId).size(), 300);
    }

    void remarksAreTrimmedCheckedAndRolledBack()
    {
        QVERIFY(startEngine({QJsonObject {{"id", peerId(1)}, {"name", "m1"}, {"label", "Old"}}}));
        SavedPeers peers(*m_controller, nullptr);
        ContactProfiles* profiles = m_controller->contacts()->profiles();
        QSignalSpy changed(&peers, &SavedPeers::changed);

        // The blanks at both ends are dropped before storing. The edit shows in the store and the
        // list at once and is queued in pending() for the remark sync.
        QVERIFY(peers.setLabel(peerId(1), "  Studio  "));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(stored(SavedPeersUserId, peerId(1)).value("label").toString(), QStringLiteral("Studio"));
        QCOMPARE(entryOf(peers.peers(), peerId(1)).value("display_name").toString(), QStringLiteral("Studio"));
        QVERIFY(profiles->pending().contains(peerId(1)));

        // Refused before anything is stored: nothing changes, nothing is emitted.
        QVERIFY(!peers.setLabel(peerId(1), QString(81, QLatin1Char('x'))));
        QVERIFY(!peers.setLabel(peerId(1), "two\nlines"));
        QVERIFY(!peers.setLabel(peerId(1), "   "));
        QVERIFY(!peers.setLabel(peerId(9), "Lab"));
        QCOMPARE(changed.size(), 1);

        // A control character passes the first check, is refused by the remark sync and rolled back.
        QVERIFY(!peers.setLabel(peerId(1), "tab\there"));
        // The call returned false and changed was still emitted, so a listener must read the list
        // again and not take the signal as a successful edit.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(stored(SavedPeersUserId, peerId(1)).value("label").toString(), QStringLiteral("Studio"));
        QCOMPARE(entryOf(peers.peers(), peerId(1)).value("label").toString(), QStringLiteral("Studio"));
    }

    void hidingKeepsTheConnectionStored()
    {
        QVERIFY(startEngine({QJsonObject {{"id", peerId(1)}, {"name", "m1"}, {"label", "Studio"}},
                             QJsonObject {{"id", peerId(2)}, {"name", "m2"}}}));
        SavedPeers peers(*m_controller, nullptr);
        ContactProfiles* profiles = m_controller->contacts()->profiles();
        QSignalSpy changed(&peers, &SavedPeers::changed);

        // An unknown id is refused without a signal.
        QVERIFY(!peers.hide(peerId(9)));
        QCOMPARE(changed.size(), 0);

        QVERIFY(peers.hide(peerId(1)));
        QCOMPARE(changed.size(), 1);
        // Hiding only sets a flag: the computer leaves peers() while its stored entry stays,
        // remark included.
        QCOMPARE(idsOf(peers.peers()), QList<QString> {peerId(2)});
        QCOMPARE(stored(SavedPeersUserId, peerId(1)).value("hidden").toBool(), true);
        // The remark sync carries the hidden flag to the service.
        QCOMPARE(profiles->pending().value(peerId(1)).toObject().value("hidden").toBool(), true);

        // Without a remark there is nothing to sync; the local store decides.
        QVERIFY(peers.hide(peerId(2)));
        QVERIFY(peers.peers().isEmpty());
        QVERIFY(!profiles->pending().contains(peerId(2)));
        QCOMPARE(stored(SavedPeersUserId, peerId(2)).value("hidden").toBool(), true);

        // The next exchange sends it.
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 2));
        // Call 0 is the exchange that loaded the remarks during startEngine, so the queued edit
        // travels in call 1. Only computer 1 is in it, as computer 2 was never queued.
        const QJsonArray updates = m_fixture->calls("contact-profiles").at(1).value("updates").toArray();
        QCOMPARE(idsOf(updates), QList<QString> {peerId(1)});
        QCOMPARE(updates.first().toObject().value("hidden").toBool(), true);
    }

    void pairingAgainBringsADeletedComputerBack()
    {
        // A hidden connection of another account: saved, but absent from the list until the
        // pairing clears that state.
        QVERIFY(startEngine({QJsonObject {{"id", peerId(3)}, {"name", "c"}, {"label", "Lab"}, {"external", true},
                                          {"hidden", true}}}));
        SavedPeers peers(*m_controller, nullptr);
        QVERIFY(peers.peers().isEmpty());

        // An approved pairing with a computer of another account, as the approval dialog completes it.
        const QJsonObject request {{"id", QString(32, QLatin1Char('f'))},
                                   {"state", "approved"},
                                   {"role", "target"},
                                   {"peer", savedDevice(3, "c", true)}};
        m_controller->contacts()->completeConnection(request, "Lab");
        QCOMPARE(idsOf(peers.peers()), QList<QString> {peerId(3)});
        QCOMPARE(entryOf(peers.peers(), peerId(3)).value("display_name").toString(), QStringLiteral("Lab"));

        // From now on it follows the heartbeat like any saved computer.
        m_devices = {savedDevice(3, "c-online", true)};
        // An external computer is merged here because it is already saved; in the heartbeat test
        // the unsaved computer 5 was ignored.
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(entryOf(peers.peers(), peerId(3)).value("online").toBool(), true);
        QCOMPARE(entryOf(peers.peers(), peerId(3)).value("name").toString(), QStringLiteral("c-online"));
    }

    void anotherUserSeesOnlyTheirConnections()
    {
        // Stored under the other user before the engine starts, so the check below shows that
        // computer 7 stays out of user 41's list.
        QVERIFY(saveConnections(42, {QJsonObject {{"id", peerId(7)}, {"name", "theirs"}, {"label", "Their PC"}}}));
        QVERIFY(startEngine({QJsonObject {{"id", peerId(1)}, {"name", "mine"}, {"label", "My PC"}}}));
        SavedPeers peers(*m_controller, nullptr);
        QCOMPARE(idsOf(peers.peers()), QList<QString> {peerId(1)});

        m_fixture->signOut();
        // Signing out reaches the engine and the model through the event loop, hence the retrying
        // checks. User id 0 means nobody is signed in.
        QTRY_COMPARE(m_controller->userId(), 0);
        QTRY_VERIFY(peers.peers().isEmpty());
        // Set before the sign-in, so that whichever heartbeat comes first for user 42 already
        // reports computer 8.
        m_devices = {savedDevice(8, "their laptop")};
        QVERIFY(m_fixture->signIn(42));
        QTRY_COMPARE(m_controller->userId(), 42);
        QVERIFY(heartbeatOnce(*m_controller));
        QCOMPARE(idsOf(peers.peers()), (QList<QString> {peerId(7), peerId(8)}));
        // The new computer must be saved under the user signed in at that moment and must not leak
        // into the previous user's store.
        QVERIFY(stored(SavedPeersUserId, peerId(8)).isEmpty());
        QVERIFY(!stored(42, peerId(8)).isEmpty());
    }
};

ZORAVI_TEST_MAIN(TestSavedPeers)
#include "tst_saved_peers.moc"
