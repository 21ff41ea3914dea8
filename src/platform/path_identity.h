// How this program decides whether two paths name the same place, and in which order paths are shown.
// Identity is exact (Linux file names are case-sensitive); only the display order ignores letter case.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>


namespace zoravi::platform {

// The identity of a path: absolute (against the current directory), cleaned, never case-folded.
// An empty path stays empty.
QString pathKey(const QString& path);

bool samePath(const QString& a, const QString& b);

// True when `path` is `root` itself or lies below it (component-wise, by identity).
bool pathIsWithin(const QString& path, const QString& root);

// Display order: case-insensitive, ties broken case-sensitively so that the order is total and stable.
int comparePathOrder(QStringView a, QStringView b);
inline bool pathOrderLess(QStringView a, QStringView b) { return comparePathOrder(a, b) < 0; }
// comparePathOrder of aHead + aTail against bHead + bTail, without joining them (a folder and a name, say).
int comparePathOrder(QStringView aHead, QStringView aTail, QStringView bHead, QStringView bTail);
void sortPaths(QStringList& paths);

// For sorting many short strings (names): a key folded once from a string's first four units, with which
// comparePathOrder below decides nearly every comparison without looking at the strings. The order is exactly
// comparePathOrder's.
quint64 pathOrderKey(QStringView text);
int comparePathOrder(quint64 keyA, QStringView a, quint64 keyB, QStringView b);

}  // namespace zoravi::platform
