// The search controller against a scripted loopback server through the real account session: the submission
// form, recovery of a lost submission, long polling with "after" and the revision, the reply status table, the
// poll pacing and back-off measured at the server (with short injected intervals), tag searches, stale answers
// after a reset, sign-out and change of user, and answers withheld by a 401 while the token is renewed.
#include "renewing_account.h"
#include "scripted_replies.h"
#include "support/test_main.h"
#include "website/search_controller.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi::website;
using zoravi::test::compactJson;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::RenewingAccount;
using zoravi::test::SearchId;

namespace {

const QByteArray SubmitPath = "/api/material-library/searches";
const QByteArray PollPath = "/api/material-library/searches/0123456789abcdef0123456789abcdef";
const QByteArray TagPath = "/api/material-library/tag-searches";
const QByteArray RecoveryPrefix = "/api/material-library/search-requests/";

constexpr int UnchangedMs = 500;
constexpr int NoRevisionMs = 1500;
constexpr int RetryStepMs = 300;
constexpr int RecoveryStepMs = 150;

SearchTimings shortTimings()
{
    SearchTimings timings;
    timings.poll = { 0, UnchangedMs, NoRevisionMs };
    timings.pollRetryStepMs = RetryStepMs;
    timings.recoveryStepMs = RecoveryStepMs;
    timings.tickMs = 20;
    return timings;
}

QString revision(char digit)
{
    return QString(64, QLatin1Char(digit));
}

QByteArray pngBytes()
{
    QImage image(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 5, (x + y) * 2));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QJsonObject foundRow(int n, const QString& website, const QString& kind = {})
{
    return { { "ref", QString::number(n).rightJustified(64, QLatin1Char('0')) },
             { "name", QStringLiteral("pattern-%1.jpg").arg(n) },
             { "library_name", website },
             { "match_type", kind } };
}

QJsonObject pollReply(const QString& status, const QString& rev, const QJsonArray& results, bool complete = false)
{
    QJsonObject reply { { "search_id", SearchId }, { "search_mode", "ultra" }, { "status", status },
                        { "complete", complete }, { "results", results } };
    if (!rev.isNull())
        reply.insert("revision", rev);
    return reply;
}

HttpResponse accepted(const QString& mode = QStringLiteral("ultra"))
{
    return HttpResponse::json(200, compactJson({ { "search_id", SearchId }, { "search_mode", mode } }));
}

}  // namespace

class TestSearchController : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_account = std::make_unique<RenewingAccount>();
        QVERIFY(m_account->signIn());
        m_controller = std::make_unique<SearchController>(m_account->session(), nullptr, shortTimings());
        m_controller->resetSearch();
        m_pollDelays.clear();
        m_replies.clear();
    }

    void cleanup()
    {
        m_controller.reset();
        m_account.reset();
    }

    void imageSearchSubmitsTheFormAndLongPollsToTheEnd()
    {
        server().route("POST", SubmitPath, accepted());
        m_replies = { pollReply("running", revision('a'), { foundRow(1, "昵图", "match") }),
                      pollReply("running", revision('b'), { foundRow(1, "昵图", "match"), foundRow(2, "Pinterest", "similar") }),
                      pollReply("completed", revision('c'),
                                { foundRow(1, "昵图", "match"), foundRow(2, "Pinterest", "similar"), foundRow(3, "站酷") }) };
        scriptPolls();
        QSignalSpy timing(m_controller.get(), &SearchController::timingChanged);

        const QByteArray bytes = pngBytes();
        m_controller->select({}, {}, bytes);
        QVERIFY(m_controller->isBusy());
        QCOMPARE(m_controller->message(), QStringLiteral("正在准备查询图片…"));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QVERIFY(!m_controller->isBusy());
        QVERIFY(m_controller->message().isEmpty());

        const HttpRequest submit = server().requestsTo(SubmitPath).first();
        QCOMPARE(submit.method, "POST");
        QCOMPARE(submit.parts.size(), 3);
        QCOMPARE(submit.parts[0].name, "file");
        QCOMPARE(submit.parts[0].filename, "query.img");
        QCOMPARE(submit.parts[0].headers.value("content-type"), "image/png");
        QCOMPARE(submit.parts[0].body, bytes);
        QCOMPARE(submit.parts[1].name, "search_mode");
        QCOMPARE(submit.parts[1].body, "ultra");
        QCOMPARE(submit.parts[2].name, "client_request_id");
        QVERIFY(isHexId(QString::fromLatin1(submit.parts[2].body), 32));

        const QList<HttpRequest> polls = server().requestsTo(PollPath);
        QCOMPARE(polls.size(), 3);
        QCOMPARE(polls[0].target, PollPath);
        QCOMPARE(polls[1].target, PollPath + "?after=" + revision('a').toLatin1() + "&wait=2");
        QCOMPARE(polls[2].target, PollPath + "?after=" + revision('b').toLatin1() + "&wait=2");
        for (const HttpRequest& poll : polls)
            QCOMPARE(poll.headers.value("x-material-fields"), "shared-v1");

        QCOMPARE(m_controller->searchId(), SearchId);
        QCOMPARE(m_controller->results().size(), 3);
        QCOMPARE(m_controller->revision(), revision('c'));
        QCOMPARE(m_controller->queryImage().size(), QSize(64, 48));
        const QList<Source> sources = m_controller->sources();
        QCOMPARE(sources[0], (Source { "website:昵图网", "昵图网", 1, 1, 0 }));
        QCOMPARE(sources[3], (Source { "website:站酷", "站酷", 1, 0, 0 }));
        QCOMPARE(sources[6], (Source { "website:Pinterest", "Pinterest", 1, 0, 1 }));
        QVERIFY(!timing.isEmpty());
        QVERIFY(m_controller->timing().text().startsWith(QStringLiteral("搜索耗时 ")));
        QVERIFY(QRegularExpression(QStringLiteral("^搜索耗时 \\d+\\.\\d\\d 秒$")).match(m_controller->timing().text()).hasMatch());

        m_controller->resetSearch();
        QVERIFY(m_controller->timing().text().isEmpty());
        QCOMPARE(m_controller->message(), QStringLiteral("选择或粘贴图片，即可搜索网站图库"));
    }

    void replyStatusDecidesWhetherPollingGoesOn_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("state");
        QTest::newRow("running") << "running" << false << true << "running";
        QTest::newRow("completed") << "completed" << false << false << "complete";
        QTest::newRow("failed") << "failed" << false << false << "partial";
        QTest::newRow("running but complete") << "running" << true << false << "partial";
        QTest::newRow("no status") << "" << false << false << "partial";
    }

    void replyStatusDecidesWhetherPollingGoesOn()
    {
        QFETCH(QString, status);
        QFETCH(bool, complete);
        QFETCH(bool, busy);
        QFETCH(QString, state);
        server().route("POST", SubmitPath, accepted());
        m_replies = { pollReply(status, revision('a'), { foundRow(1, "站酷") }, complete) };
        scriptPolls(/*holdAfterScript=*/true);
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->results().size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->isBusy(), busy);
        QCOMPARE(m_controller->state(), state);
        if (busy) {
            QTRY_COMPARE(server().requestsTo(PollPath).size(), 2);  // the next poll after the unchanged delay
        } else {
            QTest::qWait(UnchangedMs + 200);
            QCOMPARE(server().requestsTo(PollPath).size(), 1);
        }
    }

    void pollPacingFollowsTheRevision()
    {
        server().route("POST", SubmitPath, accepted());
        // changed, unchanged, no revision, then the end.
        m_replies = { pollReply("running", revision('a'), {}), pollReply("running", revision('b'), {}),
                      pollReply("running", revision('b'), {}), pollReply("running", QString(), {}),
                      pollReply("running", revision('A'), {}), pollReply("completed", revision('c'), {}) };
        scriptPolls();
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);

        // The wait the controller set before each poll after the first.
        QCOMPARE(m_pollDelays.size(), 6);
        QCOMPARE(m_pollDelays[1], 0);            // a -> b: at once
        QCOMPARE(m_pollDelays[2], 0);            // b new: at once
        QCOMPARE(m_pollDelays[3], UnchangedMs);  // b again
        QCOMPARE(m_pollDelays[4], NoRevisionMs); // none
        QCOMPARE(m_pollDelays[5], NoRevisionMs); // upper-case: none
        // Without a usable revision the next poll asks without "after".
        const QList<HttpRequest> polls = server().requestsTo(PollPath);
        QCOMPARE(polls[4].target, PollPath);
        QCOMPARE(polls[5].target, PollPath);
    }

    void failedPollsBackOffAndASuccessResetsTheCount()
    {
        server().route("POST", SubmitPath, accepted());
        m_replies = { pollReply("running", revision('a'), {}) };
        QList<HttpResponse> answers = { HttpResponse::json(503, R"({"detail":"busy"})"), HttpResponse::json(500, "oops"),
                                        HttpResponse::json(200, "not json"),
                                        HttpResponse::json(200, compactJson(pollReply("running", revision('b'), {}))),
                                        HttpResponse::json(503, "{}"), HttpResponse::json(503, "{}"),
                                        HttpResponse::json(503, "{}"), HttpResponse::json(503, "{}") };
        server().route("GET", PollPath, [this, answers](const HttpRequest&) mutable {
            m_pollDelays.append(m_controller->pollTimer().interval());
            if (m_pollDelays.size() == 1)
                return HttpResponse::json(200, compactJson(m_replies.first()));
            return answers.takeFirst();
        });
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_pollDelays.size(), 2, zoravi::test::HangGuardMs);
        QTRY_COMPARE(m_controller->message(), QStringLiteral("结果连接中断，正在重新读取搜索结果……"));
        QVERIFY(m_controller->isBusy());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QVERIFY(!m_controller->isBusy());
        QCOMPARE(m_pollDelays.size(), 9);
        QCOMPARE(m_controller->message(), QStringLiteral("网站服务暂时不可用（503），请稍后重试"));

        // The wait the controller set before each poll: one step more per failure in a row, none after a success
        // with a new revision.
        QCOMPARE(m_pollDelays.mid(2), QList<int>({ RetryStepMs, 2 * RetryStepMs, 3 * RetryStepMs, 0, RetryStepMs,
                                                   2 * RetryStepMs, 3 * RetryStepMs }));
        // Rows accepted before the failure stay.
        QCOMPARE(m_controller->revision(), revision('b'));
    }

    void goneSearchEndsAtOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
        QTest::newRow("410") << 410;
    }

    void goneSearchEndsAtOnce()
    {
        QFETCH(int, status);
        server().route("POST", SubmitPath, accepted());
        server().route("GET", PollPath, HttpResponse::json(status, R"({"detail":"搜索已过期"})"));
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->message(), QStringLiteral("搜索已过期"));
        QTest::qWait(RetryStepMs + 100);
        QCOMPARE(server().requestsTo(PollPath).size(), 1);
    }

    void lostSubmissionIsRecoveredThreeTimesThenGivenUp()
    {
        server().route("POST", SubmitPath, HttpResponse::dropped());
        QList<int> delays;  // the wait the controller set before each recovery after the first
        server().setHandler([&](const HttpRequest& request) {
            if (request.path.startsWith(RecoveryPrefix))
                delays.append(m_controller->recoveryDelay());
            return HttpResponse::json(404, R"({"detail":"not yet"})");
        });
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->message(), QStringLiteral("暂未能找回提交回执，任务可能已受理，请勿连续重复提交"));
        const QByteArray id = server().requestsTo(SubmitPath).first().parts[2].body;
        QCOMPARE(server().requests().last().target, RecoveryPrefix + id);
        QCOMPARE(delays, QList<int>({ 0, RecoveryStepMs, 2 * RecoveryStepMs }));
        QTest::qWait(3 * RecoveryStepMs);
        QCOMPARE(delays.size(), 3);
    }

    void submissionAnswersThatLeadToRecovery_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("200 without id") << 200 << QByteArray(R"({"search_mode":"ultra"})");
        QTest::newRow("200 upper-case id") << 200 << QByteArray(R"({"search_id":"0123456789ABCDEF0123456789ABCDEF"})");
        QTest::newRow("502") << 502 << QByteArray(R"({"detail":"gateway"})");
    }

    void submissionAnswersThatLeadToRecovery()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        server().route("POST", SubmitPath, HttpResponse::json(status, body));
        server().setHandler([](const HttpRequest& request) {
            if (request.path.startsWith(RecoveryPrefix))
                return accepted();
            return HttpResponse::json(404, "{}");
        });
        m_replies = { pollReply("completed", revision('a'), { foundRow(1, "站酷") }) };
        scriptPolls();
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(server().requestsTo(SubmitPath).size(), 1);
        QCOMPARE(m_controller->results().size(), 1);
    }

    void refusedSubmissionEndsWithTheServiceText()
    {
        server().route("POST", SubmitPath, HttpResponse::json(400, R"({"detail":"图片格式不支持"})"));
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->message(), QStringLiteral("图片格式不支持"));
        QTest::qWait(RecoveryStepMs);
        QCOMPARE(recoveryCount(), 0);
    }

    void repliesThatFailTheirChecks_data()
    {
        QTest::addColumn<QByteArray>("submission");
        QTest::addColumn<QByteArray>("poll");
        QTest::addColumn<QString>("message");
        const QByteArray good = compactJson({ { "search_id", SearchId }, { "search_mode", "ultra" } });
        QJsonObject otherMode = pollReply("completed", revision('a'), {});
        otherMode.insert("search_mode", "pro");
        QJsonObject otherSearch = pollReply("completed", revision('a'), {});
        otherSearch.insert("search_id", QString(32, QLatin1Char('f')));
        QJsonObject noResults = pollReply("completed", revision('a'), {});
        noResults.insert("results", QJsonObject());
        QTest::newRow("submission mode") << compactJson({ { "search_id", SearchId }, { "search_mode", "pro" } })
                                         << QByteArray() << "服务器未确认所选搜图模式，请检查更新；请勿连续重复提交";
        QTest::newRow("poll mode") << good << compactJson(otherMode) << "搜索模式回显不一致，请检查Zoravi更新";
        QTest::newRow("other search") << good << compactJson(otherSearch) << "搜索结果校验失败，请重新选图";
        QTest::newRow("results not an array") << good << compactJson(noResults) << "搜索结果校验失败，请重新选图";
    }

    void repliesThatFailTheirChecks()
    {
        QFETCH(QByteArray, submission);
        QFETCH(QByteArray, poll);
        QFETCH(QString, message);
        server().route("POST", SubmitPath, HttpResponse::json(200, submission));
        server().route("GET", PollPath, HttpResponse::json(200, poll));
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->message(), message);
        QVERIFY(!m_controller->isBusy());
        QVERIFY(m_controller->results().isEmpty());
    }

    void tagSearchSendsTheTrimmedQueryAndPolls()
    {
        server().route("POST", TagPath, HttpResponse::json(200, compactJson({ { "search_id", SearchId } })));
        QJsonObject reply = pollReply("completed", revision('a'), { foundRow(1, "站酷") });
        reply.remove("search_mode");
        reply.insert("search_kind", "tags");
        m_replies = { reply };
        scriptPolls();

        m_controller->searchTags(QStringLiteral("   \t "));
        m_controller->searchTags(QString(513, QLatin1Char('x')));
        QVERIFY(!m_controller->isBusy());
        m_controller->searchTags(QStringLiteral("  ") + QString(512, QChar(u'花')) + QStringLiteral(" "));
        QVERIFY(m_controller->isBusy());
        QCOMPARE(m_controller->state(), QStringLiteral("running"));
        QCOMPARE(m_controller->message(), QStringLiteral("正在搜索图片标记…"));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(server().requestsTo(TagPath).size(), 1);
        QCOMPARE(QJsonDocument::fromJson(server().requestsTo(TagPath).first().body).object(),
                 QJsonObject({ { "query", QString(512, QChar(u'花')) }, { "limit", 200 } }));
        QCOMPARE(m_controller->results().size(), 1);
    }

    void failedTagSearchEndsPartialWithoutRecovery()
    {
        server().route("POST", TagPath, HttpResponse::json(503, "{}"));
        m_controller->searchTags(QStringLiteral("牡丹"));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("partial"), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->message(), QStringLiteral("网站服务暂时不可用（503），请稍后重试"));
        QCOMPARE(recoveryCount(), 0);
    }

    void selectWhileBusyOrSignedOutChangesNothing()
    {
        server().route("POST", SubmitPath, [](const HttpRequest&) {
            HttpResponse response = accepted();
            response.hold = true;
            return response;
        });
        m_controller->select({}, {}, pngBytes());
        QVERIFY(server().waitForRequests(server().requests().size() + 1));
        m_controller->select({}, {}, pngBytes());
        m_controller->searchTags(QStringLiteral("牡丹"));
        QTest::qWait(100);
        QCOMPARE(server().requestsTo(SubmitPath).size(), 1);
        QCOMPARE(server().requestsTo(TagPath).size(), 0);

        m_account->session().signOut();
        QVERIFY(!m_controller->isBusy());
        m_controller->select({}, {}, pngBytes());
        QVERIFY(!m_controller->isBusy());
        QCOMPARE(m_controller->message(), QStringLiteral("请先登录后使用以图搜图"));
    }

    void unreadableQueryEndsIdleWithTheCopyError()
    {
        m_controller->select({}, {}, QByteArray("definitely not an image"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(m_controller->state(), QStringLiteral("idle"));
        QCOMPARE(m_controller->message(), QStringLiteral("无法读取查询图片，请换一张图片重试"));
        QCOMPARE(server().requestsTo(SubmitPath).size(), 0);
    }

    void answersOfAResetSearchAreDropped()
    {
        server().route("POST", SubmitPath, accepted());
        server().route("GET", PollPath, [](const HttpRequest&) {
            HttpResponse response = HttpResponse::json(200, compactJson(pollReply("completed", revision('a'), { foundRow(1, "站酷") })));
            response.hold = true;
            return response;
        });
        QSignalSpy changed(m_controller.get(), &SearchController::changed);
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount(), 1, zoravi::test::HangGuardMs);
        m_controller->resetSearch();
        changed.clear();
        server().releaseHeld();
        QTest::qWait(200);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(m_controller->state(), QStringLiteral("idle"));
        QVERIFY(m_controller->results().isEmpty());

        // A reset while the query copy is still being made drops the copy too.
        m_controller->select({}, {}, pngBytes());
        m_controller->resetSearch();
        QTest::qWait(200);
        QCOMPARE(server().requestsTo(SubmitPath).size(), 1);
        QVERIFY(!m_controller->isBusy());
    }

    void signingOutStopsPollingAndAnotherUserResets()
    {
        server().route("POST", SubmitPath, accepted());
        m_replies = { pollReply("running", revision('a'), { foundRow(1, "站酷") }) };
        scriptPolls(/*holdAfterScript=*/true);
        m_controller->setSearchMode(QStringLiteral("pro"));
        QCOMPARE(m_controller->mode(), QStringLiteral("ultra"));
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount(), 1, zoravi::test::HangGuardMs);
        QVERIFY(m_controller->isBusy());

        m_account->session().signOut();
        QVERIFY(!m_controller->isBusy());
        QCOMPARE(m_controller->state(), QStringLiteral("idle"));  // user 0: a new account state
        QVERIFY(!m_controller->pollTimer().isActive());
        server().releaseHeld();
        QTest::qWait(UnchangedMs + 100);
        QCOMPARE(server().requestsTo(PollPath).size(), 2);

        QVERIFY(m_account->signIn(8));
        QCOMPARE(m_controller->state(), QStringLiteral("idle"));
        QCOMPARE(m_controller->message(), QStringLiteral("选择或粘贴图片，即可搜索网站图库"));
        QCOMPARE(m_controller->mode(), QStringLiteral("ultra"));
    }

    void pollWithheldByA401IsAskedAgainAfterTheRenewal()
    {
        server().route("POST", SubmitPath, accepted());
        int polls = 0;
        server().route("GET", PollPath, [&](const HttpRequest&) {
            if (++polls == 1)
                return HttpResponse::json(401, R"({"detail":"expired"})");
            return HttpResponse::json(200, compactJson(pollReply("completed", revision('a'), { foundRow(1, "站酷") })));
        });
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(polls, 2);
        QCOMPARE(m_account->renewalCount(), 1);
    }

    // The service refused the upload before it looked at it: the same form goes out once more under the new
    // token, and no recovery read is needed.
    void uploadRefusedWithA401IsSentOnceMoreAfterTheRenewal()
    {
        int uploads = 0;
        server().route("POST", SubmitPath, [&](const HttpRequest&) {
            return ++uploads == 1 ? HttpResponse::json(401, R"({"detail":"expired"})") : accepted();
        });
        m_replies = { pollReply("completed", revision('a'), { foundRow(1, "站酷") }) };
        scriptPolls();
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(m_account->renewalCount(), 1);
        const QList<HttpRequest> sent = server().requestsTo(SubmitPath);
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent.at(1).headers.value("authorization") != sent.at(0).headers.value("authorization"));
        QCOMPARE(sent.at(1).body.size(), sent.at(0).body.size());
        QCOMPARE(recoveryCount(), 0);
    }

    // A renewal that is not caused by a 401 (the timer's, one after a download) leaves a waiting poll alone.
    void aRoutineRenewalSendsNothingAgain()
    {
        server().route("POST", SubmitPath, accepted());
        HttpResponse slow = HttpResponse::json(200, compactJson(pollReply("completed", revision('a'), {})));
        slow.hold = true;
        server().route("GET", PollPath, slow);
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(server().heldCount(), 1, zoravi::test::HangGuardMs);
        for (int renewal = 1; renewal <= 2; ++renewal) {
            m_account->session().refresh();
            QTRY_COMPARE(m_account->renewalCount(), renewal);
            QVERIFY(m_account->settled());
        }
        QTest::qWait(100);
        QCOMPARE(server().requestsTo(PollPath).size(), 1);
        server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(server().requestsTo(PollPath).size(), 1);
    }

    void tagSearchWithheldByA401IsSentAgainAfterTheRenewal()
    {
        int tags = 0;
        server().route("POST", TagPath, [&](const HttpRequest&) {
            if (++tags == 1)
                return HttpResponse::json(401, "{}");
            return HttpResponse::json(200, compactJson({ { "search_id", SearchId } }));
        });
        QJsonObject reply = pollReply("completed", revision('a'), {});
        reply.remove("search_mode");
        m_replies = { reply };
        scriptPolls();
        m_controller->searchTags(QStringLiteral("牡丹"));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(tags, 2);
    }

    void renewalThatFailsEndsTheSearch()
    {
        server().route("POST", SubmitPath, accepted());
        server().route("GET", PollPath, HttpResponse::json(401, "{}"));
        m_account->refuseRenewals(true);
        m_controller->select({}, {}, pngBytes());
        QTRY_VERIFY_WITH_TIMEOUT(!m_account->session().isSignedIn(), zoravi::test::HangGuardMs);
        QVERIFY(!m_controller->isBusy());
    }

    void pollSentWhileRenewingIsAskedAgain()
    {
        // A long poll that is answered 401 while a renewal already runs raises no renewal of its own; it goes out
        // again once the renewal ends.
        server().route("POST", SubmitPath, accepted());
        int polls = 0;
        server().route("GET", PollPath, [&](const HttpRequest&) {
            if (++polls == 1) {
                HttpResponse response = HttpResponse::json(401, "{}");
                response.delayMs = 150;
                return response;
            }
            return HttpResponse::json(200, compactJson(pollReply("completed", revision('a'), {})));
        });
        m_account->holdRenewals(true);
        m_controller->select({}, {}, pngBytes());
        QTRY_COMPARE_WITH_TIMEOUT(polls, 1, zoravi::test::HangGuardMs);
        m_account->session().refresh();
        QVERIFY(m_account->session().isBusy());
        QTest::qWait(400);
        QCOMPARE(polls, 1);
        QVERIFY(m_controller->isBusy());
        m_account->holdRenewals(false);
        server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), QStringLiteral("complete"), zoravi::test::HangGuardMs);
        QCOMPARE(polls, 2);
    }

private:
    zoravi::test::LoopbackHttpServer& server() { return m_account->server(); }

    qsizetype recoveryCount()
    {
        const QList<HttpRequest>& requests = server().requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const HttpRequest& r) { return r.path.startsWith(RecoveryPrefix); });
    }

    // Answers polls with m_replies in order, recording the wait set before each; once the script is used up the last
    // reply is repeated, or held for ever with holdAfterScript.
    void scriptPolls(bool holdAfterScript = false)
    {
        server().route("GET", PollPath, [this, holdAfterScript](const HttpRequest&) {
            m_pollDelays.append(m_controller->pollTimer().interval());
            const qsizetype index = m_pollDelays.size() - 1;
            HttpResponse response = HttpResponse::json(200, compactJson(m_replies.at(qMin(index, m_replies.size() - 1))));
            response.hold = holdAfterScript && index >= m_replies.size();
            return response;
        });
    }

    std::unique_ptr<RenewingAccount> m_account;
    std::unique_ptr<SearchController> m_controller;
    QList<int> m_pollDelays;  // the poll timer's interval as each poll arrived
    QList<QJsonObject> m_replies;
};

ZORAVI_TEST_MAIN(TestSearchController)
#include "tst_search_controller.moc"
