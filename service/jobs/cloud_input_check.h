// What a cloud job's upload declares in its image header, read by our own parsers before the job is queued, so that
// ImageMagick never gets an image beyond the service's explicit limits, nor one that declares far more pixels than
// its bytes could hold (the same proportion rule the program applies before it uploads); and, before a job runs,
// whether its data is whole.
#pragma once

#include <QSize>
#include <QString>

#include <functional>

namespace zoravi::service {

// The largest image a cloud job takes: each side, and the area.
constexpr qint64 MaxCloudImageSide = 16384;
constexpr qint64 MaxCloudImagePixels = 64'000'000;

struct CloudInputCheck {
    QSize declaredSize { -1, -1 };  // (-1, -1) when the header could not be read
    QString refusal;                // not empty: the job must not be processed; a text for the user
};

// `coder` is fixed by the registered suffix: "TIFF", "PNG" or "JPEG".
CloudInputCheck checkCloudInput(const QString& path, const QString& coder);

// Decodes the whole image once (JPEG at a reduced scale) and tells whether its data is cut short or damaged, which
// ImageMagick only warns about while it goes on with grey or repeated rows. Empty when whole, when `stop` (may be
// empty) asked to stop, or for another coder; else a text for the user.
QString checkCloudInputData(const QString& path, const QString& coder, const std::function<bool()>& stop = {});

}  // namespace zoravi::service
