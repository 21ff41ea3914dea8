// The thumbnail loader through a real signed-in session (scripted service) and a TLS stand-in for the CDN: answers
// from memory, one job per key, the CDN retry and the fall-back to the service's preview route, the service queue
// limit, clearing, the prefetch window's re-aiming, caps, order and plan, and a shutdown with work in flight.
#include "scripted_account.h"
#include "response_column.h"
#include "thumbnail_fixtures.h"

#include "support/temp_env.h"
#include "support/test_main.h"
#include "website/thumbnail_loader.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace zoravi;
using namespace zoravi::website;

namespace {

// Search ids are 32 lower-case hex digits, as the preview route's pattern in initTestCase demands;
// a malformed id would not get past the loader.
const QString ThumbnailSearch = test::hexNumber(0xa11ce, 32);
const QString OtherThumbnailSearch = test::hexNumber(0xb0b, 32);

using test::ReadyThumbnail;

QString refOf(const QJsonObject& row)
{
    return row.value("ref").toString();
}

QJsonArray array(const QList<QJsonObject>& rows)
{
    QJsonArray list;
    for (const QJsonObject& row : rows)
        list.append(row);
    return list;
}

// The row is taken by value, so the caller's row keeps its address. Without a thumbnail_url, the
// service's preview route is the one way left to get the picture.
QJsonObject withoutCdn(QJsonObject row)
{
    row.remove("thumbnail_url");
    return row;
}

QStringList jobRefs(const QList<ThumbnailLoader::Job>& jobs)
{
    QStringList list;
    for (const ThumbnailLoader::Job& job : jobs)
        list.append(job.ref);
    return list;
}

// Different sizes and seeds let a test tell from the delivered picture which server it came from.
test::HttpResponse pngReply(QSize size, quint32 seed = 1)
{
    test::HttpResponse response;
    response.contentType = "image/png";
    response.body = test::encodedPicture("PNG", size, seed);
    return response;
}

// A held answer stays with the server until releaseHeld(), which keeps the loader's slots occupied
// while a test looks at them.
test::HttpResponse held(test::HttpResponse response)
{
    response.hold = true;
    return response;
}

}  // namespace

class TestThumbnailLoader : public QObject {
    Q_OBJECT

private:
    // The default limits equal the hang guard, so a slow machine does not set off a retry by
    // accident. Tests that need silence to count as a failure pass short limits.
    std::unique_ptr<ThumbnailLoader> makeLoader(int firstTryMs = zoravi::test::HangGuardMs, int retryMs = zoravi::test::HangGuardMs)
    {
        auto loader = std::make_unique<ThumbnailLoader>(m_account->session(), nullptr,
                                                        m_cdn->network(firstTryMs, retryMs));
        // The deliveries of the previous test are dropped here, so the counts in m_ready begin at
        // 0 with each new loader.
        m_ready.clear();
        // The connection is made before the loader is given any work, so answers delivered from
        // inside request() are recorded as well.
        connect(loader.get(), &ThumbnailLoader::ready, this, [this](const QString& ref, bool large, const QImage& image) {
            m_ready.append(ReadyThumbnail { ref, large, image });
        });
        return loader;
    }

    // A row with its own CDN address; numbers are never reused, so the shared disk cache answers nothing.
    QJsonObject freshRow(int group = 0) { return m_cdn->row(m_nextRow++, group); }

    // The route has to be in place before the loader asks for the row, as the request may go out
    // straight away.
    void serve(const QJsonObject& row, const test::HttpResponse& response)
    {
        m_cdn->server().route("GET", test::CdnStandIn::pathOf(row), response);
    }

    // Matches on the end of the path, whatever the search id. Small and large previews share that
    // path and differ in the query, so both are counted.
    QList<test::HttpRequest> previewRequests(const QString& ref) const
    {
        QList<test::HttpRequest> found;
        for (const test::HttpRequest& request : m_account->server().requests()) {
            if (request.path.endsWith("/previews/" + ref.toUtf8()))
                found.append(request);
        }
        return found;
    }

    int readyCount(const QString& ref) const
    {
        return int(std::count_if(m_ready.cbegin(), m_ready.cend(), [&](const ReadyThumbnail& r) { return r.ref == ref; }));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The cache folder is redirected before the first loader is built, so a picture left on
        // the disk by another run cannot answer a request.
        m_cache = std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", m_dir.filePath("cache").toUtf8());
        m_cdn = std::make_unique<test::CdnStandIn>();
        QVERIFY(m_cdn->isListening());
        m_account = std::make_unique<test::ScriptedAccount>();
        // Being static, the pattern can be used inside the handler without a capture. It accepts
        // lower-case digits alone, 32 for the search and 64 for the picture.
        static const QRegularExpression previews(QStringLiteral("^/api/material-library/searches/[0-9a-f]{32}/previews/[0-9a-f]{64}$"));
        // The handler reads the members anew for each request, so a test changes the service's
        // behaviour by setting m_preview, m_holdPreviews or m_refusedBearer, even while requests
        // are running.
        m_account->server().setHandler([this](const test::HttpRequest& request) {
            if (request.method != "GET" || !previews.match(QString::fromUtf8(request.path)).hasMatch())
                return test::HttpResponse::json(404, R"({"detail":"no such route"})");
            // The token of the storm is refused, as the service does once it has expired.
            if (!m_refusedBearer.isEmpty() && request.headers.value("authorization") == m_refusedBearer)
                return test::HttpResponse::json(401, R"({"detail":"登录已失效"})");
            // The hold mark goes onto a copy, so m_preview itself stays as the test has set it.
            test::HttpResponse response = m_preview;
            response.hold = m_holdPreviews;
            return response;
        });
        QVERIFY(m_account->signIn());
    }

    // Runs before every test function, so a held route or a refused token from one test does not
    // leak into the next.
    void init()
    {
        // 256 x 192 serves as the mark of the service: tests of the fall-back recognise by this
        // size that the picture came from the preview route.
        m_preview = pngReply({ 256, 192 }, 4);
        m_holdPreviews = false;
        m_refusedBearer.clear();
    }

    void cleanupTestCase()
    {
        m_account.reset();
        m_cdn.reset();
        m_cache.reset();
    }

    void cdnThumbnailsAreDecodedCachedAndSharedByAddress()
    {
        auto loader = makeLoader();
        const QJsonObject row = freshRow();
        serve(row, pngReply({ 800, 600 }));
        loader->request(ThumbnailSearch, row, false, true);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(m_ready[0].ref, refOf(row));
        QVERIFY(!m_ready[0].large);
        // The limit for a small thumbnail is 512. 800 x 600 is reduced by 0.64 to 512 x 384.
        QCOMPARE(m_ready[0].image.size(), QSize(512, 384));
        QCOMPARE(loader->cached(refOf(row), false).size(), QSize(512, 384));
        // Small and large are separate keys, so a small thumbnail in memory does not count as the
        // large preview.
        QVERIFY(loader->cached(refOf(row), true).isNull());
        QVERIFY(previewRequests(refOf(row)).isEmpty());

        // Asked again, and by another result showing the same CDN picture: answered before request returns.
        loader->request(ThumbnailSearch, row, false, false);
        QCOMPARE(m_ready.size(), 2);
        // Another ref and another search with an unchanged thumbnail_url: the picture is found by
        // its address, and its delivery carries the new ref.
        QJsonObject sameAddress = row;
        sameAddress["ref"] = test::hexNumber(0xfeed, 64);
        loader->request(OtherThumbnailSearch, sameAddress, false, false);
        QCOMPARE(m_ready.size(), 3);
        QCOMPARE(m_ready[2].ref, sameAddress["ref"].toString());
        QCOMPARE(loader->cached(sameAddress["ref"].toString(), false).size(), QSize(512, 384));
        // Three deliveries cost one request to the CDN.
        QCOMPARE(m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).size(), 1);
    }

    void twoRequestsForOneKeyMakeOneJob()
    {
        auto loader = makeLoader();
        const QJsonObject row = freshRow();
        // Holding the answer keeps the first job running while the second request for the same key
        // comes in.
        serve(row, held(pngReply({ 64, 64 })));
        loader->request(ThumbnailSearch, row, false, true);
        // This request differs from the first in its last argument, which marks background work.
        // The key does not include it, so the running job is joined.
        loader->request(ThumbnailSearch, row, false, false);
        QCOMPARE(loader->activeJobs().size(), 1);
        QVERIFY(m_cdn->server().waitForRequests(int(m_cdn->server().requests().size()) + 1));
        m_cdn->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        // A second delivery or a second job would show up within this time; the count checked just
        // before could still be too early.
        QTest::qWait(100);
        QCOMPARE(m_ready.size(), 1);
        QCOMPARE(m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).size(), 1);
    }

    void cdnFailuresFallBackToThePreviewRoute_data()
    {
        QTest::addColumn<test::HttpResponse>("response");
        QTest::addColumn<int>("cdnTries");

        // The route gives the same answer each time, so the retry fails as well and the expected
        // number of tries is 2.
        QTest::newRow("503 twice: retried once") << test::HttpResponse::json(503, "{}") << 2;
        test::HttpResponse silent;
        silent.neverAnswer = true;
        QTest::newRow("never answering: retried once") << silent << 2;
        QTest::newRow("404: no retry") << test::HttpResponse::json(404, "{}") << 1;
        QTest::newRow("302: no retry, not followed") << test::HttpResponse::redirect(302, "https://127.0.0.1:1/x.png") << 1;
        // The answer succeeds and names a picture type, so the failure comes to light in the
        // decoder. Asking again would bring the same bytes, hence a single try.
        test::HttpResponse garbage;
        garbage.contentType = "image/webp";
        garbage.body = "RIFF not really a picture";
        QTest::newRow("bytes that do not decode") << garbage << 1;
    }

    void cdnFailuresFallBackToThePreviewRoute()
    {
        QFETCH(test::HttpResponse, response);
        QFETCH(int, cdnTries);
        // Short limits only where no answer comes: an answer that a slow machine delivers late must not be
        // taken for a silence and asked for again.
        auto loader = response.neverAnswer ? makeLoader(300, 500) : makeLoader();
        const QJsonObject row = freshRow();
        serve(row, response);
        QList<bool> tries;  // retry or not, as each try went out
        // The observer is set before the request, or the first try would be missed. It compares
        // paths, so that fetches for other addresses stay out of the list.
        loader->transport().setFetchObserver([&](const QUrl& url, int, bool retry) {
            if (url.path().toUtf8() == test::CdnStandIn::pathOf(row))
                tries.append(retry);
        });
        loader->request(ThumbnailSearch, row, false, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(m_ready[0].image.size(), QSize(256, 192));
        // The order matters too: a first try that is no retry, followed by one marked as a retry
        // where the failure allows it.
        QCOMPARE(tries, (cdnTries == 2 ? QList<bool> { false, true } : QList<bool> { false }));
        // A silence can end a try before its request reached the server; an answer came from the server itself.
        const qsizetype served = m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).size();
        // Zero, one or two requests may have arrived when nothing was answered, so just the upper
        // bound is checked; the exact number of tries was checked through the observer.
        if (response.neverAnswer)
            QVERIFY(served <= cdnTries);
        else
            QCOMPARE(served, qsizetype(cdnTries));
        const QList<test::HttpRequest> previews = previewRequests(refOf(row));
        QCOMPARE(previews.size(), 1);
        QCOMPARE(previews[0].target, ("/api/material-library/searches/" + ThumbnailSearch + "/previews/" + refOf(row)
                                      + "?size=small").toUtf8());
        QVERIFY(previews[0].headers.value("authorization").startsWith("Bearer "));
        // The bytes of a failed CDN answer are not kept; otherwise a later request would find them
        // in memory and fail on them again.
        QVERIFY(!loader->hasRawBytes(row));
        // Stored under its own key now, not the CDN's.
        QCOMPARE(loader->cached(refOf(row), false).size(), QSize(256, 192));
    }

    void previewsAlwaysComeFromTheService()
    {
        auto loader = makeLoader();
        const QJsonObject row = freshRow();
        // The limit for a large preview is 1600, so 2400 x 1200 is reduced by two thirds to 1600 x
        // 800.
        m_preview = pngReply({ 2400, 1200 }, 2);
        loader->request(ThumbnailSearch, row, true, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QVERIFY(m_ready[0].large);
        QCOMPARE(m_ready[0].image.size(), QSize(1600, 800));
        // The row does have a CDN address, but that address serves thumbnails. A large preview
        // leaves it unused.
        QVERIFY(m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).isEmpty());
        // value(0) gives an empty request if none was sent, so the comparison fails cleanly
        // instead of reading past the end of the list.
        QCOMPARE(previewRequests(refOf(row)).value(0).query.queryItemValue("size"), QStringLiteral("large"));
        QCOMPARE(loader->cached(refOf(row), true).size(), QSize(1600, 800));
    }

    void aServiceReplyThatIsNoPictureGivesANullPicture()
    {
        auto loader = makeLoader();
        const QJsonObject row = withoutCdn(freshRow());
        m_preview = test::HttpResponse::json(200, R"({"detail":"not a picture"})");
        loader->request(ThumbnailSearch, row, false, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        // The null picture is still announced through ready, so whoever asked learns that nothing
        // will come.
        QVERIFY(m_ready[0].image.isNull());
        // The failure is not stored as a cached picture.
        QVERIFY(loader->cached(refOf(row), false).isNull());

        m_preview = test::HttpResponse::json(404, R"({"detail":"结果不存在"})");
        const QJsonObject gone = withoutCdn(freshRow());
        loader->request(ThumbnailSearch, gone, false, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 2, zoravi::test::HangGuardMs);
        QVERIFY(m_ready[1].image.isNull());
    }

    void invalidIdsAreIgnored()
    {
        auto loader = makeLoader();
        QJsonObject row = freshRow();
        // The id contains letters, so upper case really changes it, and the loader accepts
        // lower-case digits alone.
        loader->request(ThumbnailSearch.toUpper(), row, false, false);
        // Replacing the first digit with "x" keeps the length at 64, so the refusal comes from the
        // character and not from the length.
        row["ref"] = QStringLiteral("x") + refOf(row).mid(1);
        loader->request(ThumbnailSearch, row, false, false);
        QVERIFY(loader->activeJobs().isEmpty());
        QTest::qWait(50);
        QVERIFY(m_ready.isEmpty());
    }

    void theServiceQueueIsLimited()
    {
        auto loader = makeLoader();
        m_holdPreviews = true;
        // The server is shared by all the tests and may still hold answers from before, so the
        // check below compares with this starting count.
        const int heldBefore = m_account->server().heldCount();
        // Large previews go to the service even though the rows have CDN addresses. This number
        // fills all the running slots and then the queue to its last place.
        for (int i = 0; i < ThumbnailLoader::MaxApiInFlight + ThumbnailLoader::MaxApiQueue; ++i)
            loader->request(ThumbnailSearch, freshRow(), true, false);
        QCOMPARE(loader->apiInFlight(), ThumbnailLoader::MaxApiInFlight);
        QCOMPARE(loader->apiQueue().size(), ThumbnailLoader::MaxApiQueue);
        QVERIFY(m_ready.isEmpty());

        const QJsonObject refused = freshRow();
        loader->request(ThumbnailSearch, refused, true, false);
        // The request beyond the limit is answered with a null picture before request() returns,
        // as no event loop has run since.
        QCOMPARE(m_ready.size(), 1);
        QCOMPARE(m_ready[0].ref, refOf(refused));
        QVERIFY(m_ready[0].image.isNull());

        // A thumbnail with a CDN address does not wait for the service.
        const QJsonObject thumbnail = freshRow();
        serve(thumbnail, held(pngReply({ 32, 32 })));
        loader->request(ThumbnailSearch, thumbnail, false, false);
        QVERIFY(loader->activeJobs().contains(refOf(thumbnail) + ":small"));
        // The running requests must really have reached the server before clear() is tested;
        // otherwise their late answers would not be put to the test.
        QTRY_COMPARE_WITH_TIMEOUT(m_account->server().heldCount(), heldBefore + ThumbnailLoader::MaxApiInFlight, zoravi::test::HangGuardMs);

        // clear() gives back the slots of both routes and empties the queue at once, without
        // waiting for the servers.
        loader->clear(false);
        QCOMPARE(loader->apiInFlight(), 0);
        QCOMPARE(loader->cloudInFlight(), 0);
        QVERIFY(loader->apiQueue().isEmpty());
        m_account->server().releaseHeld();
        m_cdn->server().releaseHeld();
        // The answers now come in for jobs that no longer exist. The count staying at 1 shows that
        // they are dropped.
        QTest::qWait(300);
        QCOMPARE(m_ready.size(), 1);
    }

    // The token expired (a laptop woke after half an hour): every preview that is running is answered 401. The
    // session renews once, the refused previews go out again under the new token, and the rows queued behind them
    // follow: no slot of the service route stays taken.
    void aStormOf401sLeavesNoSlotTaken()
    {
        auto loader = makeLoader();
        // The last profile request carries the token the session uses now; this is the one the
        // handler will refuse from here on.
        const QList<test::HttpRequest> profiles = m_account->server().requestsTo("/api/auth/me");
        QVERIFY(!profiles.isEmpty());
        m_refusedBearer = profiles.last().headers.value("authorization");
        // Renewals are compared with this starting count, as the account is shared with the other
        // tests.
        const int renewals = m_account->requestCount("/api/desktop-security/session/refresh");
        QList<QJsonObject> rows;
        // Twice the slot count means that half the rows run and are refused while the other half
        // wait in the queue. With 4 slots that is 8 rows.
        for (int i = 0; i < 2 * ThumbnailLoader::MaxApiInFlight; ++i) {
            rows.append(withoutCdn(freshRow()));
            loader->request(ThumbnailSearch, rows.last(), false, false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), rows.size(), zoravi::test::HangGuardMs);
        for (const ReadyThumbnail& ready : std::as_const(m_ready))
            QVERIFY(!ready.image.isNull());
        QCOMPARE(loader->apiInFlight(), 0);
        QVERIFY(loader->apiQueue().isEmpty());
        // One renewal serves all the refused requests. A renewal for each refusal would raise the
        // count by the number of slots.
        QCOMPARE(m_account->requestCount("/api/desktop-security/session/refresh"), renewals + 1);
        // The refused ones went out twice, the others once.
        int refused = 0;
        for (const QJsonObject& row : std::as_const(rows)) {
            const QList<test::HttpRequest> sent = previewRequests(refOf(row));
            QVERIFY(sent.size() == 1 || sent.size() == 2);
            // With 4 slots, 4 rows were sent twice and 4 once. A larger number would mean that
            // queued rows still went out under the old token.
            refused += sent.size() == 2 ? 1 : 0;
            QVERIFY(sent.last().headers.value("authorization") != m_refusedBearer);
        }
        QCOMPARE(refused, ThumbnailLoader::MaxApiInFlight);
    }

    void clearKeepsOnlyCdnPicturesWhenAsked()
    {
        auto loader = makeLoader();
        const QJsonObject cdnRow = freshRow();
        serve(cdnRow, pngReply({ 100, 80 }));
        const QJsonObject serviceRow = withoutCdn(freshRow());
        loader->request(ThumbnailSearch, cdnRow, false, false);
        loader->request(ThumbnailSearch, serviceRow, false, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 2, zoravi::test::HangGuardMs);

        // With true, the bytes fetched from the CDN stay in memory, while the service's pictures
        // go, as those belong to one search.
        loader->clear(true);
        QVERIFY(loader->cached(refOf(serviceRow), false).isNull());
        QVERIFY(loader->hasRawBytes(cdnRow));
        // The alias went with the clear; a new search showing the same CDN picture is answered from memory.
        QVERIFY(loader->cached(refOf(cdnRow), false).isNull());
        loader->request(OtherThumbnailSearch, cdnRow, false, false);
        // The count rises before any event loop runs, so the picture was decoded from the kept
        // bytes within request().
        QCOMPARE(m_ready.size(), 3);
        QCOMPARE(m_ready[2].image.size(), QSize(100, 80));

        loader->clear(false);
        QVERIFY(!loader->hasRawBytes(cdnRow));
        loader->request(OtherThumbnailSearch, cdnRow, false, false);
        // Right after the request nothing has been delivered, which shows that clear(false)
        // emptied the memory. The picture follows once the event loop runs.
        QCOMPARE(m_ready.size(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 4, zoravi::test::HangGuardMs);
    }

    void cacheCosts_data()
    {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<int>("cost");
        // The cost is the size in whole KiB, but at least 1, so an empty entry still counts
        // towards the cache's limit.
        QTest::newRow("empty") << qsizetype(0) << 1;
        // 2047 / 1024 is rounded down to 1, and the step to 2 comes at exactly 2048.
        QTest::newRow("2047") << qsizetype(2047) << 1;
        QTest::newRow("2048") << qsizetype(2048) << 2;
        QTest::newRow("512 x 512 x 4") << qsizetype(512 * 512 * 4) << 1024;
    }

    void cacheCosts()
    {
        QFETCH(qsizetype, bytes);
        QFETCH(int, cost);
        QCOMPARE(thumbnailCacheCost(bytes), cost);
    }

    void prefetchReaimsSortsAndDrops()
    {
        auto loader = makeLoader();
        m_holdPreviews = true;
        QList<QJsonObject> rows;
        // Without CDN addresses all ten rows need the service: four run, held by the server, and
        // six wait in the order given.
        for (int i = 0; i < 10; ++i)
            rows.append(withoutCdn(freshRow()));
        loader->prefetch(ThumbnailSearch, array(rows));
        QCOMPARE(loader->apiInFlight(), 4);
        QCOMPARE(jobRefs(loader->apiQueue()), (QStringList { refOf(rows[4]), refOf(rows[5]), refOf(rows[6]),
                                                             refOf(rows[7]), refOf(rows[8]), refOf(rows[9]) }));

        // The view's order wins; a preview of another search and a background thumbnail of it wait too.
        const QJsonObject otherPreview = withoutCdn(freshRow());
        const QJsonObject otherThumbnail = withoutCdn(freshRow());
        loader->request(OtherThumbnailSearch, otherPreview, true, false);
        loader->request(OtherThumbnailSearch, otherThumbnail, false, true);
        // Asking for the same rows in reverse order must sort the waiting ones anew, while rows 0
        // to 3 keep running because they are still wanted.
        QList<QJsonObject> reversed(rows.crbegin(), rows.crend());
        loader->prefetch(ThumbnailSearch, array(reversed));
        // The preview comes first and survives although it belongs to another search. The other
        // search's background thumbnail is missing from the list: it was dropped.
        QCOMPARE(jobRefs(loader->apiQueue()), (QStringList { refOf(otherPreview), refOf(rows[9]), refOf(rows[8]),
                                                             refOf(rows[7]), refOf(rows[6]), refOf(rows[5]),
                                                             refOf(rows[4]) }));

        // Rows 0-3 run and are no longer wanted: cancelled, and their slots go to the preview and rows 6, 5.
        // Row 5 is given twice and sorts by its later place; row 4 is dropped.
        loader->prefetch(ThumbnailSearch, array({ rows[5], rows[7], rows[6], rows[5] }));
        // The keys come in no fixed order, so both lists are sorted first. Four slots hold the
        // preview and rows 7, 6 and 5.
        QStringList running = loader->activeJobs().keys();
        running.sort();
        QStringList expected { refOf(otherPreview) + ":large", refOf(rows[7]) + ":small", refOf(rows[6]) + ":small",
                               refOf(rows[5]) + ":small" };
        expected.sort();
        QCOMPARE(running, expected);
        QVERIFY(loader->apiQueue().isEmpty());
        QCOMPARE(loader->apiInFlight(), 4);

        // A row that now carries a CDN address leaves the service queue for the CDN.
        QJsonObject withCdn = m_cdn->row(quint64(refOf(rows[6]).toULongLong(nullptr, 16) - 1));
        // The row was rebuilt from its number, read back out of the ref, so it has the same ref as
        // row 6 but now carries an address.
        serve(withCdn, held(pngReply({ 16, 16 })));
        loader->prefetch(ThumbnailSearch, array({ withCdn }));
        QVERIFY(loader->activeJobs().contains(refOf(withCdn) + ":small"));
        // The key is the same as before, so the route flag is what shows that the job was moved
        // and not simply left running.
        QVERIFY(loader->activeJobs().value(refOf(withCdn) + ":small").job.cloudRoute);
        QCOMPARE(loader->apiInFlight(), 1);  // only the preview

        loader->clear(false);
        m_account->server().releaseHeld();
        m_cdn->server().releaseHeld();
    }

    void prefetchKeepsTheCdnBudgets()
    {
        auto loader = makeLoader();
        QList<QJsonObject> rows;
        for (int i = 0; i < 140; ++i) {
            rows.append(freshRow());
            // The held answers keep all the jobs running, so the counters below show the budgets
            // and not how fast the server is.
            serve(rows.last(), held(pngReply({ 16, 16 })));
        }
        loader->prefetch(ThumbnailSearch, array(rows.mid(0, 100)));
        // All 100 rows are wanted by the view, so they count as foreground work and the background
        // budget does not touch them.
        QCOMPARE(loader->cloudInFlight(), 100);
        QCOMPARE(loader->backgroundInFlight(), 0);

        // 40 new rows: the 100 are demoted, and unwanted ones are cancelled until the new ones fit.
        loader->prefetch(ThumbnailSearch, array(rows.mid(100, 40)));
        // 100 + 40 would be 140, which is 12 over the limit of 128. Twelve unwanted jobs are
        // cancelled, leaving 88 in the background beside the 40 new ones.
        QCOMPARE(loader->cloudInFlight(), 128);
        QCOMPARE(loader->backgroundInFlight(), 88);
        for (int i = 100; i < 140; ++i)
            QVERIFY(!loader->activeJobs().value(refOf(rows[i]) + ":small").job.background);

        // Nothing wanted: everything is background now, cut back to its budget.
        loader->prefetch(ThumbnailSearch, QJsonArray());
        // All 128 jobs are background work now, and that budget is 96, so 32 more are cancelled.
        QCOMPARE(loader->backgroundInFlight(), 96);
        QCOMPARE(loader->cloudInFlight(), 96);
        // Cancelled jobs are not put back into the queue; they would otherwise start again as soon
        // as a slot became free.
        QVERIFY(loader->cloudQueue().isEmpty());

        loader->clear(false);
        m_cdn->server().releaseHeld();
    }

    void thePlanSpreadsOverGroupsAndStops()
    {
        auto loader = makeLoader();
        // Answers that stay held keep any job from finishing, so the running set and the queue
        // stand still while they are compared.
        m_cdn->server().setHandler([](const test::HttpRequest&) { return held(test::HttpResponse::json(404, "{}")); });
        // 70 groups of 25 rows (the 25th is past a group's share), interleaved; a group of its own repeats an
        // address already planned, and a row without one is never prefetched.
        QJsonArray stored;
        QList<QList<QJsonObject>> groups(70);
        // Rows run in the outer loop and groups in the inner one, so the stored list goes through
        // all 70 groups before it comes to the second row of any.
        for (int r = 0; r < 25; ++r) {
            for (int g = 0; g < 70; ++g) {
                groups[g].append(freshRow(g));
                stored.append(groups[g].last());
            }
        }
        QJsonObject repeated = groups[1][0];
        // A new ref and a library_id of its own make this a different result in a different group,
        // yet its address is the one of groups[1][0], which is planned already.
        repeated["ref"] = test::hexNumber(0xdead, 64);
        repeated["library_id"] = QStringLiteral("L99");
        stored.append(repeated);
        stored.append(withoutCdn(freshRow(98)));

        QStringList expected;
        // One row per group and pass. 21 passes over 70 groups give 1470, and the first 66 groups
        // of the next pass bring the plan to 1536, before the share of 24 per group is used up.
        for (int pass = 0; pass < 24 && expected.size() < 1536; ++pass) {
            for (int g = 0; g < 70 && expected.size() < 1536; ++g)
                expected.append(refOf(groups[g][pass]));
        }

        // setSearch comes first because prefetch takes the plan from the rows stored here. The
        // empty array means that the view itself wants nothing.
        loader->setSearch(ThumbnailSearch, stored);
        loader->prefetch(ThumbnailSearch, QJsonArray());
        // 96 jobs run and 1440 wait, which together make up the whole plan.
        QCOMPARE(loader->activeJobs().size() + loader->cloudQueue().size(), 1536);
        QCOMPARE(loader->backgroundInFlight(), 96);
        QStringList running;
        for (const ThumbnailLoader::Active& active : loader->activeJobs()) {
            QVERIFY(active.job.prefetch && active.job.background && active.job.cloudRoute);
            running.append(active.job.ref);
        }
        running.sort();
        // The first 96 are all 70 groups of the first pass and 26 of the second. Which of them
        // runs where is not fixed, so both lists are sorted.
        QStringList first = expected.mid(0, 96);
        first.sort();
        QCOMPARE(running, first);
        // The queue is compared unsorted, as its order decides what is fetched next.
        QCOMPARE(jobRefs(loader->cloudQueue()), expected.mid(96));

        // The stored rows feed one plan only.
        loader->prefetch(ThumbnailSearch, QJsonArray());
        QCOMPARE(loader->activeJobs().size() + loader->cloudQueue().size(), 1536);

        loader->clear(false);
        // The handler is taken away again because the following tests set up routes of their own
        // on this shared server.
        m_cdn->server().setHandler({});
        m_cdn->server().releaseHeld();
    }

    void prefetchedBytesWaitUndecodedUntilAskedFor()
    {
        auto loader = makeLoader();
        const QJsonObject row = freshRow();
        serve(row, pngReply({ 300, 200 }));
        loader->setSearch(ThumbnailSearch, array({ row }));
        loader->prefetch(ThumbnailSearch, QJsonArray());
        // Both conditions are needed: the bytes have arrived, and the job that fetched them has
        // ended and no longer counts as running.
        QTRY_VERIFY_WITH_TIMEOUT(loader->hasRawBytes(row) && loader->activeJobs().isEmpty(), zoravi::test::HangGuardMs);
        // A prefetch announces nothing and decodes nothing. Its raw bytes are present while the
        // cache of decoded pictures is still empty.
        QVERIFY(m_ready.isEmpty());
        QVERIFY(loader->cached(refOf(row), false).isNull());

        loader->request(ThumbnailSearch, row, false, true);
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(m_ready[0].image.size(), QSize(300, 200));
        // The request was served from the bytes in memory, so the CDN has still been asked a
        // single time.
        QCOMPARE(m_cdn->server().requestsTo(test::CdnStandIn::pathOf(row)).size(), 1);
    }

    void aPrefetchAskedForFallsBackAndAnUnwantedOneIsDropped()
    {
        auto loader = makeLoader();
        const QJsonObject asked = freshRow();
        const QJsonObject unwanted = freshRow(1);
        // Both prefetches get the same 404, so the different outcomes below come just from one of
        // them having been asked for in the meantime.
        serve(asked, held(test::HttpResponse::json(404, "{}")));
        serve(unwanted, held(test::HttpResponse::json(404, "{}")));
        loader->setSearch(ThumbnailSearch, array({ asked, unwanted }));
        loader->prefetch(ThumbnailSearch, QJsonArray());
        QCOMPARE(loader->activeJobs().size(), 2);
        loader->request(ThumbnailSearch, asked, false, true);
        // The request takes over the running prefetch and clears its mark instead of starting a
        // second job; from then on a failure has to be answered.
        QVERIFY(!loader->activeJobs().value(refOf(asked) + ":small").job.prefetch);
        QVERIFY(loader->activeJobs().value(refOf(unwanted) + ":small").job.prefetch);

        // Both requests must be waiting at the server before the release, as releaseHeld() acts on
        // the answers held at that moment.
        QTRY_COMPARE_WITH_TIMEOUT(m_cdn->server().heldCount(), 2, zoravi::test::HangGuardMs);
        m_cdn->server().releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 1, zoravi::test::HangGuardMs);
        // The unwanted job ends as well. Without this wait, the checks below could pass just
        // because it was still running.
        QTRY_VERIFY_WITH_TIMEOUT(loader->activeJobs().isEmpty(), zoravi::test::HangGuardMs);
        QCOMPARE(m_ready[0].ref, refOf(asked));
        // The service's size shows that the asked-for row went on to the preview route after the
        // 404.
        QCOMPARE(m_ready[0].image.size(), QSize(256, 192));
        QCOMPARE(previewRequests(refOf(asked)).size(), 1);
        QVERIFY(previewRequests(refOf(unwanted)).isEmpty());
        QCOMPARE(readyCount(refOf(unwanted)), 0);
    }

    void shutdownWithWorkInFlightLeavesNoThread()
    {
        auto loader = makeLoader();
        m_holdPreviews = true;
        // Each row is asked for twice, small through the CDN and large through the service, so
        // both routes have work in flight when the loader goes.
        for (int i = 0; i < 6; ++i) {
            const QJsonObject row = freshRow();
            serve(row, held(pngReply({ 16, 16 })));
            loader->request(ThumbnailSearch, row, false, false);
            loader->request(ThumbnailSearch, row, true, false);
        }
        // The QPointer turns null when the thread object is destroyed, so it can be checked after
        // the loader that owned it is gone.
        QPointer<QThread> thread = loader->transport().networkThread();
        QVERIFY(thread);
        // Work must be waiting on both servers first, or the loader might be destroyed before
        // anything was sent.
        QTRY_VERIFY_WITH_TIMEOUT(m_cdn->server().heldCount() > 0 && m_account->server().heldCount() > 0, zoravi::test::HangGuardMs);
        loader.reset();
        // Checked right after reset(): the destructor itself has to see the thread stopped and
        // deleted, not leave that for later.
        QVERIFY(!thread);
        m_cdn->server().releaseHeld();
        m_account->server().releaseHeld();
        QTest::qWait(300);
        QVERIFY(m_ready.isEmpty());
    }

    void noCdnRequestEverCarriedCredentials()
    {
        // The session is signed in and its token goes to the service; the CDN never sees it.
        auto loader = makeLoader(300, 500);
        // The three answers cover success, failure without a retry and failure with one, so the
        // first request, the retry and the fall-back are all examined for credentials.
        const QList<test::HttpResponse> answers { pngReply({ 40, 30 }), test::HttpResponse::json(404, "{}"),
                                                  test::HttpResponse::json(503, "{}") };
        for (const test::HttpResponse& answer : answers) {
            const QJsonObject row = freshRow();
            serve(row, answer);
            loader->request(ThumbnailSearch, row, false, false);
        }
        // One picture from the CDN and two from the service after the fall-back make three
        // deliveries.
        QTRY_COMPARE_WITH_TIMEOUT(m_ready.size(), 3, zoravi::test::HangGuardMs);
        // One request for the picture, one for the 404 and two for the 503 make 4. The server also
        // remembers the earlier tests' requests, so the number can be higher, and those are
        // checked as well.
        QVERIFY(m_cdn->server().requests().size() >= 4);
        for (const test::HttpRequest& request : m_cdn->server().requests()) {
            QVERIFY(!request.headers.contains("authorization"));
            QVERIFY(!request.headers.contains("cookie"));
        }
    }

private:
    // Declared first and so destroyed last, after the members whose files may lie in this folder.
    QTemporaryDir m_dir;
    std::unique_ptr<test::ScopedEnv> m_cache;
    std::unique_ptr<test::CdnStandIn> m_cdn;
    std::unique_ptr<test::ScriptedAccount> m_account;
    test::HttpResponse m_preview;
    bool m_holdPreviews = false;
    // While this is empty, no token is refused.
    QByteArray m_refusedBearer;
    quint64 m_nextRow = 1;
    QList<ReadyThumbnail> m_ready;
};

ZORAVI_TEST_MAIN(TestThumbnailLoader)
#include "tst_thumbnail_loader.moc"
