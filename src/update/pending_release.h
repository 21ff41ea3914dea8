// The installed release that waits for its first start: key "pending" of "preferences.ini" in the updates folder.
#pragma once

#include <QString>

namespace zoravi::update {

// The recorded release folder, or an empty text when there is none.
QString readPendingRelease();
// Records folder (an empty text clears the record) and writes the file at once; false when it cannot be written.
bool writePendingRelease(const QString& folder);

}  // namespace zoravi::update
