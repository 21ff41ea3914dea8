// The remark sync against a scripted stand-in of the transfer service through a real signed-in session: batches
// of queued remarks, this computer's remark changed during an exchange, the merge of the service's answer into
// the saved connections, the stored state and failures.
#include "controller_fixture.h"
#include "record_ids.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "support/test_main.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi::transfer;
using zoravi::test::ControllerFixture;
using zoravi::test::HttpResponse;
using zoravi::test::rpcRefusal;
using zoravi::test::rpcReply;
using zoravi::test::hexId;

namespace {

// The account that init() signs in. The saved connections and the stored sync state are both kept
// under this id, so tests that prepare data must write it for the same one.
constexpr qint64 UserId = 9;
const QString DeviceId = QStringLiteral("cccccccccccccccccccccccccccccccc");

// Builds one computer entry in the shape shared by the saved list, setLabel() and the service's
// answers, so one helper supplies both input and expected values.
QJsonObject profilePeer(int number, const QString& label, const QJsonObject& extra = {})
{
    QJsonObject object { { "id", hexId(number) }, { "name", QStringLiteral("机器%1").arg(number) }, { "label", label } };
    // The extras go in last and insert() replaces an existing key, so a caller can also override a
    // default, as the merge test does when it blanks the name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

}  // namespace

// Each test runs against its own signed-in fixture. The object under test is not made in init(): a
// test first saves connections, stored state or a scripted answer and then calls start(), because
// the first exchange follows from construction.
class TestContactProfiles : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture = std::make_unique<ControllerFixture>();
        QVERIFY(m_fixture->start());
        // The default answer. A test that needs another one registers its own for the same call
        // before start().
        m_fixture->on("contact-profiles", rpcReply({ { "self_label", "本机" } }));
        QVERIFY(m_fixture->signIn(UserId));
    }

    void cleanup()
    {
        // The profiles object was built on the fixture's session, so it has to go before the
        // fixture does.
        m_profiles.reset();
        m_fixture.reset();
    }

    void queuedRemarksGoOutInBatchesNotOnePerEdit()
    {
        // Only two of the four entries qualify for import: 100 already has a profile id and the
        // remark of 101 is blank, which leaves 102 and 3.
        QVERIFY(saveConnections(UserId, { profilePeer(100, "已同步", { { "profile_id", "p" } }), profilePeer(101, " "),
                                          profilePeer(102, "待导入"), profilePeer(3, "稍后更新") }));
        start();
        QTRY_VERIFY(m_profiles->isLoaded());
        const QList<QJsonObject> first = m_fixture->calls("contact-profiles");
        QCOMPARE(first.size(), 1);
        QCOMPARE(first.first().value("imports").toArray().size(), 2);
        QCOMPARE(first.first().value("device").toString(), DeviceId);
        // Nothing has changed this computer's remark yet, so the request leaves the key out
        // altogether instead of sending an empty text.
        QVERIFY(!first.first().contains("self_label"));

        // The ids run from 0 to 44 and so include 3, which is also waiting for import in the saved
        // list.
        for (int i = 0; i < 45; ++i)
            QVERIFY(m_profiles->setLabel(profilePeer(i, QStringLiteral("备注%1").arg(i))));
        // No event loop has run since the edits, so all 45 must still be queued here.
        QCOMPARE(m_profiles->pending().size(), 45);
        QTRY_VERIFY(m_profiles->pending().isEmpty());
        // One exchange from loading plus three batches.
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 4));
        QTest::qWait(200);  // and no more come
        // Drops the loading exchange, which carried imports and not these edits.
        const QList<QJsonObject> calls = m_fixture->calls("contact-profiles").mid(1);
        QList<qsizetype> sizes;
        for (const QJsonObject& call : calls)
            sizes << call.value("updates").toArray().size();
        QCOMPARE(sizes, (QList<qsizetype> { 20, 20, 5 }));
        QCOMPARE(calls.first().value("updates").toArray().first().toObject(), profilePeer(0, "备注0"));
        // An entry with an update on its way is not imported beside it.
        for (const QJsonValue& value : calls.first().value("imports").toArray())
            QVERIFY(value.toObject().value("id").toString() != hexId(3));
    }

    void selfRemarkChangedDuringAnExchangeStaysQueued()
    {
        // Holding the first answer keeps the exchange open, so the edit below falls in the middle
        // of it. The answer's empty remark must not overwrite that edit.
        HttpResponse held = rpcReply({ { "self_label", "" } });
        held.hold = true;
        m_fixture->on("contact-profiles", held);
        start();
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 1));

        // The blanks around the text are there to show trimming: the request is expected to carry
        // the bare remark.
        QVERIFY(m_profiles->setSelfLabel(" 甲机 "));
        // Echoes the sent remark with a suffix, so the final check can tell the service's version
        // from the local one. It has to be registered before the release, since the queued remark
        // goes out as soon as the first exchange ends.
        m_fixture->on("contact-profiles", [](const QJsonObject& request) {
            return rpcReply({ { "self_label", request.value("self_label").toString() + "（云端）" } });
        });
        m_fixture->server().releaseHeld();
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 2));
        QTRY_VERIFY(!m_profiles->isSelfDirty());
        const QJsonObject sent = m_fixture->calls("contact-profiles").at(1);
        QCOMPARE(sent.value("self_label").toString(), QStringLiteral("甲机"));
        // The computer's name goes along with the remark, cut to 80 characters.
        QCOMPARE(sent.value("machine_name").toString(), QHostInfo::localHostName().left(80));
        QCOMPARE(m_profiles->selfLabel(), QStringLiteral("甲机（云端）"));
        QVERIFY(m_profiles->isLoaded());
    }

    void mergeTakesTheServicesDataButKeepsLocalChanges()
    {
        // Sets up one case per entry: 1 and 2 share profile p1 and 1 has no name, 3 has no profile
        // yet, the fourth is this computer itself, and 6 is a paired computer of another account.
        QVERIFY(saveConnections(UserId, { profilePeer(1, "旧", { { "profile_id", "p1" }, { "name", "" } }),
                                          profilePeer(2, "重复", { { "profile_id", "p1" }, { "name", "第二台" } }),
                                          profilePeer(3, "丙"), QJsonObject { { "id", DeviceId }, { "label", "自己" } },
                                          profilePeer(6, "丁", { { "profile_id", "p6" }, { "external", true } }) }));
        HttpResponse held = rpcReply({});
        held.hold = true;
        m_fixture->on("contact-profiles", held);
        start();
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 1));
        m_fixture->server().releaseHeld();
        // An answer without any keys is still enough to count as loaded.
        QTRY_VERIFY(m_profiles->isLoaded());

        // Computers 1 and 3 are already saved, 4 belongs to the same account, 5 is an unpaired
        // outsider, 7 claims profile p6 of the saved computer 6, and the last entry is this
        // computer.
        const QJsonObject reply {
            { "self_label", "本机" },
            { "bindings", QJsonObject { { hexId(3), "p3" } } },
            { "peers", QJsonArray { QJsonObject { { "id", hexId(1) }, { "profile_id", "p1" }, { "label", "云端甲" } },
                                    QJsonObject { { "id", hexId(3) }, { "profile_id", "p3" }, { "label", "云端丙" },
                                                  { "name", "丙" } },
                                    QJsonObject { { "id", hexId(4) }, { "profile_id", "p4" }, { "label", "同账号" },
                                                  { "external", false } },
                                    QJsonObject { { "id", hexId(5) }, { "profile_id", "p5" }, { "label", "外人" },
                                                  { "external", true } },
                                    QJsonObject { { "id", hexId(7) }, { "profile_id", "p6" }, { "label", "换了号" },
                                                  { "external", true } },
                                    QJsonObject { { "id", DeviceId }, { "profile_id", "p0" } } } },
        };
        HttpResponse heldReply = rpcReply(reply);
        heldReply.hold = true;
        m_fixture->on("contact-profiles", heldReply);

        // The remark of computer 3 changes again while its first change is on its way.
        QVERIFY(m_profiles->setLabel(profilePeer(3, "本地一")));
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 2));
        // Replaces the queued entry while the older version is already sent, so the answer to that
        // version must not clear it.
        QVERIFY(m_profiles->setLabel(profilePeer(3, "本地二", { { "hidden", true } })));
        // The follow-up exchange gets the same answer, this time without being held.
        m_fixture->on("contact-profiles", rpcReply(reply));
        // The spy must exist before the release, or the signal could be missed.
        QSignalSpy changed(m_profiles.get(), &ContactProfiles::changed);
        m_fixture->server().releaseHeld();
        QVERIFY(changed.wait(zoravi::test::HangGuardMs));

        const QJsonArray list = loadConnections(UserId);
        // Five were saved: 2 merges into 1 and this computer's own entry is dropped, which leaves
        // 1, 3 and 6. Only 4 is added from the answer, which makes four.
        QCOMPARE(list.size(), 4);
        // Two entries of one profile collapse into the first; the name of the later one fills the empty name.
        QCOMPARE(list.at(0).toObject(), (QJsonObject { { "id", hexId(1) }, { "profile_id", "p1" }, { "label", "云端甲" },
                                                      { "name", "第二台" } }));
        QCOMPARE(list.at(1).toObject().value("label").toString(), QStringLiteral("本地二"));
        QCOMPARE(list.at(1).toObject().value("hidden").toBool(), true);
        // The queued edit protects the remark and the hidden flag, but the profile id still comes
        // from the service.
        QCOMPARE(list.at(1).toObject().value("profile_id").toString(), QStringLiteral("p3"));
        // A computer of the same account is adopted; one of another account only through a pairing made here, and
        // the service cannot put an unpaired computer in the place of a paired one.
        QCOMPARE(list.at(2).toObject(), profilePeer(6, "丁", { { "profile_id", "p6" }, { "external", true } }));
        QCOMPARE(list.at(3).toObject().value("id").toString(), hexId(4));
        QCOMPARE(m_profiles->pending().value(hexId(3)).toObject().value("label").toString(), QStringLiteral("本地二"));
        // The change that is still queued follows at once.
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 3));
        QCOMPARE(m_fixture->calls("contact-profiles").at(2).value("updates").toArray().first().toObject(),
                 profilePeer(3, "本地二", { { "hidden", true } }));
    }

    void newComputersOnlyWhileThereIsRoom_data()
    {
        QTest::addColumn<int>("saved");
        QTest::addColumn<bool>("added");
        // The list holds at most 300 computers: with 299 saved the new one becomes the 300th, with
        // 300 it is left out and the saved ones stay.
        QTest::newRow("299 saved") << 299 << true;
        QTest::newRow("300 saved") << 300 << false;
    }
    void newComputersOnlyWhileThereIsRoom()
    {
        QFETCH(int, saved);
        QFETCH(bool, added);
        QJsonArray list;
        for (int i = 0; i < saved; ++i)
            list.append(profilePeer(i, "机", { { "profile_id", QStringLiteral("p%1").arg(i) } }));
        QVERIFY(saveConnections(UserId, list));
        m_fixture->on("contact-profiles", rpcReply({ { "peers", QJsonArray { profilePeer(1000, "新", { { "profile_id", "new" } }) } } }));
        start();
        QTRY_VERIFY(m_profiles->isLoaded());
        QCOMPARE(loadConnections(UserId).size(), saved + (added ? 1 : 0));
    }

    // A computer in the service's list without a valid id is not taken: the next read of the saved list would drop
    // it, and in the place of a saved computer of its profile it would take that one with it.
    void peersWithoutAValidIdAreNotTaken()
    {
        // The first has a profile that the answer also names under a bad id, the second has none,
        // so both replacing and adding are covered.
        const QJsonArray saved { profilePeer(1, "甲", { { "profile_id", "p1" } }), profilePeer(2, "乙") };
        QVERIFY(saveConnections(UserId, saved));
        // Four kinds of bad id: a number instead of text, none at all, a path, and hexadecimal
        // digits in upper case.
        m_fixture->on("contact-profiles",
                      rpcReply({ { "peers", QJsonArray { QJsonObject { { "id", 7 }, { "profile_id", "p1" }, { "label", "数字" } },
                                                         QJsonObject { { "profile_id", "p9" }, { "label", "无号" } },
                                                         QJsonObject { { "id", "../../x" }, { "label", "路径" } },
                                                         QJsonObject { { "id", hexId(0xabc).toUpper() }, { "label", "大写" } } } } }));
        start();
        QTRY_VERIFY(m_profiles->isLoaded());
        QCOMPARE(loadConnections(UserId), saved);
        // Bad entries are skipped one by one; the exchange as a whole still succeeds.
        QVERIFY(m_profiles->lastError().isEmpty());
    }

    void storedStateIsReadWithinItsLimit_data()
    {
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("used");
        QTest::newRow("small") << 10 << true;
        // 0x40000 is 262144, so the padding alone fills the limit and the other keys push the
        // stored text over it.
        QTest::newRow("over 262144 bytes") << 0x40000 << false;
    }
    void storedStateIsReadWithinItsLimit()
    {
        QFETCH(int, padding);
        QFETCH(bool, used);
        // With the answer held, the checks below see what was read from the settings and not what
        // an exchange made of it.
        HttpResponse held = rpcReply({});
        held.hold = true;
        m_fixture->on("contact-profiles", held);
        const QJsonObject state { { "self", "乙机" },
                                  { "self_dirty", true },
                                  { "pending", QJsonObject { { hexId(1), profilePeer(1, "待传") } } },
                                  { "pad", QString(padding, QChar(u'x')) } };
        {
            // The inner scope destroys the settings object, which writes the file out before
            // start() reads it.
            QSettings settings(m_fixture->settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("contact-profiles/%1").arg(UserId),
                              QJsonDocument(state).toJson(QJsonDocument::Compact));
        }
        start();
        // Checked without waiting, so the state must be read during construction. Stored text over
        // the limit counts as no state at all, not as a partial one.
        QCOMPARE(m_profiles->selfLabel(), used ? QStringLiteral("乙机") : QString());
        QCOMPARE(m_profiles->isSelfDirty(), used);
        QCOMPARE(m_profiles->pending().size(), used ? 1 : 0);
        QVERIFY(m_fixture->waitForCalls("contact-profiles", 1));
        const QJsonObject sent = m_fixture->calls("contact-profiles").first();
        QCOMPARE(sent.value("self_label").toString(), used ? QStringLiteral("乙机") : QString());
        QCOMPARE(sent.value("updates").toArray().size(), used ? 1 : 0);
    }

    void refusedEditsChangeNothing()
    {
        start();
        // Refused in turn: a remark of blanks only, an id that is not valid, and a line break
        // inside this computer's remark.
        QVERIFY(!m_profiles->setLabel(profilePeer(1, "  ")));
        QVERIFY(!m_profiles->setLabel(QJsonObject { { "id", "XYZ" }, { "label", "机" } }));
        QVERIFY(!m_profiles->setSelfLabel("a\nb"));
        QVERIFY(m_profiles->pending().isEmpty());
        m_fixture->signOut();
        QTRY_VERIFY(!m_fixture->session().isSignedIn());
        // The same calls with valid values now fail too, because without a signed-in account there
        // is nobody to keep the edits for.
        QVERIFY(!m_profiles->setLabel(profilePeer(1, "机")));
        QVERIFY(!m_profiles->setSelfLabel("机"));
        QVERIFY(!m_profiles->save());
    }

    void failedExchangeIsReportedByThePairingServiceAndRetriedByTheTimer()
    {
        m_fixture->on("contact-profiles", rpcRefusal(503, "服务繁忙"));
        // Two of the intervals are ten minutes, so only the 1500 ms one can bring the retry while
        // the test waits.
        Contacts contacts(m_fixture->session(), DeviceId, nullptr, { 600000, 600000, 1500 });
        QTRY_COMPARE(contacts.status(), QStringLiteral("电脑备注同步失败：服务繁忙，将自动重试"));
        QCOMPARE(contacts.profiles()->lastError(), QStringLiteral("服务繁忙"));
        QVERIFY(!contacts.profiles()->isLoaded());
        // The failure must not trigger an immediate second attempt.
        QCOMPARE(m_fixture->calls("contact-profiles").size(), 1);

        m_fixture->on("contact-profiles", rpcReply({ { "self_label", "本机" } }));
        QTRY_VERIFY(contacts.profiles()->isLoaded());
        // A successful exchange clears the earlier error.
        QVERIFY(contacts.profiles()->lastError().isEmpty());
    }

private:
    // Needs the signed-in session from init(). The ten-minute interval keeps the timer out of the
    // way, so the calls a test counts come from loading and from its own edits.
    void start()
    {
        m_profiles = std::make_unique<ContactProfiles>(m_fixture->session(), DeviceId, nullptr, 600000);
    }

    std::unique_ptr<ControllerFixture> m_fixture;
    // Declared after the fixture, so it is also destroyed first if cleanup() has not reset it.
    std::unique_ptr<ContactProfiles> m_profiles;
};

ZORAVI_TEST_MAIN(TestContactProfiles)
#include "tst_contact_profiles.moc"
