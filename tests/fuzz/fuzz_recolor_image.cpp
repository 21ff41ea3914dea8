// A pattern image opened for recolouring: format from the content, TIFF tags and the stated size checked before
// anything is decoded, then the 8-bit sRGB working image. The first byte picks the suffix (PNG, JPEG, BMP, WebP or
// TIFF), the rest is the file.
#include "fuzz_driver.h"
#include "suffixed_input.h"
#include "tiff_seed.h"

#include "recolor/working_image.h"
#include "support/tiff_writer.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(recolor_image)
{
    QList<QByteArray> seeds = fuzz::gradientRasterSeeds();
    QList<QByteArray> tiffs;
    test::TiffFixture tiff;
    tiff.width = 13;
    tiff.height = 9;
    tiff.iccProfile = test::ghostscriptProfile(QStringLiteral("srgb.icc"));
    fuzz::addTiffSeed(tiffs, tiff);
    tiff.iccProfile.clear();
    tiff.samplesPerPixel = 2;
    tiff.photometric = 1;
    tiff.extraSamples = { 2 };
    fuzz::addTiffSeed(tiffs, tiff);
    return fuzz::withTiffSeeds(seeds, fuzz::rasterSuffixes(), tiffs);
}

ZORAVI_FUZZ_TARGET(recolor_image)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeSuffixedInput(fuzz::rasterSuffixes(), data, size);
    if (path.isEmpty())
        return 0;
    const recolor::WorkingImage working = recolor::loadWorkingImage(path, nullptr);
    if (working.error.isEmpty() == working.image.isNull())
        std::abort();
    if (!working.image.isNull()
        && (working.image.format() != QImage::Format_ARGB32 || working.image.width() > recolor::maxSide
            || working.image.height() > recolor::maxSide
            || qint64(working.image.width()) * working.image.height() > 16'000'000))
        std::abort();
    QFile::remove(path);
    return 0;
}
