// The preview entry every opened picture goes through (the viewer, the comparison and the conversion panels), on
// the raster formats it dispatches itself: the first byte picks the suffix (PNG, JPEG, BMP, WebP or TIFF), the rest
// is the file. ImageMagick, the last fallback, is left out: it runs as a separate program.
#include "fuzz_driver.h"
#include "suffixed_input.h"
#include "tiff_seed.h"

#include "imaging/load_preview.h"
#include "support/png_writer.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(load_preview)
{
    QList<QByteArray> seeds = fuzz::gradientRasterSeeds();
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::PngFixture png;
    png.width = 30;
    png.height = 7;
    png.colorType = 3;
    png.pixelsPerMeter = 11811;
    seeds << fuzz::taggedFile(fuzz::suffixByte(fuzz::rasterSuffixes(), "png"), path, test::writePng(path, png));
    png.colorType = 0;
    png.bitDepth = 16;
    png.interlaced = true;
    seeds << fuzz::taggedFile(fuzz::suffixByte(fuzz::rasterSuffixes(), "png"), path, test::writePng(path, png));

    // TIFF layouts the block reader leaves to Qt's reader (1-bit, palette) beside one it reads itself.
    QList<QByteArray> tiffs;
    test::TiffFixture tiff;
    tiff.width = 13;
    tiff.height = 9;
    fuzz::addTiffSeed(tiffs, tiff);
    tiff.samplesPerPixel = 1;
    tiff.bitsPerSample = 1;
    tiff.photometric = 1;
    tiff.compression = 32773;
    fuzz::addTiffSeed(tiffs, tiff);
    tiff.bitsPerSample = 8;
    tiff.photometric = 3;
    tiff.compression = 1;
    fuzz::addTiffSeed(tiffs, tiff);
    return fuzz::withTiffSeeds(seeds, fuzz::rasterSuffixes(), tiffs);
}

ZORAVI_FUZZ_TARGET(load_preview)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeRasterInput(data, size);
    if (path.isEmpty())
        return 0;
    const Preview preview = loadPreview(path, {});
    if (preview.error.isEmpty() != !preview.image.isNull())
        std::abort();
    if (preview.succeeded()
        && (!fuzz::fitsInto(preview.image, QSize(previewBound, previewBound))
            || preview.image.format() != QImage::Format_RGBA8888 || preview.dpi < 0 || !(preview.exactDpi >= 0)))
        std::abort();
    QFile::remove(path);
    return 0;
}
