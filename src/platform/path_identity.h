// How this program decides whether two paths name the same place, and in which order paths are shown.
// Identity is exact (Linux file names are case-sensitive); only the display order ignores letter case.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::platform {

// The identity of a path: absolute (against the current directory), cleaned, never case-folded.
// An empty path stays empty.
QString pathKey(const QString& path);

bool samePath(const QString& a, const QString& b);

// True when `path` is `root` itself or lies below it (component-wise, by identity).
bool pathIsWithin(const QString& path, const QString& root);

// Display order: case-insensitive, ties broken case-sensitively so that the order is total and stable.
int comparePathOrder(const QString& a, const QString& b);
inline bool pathOrderLess(const QString& a, const QString& b) { return comparePathOrder(a, b) < 0; }
void sortPaths(QStringList& paths);

}  // namespace zoravi::platform
