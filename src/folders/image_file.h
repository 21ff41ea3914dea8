// The program's one test for "is this an image we open" and the folder test it relies on; safe on any thread.
#pragma once

#include <QString>
#include <QStringView>

namespace zoravi {

// The lower-cased text after the last dot of the file name is a supported image suffix; touches no file.
bool isSupportedImageSuffix(QStringView path);

// A supported suffix and not a folder; the file system is asked only for names with a supported suffix, so a
// missing path with such a suffix counts as an image file.
bool isImageFile(const QString& path);

// The path (made absolute) names a folder, following a symbolic link; a missing or unreadable path is none.
bool isDirectory(const QString& path);

}  // namespace zoravi
