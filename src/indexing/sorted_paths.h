// Helpers for the index's path lists: sorted in path order (case-insensitive, ties broken case-sensitively) and
// free of exact duplicates. A folder's subtree is found by binary search.
#pragma once

#include <QStringList>

#include <utility>
#include <vector>

namespace zoravi::sorted_paths {

// First position whose entry is not before value in path order.
qsizetype lowerBound(const QStringList& paths, const QString& value);

// The block of entries that begin with folder + "/" when letter case is ignored. Entries of the folder itself
// (exact prefix) all lie inside it, next to entries of folders whose names differ only in letter case.
std::pair<qsizetype, qsizetype> caseBlockBelow(const QStringList& paths, const QString& folder);

// folder + "/" unless folder already ends with "/".
QString folderPrefix(const QString& folder);

// Sorts in path order and drops exact duplicates.
void sortUnique(QStringList& paths);

// Appends from[begin, end) to out: shared copies, with the strings' headers fetched ahead.
void appendShared(QStringList& out, const QStringList& from, qsizetype begin, qsizetype end);

// Merges two lists that are each sorted in path order; exact duplicates are kept once.
QStringList mergeUnique(const QStringList& a, const QStringList& b);

// paths (sorted, unique) without the entries of the index ranges [begin, end) (in any order, may overlap), merged
// with found (sorted, unique); an entry of found that is also a kept entry appears once. One pass: the kept entries
// are copied straight into the result.
QStringList mergeOutside(const QStringList& paths, std::vector<std::pair<qsizetype, qsizetype>> ranges,
                         const QStringList& found);

}  // namespace zoravi::sorted_paths
