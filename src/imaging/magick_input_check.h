// What our own header parsers see of a file before ImageMagick gets it: whether it is CMYK with an embedded ICC
// profile, and whether it declares far more work than its bytes could hold (a refusal text, then).
#pragma once

#include <QSize>
#include <QString>

namespace zoravi {

struct MagickInputCheck {
    QSize declaredSize { -1, -1 };  // (-1, -1) when the header could not be read
    bool cmykWithProfile = false;   // convert with the embedded profile, not with the plain formula
    QString refusal;                // not empty: the file must not be handed to ImageMagick
};

// `coder` is the input coder fixed from the suffix ("TIFF", "JPEG", "PNG", "BMP", "WEBP", "PSD"). Headers that
// cannot be parsed are left for ImageMagick to judge; only what is plainly out of proportion is refused.
MagickInputCheck checkMagickInput(const QString& path, const QString& coder);

// Refusal texts (the first also for TIFF blocks that dwarf the image in our own readers).
extern const QString magickOversizedBlockText;
extern const QString magickDeclaredTooLargeText;

}  // namespace zoravi
