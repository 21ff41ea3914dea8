// Where the updater keeps its files, and the file digest it checks packages and programs with.
#pragma once

#include <QString>

namespace zoravi::update {

// The generic data location + "/KorvexZoravi/updates"; under Qt's standard-paths test mode the application's local
// data location + "/update-tests".
QString updatesRoot();
// updatesRoot() + "/active.json".
QString activeReleasePath();
// updatesRoot() + "/releases".
QString releasesFolder();

// 64 lower-case hex digits of the file's SHA-256, read in one pass; empty when it cannot be opened or read.
QString sha256File(const QString& path);

}  // namespace zoravi::update
