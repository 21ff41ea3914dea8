// Reads the merged composite of a PSD or PSB file straight at a reduced size: only the rows and columns that the
// output samples are decoded (raw or run-length), a few samples per output pixel averaged. 8- and 16-bit grey, RGB
// and CMYK (through the embedded profile when there is one); any other layout is left to ImageMagick.
#pragma once

#include <QImage>
#include <QSize>

class QIODevice;

namespace zoravi {

struct PsdReducedComposite {
    QImage image;      // RGBA8888 of the target size; null when not handled here or when the data is damaged
    QSize sourceSize;  // from the header, valid whenever the header was read
};

// Source pixels the reader accepts (the composite preview's cap).
constexpr qint64 psdReaderMaxPixels = 40'000'000;

// The target size of a source fitted into bound: the source itself when it fits, else each side scaled and
// rounded, at least 1.
QSize psdTargetSize(const QSize& source, const QSize& bound);

// The composite of the document on device (positioned anywhere; read from its start) fitted into bound.
PsdReducedComposite readPsdComposite(QIODevice* device, const QSize& bound);

}  // namespace zoravi
