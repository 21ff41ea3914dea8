// The thumbnail transport against a TLS stand-in for the CDN: status classification, the body cap acting while
// the body streams, deadlines, redirects left unfollowed, the disk cache and its eviction, pre-connects,
// cancellation through the context object and a shutdown with replies in flight.
#include "response_column.h"
#include "thumbnail_fixtures.h"

#include "support/temp_env.h"
#include "support/test_main.h"
#include "website/thumbnail_transport.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <optional>

using namespace zoravi;
using namespace zoravi::website;

namespace {

// The defaults describe a final failure with no bytes, which is also what fetchOnce() returns when
// no callback arrived in time.
struct Outcome {
    QByteArray bytes;
    bool ok = false;
    bool transient = false;
};

// Keeps the latest outcome and a separate call count, so a case can prove that the callback never
// ran and not just that a fetch failed.
struct Probe {
    std::optional<Outcome> outcome;
    int calls = 0;

    // The returned function holds a pointer to this probe, so the probe must stay alive for as
    // long as the transport may still call it.
    ThumbnailTransport::Callback callback()
    {
        return [this](QByteArray bytes, bool ok, bool transient) {
            ++calls;
            outcome = Outcome { bytes, ok, transient };
        };
    }
};

// Each case takes its own number because the server's routes, its request log and the disk cache
// are shared; path(7) gives "/material/v1/thumb-7.webp".
QByteArray path(int n)
{
    return QByteArray("/material/v1/thumb-") + QByteArray::number(n) + ".webp";
}

}  // namespace

class TestThumbnailTransport : public QObject {
    Q_OBJECT

private:
    QUrl url(const QByteArray& path) const { return QUrl(m_cdn->server().baseUrl().toString() + QString::fromUtf8(path)); }

    // The deadline is a cap on real work here (2 MiB through TLS on a loaded machine can take seconds); only the
    // case about deadlines passes a short one. The wait outlasts the deadline and the transport's own guard.
    Outcome fetchOnce(ThumbnailTransport& transport, const QByteArray& path, int timeoutMs = zoravi::test::HangGuardMs / 2)
    {
        QObject context;
        Probe probe;
        transport.fetch(url(path), timeoutMs, false, &context, probe.callback());
        // On failure the macro executes a plain return, which would not compile in a function that
        // returns an Outcome. The lambda absorbs it: the failure is recorded and the function
        // carries on to the default outcome below.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(probe.outcome.has_value(), zoravi::test::HangGuardMs); }();
        return probe.outcome.value_or(Outcome {});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Must be set before the first transport is built, so that the disk cache lands in the
        // temporary directory, where theDiskCacheAnswersUntilEvicted() looks for it.
        m_cache = std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", m_dir.filePath("cache").toUtf8());
        m_cdn = std::make_unique<test::CdnStandIn>();
        QVERIFY(m_cdn->isListening());
    }

    void cleanupTestCase()
    {
        m_cdn.reset();
        m_cache.reset();
    }

    // Every row that is not ok expects a size of 0: a failed fetch hands over no partial body,
    // even when the server sent one.
    void repliesAreClassified_data()
    {
        QTest::addColumn<test::HttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("transient");
        QTest::addColumn<int>("bodySize");

        const QByteArray picture = test::encodedPicture("PNG", { 64, 48 });
        test::HttpResponse found;
        found.contentType = "image/png";
        found.body = picture;
        QTest::newRow("200") << found << true << false << int(picture.size());

        test::HttpResponse full;
        full.contentType = "image/webp";
        full.body = QByteArray(ThumbnailTransport::MaxBodyBytes, 'x');
        QTest::newRow("200 of exactly 2 MiB") << full << true << false << int(ThumbnailTransport::MaxBodyBytes);
        // The row above already holds its own copy of the response, so growing the body here
        // leaves it at exactly the cap. The two rows pin the boundary: 2097152 bytes pass, 2097153
        // fail as transient.
        full.body.append('x');
        QTest::newRow("200 one byte over 2 MiB") << full << false << true << 0;

        QTest::newRow("404") << test::HttpResponse::json(404, "{}") << false << false << 0;
        QTest::newRow("503") << test::HttpResponse::json(503, "{}") << false << true << 0;
        QTest::newRow("500") << test::HttpResponse::json(500, "{}") << false << true << 0;
        // A success status other than 200 is still no picture, and like the 404 it counts as
        // final, while the 5xx rows count as transient.
        QTest::newRow("204") << test::HttpResponse::json(204, "") << false << false << 0;
        QTest::newRow("dropped connection") << test::HttpResponse::dropped() << false << true << 0;

        test::HttpResponse cut = found;
        // The status is still 200 here, so only the early end of the connection can tell this
        // reply from the first row.
        cut.closeAfterBodyBytes = picture.size() / 2;
        QTest::newRow("truncated body") << cut << false << true << 0;
    }

    void repliesAreClassified()
    {
        QFETCH(test::HttpResponse, response);
        QFETCH(bool, ok);
        QFETCH(bool, transient);
        QFETCH(int, bodySize);
        // Starts at 100, clear of the fixed numbers 1 to 10 in the other cases, and moves on for
        // each row, so no row can be answered from another row's cache entry.
        const QByteArray where = path(m_nextPath++);
        m_cdn->server().route("GET", where, response);

        ThumbnailTransport transport(nullptr, m_cdn->network());
        const Outcome outcome = fetchOnce(transport, where);
        QCOMPARE(outcome.ok, ok);
        QCOMPARE(outcome.transient, transient);
        QCOMPARE(outcome.bytes.size(), bodySize);
        // Failed rows have empty bytes while most of their responses have a body, so the contents
        // are comparable only on success.
        if (ok)
            QCOMPARE(outcome.bytes, response.body);
    }

    void redirectsAreNotFollowed()
    {
        m_cdn->server().route("GET", path(1), test::HttpResponse::redirect(302, url(path(2)).toEncoded()));
        // The target really exists, so a transport that followed the redirect would report success
        // and leave a request in the log.
        m_cdn->server().route("GET", path(2), test::HttpResponse::json(200, "{}"));
        ThumbnailTransport transport(nullptr, m_cdn->network());
        const Outcome outcome = fetchOnce(transport, path(1));
        QVERIFY(!outcome.ok);
        QVERIFY(!outcome.transient);
        QVERIFY(m_cdn->server().requestsTo(path(2)).isEmpty());
    }

    void nothingCarriesCredentials()
    {
        // The log also holds the requests of earlier cases; with 12 of them, mid(12) below leaves
        // just those made here.
        const int before = int(m_cdn->server().requests().size());
        m_cdn->server().route("GET", path(3), test::HttpResponse::json(404, "{}"));
        ThumbnailTransport transport(nullptr, m_cdn->network());
        fetchOnce(transport, path(3));
        const QList<test::HttpRequest> requests = m_cdn->server().requests().mid(before);
        // Without this check an empty list would skip the loop and the case would pass without
        // looking at any header.
        QVERIFY(!requests.isEmpty());
        for (const test::HttpRequest& request : requests) {
            QVERIFY(!request.headers.contains("authorization"));
            QVERIFY(!request.headers.contains("cookie"));
        }
    }

    void theCapActsWhileTheBodyStreams()
    {
        // 40 MiB in slow pieces: read only at the end, this would run into the 20 s deadline instead.
        test::HttpResponse endless;
        endless.contentType = "image/webp";
        endless.body = QByteArray(40 * 1024 * 1024, 'y');
        // At 256 KiB every 100 ms the ninth piece crosses the 2 MiB cap, about a second into the
        // transfer.
        endless.chunkSize = 256 * 1024;
        endless.chunkIntervalMs = 100;
        m_cdn->server().route("GET", path(4), endless);

        ThumbnailTransport transport(nullptr, m_cdn->network());
        QObject context;
        Probe probe;
        transport.fetch(url(path(4)), 20000, false, &context, probe.callback());
        QTRY_VERIFY_WITH_TIMEOUT(probe.outcome.has_value(), zoravi::test::HangGuardMs);
        QVERIFY(!probe.outcome->ok);
        QVERIFY(probe.outcome->transient);
    }

    void aServerThatNeverAnswersTimesOut()
    {
        test::HttpResponse silent;
        silent.neverAnswer = true;
        m_cdn->server().route("GET", path(5), silent);
        ThumbnailTransport transport(nullptr, m_cdn->network());
        const Outcome outcome = fetchOnce(transport, path(5), 300);
        QVERIFY(!outcome.ok);
        QVERIFY(outcome.transient);
    }

    void anAuthorityOtherThanTheGivenOneIsRefused()
    {
        // The system's authorities do not know the test CA, and the test CA is not the system's.
        m_cdn->server().route("GET", path(6), test::HttpResponse::json(200, "{}"));
        // A local copy, so the changed authority does not reach the transports of other cases.
        ThumbnailNetwork network = m_cdn->network();
        network.trustedAuthorities = { test::makeTestCertificates(QStringLiteral("Another CA")).ca };
        ThumbnailTransport transport(nullptr, network);
        const Outcome outcome = fetchOnce(transport, path(6));
        QVERIFY(!outcome.ok);
        // An empty log shows that the connection was refused during the handshake, before the path
        // was sent.
        QVERIFY(m_cdn->server().requestsTo(path(6)).isEmpty());
    }

    void theDiskCacheAnswersUntilEvicted()
    {
        test::HttpResponse cacheable;
        cacheable.contentType = "image/png";
        cacheable.body = test::encodedPicture("PNG", { 20, 20 }, 9);
        // Fresh for a day, so the second fetch below may be answered without asking the server
        // again.
        cacheable.headers = { { "Cache-Control", "public, max-age=86400" } };
        m_cdn->server().route("GET", path(7), cacheable);

        ThumbnailTransport transport(nullptr, m_cdn->network());
        QCOMPARE(fetchOnce(transport, path(7)).bytes, cacheable.body);
        QCOMPARE(fetchOnce(transport, path(7)).bytes, cacheable.body);
        QCOMPARE(m_cdn->server().requestsTo(path(7)).size(), 1);
        QVERIFY(!QDir(m_dir.filePath("cache")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

        // The next fetch follows at once, so the eviction has to take effect ahead of it; the
        // request count going from 1 to 2 proves that it did.
        transport.evict(url(path(7)));
        QCOMPARE(fetchOnce(transport, path(7)).bytes, cacheable.body);
        QCOMPARE(m_cdn->server().requestsTo(path(7)).size(), 2);
    }

    void aNullOrDeadContextGetsNothing()
    {
        test::HttpResponse held;
        held.hold = true;
        held.body = "{}";
        m_cdn->server().route("GET", path(8), held);
        ThumbnailTransport transport(nullptr, m_cdn->network());
        Probe probe;
        // Without a context nothing is even started, which is why the pending count is checked
        // straight away, with no waiting.
        transport.fetch(url(path(8)), 3000, false, nullptr, probe.callback());
        QCOMPARE(transport.pendingCount(), 0);

        auto* context = new QObject;
        transport.fetch(url(path(8)), 3000, false, context, probe.callback());
        // The request has to reach the server first, so that the context is deleted while its
        // reply is outstanding.
        QVERIFY(m_cdn->server().waitForRequests(int(m_cdn->server().requests().size()) + 1));
        delete context;
        // Checked before the event loop runs again: deleting the context must drop the fetch
        // immediately.
        QCOMPARE(transport.pendingCount(), 0);
        m_cdn->server().releaseHeld();
        // Gives a stray callback time to show up after the held reply is released; checking at
        // once would prove nothing.
        QTest::qWait(200);
        QCOMPARE(probe.calls, 0);
    }

    void prewarmOpensOneConnectionPerQuietSpell()
    {
        test::CdnStandIn cdn;
        QVERIFY(cdn.isListening());
        ThumbnailTransport transport(nullptr, cdn.network());
        transport.prewarm();
        transport.prewarm();
        QTRY_COMPARE_WITH_TIMEOUT(cdn.server().connectionCount(), 1, zoravi::test::HangGuardMs);
        // The wait above ends as soon as the count reaches 1, so a second connection needs this
        // extra time to become visible.
        QTest::qWait(300);
        QCOMPARE(cdn.server().connectionCount(), 1);

        // Right after a fetch, a pre-connect is pointless.
        test::CdnStandIn busy;
        QVERIFY(busy.isListening());
        busy.server().route("GET", path(9), test::HttpResponse::json(404, "{}"));
        ThumbnailTransport fetching(nullptr, busy.network());
        QObject context;
        Probe probe;
        fetching.fetch(QUrl(busy.server().baseUrl().toString() + QString::fromUtf8(path(9))), 3000, false, &context,
                       probe.callback());
        // The single connection counted below is the fetch's own, so this call must not have added
        // another.
        fetching.prewarm();
        QTRY_VERIFY_WITH_TIMEOUT(probe.outcome.has_value(), zoravi::test::HangGuardMs);
        QTest::qWait(300);
        QCOMPARE(busy.server().connectionCount(), 1);
    }

    void shutdownWithRepliesInFlightEndsTheThread()
    {
        test::HttpResponse held;
        held.hold = true;
        held.body = "{}";
        m_cdn->server().route("GET", path(10), held);
        auto transport = std::make_unique<ThumbnailTransport>(nullptr, m_cdn->network());
        // Becomes null once the thread object is destroyed, so the check after the reset covers
        // its deletion and not only its end.
        QPointer<QThread> thread = transport->networkThread();
        QVERIFY(thread);
        QObject context;
        Probe probe;
        // Taken before the fetches start, so that a request arriving early still counts towards
        // the one waited for.
        const int before = int(m_cdn->server().requests().size());
        for (int i = 0; i < 5; ++i)
            transport->fetch(url(path(10)), 20000, false, &context, probe.callback());
        QVERIFY(m_cdn->server().waitForRequests(before + 1));
        // The thread must be gone by the time this returns, since no events are processed before
        // the next check.
        transport.reset();
        QVERIFY(!thread);
        m_cdn->server().releaseHeld();
        QTest::qWait(200);
        // The context and the probe are both still alive here, so the silence comes from the
        // shutdown and not from a dead receiver.
        QCOMPARE(probe.calls, 0);
    }

private:
    // Declared first and therefore destroyed last, so the directory outlives everything that may
    // still use it.
    QTemporaryDir m_dir;
    int m_nextPath = 100;
    std::unique_ptr<test::ScopedEnv> m_cache;
    std::unique_ptr<test::CdnStandIn> m_cdn;
};

ZORAVI_TEST_MAIN(TestThumbnailTransport)
#include "tst_thumbnail_transport.moc"
