// Which entries below a folder others could read: every file must be 0600 and every folder 0700.
#pragma once

#include <QStringList>

namespace zoravi::test {

// "path mode" for each entry (the folder itself included) whose permission bits differ; empty when all are private.
QStringList nonPrivateEntries(const QString& folder);
// Paths of the files below the folder, relative to it.
QStringList filesBelow(const QString& folder);

}  // namespace zoravi::test
