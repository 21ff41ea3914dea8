// The gallery's file pictures (also those of received files in the transfer lists): the quick decode, then the
// full decode with the gallery's time budget, on the formats the decoders read themselves. The first byte picks
// the suffix (PNG, JPEG, BMP, WebP or TIFF), the rest is the file. ImageMagick, the last fallback of the full
// decode, is left out: it runs as a separate program.
#include "encoded_image.h"
#include "fuzz_driver.h"
#include "suffixed_input.h"
#include "tiff_seed.h"

#include "gallery/thumbnail_cache.h"
#include "gallery/thumbnail_decoders.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"

#include <QFile>

#include <chrono>
#include <cstdlib>

using namespace zoravi;

namespace {

// The thumbnail worker's budget for one full decode.
constexpr std::chrono::milliseconds thumbnailBudget(3000);

}  // namespace

ZORAVI_FUZZ_SEEDS(gallery_thumbnails)
{
    QList<QByteArray> seeds {
        fuzz::rasterSeed("png", fuzz::encodedImage("PNG", { 230, 17 })),
        fuzz::rasterSeed("jpg", fuzz::encodedImage("JPEG", { 40, 240 })),
        fuzz::rasterSeed("bmp", fuzz::encodedImage("BMP", { 9, 5 })),
        fuzz::rasterSeed("webp", fuzz::encodedImage("WEBP", { 160, 16 })),
    };
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    // 1-bit and palette pictures take the averaging path.
    test::PngFixture png;
    png.width = 300;
    png.height = 7;
    png.colorType = 3;
    png.bitDepth = 1;
    png.paletteSize = 2;
    seeds << fuzz::taggedFile(fuzz::suffixByte(fuzz::rasterSuffixes(), "png"), path, test::writePng(path, png));
    png.colorType = 0;
    seeds << fuzz::taggedFile(fuzz::suffixByte(fuzz::rasterSuffixes(), "png"), path, test::writePng(path, png));

    QList<QByteArray> tiffs;
    test::TiffFixture tiff;
    tiff.width = 130;
    tiff.height = 9;
    tiff.compression = 5;
    fuzz::addTiffSeed(tiffs, tiff);
    tiff.samplesPerPixel = 4;
    tiff.photometric = 5;
    tiff.inkSet = 1;
    tiff.compression = 1;
    fuzz::addTiffSeed(tiffs, tiff);
    // A Photoshop thumbnail the quick decode shows.
    test::JpegFixture jpeg;
    jpeg.width = 12;
    jpeg.height = 8;
    tiff = test::TiffFixture();
    tiff.width = 9;
    tiff.height = 6;
    tiff.photoshopResources =
        test::psdResourceBlock({ 1036, QByteArray(), test::psdThumbnailData(test::encodeJpeg(jpeg), 12, 8) });
    fuzz::addTiffSeed(tiffs, tiff);
    return fuzz::withTiffSeeds(seeds, fuzz::rasterSuffixes(), tiffs);
}

ZORAVI_FUZZ_TARGET(gallery_thumbnails)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeRasterInput(data, size);
    if (path.isEmpty())
        return 0;
    if (!fuzz::fitsInto(decodeQuickThumbnail(path), thumbnailSize))
        std::abort();
    bool timedOut = false;
    const QImage full = decodeFullThumbnail(path, thumbnailBudget, &timedOut);
    if (!fuzz::fitsInto(full, thumbnailSize) || (timedOut && !full.isNull()))
        std::abort();
    QFile::remove(path);
    return 0;
}
