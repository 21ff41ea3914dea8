// The results viewport as a widget (offscreen), scrolled through application events: the grid geometry per width,
// headings of grouped pages, a card pool that stays bounded while scrolling through 300 and 5,000 rows with cards
// created a few per pass, re-use of cards by ref and by thumbnail address, the window's thumbnails fetched through
// the real loader from a CDN stand-in until the window settles, and the card signals passed on.
#include "scripted_account.h"
#include "thumbnail_fixtures.h"

#include "support/temp_env.h"
#include "support/test_main.h"
#include "website/download_controller.h"
#include "website/endpoints.h"
#include "website/result_card.h"
#include "website/results_viewport.h"
#include "website/thumbnail_loader.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

using namespace zoravi;
using namespace zoravi::website;

namespace {

const QString Search = test::hexNumber(0x5ea, 32);
const QString OtherSearch = test::hexNumber(0x5eb, 32);
const int NoCounts[3] = { 0, 0, 0 };

QJsonObject plainRow(int n, const QString& kind = QString())
{
    QJsonObject row { { "ref", test::hexNumber(quint64(n) + 1, 64) },
                      { "name", QStringLiteral("pattern-%1.tif").arg(n) },
                      { "library_name", "站酷" } };
    if (!kind.isEmpty())
        row["match_type"] = kind;
    return row;
}

// A row whose thumbnail address is on the built-in CDN host (never fetched here: the loader has no such host).
QJsonObject addressedRow(int n, int picture)
{
    QJsonObject row = plainRow(n);
    const QString catalog = test::hexNumber(7, 32);
    const QString id = test::hexNumber(quint64(picture) + 1, 64);
    row["thumbnail_delivery"] = "qiniu";
    row["thumbnail_max_side"] = 512;
    row["thumbnail_catalog_id"] = catalog;
    row["thumbnail_url"] = QStringLiteral("https://%1/material/v1/%2/small-512/%3/%4.webp")
                               .arg(Endpoints::builtIn().thumbnailHost, catalog, id.left(2), id);
    return row;
}

QJsonArray plainRows(int count, int first = 0)
{
    QJsonArray rows;
    for (int i = 0; i < count; ++i)
        rows.append(plainRow(first + i));
    return rows;
}

QString refAt(const QJsonArray& rows, int i)
{
    return rows.at(i).toObject().value("ref").toString();
}

// Runs queued passes and deferred deletions until the viewport has nothing more queued.
void settle(ResultsViewport& viewport)
{
    for (int turn = 0; turn < 1000; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!viewport.isUpdateScheduled())
            return;
    }
    QFAIL("the viewport kept queuing passes");
}

void wheelDown(QWidget* target, int notches)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

class TestResultsViewport : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ResultsViewport> makeViewport(int width = 1000, int height = 700)
    {
        auto viewport = std::make_unique<ResultsViewport>(*m_loader, *m_downloads);
        viewport->resize(width + viewport->verticalScrollBar()->sizeHint().width(), height);
        viewport->show();
        settle(*viewport);
        return viewport;
    }

    int contentCards(ResultsViewport& viewport) const
    {
        // Released cards are disabled until their deferred deletion; the template card is never shown.
        int count = 0;
        for (ResultCard* card : viewport.widget()->findChildren<ResultCard*>(Qt::FindDirectChildrenOnly))
            count += card->isEnabled() && !card->row().value("ref").toString().isEmpty() ? 1 : 0;
        return count;
    }

    void checkPool(ResultsViewport& viewport)
    {
        const int window = int(viewport.windowRows().size());
        QVERIFY2(viewport.poolSize() <= std::max(ResultsViewport::MinPoolSize, window),
                 qPrintable(QStringLiteral("%1 cards for a window of %2").arg(viewport.poolSize()).arg(window)));
        QCOMPARE(contentCards(viewport), viewport.poolSize());
        // Every row of the window has its placed, visible card.
        for (const QJsonValue& value : viewport.windowRows()) {
            ResultCard* card = viewport.cardFor(value.toObject().value("ref").toString());
            QVERIFY(card && card->isVisible());
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_cache = std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", m_dir.filePath("cache").toUtf8());
        m_cdn = std::make_unique<test::CdnStandIn>();
        QVERIFY(m_cdn->isListening());
        m_account = std::make_unique<test::ScriptedAccount>();
        m_account->server().setHandler(
            [](const test::HttpRequest&) { return test::HttpResponse::json(404, R"({"detail":"no such result"})"); });
        QVERIFY(m_account->signIn());
        m_loader = std::make_unique<ThumbnailLoader>(m_account->session(), nullptr, m_cdn->network());
        m_downloads = std::make_unique<DownloadController>(m_account->session(), nullptr,
                                                           std::function<QString(const QString&)>(), QUrl(),
                                                           m_dir.filePath("downloads"));
    }

    void cleanup() { m_loader->clear(false); }

    void cleanupTestCase()
    {
        m_downloads.reset();
        m_loader.reset();
        m_account.reset();
        m_cdn.reset();
        m_cache.reset();
    }

    void gridFollowsTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("cardWidth");
        QTest::newRow("1000") << 1000 << 5 << 193;
        QTest::newRow("1600") << 1600 << 7 << 221;
        QTest::newRow("2000") << 2000 << 7 << 278;
        QTest::newRow("300") << 300 << 1 << 300;
        QTest::newRow("100") << 100 << 1 << 130;
    }

    void gridFollowsTheWidth()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QFETCH(int, cardWidth);
        auto viewport = makeViewport(width);
        QCOMPARE(viewport->viewport()->width(), width);
        viewport->setResults(Search, plainRows(12), false, NoCounts, false);
        settle(*viewport);
        QCOMPARE(viewport->columns(), columns);
        QCOMPARE(viewport->cardWidth(), cardWidth);
        for (int i = 0; i < std::min(columns, 5); ++i) {
            ResultCard* card = viewport->cardFor(plainRow(i).value("ref").toString());
            QVERIFY(card);
            QCOMPARE(card->geometry(), QRect(i * (cardWidth + 8), 0, cardWidth, viewport->cardHeight()));
        }
        QCOMPARE(viewport->horizontalScrollBar()->isVisible(), false);
    }

    void pagesLayOutUnderTheirHeadings()
    {
        auto viewport = makeViewport(1000);
        viewport->setResults(Search, plainRows(10), false, NoCounts, false);
        settle(*viewport);
        const int pitch = viewport->cardHeight() + 6;
        QCOMPARE(viewport->groups().size(), 1);
        QCOMPARE(viewport->groups()[0].heading, 0);
        QCOMPARE(viewport->cardRect(5).topLeft(), QPoint(0, pitch));
        QCOMPARE(viewport->widget()->minimumHeight(), 2 * pitch - 6);
        const QList<QLabel*> headings = viewport->widget()->findChildren<QLabel*>(QRegularExpression("^websiteResultGroup"));
        QCOMPARE(headings.size(), 3);
        for (QLabel* label : headings)
            QVERIFY(!label->isVisible());

        QJsonArray rows;
        for (int i = 0; i < 3; ++i)
            rows.append(plainRow(i, "match"));
        for (int i = 3; i < 10; ++i)
            rows.append(plainRow(i, "similar"));
        const int counts[3] = { 3, 7, 0 };
        viewport->setTimingText(QStringLiteral("用时 1.2 秒"));
        viewport->setResults(Search, rows, true, counts, false);
        settle(*viewport);
        QCOMPARE(viewport->groups().size(), 2);
        const int h = viewport->groups()[0].heading;
        QVERIFY(h >= 28);
        QLabel* match = viewport->widget()->findChild<QLabel*>("websiteResultGroup0");
        QLabel* similar = viewport->widget()->findChild<QLabel*>("websiteResultGroup1");
        QLabel* plain = viewport->widget()->findChild<QLabel*>("websiteResultGroup2");
        QCOMPARE(match->geometry(), QRect(0, 0, 1000, h));
        QCOMPARE(viewport->cardRect(0).top(), h + 6);
        QCOMPARE(similar->y(), h + 6 + pitch);
        QCOMPARE(viewport->cardRect(3).top(), 2 * (h + 6) + pitch);
        QCOMPARE(viewport->cardRect(8).top(), 2 * (h + 6) + 2 * pitch);
        QCOMPARE(viewport->widget()->minimumHeight(), 2 * (h + 6) + 3 * pitch - 6);
        QCOMPARE(match->text(), QStringLiteral("匹配 · 3 张    用时 1.2 秒"));
        QCOMPARE(match->toolTip(), QStringLiteral("从开始搜索到收到完整结果，不包含预览图片加载时间"));
        QCOMPARE(similar->text(), QStringLiteral("相似 · 7 张"));
        QVERIFY(similar->toolTip().isEmpty());
        QCOMPARE(plain->property("baseText").toString(), QStringLiteral("普通搜索结果 · 0 张"));
        QVERIFY(match->isVisible() && similar->isVisible() && !plain->isVisible());

        viewport->setRunning(true);
        settle(*viewport);
        QVERIFY(!match->isVisible() && !similar->isVisible());
        QVERIFY(viewport->cardFor(refAt(rows, 0))->isVisible());
    }

    void emptyPageShowsThePlaceholder()
    {
        auto viewport = makeViewport(800);
        QLabel* placeholder = nullptr;
        for (QLabel* label : viewport->widget()->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("搜索的图片会显示在这里"))
                placeholder = label;
        }
        QVERIFY(placeholder && placeholder->isVisible());
        QCOMPARE(placeholder->geometry(), QRect(0, 0, 800, 50));
        viewport->setResults(Search, plainRows(3), false, NoCounts, false);
        settle(*viewport);
        QVERIFY(!placeholder->isVisible());
        viewport->clear();
        QVERIFY(placeholder->isVisible());
        QCOMPARE(viewport->poolSize(), 0);
        settle(*viewport);
        QCOMPARE(contentCards(*viewport), 0);
    }

    // Each pass creates at most four cards; the window settles only after the pass that created the last.
    void aFirstWindowIsBuiltAFewCardsPerPass()
    {
        auto viewport = makeViewport(1000, 700);
        QSignalSpy settled(viewport.get(), &ResultsViewport::windowSettled);
        viewport->setResults(Search, plainRows(30), false, NoCounts, false);
        QList<int> pool;
        for (int turn = 0; turn < 100 && viewport->isUpdateScheduled(); ++turn) {
            QCoreApplication::processEvents();
            pool.append(viewport->poolSize());
            if (viewport->poolSize() < int(viewport->windowRows().size()))
                QCOMPARE(settled.size(), 0);
        }
        QVERIFY(pool.size() >= 3);
        QVERIFY2(pool[0] <= 4, qPrintable(QString::number(pool[0])));
        for (int i = 1; i < pool.size(); ++i)
            QVERIFY(pool[i] - pool[i - 1] <= 4);
        QCOMPARE(viewport->poolSize(), int(viewport->windowRows().size()));
        // Not all 30 rows: only the visible card rows and one row of margin.
        QVERIFY(viewport->poolSize() < 30);
    }

    void poolStaysBoundedWhileScrolling_data()
    {
        QTest::addColumn<int>("rows");
        QTest::newRow("300 rows") << 300;
        QTest::newRow("5000 rows") << 5000;
    }

    void poolStaysBoundedWhileScrolling()
    {
        QFETCH(int, rows);
        auto viewport = makeViewport(1000, 700);
        const QJsonArray page = plainRows(rows);
        viewport->setResults(Search, page, false, NoCounts, false);
        settle(*viewport);
        checkPool(*viewport);
        QScrollBar* bar = viewport->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);

        // Through 300 rows every page step is checked; through 5,000 the keys come faster than the passes, as
        // when a user holds the key down. No pass runs between the keys of a check, so the work (cards made for
        // each new window) follows the number of checks, not of keys.
        const int keysPerCheck = rows <= 300 ? 1 : 32;
        int steps = 0;
        while (bar->value() < bar->maximum()) {
            if (steps % 4 == 3)
                wheelDown(viewport->viewport(), 2);
            else
                QTest::keyClick(viewport.get(), Qt::Key_PageDown);
            if (++steps % keysPerCheck == 0) {
                settle(*viewport);
                checkPool(*viewport);
            }
            QVERIFY(steps < 5000);
        }
        settle(*viewport);
        checkPool(*viewport);
        ResultCard* last = viewport->cardFor(refAt(page, rows - 1));
        QVERIFY(last && last->isVisible());
        QCOMPARE(last->geometry(), viewport->cardRect(rows - 1));
        QVERIFY(!viewport->cardFor(refAt(page, 0)));  // evicted long ago

        // Back to the top by dragging the scroll bar's handle.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, handle.center());
        QTest::mouseMove(bar, QPoint(handle.center().x(), handle.center().y() - bar->height() / 2));
        QTest::mouseMove(bar, QPoint(handle.center().x(), -bar->height()));
        QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(handle.center().x(), -bar->height()));
        settle(*viewport);
        QCOMPARE(bar->value(), 0);
        checkPool(*viewport);
        QVERIFY(viewport->cardFor(refAt(page, 0))->isVisible());
    }

    void cardsAreReusedByRefAndByAddress()
    {
        auto viewport = makeViewport(1000, 700);
        QJsonArray first;
        for (int i = 0; i < 6; ++i)
            first.append(addressedRow(i, 100 + i));
        viewport->setResults(Search, first, false, NoCounts, false);
        settle(*viewport);
        QList<ResultCard*> cards;
        for (int i = 0; i < 6; ++i) {
            cards.append(viewport->cardFor(refAt(first, i)));
            QVERIFY(cards.last());
            cards.last()->setThumbnail(QImage(QSize(32, 32), QImage::Format_RGB32));
        }

        // The same search grows: known refs keep their cards, the scroll position stays.
        QJsonArray grown = first;
        for (int i = 6; i < 60; ++i)
            grown.append(plainRow(i));
        viewport->setResults(Search, grown, false, NoCounts, false);
        settle(*viewport);
        wheelDown(viewport->viewport(), 3);
        settle(*viewport);
        const int scrolled = viewport->verticalScrollBar()->value();
        QVERIFY(scrolled > 0);
        viewport->setResults(Search, grown, false, NoCounts, true);
        settle(*viewport);
        QCOMPARE(viewport->verticalScrollBar()->value(), scrolled);
        viewport->setResults(Search, grown, false, NoCounts, false);
        settle(*viewport);
        QCOMPARE(viewport->verticalScrollBar()->value(), 0);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(viewport->cardFor(refAt(first, i)), cards[i]);

        // A new search brings pictures 100..103 back under new refs; the new ref of picture 101 already had a card
        // of its own (it was row 1 before), so picture 102's old card is released rather than moved onto it.
        QJsonArray next;
        next.append(addressedRow(500, 100));  // new ref, same address as old row 0
        next.append(addressedRow(1, 101));    // same ref and address as old row 1
        next.append(addressedRow(1, 102));    // shares that ref, with the address of old row 2
        next.append(addressedRow(503, 103));  // new ref, same address as old row 3
        viewport->setResults(OtherSearch, next, false, NoCounts, false);
        QCOMPARE(viewport->cardFor(refAt(next, 0)), cards[0]);
        QCOMPARE(viewport->cardFor(refAt(next, 1)), cards[1]);
        QCOMPARE(viewport->cardFor(refAt(next, 3)), cards[3]);
        QVERIFY(!cards[0]->thumbnail().isNull());  // the picture stays on screen
        QCOMPARE(cards[0]->row(), next.at(0).toObject());
        QCOMPARE(cards[0]->searchId(), OtherSearch);
        QVERIFY(!viewport->cardFor(refAt(first, 4)));
        QVERIFY(!cards[2]->isEnabled());
        QCOMPARE(viewport->poolSize(), 3);
        settle(*viewport);
        QCOMPARE(contentCards(*viewport), 3);
    }

    // The real loader fetches the window's thumbnails from the CDN stand-in; once three quarters have arrived the
    // window settles once and the rest of the page is asked for in background.
    void theWindowFillsWithThumbnailsAndSettlesOnce()
    {
        auto viewport = makeViewport(1000, 500);
        QJsonArray rows;
        for (int i = 0; i < 40; ++i) {
            const QJsonObject row = m_cdn->row(quint64(9000 + i));
            test::HttpResponse response;
            response.contentType = "image/webp";
            response.body = test::encodedPicture("WEBP", QSize(320, 240), quint32(i + 1));
            m_cdn->server().route("GET", test::CdnStandIn::pathOf(row), response);
            rows.append(row);
        }
        QSignalSpy settled(viewport.get(), &ResultsViewport::windowSettled);
        viewport->setResults(Search, rows, false, NoCounts, false);
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, zoravi::test::HangGuardMs);
        const QJsonArray window = viewport->windowRows();
        QVERIFY(window.size() < rows.size());
        // Every row of the page ends up in memory: the window first, the rest in background.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(rows.begin(), rows.end(), [this](const QJsonValue& row) {
            return !m_loader->cached(row.toObject().value("ref").toString(), false).isNull();
        }), zoravi::test::HangGuardMs);
        for (const QJsonValue& value : window) {
            ResultCard* card = viewport->cardFor(value.toObject().value("ref").toString());
            QVERIFY(card);
            QTRY_VERIFY(!card->findChild<QPushButton*>("websiteResultImage")->icon().isNull());
        }
        settle(*viewport);
        QCOMPARE(settled.size(), 1);
    }

    // The largest page the service may announce: once the window has settled, every other row reaches the loader
    // as a background job, nearest first, handed over a slice per turn of the event loop.
    void aPageOf128000RowsReachesTheLoaderWholeAndNearestFirst()
    {
        constexpr int Total = 128000;
        // Held fetches must outlast the test on any machine: one that times out leaves the queue by the other route.
        website::ThumbnailNetwork patient = m_cdn->network(3600000, 3600000);
        patient.guardMs = 3600000;
        m_loader = std::make_unique<ThumbnailLoader>(m_account->session(), nullptr, patient);
        const auto restore = qScopeGuard([this] {
            m_loader = std::make_unique<ThumbnailLoader>(m_account->session(), nullptr, m_cdn->network());
        });
        // The CDN keeps every fetch waiting, so the loader's queue holds what it was given.
        m_cdn->server().setHandler([](const test::HttpRequest&) {
            test::HttpResponse response = test::HttpResponse::json(404, "{}");
            response.hold = true;
            return response;
        });
        auto viewport = makeViewport(1000, 500);
        QJsonArray rows;
        QHash<QString, int> indexOf;
        for (int i = 0; i < Total; ++i) {
            const QJsonObject row = m_cdn->row(quint64(200000 + i));
            indexOf.insert(row.value("ref").toString(), i);
            rows.append(row);
        }
        QSignalSpy settled(viewport.get(), &ResultsViewport::windowSettled);
        viewport->setResults(Search, rows, false, NoCounts, false);
        // The page is indexed on a thread of its own; then its window shows.
        QTRY_VERIFY_WITH_TIMEOUT(!viewport->windowRows().isEmpty(), zoravi::test::HangGuardMs);
        settle(*viewport);
        // The window's pictures come as from the memory cache; the page then settles.
        for (const QJsonValue& value : viewport->windowRows())
            emit m_loader->ready(value.toObject().value("ref").toString(), false, QImage());
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(viewport->backgroundRowsLeft(), 0);

        QSet<QString> queued;
        int previous = -1;
        for (const ThumbnailLoader::Job& job : m_loader->cloudQueue()) {
            queued.insert(job.ref);
            if (!job.background)
                continue;
            // Below the window of a page scrolled to its top, nearer means a lower index.
            const int index = indexOf.value(job.ref, -1);
            QVERIFY2(index > previous, qPrintable(QStringLiteral("%1 after %2").arg(index).arg(previous)));
            previous = index;
        }
        for (auto it = m_loader->activeJobs().cbegin(); it != m_loader->activeJobs().cend(); ++it)
            queued.insert(it->job.ref);
        QCOMPARE(queued.size(), Total);

        m_loader->clear(false);
        m_cdn->server().releaseHeld();
        m_cdn->server().setHandler([](const test::HttpRequest&) { return test::HttpResponse::json(200, "{}"); });
    }

    void cardClicksBecomeViewportSignals()
    {
        auto viewport = makeViewport(1000, 500);
        const QJsonArray rows = plainRows(4);
        viewport->setResults(Search, rows, false, NoCounts, false);
        settle(*viewport);
        QSignalSpy previews(viewport.get(), &ResultsViewport::previewRequested);
        QSignalSpy sources(viewport.get(), &ResultsViewport::sourceRequested);
        ResultCard* card = viewport->cardFor(refAt(rows, 2));
        QTest::mouseClick(card->findChild<QPushButton*>("websiteResultImage"), Qt::LeftButton);
        QCOMPARE(previews.size(), 1);
        QCOMPARE(previews[0][0].toString(), refAt(rows, 2));
        QTest::mouseClick(card->findChild<QPushButton*>("websiteOriginalSite"), Qt::LeftButton);
        QCOMPARE(sources.size(), 1);
        QCOMPARE(sources[0][0].toString(), Search);
        QCOMPARE(sources[0][1].toJsonObject(), rows.at(2).toObject());
        QCOMPARE(sources[0][2].value<QWidget*>(), static_cast<QWidget*>(card));
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<test::ScopedEnv> m_cache;
    std::unique_ptr<test::CdnStandIn> m_cdn;
    std::unique_ptr<test::ScriptedAccount> m_account;
    std::unique_ptr<ThumbnailLoader> m_loader;
    std::unique_ptr<DownloadController> m_downloads;
};

ZORAVI_TEST_MAIN(TestResultsViewport)
#include "tst_results_viewport.moc"
