// Photoshop documents as our own code reads them: an even first byte makes the rest a PSD/PSB, read for its
// embedded thumbnail (the image resources) and checked as the composite preview checks it before ImageMagick; an
// odd one a TIFF whose Photoshop tag is read for the same thumbnail. ImageMagick itself is never run.
#include "fuzz_driver.h"

#include "imaging/magick_input_check.h"
#include "imaging/psd_preview.h"
#include "support/jpeg_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(psd)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::JpegFixture jpeg;
    jpeg.width = 12;
    jpeg.height = 8;
    const QByteArray thumbnail = test::psdThumbnailData(test::encodeJpeg(jpeg), 12, 8);

    test::PsdFixture psd;
    psd.width = 12;
    psd.height = 8;
    psd.resources = { { 1005, QByteArray(), QByteArray(16, '\1') }, { 1036, QByteArray("thumb"), thumbnail } };
    seeds << fuzz::taggedFile(0, path, test::writePsd(path, psd));
    psd.version = 2;
    psd.channels = 1;
    psd.mode = 1;
    psd.colorModeData = QByteArray(8, '\2');
    psd.resources = { { 1033, QByteArray(), thumbnail } };
    seeds << fuzz::taggedFile(0, path, test::writePsd(path, psd));

    test::TiffFixture tiff;
    tiff.width = 9;
    tiff.height = 6;
    tiff.photoshopResources = test::psdResourceBlock({ 1036, QByteArray(), thumbnail });
    seeds << fuzz::taggedFile(1, path, test::writeTiff(path, tiff));
    seeds.removeAll(QByteArray());
    return seeds;
}

ZORAVI_FUZZ_TARGET(psd)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool isPsd = data[0] % 2 == 0;
    const QString path = fuzz::scratchPath(isPsd ? QStringLiteral("input.psd") : QStringLiteral("input.tif"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();
    // The gallery's thumbnail size.
    const QSize bound(64, 64);
    if (isPsd) {
        if (!fuzz::fitsInto(psdEmbeddedThumbnail(path, bound), bound))
            std::abort();
        const MagickInputCheck check = checkMagickInput(path, QStringLiteral("PSD"));
        if (!check.refusal.isEmpty() && check.refusal != magickDeclaredTooLargeText
            && check.refusal != magickOversizedBlockText)
            std::abort();
    } else if (!fuzz::fitsInto(tiffEmbeddedThumbnail(path, bound), bound)) {
        std::abort();
    }
    return 0;
}
