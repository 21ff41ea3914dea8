// Decodes JPEG pictures for the screen with libjpeg (preview, thumbnails, embedded previews): scaled in the decoder,
// turned by the Exif orientation and tagged with the ICC profile. A picture whose stored data is missing or damaged
// is refused with a reason, never handed back padded with grey; one decode tells both.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>

class QIODevice;

namespace zoravi {

struct JpegPicture {
    QImage image;     // null when refused, too large, cancelled or unreadable
    QSize size;       // the stored size as shown (after the orientation); invalid when the header is unreadable
    QString refusal;  // set when the stored data is missing or damaged
    bool tooLarge = false;  // more pixels than the caller's limit: nothing was decoded
    bool cancelled = false;
};

// Reads the device from its position. The picture fits within `bound` (an invalid bound keeps the full size);
// a maxPixels above 0 refuses larger declared sizes before anything is decoded.
JpegPicture readJpegPicture(QIODevice& device, QSize bound, qint64 maxPixels = 0,
                            const std::atomic<bool>* cancel = nullptr);
JpegPicture readJpegPicture(const QByteArray& bytes, QSize bound, qint64 maxPixels = 0);

}  // namespace zoravi
