// The loader's prefetch window: following the rows a view needs now, re-sorting the queues by them, and planning
// one background prefetch per result list spread over its source groups.
#include "website/thumbnail_loader.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace zoravi::website {

// Queued jobs are pruned first, then running ones are reclassified or ended, and only then are the
// missing rows requested, so that new jobs find the room just made. An empty list leaves no row
// wanted, which drops queued thumbnails other than prefetches.
void ThumbnailLoader::prefetch(const QString& searchId, const QJsonArray& rows)
{
    const bool wasPumping = m_pumping;
    // Held until the queues are sorted; otherwise each request() below would start jobs in the
    // order they were added.
    m_pumping = true;

    QHash<QString, QJsonObject> wantedRows;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        wantedRows.insert(row.value(QLatin1StringView("ref")).toString() + QStringLiteral(":small"), row);
    }
    m_wanted = QSet<QString>(wantedRows.keyBegin(), wantedRows.keyEnd());

    // A thumbnail that went to the service for want of a CDN address is dropped when the row now carries one.
    const auto cdnNowAvailable = [&](const Job& job, const QString& key) {
        const auto given = wantedRows.constFind(key);
        return cloudUrl(job.row).isEmpty() && given != wantedRows.cend() && !cloudUrl(*given).isEmpty();
    };

    for (QList<Job>* queue : { &m_apiQueue, &m_cloudQueue }) {
        QList<Job> kept;
        kept.reserve(queue->size());
        for (Job& job : *queue) {
            const QString key = job.ref + (job.large ? QStringLiteral(":large") : QStringLiteral(":small"));
            if (!job.large) {
                // Queued prefetches outlive a scroll as long as the search is the same, while
                // thumbnails queued for a view go once their row is no longer wanted. Previews are
                // left alone in either case.
                if (job.searchId != searchId || (!job.prefetch && !m_wanted.contains(key))
                    || cdnNowAvailable(job, key)) {
                    m_pending.remove(key);
                    continue;
                }
                if (m_wanted.contains(key)) {
                    job.background = false;
                    job.prefetch = false;
                }
            }
            kept.append(std::move(job));
        }
        *queue = std::move(kept);
    }

    // Works on a copy because finish() erases from m_active during the loop.
    const QHash<QString, Active> running = m_active;
    for (auto it = running.cbegin(); it != running.cend(); ++it) {
        const QString& key = it.key();
        const Job& job = it->job;
        if (job.large)
            continue;
        if (job.searchId != searchId || cdnNowAvailable(job, key)) {
            finish(key);
            continue;
        }
        const bool isWanted = m_wanted.contains(key);
        // The service route has only 4 slots, so a thumbnail that has gone out of view gives its
        // slot up at once instead of running on in the background.
        if (!job.cloudRoute) {
            if (!isWanted)
                finish(key);
            continue;
        }
        // A CDN job that leaves the view continues as background work, and one that comes into
        // view stops counting as such. Flag and counter change together, because finish() later
        // counts down by the flag.
        if (!job.background && !isWanted) {
            m_active[key].job.background = true;
            ++m_backgroundInFlight;
        } else if (job.background && isWanted) {
            m_active[key].job.background = false;
            --m_backgroundInFlight;
        }
    }

    // Counts the wanted rows that will need a new CDN slot: they have an address, are not running
    // and have no picture in memory.
    int missing = 0;
    for (auto it = wantedRows.cbegin(); it != wantedRows.cend(); ++it) {
        if (cloudUrl(*it).isEmpty() || m_active.contains(it.key()))
            continue;
        if (!m_images.contains(cloudKey(*it)) && !m_images.contains(it.key()))
            ++missing;
    }

    // Make room for what the view needs now: unwanted CDN jobs go while either budget is exceeded.
    const QHash<QString, Active> stillRunning = m_active;
    for (auto it = stillRunning.cbegin(); it != stillRunning.cend(); ++it) {
        if (!it->job.cloudRoute || it->job.large || m_wanted.contains(it.key()))
            continue;
        // finish() lowers the counters, so the test is made afresh for each job. With 120 running
        // and 20 missing the sum is 140, and unwanted jobs end until it is 128 or none is left;
        // the rest keep running.
        if (m_backgroundInFlight > MaxBackgroundInFlight || m_cloudInFlight + missing > MaxCloudInFlight)
            finish(it.key());
    }

    for (const QJsonValue& value : rows)
        request(searchId, value.toObject(), false, false, false);
    // Puts the queues in the view's order, and also restores the class order that enqueue() and
    // pump() rely on after the flags were changed above.
    sortQueues(rows);

    m_pumping = wasPumping;
    pump();
    planPrefetch();
    pump();
}

void ThumbnailLoader::sortQueues(const QJsonArray& rows)
{
    QHash<QString, int> positions;
    for (int i = 0; i < rows.size(); ++i)
        positions.insert(rows.at(i).toObject().value(QLatin1StringView("ref")).toString(), i);
    // Jobs whose row is not listed share this position, so within a class the stable sort leaves
    // them in their earlier order.
    const int outside = int(positions.size());
    const auto before = [&](const Job& a, const Job& b) {
        const int classA = priorityClass(a);
        const int classB = priorityClass(b);
        if (classA != classB)
            return classA < classB;
        return positions.value(a.ref, outside) < positions.value(b.ref, outside);
    };
    std::stable_sort(m_cloudQueue.begin(), m_cloudQueue.end(), before);
    std::stable_sort(m_apiQueue.begin(), m_apiQueue.end(), before);
}

// Uses nothing but its arguments, which lets planPrefetch() run it on another thread. With groups
// A (a1, a2) and B (b1) the plan is a1, b1, a2, so a long group cannot crowd out the others.
QList<QJsonObject> ThumbnailLoader::prefetchPlan(const QJsonArray& rows, const ThumbnailUrlPattern& urls)
{
    QHash<QString, QJsonArray> groups;
    QList<QString> order;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (urls.thumbnailUrl(row).isEmpty())
            continue;
        const QString group = sourceKey(row) + QLatin1Char(':') + matchType(row);
        auto found = groups.find(group);
        if (found == groups.end()) {
            order.append(group);
            found = groups.insert(group, QJsonArray());
        }
        if (found->size() < PrefetchGroupRows)
            found->append(row);
    }

    QList<QJsonObject> plan;
    QSet<QString> seen;
    for (int pass = 0; pass < PrefetchGroupRows; ++pass) {
        for (const QString& group : std::as_const(order)) {
            const QJsonArray& members = groups[group];
            if (members.size() <= pass)
                continue;
            const QJsonObject row = members.at(pass).toObject();
            const QString url = urls.thumbnailUrl(row).toString();
            // A repeated address uses up the group's turn in this pass; no other row takes its
            // place.
            if (seen.contains(url))
                continue;
            seen.insert(url);
            plan.append(row);
            // Reached, for example, by 64 groups with 24 different addresses each.
            if (plan.size() >= MaxPrefetchRequests)
                return plan;
        }
    }
    return plan;
}

void ThumbnailLoader::planPrefetch()
{
    if (!isHexId(m_searchId, 32) || m_rows.isEmpty())
        return;
    // Taking the rows out means each list given to setSearch() is planned once; later prefetch()
    // calls return above.
    const QJsonArray rows = std::exchange(m_rows, QJsonArray());
    const quint64 generation = ++m_planGeneration;
    if (rows.size() <= InlinePlanRows) {
        requestPlan(prefetchPlan(rows, m_urls), generation);
        return;
    }
    // Reading every row of a page of up to 128,000 takes a good part of a second: the plan is made on a thread of
    // its own and requested once it is there, unless the search changed meanwhile.
    auto* watcher = new QFutureWatcher<QList<QJsonObject>>(this);
    connect(watcher, &QFutureWatcher<QList<QJsonObject>>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        requestPlan(watcher->result(), generation);
        // requestPlan() only fills the queues. On the inline path prefetch() pumps afterwards, but
        // here nobody else would.
        pump();
    });
    // The worker gets its own copies of the rows and the address pattern and does not touch the
    // loader, which may be destroyed before the plan is done.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                         [rows, urls = m_urls] { return prefetchPlan(rows, urls); }));
}

void ThumbnailLoader::requestPlan(const QList<QJsonObject>& plan, quint64 generation)
{
    // An equal generation also means m_searchId is still the search the plan was made for, so it
    // can be used for the requests below.
    if (generation != m_planGeneration)
        return;
    const bool wasPumping = m_pumping;
    m_pumping = true;
    for (const QJsonObject& row : plan)
        request(m_searchId, row, false, true, true);
    m_pumping = wasPumping;
}

}  // namespace zoravi::website
