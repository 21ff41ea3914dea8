// The result list of one file-name search: either the matching positions in a search snapshot (so a million
// matches cost a list of integers and keep the snapshot alive) or a plain list of paths. Path strings are made
// only for the page that is shown.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/filename_search_snapshot.h"

#include <QMetaType>
#include <QSet>
#include <QStringList>

namespace zoravi {

class PathResults {
public:
    PathResults() = default;
    explicit PathResults(const QStringList& paths);  // every path, in order
    explicit PathResults(const FilenameMatches& matches);

    qsizetype size() const { return snapshot ? entries.size() : list.size(); }
    bool isEmpty() const { return size() == 0; }
    QString at(qsizetype i) const { return snapshot ? snapshot->path(entries.at(i)) : list.at(i); }
    // The paths of [from, from + count), clipped to the results.
    QStringList page(qsizetype from, qsizetype count) const;
    QStringList toList() const { return page(0, size()); }
    // These results without any copy of the given paths; empty when cancelled.
    PathResults without(const QSet<QString>& missing, const CancelFlag& cancel) const;

    // Equal when they hold the same paths in the same order, whatever their form.
    friend bool operator==(const PathResults& a, const PathResults& b);
    friend bool operator!=(const PathResults& a, const PathResults& b) { return !(a == b); }

private:
    FilenameSnapshotPointer snapshot;  // null: the results are list
    QList<qsizetype> entries;
    QStringList list;
};

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::PathResults)
