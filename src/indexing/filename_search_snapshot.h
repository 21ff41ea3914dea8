// The immutable form of a sorted path list that file-name queries run against. A table holds compact paths, every
// case-folded file name in one contiguous buffer with offsets, and per entry whether it is a supported image. A
// snapshot is one version of the list: a table, without the entries taken out since the table was built, and with
// a small table of the paths put in since. Changes thus cost time in proportion to the change; the side structure
// is folded into a new table when it grows. Built and matched on pool threads (matches scan the buffer in parallel
// chunks), released off the GUI thread.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/path_table.h"

#include <QBitArray>
#include <QList>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zoravi {

struct FilenameTable {
    PathTable paths;
    QString foldedText;            // the folded names of all paths, back to back
    QList<qsizetype> nameStarts;   // paths.size() + 1 offsets: name i is foldedText[nameStarts[i], nameStarts[i+1])
    QBitArray imageFlags;          // bit i: folded name i ends in "." plus a supported image suffix

    QStringView foldedName(qsizetype i) const
    {
        return QStringView(foldedText).sliced(nameStarts.at(i), nameStarts.at(i + 1) - nameStarts.at(i));
    }
};

using FilenameTablePointer = std::shared_ptr<const FilenameTable>;

// The entries of a snapshot are numbered: first those of its base table, then those of its added table. The list
// itself is both merged in path order, without the removed base entries.
struct FilenameSearchSnapshot {
    FilenameTablePointer base;     // never null
    std::vector<quint32> removed;  // base entries taken out, ascending
    FilenameTablePointer added;    // paths put in since base was built, in path order; null when none

    // Entries in the list.
    qsizetype size() const;
    qsizetype addedSize() const { return added ? added->paths.size() : 0; }
    // The table and the index in it of an entry number.
    std::pair<const FilenameTable*, qsizetype> locate(qsizetype entry) const;
    QString path(qsizetype entry) const;
    // Whether entry here and entry otherEntry of other are the same path; quick for versions sharing a base.
    bool samePath(qsizetype entry, const FilenameSearchSnapshot& other, qsizetype otherEntry) const;
    // Path order of two entries.
    int compare(qsizetype a, qsizetype b) const;

    // Calls visit with the table and index of every entry of the list, in order; false when visit stopped it.
    bool forEach(const std::function<bool(const FilenameTable& table, qsizetype index)>& visit) const;
    QStringList pathList() const;
    // The entry numbers of the list at or below path (the path itself and what starts with it and "/"), in order.
    std::vector<qsizetype> entriesAtOrBelow(const QString& path) const;
};

using FilenameSnapshotPointer = std::shared_ptr<const FilenameSearchSnapshot>;

// The matching entries of one query as entry numbers of the snapshot, in list order; the paths themselves are made
// only for the page that is asked for.
struct FilenameMatches {
    FilenameSnapshotPointer snapshot;
    QList<qsizetype> entries;

    qsizetype size() const { return entries.size(); }
    // The paths of entries [from, from + count), clipped to the matches.
    QStringList paths(qsizetype from, qsizetype count) const;
};

// The snapshot of paths (kept in path order by the callers), with an empty side structure; null when the cancel
// flag was seen set. An empty list always gives an empty snapshot.
FilenameSnapshotPointer buildFilenameSearchSnapshot(const PathTable& paths, const CancelFlag& cancel);
FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel);

// The list of snapshot with the entries taken (entry numbers, in list order) taken out and the paths of found (in
// path order, without duplicates) put in, leaving out found entries that skip rejects; an entry taken out and
// found again stays. Returns snapshot itself when that changes nothing, null when cancelled. Costs time in
// proportion to taken, found and the side structure, except when the side structure grows past foldLimit entries
// and is folded into a new base table.
FilenameSnapshotPointer applySnapshotChanges(const FilenameSnapshotPointer& snapshot,
                                             const std::vector<qsizetype>& taken, const PathTable& found,
                                             const std::function<bool(const PathTable&, qsizetype)>& skip,
                                             const CancelFlag& cancel, qsizetype foldLimit = 4096);

// The entries whose file name contains the query (folded, used as given: no trimming, no wildcards), in list order;
// only images unless allFileTypes; only paths inside folder when it is not empty. Empty when cancelled. workers
// threads scan the names (0: one per core). snapshot must not be null.
FilenameMatches matchFilenameEntries(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                     const CancelFlag& cancel, const QString& folder, int workers = 0);

// The matches of the same query (query, allFileTypes and folder as given for previous) in next, worked out from
// previous without scanning the base table: the base entries next took out since are dropped and next's added
// table is scanned, so that it costs time in proportion to the matches and the side structure. nullopt when
// previous is of a version that does not share next's base table (after a fold or a new build), or next put back
// an entry it had taken out: then only matchFilenameEntries gives the matches. Empty when cancelled.
std::optional<FilenameMatches> rematchFilenameEntries(const FilenameMatches& previous,
                                                      const FilenameSnapshotPointer& next, const QString& query,
                                                      bool allFileTypes, const CancelFlag& cancel,
                                                      const QString& folder);

// The paths of matchFilenameEntries, all of them.
QStringList matchFilenameSnapshot(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                  const CancelFlag& cancel, const QString& folder);

// The deleter of every snapshot: on the GUI thread the memory is freed on a one-thread release pool instead.
void releaseFilenameSearchSnapshot(const FilenameSearchSnapshot* snapshot);

}  // namespace zoravi
