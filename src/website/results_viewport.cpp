/*
 * Turns a page of result rows into positioned cards in two stages: setResults indexes the rows
 * into runs and lookup tables, then updatePass lays out the content, works out which rows lie near
 * the visible band and gives those rows cards. Scrolling, resizing and theme changes all go
 * through scheduleUpdate, which folds them into one pass. Once most thumbnails of the window have
 * arrived, settleCheck queues the rest of the page through feedBackground. Two generation
 * counters, one for indexing and one for feeding, let a late callback see that its page or window
 * was replaced.
 */
#include "website/results_viewport.h"

#include "ui_theme/controller.h"
#include "website/result_card.h"
#include "website/result_records.h"
#include "website/thumbnail_loader.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace zoravi::website {
namespace {

const std::array<QString, 3> GroupNames = { QStringLiteral("匹配"), QStringLiteral("相似"),
                                            QStringLiteral("普通搜索结果") };
const QString TimingToolTip = QStringLiteral("从开始搜索到收到完整结果，不包含预览图片加载时间");

// The narrowest column of a multi-column layout plus its gap: 178 less the gap of 8 leaves cards
// of at least 170. MinCardWidth therefore matters only when a single column is left.
constexpr int ColumnPitch = 178;
constexpr int MaxColumns = 7;
constexpr int MinCardWidth = 130;
constexpr int MinHeadingHeight = 28;
constexpr qint64 PassBudgetMs = 2;
// Half a frame at 60 Hz for each slice of a settled page's rows.
constexpr qint64 FeedBudgetMs = 8;

QString refOf(const QJsonObject& row)
{
    return row.value(QLatin1StringView("ref")).toString();
}

// Rows above/below the group's start in card rows, with one row of margin either side.
int firstCardRow(int v, int s, int pitch)
{
    // The division drops the partly scrolled row and the -1 adds the margin: with v = 1000, s = 34
    // and pitch = 226, 966 / 226 is 4, so the window starts at row 3. A group that starts below v
    // gives zero or a negative number and is held at row 0.
    return std::max(0, (v - s) / pitch - 1);
}

}  // namespace

ResultsViewport::ResultsViewport(ThumbnailLoader& loader, DownloadController& downloads, QWidget* parent)
    : QScrollArea(parent)
    , m_loader(loader)
    , m_downloads(downloads)
{
    setObjectName(QStringLiteral("websiteResultsScroll"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    viewport()->setObjectName(QStringLiteral("websiteResultsViewport"));
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A permanent scroll bar keeps the viewport width the same when the content grows past its
    // height, so the column count does not change with the number of rows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("websiteResultsContent"));
    m_content->setAutoFillBackground(false);
    setWidget(m_content);

    // This card stays hidden and out of m_cards; layoutContent measures it to get the one height
    // shared by all cards.
    m_templateCard = new ResultCard(QJsonObject { { QStringLiteral("can_download"), true } }, m_downloads, m_content);
    m_templateCard->hide();

    m_placeholder = new QLabel(QStringLiteral("搜索的图片会显示在这里"), m_content);
    m_placeholder->setAlignment(Qt::AlignCenter);

    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(m_content);
        label->setObjectName(QStringLiteral("websiteResultGroup%1").arg(i));
        label->setTextFormat(Qt::PlainText);
        label->setProperty("resultGroup", true);
        label->hide();
        m_groupLabels[size_t(i)] = label;
    }

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleUpdate(); });
    connect(&m_loader, &ThumbnailLoader::ready, this, &ResultsViewport::thumbnailArrived);
    ui_theme::installThemeHook(this, [this] {
        // No card width equals -1, so the next layout measures the template card again even if the
        // width is unchanged.
        m_measuredWidth = -1;
        scheduleUpdate();
    });
}

ResultsViewport::~ResultsViewport() = default;

// Folds all requests made before the timer fires into one pass. The flag is cleared before
// updatePass runs, so that a pass which leaves cards uncreated can schedule its own successor.
void ResultsViewport::scheduleUpdate()
{
    if (m_updateScheduled)
        return;
    m_updateScheduled = true;
    QTimer::singleShot(0, Qt::PreciseTimer, this, [this] {
        m_updateScheduled = false;
        updatePass();
    });
}

void ResultsViewport::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    scheduleUpdate();
}

// Computes columns, card size and the top of each group, on which cardRect and windowIndexes
// depend. Call it after m_groups or the viewport size changes and before asking for either.
void ResultsViewport::layoutContent()
{
    const int w = viewport()->width();
    // A width of 900 gives (900 + 8) / 178 = 5 columns and cards of (900 - 32) / 5 = 173. A width
    // of 100 gives 0, raised to 1 column, and the card is then held at 130, wider than the
    // viewport.
    m_columns = std::clamp((w + HorizontalGap) / ColumnPitch, 1, MaxColumns);
    m_cardWidth = std::max((w - HorizontalGap * (m_columns - 1)) / m_columns, MinCardWidth);
    // Measuring polishes and lays out a real card, so it is done only when the width differs from
    // the last measured one.
    if (m_cardWidth != m_measuredWidth) {
        m_templateCard->ensurePolished();
        m_templateCard->setCardWidth(m_cardWidth);
        m_templateCard->layout()->activate();
        m_cardHeight = m_templateCard->sizeHint().height();
        m_measuredWidth = m_cardWidth;
    }
    for (QLabel* label : m_groupLabels)
        label->hide();

    int y = 0;
    for (Group& group : m_groups) {
        group.top = y;
        // Rounds up, so a part-filled last row counts: 11 cards in 5 columns take (11 + 4) / 5 = 3
        // rows.
        const int cardRows = (group.count + m_columns - 1) / m_columns;
        const int cards = cardRows * (m_cardHeight + VerticalGap);
        if (group.heading < 1) {
            y += cards;
            continue;
        }
        QLabel* label = m_groupLabels[size_t(group.kind)];
        const int h = std::max(MinHeadingHeight, label->sizeHint().height());
        // Replaces the marker value 1 from indexPage with the real height. It stays above zero, so
        // later layouts still treat the group as having a heading.
        group.heading = h;
        label->setGeometry(0, y, w, h);
        // While a search is running the text is hidden but its space is still reserved below, so
        // the cards do not move when the headings appear.
        label->setVisible(!m_running);
        y += h + VerticalGap + cards;
    }
    // Takes off the gap after the last row; with no groups y is 0 and the result is held at 0
    // instead of -6.
    const int minimum = std::max(0, y - VerticalGap);
    m_content->setMinimumHeight(minimum);
    // The scroll range follows the content at once, so a scroll position set right after this is not clamped.
    m_content->resize(w, std::max(minimum, viewport()->height()));

    m_placeholder->setGeometry(0, 0, w, 50);
    m_placeholder->setVisible(m_rows.isEmpty() && !m_running);
}

// Example with 5 columns of 173 by 220, a group at top 0 with first = 5 and a heading of 28: index
// 12 has offset 7, so column 2 and row 1, giving x = 2 * 181 = 362 and y = 34 + 226 = 260. An
// index in no group, as while a large page is being indexed, gives a null rectangle.
QRect ResultsViewport::cardRect(int index) const
{
    for (const Group& group : m_groups) {
        if (index < group.first || index >= group.first + group.count)
            continue;
        const int offset = index - group.first;
        const int x = (offset % m_columns) * (m_cardWidth + HorizontalGap);
        const int y = group.top + (group.heading != 0 ? group.heading + VerticalGap : 0)
            + (offset / m_columns) * (m_cardHeight + VerticalGap);
        return QRect(x, y, m_cardWidth, m_cardHeight);
    }
    return QRect();
}

QList<int> ResultsViewport::windowIndexes() const
{
    const int v = verticalScrollBar()->value();
    const int h = viewport()->height();
    const int pitch = m_cardHeight + VerticalGap;
    const QRect visible(0, v, viewport()->width(), h);
    QList<int> indexes;
    for (const Group& group : m_groups) {
        const int s = group.top + (group.heading != 0 ? group.heading + VerticalGap : 0);
        const int cardRows = (group.count + m_columns - 1) / m_columns;
        // The +1 is the margin row below. A group already scrolled past has its first row beyond
        // cardRows - 1, and one far below gets a negative last row, so in both cases the loop adds
        // nothing.
        const int lastRow = std::min(cardRows - 1, (v + h - s) / pitch + 1);
        for (int row = firstCardRow(v, s, pitch); row <= lastRow; ++row) {
            for (int column = 0; column < m_columns; ++column) {
                const int index = group.first + row * m_columns + column;
                if (index < group.first + group.count)
                    indexes.append(index);
            }
        }
    }
    // Visible rows move to the front with page order kept inside both parts. This order decides
    // which cards updatePass creates first and the order in which prefetch receives the rows.
    std::stable_partition(indexes.begin(), indexes.end(),
                          [&](int index) { return cardRect(index).intersects(visible); });
    return indexes;
}

// Brings the cards in line with the scroll position: lay out, find the window, hide cards outside
// it, then create or refresh those inside. It can be repeated at will, and when the creation
// budget runs out it schedules itself again to do the rest.
void ResultsViewport::updatePass()
{
    layoutContent();
    const QList<int> window = windowIndexes();

    m_windowRefs.clear();
    QJsonArray windowRows;
    for (int index : window) {
        const QJsonObject row = m_rows.at(index).toObject();
        windowRows.append(row);
        m_windowRefs.insert(refOf(row));
    }
    // A small scroll often leaves the window's rows and their order unchanged, and then the
    // loader's queue is left alone. Any difference, including one of order, ends the settled state
    // and the background feed, so that the new window's rows come before distant ones.
    if (windowRows != m_windowRows) {
        m_windowRows = windowRows;
        m_settled = false;
        stopBackground();
        m_loader.prefetch(m_searchId, m_windowRows);
    }
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) {
        // Hidden cards stay in the pool for scrolling back; only trim destroys them.
        if (!m_windowRefs.contains(it.key()))
            it.value()->hide();
    }

    QElapsedTimer timer;
    timer.start();
    if (window.isEmpty()) {
        trim();
        settleCheck();
        return;
    }
    int created = 0;
    bool deferred = false;
    for (int index : window) {
        const QJsonObject row = m_rows.at(index).toObject();
        const QString ref = refOf(row);
        ResultCard* card = m_cards.value(ref);
        if (!card) {
            // The first missing card is created whatever the time, so each pass makes progress.
            // The loop continues instead of stopping because later rows may already have cards
            // that need placing.
            if (created >= CardsPerPass || (created > 0 && timer.elapsed() > PassBudgetMs)) {
                deferred = true;
                continue;
            }
            card = createCard(row);
            ++created;
        }
        card->refresh(row);
        card->setSearch(m_searchId);
        card->setCardWidth(m_cardWidth);
        card->setGeometry(cardRect(index));
        const QImage cached = m_loader.cached(ref, false);
        if (!cached.isNull())
            card->setThumbnail(cached);
        card->show();
        // Moves the ref to the end, which keeps m_cardOrder sorted from least to most recently
        // used for trim.
        m_cardOrder.removeAll(ref);
        m_cardOrder.append(ref);
    }
    trim();
    if (deferred)
        scheduleUpdate();
    else
        settleCheck();
}

ResultCard* ResultsViewport::createCard(const QJsonObject& row)
{
    auto* card = new ResultCard(row, m_downloads, m_content);
    card->hide();
    card->setSearch(m_searchId);
    // The row is read from the card when the signal fires, not captured here, because applyIndex
    // can give a pooled card another row and ref.
    connect(card, &ResultCard::preview, this, [this, card] { emit previewRequested(refOf(card->row())); });
    connect(card, &ResultCard::sourceRequested, this,
            [this, card] { emit sourceRequested(m_searchId, card->row(), card); });
    m_cards.insert(refOf(row), card);
    return card;
}

void ResultsViewport::release(const QString& ref)
{
    ResultCard* card = m_cards.take(ref);
    if (card) {
        card->hide();
        card->setEnabled(false);
        // The card may be releasing itself from one of its own signals.
        card->deleteLater();
    }
    m_cardOrder.removeAll(ref);
}

// Removes the longest unused cards outside the window until the pool fits. With 100 cards of which
// 30 are in the window, the limit is 80 and the 20 oldest outside it go. The loop walks a copy
// because release changes m_cardOrder.
void ResultsViewport::trim()
{
    const qsizetype limit = std::max<qsizetype>(MinPoolSize, m_windowRefs.size());
    const QList<QString> order = m_cardOrder;
    for (const QString& ref : order) {
        if (m_cards.size() <= limit)
            break;
        if (!m_windowRefs.contains(ref))
            release(ref);
    }
}

// Starts loading the rest of the page once three quarters of the window, rounded up, have
// thumbnails: for 10 rows (30 + 3) / 4 = 8 must have arrived. m_settled makes this happen once per
// window, until updatePass, setResults or clear resets it.
void ResultsViewport::settleCheck()
{
    if (m_settled || m_windowRefs.isEmpty())
        return;
    const qsizetype n = m_windowRefs.size();
    qsizetype arrived = 0;
    for (const QString& ref : std::as_const(m_windowRefs))
        arrived += m_readyRefs.contains(ref) ? 1 : 0;
    if (arrived < std::max<qsizetype>(1, (3 * n + 3) / 4))
        return;
    m_settled = true;

    const qint64 centre = verticalScrollBar()->value() + viewport()->height() / 2;
    QList<int> order(m_rows.size());
    std::iota(order.begin(), order.end(), 0);
    // Distances are worked out once per row, so the sort does not call cardRect for each
    // comparison. Rows at equal distance, such as neighbours in one card row, keep page order.
    QList<qint64> distance(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i) {
        const QRect rect = cardRect(i);
        const qint64 top = rect.top();
        const qint64 cy = (top + (top + m_cardHeight - 1)) / 2;
        distance[i] = std::abs(cy - centre);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return distance[a] < distance[b]; });
    m_backgroundOrder = std::move(order);
    m_backgroundNext = 0;
    feedBackground(m_backgroundGeneration);
}

// A page may hold 128,000 rows: they go to the loader nearest first, as many per turn of the event loop as fit in
// half a frame, so that the window keeps answering while the whole page is queued.
void ResultsViewport::feedBackground(quint64 generation)
{
    // A timer set before stopBackground still fires, and its old generation ends it here. This
    // check also protects the loop below, which takes a row before testing and so needs a list
    // that is not empty.
    if (generation != m_backgroundGeneration)
        return;
    QElapsedTimer turn;
    turn.start();
    do {
        const QJsonObject row = m_rows.at(m_backgroundOrder.at(m_backgroundNext++)).toObject();
        // Rows in the window were already handed over by prefetch.
        if (!m_windowRefs.contains(refOf(row)))
            m_loader.request(m_searchId, row, false, true);
    } while (m_backgroundNext < m_backgroundOrder.size() && turn.elapsed() < FeedBudgetMs);
    if (m_backgroundNext < m_backgroundOrder.size()) {
        QTimer::singleShot(0, this, [this, generation] { feedBackground(generation); });
        return;
    }
    m_backgroundOrder.clear();
    m_backgroundNext = 0;
    emit windowSettled();
}

void ResultsViewport::stopBackground()
{
    ++m_backgroundGeneration;
    m_backgroundOrder.clear();
    m_backgroundNext = 0;
}

void ResultsViewport::thumbnailArrived(const QString& ref, bool large, const QImage& image)
{
    if (large || !m_refIndex.contains(ref))
        return;
    m_readyRefs.insert(ref);
    if (ResultCard* card = m_cards.value(ref))
        card->setThumbnail(image);
    if (m_windowRefs.contains(ref) && !m_settled && !m_updateScheduled)
        scheduleUpdate();
}

// Uses only its arguments, so it can run on a pool thread. Grouped rows of match, match, similar
// give two runs: kind 0 from row 0 with count 2, and kind 1 from row 2 with count 1. Without
// grouping all rows form one run of kind 2. When a ref or address occurs twice, the later row
// wins.
ResultsViewport::PageIndex ResultsViewport::indexPage(const QJsonArray& rows, bool grouped)
{
    PageIndex index;
    index.refIndex.reserve(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows.at(i).toObject();
        index.refIndex.insert(refOf(row), i);
        int kind = 2;
        if (grouped) {
            const QString type = matchType(row);
            kind = type == QLatin1StringView("match") ? 0 : type == QLatin1StringView("similar") ? 1 : 2;
        }
        if (index.groups.isEmpty() || index.groups.last().kind != kind)
            index.groups.append(Group { kind, i, 0, 0, grouped ? 1 : 0 });
        ++index.groups.last().count;
        const QUrl address = thumbnailUrl(row);
        if (!address.isEmpty())
            index.byAddress.insert(address.toString(), i);
    }
    return index;
}

void ResultsViewport::setResults(const QString& searchId, const QJsonArray& rows, bool grouped, const int counts[3],
                                 bool keepScroll)
{
    // Cards of the previous search are hidden but kept, since applyIndex may find the same picture
    // in the new rows.
    if (searchId != m_searchId) {
        m_readyRefs.clear();
        for (ResultCard* card : std::as_const(m_cards))
            card->hide();
    }
    const int scroll = keepScroll ? verticalScrollBar()->value() : 0;

    m_searchId = searchId;
    m_rows = rows;
    // An empty record makes the next pass see its window as changed, so the rows are prefetched
    // again even if they are the same.
    m_windowRows = QJsonArray();
    m_settled = false;
    stopBackground();
    for (int i = 0; i < 3; ++i) {
        // The text without timing is kept as a property, from which refreshHeadings can rebuild
        // the label at any time.
        m_groupLabels[size_t(i)]->setProperty(
            "baseText", QStringLiteral("%1 · %2 张").arg(GroupNames[size_t(i)]).arg(counts[i]));
    }

    const quint64 generation = ++m_indexGeneration;
    if (rows.size() <= InlineIndexRows) {
        applyIndex(indexPage(rows, grouped), scroll);
        return;
    }
    // Indexing a page of up to 128,000 rows takes a good part of a second: it is done on a thread of its own while
    // the window goes on answering, and the page shows once its index is there.
    m_refIndex.clear();
    // With no groups the window is empty, so passes that run during indexing touch no rows. m_rows
    // is already filled, which keeps the placeholder hidden.
    m_groups.clear();
    refreshHeadings();
    layoutContent();
    auto* watcher = new QFutureWatcher<PageIndex>(this);
    connect(watcher, &QFutureWatcher<PageIndex>::finished, this, [this, watcher, generation, scroll] {
        watcher->deleteLater();
        // A newer setResults or a clear has raised the counter, and this index would no longer fit
        // m_rows.
        if (generation == m_indexGeneration)
            applyIndex(watcher->result(), scroll);
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                         [rows, grouped] { return indexPage(rows, grouped); }));
}

// Fits the pooled cards to the new page. A card whose ref is still present gets its new row.
// Otherwise its thumbnail address is looked up: if row 4 has the same address under ref "b", the
// card moves to key "b" and keeps its widget. Cards that match neither way are released.
void ResultsViewport::applyIndex(PageIndex index, int scroll)
{
    m_refIndex = std::move(index.refIndex);
    m_groups = std::move(index.groups);
    refreshHeadings();

    const QList<QString> pooled = m_cards.keys();
    for (const QString& ref : pooled) {
        ResultCard* card = m_cards.value(ref);
        if (!card)
            continue;
        if (m_refIndex.contains(ref)) {
            card->setResult(m_searchId, m_rows.at(m_refIndex.value(ref)).toObject());
            continue;
        }
        const QUrl address = thumbnailUrl(card->row());
        const auto match = address.isEmpty() ? index.byAddress.cend() : index.byAddress.constFind(address.toString());
        if (match == index.byAddress.cend()) {
            release(ref);
            continue;
        }
        const QString newRef = refOf(m_rows.at(match.value()).toObject());
        // The pool holds one card per ref, so a second card for the same target is dropped.
        if (m_cards.contains(newRef)) {
            release(ref);
            continue;
        }
        m_cards.remove(ref);
        m_cardOrder.removeAll(ref);
        m_cards.insert(newRef, card);
        m_cardOrder.append(newRef);
        card->setResult(m_searchId, m_rows.at(m_refIndex.value(newRef)).toObject());
    }

    layoutContent();
    // Must follow layoutContent, which sets the scroll range; before it, a position beyond the old
    // range would be cut.
    verticalScrollBar()->setValue(scroll);
    scheduleUpdate();
}

// The search time is appended to the heading of the page's first group only. On a page without
// headings first stays -1 and no label shows it.
void ResultsViewport::refreshHeadings()
{
    int first = -1;
    if (!m_groups.isEmpty() && m_groups.first().heading != 0)
        first = m_groups.first().kind;
    for (int i = 0; i < 3; ++i) {
        QLabel* label = m_groupLabels[size_t(i)];
        const QString base = label->property("baseText").toString();
        const bool timed = i == first && !m_timingText.isEmpty();
        label->setText(timed ? base + QStringLiteral("    ") + m_timingText : base);
        label->setToolTip(timed ? TimingToolTip : QString());
    }
}

void ResultsViewport::setTimingText(const QString& text)
{
    if (text == m_timingText)
        return;
    m_timingText = text;
    refreshHeadings();
}

void ResultsViewport::setRunning(bool running)
{
    m_running = running;
    scheduleUpdate();
}

// Returns to the empty state. Raising both generations makes an index still being computed and any
// queued feed turn drop out when they report back. m_running is kept, and it decides whether the
// placeholder shows.
void ResultsViewport::clear()
{
    m_timingText.clear();
    m_searchId.clear();
    m_rows = QJsonArray();
    m_windowRows = QJsonArray();
    m_refIndex.clear();
    m_groups.clear();
    m_windowRefs.clear();
    m_readyRefs.clear();
    const QList<QString> pooled = m_cards.keys();
    for (const QString& ref : pooled)
        release(ref);
    m_cardOrder.clear();
    m_settled = false;
    ++m_indexGeneration;
    stopBackground();
    for (QLabel* label : m_groupLabels)
        label->hide();
    m_content->setMinimumHeight(0);
    verticalScrollBar()->setValue(0);
    m_placeholder->setVisible(!m_running);
}

}  // namespace zoravi::website

#include "moc_results_viewport.cpp"
