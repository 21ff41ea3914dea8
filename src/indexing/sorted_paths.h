// Helpers for the index's path lists: sorted in path order (case-insensitive, ties broken case-sensitively) and
// free of exact duplicates. A folder's subtree is found by binary search.
#pragma once

#include <QStringList>

#include <utility>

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

}  // namespace zoravi::sorted_paths
