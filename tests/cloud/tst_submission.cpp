// The submission state machine driven by a recording requester (the controller's request function is a plain
// callable by design) and its real file worker on real files: registration outcomes, the same request id on every
// repeat, interrupt and resume, cancel refusals, stale replies, merging with the service's list and the row shown.
#include "cloud/submission.h"
#include "cloud_fixtures.h"

#include "support/loopback_http_server.h"
#include "support/test_main.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::cloud;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;

namespace {

using zoravi::test::WorkerWaitMs;

// The broken ids in the registration rows are derived from this one by changing case, cutting a
// character or adding line breaks, so it has to stay 32 lower-case hexadecimal digits itself.
const QString SubmittedJobId = QString(32, QLatin1Char('e'));

// One captured call, held by value, so that a test can answer it long after the submission made
// it, or answer it twice or not at all.
struct SentRequest {
    QByteArray method;
    QString path;
    QJsonObject body;
    // Takes the JSON answer and an error text. The tests pass a null QString with accepted answers
    // and a service message with failures.
    ReplyFunction reply;
};

// Records every request; the test answers them by hand, in any order, as often as it likes.
struct Recorder {
    QList<SentRequest> sent;
    // The callable captures this, so the recorder must outlive every submission made with it and
    // keep its address. init() assigns into the existing member, which keeps that address.
    Requester requester()
    {
        // Nothing is answered here, so the submission stays in its requesting state until the test
        // calls the stored reply.
        return [this](const QByteArray& method, const QString& path, const QJsonObject& body, ReplyFunction reply) {
            sent.append({ method, path, body, std::move(reply) });
        };
    }
};

// Only the HTTP status travels in the body; the error text is the reply's second argument.
QJsonObject failure(int status)
{
    return { { "_http_status", status } };
}

// Calls with the same state give equal objects, which lets tests compare a whole record against a
// fresh serverJob() once the service's record has taken over.
QJsonObject serverJob(const QString& state)
{
    return { { "id", SubmittedJobId }, { "state", state }, { "action", "separation" }, { "created", 1700000000 },
             { "progress", 40 }, { "outputs", QJsonArray() } };
}

}  // namespace

class TestSubmission : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and before each data row, so request indexes and
    // the notification count start from zero every time.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath("print.tif");
        QFile file(m_image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The size returns in the registration facts and as the byte count the upload test waits
        // for; changing it means changing the 5000 in both places.
        file.write(QByteArray(5000, 'x'));
        m_recorder = Recorder();
        m_notified = 0;
    }

    void registrationIsSentWithTheFileFacts()
    {
        auto submission = make({ { "label", "A1" } });
        registered(*submission);
        // A reference into the recorder's list, usable because no further request is appended
        // while this test reads it.
        const SentRequest& create = m_recorder.sent.first();
        QCOMPARE(create.method, QByteArray("POST"));
        QCOMPARE(create.path, QStringLiteral("jobs"));
        QCOMPARE(create.body.value("request_id").toString(), submission->requestId());
        QVERIFY(QRegularExpression("^[a-f0-9]{32}$").match(submission->requestId()).hasMatch());
        QCOMPARE(create.body.value("action").toString(), QStringLiteral("separation"));
        // The parameters go out as the caller gave them, separate from the file facts under
        // "input".
        QCOMPARE(create.body.value("params").toObject(), QJsonObject({ { "label", "A1" } }));
        const QJsonObject input = create.body.value("input").toObject();
        QCOMPARE(input.value("name").toString(), QStringLiteral("print.tif"));
        QCOMPARE(input.value("size").toInteger(), 5000);
        QCOMPARE(input.value("sha256").toString().size(), 64);
        // The accepted registration only parks the submission; the upload ticket is requested by
        // the next advance().
        QCOMPARE(submission->state(), QStringLiteral("waiting"));
        QCOMPARE(submission->message(), QStringLiteral("任务已登记，等待上传"));
        QCOMPARE(submission->jobId(), SubmittedJobId);
    }

    void registrationReplyWithoutAValidIdPausesAndRepeatsTheSameRequestId_data()
    {
        // Each row is a reply without an error text whose id still cannot be used. The service may
        // have created the job, so the submission has to pause and not fail.
        QTest::addColumn<QJsonObject>("reply");
        QTest::newRow("upper-case") << QJsonObject { { "id", SubmittedJobId.toUpper() } };
        QTest::newRow("short") << QJsonObject { { "id", SubmittedJobId.left(31) } };
        // In the usual regular expression syntax a dollar sign also matches before a final line
        // feed, so a plain anchored pattern would accept this id.
        QTest::newRow("line feed after") << QJsonObject { { "id", SubmittedJobId + "\n" } };
        QTest::newRow("CR LF after") << QJsonObject { { "id", SubmittedJobId + "\r\n" } };
        QTest::newRow("missing") << QJsonObject { { "state", "uploading" } };
        // A JSON number is not converted by toString(), which yields an empty string for it.
        QTest::newRow("number") << QJsonObject { { "id", 7 } };
    }

    void registrationReplyWithoutAValidIdPausesAndRepeatsTheSameRequestId()
    {
        QFETCH(QJsonObject, reply);
        auto submission = make();
        inspected(*submission);
        m_recorder.sent.last().reply(reply, QString());
        QCOMPARE(submission->state(), QStringLiteral("paused"));
        QCOMPARE(submission->pendingStep(), QStringLiteral("create"));
        QCOMPARE(submission->message(), QStringLiteral("提交结果待核对，请继续原任务"));
        QCOMPARE(submission->record().value("state").toString(), QStringLiteral("paused"));

        // resume() only selects the step to repeat; the request itself goes out with the next
        // advance().
        submission->resume();
        QCOMPARE(submission->state(), QStringLiteral("retry-create"));
        QVERIFY(submission->isRunnable());
        submission->advance();
        QCOMPARE(m_recorder.sent.size(), 2);
        QCOMPARE(m_recorder.sent.at(1).path, QStringLiteral("jobs"));
        // The whole body is compared, not just the request id: the repeat reuses the known file
        // facts. It is also sent inside advance(), with no second inspection to wait for.
        QCOMPARE(m_recorder.sent.at(1).body, m_recorder.sent.at(0).body);
    }

    void registrationFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        // An undecided outcome appends this advice to the service's text, while a final refusal
        // shows the text alone.
        const QString uncertain = QStringLiteral("忙；请继续原任务核对，勿重复提交");
        // These answers settle that the registration was refused, so the submission closes as
        // failed.
        for (int status : { 400, 403, 413, 422, 429 })
            QTest::addRow("%d final", status) << status << "failed" << "忙";
        // After these the job may or may not exist on the service, so the submission stays open
        // and can be continued with the same request id.
        for (int status : { 409, 500, 401, 0 })
            QTest::addRow("%d uncertain", status) << status << "paused" << uncertain;
    }

    void registrationFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, state);
        QFETCH(QString, message);
        auto submission = make();
        inspected(*submission);
        m_recorder.sent.last().reply(failure(status), QStringLiteral("忙"));
        QCOMPARE(submission->state(), state);
        QCOMPARE(submission->message(), message);
        QCOMPARE(submission->isOpen(), state != QLatin1String("failed"));
    }

    void cancelIsRefusedWhileTheServiceMayHoldAnUnknownJob()
    {
        auto submission = make();
        inspected(*submission);
        // With the registration unanswered there is no job id to cancel, and dropping the
        // submission could leave an unknown job behind. The refusal must leave the state as it
        // was.
        QVERIFY(!submission->cancel());
        QCOMPARE(submission->state(), QStringLiteral("create"));

        // A 503 does not tell whether the job was created, so pausing does not make cancelling
        // possible either.
        m_recorder.sent.last().reply(failure(503), QStringLiteral("忙"));
        QCOMPARE(submission->state(), QStringLiteral("paused"));
        QVERIFY(!submission->cancel());
        QCOMPARE(submission->state(), QStringLiteral("paused"));

        submission->resume();
        submission->advance();
        // The 413 on the repeat is a definite refusal. No job can be left over, so cancel() now
        // succeeds, even from the failed state.
        m_recorder.sent.last().reply(failure(413), QStringLiteral("太大"));
        QCOMPARE(submission->state(), QStringLiteral("failed"));
        QVERIFY(submission->cancel());
        QCOMPARE(submission->state(), QStringLiteral("cancelled"));
        QCOMPARE(submission->message(), QStringLiteral("已请求取消"));
    }

    void repliesAfterCancelOrInterruptChangeNothing()
    {
        auto submission = make();
        registered(*submission);
        submission->advance();
        QCOMPARE(submission->state(), QStringLiteral("ticket"));
        QVERIFY(submission->cancel());
        // Counted after cancel(), so that only the late reply could still change the number.
        const int notified = m_notified;
        // The reply carries an upload address; acting on it would take a cancelled submission on
        // towards its upload.
        m_recorder.sent.last().reply(QJsonObject { { "url", "http://127.0.0.1:1/v1/files/x" } }, QString());
        QCOMPARE(submission->state(), QStringLiteral("cancelled"));
        QCOMPARE(m_notified, notified);

        // Both submissions share the recorder, so from here the last request sent belongs to the
        // second one.
        auto second = make();
        registered(*second);
        second->advance();
        second->interrupt();
        QCOMPARE(second->state(), QStringLiteral("paused"));
        // An interrupted ticket request is remembered as the upload step, since a ticket is of use
        // only to the upload that follows it.
        QCOMPARE(second->pendingStep(), QStringLiteral("upload"));
        QCOMPARE(second->message(), QStringLiteral("连接暂时中断，联网后继续原任务"));
        // The late error must not replace the interruption message either, or the user would be
        // shown the failure of an abandoned request.
        m_recorder.sent.last().reply(QJsonObject(), QStringLiteral("迟到的错误"));
        QCOMPARE(second->state(), QStringLiteral("paused"));
        QCOMPARE(second->message(), QStringLiteral("连接暂时中断，联网后继续原任务"));

        // Resuming a ticket step asks for a new ticket.
        second->resumeIfInterrupted();
        QCOMPARE(second->state(), QStringLiteral("waiting"));
        second->advance();
        QCOMPARE(second->state(), QStringLiteral("ticket"));
        QCOMPARE(m_recorder.sent.last().path, QStringLiteral("jobs/%1/upload-ticket").arg(SubmittedJobId));
    }

    void interruptLeavesFileWorkAlone()
    {
        auto submission = make();
        submission->advance();
        QCOMPARE(submission->state(), QStringLiteral("inspect"));
        // interrupt() concerns the connection, and the inspection only reads a local file, so it
        // runs on and its result is used.
        submission->interrupt();
        QCOMPARE(submission->state(), QStringLiteral("inspect"));
        // The registration follows the inspection without another advance(); waiting here also
        // runs the event loop that brings the worker's result back.
        QTRY_COMPARE_WITH_TIMEOUT(submission->state(), QStringLiteral("create"), WorkerWaitMs);

        // The registration in flight is abandoned and repeated with the same request id.
        submission->interrupt();
        QCOMPARE(submission->pendingStep(), QStringLiteral("create"));
        // This flag separates a pause caused by interrupt() from one caused by a failed reply;
        // resumeIfInterrupted() depends on it.
        QVERIFY(submission->isInterrupted());
        submission->resumeIfInterrupted();
        QCOMPARE(submission->state(), QStringLiteral("retry-create"));
        // The row shown does not expose the internal retry step: it reads as locally queued again.
        QCOMPARE(submission->record().value("state").toString(), QStringLiteral("local-queued"));
        submission->advance();
        QCOMPARE(m_recorder.sent.size(), 2);
        QCOMPARE(m_recorder.sent.at(1).body.value("request_id"), m_recorder.sent.at(0).body.value("request_id"));
        // The first request's answer is valid and carries the right id, but that request was given
        // up. Only the reply to the repeat may move the submission on.
        m_recorder.sent.at(0).reply(serverJob("uploading"), QString());
        QCOMPARE(submission->state(), QStringLiteral("create"));
        m_recorder.sent.at(1).reply(serverJob("uploading"), QString());
        QCOMPARE(submission->state(), QStringLiteral("waiting"));
    }

    void resumeActsOnlyOnPausedAndIfInterruptedOnlyAfterInterrupt()
    {
        auto submission = make();
        // A submission that is not paused ignores resume(), so a new one stays queued.
        submission->resume();
        QCOMPARE(submission->state(), QStringLiteral("queued"));

        registered(*submission);
        submission->advance();
        m_recorder.sent.last().reply(failure(502), QStringLiteral("网关错误"));
        QCOMPARE(submission->state(), QStringLiteral("paused"));
        // This pause came from a 502 reply and not from interrupt(), so the automatic path leaves
        // it for the user to continue.
        submission->resumeIfInterrupted();
        QCOMPARE(submission->state(), QStringLiteral("paused"));
        submission->resume();
        QCOMPARE(submission->state(), QStringLiteral("waiting"));
        // The error text survives the resume and stays visible until a later step replaces it.
        QCOMPARE(submission->message(), QStringLiteral("网关错误"));
    }

    void uploadRunsAndConfirmationNeedsTheSameId()
    {
        LoopbackHttpServer files;
        QVERIFY(files.listen());
        qint64 held = 0;
        // Plays a resumable upload endpoint: each PATCH adds its body length to held, and each
        // response reports the total as the offset. With 3000-byte chunks the 5000-byte file
        // arrives as 3000 and then 2000.
        files.setHandler([&held](const zoravi::test::HttpRequest& request) {
            HttpResponse response = HttpResponse::json(200, {});
            if (request.method == "PATCH")
                held += request.body.size();
            response.headers.append({ QByteArray("Upload-Offset"), QByteArray::number(held) });
            // Completion is announced only on a HEAD request and only once all bytes are held.
            if (request.method == "HEAD" && held == 5000)
                response.headers.append({ QByteArray("Upload-Complete"), QByteArray("true") });
            return response;
        });
        auto submission = make();
        registered(*submission);
        // The ticket reply repeats the file facts exactly as they were registered.
        const QJsonObject input = m_recorder.sent.first().body.value("input").toObject();
        submission->advance();
        const QString url = files.baseUrl().toString() + "/v1/files/" + SubmittedJobId;
        m_recorder.sent.last().reply({ { "url", url }, { "ticket", QString(40, 'k') }, { "chunk_bytes", 3000 },
                                       { "input", input } },
                                     QString());
        QCOMPARE(submission->state(), QStringLiteral("upload"));
        QCOMPARE(submission->record().value("state").toString(), QStringLiteral("uploading"));
        QCOMPARE(submission->record().value("message").toString(), QStringLiteral("正在后台上传图片"));
        QVERIFY(submission->isBusy());
        // The worker's success sends the confirmation by itself; no advance() is needed between
        // upload and submit.
        QTRY_COMPARE_WITH_TIMEOUT(submission->state(), QStringLiteral("submit"), WorkerWaitMs);
        QCOMPARE(held, 5000);
        QCOMPARE(m_recorder.sent.last().path, QStringLiteral("jobs/%1/submit").arg(SubmittedJobId));

        QJsonObject other = serverJob("queued");
        // A well-formed id that belongs to another job. It must not count as confirmation,
        // although the reply has no error.
        other.insert("id", QString(32, 'f'));
        m_recorder.sent.last().reply(other, QString());
        QCOMPARE(submission->state(), QStringLiteral("paused"));
        QCOMPARE(submission->message(), QStringLiteral("上传确认待核对，请继续原任务"));
        submission->resume();
        // Only the confirmation is repeated; the file is not sent again.
        QCOMPARE(submission->state(), QStringLiteral("retry-submit"));
        submission->advance();
        m_recorder.sent.last().reply(serverJob("queued"), QString());
        QCOMPARE(submission->state(), QStringLiteral("done"));
        QVERIFY(!submission->isOpen());
        // From here on the service's record is shown unchanged, without local state or message
        // laid over it.
        QCOMPARE(submission->record(), serverJob("queued"));
    }

    void uploadFailurePausesAtTheUploadStep()
    {
        auto submission = make();
        registered(*submission);
        submission->advance();
        // The ticket points to a host other than the loopback server, and the submission reports
        // it as an invalid ticket.
        m_recorder.sent.last().reply({ { "url", "https://elsewhere.example/v1/files/" + SubmittedJobId },
                                       { "ticket", QString(40, 'k') }, { "chunk_bytes", 3000 },
                                       { "input", m_recorder.sent.first().body.value("input") } },
                                     QString());
        QTRY_COMPARE_WITH_TIMEOUT(submission->state(), QStringLiteral("paused"), WorkerWaitMs);
        // Resuming from this step goes back to waiting, and so to a new ticket.
        QCOMPARE(submission->pendingStep(), QStringLiteral("upload"));
        QCOMPARE(submission->message(), QStringLiteral("文件凭证无效，请刷新任务"));
    }

    void inspectionFailureFails()
    {
        // Built without make(), which always uses the existing image. No changedCallback is set,
        // so the run also has to work without one.
        auto submission = std::make_unique<Submission>(m_dir.filePath("missing.png"), "separation", QJsonObject(),
                                                       m_recorder.requester(), nullptr);
        submission->advance();
        // Nothing has reached the service yet, so there is no outcome to reconcile and the
        // submission fails outright.
        QTRY_COMPARE_WITH_TIMEOUT(submission->state(), QStringLiteral("failed"), WorkerWaitMs);
        QCOMPARE(submission->message(), QStringLiteral("图片无法读取或超过 1 GiB"));
        QVERIFY(m_recorder.sent.isEmpty());
    }

    void waitingForAnotherServerStateIsNotRunnable()
    {
        auto submission = make();
        // adopt() takes over a job the service already knows, skipping inspection and
        // registration. While that job is "creating" it cannot take the file yet, so there is no
        // step to run.
        submission->adopt(serverJob("creating"));
        QCOMPARE(submission->state(), QStringLiteral("waiting"));
        QVERIFY(!submission->isRunnable());
        submission->advance();
        QVERIFY(m_recorder.sent.isEmpty());
        QCOMPARE(submission->record().value("state").toString(), QStringLiteral("creating"));
    }

    void mergeRefreshesOrHandsOverToTheServer()
    {
        auto submission = make();
        submission->adopt(serverJob("uploading"));
        QJsonObject progressed = serverJob("uploading");
        progressed.insert("progress", 3);
        // The first entry is the lookup of a missing key and no job object, so it is skipped. Two
        // entries then carry the same id, and the first one decides: still uploading with progress
        // 3, not completed.
        submission->merge({ serverJob("queued").value("x"), progressed, serverJob("completed") });
        QCOMPARE(submission->state(), QStringLiteral("waiting"));
        QCOMPARE(submission->job().value("progress").toInt(), 3);

        // Once the service reports a state past the upload, the local submission ends and its
        // record gives way to the service's.
        submission->merge({ serverJob("completed") });
        QCOMPARE(submission->state(), QStringLiteral("done"));
        QCOMPARE(submission->record(), serverJob("completed"));

        // A running upload is not taken over.
        auto uploading = make();
        registered(*uploading);
        uploading->advance();
        // The first recorded request is this submission's registration, because the adopted one
        // above sent none.
        m_recorder.sent.last().reply({ { "url", "http://127.0.0.1:1/v1/files/" + SubmittedJobId },
                                       { "ticket", QString(40, 'k') }, { "chunk_bytes", 3000 },
                                       { "input", m_recorder.sent.first().body.value("input") } },
                                     QString());
        QCOMPARE(uploading->state(), QStringLiteral("upload"));
        uploading->merge({ serverJob("completed") });
        QCOMPARE(uploading->state(), QStringLiteral("upload"));
        // No file job may outlive the test: a pool job still running after the application object is gone hangs
        // the exit.
        QTRY_COMPARE_WITH_TIMEOUT(uploading->state(), QStringLiteral("paused"), WorkerWaitMs);
    }

    void recordBeforeRegistration()
    {
        auto submission = make({ { "label", "样品" } });
        const QJsonObject record = submission->record();
        // Until the service assigns an id, the request id stands in as the record's id.
        QCOMPARE(record.value("id").toString(), submission->requestId());
        QCOMPARE(record.value("name").toString(), QStringLiteral("print.tif"));
        QCOMPARE(record.value("label").toString(), QStringLiteral("样品"));
        // The default of -1 tells a missing or non-numeric progress from a real 0.
        QCOMPARE(record.value("progress").toInt(-1), 0);
        QCOMPARE(record.value("outputs").toArray(), QJsonArray());
        QCOMPARE(record.value("state").toString(), QStringLiteral("local-queued"));
        // The time is counted in seconds since 1970, like the service's "created"; the bound lies
        // in 2020, so an unset zero would fail.
        QVERIFY(record.value("created").toDouble() > 1.6e9);
        QVERIFY(!make()->record().contains("label"));
    }

private:
    // The callback is attached after construction, so m_notified counts changes from then on. It
    // captures the test object, which outlives the submissions its tests hold.
    std::unique_ptr<Submission> make(const QJsonObject& params = {})
    {
        auto submission =
            std::make_unique<Submission>(m_image, "separation", params, m_recorder.requester(), nullptr);
        submission->changedCallback = [this] { ++m_notified; };
        return submission;
    }

    // Runs the real inspection; the registration is then in flight.
    void inspected(Submission& submission)
    {
        // Counted relative to earlier requests, so the helper also works for a second submission
        // in the same test.
        const qsizetype before = m_recorder.sent.size();
        submission.advance();
        // The worker's result arrives through the event loop, which has not run since advance(),
        // so "checking" can be observed reliably here.
        QCOMPARE(submission.record().value("state").toString(), QStringLiteral("checking"));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder.sent.size(), before + 1, WorkerWaitMs);
        QCOMPARE(submission.state(), QStringLiteral("create"));
        QCOMPARE(submission.record().value("state").toString(), QStringLiteral("submitting"));
    }

    void registered(Submission& submission)
    {
        inspected(submission);
        // "uploading" is the answer that makes a waiting submission runnable; with "creating" the
        // check below would fail.
        m_recorder.sent.last().reply(serverJob("uploading"), QString());
        QVERIFY(submission.isRunnable());
    }

    QTemporaryDir m_dir;
    QString m_image;
    Recorder m_recorder;
    int m_notified = 0;
};

ZORAVI_TEST_GUILESS_MAIN(TestSubmission)
#include "tst_submission.moc"
