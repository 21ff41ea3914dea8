// The seamless-repeat check of an image file, as the repeat panel and the gallery run it: format and TIFF blocks
// checked, the stated size held to the pixel limit before decoding, then the analysis on the reduced picture. The
// first byte picks the suffix (PNG, JPEG, BMP, WebP or TIFF), the rest is the file.
#include "fuzz_driver.h"
#include "suffixed_input.h"
#include "tiff_seed.h"

#include "support/image_bytes.h"
#include "support/repeat_patterns.h"
#include "tools/repeat_analysis.h"

#include <QFile>
#include <QJsonObject>

#include <atomic>
#include <cstdlib>
#include <memory>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(repeat_analysis)
{
    const QImage seamless = test::tiled(test::seamlessTile(QSize(24, 20)), QSize(72, 60));
    const QImage seamed = test::tiled(test::seamedTile(QSize(24, 20), true, false), QSize(72, 60));
    QList<QByteArray> seeds {
        fuzz::rasterSeed("png", test::encodedImage(seamless, "PNG")),
        fuzz::rasterSeed("jpg", test::encodedImage(seamed, "JPEG")),
        fuzz::rasterSeed("bmp", test::encodedImage(test::leftRightRepeat(QSize(64, 40), 16), "BMP")),
        fuzz::rasterSeed("webp", test::encodedImage(test::noiseImage(QSize(40, 40), 3), "WEBP")),
        fuzz::rasterSeed("png", test::pngHeaderOnly(QSize(4000, 3000))),
    };
    QList<QByteArray> tiffs;
    test::TiffFixture tiff;
    tiff.width = 48;
    tiff.height = 40;
    tiff.compression = 5;
    fuzz::addTiffSeed(tiffs, tiff);
    return fuzz::withTiffSeeds(seeds, fuzz::rasterSuffixes(), tiffs);
}

ZORAVI_FUZZ_TARGET(repeat_analysis)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeRasterInput(data, size);
    if (path.isEmpty())
        return 0;
    const QJsonObject result = analyzeRepeat(path, std::make_shared<std::atomic<bool>>(false));
    // Never the empty answer of a cancelled run: either a decode error or a status text.
    if (result.value(QLatin1String("error")).toString() != QLatin1String("decode")
        && result.value(QLatin1String("status")).toString().isEmpty())
        std::abort();
    QFile::remove(path);
    return 0;
}
