/*
 * Writes small TIFF files with chosen oddities and supplies bytes for other image tests. A fixture
 * is turned into tags and rows by one helper, which serves the main image and, when asked for, a
 * half-size sub-image. Each directory needs its tags set afresh, since libtiff starts an empty one
 * after writing the last.
 */
#include "recolor_files.h"

#include <QFile>

#include <tiffio.h>

#include <memory>
#include <vector>

namespace zoravi::test {
namespace {

// Lets a unique_ptr close the file on every return, early errors included. The pointer skips the
// call when the open failed and it holds null.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

bool writeImage(TIFF* tiff, const SpecialTiff& fixture, int width, int height)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(fixture.samplesPerPixel));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    // The whole image goes into a single strip.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    if (fixture.photometric >= 0)
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(fixture.photometric));
    std::vector<uint16_t> red(256), green(256), blue(256);
    if (fixture.colormap) {
        for (int i = 0; i < 256; ++i) {
            // Palette entries are 16 bits wide, and 257 stretches 8 bits over the full range: 255
            // * 257 = 65535.
            red[size_t(i)] = uint16_t(i * 257);
            green[size_t(i)] = uint16_t((255 - i) * 257);
            blue[size_t(i)] = uint16_t(128 * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    std::vector<uint8_t> row(size_t(width) * size_t(fixture.samplesPerPixel));
    for (int y = 0; y < height; ++y) {
        // The index counts samples, not pixels, and the sum wraps at 256. Row 1 of an 8-pixel grey
        // image runs from 20 to 83; with four samples a pixel, sample 31 of row 0 is 279, stored
        // as 23.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = uint8_t(i * 9 + size_t(y) * 20);
        if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0)
            return false;
    }
    return true;
}

}  // namespace

QString writeSpecialTiff(const QString& path, const SpecialTiff& fixture)
{
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(QFile::encodeName(path).constData(), "w"));
    if (!tiff)
        return QStringLiteral("cannot create %1").arg(path);
    // Set before the first directory is written, so the layer data belongs to the main image
    // alone.
    if (!fixture.layerData.isEmpty())
        TIFFSetField(tiff.get(), TIFFTAG_IMAGESOURCEDATA, uint32_t(fixture.layerData.size()), fixture.layerData.constData());
    if (fixture.subImage) {
        // The directory written next becomes the sub-image instead of a page.
        uint64_t offset = 0;
        TIFFSetField(tiff.get(), TIFFTAG_SUBIFD, uint16_t(1), &offset);
    }
    if (!writeImage(tiff.get(), fixture, fixture.width, fixture.height) || !TIFFWriteDirectory(tiff.get()))
        return QStringLiteral("cannot write the image");
    if (fixture.subImage) {
        // The sub-image is marked as reduced and halved by integer division: 8 x 6 becomes 4 x 3.
        TIFFSetField(tiff.get(), TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        if (!writeImage(tiff.get(), fixture, fixture.width / 2, fixture.height / 2) || !TIFFWriteDirectory(tiff.get()))
            return QStringLiteral("cannot write the sub-image");
    }
    return QString();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An empty file and one that cannot be opened give the same result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray tinyGif()
{
    static const unsigned char bytes[] = { 0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                           0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00,
                                           0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                           0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b };
    // The length is passed because the data holds zero bytes, at which a plain C string would end.
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

}  // namespace zoravi::test
