// Decodes a very large PNG or TIFF straight to a screen-sized preview, scaling while it reads so the full image
// never exists in memory, optionally delivering the preview in bands of 128 rows as it grows. Our own decoder over
// libpng and libtiff; memory is the preview plus a few rows.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include <functional>

namespace zoravi {

inline constexpr int previewBandRows = 128;

// sourceSize must be the file's exact size; the preview is sourceSize scaled to fit targetSize (aspect kept), in
// RGBA8888, tagged with the file's colour space (not converted). rawSized is set on success when the file holds at
// least width x height x 3 bytes. onBand, when set, gets deep copies of every band in order (band, top row,
// preview size). False on any failure (CMYK pixels or profile, interlaced PNG, unsupported layout, interruption
// between bands); bands already delivered stay with the caller.
bool decodeWicRasterPreview(const QString& path, const QSize& sourceSize, const QSize& targetSize, QImage* image,
                            bool* rawSized, const std::function<void(QImage, int, QSize)>& onBand);

// Posts one stage timing event when diagnostics are on.
void reportWicStage(const QString& traceId, const QString& hypothesisId, const QString& stage, qint64 elapsedMs,
                    int previewWidth, int previewHeight, const QJsonObject& data);

}  // namespace zoravi
