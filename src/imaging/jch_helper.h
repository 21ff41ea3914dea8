// The "--decode-jch" helper mode: converts one JCH design file into a PNG in a separate process, so that a
// hostile file can only take that process down.
#pragma once

#include <QString>

namespace zoravi {

// Returns the process exit status: 0 on success, 1 on failure.
int decodeJchToPng(const QString& sourcePath, const QString& targetPath);

}  // namespace zoravi
