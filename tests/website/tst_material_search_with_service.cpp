// The whole path against the real local service run in-process: a folder of continuous-tone JPEGs added to the
// material library, a query copy of a re-posted picture uploaded through the session's gateway, long polls until
// the search completes with the original first, a tag search, and the original site of a result opened from the
// notes the service reads from the file.
#include "account/session.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/url_catcher.h"
#include "website/metadata_controller.h"
#include "website/query_copy.h"
#include "website/search_controller.h"
#include "website/result_records.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWidget>

using namespace zoravi;
using zoravi::test::continuousTonePicture;
using zoravi::test::nearDuplicateJpeg;
using zoravi::test::writeMaterialPicture;

namespace {

// The called flag, not the status, marks an arrived reply, so a request that ended without an HTTP
// status still counts as answered and its error can be read.
struct SearchOutcome {
    bool called = false;
    QByteArray body;
    int status = 0;
    QString error;
    // A body that is not a JSON object gives an empty object, so lookups on it fall back to
    // defaults and the comparisons fail without a crash.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

}  // namespace

// The tests share one service with five pictures and one signed-in designer. Picture 13 is the
// target throughout: it alone has tags and a link. The test for an empty library builds its own
// service instead, because this one always has pictures.
class TestMaterialSearchWithService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_dir.filePath("xdg").toUtf8());
        const QString pictures = m_dir.filePath("pictures");
        QVERIFY(QDir().mkpath(pictures));
        // Writes 11.jpg to 15.jpg, each 400 by 300. Changing the range or the special seed breaks
        // the expected names, the count of five in originalSitesOfResults and the single tag
        // match.
        for (quint32 seed = 11; seed <= 15; ++seed) {
            const QString url = seed == 13 ? QStringLiteral("https://zcool.example/work/13") : QString();
            const QString tags = seed == 13 ? QStringLiteral("paisley 腰果花") : QString();
            QCOMPARE(writeMaterialPicture(pictures + QStringLiteral("/%1.jpg").arg(seed),
                                          continuousTonePicture(seed, { 400, 300 }), url, tags),
                     QString());
        }

        service::ServiceConfig config;
        config.dataDir = m_dir.filePath("service");
        config.port = 0;
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<service::HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        QVERIFY(m_service->accounts().addUser({ "designer", "correct horse battery", "", "", "", 0 }, &error));
        // Must come before the session is built, because port 0 is replaced by a real port number
        // only once the service listens.
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        service::MaterialLibrary library(m_service->store());
        QVERIFY(library.prepare());
        // The label given to the folder comes back as the website name of its results, which the
        // image search test checks.
        QVERIFY(library.addFolder(pictures, QStringLiteral("站酷")));

        m_session = std::make_unique<account::Session>(nullptr, m_dir.filePath("session.dpapi"),
                                                       QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port())),
                                                       10000);
        m_session->signIn(QStringLiteral("designer"), QStringLiteral("correct horse battery"));
        // Signed in alone is not enough: the session must also be idle before the first test sends
        // requests through it.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
    }

    // The session goes first, while the service it is connected to still exists.
    void cleanupTestCase()
    {
        m_session.reset();
        m_service.reset();
    }

    void anImageSearchFindsTheOriginalFirst()
    {
        // The user picks a re-posted copy of picture 13 from disk; the copy is made off this thread.
        const QString queryPath = m_dir.filePath("found online.jpg");
        QFile file(queryPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(nearDuplicateJpeg(continuousTonePicture(13, { 400, 300 }), 0.8));
        // Closing flushes the bytes to disk before startQueryCopy reads the file by its path.
        file.close();
        QFuture<website::QueryCopy> future = website::startQueryCopy(queryPath, {}, {});
        // Waiting here keeps events running; result() afterwards has nothing left to block on.
        QTRY_VERIFY(future.isFinished());
        const website::QueryCopy copy = future.result();
        QCOMPARE(copy.error, QString());
        QCOMPARE(copy.mimeType, QStringLiteral("image/jpeg"));

        account::WebsiteRequest upload;
        upload.method = "POST";
        upload.path = QStringLiteral("/api/material-library/searches");
        upload.body = copy.bytes;
        upload.contentType = copy.mimeType;
        upload.multipart = true;
        upload.searchMode = QStringLiteral("ultra");
        // Id128 writes the UUID as 32 hex digits without braces or dashes.
        upload.clientRequestId = QUuid::createUuid().toString(QUuid::Id128);
        const SearchOutcome submitted = send(upload);
        QCOMPARE(submitted.error, QString());
        const QString id = submitted.json().value("search_id").toString();
        QVERIFY(website::isHexId(id, 32));
        QCOMPARE(submitted.json().value("search_mode").toString(), QStringLiteral("ultra"));

        // Long polls with the last revision, as the search controller sends them.
        QJsonObject reply;
        QString revision;
        // At most 20 polls, so a search that hangs ends the loop instead of the test run. The
        // status is then still running and the comparison after the loop fails.
        for (int polls = 0; polls < 20; ++polls) {
            account::WebsiteRequest poll;
            poll.path = website::searchPath(id);
            // The revision is empty on the first pass, so the first poll asks for the current
            // state at once. Later polls send the last revision back and let the service hold the
            // reply for a while.
            if (website::isHexId(revision, 64))
                poll.path += QStringLiteral("?after=") + revision + QStringLiteral("&wait=2");
            const SearchOutcome answer = send(poll);
            QCOMPARE(answer.error, QString());
            reply = answer.json();
            revision = reply.value("revision").toString();
            // Any status but running ends the loop, so a failed search is reported by the
            // comparison below and not polled further.
            if (reply.value("status").toString() != QLatin1String("running"))
                break;
        }
        QCOMPARE(reply.value("status").toString(), QStringLiteral("completed"));
        QCOMPARE(reply.value("search_id").toString(), id);
        QCOMPARE(reply.value("search_mode").toString(), QStringLiteral("ultra"));
        // The gateway asks for shared fields; every row names its shared object.
        QCOMPARE(reply.value("_material_fields_version").toInt(), 1);
        const QJsonArray shared = reply.value("_material_fields").toArray();
        const QJsonArray results = reply.value("results").toArray();
        QVERIFY(!results.isEmpty());
        // Fields common to several rows are sent once in the shared array, and a row holds only an
        // index into it. With index 0, the row starts from shared[0] and its own fields are then
        // laid over that, so the row wins where both have a key.
        QJsonObject first = shared.at(results.first().toObject().value("_material_fields").toInt()).toObject();
        const QJsonObject own = results.first().toObject();
        for (auto it = own.begin(); it != own.end(); ++it)
            first.insert(it.key(), it.value());
        QCOMPARE(first.value("name").toString(), QStringLiteral("13.jpg"));
        QCOMPARE(first.value("match_type").toString(), QStringLiteral("match"));
        QCOMPARE(website::websiteName(first), QStringLiteral("站酷"));
        QCOMPARE(first.value("search_mode").toString(), QStringLiteral("ultra"));

        // The preview of the result comes through the same gateway.
        account::WebsiteRequest preview;
        preview.path = website::searchPath(id) + QStringLiteral("/previews/") + first.value("ref").toString()
                       + QStringLiteral("?size=small");
        const SearchOutcome picture = send(preview);
        QCOMPARE(picture.error, QString());
        // The picture keeps its proportions with the longer side at 256: 400 x 0.64 = 256 and 300
        // x 0.64 = 192.
        QCOMPARE(QImage::fromData(picture.body).size(), QSize(256, 192));

    }

    // The first query has stray spaces around the word, which must not matter. The second has two
    // words that picture 13 carries and one that it does not, and finds nothing: every word has to
    // match.
    void aTagSearchFindsTaggedPictures()
    {
        const QJsonArray results = tagSearch(QStringLiteral("  腰果花 "));
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().toObject().value("name").toString(), QStringLiteral("13.jpg"));
        QCOMPARE(tagSearch(QStringLiteral("paisley 腰果花 missing")).size(), 0);
    }

    // A service whose library holds no picture cannot search by image: the search ends at once and says so, not
    // with an empty result that reads like "nothing similar".
    void aServiceWithoutPicturesSaysItCannotSearch()
    {
        QTemporaryDir dir;
        service::ServiceConfig config;
        config.dataDir = dir.filePath("service");
        config.port = 0;
        config.passwordCost.log2N = 10;
        // Opened with an account but no folder added. It is declared before the session and the
        // controller, so both of those are destroyed before it.
        service::HttpService empty(config);
        QVERIFY2(empty.open(), qPrintable(empty.error()));
        QString error;
        QVERIFY(empty.accounts().addUser({ "designer", "correct horse battery", "", "", "", 0 }, &error));
        QVERIFY2(empty.listen(), qPrintable(empty.error()));
        account::Session session(nullptr, dir.filePath("session.dpapi"),
                                 QUrl(QStringLiteral("http://127.0.0.1:%1").arg(empty.port())), 10000);
        session.signIn(QStringLiteral("designer"), QStringLiteral("correct horse battery"));
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn() && !session.isBusy(), zoravi::test::HangGuardMs);

        const QString queryPath = dir.filePath("query.jpg");
        QFile file(queryPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(nearDuplicateJpeg(continuousTonePicture(21, { 400, 300 }), 0.8));
        file.close();
        website::SearchController search(session, nullptr);
        search.select(queryPath, {}, {});
        // select() must set the busy state before it returns, or the wait on the next line would
        // end before the search had begun.
        QVERIFY(search.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!search.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(search.message(), QStringLiteral("当前服务不提供以图搜图（服务端图库中没有可搜索的图片）"));
    }

    // Opens the original site in three situations, in an order that matters: the caught URLs and
    // the messages add up over the whole test, so each check counts what earlier steps left
    // behind.
    void originalSitesOfResults()
    {
        const QJsonArray results = tagSearch(QStringLiteral("jpg"));
        // Each file name contains jpg while none of the tags do, and all five pictures come back.
        QCOMPARE(results.size(), 5);
        QJsonObject linked;
        QJsonObject plain;
        // Splits off picture 13; plain ends up as the last of the other four rows, none of which
        // has a link.
        for (const QJsonValue& value : results) {
            if (value.toObject().value("name").toString() == QLatin1String("13.jpg"))
                linked = value.toObject();
            else
                plain = value.toObject();
        }
        // The row carries its link already: the controller opens it without asking.
        test::UrlCatcher catcher(QStringLiteral("https"));
        website::MetadataController controller(*m_session);
        QSignalSpy messages(&controller, &website::MetadataController::message);
        QWidget anchor;
        controller.openSource(m_tagSearch, linked, &anchor);
        // Compared without waiting, so a link already in the row has to be opened within the
        // openSource call itself.
        QCOMPARE(catcher.urls, QList<QUrl> { QUrl("https://zcool.example/work/13") });

        // A row whose notes the client has not seen: the service reads them from the file and finds no link.
        plain.remove("source_url");
        plain.insert("metadata_status", "pending");
        controller.openSource(m_tagSearch, plain, &anchor);
        // The spy is not cleared after the first opening, so the total is three, and the two texts
        // of this request sit at indexes 1 and 2.
        QTRY_COMPARE(messages.size(), 3);
        QCOMPARE(messages.at(1).first().toString(), QStringLiteral("正在读取原文件备注…"));
        QCOMPARE(messages.at(2).first().toString(), QStringLiteral("原文件备注中没有可用的原站链接"));

        // Linked row again, now as if unread: the service's answer carries the link.
        linked.remove("source_url");
        linked.insert("metadata_status", "pending");
        controller.reset();
        controller.openSource(m_tagSearch, linked, &anchor);
        // Two in total: the link opened directly at the start and the one from the service's
        // answer now.
        QTRY_COMPARE(catcher.urls.size(), 2);
    }

private:
    // Starts a tag search, reads its result and returns complete rows. It also stores the search
    // id in m_tagSearch, which openSource needs together with a row, so rows must be used before
    // the next call replaces the id. An empty array stands for no match as well as for a request
    // that did not succeed.
    QJsonArray tagSearch(const QString& query)
    {
        account::WebsiteRequest tags;
        tags.method = "POST";
        tags.path = QStringLiteral("/api/material-library/tag-searches");
        tags.body = QJsonDocument(QJsonObject { { "query", query }, { "limit", 200 } }).toJson(QJsonDocument::Compact);
        const SearchOutcome started = send(tags);
        m_tagSearch = started.json().value("search_id").toString();
        if (!started.error.isEmpty() || !website::isHexId(m_tagSearch, 32))
            return {};
        // One poll with no loop: the tag search is expected to be completed already when it is
        // first read, and any other status gives an empty array.
        account::WebsiteRequest poll;
        poll.path = website::searchPath(m_tagSearch);
        const QJsonObject reply = send(poll).json();
        if (reply.value("search_kind").toString() != QLatin1String("tags")
            || reply.value("status").toString() != QLatin1String("completed"))
            return {};
        // Expanded as the snapshot does, for rows that name a shared object.
        const QJsonArray shared = reply.value("_material_fields").toArray();
        QJsonArray rows;
        for (const QJsonValue& value : reply.value("results").toArray()) {
            QJsonObject row = value.toObject();
            // take() removes the index from the row while reading it, so the copy loop below does
            // not carry it into the expanded row. A row with index 2 starts from shared[2]; an
            // index outside the array starts from an empty object.
            QJsonObject expanded = shared.at(row.take("_material_fields").toInt()).toObject();
            for (auto it = row.begin(); it != row.end(); ++it)
                expanded.insert(it.key(), it.value());
            rows.append(expanded);
        }
        return rows;
    }

    // Blocks until the reply arrives, with events still running. On a timeout it returns a default
    // outcome, with called false, status 0 and no body or error text.
    SearchOutcome send(const account::WebsiteRequest& request)
    {
        // Shared with the callback by value, so the outcome stays valid for as long as the
        // callback exists, even after this function has returned.
        auto outcome = std::make_shared<SearchOutcome>();
        QObject context;
        m_session->request(request, &context, [outcome](const QByteArray& body, int status, const QString& error) {
            outcome->called = true;
            outcome->body = body;
            outcome->status = status;
            outcome->error = error;
        });
        if (!QTest::qWaitFor([outcome] { return outcome->called; }, zoravi::test::HangGuardMs))
            return {};
        return *outcome;
    }

    // Declared first and so destroyed last, after the service and session whose files it holds.
    QTemporaryDir m_dir;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
    // Id of the latest tagSearch call, in step with the rows that call returned.
    QString m_tagSearch;
};

// originalSitesOfResults creates a QWidget, which needs a full QApplication, so the guiless
// variant of this macro would not do here.
ZORAVI_TEST_MAIN(TestMaterialSearchWithService)
#include "tst_material_search_with_service.moc"
