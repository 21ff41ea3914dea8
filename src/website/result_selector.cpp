/*
 * Filters and orders the rows of a search on a worker and hands the answer back on the selector's
 * thread. Each select() raises the cancel flag of the call before it and creates a new one, shared
 * by the job and the finish handler. The job polls the flag at each row; the handler checks it
 * again, because a job may finish just before a newer call cancels it.
 */
#include "website/result_selector.h"

#include "platform/serial_pool.h"
#include "website/result_records.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent>

namespace zoravi::website {

namespace {

QThreadPool* selectionPool()
{
    static SerialPool pool(QThread::LowPriority);
    return &pool;
}

}  // namespace

ResultSelection selectResults(const QJsonArray& rows, const QString& websiteKey, const QString& matchKind,
                              bool keepOrder, const std::atomic<bool>& cancelled)
{
    ResultSelection selection;
    QJsonArray match;
    QJsonArray similar;
    QJsonArray plain;
    for (const QJsonValue& value : rows) {
        if (cancelled.load(std::memory_order_relaxed))
            return {};
        const QJsonObject row = value.toObject();
        if (!websiteKey.isEmpty() && sourceKey(row) != websiteKey)
            continue;
        const QString kind = matchType(row);
        if (!matchKind.isEmpty() && kind != matchKind)
            continue;
        if (kind == QLatin1StringView("match")) {
            ++selection.matchCount;
            match.append(value);
        } else if (kind == QLatin1StringView("similar")) {
            ++selection.similarCount;
            similar.append(value);
        } else {
            ++selection.plainCount;
            plain.append(value);
        }
        selection.rows.append(value);
    }
    // With keepOrder, or when no row is classified, the incoming order is already the answer.
    if (keepOrder || (selection.matchCount == 0 && selection.similarCount == 0))
        return selection;

    selection.grouped = true;
    selection.rows = QJsonArray();
    // Order within a group is kept: similar A, match B, plain C, match D becomes B, D, A, C.
    for (const QJsonArray* group : { &match, &similar, &plain }) {
        for (const QJsonValue& value : *group) {
            if (cancelled.load(std::memory_order_relaxed))
                return {};
            selection.rows.append(value);
        }
    }
    return selection;
}

ResultSelector::ResultSelector(QObject* parent)
    : QObject(parent)
{
}

ResultSelector::~ResultSelector()
{
    // The job holds its own rows and a share of the flag, so it may outlast this object.
    cancel();
    m_cancelled.reset();
}

void ResultSelector::select(QJsonArray rows, QString websiteKey, QString matchKind, bool keepOrder,
                            std::function<void(ResultSelection)> done)
{
    cancel();
    // A fresh flag for each call; lowering the old one again would revive the job it had stopped.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_cancelled = cancelled;

    auto* watcher = new QFutureWatcher<ResultSelection>(this);
    // Connected before setFuture(), so that even a job that finishes at once is reported.
    connect(watcher, &QFutureWatcher<ResultSelection>::finished, this,
            [watcher, cancelled, done = std::move(done)] {
                const ResultSelection selection = watcher->result();
                watcher->deleteLater();
                if (!cancelled->load())
                    done(selection);
            });
    watcher->setFuture(QtConcurrent::run(selectionPool(), [rows = std::move(rows), websiteKey = std::move(websiteKey),
                                                          matchKind = std::move(matchKind), keepOrder, cancelled] {
        return selectResults(rows, websiteKey, matchKind, keepOrder, *cancelled);
    }));
}

void ResultSelector::cancel()
{
    if (m_cancelled)
        m_cancelled->store(true);
}

}  // namespace zoravi::website
