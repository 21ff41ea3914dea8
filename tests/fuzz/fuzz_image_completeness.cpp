// The completeness checks every decode path asks before it trusts a reader: the stored structure of JPEG, PNG,
// PSD/PSB, BMP (with its run-length codes) and WebP files and TIFF blocks, libjpeg's own decode to the end of a
// JPEG, and the decode of every PNG row and TIFF block. The first input byte
// picks the suffix, as the file name does in the program; the rest is the file.
#include "fuzz_driver.h"
#include "suffixed_input.h"

#include "imaging/image_completeness.h"
#include "imaging/magick_input_check.h"
#include "support/damaged_images.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QFileInfo>

#include <cstdlib>

using namespace zoravi;

namespace {

const QStringList& completenessSuffixes()
{
    static const QStringList suffixes { QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("psd"),
                                        QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("tif") };
    return suffixes;
}

QByteArray completenessSeed(const char* suffix, const QByteArray& file)
{
    return fuzz::suffixedSeed(completenessSuffixes(), suffix, file);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(image_completeness)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::JpegFixture jpeg;
    jpeg.width = 24;
    jpeg.height = 16;
    seeds << completenessSeed("jpg", test::encodeJpeg(jpeg));
    jpeg.progressive = true;
    const QByteArray progressive = test::encodeJpeg(jpeg);
    seeds << completenessSeed("jpg", progressive) << completenessSeed("jpg", progressive.left(progressive.size() / 2));
    jpeg.progressive = false;
    jpeg.components = 4;
    jpeg.jfif = false;
    jpeg.exifOrientation = 6;
    seeds << completenessSeed("jpg", test::encodeJpeg(jpeg));

    test::PngFixture png;
    png.bitDepth = 16;
    if (test::writePng(path, png).isEmpty())
        seeds << completenessSeed("png", fuzz::readFile(path));

    test::PsdFixture psd;
    psd.width = 8;
    psd.height = 6;
    psd.runLength = true;
    if (test::writePsd(path, psd).isEmpty())
        seeds << completenessSeed("psd", fuzz::readFile(path));
    psd.version = 2;
    psd.runLength = false;
    psd.depth = 16;
    if (test::writePsd(path, psd).isEmpty())
        seeds << completenessSeed("psd", fuzz::readFile(path));

    for (const QString& name : test::damagedImageNames()) {
        const QString damaged = fuzz::scratchPath(name);
        const QByteArray suffix = QFileInfo(name).suffix().toLatin1();
        if (test::writeDamagedImage(damaged).isEmpty())
            seeds << completenessSeed(suffix.constData(), fuzz::readFile(damaged));
    }
    seeds << completenessSeed("bmp", fuzz::encodedImage("BMP", { 9, 5 }))
          << completenessSeed("webp", fuzz::encodedImage("WEBP", { 16, 16 }));

    test::TiffFixture tiff;
    tiff.rowsPerStrip = 3;
    if (test::writeTiff(path, tiff).isEmpty() && test::moveTiffDirectoryToFront(path).isEmpty())
        seeds << completenessSeed("tif", fuzz::readFile(path));
    seeds.removeAll(QByteArray());
    return seeds;
}

ZORAVI_FUZZ_TARGET(image_completeness)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeSuffixedInput(completenessSuffixes(), data, size);
    if (path.isEmpty())
        return 0;
    const QString format = QFileInfo(path).suffix();
    const QString refusal = incompleteImageRefusal(path, CompletenessCheck::EveryBlock);
    // Only the texts of this check: a file cut short, lost JPEG data, blocks without data, an unknown PSD mode.
    static const QStringList refusals { tiffBlocksPastEndText,
                                        tiffSharedRawBlocksText,
                                        damagedJpegText,
                                        damagedDataText(QStringLiteral("TIFF")),
                                        damagedDataText(QStringLiteral("PNG")),
                                        cutShortImageText(QStringLiteral("JPEG")),
                                        cutShortImageText(QStringLiteral("PNG")),
                                        cutShortImageText(QStringLiteral("PSD")),
                                        cutShortImageText(QStringLiteral("BMP")),
                                        cutShortImageText(QStringLiteral("WebP")) };
    const bool psdMode = format == QLatin1String("psd") && refusal.startsWith(QStringLiteral("PSD 的颜色模式"));
    if (!refusal.isEmpty() && !refusals.contains(refusal) && !psdMode)
        std::abort();
    if (format == QLatin1String("jpg")) {
        const QByteArray bytes = fuzz::readFile(path);
        // A structure cut short is refused as cut, whatever the decode says.
        if (jpegStreamEnd(bytes) == StoredImageEnd::CutShort && refusal != cutShortImageText(QStringLiteral("JPEG")))
            std::abort();
    }
    return 0;
}
