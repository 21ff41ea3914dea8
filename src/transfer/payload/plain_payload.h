// The plain-file payload: a file's bytes as they are, checked end to end by the SHA-256 of the whole file.
// Preparation on the sending computer, and the final check and placement of a received file.
#pragma once

#include "transfer/payload/file.h"

namespace zoravi::transfer {

// The prepared File of a regular file (content hashed once), or an empty File on any failure.
File prepareFile(const QString& path, const QString& id, const CancelFlag& cancel);

// Verifies <receive folder>/.zoravi-partial/<id>.part against the File and moves it into the receive folder
// under a free name; an existing file is never replaced.
Result finishFile(const File& file, const QString& receiveFolder, const CancelFlag& cancel);

// The name tried for the n-th collision: "name (n).suffix" (n = 0: the name itself).
QString numberedName(const QString& name, int n, int baseLimit = -1);

}  // namespace zoravi::transfer
