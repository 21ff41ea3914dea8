// Pairing over real HTTP on loopback: computers of two accounts pair through a connection code and an approved
// request, then see and send to each other until one side disconnects. Codes are single-use, short-lived and
// slowed against guessing; only the computer whose code was used answers a request; remarks round-trip through
// "contact-profiles"; and a computer used by two accounts is two separate devices.
#include "json_fields.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/routes/pairing_actions.h"
#include "support/test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::service;

namespace {

using zoravi::test::withFields;

// Two devices belong to alice and one each to bob and carol. An id is 32 lower-case hex digits;
// the contact list test shows the service dropping an entry whose id is "bad".
const QString AliceDevice = QString(32, QLatin1Char('a'));
const QString AliceSecondDevice = QString(32, QLatin1Char('e'));
const QString BobDevice = QString(32, QLatin1Char('b'));
const QString CarolDevice = QString(32, QLatin1Char('c'));

// The HTTP status and JSON object of one call. When no answer arrives, status stays 0 and json is
// empty, so a comparison with an expected status fails instead of passing by accident.
struct PairingAnswer {
    int status = 0;
    QJsonObject json;

    QJsonObject data() const { return json.value("data").toObject(); }
    QString detail() const { return json.value("detail").toString(); }
    bool refusedWithDetail() const
    {
        // Compared with a real false, because toBool() would also give false for a missing
        // "success" and let a malformed error body through.
        return status >= 400 && json.value("success") == QJsonValue(false) && !detail().isEmpty();
    }
};

// An id that is not in the list gives an empty object, so callers test absence with isEmpty(), and
// reading a field of it gives an empty string.
QJsonObject findById(const QJsonArray& list, const QString& id)
{
    for (const QJsonValue& item : list) {
        if (item.toObject().value("id").toString() == id)
            return item.toObject();
    }
    return {};
}

}  // namespace

class TestPairing : public QObject {
    Q_OBJECT

private:
    // Account and computer are kept apart because the service judges them together: the same
    // device id under two tokens means two devices, as oneComputerTwoAccounts shows.
    struct Caller {
        QByteArray token;
        QString device;
    };

    // Sends one call and waits for its answer by running the event loop. It takes a bare token and
    // body, so tests can send what act() and its wrappers cannot express, such as a code that is a
    // JSON number or a device the caller does not own.
    PairingAnswer post(const QByteArray& token, const QJsonObject& body)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/desktop-transfer/rpc").arg(m_service->port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Authorization", "Bearer " + token);
        QNetworkReply* reply = m_manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that has already finished will not emit again, and waiting for it would use up
        // the whole guard time.
        if (!reply->isFinished())
            (void)finished.wait(zoravi::test::HangGuardMs);
        PairingAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.json = QJsonDocument::fromJson(reply->readAll()).object();
        // The network manager leaves finished replies to the caller, so each one is deleted once
        // its status and body are read.
        delete reply;
        return answer;
    }

    PairingAnswer act(const Caller& caller, const QString& action, const QJsonObject& fields = {})
    {
        // Adds the action and the caller's device to the action's own fields, so an ordinary call
        // names a token and a device that belong together.
        return post(caller.token, withFields(fields, { { "action", action }, { "device", caller.device } }));
    }

    // The announced name always gets the same suffix, and the service hands it back unchanged.
    // Tests that compare names spell the suffix out, so a change here must be made in their
    // expected strings too.
    PairingAnswer heartbeat(const Caller& caller, const QString& name)
    {
        return act(caller, "heartbeat",
                   { { "name", name + " [ZVR1] [ZVS1] [ZVF2] [ZVF1]" }, { "endpoints", QJsonArray() }, { "snapshot", "" },
                     { "relay_v1", true }, { "route_modes_v1", true }, { "connection_approval_v1", true } });
    }

    // The devices a computer's heartbeat lists, by id.
    QHash<QString, QJsonObject> devicesSeenBy(const Caller& caller)
    {
        // Reading the list is itself a heartbeat: it announces the caller again under the plain
        // name. A test that gave a computer another name must check that name before it calls this
        // for the same caller.
        QHash<QString, QJsonObject> seen;
        for (const QJsonValue& device : heartbeat(caller, "电脑").data().value("devices").toArray())
            seen.insert(device.toObject().value("id").toString(), device.toObject());
        return seen;
    }

    QJsonObject taskSeenBy(const Caller& caller, const QString& id)
    {
        // Also a heartbeat, with the same effect on the announced name. The result is empty when
        // the task is not listed for this caller.
        return findById(heartbeat(caller, "电脑").data().value("tasks").toArray(), id);
    }

    // Every computer announces itself again, so that all count as online at the current time.
    void beatAll()
    {
        // Needed after each larger step of m_now, since the last heartbeats are then old. A failed
        // QCOMPARE here records the failure but leaves only this helper; the calling test goes on.
        for (const Caller& caller : { alice(), alice2(), bob(), carol() })
            QCOMPARE(heartbeat(caller, "电脑").status, 200);
    }

    // Counts up in lower-case hex padded to 32 digits: the first id ends in 01, the sixteenth in
    // 10. Requests and offered tasks share the counter, and it is not reset between tests because
    // they all work on one store.
    QString newId() { return QStringLiteral("%1").arg(++m_idCounter, 32, 16, QLatin1Char('0')); }

    // Gives an empty string when the service refuses. Each code handed out is also remembered in
    // m_codes, which codesStayOutOfLogsAndStore searches for at the end, so codes should be
    // fetched through here.
    QString receiveCode(const Caller& caller)
    {
        const PairingAnswer answer = act(caller, "receive-code", { { "profiles_v1", true } });
        const QString code = answer.status == 200 ? answer.data().value("code").toString() : QString();
        // An empty entry would break that last search, since every message contains the empty
        // string.
        if (!code.isEmpty())
            m_codes.append(code);
        return code;
    }

    // The asking side picks the request id itself. Tests therefore know it before the answer comes
    // and can look it up in either computer's listing.
    PairingAnswer connectCode(const Caller& caller, const QString& code, const QString& requestId)
    {
        return act(caller, "connect-code", { { "code", code }, { "approval_v1", true }, { "request_id", requestId } });
    }

    // Size and hash are made up and no file content is ever sent: the tests look at who may offer
    // to whom, not at the transfer. Each offer has a new task id.
    PairingAnswer offer(const Caller& from, const QString& recipient)
    {
        return act(from, "offer",
                   { { "id", newId() }, { "name", "花型.tif" }, { "size", 2048 }, { "sha256", QString(64, u'e') },
                     { "recipient", recipient }, { "transport_mode", "auto" } });
    }

    // bob's computer asks to pair with the code's owner and that computer answers; the request id.
    QString pair(const Caller& owner, const Caller& asker, bool accept)
    {
        // The id comes back only if both steps were answered with 200. With accept false a
        // non-empty id means that the request was answered, not that the computers are paired.
        const QString id = newId();
        if (connectCode(asker, receiveCode(owner), id).status != 200)
            return {};
        return act(owner, "respond-connection", { { "request_id", id }, { "accept", accept }, { "remark", "" } }).status == 200
            ? id
            : QString();
    }

    // Built on each call, because the tokens do not exist until initTestCase has added the
    // accounts.
    Caller alice() const { return { m_aliceToken, AliceDevice }; }
    Caller alice2() const { return { m_aliceToken, AliceSecondDevice }; }
    Caller bob() const { return { m_bobToken, BobDevice }; }
    Caller carol() const { return { m_carolToken, CarolDevice }; }

    QTemporaryDir m_dir;
    std::unique_ptr<HttpService> m_service;
    QNetworkAccessManager m_manager;
    QByteArray m_aliceToken;
    QByteArray m_bobToken;
    QByteArray m_carolToken;
    // The service's clock in seconds. Tests only move it forward and never reset it, so each test
    // starts at the time the one before it left.
    qint64 m_now = 1'760'000'000;
    int m_idCounter = 0;
    QStringList m_codes;

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        // Port 0 lets the system choose a free port; post() asks the service for the real one on
        // each call.
        config.port = 0;
        // A cost of 2^10 = 1024 keeps the hashing of the three passwords quick.
        config.passwordCost.log2N = 10;
        // Tokens are issued once but the tests keep moving the clock ahead. Thirty days, 2,592,000
        // seconds, leave room for all those steps; a short life would turn later answers into 401.
        config.accessTokenSeconds = 30LL * 24 * 3600;
        // Reads m_now at every call, so a test lets time pass by adding to it, without sleeping.
        config.now = [this] { return m_now; };
        m_service = std::make_unique<HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        // A failed addUser gives id 0 and thus an empty token, with the reason left in error. The
        // three accounts can then be checked together below.
        const auto add = [&](const char* name) {
            const qint64 id = m_service->accounts().addUser({ name, "a long enough password", "", "", "", 0 }, &error).value_or(0);
            return id > 0 ? m_service->accounts().issueAccessToken(id) : QByteArray();
        };
        m_aliceToken = add("alice");
        m_bobToken = add("bob");
        m_carolToken = add("carol");
        QVERIFY2(!m_aliceToken.isEmpty() && !m_bobToken.isEmpty() && !m_carolToken.isEmpty(), qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        // Last, because it needs the tokens and the listening port. From here on the service knows
        // all four computers.
        beatAll();
    }

    // Ends the service while the temporary directory with its data still exists.
    void cleanupTestCase() { m_service.reset(); }

    void twoAccountsPairSendAndDisconnect()
    {
        // Before pairing bob's computer is invisible to alice's and cannot be sent to.
        QVERIFY(!devicesSeenBy(alice()).contains(BobDevice));
        QCOMPARE(offer(bob(), AliceDevice).status, 403);

        const QString code = receiveCode(alice());
        // Seven characters out of 31: the digits 2 to 9 and the capitals without I, L and O. With
        // 0 and 1 left out too, no code holds characters that are easily mistaken for each other.
        static const QRegularExpression codeForm(QStringLiteral("^[2-9A-HJKMNP-Z]{7}$"));
        QVERIFY2(codeForm.match(code).hasMatch(), qPrintable(code));

        // Typed in lower case with blanks around it.
        const QString requestId = newId();
        const PairingAnswer asked = connectCode(bob(), "  " + code.toLower() + " ", requestId);
        QCOMPARE(asked.status, 200);
        QCOMPARE(asked.data().value("id").toString(), requestId);
        QCOMPARE(asked.data().value("state").toString(), QStringLiteral("pending"));
        QCOMPARE(asked.data().value("role").toString(), QStringLiteral("source"));
        QCOMPARE(asked.data().value("peer").toObject().value("id").toString(), AliceDevice);
        QCOMPARE(asked.data().value("peer").toObject().value("external"), QJsonValue(true));

        // Alice's computer sees the request as the target, with bob's computer as the peer; her other computer and
        // carol see nothing of it.
        const QJsonObject incoming = findById(act(alice(), "connection-requests").data().value("requests").toArray(), requestId);
        QCOMPARE(incoming.value("state").toString(), QStringLiteral("pending"));
        QCOMPARE(incoming.value("role").toString(), QStringLiteral("target"));
        QCOMPARE(incoming.value("peer").toObject().value("id").toString(), BobDevice);
        QCOMPARE(incoming.value("peer").toObject().value("name").toString(), QStringLiteral("电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        QCOMPARE(incoming.value("name").toString(), QStringLiteral("电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        QVERIFY(act(alice2(), "connection-requests").data().value("requests").toArray().isEmpty());
        QVERIFY(act(carol(), "connection-requests").data().value("requests").toArray().isEmpty());
        // Asking alone opens nothing: while the request is pending, bob's computer stays unlisted.
        QVERIFY(!devicesSeenBy(alice()).contains(BobDevice));

        const PairingAnswer approved = act(alice(), "respond-connection", { { "request_id", requestId }, { "accept", true }, { "remark", "样品间" } });
        QCOMPARE(approved.status, 200);
        QCOMPARE(approved.data().value("state").toString(), QStringLiteral("approved"));
        QCOMPARE(approved.data().value("role").toString(), QStringLiteral("target"));
        // Bob's side learns the outcome from the same listing, which is why an answered request
        // has to stay there for a while instead of vanishing at once.
        const QJsonObject outcome = findById(act(bob(), "connection-requests").data().value("requests").toArray(), requestId);
        QCOMPARE(outcome.value("state").toString(), QStringLiteral("approved"));
        QCOMPARE(outcome.value("role").toString(), QStringLiteral("source"));

        // Each lists the other as a computer of another account, its own as not.
        const QHash<QString, QJsonObject> atAlice = devicesSeenBy(alice());
        const QHash<QString, QJsonObject> atBob = devicesSeenBy(bob());
        QCOMPARE(atAlice.value(BobDevice).value("external"), QJsonValue(true));
        QCOMPARE(atAlice.value(AliceSecondDevice).value("external"), QJsonValue(false));
        QCOMPARE(atBob.value(AliceDevice).value("external"), QJsonValue(true));
        QCOMPARE(atBob.value(BobDevice).value("external"), QJsonValue(false));
        // A pairing joins two computers, not two accounts: bob does not get alice's second
        // computer, and that one does not get bob's.
        QVERIFY(!atBob.contains(AliceSecondDevice));
        QVERIFY(!devicesSeenBy(alice2()).contains(BobDevice));
        QVERIFY(!devicesSeenBy(carol()).contains(AliceDevice));

        // Bob sends to alice; the task is seen by its two sides only. Alice's other computer is not paired.
        const PairingAnswer sent = offer(bob(), AliceDevice);
        QCOMPARE(sent.status, 200);
        const QString task = sent.data().value("task").toObject().value("id").toString();
        QCOMPARE(taskSeenBy(alice(), task).value("state").toString(), QStringLiteral("offered"));
        QCOMPARE(taskSeenBy(alice(), task).value("sender_name").toString(), QStringLiteral("电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        QVERIFY(taskSeenBy(alice2(), task).isEmpty());
        QVERIFY(taskSeenBy(carol(), task).isEmpty());
        QCOMPARE(offer(bob(), AliceSecondDevice).status, 403);
        // The pairing works both ways, whichever side gave out the code.
        QCOMPARE(offer(alice(), BobDevice).status, 200);
        // Accepted before the pairing ends, so that the task is already running when bob
        // disconnects and can be completed afterwards.
        QCOMPARE(act(alice(), "accept", { { "id", task } }).status, 200);

        // Bob ends the pairing: new offers are refused both ways, the running task may still finish.
        const PairingAnswer ended = act(bob(), "disconnect-peer", { { "peer", AliceDevice } });
        QCOMPARE(ended.status, 200);
        QVERIFY(!devicesSeenBy(alice()).contains(BobDevice));
        QVERIFY(!devicesSeenBy(bob()).contains(AliceDevice));
        QCOMPARE(offer(bob(), AliceDevice).status, 403);
        QCOMPARE(offer(alice(), BobDevice).status, 403);
        QCOMPARE(act(alice(), "complete", { { "id", task } }).status, 200);
        QCOMPARE(taskSeenBy(bob(), task).value("state").toString(), QStringLiteral("completed"));
        // Ending it again is no failure.
        QCOMPARE(act(alice(), "disconnect-peer", { { "peer", BobDevice } }).status, 200);
    }

    void rejectedRequestPairsNothing()
    {
        // Starts from two unpaired computers, as the test before left them, so any pairing found
        // below would come from the rejected request.
        const QString id = pair(alice(), bob(), false);
        QVERIFY(!id.isEmpty());
        const QJsonObject outcome = findById(act(bob(), "connection-requests").data().value("requests").toArray(), id);
        QCOMPARE(outcome.value("state").toString(), QStringLiteral("rejected"));
        QVERIFY(!devicesSeenBy(bob()).contains(AliceDevice));
        QCOMPARE(offer(bob(), AliceDevice).status, 403);
    }

    void codeRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        // Unknown, malformed and replaced codes get the same status and text, so the asking side
        // cannot tell them apart. Used and expired codes are named as such.
        QTest::newRow("unknown code") << "unknown" << 404 << "连接码无效，请核对后重新输入";
        QTest::newRow("not a code at all") << "malformed" << 404 << "连接码无效，请核对后重新输入";
        QTest::newRow("code used before") << "reused" << 409 << "连接码已被使用，请让对方重新生成";
        QTest::newRow("code past ten minutes") << "expired" << 410 << "连接码已过期，请让对方重新生成";
        QTest::newRow("code replaced by a newer one") << "replaced" << 404 << "连接码无效，请核对后重新输入";
        QTest::newRow("own code") << "own" << 400 << "不能连接本机，请输入另一台电脑的连接码";
        QTest::newRow("code a number") << "number" << 400 << "请输入对方的连接码";
        QTest::newRow("request id in upper case") << "upper id" << 400 << "连接申请标识无效";
        QTest::newRow("request id taken") << "taken id" << 409 << "连接申请标识已被使用";
    }

    void codeRefusals()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, detail);
        m_now += PairingActions::FailedCodeWindowSeconds;  // earlier failures no longer count
        beatAll();
        QString code = receiveCode(alice());
        QVERIFY(!code.isEmpty());
        QString requestId = newId();
        // A JSON value rather than a string, because one row sends the code as a number.
        QJsonValue typed = code;
        Caller asker = bob();
        // Each kind changes one thing in an otherwise good call. The unknown code must differ from
        // the real one: should that happen to be 2222222, 3333333 is sent instead. In "expired"
        // the clock moves by exactly CodeSeconds, so a code is already refused at that age. In
        // "taken id" carol uses up the id with a code of alice's second computer, which leaves the
        // code under test unused.
        if (kind == "unknown")
            typed = code == "2222222" ? "3333333" : "2222222";
        else if (kind == "malformed")
            typed = "0O1IL@@";
        else if (kind == "reused")
            QCOMPARE(connectCode(carol(), code, newId()).status, 200);
        else if (kind == "expired")
            m_now += PairingActions::CodeSeconds;
        else if (kind == "replaced")
            QVERIFY(receiveCode(alice()) != code);
        else if (kind == "own")
            asker = alice();
        else if (kind == "number")
            typed = 1234567;
        else if (kind == "upper id")
            requestId = QString(32, u'A');
        else if (kind == "taken id")
            QCOMPARE(connectCode(carol(), receiveCode(alice2()), requestId).status, 200);

        // Goes through post() because connectCode() takes the code as text and would hide the
        // number case.
        const PairingAnswer answer = post(asker.token, { { "action", "connect-code" }, { "device", asker.device },
                                                         { "code", typed }, { "approval_v1", true }, { "request_id", requestId } });
        QCOMPARE(answer.status, status);
        QVERIFY(answer.refusedWithDetail());
        QCOMPARE(answer.detail(), detail);
        // Nothing was opened for the asking computer, and a refused code that was good stays good.
        QVERIFY(findById(act(asker, "connection-requests").data().value("requests").toArray(), requestId).isEmpty()
                || kind == "taken id");
        // These three calls are refused without using up the code, so bob can still connect with
        // it.
        if (kind == "own" || kind == "upper id" || kind == "number")
            QCOMPARE(connectCode(bob(), code, newId()).status, 200);
    }

    void respondRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        // The asking computer knows the request and is told 403. Computers that have no part in it
        // get 404, the same as for a request that does not exist.
        QTest::newRow("by the asking computer") << "source" << 403;
        QTest::newRow("by another account") << "stranger" << 404;
        QTest::newRow("by the owner's other computer") << "sibling" << 404;
        QTest::newRow("answered twice") << "twice" << 409;
        QTest::newRow("unknown request") << "unknown" << 404;
        QTest::newRow("accept not a bool") << "no bool" << 400;
        QTest::newRow("request lapsed") << "lapsed" << 410;
    }

    void respondRefusals()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        m_now += PairingActions::FailedCodeWindowSeconds;
        beatAll();
        QString id = newId();
        QCOMPARE(connectCode(bob(), receiveCode(alice()), id).status, 200);
        Caller responder = alice();
        QJsonValue accept = true;
        // In "twice" the first answer is a rejection, so the check below that nothing was paired
        // holds for that row too. In "no bool" the text "true" must be refused, not read as
        // consent.
        if (kind == "source")
            responder = bob();
        else if (kind == "stranger")
            responder = carol();
        else if (kind == "sibling")
            responder = alice2();
        else if (kind == "twice")
            QCOMPARE(act(alice(), "respond-connection", { { "request_id", id }, { "accept", false } }).status, 200);
        else if (kind == "unknown")
            id = newId();
        else if (kind == "no bool")
            accept = "true";
        else if (kind == "lapsed")
            m_now += PairingActions::PendingRequestSeconds + 1;

        const PairingAnswer answer = act(responder, "respond-connection", { { "request_id", id }, { "accept", accept } });
        QCOMPARE(answer.status, status);
        QVERIFY(answer.refusedWithDetail());
        // No pairing came of it.
        beatAll();
        QVERIFY(!devicesSeenBy(bob()).contains(AliceDevice));
        QCOMPARE(offer(bob(), AliceDevice).status, 403);
    }

    void requestsLeaveTheListing()
    {
        m_now += PairingActions::FailedCodeWindowSeconds;
        beatAll();
        const QString waiting = newId();
        QCOMPARE(connectCode(bob(), receiveCode(alice()), waiting).status, 200);
        const QString answered = pair(alice(), carol(), false);
        QVERIFY(!answered.isEmpty());
        // Asks the listing without a heartbeat first, so the steps of the clock below are the only
        // thing that changes between two calls.
        const auto listed = [this](const Caller& caller, const QString& id) {
            return !findById(act(caller, "connection-requests").data().value("requests").toArray(), id).isEmpty();
        };
        // Exactly at the limit both requests are still listed; one second more removes the
        // answered one, while the waiting one has its own, longer limit.
        m_now += PairingActions::FinishedRequestSeconds;
        QVERIFY(listed(alice(), waiting));
        QVERIFY(listed(carol(), answered));
        m_now += 1;
        QVERIFY(!listed(carol(), answered));
        // With the steps before, this makes FinishedRequestSeconds + 1 + PendingRequestSeconds -
        // FinishedRequestSeconds, that is PendingRequestSeconds + 1: one second past the life of
        // an unanswered request, which then leaves both sides' listings.
        m_now += PairingActions::PendingRequestSeconds - PairingActions::FinishedRequestSeconds;
        QVERIFY(!listed(alice(), waiting));
        QVERIFY(!listed(bob(), waiting));
    }

    void codesAreRateLimited()
    {
        m_now += PairingActions::FailedCodeWindowSeconds;
        beatAll();
        // New codes: a handful per minute and user.
        for (int i = 0; i < PairingActions::CodesPerMinute; ++i)
            QVERIFY(!receiveCode(carol()).isEmpty());
        // Sent with act() because receiveCode() would drop the status and detail of a refusal.
        const PairingAnswer tooMany = act(carol(), "receive-code", { { "profiles_v1", true } });
        QCOMPARE(tooMany.status, 429);
        QVERIFY(tooMany.refusedWithDetail() && tooMany.detail().contains("连接码"));
        m_now += 60;
        QVERIFY(!receiveCode(carol()).isEmpty());

        // Wrong codes: after the limit even the right one waits until the window has passed.
        const QString good = receiveCode(alice());
        for (int i = 0; i < PairingActions::FailedCodesPerWindow; ++i)
            QCOMPARE(connectCode(bob(), "ZZZZZZZ", newId()).status, 404);
        // The code is right, yet the answer is 429: the limit is checked before the code is looked
        // at.
        const PairingAnswer slowed = connectCode(bob(), good, newId());
        QCOMPARE(slowed.status, 429);
        QVERIFY(slowed.detail().contains("连接码"));
        // Other users are not slowed by bob's guesses.
        QCOMPARE(connectCode(carol(), "ZZZZZZZ", newId()).status, 404);
        // One second before the window ends bob is still held back; the next second frees him.
        m_now += PairingActions::FailedCodeWindowSeconds - 1;
        QCOMPARE(connectCode(bob(), good, newId()).status, 429);
        m_now += 1;
        // A new code is fetched, since the clock has moved a whole window and the earlier one may
        // be past its own life.
        QCOMPARE(connectCode(bob(), receiveCode(alice()), newId()).status, 200);
    }

    void contactProfilesRoundTrip()
    {
        m_now += PairingActions::FailedCodeWindowSeconds;
        beatAll();
        // This pairing is not ended here and lasts into the tests that follow. Tests that need
        // alice and bob unpaired have to run before this one.
        QVERIFY(!pair(alice(), bob(), true).isEmpty());
        const QJsonObject bobEntry { { "id", BobDevice }, { "name", "电脑" }, { "label", " 样品间 " }, { "external", true } };
        const QJsonObject stranger { { "id", QString(32, u'9') }, { "name", "x" }, { "label", "旧电脑" } };
        // Two of the four imports are usable. The one with a malformed id and the one with a tab
        // in its label are left out without failing the call, and blanks around labels are
        // trimmed.
        const PairingAnswer first = act(alice(), "contact-profiles",
                                        { { "imports", QJsonArray { bobEntry, stranger,
                                                                    QJsonObject { { "id", "bad" }, { "label", "x" } },
                                                                    QJsonObject { { "id", QString(32, u'8') }, { "label", "a\tb" } } } },
                                          { "updates", QJsonArray() }, { "self_label", " 设计室 " }, { "machine_name", "design-01" } });
        QCOMPARE(first.status, 200);
        QCOMPARE(first.data().value("self_label").toString(), QStringLiteral("设计室"));
        const QJsonObject bindings = first.data().value("bindings").toObject();
        // The keys of a QJsonObject come sorted, so the id of nines stands before the id of b's
        // whatever the order of the imports.
        QCOMPARE(bindings.keys(), (QStringList { QString(32, u'9'), BobDevice }));
        const QJsonArray peers = first.data().value("peers").toArray();
        // The unpaired stranger is bound but not handed to this computer.
        QCOMPARE(peers.size(), 1);
        const QJsonObject peer = peers.first().toObject();
        QCOMPARE(peer.value("label").toString(), QStringLiteral("样品间"));
        QCOMPARE(peer.value("external"), QJsonValue(true));
        QCOMPARE(peer.value("hidden"), QJsonValue(false));
        QCOMPARE(peer.value("profile_id"), bindings.value(BobDevice));

        // An update changes the remark and hides it; a later import of the same computer changes nothing.
        QJsonObject changed = peer;
        // The change is made on the peer as the service sent it, so its id and profile_id go back
        // along with the new values.
        changed.insert("label", "打样室");
        changed.insert("hidden", true);
        QCOMPARE(act(alice(), "contact-profiles", { { "updates", QJsonArray { changed } } }).status, 200);
        const PairingAnswer after = act(alice(), "contact-profiles",
                                        { { "imports", QJsonArray { withFields(bobEntry, { { "label", "别的" } }) } } });
        // The import said another label, but an existing entry wins over an import. The call also
        // carried no self_label, and the one set earlier is kept.
        const QJsonObject kept = findById(after.data().value("peers").toArray(), BobDevice);
        QCOMPARE(kept.value("label").toString(), QStringLiteral("打样室"));
        QCOMPARE(kept.value("hidden"), QJsonValue(true));
        QCOMPARE(kept.value("profile_id"), bindings.value(BobDevice));
        QCOMPARE(after.data().value("self_label").toString(), QStringLiteral("设计室"));

        // Remarks follow the account: alice's other computer is shown the remark of her own computer, not the
        // one of bob's computer it is not paired with; bob sees none of alice's remarks.
        QCOMPARE(act(alice(), "contact-profiles", { { "updates", QJsonArray { QJsonObject { { "id", AliceSecondDevice }, { "label", "二号机" } } } } }).status, 200);
        // Called without any fields, the action changes nothing and just returns the current
        // state.
        const QJsonArray atSibling = act(alice2(), "contact-profiles").data().value("peers").toArray();
        QCOMPARE(findById(atSibling, AliceSecondDevice).value("label").toString(), QStringLiteral("二号机"));
        QCOMPARE(findById(atSibling, AliceSecondDevice).value("external"), QJsonValue(false));
        QVERIFY(findById(atSibling, BobDevice).isEmpty());
        const PairingAnswer atBob = act(bob(), "contact-profiles");
        QVERIFY(atBob.data().value("peers").toArray().isEmpty());
        QVERIFY(atBob.data().value("bindings").toObject().isEmpty());
        QCOMPARE(atBob.data().value("self_label").toString(), QString());

        // The remark alice's computer gave itself names it in the requests of others.
        const QString id = newId();
        QCOMPARE(connectCode(carol(), receiveCode(alice()), id).status, 200);
        // Without such a remark the listing shows the announced name with its suffix, as
        // twoAccountsPairSendAndDisconnect checks.
        QCOMPARE(findById(act(carol(), "connection-requests").data().value("requests").toArray(), id).value("name").toString(),
                 QStringLiteral("设计室"));

        // A line break in the computer's own remark fails the whole call, unlike a bad label among
        // the imports, which is skipped.
        const PairingAnswer badSelf = act(alice(), "contact-profiles", { { "self_label", "a\nb" } });
        QCOMPARE(badSelf.status, 400);
        QVERIFY(badSelf.refusedWithDetail());
        // The loop runs to MaxProfileItems inclusive and so makes one entry too many. The entries
        // are valid in themselves, which leaves their number as the reason for the refusal.
        QJsonArray tooMany;
        for (int i = 0; i <= PairingActions::MaxProfileItems; ++i)
            tooMany.append(bobEntry);
        QCOMPARE(act(alice(), "contact-profiles", { { "updates", tooMany } }).status, 400);
        QCOMPARE(act(alice(), "contact-profiles", { { "updates", QJsonObject() } }).status, 400);
    }

    void callerMustOwnTheDevice_data()
    {
        QTest::addColumn<QString>("action");
        // One row per pairing action. A new action should be added here, so that its check of the
        // device is covered as well.
        for (const char* action : { "receive-code", "connect-code", "connection-requests", "respond-connection",
                                    "disconnect-peer", "contact-profiles" })
            QTest::newRow(action) << action;
    }

    void callerMustOwnTheDevice()
    {
        QFETCH(QString, action);
        // Bob naming alice's computer, and a computer he never announced.
        for (const QString& device : { AliceDevice, QString(32, u'7') }) {
            // One body carries the fields of all these actions, so that a missing field is not
            // what gets the call refused. A device of another account and one that was never
            // announced are answered alike.
            const PairingAnswer answer = post(m_bobToken, { { "action", action }, { "device", device }, { "code", "2345678" },
                                                            { "request_id", newId() }, { "accept", true }, { "peer", AliceDevice } });
            QCOMPARE(answer.status, 403);
            QVERIFY(answer.refusedWithDetail());
        }
        // The device is bob's own here, so the 401 comes from the token alone.
        QCOMPARE(post("not a token", { { "action", action }, { "device", BobDevice } }).status, 401);
    }

    void oneComputerTwoAccounts()
    {
        m_now += 1;
        beatAll();
        // Carol signs in on alice's computer: it becomes her device too, and both accounts can use it.
        const Caller carolOnA { m_carolToken, AliceDevice };
        QCOMPARE(heartbeat(carolOnA, "共用电脑").status, 200);
        // Alice's heartbeat comes after carol's with the same device id. It must not overwrite the
        // name carol gave the computer, nor carol's hers.
        QCOMPARE(heartbeat(alice(), "电脑").status, 200);
        const QHash<QString, QJsonObject> atCarol = devicesSeenBy(carol());
        QCOMPARE(atCarol.value(AliceDevice).value("name").toString(), QStringLiteral("共用电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        QCOMPARE(atCarol.value(AliceDevice).value("external"), QJsonValue(false));
        QCOMPARE(devicesSeenBy(alice()).value(AliceDevice).value("name").toString(), QStringLiteral("电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        // Sharing one computer does not pair the accounts: carol's own computer stays hidden from
        // alice's second one.
        QVERIFY(!devicesSeenBy(alice2()).contains(CarolDevice));

        // The same id exists under both accounts. Carol's offer goes to her own device of that id,
        // which the recipient name shows.
        const PairingAnswer sent = offer(carol(), AliceDevice);
        QCOMPARE(sent.status, 200);
        const QString task = sent.data().value("task").toObject().value("id").toString();
        QCOMPARE(sent.data().value("task").toObject().value("recipient_name").toString(),
                 QStringLiteral("共用电脑 [ZVR1] [ZVS1] [ZVF2] [ZVF1]"));
        // This heartbeat announces the shared computer under the plain name again, so the checks
        // of carol's name for it had to come first.
        QCOMPARE(taskSeenBy(carolOnA, task).value("state").toString(), QStringLiteral("offered"));
        QVERIFY(taskSeenBy(alice(), task).isEmpty());
        // The task does not exist for alice although she uses the very computer it was sent to,
        // hence 404 and not 403.
        QCOMPARE(act(alice(), "accept", { { "id", task } }).status, 404);
        QCOMPARE(act(carolOnA, "accept", { { "id", task } }).status, 200);
    }

    // Kept last: codes never reach the service's messages nor its store as text.
    void codesStayOutOfLogsAndStore()
    {
        // The message handler is a plain function pointer, so its lambda cannot capture anything.
        // It reaches the local list through this static pointer.
        static QStringList* messages = nullptr;
        QStringList captured;
        messages = &captured;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            messages->append(text);
        });
        m_now += PairingActions::FailedCodeWindowSeconds;
        beatAll();
        const QString code = receiveCode(alice());
        QCOMPARE(connectCode(bob(), code, newId()).status, 200);
        // The refused second use is part of the check: messages written on the failing path must
        // not contain the code either.
        QCOMPARE(connectCode(bob(), code, newId()).status, 409);
        // Put back before the checks, because captured lives only as long as this function and the
        // checks' own output should not land in it.
        qInstallMessageHandler(previous);
        for (const QString& message : captured) {
            for (const QString& known : m_codes)
                QVERIFY2(!message.contains(known), qPrintable(message));
        }
        // Reads the service's own database. All columns are taken, so one added later is searched
        // without a change here. Since m_codes holds the codes of the whole run, the rows of
        // earlier tests are covered too.
        QSqlQuery rows(m_service->store().database());
        QVERIFY(rows.exec("SELECT * FROM pairing_codes"));
        int seen = 0;
        while (rows.next()) {
            ++seen;
            for (int i = 0; i < rows.record().count(); ++i) {
                for (const QString& known : m_codes)
                    QVERIFY(rows.value(i).toString() != known);
            }
        }
        // Without any rows the loop above would pass without having compared anything.
        QVERIFY(seen > 0);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPairing)
#include "tst_pairing.moc"
