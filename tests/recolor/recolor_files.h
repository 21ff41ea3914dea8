// Files the recolour tests need beyond the shared writers: TIFF files with a palette, Photoshop layer data, a
// sub-image or no Photometric tag (written with libtiff), and a tiny GIF; and a file read back whole.
#pragma once

#include <QByteArray>
#include <QString>

namespace zoravi::test {

struct SpecialTiff {
    int width = 8;
    int height = 6;
    int samplesPerPixel = 1;
    int photometric = 1;  // -1: no Photometric tag
    bool colormap = false;
    QByteArray layerData;  // ImageSourceData (37724); empty: no tag
    bool subImage = false; // one SubIFD holding a reduced copy
};

// 8-bit contiguous samples, a grey ramp; returns an error text, empty on success.
QString writeSpecialTiff(const QString& path, const SpecialTiff& fixture);

// The whole file; empty when it cannot be read.
QByteArray fileBytes(const QString& path);

// A 1 x 1 GIF89a.
QByteArray tinyGif();

}  // namespace zoravi::test
