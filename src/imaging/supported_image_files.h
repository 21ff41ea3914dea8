// The supported image files that drag or clipboard data names: existing local regular files whose suffix is
// supported, in the data's order, each once. Shared by the file drop and the clipboard paste.
#pragma once

#include <QString>
#include <QStringList>

class QMimeData;

namespace zoravi {

// Absolute paths; empty for null data, data without URLs, or no match.
QStringList supportedImageFiles(const QMimeData* data);

// The first of supportedImageFiles, or an empty string; looks no further than that file.
QString firstSupportedImageFile(const QMimeData* data);

}  // namespace zoravi
