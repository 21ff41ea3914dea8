// Result pictures end to end against the real local service, run in-process: thumbnails and previews of a real
// search come from the service's preview route through the signed-in session, also as the fall-back when the CDN
// stand-in has no picture; a search that is not the user's gives no picture.
#include "library_service.h"
#include "thumbnail_fixtures.h"

#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "support/material_pictures.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "account/session.h"
#include "website/search_controller.h"
#include "website/thumbnail_loader.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::website;

namespace {

using test::LibraryPassword;
using test::LibraryUsername;
using test::ReadyThumbnail;

}  // namespace

// Starts a service and a signed-in session once, runs one real search, and checks which pictures a
// loader delivers for its rows. The search id and rows are kept in members and shared by the
// tests, which therefore depend on the set-up having succeeded. Each test builds its own loader,
// requests pictures for a different row, and waits on the event loop until the ready signal has
// filled the shared list. Sizes tell the outcomes apart: 640 x 480 for a large picture, 256 x 192
// for a small one, and a null image for a refusal.
class TestThumbnailsWithService : public QObject {
    Q_OBJECT

private:
    // Empties the shared list before connecting, so a test counts only its own loader's pictures.
    // The loader works on the shared session and must be gone before cleanupTestCase() releases
    // it; a local in each test ensures that.
    std::unique_ptr<ThumbnailLoader> makeLoader()
    {
        auto loader = std::make_unique<ThumbnailLoader>(*m_session, nullptr, m_cdn->network());
        m_ready.clear();
        connect(loader.get(), &ThumbnailLoader::ready, this, [this](const QString& ref, bool large, const QImage& image) {
            m_ready.append(ReadyThumbnail { ref, large, image });
        });
        return loader;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Both variables are set before the service and session start, so XDG lookups made from
        // then on land in the temporary directory.
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
        m_cache = std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", m_root.filePath("cache").toUtf8());
        m_cdn = std::make_unique<test::CdnStandIn>();
        QVERIFY(m_cdn->isListening());

        test::LibraryService started;
        const QString failure = test::startLibraryService(m_root.path(), LibraryUsername, LibraryPassword, started);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        m_service = std::move(started.service);
        m_session = std::move(started.session);

        // The controller lives only for this function; later tests need just the id and rows
        // copied out of it.
        SearchController controller(*m_session);
        controller.resetSearch();
        controller.searchTags(QStringLiteral("牡丹"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(controller.state(), QStringLiteral("complete"));
        m_searchId = controller.searchId();
        m_rows = controller.results();
        // One row for each test below, at indexes 0, 1 and 2.
        QCOMPARE(m_rows.size(), 3);
    }

    // Releases in reverse order of set-up, so the session goes while its service still exists.
    void cleanupTestCase()
    {
        m_session.reset();
        m_service.reset();
        m_cdn.reset();
        m_cache.reset();
        m_xdg.reset();
    }

    void thumbnailsAndPreviewsComeFromThePreviewRoute()
    {
        auto loader = makeLoader();
        const QJsonObject row = m_rows.at(0).toObject();
        // Without a CDN address in the row, the pictures below can't have come from the CDN.
        QVERIFY(thumbnailUrl(row).isEmpty());
        loader->request(m_searchId, row, false, true);
        loader->request(m_searchId, row, true, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 2, zoravi::test::HangGuardMs);
        // The two answers may arrive in either order, so the expected size follows the large flag,
        // not the position.
        for (const ReadyThumbnail& ready : std::as_const(m_ready)) {
            QCOMPARE(ready.ref, row.value("ref").toString());
            QCOMPARE(ready.image.size(), ready.large ? QSize(640, 480) : QSize(256, 192));
        }
        QCOMPARE(loader->cached(row.value("ref").toString(), true).size(), QSize(640, 480));
    }

    void aMissingCdnPictureFallsBackToTheService()
    {
        auto loader = makeLoader();
        // The same result as the CDN would list it, with a CDN address the stand-in does not have.
        QJsonObject row = m_rows.at(1).toObject();
        const QJsonObject cdn = m_cdn->row(77);
        for (const char* field : { "thumbnail_delivery", "thumbnail_max_side", "thumbnail_catalog_id" })
            row[field] = cdn[field];
        const QString ref = row.value("ref").toString();
        // Puts this row's ref into the borrowed address, then swaps the folder for the ref's first
        // two characters: a ref starting with "a3" turns /00/ into /a3/.
        row["thumbnail_url"] = cdn["thumbnail_url"].toString().replace(cdn["ref"].toString(), ref)
                                   .replace(QStringLiteral("/00/"), QLatin1Char('/') + ref.left(2) + QLatin1Char('/'));
        m_cdn->server().route("GET", test::CdnStandIn::pathOf(row), test::HttpResponse::json(404, "{}"));

        loader->request(m_searchId, row, false, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(m_ready[0].image.size(), QSize(256, 192));
        // Proves the CDN was asked, and only once; the picture size alone would also pass if the
        // loader had skipped it.
        QCOMPARE(m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).size(), 1);
    }

    void aSearchThatIsNotTheUsersGivesNoPicture()
    {
        auto loader = makeLoader();
        // The row is real but the search id is made up, so only the id can cause the refusal.
        loader->request(test::hexNumber(0x5eed, 32), m_rows.at(2).toObject(), false, false);
        // A refusal still emits ready, which is why the test can wait for one entry and then check
        // for a null image.
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QVERIFY(m_ready[0].image.isNull());
    }

private:
    // Declared first and so destroyed last, after every member that may still use the directory.
    QTemporaryDir m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ScopedEnv> m_cache;
    std::unique_ptr<test::CdnStandIn> m_cdn;
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
    QString m_searchId;
    QJsonArray m_rows;
    QList<ReadyThumbnail> m_ready;
};

ZORAVI_TEST_MAIN(TestThumbnailsWithService)
#include "tst_thumbnails_with_service.moc"
