// Builds small real folder trees for tests: files (with their parent folders) and folders named by paths
// relative to a root; a name ending in "/" is a folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zoravi::test {

bool writeFile(const QString& path, const QByteArray& content = QByteArray());

// Creates every entry below root; false (with a warning naming it) at the first that cannot be made.
bool makeTree(const QString& root, const QStringList& entries, const QByteArray& content = QByteArray());

}  // namespace zoravi::test
