// Continuous-tone image files in every raster format the program reads, written by the writers the fixtures use
// (libjpeg, libpng, libtiff with its directory moved to the front as Photoshop lays files out, the Photoshop
// writer, Qt for BMP and WebP), and copies of them cut short as an interrupted copy or download leaves them.
#pragma once

#include <QMetaType>
#include <QSize>
#include <QString>

namespace zoravi::test {

enum class ToneFile {
    Jpeg,
    ProgressiveJpeg,
    CmykJpeg,
    Png,
    Png16,
    InterlacedPng,
    TiffLzw16Rows,        // 8-bit RGB, LZW, 16-row strips
    TiffCmyk16Bit128Rows, // 16-bit CMYK, uncompressed, 128-row strips
    Tiff1Row,             // 8-bit RGB, uncompressed, 1-row strips
    Psd,                  // 8-bit RGB, raw rows
    PsdRle16Bit,          // 16-bit RGB, run-length rows
    Bmp,
    Webp,
};

// The suffix a file of the kind carries ("jpg", "png", "tif", "psd", "bmp", "webp").
QString toneFileSuffix(ToneFile kind);

// Writes the kind's file of the given size; returns an error text, empty on success.
QString writeToneFile(const QString& path, ToneFile kind, QSize size = QSize(600, 400));

// Keeps the first `fraction` of the file's bytes; false on failure.
bool cutShort(const QString& path, double fraction = 1.0 / 3);

}  // namespace zoravi::test

Q_DECLARE_METATYPE(zoravi::test::ToneFile)
