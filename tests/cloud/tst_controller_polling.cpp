// The cloud controller's polling and account handling against a real account session and the scripted loopback
// server: a cycle never overlaps another, a signed-in start polls at once, the reply adapter's rules, HTTP 401
// followed by the session's renewal resumes polling and re-sends in-flight registrations with the same request
// id, and an account switch or sign-out empties everything and drops late replies.
#include "cloud/controller.h"

#include "cloud_fixtures.h"
#include "scripted_account.h"
#include "support/test_main.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::cloud;
using zoravi::test::detailReply;
using zoravi::test::held;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::jsonReply;
using zoravi::test::ScriptedAccount;

// QTest keeps each cell of a data table by its meta type, so this lets replyAdapter_data() hold
// whole scripted responses in a column. The macro specialises a global template and has to stay
// outside any namespace.
Q_DECLARE_METATYPE(zoravi::test::HttpResponse)

namespace {

using zoravi::test::WorkerWaitMs;

// Both ids are 32 characters long. JobB doubles as the id of the profile that init() serves and
// that replyAdapter() deletes.
const QString JobA = QString(32, QLatin1Char('a'));
const QString JobB = QString(32, QLatin1Char('b'));
// These texts are compared word for word with what the controller reports, so a change of wording
// there has to be made here too.
const QString Reading = QStringLiteral("正在读取任务记录");
const QString SignIn = QStringLiteral("请先登录");
const QString Unreadable = QStringLiteral("处理服务返回异常，请刷新原任务");

// No test passes created, so all polled records carry the same time; the tests check counts and
// ids and leave the order of records open.
QJsonObject polledJob(const QString& id, const QString& state, double created = 1700000000)
{
    return { { "id", id }, { "state", state }, { "action", "separation" }, { "created", created } };
}

// A body that does not parse as a JSON object comes back as an empty object, so a comparison fails
// on its content instead of crashing.
QJsonObject bodyOf(const HttpRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Collects what a request callback received. The counter tells "not answered yet" from "answered
// with an empty reply and no error", and shows a second call.
struct Outcome {
    int calls = 0;
    QJsonObject reply;
    QString error;
};

}  // namespace

// init() sets default routes for a signed-in poll, and a test replaces one by routing the same
// method and path again. Each test builds its own Controller on the stack, so it is gone before
// cleanup() destroys the account whose session it uses.
class TestControllerPolling : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function and before each data row of replyAdapter().
    void init()
    {
        // A new account for each run keeps routes, tokens and request counts from carrying over;
        // many checks compare exact counts.
        m_account = std::make_unique<ScriptedAccount>();
        QVERIFY(m_account->start());
        m_account->route("GET", "jobs", jsonReply({ { "jobs", QJsonArray { polledJob(JobA, "running") } } }));
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray { QJsonObject { { "id", JobB } } } } }));
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath("swatch.png");
        QFile file(m_image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is not a real PNG; submitBatch() accepts the file all the same. The data is
        // flushed when file goes out of scope at the end of init().
        file.write(QByteArray(4096, 'p'));
    }

    void cleanup() { m_account.reset(); }

    void signedOutControllerSendsNothing()
    {
        // The third argument is the poll interval in milliseconds. With 10, the wait of 100 ms
        // below spans about ten ticks, each of which has to pass without a request.
        Controller controller(m_account->session(), nullptr, 10);
        QCOMPARE(controller.accountId(), 0);
        QVERIFY(controller.statusText().isEmpty());
        QVERIFY(controller.pollTimer().isActive());
        QTest::qWait(100);
        QVERIFY(m_account->cloudRequests("GET", "jobs").isEmpty());
        // The sign-in prompt appears only now: the status was empty after construction, and the
        // refused batch is what sets it.
        QVERIFY(!controller.submitBatch({ m_image }, "separation", {}));
        QCOMPARE(controller.statusText(), SignIn);
    }

    void signInPollsAtOnceAndSuccessEndsTheReadingText()
    {
        // With an interval of ten minutes no timer tick falls into the test, so the requests seen
        // below come from the sign-in itself.
        Controller controller(m_account->session(), nullptr, 600000);
        QSignalSpy changed(&controller, &Controller::changed);
        QVERIFY(m_account->signIn(7));
        QCOMPARE(controller.accountId(), 7);
        QCOMPARE(controller.statusText(), Reading);
        // Profiles are requested after the job list has been answered, so once they are here the
        // job checks below need no wait of their own.
        QTRY_COMPARE_WITH_TIMEOUT(controller.profiles().size(), 1, WorkerWaitMs);
        QCOMPARE(controller.records().size(), 1);
        QCOMPARE(controller.jobs().first().toObject().value("id").toString(), JobA);
        QCOMPARE(controller.statusText(), QString());
        // A lower bound, so extra notifications do not fail the test.
        QVERIFY(changed.count() >= 3);
        const HttpRequest jobs = m_account->cloudRequests("GET", "jobs").first();
        QCOMPARE(jobs.headers.value("authorization"), "Bearer " + m_account->lastToken());
        QCOMPARE(jobs.headers.value("cache-control"), QByteArray("no-store"));
        QVERIFY(jobs.body.isEmpty());
    }

    void cyclesNeverOverlap()
    {
        // A held reply stays on the server until releaseHeld(), which stops the cycle at its first
        // request for as long as the test needs.
        m_account->route("GET", "jobs", held(jsonReply({ { "jobs", QJsonArray() } })));
        Controller controller(m_account->session(), nullptr, 10);
        QVERIFY(m_account->signIn(7));
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 1, WorkerWaitMs);
        // About twenty ticks of the 10 ms timer pass here, and each must be skipped because the
        // first cycle is still open.
        QTest::qWait(200);
        QCOMPARE(m_account->cloudRequests("GET", "jobs").size(), 1);
        QVERIFY(controller.isRefreshing());

        // Set before the job reply is released; otherwise the default profiles route would answer
        // at once, the cycle would end and a second job request could start.
        m_account->route("GET", "profiles", held(jsonReply({ { "profiles", QJsonArray() } })));
        m_account->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("GET", "profiles").size(), 1, WorkerWaitMs);
        // The cycle is now waiting for its second reply. The job count must stay at 1, since a
        // cycle ends with the profiles and not with the job list.
        QTest::qWait(200);
        QCOMPARE(m_account->cloudRequests("GET", "jobs").size(), 1);

        // Both routes answer directly from here on, so after the release the timer can run whole
        // cycles without help.
        m_account->route("GET", "jobs", jsonReply({ { "jobs", QJsonArray() } }));
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray() } }));
        m_account->server().releaseHeld();
        // Four job requests mean three further cycles after the blocked one. The in-flight maximum
        // covers the whole test, so it also rules out a job and a profile request running side by
        // side.
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "jobs").size() >= 4, WorkerWaitMs);
        QCOMPARE(m_account->server().maxInFlight(), 1);
    }

    void jobListErrorShowsItsTextAndSkipsTheProfiles()
    {
        m_account->route("GET", "jobs", detailReply(503, QStringLiteral("服务维护中")));
        Controller controller(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        QTRY_COMPARE_WITH_TIMEOUT(controller.statusText(), QStringLiteral("服务维护中"), WorkerWaitMs);
        // The failed job list ends the cycle. The short wait then gives a wrongly sent profile
        // request time to reach the server before the check.
        QVERIFY(!controller.isRefreshing());
        QTest::qWait(50);
        QVERIFY(m_account->cloudRequests("GET", "profiles").isEmpty());
    }

    void replyAdapter_data()
    {
        // The reply and error columns are the two arguments the callback must receive. An error of
        // "*" stands for any non-empty text.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("error");
        QTest::newRow("object") << QByteArray("POST") << jsonReply({ { "ok", 1 } }) << QJsonObject { { "ok", 1 } }
                                << QString();
        // An HTTP 200 without a JSON object as its body is a failure with a fixed text, and the
        // reply carries no _http_status; the next row shows the same for an array.
        QTest::newRow("empty body") << QByteArray("POST") << HttpResponse::json(200, "") << QJsonObject()
                                    << Unreadable;
        QTest::newRow("array") << QByteArray("POST") << HttpResponse::json(200, "[]") << QJsonObject() << Unreadable;
        // For an HTTP error the reply holds the status code and the error is the server's own
        // detail text, here 409 and its message.
        QTest::newRow("http error") << QByteArray("POST") << detailReply(409, QStringLiteral("冲突"))
                                    << QJsonObject { { "_http_status", 409 } } << QStringLiteral("冲突");
        // Without any HTTP answer the status is reported as 0, and the wording of the error is
        // left open.
        QTest::newRow("dropped connection") << QByteArray("POST") << HttpResponse::dropped()
                                            << QJsonObject { { "_http_status", 0 } } << QString("*");
        QTest::newRow("delete") << QByteArray("DELETE") << jsonReply({}) << QJsonObject() << QString();
    }

    void replyAdapter()
    {
        QFETCH(QByteArray, method);
        QFETCH(HttpResponse, response);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, error);
        const QByteArray path = method == "DELETE" ? "profiles/" + JobB.toLatin1() : "jobs/" + JobA.toLatin1() + "/cancel";
        m_account->route(method, path, response);
        Controller controller(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        Outcome outcome;
        // The same payload is given for both methods, so the body checks below can show that
        // DELETE leaves it out while POST sends it unchanged.
        controller.request(method, QString::fromLatin1(path), { { "label", "x" } },
                           [&outcome](const QJsonObject& object, const QString& text) {
                               ++outcome.calls;
                               outcome.reply = object;
                               outcome.error = text;
                           });
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, WorkerWaitMs);
        QCOMPARE(outcome.reply, reply);
        if (error == QLatin1String("*"))
            QVERIFY(!outcome.error.isEmpty());
        else
            QCOMPARE(outcome.error, error);
        const HttpRequest sent = m_account->cloudRequests(method, path).first();
        if (method == "DELETE")
            QVERIFY(sent.body.isEmpty());
        else
            QCOMPARE(bodyOf(sent), QJsonObject({ { "label", "x" } }));
        // Leaves time for a second callback, which must not come: a request is answered once.
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 1);
    }

    // The gateway drops a request that met HTTP 401 without calling back; after the session's renewal the
    // controller must poll again rather than wait for that reply for good.
    void pollingResumesAfterUnauthorizedAndRenewal()
    {
        int jobsCalls = 0;
        // Only the first job request is refused. Call 1 gets the 401, call 2 brings the queued
        // job, and call 3 shows that the timer keeps going.
        m_account->route("GET", "jobs", [&jobsCalls](const HttpRequest&) {
            return ++jobsCalls == 1 ? detailReply(401, QStringLiteral("令牌过期"))
                                    : jsonReply({ { "jobs", QJsonArray { polledJob(JobA, "queued") } } });
        });
        Controller controller(m_account->session(), nullptr, 30);
        QVERIFY(m_account->signIn(7));
        // Taken before the waits, because the renewal replaces the token that lastToken() returns.
        const QByteArray firstToken = m_account->lastToken();
        QTRY_VERIFY_WITH_TIMEOUT(m_account->server().requestsTo("/api/desktop-security/session/refresh").size() == 1, WorkerWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(controller.records().size(), 1, WorkerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "jobs").size() >= 3, WorkerWaitMs);
        const QList<HttpRequest> jobs = m_account->cloudRequests("GET", "jobs");
        QCOMPARE(jobs.first().headers.value("authorization"), "Bearer " + firstToken);
        QVERIFY(jobs.last().headers.value("authorization") != "Bearer " + firstToken);
        // A 401 followed by a successful renewal must not look like a sign-out or an account
        // change.
        QCOMPARE(controller.accountId(), 7);
    }

    void unauthorizedRegistrationIsSentAgainWithTheSameRequestId()
    {
        int creates = 0;
        // The first registration is refused; the second is answered with a record that echoes the
        // request_id it was sent with.
        m_account->route("POST", "jobs", [&creates](const HttpRequest& request) {
            if (++creates == 1)
                return detailReply(401, QStringLiteral("令牌过期"));
            QJsonObject record = polledJob(JobB, "queued");
            record.insert("request_id", QJsonDocument::fromJson(request.body).object().value("request_id"));
            return jsonReply(record);
        });
        m_account->route("GET", "jobs", jsonReply({ { "jobs", QJsonArray() } }));
        // The long interval keeps timer ticks out of the test, so the second POST can only follow
        // from the renewal.
        Controller controller(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        QVERIFY(controller.submitBatch({ m_image }, "separation", { { "dpi", 300 } }));
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("POST", "jobs").size(), 2, WorkerWaitMs);
        const QList<HttpRequest> sent = m_account->cloudRequests("POST", "jobs");
        // The same request_id marks the second POST as a repeat of the first, while the differing
        // authorization header shows that it went out with the renewed token.
        QCOMPARE(bodyOf(sent.at(1)).value("request_id"), bodyOf(sent.at(0)).value("request_id"));
        QVERIFY(sent.at(1).headers.value("authorization") != sent.at(0).headers.value("authorization"));
        // The submission takes its state and job id from the answer to the repeated request.
        QTRY_COMPARE_WITH_TIMEOUT(controller.submissions().first()->state(), QStringLiteral("waiting"), WorkerWaitMs);
        QCOMPARE(controller.submissions().first()->jobId(), JobB);
    }

    void accountSwitchEmptiesEverythingAndDropsLateReplies()
    {
        // Keeps the registration of account 7 unanswered until after the switch, so its reply is a
        // late one.
        m_account->route("POST", "jobs", held(jsonReply(polledJob(JobB, "uploading"))));
        Controller controller(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        // The first cycle has to be over before the batch is submitted, so that the one held
        // request counted below is the registration.
        QTRY_COMPARE_WITH_TIMEOUT(controller.profiles().size(), 1, WorkerWaitMs);
        QVERIFY(controller.submitBatch({ m_image }, "separation", {}));
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 1, WorkerWaitMs);
        // Two records: the polled JobA and the local submission that has no answer yet.
        QCOMPARE(controller.records().size(), 2);
        QCOMPARE(controller.inputPaths().size(), 1);

        // Holding the job list of account 8 keeps its first poll from changing the lists or the
        // reading text while the emptied state is checked.
        m_account->route("GET", "jobs", held(jsonReply({ { "jobs", QJsonArray() } })));
        QSignalSpy changed(&controller, &Controller::changed);
        QVERIFY(m_account->signIn(8));
        QCOMPARE(controller.accountId(), 8);
        QVERIFY(controller.submissions().isEmpty());
        QVERIFY(controller.records().isEmpty());
        QVERIFY(controller.profiles().isEmpty());
        QVERIFY(controller.jobs().isEmpty());
        QVERIFY(controller.inputPaths().isEmpty());
        QCOMPARE(controller.statusText(), Reading);

        // The old account's registration answers late; nothing of it comes back.
        m_account->server().releaseHeld();
        // The release also frees the job list of account 8, which is empty, so any record seen now
        // would come from account 7. The profiles are not compared again, as the default route may
        // have filled them for account 8.
        QTest::qWait(100);
        QVERIFY(controller.submissions().isEmpty());
        QVERIFY(controller.records().isEmpty());
    }

    void signOutDuringACycle()
    {
        // The held list contains a job, so a reply wrongly applied after the sign-out would show
        // up in records().
        m_account->route("GET", "jobs", held(jsonReply({ { "jobs", QJsonArray { polledJob(JobA, "queued") } } })));
        Controller controller(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 1, WorkerWaitMs);
        QVERIFY(m_account->signOut());
        QCOMPARE(controller.accountId(), 0);
        QCOMPARE(controller.statusText(), SignIn);
        // Signing out ends the cycle at once, although its reply is still held on the server.
        QVERIFY(!controller.isRefreshing());
        m_account->server().releaseHeld();
        QTest::qWait(100);
        QVERIFY(controller.records().isEmpty());
        QVERIFY(controller.jobs().isEmpty());
    }

private:
    std::unique_ptr<ScriptedAccount> m_account;
    // Unlike the account, the directory lives as long as the test object; init() writes the image
    // anew into it each time.
    QTemporaryDir m_dir;
    QString m_image;
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerPolling)
#include "tst_controller_polling.moc"
