// The makers of file pictures behind the thumbnail caches: a quick decode that only does cheap work (embedded
// previews, scaled reads of moderate images) and a full decode that may render huge TIFF files, composite PSD
// files or fall back to ImageMagick. Both run on the calling thread and give a null image when it is asked to stop.
#pragma once

#include <QImage>
#include <QString>

#include <chrono>

namespace zoravi {

// *refusal (may be null) is set to the reason when the file's data is refused (cut short, damaged), never when the
// decode was only asked to stop.
QImage decodeQuickThumbnail(const QString& path, QString* refusal = nullptr);
// A positive budget bounds the work on large TIFF files (whose blocks may all repeat the same few bytes): when it
// runs out the decode gives up with a null image and *timedOut (may be null) is set.
QImage decodeFullThumbnail(const QString& path, std::chrono::milliseconds budget = {}, bool* timedOut = nullptr,
                           QString* refusal = nullptr);
// Converted to sRGB when tagged otherwise, and fitted into 112 x 110.
QImage toSrgbThumbnail(QImage image);

// Number of quick and full decodes started in this process, for tests that check what the caches save.
int thumbnailDecodeCount();

}  // namespace zoravi
