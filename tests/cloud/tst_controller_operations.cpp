// The cloud controller's operations against a real account session and the scripted loopback server: the batch
// limits and duplicate rule, at most two submissions at work, cancel with its refusals, saving with its single
// slot, continuing a server job from its upload, and correction-table changes with their stale-list rule.
#include "cloud/controller.h"
#include "cloud/job_records.h"

#include "cloud_fixtures.h"
#include "scripted_account.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::cloud;
using zoravi::test::detailReply;
using zoravi::test::held;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::jsonReply;
using zoravi::test::LoopbackHttpServer;
using zoravi::test::ScriptedAccount;

namespace {

using zoravi::test::hexId;
using zoravi::test::WorkerWaitMs;

const QString Profile = QString(32, QLatin1Char('c'));
const QString ServerJob = QString(32, QLatin1Char('d'));

// The same record serves in the job list and as the answer to a registration. The creation time is
// equal in all of them, so tests must not rely on it for order.
QJsonObject jobRecord(const QString& id, const QString& state)
{
    return { { "id", id }, { "state", state }, { "action", "separation" }, { "created", 1700000000 } };
}

// The id is the same each time, so only the label tells an old list from a new one.
QJsonObject profile(const QString& label)
{
    return { { "id", Profile }, { "label", label }, { "name", "scan.tif" } };
}

}  // namespace

// The tests script a route, start an operation and look at the controller while the server still
// holds its answer. Holding makes states that would pass quickly, such as a running registration,
// stay until releaseHeld().
class TestControllerOperations : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_account = std::make_unique<ScriptedAccount>();
        QVERIFY(m_account->start());
        m_serverJobs = QJsonArray();
        // The handler reads the member at each request, so a test changes the server's list by
        // assigning m_serverJobs and then calling refreshNow().
        m_account->route("GET", "jobs", [this](const HttpRequest&) { return jsonReply({ { "jobs", m_serverJobs } }); });
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray { profile("旧备注") } } }));
        // Registrations wait until the test releases them, each with an id of its own.
        m_creates = 0;
        // The counter goes up when the request arrives, not when the answer is released. It
        // therefore counts registrations that are still held, and gives each its own id.
        m_account->route("POST", "jobs", [this](const HttpRequest&) { return held(jsonReply(jobRecord(hexId(++m_creates), "queued"))); });
        // Built before the sign-in, so it goes through the change to a signed-in session itself.
        m_controller = std::make_unique<Controller>(m_account->session(), nullptr, 600000);
        QVERIFY(m_account->signIn(7));
        // The first list has arrived once the table is there, so each test starts from known data.
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->profiles().size(), 1, WorkerWaitMs);
    }

    // The controller uses the account's session, so it has to go first.
    void cleanup()
    {
        m_controller.reset();
        m_account.reset();
    }

    void batchOfSeventeenIsRefusedWhole()
    {
        QStringList paths;
        // The 17 entries name just two files, a0.png and a1.png. They are refused all the same, so
        // the limit applies to the entries before duplicates are merged.
        for (int i = 0; i < 17; ++i)
            paths.append(image(QStringLiteral("a%1.png").arg(i % 2)));
        QVERIFY(!m_controller->submitBatch(paths, "separation", {}));
        QCOMPARE(m_controller->statusText(), QStringLiteral("每次最多提交16张图片，请减少选择后重试"));
        QVERIFY(m_controller->submissions().isEmpty());
    }

    void oneImageNamedTwiceAndActiveDuplicates()
    {
        const QString path = image("a.png");
        // Another spelling of the same file: the extra "/./" changes the text but not the target.
        const QString sameFile = QFileInfo(path).absolutePath() + "/./" + QFileInfo(path).fileName();
        // Three entries give one submission: the second is the same file and the empty path is
        // dropped.
        QVERIFY(m_controller->submitBatch({ path, sameFile, QString() }, "separation", { { "dpi", 300 } }));
        QCOMPARE(m_controller->submissions().size(), 1);
        QCOMPARE(m_controller->statusText(), QStringLiteral("已加入 1 张图片，可以继续选择其他图片"));

        // A duplicate is the same file with the same action and parameters while the first
        // submission is still active. The two calls below change one of these each and are
        // accepted, which makes 1 + 1 + 1 = 3.
        QVERIFY(!m_controller->submitBatch({ sameFile }, "separation", { { "dpi", 300 } }));
        QCOMPARE(m_controller->statusText(), QStringLiteral("所选图片已在提交队列中，请查看原任务"));
        QVERIFY(m_controller->submitBatch({ path }, "separation", { { "dpi", 150 } }));
        QVERIFY(m_controller->submitBatch({ path }, "colors-apply", { { "dpi", 300 } }));
        QCOMPARE(m_controller->submissions().size(), 3);
        // Another letter case is another file on Linux.
        QVERIFY(m_controller->submitBatch({ image("A.png") }, "separation", { { "dpi", 300 } }));
    }

    void roomIsCountedOverLocalAndServerRecords()
    {
        // Seven "uncertain" and seven "running" jobs all take up room. The expired and completed
        // ones added next do not, so 16 - 14 leaves room for 2.
        for (int i = 0; i < 14; ++i)
            m_serverJobs.append(jobRecord(hexId(1000 + i), i % 2 ? "running" : "uncertain"));
        m_serverJobs.append(jobRecord(hexId(2000), "expired"));
        m_serverJobs.append(jobRecord(hexId(2001), "completed"));
        refreshNow();
        QVERIFY(m_controller->canSubmitMore());

        // Three images for two places: the whole batch is refused and none of it is queued.
        QVERIFY(!m_controller->submitBatch({ image("1.png"), image("2.png"), image("3.png") }, "separation", {}));
        QCOMPARE(m_controller->statusText(), QStringLiteral("本次可再提交 2 张，请减少选择后重试"));
        QVERIFY(m_controller->submissions().isEmpty());
        QVERIFY(m_controller->submitBatch({ image("1.png"), image("2.png") }, "separation", {}));
        QCOMPARE(m_controller->statusText(), QStringLiteral("已加入 2 张图片，可以继续选择其他图片"));
        // 14 on the server and 2 local submissions reach the limit of 16.
        QVERIFY(!m_controller->canSubmitMore());
        QVERIFY(!m_controller->submitBatch({ image("3.png") }, "separation", {}));
        QCOMPARE(m_controller->statusText(), QStringLiteral("本次可再提交 0 张，请减少选择后重试"));
    }

    void atMostTwoSubmissionsWorkAtATime()
    {
        QVERIFY(m_controller->submitBatch({ image("1.png"), image("2.png"), image("3.png"), image("4.png") },
                                          "separation", {}));
        // Held registrations keep their submissions in "create", so both places stay taken.
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 2, WorkerWaitMs);
        // A third request would need time to show up, so the count is checked again after a pause.
        QTest::qWait(100);
        QCOMPARE(m_account->server().heldCount(), 2);
        const QList<Submission*> all = m_controller->submissions();
        QCOMPARE(all.at(0)->state(), QStringLiteral("create"));
        QCOMPARE(all.at(1)->state(), QStringLiteral("create"));
        QCOMPARE(all.at(2)->state(), QStringLiteral("queued"));
        QCOMPARE(all.at(3)->state(), QStringLiteral("queued"));

        // Registered jobs that the service does not want uploaded yet are not at work; the others follow.
        m_account->server().releaseHeld();
        // Releasing two answers moves those jobs to "waiting" and frees their places, and the
        // other two register. The counter reaching 4 shows that both requests have arrived.
        QTRY_COMPARE_WITH_TIMEOUT(m_creates, 4, WorkerWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 2, WorkerWaitMs);
        QCOMPARE(all.at(0)->state(), QStringLiteral("waiting"));
        QCOMPARE(all.at(2)->state(), QStringLiteral("create"));
        m_account->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(all.at(3)->state(), QStringLiteral("waiting"), WorkerWaitMs);
        // A set drops repeats, so a size of 4 proves that each registration had its own request
        // id.
        QSet<QString> requestIds;
        for (const HttpRequest& request : m_account->cloudRequests("POST", "jobs"))
            requestIds.insert(QJsonDocument::fromJson(request.body).object().value("request_id").toString());
        QCOMPARE(requestIds.size(), 4);
    }

    // Goes through three situations: a registration under way is refused, a submission still
    // queued locally is cancelled on the spot, and a job known only to the server is cancelled by
    // a request.
    void cancelRules()
    {
        QVERIFY(m_controller->submitBatch({ image("1.png"), image("2.png"), image("3.png") }, "separation", {}));
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 2, WorkerWaitMs);
        // With two at work, index 0 is registering and index 2 has not started.
        Submission* registering = m_controller->submissions().at(0);
        Submission* queued = m_controller->submissions().at(2);

        // While the answer is held, the client can't know whether the server has created the job.
        m_controller->cancel(registering->jobId());
        QCOMPARE(m_controller->statusText(), QStringLiteral("提交结果待核对，请先继续原任务，确认登记后再取消"));
        QCOMPARE(registering->state(), QStringLiteral("create"));

        // Scripted only so that a request sent by mistake would succeed and be recorded; the check
        // near the end expects none.
        m_account->route("POST", "jobs/" + queued->jobId().toLatin1() + "/cancel", jsonReply({}));
        m_controller->cancel(queued->jobId());
        QCOMPARE(queued->state(), QStringLiteral("cancelled"));

        m_account->route("POST", "jobs/" + ServerJob.toLatin1() + "/cancel", jsonReply({}));
        // Counted beforehand, so that growth shows the cancel was followed by a fresh look at the
        // job list.
        const qsizetype polls = m_account->cloudRequests("GET", "jobs").size();
        m_controller->cancel(ServerJob);
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->statusText(), QStringLiteral("已请求取消，正在核对处理状态"), WorkerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "jobs").size() > polls, WorkerWaitMs);
        QVERIFY(m_account->cloudRequests("POST", "jobs/" + queued->jobId().toLatin1() + "/cancel").isEmpty());
        QCOMPARE(m_account->cloudRequests("POST", "jobs/" + ServerJob.toLatin1() + "/cancel").size(), 1);
    }

    void saveHasOneSlotAndReportsRefusals()
    {
        QSignalSpy changed(m_controller.get(), &Controller::changed);
        // An empty job id is ignored, without even a changed signal.
        m_controller->save(QString(), m_dir.path());
        QCOMPARE(changed.count(), 0);

        const QByteArray tickets = "jobs/" + ServerJob.toLatin1() + "/download-tickets";
        // The held refusal keeps the single slot occupied for the checks that follow.
        m_account->route("POST", tickets, held(detailReply(410, QStringLiteral("结果已过期"))));
        m_controller->save(ServerJob, m_dir.path());
        QCOMPARE(m_controller->busyAction(), QStringLiteral("download-ticket"));
        QVERIFY(m_controller->isBusy());
        // Ignored because the slot is taken; the request count at the end stays at 1.
        m_controller->save(ServerJob, m_dir.path());
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 1, WorkerWaitMs);
        // Taking the slot emits no changed signal, and neither does the ignored second call.
        QCOMPARE(changed.count(), 0);
        m_account->server().releaseHeld();
        // The server's text is shown as it is, and the slot is free again afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->statusText(), QStringLiteral("结果已过期"), WorkerWaitMs);
        QVERIFY(m_controller->busyAction().isEmpty());
        QCOMPARE(m_account->cloudRequests("POST", tickets).size(), 1);
    }

    void cancellingTheSavedJobStopsItsDownload()
    {
        // A second server for the files, so the held download is counted apart from the requests
        // to the cloud routes.
        LoopbackHttpServer files;
        QVERIFY(files.listen());
        files.setHandler([](const HttpRequest&) { return held(HttpResponse::json(200, QByteArray(64, 'r'))); });
        const QString url = files.baseUrl().toString() + "/api/desktop-images/files/" + hexId(5);
        const QJsonObject ticket { { "name", "result.tif" }, { "size", 64 },
                                   { "sha256", QString(64, QLatin1Char('0')) }, { "url", url },
                                   { "ticket", QString(40, QLatin1Char('t')) } };
        m_account->route("POST", "jobs/" + ServerJob.toLatin1() + "/download-tickets",
                         jsonReply({ { "files", QJsonArray { ticket } } }));
        m_account->route("POST", "jobs/" + ServerJob.toLatin1() + "/cancel", jsonReply({}));
        QSignalSpy saved(m_controller.get(), &Controller::saved);
        QTemporaryDir target;
        m_controller->save(ServerJob, target.path());
        // The action changes from "download-ticket" to "download" once the ticket answer has been
        // taken in.
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->busyAction(), QStringLiteral("download"), WorkerWaitMs);
        QCOMPARE(m_controller->statusText(), QStringLiteral("正在后台保存和校验全部结果…"));
        QTRY_COMPARE_WITH_TIMEOUT(files.heldCount(), 1, WorkerWaitMs);

        // The call has two effects, stopping the local download and asking the server to cancel.
        // They finish in no fixed order, so either text may be the last one shown below.
        m_controller->cancel(ServerJob);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isBusy(), WorkerWaitMs);
        QCOMPARE(saved.count(), 0);
        QVERIFY(m_controller->statusText() == QStringLiteral("已停止本地操作")
                || m_controller->statusText() == QStringLiteral("已请求取消，正在核对处理状态"));
        // Hidden entries are listed too, so a partial file left under a hidden name would be
        // found.
        QCOMPARE(QDir(target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void continuingAServerJobStartsAtItsUpload()
    {
        m_serverJobs = { jobRecord(ServerJob, "uploading") };
        refreshNow();
        const qsizetype polls = m_account->cloudRequests("GET", "jobs").size();
        // Without an image and without a local submission there is nothing to upload, so the call
        // only leads to another poll.
        m_controller->resume(ServerJob, QString());
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "jobs").size() > polls, WorkerWaitMs);
        QVERIFY(m_controller->submissions().isEmpty());

        const QByteArray ticket = "jobs/" + ServerJob.toLatin1() + "/upload-ticket";
        m_account->route("POST", ticket, held(detailReply(503, QStringLiteral("稍后"))));
        // With an image the server's job becomes a local submission. It is already registered, so
        // it begins with the upload ticket and sends no "jobs" request.
        m_controller->resume(ServerJob, image("scan.png"));
        QCOMPARE(m_controller->submissions().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("POST", ticket).size(), 1, WorkerWaitMs);
        QVERIFY(m_account->cloudRequests("POST", "jobs").isEmpty());
        m_account->server().releaseHeld();
        Submission* adopted = m_controller->submissions().first();
        // A 503 pauses the submission and doesn't end it, so it can be resumed.
        QTRY_COMPARE_WITH_TIMEOUT(adopted->state(), QStringLiteral("paused"), WorkerWaitMs);

        // The paused submission continues on request and asks for a fresh ticket.
        m_account->route("POST", ticket, held(detailReply(503, QStringLiteral("稍后"))));
        // The empty path is enough this time, because the submission already has its image.
        m_controller->resume(ServerJob, QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_account->cloudRequests("POST", ticket).size(), 2, WorkerWaitMs);
    }

    void profileChanges()
    {
        const QByteArray remark = "profiles/" + Profile.toLatin1() + "/remark";
        m_account->route("POST", remark, held(jsonReply({ { "profile", profile("新备注") } })));
        // A poll whose profile list is on its way while the remark is made.
        m_account->route("GET", "profiles", held(jsonReply({ { "profiles", QJsonArray { profile("旧备注") } } })));
        m_controller->refresh();
        // Waits until the old list is under way; only then is the remark an event that the list
        // doesn't know of.
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 1, WorkerWaitMs);

        m_controller->remarkProfile(Profile, "新备注");
        // Ignored while the first change is pending, so one request goes out and it carries the
        // first label.
        m_controller->remarkProfile(Profile, "第二次");
        QVERIFY(m_controller->isProfileChangePending());
        // Two answers are held now, the old list and the remark, and a single release sends both.
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), 2, WorkerWaitMs);
        QCOMPARE(m_account->cloudRequests("POST", remark).size(), 1);
        QCOMPARE(QJsonDocument::fromJson(m_account->cloudRequests("POST", remark).first().body).object(),
                 QJsonObject({ { "label", "新备注" } }));

        // Applies to later requests only: the held answer still carries the old label.
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray { profile("新备注") } } }));
        QStringList labelsSeen;
        // Collects the labels at every change, so an old label that showed only for a moment is
        // caught too. The connection is cut by hand below, because the lambda refers to a local
        // list while its context, the test object, lives on.
        const QMetaObject::Connection watch = connect(m_controller.get(), &Controller::changed, this, [&] {
            for (const QJsonValue& row : m_controller->profiles())
                labelsSeen.append(row.toObject().value("label").toString());
        });
        m_account->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->statusText(), QStringLiteral("校正表备注已保存"), WorkerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
        QVERIFY(!labelsSeen.contains("旧备注"));
        QCOMPARE(m_controller->profiles().first().toObject().value("label").toString(), QStringLiteral("新备注"));
        disconnect(watch);

        // A removal answered with an empty body counts as failed; the row stays.
        m_account->route("DELETE", "profiles/" + Profile.toLatin1(), HttpResponse::json(200, ""));
        m_controller->removeProfile(Profile);
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->statusText(), QStringLiteral("处理服务返回异常，请刷新原任务"), WorkerWaitMs);
        // A 200 status alone doesn't count as success, so the table must still be listed.
        QCOMPARE(m_controller->profiles().size(), 1);
        QVERIFY(m_account->cloudRequests("DELETE", "profiles/" + Profile.toLatin1()).first().body.isEmpty());

        m_account->route("DELETE", "profiles/" + Profile.toLatin1(), jsonReply({}));
        // Set before the removal, so a refresh that follows it can't bring the table back.
        m_account->route("GET", "profiles", jsonReply({ { "profiles", QJsonArray() } }));
        m_controller->removeProfile(Profile);
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->statusText(), QStringLiteral("校正表已删除"), WorkerWaitMs);
        QVERIFY(m_controller->profiles().isEmpty());

        // Signed out, the change is refused at once, with no request to wait for.
        QVERIFY(m_account->signOut());
        m_controller->remarkProfile(Profile, "x");
        QCOMPARE(m_controller->statusText(), QStringLiteral("网络中断，请重新连接后重试"));
    }

    void fileStatesMarkTheNewestJobOfEachImage()
    {
        const QString path = image("mark.png");
        QVERIFY(m_controller->submitBatch({ path }, "separation", {}));
        QVERIFY(m_controller->submitBatch({ image("other.png") }, "colors-apply", {}));
        m_serverJobs = { jobRecord(ServerJob, "completed") };
        refreshNow();
        // True asks for separations and false for the other action. The server's completed job has
        // no local image behind it, so each map holds one entry.
        const QHash<QString, QString> separation = m_controller->fileStates(true);
        QCOMPARE(separation.size(), 1);
        // The submission moves on in the background, so either early state is right.
        QVERIFY(separation.value(pathKey(path)) == QLatin1String("checking")
                || separation.value(pathKey(path)) == QLatin1String("submitting"));
        QCOMPARE(m_controller->fileStates(false).size(), 1);
        QVERIFY(!m_controller->fileStates(false).contains(pathKey(path)));
    }

private:
    // Creates the file on first use and returns the same path afterwards. An existing file is left
    // as it is, so naming "1.png" twice means the same unchanged input. The name is part of the
    // content, so different names also differ in their bytes.
    QString image(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.write(QByteArray(2048, 'i') + name.toUtf8());
        return path;
    }

    // One full cycle now, however the timer stands.
    void refreshNow()
    {
        // A cycle already running is waited out first, or its requests could be mistaken for those
        // of the new one.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
        const qsizetype before = m_account->cloudRequests("GET", "profiles").size();
        m_controller->refresh();
        // Waiting for a new "profiles" request proves that the cycle has really begun. Checking
        // only for idleness could succeed before it starts.
        QTRY_VERIFY_WITH_TIMEOUT(m_account->cloudRequests("GET", "profiles").size() > before, WorkerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isRefreshing(), WorkerWaitMs);
    }

    std::unique_ptr<ScriptedAccount> m_account;
    std::unique_ptr<Controller> m_controller;
    // Shared by all tests of the class and not renewed in init(), so images made by one test are
    // still there for the next.
    QTemporaryDir m_dir;
    QJsonArray m_serverJobs;
    int m_creates = 0;
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerOperations)
#include "tst_controller_operations.moc"
