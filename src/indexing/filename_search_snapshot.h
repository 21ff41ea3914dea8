// The immutable companion of a sorted path list that file-name queries run against: every case-folded file name in
// one contiguous buffer with offsets, and per path whether it is a supported image. Built and matched on pool
// threads (matches scan the buffer in parallel chunks), released off the GUI thread.
#pragma once

#include "indexing/cancel_flag.h"

#include <QBitArray>
#include <QList>
#include <QStringList>
#include <QStringView>

#include <memory>

namespace zoravi {

struct FilenameSearchSnapshot {
    QStringList paths;             // shared copy of the list the snapshot was built from
    QString foldedText;            // the folded names of all paths, back to back
    QList<qsizetype> nameStarts;   // paths.size() + 1 offsets: name i is foldedText[nameStarts[i], nameStarts[i+1])
    QBitArray imageFlags;          // bit i: folded name i ends in "." plus a supported image suffix

    // The folded text after the last "/" of path i.
    QStringView foldedName(qsizetype i) const
    {
        return QStringView(foldedText).sliced(nameStarts.at(i), nameStarts.at(i + 1) - nameStarts.at(i));
    }
};

using FilenameSnapshotPointer = std::shared_ptr<const FilenameSearchSnapshot>;

// The matching entries of one query as ascending indices into the snapshot's paths; the paths themselves are made
// only for the page that is asked for.
struct FilenameMatches {
    FilenameSnapshotPointer snapshot;
    QList<qsizetype> entries;

    qsizetype size() const { return entries.size(); }
    // The paths of entries [from, from + count), clipped to the matches.
    QStringList paths(qsizetype from, qsizetype count) const;
};

// The snapshot of paths (kept in path order by the callers), reusing the per-path data of previous where both
// lists hold a path; null when the cancel flag was seen set. An empty list always gives an empty snapshot.
FilenameSnapshotPointer buildFilenameSearchSnapshot(const QStringList& paths, const CancelFlag& cancel,
                                                    const FilenameSnapshotPointer& previous);

// The entries whose file name contains the query (folded, used as given: no trimming, no wildcards), in snapshot
// order; only images unless allFileTypes; only paths inside folder when it is not empty. Empty when cancelled.
// workers threads scan the names (0: one per core). snapshot must not be null.
FilenameMatches matchFilenameEntries(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                     const CancelFlag& cancel, const QString& folder, int workers = 0);

// The paths of matchFilenameEntries, all of them.
QStringList matchFilenameSnapshot(const FilenameSnapshotPointer& snapshot, const QString& query, bool allFileTypes,
                                  const CancelFlag& cancel, const QString& folder);

// The deleter of every snapshot: on the GUI thread the memory is freed on a one-thread release pool instead.
void releaseFilenameSearchSnapshot(const FilenameSearchSnapshot* snapshot);

}  // namespace zoravi
