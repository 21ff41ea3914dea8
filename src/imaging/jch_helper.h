// The "--decode-jch" helper mode: converts one JCH design file into a PNG in a separate process, so that a
// hostile file can only take that process down. The target is written through QSaveFile (never half-written);
// on failure the reason goes to target + ".error".
#pragma once

#include <QString>

namespace zoravi {

// Returns the process exit status: 0 on success, 1 on failure.
int decodeJchToPng(const QString& sourcePath, const QString& targetPath);

// Writes the message (UTF-8, at most 2,048 bytes) to target + ".error"; returns 1.
int writeJchErrorFile(const QString& targetPath, const QString& message);

}  // namespace zoravi
