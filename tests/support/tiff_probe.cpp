/*
 * Opens a TIFF, copies the tags of its first directory and, for striped files, its decoded rows
 * into a TiffProbe that no longer depends on libtiff.
 */
#include "support/tiff_probe.h"

#include <QFile>

#include <tiffio.h>

namespace zoravi::test {

std::vector<uint8_t> TiffProbe::pixel(int x, int y) const
{
    // Offsets count bytes, so this suits 8-bit samples: with 3 samples, x = 2 starts at byte 6.
    // at() throws for a row that was not read; x must lie inside the row.
    const auto& row = rows.at(size_t(y));
    const auto begin = row.begin() + qsizetype(x) * samplesPerPixel;
    return std::vector<uint8_t>(begin, begin + samplesPerPixel);
}

std::optional<TiffProbe> probeTiff(const QString& path, bool readRows)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return std::nullopt;
    TiffProbe probe;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t value = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    probe.width = int(width);
    probe.height = int(height);
    // The Defaulted call fills in the standard's default for an absent tag, whereas plain
    // TIFFGetField lets a test see that the tag is missing.
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &value))
        probe.samplesPerPixel = value;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &value))
        probe.bitsPerSample = value;
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &value))
        probe.photometric = value;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &value))
        probe.compression = value;
    if (TIFFGetField(tiff, TIFFTAG_INKSET, &value))
        probe.inkSet = value;
    if (TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &value))
        probe.resolutionUnit = value;
    float resolution = 0;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution))
        probe.xResolution = resolution;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolution))
        probe.yResolution = resolution;
    uint32_t iccBytes = 0;
    void* icc = nullptr;
    // The profile buffer belongs to libtiff, so it is copied before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccBytes, &icc))
        probe.iccProfile = QByteArray(static_cast<const char*>(icc), qsizetype(iccBytes));
    if (readRows && !TIFFIsTiled(tiff)) {
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint8_t> row(size_t(TIFFScanlineSize64(tiff)));
            // A decoding error keeps the earlier rows, so rows.size() falls below height. Sample 0
            // means that separate planes yield just the first plane.
            if (TIFFReadScanline(tiff, row.data(), y, 0) < 0)
                break;
            probe.rows.push_back(std::move(row));
        }
    }
    probe.pages = TIFFNumberOfDirectories(tiff);
    TIFFClose(tiff);
    return probe;
}

}  // namespace zoravi::test
