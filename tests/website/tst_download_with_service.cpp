// Original downloads end to end against the real local service run in-process on a random port: a whole download
// of a library picture into a temporary download folder through the real session, gateway and file transfer, and
// the service's owner and token checks seen from a client.
#include "library_service.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "account/session.h"
#include "website/download_controller.h"
#include "website/download_replies.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::website;

namespace {

using test::LibraryPassword;

// The default status of -1 means no reply yet: call() waits for it to leave the negative range, so
// a request that never completes keeps -1 and fails any comparison with a real HTTP code.
struct Answer {
    QByteArray body;
    int status = -1;
    QString error;
};

// Turns the asynchronous Session::request into a blocking call. qWaitFor keeps processing events
// while it waits, so the reply can be delivered, and it gives up after HangGuardMs. The wait
// result is dropped on purpose, since the caller sees a timeout as status -1.
Answer call(account::Session& session, const QByteArray& method, const QString& path, const QByteArray& body = {})
{
    account::WebsiteRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    Answer answer;
    // Declared after answer, so it is destroyed first; the callback writes into answer by
    // reference.
    QObject context;
    session.request(request, &context, [&answer](const QByteArray& reply, int status, const QString& error) {
        answer = { reply, status, error };
    });
    (void)QTest::qWaitFor([&answer] { return answer.status >= 0; }, zoravi::test::HangGuardMs);
    return answer;
}

// A file that cannot be opened reads as empty, the same as a file of zero length. The tests
// compare two such reads, so the paths they pass must be real.
QByteArray savedBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The slots share one service, two signed-in users and one tag search owned by the designer. The
// second user exists only to be refused. Each test works on its own result row, so grants made in
// one do not touch the row used by the other.
class TestDownloadWithService : public QObject {
    Q_OBJECT

private slots:
    // The order matters: the data path is redirected before the service opens, the users and the
    // library are filled in next, and the port is known only after listen(), which the sessions
    // need for their base URL.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
        service::ServiceConfig config;
        config.dataDir = m_root.filePath("service");
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The real
        // number is read back from port() once the service listens.
        config.port = 0;
        config.passwordCost.log2N = 12;
        m_service = std::make_unique<service::HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        for (const QString& name : { QStringLiteral("designer"), QStringLiteral("other") }) {
            service::NewUser user;
            user.username = name;
            user.password = LibraryPassword;
            user.nickname = name;
            QString error;
            QVERIFY2(m_service->accounts().addUser(user, &error), qPrintable(error));
        }
        const QString folder = m_root.filePath("library");
        QVERIFY(QDir().mkpath(folder));
        // Seeds 1 to 3 give three different pictures, 牡丹-1.jpg to 牡丹-3.jpg, all tagged 牡丹 and with
        // no source link. The tag search below must therefore return exactly three rows.
        for (quint32 seed = 1; seed <= 3; ++seed) {
            const QString written = test::writeMaterialPicture(
                QDir(folder).filePath(QStringLiteral("牡丹-%1.jpg").arg(seed)), test::continuousTonePicture(seed, QSize(640, 480)),
                QString(), QStringLiteral("牡丹"));
            // writeMaterialPicture returns an error text, so empty means success.
            QVERIFY2(written.isEmpty(), qPrintable(written));
        }
        service::MaterialLibrary library(m_service->store());
        QVERIFY2(library.prepare(), qPrintable(library.error()));
        QVERIFY(library.addFolder(folder, QStringLiteral("站酷")));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port()));

        m_designer = signIn("designer", "designer.dpapi");
        m_other = signIn("other", "other.dpapi");
        QVERIFY(m_designer && m_other);

        // A search of the designer's own, run the way the tag search route runs it.
        const std::optional<service::SearchRecord> search = library.runTagSearch(m_designer->userId(), QStringLiteral("牡丹"), 10);
        QVERIFY(search);
        // The id and rows are kept for the tests, which build their request paths from them. The
        // search is recorded under the designer's user id, which is what makes the other user's
        // requests fail.
        m_searchId = search->id;
        m_rows = library.results(*search);
        QCOMPARE(m_rows.size(), 3);
        // Path of the first row's picture on the service side, the reference for the byte
        // comparison in wholeDownload.
        m_file = *library.resultPath(*search, m_rows.first().toObject().value("ref").toString());
    }

    // Clients go before the service they talk to, and the environment is restored last, when
    // nothing started here still runs under it.
    void cleanupTestCase()
    {
        m_designer.reset();
        m_other.reset();
        m_service.reset();
        m_xdg.reset();
    }

    // The whole download lands under the picture's own name, byte for byte; a second copy gets a free name.
    void wholeDownload()
    {
        QTemporaryDir downloads;
        QVERIFY(downloads.isValid());
        // Declared before the controller: its destructor still announces the forgotten saved paths.
        QString last;
        DownloadOptions options;
        options.pollIntervalMs = 100;
        DownloadController controller(*m_designer, nullptr, {}, m_base, downloads.path(), options);
        const QJsonObject row = m_rows.first().toObject();
        QVERIFY(row.value("can_download").toBool());
        const QString ref = row.value("ref").toString();
        // Only the newest message is kept, so after a download ends it holds the final
        // announcement rather than a progress text.
        connect(&controller, &DownloadController::changed, this,
                [&last](const QString&, bool, const QString& message) { last = message; });

        const QString name = row.value("name").toString();
        const QString copy = numberedDownloadName(name, 1);
        // The same row is downloaded twice. On the first pass the folder is empty and the file
        // gets its plain name; on the second that name is taken, so the file must land under the
        // numbered one and savedPath must move to it.
        for (const QString& file : { name, copy }) {
            controller.start(m_searchId, row);
            // Checked without returning to the event loop: start() must mark the row active at
            // once, or the wait below would pass before anything was downloaded.
            QVERIFY(controller.isActive(ref));
            QTRY_VERIFY_WITH_TIMEOUT(!controller.isActive(ref), zoravi::test::HangGuardMs);
            const QString target = QDir(downloads.path()).filePath(file);
            QCOMPARE(last, QStringLiteral("已保存到：%1").arg(target));
            QCOMPARE(controller.savedPath(ref), target);
            QCOMPARE(savedBytes(target), savedBytes(m_file));
        }
        // Hidden entries are listed too, so a temporary file left behind by the transfer would
        // make the comparison fail.
        QStringList entries = QDir(downloads.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        entries.sort();
        // The list is sorted, and the numbered name is expected to come before the plain one.
        QCOMPARE(entries, (QStringList { copy, name }));
    }

    // Grants, sessions and files belong to the user who asked for them; the file URL works without a bearer only
    // with its own token, and not after a cancel.
    void ownerAndTokenChecks()
    {
        const QString ref = m_rows.at(1).toObject().value("ref").toString();
        const QString grantPath = QStringLiteral("/api/material-library/searches/%1/downloads/%2").arg(m_searchId, ref);
        // Another user's search answers 404, the same as a ref that does not exist, so the reply
        // does not reveal that the search is there.
        QCOMPARE(call(*m_other, "POST", grantPath, "{}").status, 404);
        QCOMPARE(call(*m_designer, "POST",
                      QStringLiteral("/api/material-library/searches/%1/downloads/%2").arg(m_searchId, QString(64, u'0')),
                      "{}").status, 404);

        const Answer granted = call(*m_designer, "POST", grantPath, "{}");
        QCOMPARE(granted.status, 200);
        const DownloadGrant grant = readDownloadGrant(granted.body, {});
        QVERIFY(!grant.downloadId.isEmpty());
        QCOMPARE(grant.name, m_rows.at(1).toObject().value("name").toString());

        // One grant body serves three requests: refused for the other user, accepted for the
        // designer, and accepted again further down for a second session.
        const QByteArray createBody = QJsonDocument(QJsonObject { { "kind", "material" }, { "download_id", grant.downloadId } })
                                          .toJson(QJsonDocument::Compact);
        QCOMPARE(call(*m_other, "POST", "/api/original-downloads", createBody).status, 404);
        const QByteArray cloudBody = QJsonDocument(QJsonObject { { "kind", "cloud" }, { "download_id", grant.downloadId } })
                                         .toJson(QJsonDocument::Compact);
        // The id is a valid grant, but of the material kind. Asking for it as cloud is a bad
        // request, 400, not a missing one.
        QCOMPARE(call(*m_designer, "POST", "/api/original-downloads", cloudBody).status, 400);
        const Answer created = call(*m_designer, "POST", "/api/original-downloads", createBody);
        QCOMPARE(created.status, 200);
        const DownloadSession session = readDownloadSession(created.body);
        QVERIFY(!session.sessionId.isEmpty());
        QVERIFY(session.url.startsWith("/api/original-downloads/" + session.sessionId + "/file/"));

        const QString statePath = "/api/original-downloads/" + session.sessionId;
        QCOMPARE(call(*m_other, "GET", statePath).status, 404);
        // The state is ready before the first fetch and success after the full one, so the order
        // of these steps is part of the check.
        QCOMPARE(readDownloadSessionState(call(*m_designer, "GET", statePath).body).state, QStringLiteral("ready"));

        QString wrongToken = session.url;
        // Replaces the last character of the token with one that surely differs: a final A becomes
        // B, anything else becomes A. The length and the rest of the URL stay the same, so only
        // the token can cause the 404.
        wrongToken[wrongToken.size() - 1] = wrongToken.endsWith(u'A') ? u'B' : u'A';
        QCOMPARE(fetch(wrongToken).first, 404);
        const QPair<int, QByteArray> fetched = fetch(session.url);
        QCOMPARE(fetched.first, 200);
        QCOMPARE(fetched.second, savedBytes(*resultFile(1)));
        QCOMPARE(readDownloadSessionState(call(*m_designer, "GET", statePath).body).state, QStringLiteral("success"));

        QCOMPARE(call(*m_other, "POST", statePath + "/cancel", "{}").status, 404);
        QCOMPARE(call(*m_designer, "POST", statePath + "/cancel", "{}").status, 200);
        // A finished download stays finished; a cancelled one serves nothing more.
        const Answer second = call(*m_designer, "POST", "/api/original-downloads", createBody);
        const DownloadSession another = readDownloadSession(second.body);
        QCOMPARE(call(*m_designer, "POST", "/api/original-downloads/" + another.sessionId + "/cancel", "{}").status, 200);
        // The URL still carries its correct token, so the answer is 410, gone, and not the 404 of
        // a wrong token.
        QCOMPARE(fetch(another.url).first, 410);
    }

private:
    // Needs m_base, so it can run only after listen(). Each user gets a separate session file
    // under m_root. Returns null if sign-in does not finish in time, which initTestCase checks.
    std::unique_ptr<account::Session> signIn(const QString& name, const QString& file)
    {
        auto session = std::make_unique<account::Session>(nullptr, m_root.filePath(file), m_base, 10000);
        session->signIn(name, LibraryPassword);
        if (!QTest::qWaitFor([&session] { return session->isSignedIn() && !session->isBusy(); }, zoravi::test::HangGuardMs))
            return nullptr;
        return session;
    }

    // Looks the search up again by its id through a fresh library on the same store, and gives
    // nullopt if the search is not found.
    std::optional<QString> resultFile(int index)
    {
        service::MaterialLibrary library(m_service->store());
        const auto search = library.search(m_searchId);
        return search ? library.resultPath(*search, m_rows.at(index).toObject().value("ref").toString()) : std::nullopt;
    }

    // A plain GET without any token, as the file transfer sends it.
    QPair<int, QByteArray> fetch(const QString& path)
    {
        // A new manager for each request carries over no cookies or connection from an earlier
        // one, so access rests on the URL alone.
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(m_base.resolved(QUrl(path))));
        (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, zoravi::test::HangGuardMs);
        // Without an HTTP answer the attribute is invalid and converts to 0, which matches none of
        // the expected codes.
        const QPair<int, QByteArray> result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                              reply->readAll() };
        delete reply;
        return result;
    }

    // Declared first and so destroyed last: the service data, session files and library pictures
    // all live in this folder.
    QTemporaryDir m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<service::HttpService> m_service;
    QUrl m_base;
    std::unique_ptr<account::Session> m_designer;
    std::unique_ptr<account::Session> m_other;
    QString m_searchId;
    QJsonArray m_rows;
    QString m_file;
};

ZORAVI_TEST_GUILESS_MAIN(TestDownloadWithService)
#include "tst_download_with_service.moc"
