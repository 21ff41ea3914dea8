// The one preview decoder entry for every supported file: picks a decoder by suffix and pixel size, keeps the
// preview within 2,560 x 2,560, normalises it to sRGB RGBA8888, and never writes to the file.
#pragma once

#include "imaging/preview.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

namespace zoravi {

// Synchronous, on the caller's thread. onBand (may be empty) receives the progressive bands of very large PNG
// files, already in the record's pixel format: (band, top row in the preview, preview size).
Preview loadPreview(const QString& path, const std::function<void(QImage, int, QSize)>& onBand);

}  // namespace zoravi
