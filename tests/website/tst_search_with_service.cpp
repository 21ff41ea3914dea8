// The search controller end to end against the real local service, run in-process on a random port: a whole
// image search with a real JPEG (a re-posted copy of one library picture) and a tag search, through the real
// session, gateway, multipart upload and long polls.
#include "library_service.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "account/session.h"
#include "website/search_controller.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::website;

namespace {

using test::LibraryPassword;
using test::LibraryUsername;

// A row without a name adds an empty string instead of being skipped, so the list keeps the length
// and order of the rows.
QStringList names(const QJsonArray& rows)
{
    QStringList list;
    for (const QJsonValue& row : rows)
        list.append(row.toObject().value("name").toString());
    return list;
}

}  // namespace

class TestSearchWithService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // The variable has to be set before the service and the session are created, so that data
        // looked up through it lands in the temporary folder.
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());

        service::ServiceConfig config;
        config.dataDir = m_root.filePath("service");
        // Port 0 lets the system choose a free port. The real number is known after listen() has
        // succeeded, which is why the session's address is put together further down.
        config.port = 0;
        config.passwordCost.log2N = 12;
        m_service = std::make_unique<service::HttpService>(config);
        // open() comes before the accounts and the store are used. listen() follows once the user
        // and the library are in place, so no request can meet a half-filled service.
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        service::NewUser user;
        user.username = LibraryUsername;
        user.password = LibraryPassword;
        user.nickname = QStringLiteral("设计师");
        QString error;
        QVERIFY2(m_service->accounts().addUser(user, &error), qPrintable(error));

        // A small library of unrelated continuous-tone pictures, with notes on two of them.
        const QString folder = m_root.filePath("library");
        QVERIFY(QDir().mkpath(folder));
        // The seed decides both the picture and its file name. The tests below count on this:
        // pattern-4 is the re-posted picture and pattern-3 carries the tags searched for.
        for (quint32 seed = 1; seed <= 6; ++seed) {
            const QImage picture = test::continuousTonePicture(seed, QSize(640, 480));
            // Picture 3 gets three words, picture 5 gets one, and the other four get an empty tag
            // text, so a tag search has pictures it must leave out.
            const QString tags = seed == 3 ? QStringLiteral("牡丹 花卉 Peony") : seed == 5 ? QStringLiteral("条纹") : QString();
            const QString written = test::writeMaterialPicture(
                QDir(folder).filePath(QStringLiteral("pattern-%1.jpg").arg(seed)), picture,
                QStringLiteral("https://example.com/p/%1").arg(seed), tags);
            // The helper returns an error text, and an empty one means that the picture was
            // written.
            QVERIFY2(written.isEmpty(), qPrintable(written));
        }
        // The library works on the service's own store, so what is added here is still found by
        // the service after this local object is gone.
        service::MaterialLibrary library(m_service->store());
        QVERIFY2(library.prepare(), qPrintable(library.error()));
        const std::optional<service::AddedMaterials> added = library.addFolder(folder, QStringLiteral("站酷"));
        QVERIFY2(added, qPrintable(library.error()));
        // A count of 6 shows that no picture was turned away. A lost one would otherwise surface
        // much later as a search with no result.
        QCOMPARE(added->added, 6);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));

        m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"),
                                                       QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port())),
                                                       10000);
        m_session->signIn(LibraryUsername, LibraryPassword);
        // Signing in runs asynchronously. Waiting for isBusy() to end as well means that the tests
        // start with a session that has no request of its own under way.
        QVERIFY(QTest::qWaitFor([this] { return m_session->isSignedIn() && !m_session->isBusy(); }, zoravi::test::HangGuardMs));
    }

    void cleanupTestCase()
    {
        // The session goes before the service it talks to, and the environment is put away last,
        // after both of its possible users.
        m_session.reset();
        m_service.reset();
        m_xdg.reset();
    }

    void imageSearchFindsTheRepostedPicture()
    {
        // The user's query: picture 4 as someone re-posted it, smaller and re-encoded, as a JPEG file.
        const QString query = m_root.filePath("query.jpg");
        QFile file(query);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The factor 0.6 turns 640 x 480 into 384 x 288, the size expected of the query image at
        // the end of this test.
        file.write(test::nearDuplicateJpeg(test::continuousTonePicture(4, QSize(640, 480)), 0.6));
        // Closing writes out buffered bytes. The controller opens the file by its path, so it
        // would otherwise risk reading a cut-off JPEG.
        file.close();

        SearchController controller(*m_session);
        controller.resetSearch();
        controller.select(query, {}, {});
        // The controller is busy as soon as select() returns, so the wait for "not busy" below
        // cannot succeed before the search has begun.
        QVERIFY(controller.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(controller.state(), QStringLiteral("complete"));
        QVERIFY2(controller.message().isEmpty(), qPrintable(controller.message()));
        QVERIFY(isHexId(controller.searchId(), 32));

        const QJsonArray results = controller.results();
        QVERIFY(!results.isEmpty());
        // The first row is taken as the best one, so this also checks the order of the results and
        // not just that picture 4 is among them.
        const QJsonObject best = results.first().toObject();
        QCOMPARE(best.value("name").toString(), QStringLiteral("pattern-4.jpg"));
        QCOMPARE(matchType(best), QStringLiteral("match"));
        QVERIFY(isHexId(best.value("ref").toString(), 64));
        QCOMPARE(websiteName(best), QStringLiteral("站酷"));
        QCOMPARE(controller.queryImage().size(), QSize(384, 288));

        // The group of the library stands at 站酷's place in the website list.
        const QList<Source> sources = controller.sources();
        const qsizetype place = knownWebsites().indexOf(QStringLiteral("站酷"));
        QCOMPARE(sources[place].name, QStringLiteral("站酷"));
        // All pictures were added under the one library name, so this group holds every result,
        // however many the search returns.
        QCOMPARE(sources[place].count, results.size());
        QVERIFY(sources[place].matchCount >= 1);
    }

    void tagSearchFindsPicturesByTheirWords()
    {
        SearchController controller(*m_session);
        controller.resetSearch();
        // The blanks around the word must be ignored. With them kept as part of the query, no tag
        // would fit.
        controller.searchTags(QStringLiteral("  牡丹 "));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(controller.state(), QStringLiteral("complete"));
        // Comparing the whole list also shows that the pictures without this word stay out.
        QCOMPARE(names(controller.results()), QStringList { QStringLiteral("pattern-3.jpg") });

        // The lower-case "peony" has to find the stored "Peony", and the two words come in another
        // order than in the picture's tags.
        controller.searchTags(QStringLiteral("peony 花卉"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(names(controller.results()), QStringList { QStringLiteral("pattern-3.jpg") });

        controller.searchTags(QStringLiteral("nothing-like-this"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        // A search without a hit still ends as "complete", with an empty list rather than an error
        // state.
        QCOMPARE(controller.state(), QStringLiteral("complete"));
        QVERIFY(controller.results().isEmpty());
    }

private:
    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // everything that keeps files in it.
    QTemporaryDir m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
};

ZORAVI_TEST_MAIN(TestSearchWithService)
#include "tst_search_with_service.moc"
