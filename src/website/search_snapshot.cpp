/*
 * Turns the body of a search reply into a snapshot on a background thread and hands it back on the
 * thread of the caller's context object. prepareSearchSnapshot queues the work; the worker parses
 * the body, expands rows that refer to a shared field table, and groups the rows by source against
 * the previous list. A reply that breaks the table's rules is refused as a whole through the ok
 * flag. nextPollDelay is independent of this and picks the wait before the next poll from two
 * revisions.
 */
#include "website/search_snapshot.h"

#include "platform/serial_pool.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <cmath>
#include <memory>

namespace zoravi::website {

namespace {

const QString VersionKey = QStringLiteral("_material_fields_version");
// Used at two levels: in the reply it holds the table, an array of objects; in a row it holds an
// index into that table.
const QString FieldsKey = QStringLiteral("_material_fields");
const QString ResultsKey = QStringLiteral("results");

// The only keys a table entry may carry; any other key makes expandSharedFields refuse the reply.
const QSet<QString>& sharedKeys()
{
    static const QSet<QString> keys = { QStringLiteral("search_mode"),        QStringLiteral("search_settings"),
                                        QStringLiteral("match_mode"),         QStringLiteral("pattern_match"),
                                        QStringLiteral("accuracy_search"),    QStringLiteral("selection_basis"),
                                        QStringLiteral("display_order_policy") };
    return keys;
}

// Expands rows that point into the shared field table; false on the first violation.
bool expandSharedFields(QJsonObject& reply)
{
    const QJsonValue version = reply.value(VersionKey);
    if (!version.isDouble() || version.toDouble() != 1.0)
        return false;
    const QJsonValue fieldsValue = reply.value(FieldsKey);
    const QJsonValue rowsValue = reply.value(ResultsKey);
    if (!fieldsValue.isArray() || !rowsValue.isArray())
        return false;
    const QJsonArray fields = fieldsValue.toArray();
    const QJsonArray rows = rowsValue.toArray();
    if (fields.size() > MaxSharedMaterialEntries || rows.size() > MaxSharedMaterialEntries)
        return false;

    // The whole table is checked before any row is read, so even an entry no row refers to can
    // cause a refusal.
    QList<QJsonObject> shared;
    shared.reserve(fields.size());
    for (const QJsonValue& entry : fields) {
        if (!entry.isObject())
            return false;
        const QJsonObject object = entry.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!sharedKeys().contains(it.key()))
                return false;
        }
        shared.append(object);
    }

    // Rows are built in a separate array and the reply is changed only at the end, so a refusal
    // leaves it untouched. With the table [{"match_mode":"a"},{"match_mode":"b"}], the row
    // {"_material_fields":1,"search_mode":"x"} becomes {"match_mode":"b","search_mode":"x"}.
    QJsonArray expanded;
    for (const QJsonValue& value : rows) {
        if (!value.isObject())
            return false;
        QJsonObject row = value.toObject();
        const auto reference = row.constFind(FieldsKey);
        if (reference == row.constEnd()) {
            expanded.append(row);
            continue;
        }
        // Only a number that is a whole index into the table; 1.0 is 1, 1.5 and "1" are refused.
        if (!reference->isDouble())
            return false;
        // Copied out here because removing the key from the row below invalidates the iterator.
        // The range is checked before the conversion to an integer, which is undefined for a
        // double that does not fit; a table of two accepts 0 and 1, an empty one accepts nothing.
        const double index = reference->toDouble();
        if (!(index >= 0) || index >= double(shared.size()) || std::floor(index) != index)
            return false;
        // The row's own keys win; shared objects hold at most seven keys, so adding the missing ones to the row
        // is cheaper than adding the row's keys to a copy of the shared object.
        row.remove(FieldsKey);
        const QJsonObject& fieldsOfRow = shared.at(qsizetype(index));
        for (auto it = fieldsOfRow.constBegin(); it != fieldsOfRow.constEnd(); ++it) {
            if (!row.contains(it.key()))
                row.insert(it.key(), it.value());
        }
        expanded.append(row);
    }
    // With both markers gone, the reply reads as if every row had been sent in full.
    reply.remove(VersionKey);
    reply.remove(FieldsKey);
    reply.insert(ResultsKey, expanded);
    return true;
}

// One low-priority thread: replies queue in arrival order and never compete with the GUI. Joined at exit.
QThreadPool* snapshotPool()
{
    static SerialPool pool(QThread::LowPriority);
    return &pool;
}

}  // namespace

// Check ok before using the reply: after a refused expansion it still holds the unexpanded object,
// and for a body that is not a JSON object it is empty. A reply without the version key is
// accepted as it stands. The sources are not filled here.
SearchSnapshot parseSearchReply(const QByteArray& body)
{
    SearchSnapshot snapshot;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return snapshot;
    snapshot.reply = document.object();
    if (snapshot.reply.contains(VersionKey) && !expandSharedFields(snapshot.reply))
        return snapshot;
    snapshot.ok = true;
    return snapshot;
}

// Call this on the thread of the context, which becomes the parent of the watcher. If the context
// is null or destroyed before the work ends, done is never called.
void prepareSearchSnapshot(QByteArray reply, QList<Source> previous, QObject* context,
                           std::function<void(SearchSnapshot)> done)
{
    if (!context)
        return;
    // Shared with the worker, which may outlive the context and so must not touch it; the flag
    // lets queued work end early.
    auto contextGone = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(context, &QObject::destroyed, [contextGone] { contextGone->store(true); });

    auto* watcher = new QFutureWatcher<SearchSnapshot>(context);
    // Connected before setFuture, so that a quickly finished future cannot be missed.
    QObject::connect(watcher, &QFutureWatcher<SearchSnapshot>::finished, context,
                     [watcher, done = std::move(done)] {
                         const SearchSnapshot snapshot = watcher->result();
                         watcher->deleteLater();
                         done(snapshot);
                     });
    watcher->setFuture(QtConcurrent::run(
        snapshotPool(), [reply = std::move(reply), previous = std::move(previous), contextGone]() mutable {
            if (contextGone->load())
                return SearchSnapshot {};
            // Moves the bytes out of the task, so its copy is released after parsing and not held
            // through the grouping.
            SearchSnapshot snapshot = parseSearchReply(std::exchange(reply, {}));
            if (snapshot.ok && !contextGone->load())
                snapshot.sources = groupSources(snapshot.reply.value(ResultsKey).toArray(), previous);
            return snapshot;
        }));
}

int nextPollDelay(const QString& previousRevision, const QString& revision, const PollDelays& delays)
{
    // Checked first, because two equal but malformed revisions would otherwise count as unchanged.
    // An empty previous revision followed by a valid one counts as changed.
    if (!isHexId(revision, 64))
        return delays.noRevisionMs;
    return previousRevision == revision ? delays.unchangedMs : delays.changedMs;
}

}  // namespace zoravi::website
