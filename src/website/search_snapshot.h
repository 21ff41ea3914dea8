// One search poll reply made ready off the GUI thread: parsed, shared material fields expanded back into rows,
// checked against fixed limits and grouped by website. Also the rule that paces the next poll.
#pragma once

#include "website/result_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <functional>

namespace zoravi::website {

struct SearchSnapshot {
    QJsonObject reply;  // normalised reply; empty when the body was not a JSON object
    QList<Source> sources;  // empty when not ok
    bool ok = false;
};

// Most shared field objects, and rows of a reply that uses them.
inline constexpr qsizetype MaxSharedMaterialEntries = 128000;

// Parses and normalises one reply body on the calling thread. Grouping is left to the caller; `reply` and `ok`
// of the result are final.
SearchSnapshot parseSearchReply(const QByteArray& body);

// Parses and groups `reply` on the one low-priority snapshot thread and calls `done` on `context`'s thread.
// A null context schedules nothing; once the context is destroyed `done` is never called.
void prepareSearchSnapshot(QByteArray reply, QList<Source> previous, QObject* context,
                           std::function<void(SearchSnapshot)> done);

// Milliseconds before the next poll after a reply was applied.
struct PollDelays {
    int changedMs = 0;     // the revision moved on
    int unchangedMs = 100;  // the same revision again
    int noRevisionMs = 1200;  // the reply carries no usable revision
};
int nextPollDelay(const QString& previousRevision, const QString& revision, const PollDelays& delays = {});

}  // namespace zoravi::website
