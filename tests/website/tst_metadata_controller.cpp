// Original-site links and the metadata pass through the real session and gateway against a scripted service: the
// link rules, the answers from the row, the cache and the service with their texts, closed anchors, the reply
// table of the metadata pass, and pending work after a 401, a sign-out and a reset.
#include "website/metadata_controller.h"

#include "scripted_account.h"
#include "scripted_replies.h"
#include "support/test_main.h"
#include "support/url_catcher.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using namespace zoravi::website;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::jsonReply;
using zoravi::test::SearchId;
using zoravi::test::ScriptedAccount;
using zoravi::test::UrlCatcher;

namespace {

// Sixty-four characters, the length the controller takes for a ref; ignoredClicks() cuts it to 63
// to get a malformed one. The path below repeats the same 64 letters.
const QString SourceRef = QString(64, QLatin1Char('a'));
// Spells out the search id and the ref by hand, so it has to stay in step with SearchId and
// SourceRef. Otherwise the scripted route is not hit, and the checks for zero requests would pass
// without proving anything.
const QByteArray SourcePath = "/api/material-library/searches/0123456789abcdef0123456789abcdef/sources/"
                              + QByteArray(64, 'a');
const QByteArray StatusPath = "/api/material-library/metadata/status";

// These texts are compared for full equality with what the controller emits, so a change of
// wording there has to be repeated here.
const QString Opened = QStringLiteral("已打开原网站");
const QString Reading = QStringLiteral("正在读取原文件备注…");
const QString NotRead = QStringLiteral("原文件备注尚未读取，请稍后重试");
const QString Unreadable = QStringLiteral("原文件属性暂时无法读取");
const QString NoLink = QStringLiteral("原文件备注中没有可用的原站链接");

// The default url is a null string, which leaves "source_url" out of the row altogether. An empty
// but non-null string would insert the key with an empty value, a different case from a row that
// has no link yet.
QJsonObject metadataRow(const QString& status = QStringLiteral("pending"), const QString& url = {})
{
    QJsonObject object { { "ref", SourceRef }, { "library_name", "花瓣网" }, { "metadata_status", status } };
    if (!url.isNull())
        object.insert("source_url", url);
    return object;
}

}  // namespace

// Each test function, and each data row, gets its own account, scripted service and controller
// from init(). Message lists, request counts and kept replies therefore start from nothing and can
// be compared as exact totals.
class TestMetadataController : public QObject {
    Q_OBJECT

private slots:
    // Signs in before the controller is built on the session. If signing in fails, init() returns
    // there and Qt Test does not run the test function, which would otherwise use a null
    // controller.
    void init()
    {
        m_account = std::make_unique<ScriptedAccount>();
        QVERIFY(m_account->signIn());
        // One catcher for each scheme: an opened http link does not show up in m_https->urls,
        // where the tests below look for their https links.
        m_http = std::make_unique<UrlCatcher>(QStringLiteral("http"));
        m_https = std::make_unique<UrlCatcher>(QStringLiteral("https"));
        m_controller = std::make_unique<MetadataController>(m_account->session());
        // The spy has to be connected before the first click, because some answers are emitted
        // inside openSource() itself.
        m_messages = std::make_unique<QSignalSpy>(m_controller.get(), &MetadataController::message);
        m_anchor = std::make_unique<QWidget>();
    }

    // The spy goes before the controller it watches, and the controller before the account whose
    // session it was given.
    void cleanup()
    {
        m_messages.reset();
        m_controller.reset();
        m_anchor.reset();
        m_http.reset();
        m_https.reset();
        m_account.reset();
    }

    // Each refused link breaks one rule on its own, with an otherwise acceptable library name, so
    // a failing row points at the rule. The last two rows turn this round: a good link under a
    // library name that gets none.
    void originalSiteLinks_data()
    {
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("https") << "花瓣网" << "https://huaban.example/pins/1?x=1" << true;
        QTest::newRow("http") << "站酷" << "http://zcool.example/work/2" << true;
        QTest::newRow("ftp") << "花瓣网" << "ftp://files.example/a" << false;
        QTest::newRow("javascript") << "花瓣网" << "javascript:alert(1)" << false;
        QTest::newRow("user information") << "花瓣网" << "https://user:pw@huaban.example/" << false;
        QTest::newRow("no host") << "花瓣网" << "https:///path" << false;
        QTest::newRow("tab") << "花瓣网" << "https://huaban.example/a\tb" << false;
        // The prefix has 23 characters, so this link is 8215 long. The row shows that such a
        // length is refused, not where the limit lies.
        QTest::newRow("too long") << "花瓣网" << "https://huaban.example/" + QString(8192, QLatin1Char('a')) << false;
        // QUrl's tolerant mode would turn the blank into %20 and accept the link; strict parsing
        // rejects it.
        QTest::newRow("not strict") << "花瓣网" << "https://huaban.example/a b" << false;
        // The link itself is plain https, so the refusal has to come from the name, here in lower
        // case and padded with blanks.
        QTest::newRow("website without links") << " patternbank " << "https://patternbank.example/1" << false;
        QTest::newRow("website without links, alias") << "小红书" << "https://xhs.example/1" << false;
    }

    void originalSiteLinks()
    {
        QFETCH(QString, website);
        QFETCH(QString, url);
        QFETCH(bool, usable);
        QJsonObject object { { "library_name", website }, { "source_url", url } };
        // A refused link comes back as an empty QUrl, hence the comparison of emptiness with the
        // opposite of usable.
        QCOMPARE(originalSiteUrl(object).isEmpty(), !usable);
        if (usable)
            QCOMPARE(originalSiteUrl(object), QUrl(url));
    }

    // Rows that already hold enough to answer: a usable link, or a final status.
    void rowsAnswerWithoutARequest_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("opened");
        // The link wins over the status: a row still marked pending opens at once if it carries a
        // usable link.
        QTest::newRow("link while pending") << metadataRow("pending", "https://huaban.example/1") << Opened << 1;
        QTest::newRow("empty") << metadataRow("empty") << NoLink << 0;
        QTest::newRow("unreadable") << metadataRow("unreadable") << Unreadable << 0;
        // An unusable link counts as none, so the status decides and the text is the same as for
        // the empty row without a link.
        QTest::newRow("empty with a bad link") << metadataRow("empty", "ftp://x.example/") << NoLink << 0;
    }

    void rowsAnswerWithoutARequest()
    {
        QFETCH(QJsonObject, object);
        QFETCH(QString, text);
        QFETCH(int, opened);
        m_controller->openSource(SearchId, object, m_anchor.get());
        // Compared without waiting, so the answer has to come from within openSource(). A single
        // message also means that Reading was not announced, as it is when the service is asked.
        QCOMPARE(messages(), QStringList { text });
        QCOMPARE(m_https->urls.size(), opened);
        QCOMPARE(m_account->requestCount(SourcePath), 0);
    }

    void ignoredClicks()
    {
        // Malformed ids and websites without links send nothing and say nothing.
        m_controller->openSource(SearchId.toUpper(), metadataRow(), m_anchor.get());
        // One character short of a full ref.
        m_controller->openSource(SearchId, QJsonObject { { "ref", SourceRef.left(63) } }, m_anchor.get());
        // The ref is well formed here; the library name alone makes the controller ignore the
        // click.
        m_controller->openSource(SearchId, QJsonObject { { "ref", SourceRef }, { "library_name", "Alamy" } }, m_anchor.get());
        // Gives a wrongly sent request time to reach the scripted service. Without the pause the
        // count below would be zero in either case.
        QTest::qWait(100);
        QCOMPARE(messages(), QStringList());
        QCOMPARE(m_account->requestCount(SourcePath), 0);
    }

    // Follows one result through three clicks: a provisional answer, a final one, and a repeat
    // that needs no request. The row passed in stays pending and without a link throughout, so
    // what changes comes from the replies.
    void theServiceIsAskedAndFinalAnswersAreKept()
    {
        // Handed out in order and used up by the handler, which holds the list by reference. There
        // is nothing left for a third request, so the third click below must be answered without
        // one.
        QList<HttpResponse> answers { jsonReply({ { "metadata_status", "pending" } }),
                                      jsonReply({ { "metadata_status", "ready" }, { "source_url", "https://huaban.example/9" } }) };
        m_account->server().route("POST", SourcePath, [&answers](const HttpRequest&) { return answers.takeFirst(); });

        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QTRY_COMPARE(messages(), (QStringList { Reading, NotRead }));
        const HttpRequest sent = m_account->server().requestsTo(SourcePath).first();
        QCOMPARE(sent.method, QByteArray("POST"));
        // The request names its result in the path alone; the body is an empty JSON object.
        QCOMPARE(sent.body, QByteArray("{}"));

        // "pending" is not kept: the next click asks again; the final answer opens the link and is kept.
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QTRY_COMPARE(messages(), (QStringList { Reading, NotRead, Reading, Opened }));
        QCOMPARE(m_https->urls, QList<QUrl> { QUrl("https://huaban.example/9") });
        // The row still has no link, so Opened can only come from the kept reply. It is compared
        // at once and without another Reading before it.
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QCOMPARE(messages(), (QStringList { Reading, NotRead, Reading, Opened, Opened }));
        QCOMPARE(m_account->requestCount(SourcePath), 2);
        // Two replies arrived but one is kept: the ready one.
        QCOMPARE(m_controller->cachedReplyCount(), 1);
    }

    void oneRequestPerResultAtATime()
    {
        HttpResponse held = jsonReply({ { "metadata_status", "empty" } });
        // The service receives the request but keeps its answer back until releaseHeld(), which
        // leaves the result pending for as long as the test needs.
        held.hold = true;
        m_account->server().route("POST", SourcePath, held);
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        // The log covers all paths and may already contain requests from signing in, so the wait
        // is for one more than it has now.
        QVERIFY(m_account->server().waitForRequests(m_account->server().requests().size() + 1));
        // A second click on the same result while the first is unanswered is dropped without a
        // message: the final list has one Reading and one answer.
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QTest::qWait(100);
        QCOMPARE(m_account->requestCount(SourcePath), 1);
        QVERIFY(m_controller->isPending(SearchId, SourceRef));
        m_account->server().releaseHeld();
        QTRY_COMPARE(messages(), (QStringList { Reading, NoLink }));
        QVERIFY(!m_controller->isPending(SearchId, SourceRef));
    }

    void aClosedAnchorOrNoneGetsNoAnswer()
    {
        HttpResponse held = jsonReply({ { "metadata_status", "ready" }, { "source_url", "https://huaban.example/3" } });
        held.hold = true;
        m_account->server().route("POST", SourcePath, held);
        // A widget of its own instead of m_anchor, so that it can be destroyed while the request
        // is under way.
        auto dialog = std::make_unique<QWidget>();
        m_controller->openSource(SearchId, metadataRow(), dialog.get());
        QTRY_COMPARE(m_account->server().heldCount(), 1);
        // The anchor has to be gone before the reply is released; the controller then finishes the
        // request without using it, showing no text and opening no link.
        dialog.reset();
        m_account->server().releaseHeld();
        QTRY_VERIFY(!m_controller->isPending(SearchId, SourceRef));
        QCOMPARE(messages(), QStringList { Reading });
        QVERIFY(m_https->urls.isEmpty());

        // The answer was kept all the same: the next click opens it at once.
        m_controller->openSource(SearchId, metadataRow(), nullptr);
        // This click passed no anchor at all, yet the kept link opens. Only an anchor that existed
        // and was destroyed silences the answer.
        QCOMPARE(messages(), (QStringList { Reading, Opened }));
        QCOMPARE(m_https->urls.size(), 1);
    }

    // Covers both sources of an error text: the service's own "detail" where there is one, and
    // otherwise a text of the application, with the status code for an HTTP error or a fixed
    // sentence for a 200 whose body is not a JSON object.
    void failedAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("service error") << 500 << QByteArray(R"({"detail":"库暂不可用"})") << QStringLiteral("库暂不可用");
        QTest::newRow("not found") << 404 << QByteArray("{}") << QStringLiteral("网站服务暂时不可用（404），请稍后重试");
        QTest::newRow("not an object") << 200 << QByteArray("[1]") << QStringLiteral("原站属性响应无效");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringLiteral("原站属性响应无效");
    }

    void failedAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        m_account->server().route("POST", SourcePath, HttpResponse::json(status, body));
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QTRY_COMPARE(messages(), (QStringList { Reading, text }));
        QVERIFY(!m_controller->isPending(SearchId, SourceRef));
        // A failure is not kept as an answer, so a later click on the same result is free to ask
        // again.
        QCOMPARE(m_controller->cachedReplyCount(), 0);
    }

    void anAnswerWithheldBy401IsAskedForAgain()
    {
        int calls = 0;
        // The first call is refused with 401 and the following one answered. The counter is
        // captured by reference and read again after the wait.
        m_account->server().route("POST", SourcePath, [&calls](const HttpRequest&) {
            return ++calls == 1 ? HttpResponse::json(401, R"({"detail":"expired"})")
                                : jsonReply({ { "metadata_status", "ready" }, { "source_url", "https://huaban.example/4" } });
        });
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        // Reading appears once although two requests were sent: the repeat after the 401 belongs
        // to the same click and is not announced.
        QTRY_COMPARE(messages(), (QStringList { Reading, Opened }));
        QCOMPARE(calls, 2);
        QCOMPARE(m_https->urls.size(), 1);
    }

    void aServiceThatKeepsAnswering401EndsThePendingClick()
    {
        m_account->server().route("POST", SourcePath, HttpResponse::json(401, R"({"detail":"expired"})"));
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        // The limit catches a controller that would go on repeating the request for ever, or leave
        // the result pending after giving up.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isPending(SearchId, SourceRef), zoravi::test::HangGuardMs);
        // At least one repeat is required; the exact number is left open, and so is the text shown
        // at the end.
        QVERIFY(m_account->requestCount(SourcePath) >= 2);
        QVERIFY(m_https->urls.isEmpty());
    }

    void signOutAndResetDropEverything()
    {
        HttpResponse held = jsonReply({ { "metadata_status", "ready" }, { "source_url", "https://huaban.example/5" } });
        held.hold = true;
        m_account->server().route("POST", SourcePath, held);
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        // Waits until the service really holds the request. A reset before that point would not
        // test a reply that arrives late.
        QTRY_COMPARE(m_account->server().heldCount(), 1);
        m_controller->reset();
        QVERIFY(!m_controller->isPending(SearchId, SourceRef));
        m_account->server().releaseHeld();
        // Time for the late reply to come in. It must neither add a message nor be kept, which the
        // next two checks confirm.
        QTest::qWait(200);
        QCOMPARE(messages(), QStringList { Reading });
        QCOMPARE(m_controller->cachedReplyCount(), 0);

        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        // The first held reply was released above, so a count of one means that the second request
        // has arrived.
        QTRY_COMPARE(m_account->server().heldCount(), 1);
        // Signing out has to drop pending work by itself, without a call to reset(); the check
        // follows immediately.
        m_account->session().signOut();
        QVERIFY(!m_controller->isPending(SearchId, SourceRef));
        m_account->server().releaseHeld();
        QTest::qWait(200);
        QVERIFY(m_https->urls.isEmpty());
        m_controller->openSource(SearchId, metadataRow(), m_anchor.get());
        QCOMPARE(messages(), (QStringList { Reading, Reading }));  // signed out: nothing more
    }

    void theMetadataPassSummary()
    {
        // The operations below start only for this user id, so the scripted account has to sign in
        // with it by default. onlyTheAdministratorOperates() switches to 2 for the opposite case.
        QCOMPARE(metadataAdministratorId(), qint64(1));
        // Chosen for the formatting of numbers: 12.6 is rounded and shown as 13, giving 13/40, and
        // the text "x" in place of a number is shown as a dash.
        const QJsonObject library { { "name", "花瓣网" }, { "complete", false }, { "phase", "paused" },
                                    { "processed", 12.6 }, { "total", 40 }, { "with_url", 3 }, { "with_tags", 5 },
                                    { "empty", 7 }, { "errors", "x" } };
        // Three shapes of device: one with counts and a library of its own, one that failed and
        // shows just its message, and one with a phase but no counts, whose line ends after the
        // phase.
        const QJsonArray devices {
            QJsonObject { { "device_name", "studio" }, { "ok", true }, { "complete", true }, { "processed", 40 },
                          { "total", 40 }, { "errors", 0 }, { "libraries", QJsonArray { library } } },
            QJsonObject { { "device_name", "laptop" }, { "ok", false }, { "message", "离线" } },
            QJsonObject { { "device_name", "nas" }, { "ok", true }, { "phase", "paused" } },
        };
        m_account->server().route("GET", StatusPath, jsonReply({ { "devices", devices } }));
        m_controller->operate(QStringLiteral("status"));
        // Busy from the call onwards, before any reply, which is what lets the second call below
        // be turned away.
        QVERIFY(m_controller->isBusy());
        m_controller->operate(QStringLiteral("status"));  // one at a time
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(m_account->requestCount(StatusPath), 1);
        QCOMPARE(messages(), (QStringList {
                                 QStringLiteral("正在读取图库标记状态…"),
                                 QStringLiteral("studio：本轮已完成 · 40 / 40 · 错误 0\n"
                                                "花瓣网：已暂停 · 13/40 · 链接 3 · 标记 5 · 空 7 · 错误 —\n"
                                                "laptop：离线\n"
                                                "nas：已暂停"),
                             }));

        // The body is an array, not an object, and the operation still counts as accepted. The
        // reply is not read for progress; the text merely says that the work was requested.
        m_account->server().route("POST", "/api/material-library/metadata/index", HttpResponse::json(200, "[]"));
        m_controller->operate(QStringLiteral("index"));
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(messages().last(), QStringLiteral("已请求后台补全；启动不代表完成，可稍后查看进度。"));
        QCOMPARE(m_account->server().requestsTo("/api/material-library/metadata/index").first().body, QByteArray("{}"));

        m_account->server().route("POST", "/api/material-library/metadata/pause", HttpResponse::json(503, "{}"));
        m_controller->operate(QStringLiteral("pause"));
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(messages().last(), QStringLiteral("网站服务暂时不可用（503），请稍后重试"));

        // Takes the place of the earlier status route. A valid object without "devices" gives the
        // unavailable text, not an empty summary.
        m_account->server().route("GET", StatusPath, jsonReply({}));
        m_controller->operate(QStringLiteral("status"));
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(messages().last(), QStringLiteral("图库标记状态暂不可用"));

        // An unknown operation is not started, so the controller does not become busy.
        m_controller->operate(QStringLiteral("delete"));
        QVERIFY(!m_controller->isBusy());
    }

    void onlyTheAdministratorOperates()
    {
        // init() has already signed in with the default id, so the new id takes effect only
        // through a fresh sign-in.
        m_account->session().signOut();
        m_account->setUserId(2);
        QVERIFY(m_account->signIn());
        m_controller->operate(QStringLiteral("status"));
        QVERIFY(!m_controller->isBusy());
        QTest::qWait(100);
        QCOMPARE(m_account->requestCount(StatusPath), 0);
    }

private:
    // Every message of this test so far.
    QStringList messages() const
    {
        QStringList texts;
        // The spy is itself a list of argument lists; as_const keeps the loop from detaching it.
        // The text is the signal's first argument.
        for (const QList<QVariant>& arguments : std::as_const(*m_messages))
            texts << arguments.first().toString();
        return texts;
    }

    // The controller is declared after the account and so is destroyed before it, even if
    // cleanup() has not run.
    std::unique_ptr<ScriptedAccount> m_account;
    std::unique_ptr<UrlCatcher> m_http;
    std::unique_ptr<UrlCatcher> m_https;
    std::unique_ptr<MetadataController> m_controller;
    std::unique_ptr<QSignalSpy> m_messages;
    std::unique_ptr<QWidget> m_anchor;
};

ZORAVI_TEST_MAIN(TestMetadataController)
#include "tst_metadata_controller.moc"
