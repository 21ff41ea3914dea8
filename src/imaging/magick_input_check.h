// What our own header parsers see of a file before ImageMagick gets it: whether it is CMYK with an embedded ICC
// profile, and whether it declares far more work than its bytes could hold (a refusal text, then).
#pragma once

#include <QSize>
#include <QString>

class QIODevice;

typedef struct tiff TIFF;

namespace zoravi {

struct MagickInputCheck {
    QSize declaredSize { -1, -1 };  // (-1, -1) when the header could not be read
    bool cmykWithProfile = false;   // convert with the embedded profile, not with the plain formula
    QString refusal;                // not empty: the file must not be handed to ImageMagick
};

// `coder` is the input coder fixed from the suffix ("TIFF", "JPEG", "PNG", "BMP", "WEBP", "PSD"). Headers that
// cannot be parsed are left for ImageMagick to judge; only what is plainly out of proportion is refused.
MagickInputCheck checkMagickInput(const QString& path, const QString& coder);

// For every reader of TIFF pixels that is not our block reader (Qt's, an embedded preview's): the refusal text when
// the first image of the open TIFF, `fileBytes` bytes long, has tiles reaching far past the image, compressed blocks
// that share bytes or reach past the end of the file, declares far more decoded bytes than those bytes could hold for
// its compression, or uses a compression libtiff cannot decode; empty when it may be decoded.
QString tiffDecodeRefusal(TIFF* tiff, qint64 fileBytes);

// The same for a JPEG read from the device's position, `bytes` bytes long (a file or a preview inside another
// file): a scaled read of a few hundred bytes claiming 16,000 x 10,000 progressive pixels costs Qt's reader
// seconds and hundreds of megabytes. Moves the device's position.
QString jpegDecodeRefusal(QIODevice& device, qint64 bytes);

// Refusal texts (the first also for TIFF blocks that dwarf the image in our own readers).
extern const QString magickOversizedBlockText;
extern const QString magickDeclaredTooLargeText;
extern const QString tiffUnknownCompressionText;
extern const QString tiffOverlappingBlocksText;
extern const QString tiffBlocksPastEndText;
extern const QString tiffSharedRawBlocksText;

}  // namespace zoravi
