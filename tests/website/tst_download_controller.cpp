// The download controller through the real session and gateway against a scripted service: the request sequence,
// monitoring, the fall-back restart, cancel, requests withheld by a 401, user changes, and what ends up in the
// download folder (a cleaned, free name; never a work folder or a partial file).
#include "renewing_account.h"
#include "response_column.h"
#include "scripted_replies.h"
#include "support/test_main.h"
#include "website/download_controller.h"
#include "website/download_replies.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::website;
using test::HttpRequest;
using test::HttpResponse;
using test::jsonReply;
using test::octets;
using test::SearchId;

namespace {

// Drives DownloadController through a signed-in test account whose HTTP server answers from
// routes. init builds account, folder and controller anew and records changed signals in
// m_changes; scriptService then sets the routes of a download that succeeds, and a test replaces
// the route it wants to vary. A download runs as a POST for the grant, a POST that creates the
// session, then a GET of the file while the session's state is polled. Tests wait for a message or
// for isActive to turn false, then check requests and folder entries. Some route handlers read the
// last message, so their replies follow the controller's progress.
const QString FileRef = QString(64, u'a');
// The search part has to equal SearchId and the last part FileRef: start(SearchId, fileRow()) must
// arrive at exactly this route.
const QByteArray GrantPath = "/api/material-library/searches/0123456789abcdef0123456789abcdef/downloads/" + QByteArray(64, 'a');
const QByteArray CreatePath = "/api/original-downloads";
const QByteArray SessionId = "fedcba9876543210fedcba9876543210";
const QByteArray SessionPath = "/api/original-downloads/" + SessionId;
const QByteArray CancelPath = SessionPath + "/cancel";
// Two different tokens give the first and the second file URL distinct paths, so a test can count
// or script the requests to one without touching the other.
const QByteArray Token1 = QByteArray(43, 'x');
const QByteArray Token2 = QByteArray(43, 'y');
const QByteArray FilePath1 = SessionPath + "/file/" + Token1;
const QByteArray FilePath2 = SessionPath + "/file/" + Token2;
// 32 lower-case hex digits. The case matters: failedSteps sends the same id in upper case and
// expects the grant to be rejected.
const QString DownloadId = QStringLiteral("00112233445566778899aabbccddeeff");

// The result row that start() takes. The defaults describe a row that is accepted;
// ignoredStarts_data changes one property at a time to get rows that are not.
QJsonObject fileRow(const QString& ref = FileRef, const QString& name = QStringLiteral("a.tif"))
{
    return { { "ref", ref }, { "name", name }, { "can_download", true } };
}

// One changed signal, kept in the order of arrival so that tests can check the last message and
// the one before it.
struct Change {
    QString ref;
    bool pending;
    QString message;
};

}  // namespace

class TestDownloadController : public QObject {
    Q_OBJECT

private slots:
    // Runs before each data row as well, so no row sees the requests, routes or files of another.
    // The account must be signed in before the controller is built on its session.
    void init()
    {
        m_account = std::make_unique<test::RenewingAccount>();
        QVERIFY(m_account->signIn(7));
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        // The folder is named here but not created. entries() gives an empty list for a missing
        // folder too, so "nothing left behind" holds whether or not a download got as far as
        // creating it.
        m_saveFolder = m_folder->filePath(QStringLiteral("Zoravi下载"));
        DownloadOptions options;
        // Short polls keep the tests quick. The 1500 ms transfer limit lies far below the 60000 ms
        // pause of a stalled file, so fallbackRestart sees an interruption instead of waiting a
        // minute.
        options.pollIntervalMs = 40;
        options.transferTimeoutMs = 1500;
        m_controller = std::make_unique<DownloadController>(m_account->session(), nullptr,
                                                            std::function<QString(const QString&)>(),
                                                            m_account->server().baseUrl(), m_saveFolder, options);
        m_changes.clear();
        // This connection belongs to the controller built here. A test that replaces m_controller
        // gets no more entries in m_changes and has to listen for itself, as pollLimit does.
        connect(m_controller.get(), &DownloadController::changed, this,
                [this](const QString& ref, bool pending, const QString& message) {
                    m_changes.append({ ref, pending, message });
                });
        // The routes live on the account's server, which is new for this row, so they must be set
        // again each time.
        scriptService(QStringLiteral("a.tif"), octets(m_body));
    }

    void cleanup()
    {
        // The controller was built on the account's session and goes first; the other order would
        // leave it holding a session that is gone.
        m_controller.reset();
        m_account.reset();
    }

    // Each row pairs a raw name with the exact cleaned result. Forbidden characters become one
    // underscore each, device names get an underscore in front, and a name with nothing usable
    // left becomes a fixed default.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("forbidden characters") << QString("a<b>.tif") << QString("a_b_.tif");
        // After the z come six characters in a row that are replaced, the colon, quote, bar,
        // question mark, asterisk and tab, hence six underscores before ".png".
        QTest::newRow("separators and controls") << QStringLiteral("x/y\\z:\"|?*\t.png") << QString("x_y_z______.png");
        QTest::newRow("device name") << QString("COM1.txt") << QString("_COM1.txt");
        QTest::newRow("device name, lower case") << QString("con") << QString("_con");
        // Only the whole base name counts as a device name: "con" is changed, a word that merely
        // begins with it is not.
        QTest::newRow("longer word") << QString("CONSOLE") << QString("CONSOLE");
        QTest::newRow("trailing dots and spaces") << QString("a.tif. . ") << QString("a.tif");
        QTest::newRow("only dots and spaces") << QString(" . .. ") << QStringLiteral("原文件");
        QTest::newRow("empty") << QString("") << QStringLiteral("原文件");
        QTest::newRow("200 latin characters") << QString(199, u'n') + u'.' << QString(180, u'n');
        // 178 letters and "..xyz" make 183 characters. The cut at 180 leaves the two dots at the
        // end, and they must go as well, so trimming has to follow the cut; the result has 178
        // letters.
        QTest::newRow("cut before trailing dots") << QString(178, u'n') + QStringLiteral("..xyz") << QString(178, u'n');
        // 180 CJK characters are 540 UTF-8 bytes; NAME_MAX is 255 bytes with room for " (9999)".
        QTest::newRow("Chinese") << QString(200, QChar(0x82b1)) + QStringLiteral(".tif") << QString(82, QChar(0x82b1));
        // One such emoji takes two UTF-16 units and four UTF-8 bytes. The 61 that stay are 122
        // units, far below 180, and 244 bytes, so here the byte limit decides, and the cut falls
        // between whole pairs.
        const QString emoji = QStringLiteral("\U0001F338");
        QTest::newRow("no split surrogate pair") << emoji.repeated(100) << emoji.repeated(61);
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, cleaned);
        const QString result = cleanDownloadName(name);
        QCOMPARE(result, cleaned);
        // Checks the room for the number that may be added later: 82 Chinese characters are 246
        // bytes, and the 7 bytes of " (9999)" bring them to 253.
        QVERIFY((result + QStringLiteral(" (9999)")).toUtf8().size() <= 255);
    }

    // Number 0 stands for the unchanged name. Other numbers go before the last suffix, so
    // "archive.tar.gz" keeps just ".gz" behind the number, and a name without a suffix gets it at
    // the end.
    void numberedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first") << QString("a.tif") << 0 << QString("a.tif");
        QTest::newRow("second") << QString("a.tif") << 1 << QString("a (1).tif");
        QTest::newRow("double suffix") << QString("archive.tar.gz") << 1 << QString("archive.tar (1).gz");
        QTest::newRow("no suffix") << QString("name") << 3 << QString("name (3)");
    }

    void numberedNames()
    {
        QFETCH(QString, name);
        QFETCH(int, number);
        QFETCH(QString, expected);
        QCOMPARE(numberedDownloadName(name, number), expected);
    }

    // The whole sequence: grant, session, file into a hidden work folder, then the free name a (2).tif next to
    // the two files already there; the work folder is gone and the account is refreshed.
    void savesUnderAFreeName()
    {
        QVERIFY(QDir().mkpath(m_saveFolder));
        // These two occupy the names for numbers 0 and 1, which makes number 2 the first free one.
        for (const QString& taken : { QStringLiteral("a.tif"), QStringLiteral("a (1).tif") }) {
            QFile file(QDir(m_saveFolder).filePath(taken));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("earlier");
        }
        // Taken before the start, because the finished download itself brings about the renewal
        // that is waited for further down.
        const int renewals = m_account->renewalCount();
        m_controller->start(SearchId, fileRow());
        const QString target = QDir(m_saveFolder).filePath(QStringLiteral("a (2).tif"));
        QTRY_COMPARE_WITH_TIMEOUT(lastMessage(), QStringLiteral("已保存到：%1").arg(target), zoravi::test::HangGuardMs);
        QStringList messages;
        for (const Change& change : m_changes)
            messages.append(change.message);
        // The first three messages have a fixed order, one for each step: grant, session, file.
        // Percentages come after them and are checked separately.
        QCOMPARE(messages.mid(0, 3), (QStringList { "正在读取原文件信息…", "准备下载中…", "正在下载原文件…" }));
        // Which percentages appear depends on how the body arrives, so one of the three is enough.
        QVERIFY(messages.contains(QStringLiteral("正在下载 0%")) || messages.contains(QStringLiteral("正在下载 50%"))
                || messages.contains(QStringLiteral("正在下载 99%")));
        QVERIFY(!m_changes.last().pending);
        QCOMPARE(readAll(target), m_body);
        QCOMPARE(m_controller->savedPath(FileRef), target);
        QVERIFY(!m_controller->isActive(FileRef));
        // The space sorts before the dot, so the numbered names come first. The list includes
        // hidden entries, so a remaining work folder would make this fail.
        QCOMPARE(entries(), (QStringList { "a (1).tif", "a (2).tif", "a.tif" }));
        // The renewal needs a request of its own and may end after the saved message, so it is
        // waited for instead of compared at once.
        QTRY_VERIFY(m_account->renewalCount() > renewals);

        // The create request names the grant; no account token reaches the file.
        const QList<HttpRequest> creates = m_account->server().requestsTo(CreatePath);
        QCOMPARE(creates.size(), 1);
        // Compared byte for byte, so the order of the keys and the absence of spaces count too.
        QCOMPARE(creates.first().body, QByteArray(R"({"download_id":"00112233445566778899aabbccddeeff","kind":"material"})"));
        const QList<HttpRequest> files = m_account->server().requestsTo(FilePath1);
        QCOMPARE(files.size(), 1);
        QVERIFY(!files.first().headers.contains("authorization"));

        // A deleted file no longer counts, though the ref stays remembered.
        QVERIFY(QFile::remove(target));
        QCOMPARE(m_controller->savedPath(FileRef), QString());
    }

    // A Chinese name that the grant sends at full length still becomes a file.
    void longChineseNameFits()
    {
        // 204 characters in total. The cut counts from the front, so the suffix is lost along with
        // most of the name and 82 characters remain.
        const QString longName = QString(200, QChar(0x82b1)) + QStringLiteral(".tif");
        scriptService(longName, octets(m_body));
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(lastMessage().startsWith(QStringLiteral("已保存到：")), zoravi::test::HangGuardMs);
        QCOMPARE(entries(), QStringList { QString(82, QChar(0x82b1)) });
    }

    // Each row breaks one precondition of start(). The flag must be the JSON value true: a missing
    // flag or the text "true" does not count.
    void ignoredStarts_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QJsonObject>("result");
        QJsonObject notDownloadable = fileRow();
        notDownloadable.insert("can_download", false);
        QJsonObject missingFlag = fileRow();
        missingFlag.remove("can_download");
        QJsonObject textFlag = fileRow();
        textFlag.insert("can_download", "true");
        QTest::newRow("not downloadable") << SearchId << notDownloadable;
        QTest::newRow("flag missing") << SearchId << missingFlag;
        QTest::newRow("flag as text") << SearchId << textFlag;
        QTest::newRow("31-digit search id") << SearchId.left(31) << fileRow();
        QTest::newRow("upper-case ref") << SearchId << fileRow(FileRef.toUpper());
    }

    void ignoredStarts()
    {
        QFETCH(QString, search);
        QFETCH(QJsonObject, result);
        m_controller->start(search, result);
        // Nothing is expected to happen, so there is no event to wait for; the pause gives an
        // unwanted signal or request time to show up.
        QTest::qWait(100);
        QVERIFY(m_changes.isEmpty());
        QCOMPARE(m_account->server().requestsTo(GrantPath).size(), 0);
    }

    // Four downloads at once; a fifth is refused with a message, a repeated start changes nothing.
    void fourAtOnce()
    {
        HttpResponse held = jsonReply({ { "download_id", DownloadId } });
        // Held replies keep the first four downloads in their grant step, so all four places stay
        // occupied while the fifth is tried.
        held.hold = true;
        QStringList refs;
        // The letters start at b because the ref made of a's already has the normal grant route
        // from scriptService.
        for (char c : { 'b', 'c', 'd', 'e', 'f' }) {
            refs.append(QString(64, QLatin1Char(c)));
            m_account->server().route("POST", "/api/material-library/searches/" + SearchId.toLatin1() + "/downloads/"
                                                  + refs.last().toLatin1(), held);
        }
        for (int i = 0; i < 4; ++i)
            m_controller->start(SearchId, fileRow(refs[i]));
        // Drops the messages of the four starts, so what follows in the list comes from the next
        // two calls. Both are checked without waiting: the refusal must be signalled inside
        // start().
        m_changes.clear();
        m_controller->start(SearchId, fileRow(refs[0]));
        QVERIFY(m_changes.isEmpty());
        m_controller->start(SearchId, fileRow(refs[4]));
        QCOMPARE(m_changes.size(), 1);
        QCOMPARE(m_changes.first().message, QStringLiteral("已有4项下载正在处理，请稍候"));
        QVERIFY(!m_changes.first().pending);
        QVERIFY(!m_controller->isActive(refs[4]));
        // Destroys the controller while four grants are still held, which must go without trouble.
        m_controller.reset();
        QCOMPARE(m_account->server().requestsTo("/api/material-library/searches/" + SearchId.toLatin1() + "/downloads/"
                                                 + refs[4].toLatin1()).size(), 0);
    }

    // The service's "detail" text is shown as it is when a step is refused. A reply with status
    // 200 but unusable content, such as no id, an upper-case id or no JSON, gives a fixed message
    // instead.
    void failedSteps_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("message");
        QTest::newRow("grant refused") << GrantPath << HttpResponse::json(404, R"({"detail":"原文件不存在"})")
                                       << QStringLiteral("原文件不存在");
        QTest::newRow("grant without id") << GrantPath << jsonReply({ { "name", "a.tif" } })
                                          << QStringLiteral("下载准备返回异常");
        QTest::newRow("grant with upper-case id") << GrantPath << jsonReply({ { "download_id", DownloadId.toUpper() } })
                                                  << QStringLiteral("下载准备返回异常");
        QTest::newRow("grant not JSON") << GrantPath << HttpResponse::json(200, "<html>") << QStringLiteral("下载准备返回异常");
        QTest::newRow("create refused") << CreatePath << HttpResponse::json(503, R"({"detail":"稍后再试"})")
                                        << QStringLiteral("稍后再试");
    }

    void failedSteps()
    {
        QFETCH(QByteArray, path);
        QFETCH(HttpResponse, response);
        QFETCH(QString, message);
        // Replaces the normal route for this one path; the other steps keep their replies from
        // scriptService.
        m_account->server().route("POST", path, response);
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY(!m_controller->isActive(FileRef));
        QCOMPARE(lastMessage(), message);
        // The work folder may go slightly later than the active state, so the count is waited for.
        QTRY_COMPARE(workFolders(), 0);
    }

    // A transfer that fails without a session to watch ends the download at once and leaves nothing behind.
    void truncatedWithoutSession()
    {
        HttpResponse truncated = octets(m_body);
        // The reply announces 300003 bytes and closes after 1000.
        truncated.closeAfterBodyBytes = 1000;
        // The reply has a URL but no "session_id", so the controller has nothing to poll or to
        // cancel. Both request counts further down must therefore be 0.
        m_account->server().route("POST", CreatePath, jsonReply({ { "url", QString::fromLatin1(FilePath1) } }));
        m_account->server().route("GET", FilePath1, truncated);
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        // A cut body ends as an interrupted transfer, or, when Qt's own repeat of the GET ends without an error of
        // the connection (seen on a busy machine), as a file shorter than announced: either ends the download.
        const QStringList cut { QStringLiteral("原文件下载中断或暂不可用（200）"), QStringLiteral("文件未完整接收，请重新下载") };
        QVERIFY2(cut.contains(lastMessage()), qPrintable(lastMessage()));
        // Two signals end the download: first the general cancel message, then the reason, which
        // is the one that stays visible.
        QCOMPARE(m_changes.at(m_changes.size() - 2).message, QStringLiteral("下载已取消"));
        QCOMPARE(m_account->server().requestsTo(SessionPath).size(), 0);
        QCOMPARE(m_account->server().requestsTo(CancelPath).size(), 0);
        QTRY_COMPARE(entries(), QStringList());
    }

    // An interrupted transfer waits for the service; "fallback_ready" restarts the same file with the second URL.
    void fallbackRestart()
    {
        HttpResponse stalled = octets(m_body);
        // The first 1000 bytes arrive, the next would come a minute later. The transfer limit from
        // init ends the wait, and the transfer counts as interrupted.
        stalled.chunkSize = 1000;
        stalled.chunkIntervalMs = 60000;
        m_account->server().route("GET", FilePath1, stalled);
        m_account->server().route("GET", FilePath2, octets(m_body));
        bool fallback = false;
        m_account->server().route("GET", SessionPath, [this, &fallback](const HttpRequest&) {
            // The recorded message tells the handler what the controller is doing. The offer is
            // made only once the controller says that it is waiting for one.
            const bool waiting = lastMessage() == QStringLiteral("下载中断，正在检查备用下载方式…");
            // Stays true once set. The message changes as soon as the fallback starts, and polls
            // after that must not go back to "running".
            fallback = fallback || waiting;
            // Not "success" before: a poll answered just before the interruption would then end the download.
            return fallback ? jsonReply({ { "state", "fallback_ready" }, { "url", QString::fromLatin1(FilePath2) } })
                            : jsonReply({ { "state", "running" } });
        });
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        QStringList messages;
        for (const Change& change : m_changes)
            messages.append(change.message);
        QVERIFY(messages.contains(QStringLiteral("下载中断，正在检查备用下载方式…")));
        QVERIFY(messages.contains(QStringLiteral("正在使用备用方式下载…")));
        QCOMPARE(lastMessage(), QStringLiteral("已保存到：%1").arg(QDir(m_saveFolder).filePath("a.tif")));
        // An exact match also shows that the 1000 bytes of the first attempt were discarded; kept,
        // they would make the file longer than the body.
        QCOMPARE(readAll(QDir(m_saveFolder).filePath("a.tif")), m_body);
        QCOMPARE(entries(), QStringList { "a.tif" });
    }

    // After the fallback a second interruption is final; "failed" from the service ends the download too.
    void endsAfterFallbackOrFailure_data()
    {
        QTest::addColumn<bool>("serviceFails");
        QTest::addColumn<QString>("message");
        QTest::newRow("second interruption") << false << QStringLiteral("原文件下载中断或暂不可用（503）");
        QTest::newRow("service reports failure") << true << QStringLiteral("原文件未保存成功，请重新下载");
    }

    void endsAfterFallbackOrFailure()
    {
        QFETCH(bool, serviceFails);
        QFETCH(QString, message);
        m_account->server().route("GET", FilePath1, HttpResponse::json(503, "{}"));
        m_account->server().route("GET", FilePath2, HttpResponse::json(503, "{}"));
        m_account->server().route("GET", SessionPath, [this, serviceFails](const HttpRequest&) {
            // Until the controller waits, the poll says "running", so the interruption and not an
            // early poll leads to the outcome.
            if (lastMessage() != QStringLiteral("下载中断，正在检查备用下载方式…"))
                return jsonReply({ { "state", "running" } });
            return serviceFails ? jsonReply({ { "state", "failed" } })
                                : jsonReply({ { "state", "fallback_ready" }, { "url", QString::fromLatin1(FilePath2) } });
        });
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        QCOMPARE(lastMessage(), message);
        QTRY_COMPARE(entries(), QStringList());
    }

    void sessionEndedByService_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
        QTest::newRow("410") << 410;
    }

    void sessionEndedByService()
    {
        QFETCH(int, status);
        // The stalled file keeps the download open, and with polls every 40 ms the session's reply
        // comes well before the 1500 ms transfer limit.
        holdFile();
        m_account->server().route("GET", SessionPath, HttpResponse::json(status, R"({"detail":"gone"})"));
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        // The three statuses share one fixed text; the "detail" of the reply is not shown here.
        QCOMPARE(lastMessage(), QStringLiteral("下载会话已结束，请重试"));
        QCOMPARE(m_changes.at(m_changes.size() - 2).message, QStringLiteral("下载已取消"));
        // The cancel request goes out once even though the service has already given up the
        // session.
        QTRY_COMPARE(m_account->server().requestsTo(CancelPath).size(), 1);
        QTRY_COMPARE(entries(), QStringList());
    }

    // Polls that never end cancel the download at the attempt limit; failed polls go on polling.
    void pollLimit()
    {
        DownloadOptions options;
        options.pollIntervalMs = 20;
        options.maxPolls = 5;
        // Assigning destroys the controller from init and its connection with it. From here
        // m_changes receives nothing, so the test uses its own spy.
        m_controller = std::make_unique<DownloadController>(m_account->session(), nullptr,
                                                            std::function<QString(const QString&)>(),
                                                            m_account->server().baseUrl(), m_saveFolder, options);
        holdFile();
        int polls = 0;
        m_account->server().route("GET", SessionPath, [&polls](const HttpRequest&) {
            // Odd polls fail with 500, even ones answer "running". Polls 1, 3 and 5 are the
            // failures.
            return ++polls % 2 ? HttpResponse::json(500, "{}") : jsonReply({ { "state", "running" } });
        });
        QSignalSpy changed(m_controller.get(), &DownloadController::changed);
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        QCOMPARE(changed.last().at(2).toString(), QStringLiteral("下载已取消"));
        // Exactly maxPolls requests: the three failed polls count towards the limit like the two
        // answered ones.
        QCOMPARE(polls, 5);
        QTRY_COMPARE(m_account->server().requestsTo(CancelPath).size(), 1);
    }

    // A user cancel before the session exists sends no cancel request and ignores the late reply.
    void cancelBeforeSession()
    {
        HttpResponse held = jsonReply({ { "session_id", QString::fromLatin1(SessionId) }, { "url", QString::fromLatin1(FilePath1) } });
        held.hold = true;
        m_account->server().route("POST", CreatePath, held);
        m_controller->start(SearchId, fileRow());
        // One held request proves that the create request has reached the server; cancelling
        // earlier would test the grant step instead.
        QTRY_COMPARE(m_account->server().heldCount(), 1);
        m_controller->cancel(FileRef);
        QCOMPARE(lastMessage(), QStringLiteral("下载已取消"));
        // The reply now arrives with a session and a file URL for a download that has ended. The
        // pause gives the controller the chance to act on it, which it must not do.
        m_account->server().releaseHeld();
        QTest::qWait(200);
        QCOMPARE(lastMessage(), QStringLiteral("下载已取消"));
        QCOMPARE(m_account->server().requestsTo(FilePath1).size(), 0);
        QCOMPARE(m_account->server().requestsTo(CancelPath).size(), 0);
        QTRY_COMPARE(entries(), QStringList());
    }

    // A step refused with 401 goes out again once the session has renewed its token, and the download completes.
    void stepsWithheldBy401AreSentAgain_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("grant") << QByteArray("POST") << GrantPath;
        QTest::newRow("create") << QByteArray("POST") << CreatePath;
        QTest::newRow("poll") << QByteArray("GET") << SessionPath;
    }

    void stepsWithheldBy401AreSentAgain()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        // Keys are the method, one space and the path, as scriptService writes them. The copy
        // becomes the reply from the second call on.
        const HttpResponse normal = m_routes.value(method + ' ' + path);
        int calls = 0;
        m_account->server().route(method, path, [&calls, normal](const HttpRequest&) {
            return ++calls == 1 ? HttpResponse::json(401, R"({"detail":"expired"})") : normal;
        });
        // For the poll row the normal reply would prove nothing, since the file could complete
        // without a poll.
        if (path == SessionPath) {
            // The file waits until the second poll arrived, so only the resent poll can move things on.
            m_account->server().route("GET", SessionPath, [&calls](const HttpRequest&) {
                return ++calls == 1 ? HttpResponse::json(401, R"({"detail":"expired"})")
                                    : jsonReply({ { "state", "failed" } });
            });
            holdFile();
        }
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        // Not exactly 2, because polling may go on after the resent request.
        QVERIFY(calls >= 2);
        QCOMPARE(lastMessage(), path == SessionPath ? QStringLiteral("原文件未保存成功，请重新下载")
                                                 : QStringLiteral("已保存到：%1").arg(QDir(m_saveFolder).filePath("a.tif")));
    }

    // A step refused with 401 goes out once more after the renewal; refused again, the download ends with the
    // service's text.
    void repeated401EndsTheDownload()
    {
        // The route answers 401 each time, so the renewal does not help and the second refusal is
        // final.
        m_account->server().route("POST", CreatePath, HttpResponse::json(401, R"({"detail":"expired"})"));
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isActive(FileRef), zoravi::test::HangGuardMs);
        QCOMPARE(lastMessage(), QStringLiteral("expired"));
        QCOMPARE(m_account->server().requestsTo(CreatePath).size(), 2);
    }

    // Renewals come every few minutes and after every download; one that runs while a step waits for a slow
    // answer sends nothing again: a grant or a download session is asked for once, and the download completes.
    void renewalsDuringASlowStepSendNothingTwice_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("grant") << GrantPath;
        QTest::newRow("create") << CreatePath;
    }

    void renewalsDuringASlowStepSendNothingTwice()
    {
        QFETCH(QByteArray, path);
        HttpResponse slow = m_routes.value("POST " + path);
        // The normal reply with only the hold added, so the download can complete once it is
        // released.
        slow.hold = true;
        m_account->server().route("POST", path, slow);
        m_controller->start(SearchId, fileRow());
        QTRY_COMPARE(m_account->server().heldCount(), 1);
        // Each round waits until its renewal has ended before the next begins; three overlapping
        // calls might not give three renewals to observe.
        for (int renewal = 0; renewal < 3; ++renewal) {
            const int before = m_account->renewalCount();
            m_account->session().refresh();
            QTRY_COMPARE(m_account->renewalCount(), before + 1);
            QVERIFY(m_account->settled());
        }
        // Gives a wrongly repeated request time to arrive before the reply is released and the
        // requests are counted.
        QTest::qWait(100);
        QVERIFY(m_controller->isActive(FileRef));
        m_account->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(lastMessage(), QStringLiteral("已保存到：%1").arg(QDir(m_saveFolder).filePath("a.tif")),
                                  zoravi::test::HangGuardMs);
        QCOMPARE(m_account->server().requestsTo(GrantPath).size(), 1);
        QCOMPARE(m_account->server().requestsTo(CreatePath).size(), 1);
    }

    // Signing out cancels running downloads and forgets the remembered paths; the files stay.
    void userChanges()
    {
        // This download completes and leaves a remembered path. The second one is held in its
        // transfer, so signing out meets both kinds of state at once.
        m_controller->start(SearchId, fileRow());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->savedPath(FileRef).isEmpty(), zoravi::test::HangGuardMs);
        const QString saved = m_controller->savedPath(FileRef);
        holdFile();
        const QString other(64, u'b');
        m_account->server().route("POST", "/api/material-library/searches/" + SearchId.toLatin1() + "/downloads/"
                                              + other.toLatin1(), jsonReply({ { "download_id", DownloadId } }));
        m_controller->start(SearchId, fileRow(other, QStringLiteral("b.tif")));
        // Both downloads use the same session and file path from the scripted create reply, so the
        // second transfer shows up as request number 2.
        QTRY_VERIFY(m_account->server().requestsTo(FilePath1).size() == 2);
        m_changes.clear();

        m_account->session().signOut();
        QTRY_VERIFY(!m_controller->isActive(other));
        // Order matters here: the running download is cancelled first, then the remembered one is
        // reported with an empty message, which clears its old text.
        QCOMPARE(m_changes.first().ref, other);
        QCOMPARE(m_changes.first().message, QStringLiteral("下载已取消"));
        QCOMPARE(m_changes.last().ref, FileRef);
        QVERIFY(!m_changes.last().pending);
        QCOMPARE(m_changes.last().message, QString());
        QCOMPARE(m_controller->savedPath(FileRef), QString());
        QVERIFY(QFileInfo::exists(saved));
    }

private:
    // Keeps the normal replies in m_routes as well as on the server, so that a test can fetch one
    // and alter it. The session stays "running" here, so a download ends through its file and not
    // through a poll.
    void scriptService(const QString& name, const HttpResponse& file)
    {
        m_routes.clear();
        m_routes.insert("POST " + GrantPath, jsonReply({ { "download_id", DownloadId }, { "name", name } }));
        m_routes.insert("POST " + CreatePath, jsonReply({ { "session_id", QString::fromLatin1(SessionId) },
                                                           { "url", QString::fromLatin1(FilePath1) } }));
        m_routes.insert("GET " + SessionPath, jsonReply({ { "state", "running" } }));
        m_routes.insert("POST " + CancelPath, jsonReply({}));
        m_routes.insert("GET " + FilePath1, file);
        for (auto it = m_routes.cbegin(); it != m_routes.cend(); ++it) {
            // Splitting at the space gives exactly method and path, as the paths contain no space
            // themselves.
            const QList<QByteArray> parts = it.key().split(' ');
            m_account->server().route(parts[0], parts[1], it.value());
        }
    }

    // The file answers with a few bytes and then nothing for a minute.
    void holdFile()
    {
        HttpResponse stalled = octets(m_body);
        stalled.chunkSize = 1000;
        stalled.chunkIntervalMs = 60000;
        m_account->server().route("GET", FilePath1, stalled);
    }

    QString lastMessage() const
    {
        return m_changes.isEmpty() ? QString() : m_changes.last().message;
    }

    // Hidden and system entries are included so that a leftover work folder is seen. The explicit
    // sort makes the order independent of QDir's own sorting rules.
    QStringList entries() const
    {
        QStringList list = QDir(m_saveFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        list.sort();
        return list;
    }

    // The name begins with a dot, which hides it on Unix, so the Hidden filter is needed to find
    // it.
    int workFolders() const
    {
        return int(QDir(m_saveFolder).entryList({ ".download-*" }, QDir::Dirs | QDir::Hidden).size());
    }

    // A file that cannot be opened reads as empty, which differs from m_body and so fails the
    // comparison.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<test::RenewingAccount> m_account;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<DownloadController> m_controller;
    QString m_saveFolder;
    QList<Change> m_changes;
    QHash<QByteArray, HttpResponse> m_routes;
    // 300003 bytes with a distinct ending, so a file that lacks its last bytes does not compare
    // equal.
    const QByteArray m_body = QByteArray(300000, 'z') + QByteArray("end");
};


ZORAVI_TEST_GUILESS_MAIN(TestDownloadController)
#include "tst_download_controller.moc"
