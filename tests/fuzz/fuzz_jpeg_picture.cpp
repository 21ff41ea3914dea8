// The program's own JPEG reader for the screen: scaled in libjpeg, turned by the Exif orientation, and refusing in
// the same pass what lost blocks or scans. A picture is whole and within the bound, or there is none.
#include "fuzz_driver.h"

#include "imaging/image_completeness.h"
#include "imaging/jpeg_picture.h"
#include "support/damaged_images.h"
#include "support/jpeg_writer.h"

#include <QFileInfo>

#include <cstdlib>

using namespace zoravi;

namespace {

// Lower work per input than the preview allows.
constexpr qint64 maxFuzzPixels = 1024 * 1024;
const QSize fuzzBound(64, 48);

}  // namespace

ZORAVI_FUZZ_SEEDS(jpeg_picture)
{
    QList<QByteArray> seeds;
    test::JpegFixture jpeg;
    jpeg.width = 24;
    jpeg.height = 16;
    seeds << test::encodeJpeg(jpeg);
    jpeg.progressive = true;
    jpeg.exifOrientation = 6;
    seeds << test::encodeJpeg(jpeg);
    jpeg.progressive = false;
    jpeg.components = 4;
    jpeg.jfif = false;
    jpeg.exifOrientation = 5;
    seeds << test::encodeJpeg(jpeg);
    jpeg.components = 1;
    jpeg.width = 130;
    jpeg.height = 70;
    seeds << test::encodeJpeg(jpeg);
    for (const QString& name : test::damagedImageNames()) {
        if (QFileInfo(name).suffix() != QLatin1String("jpg"))
            continue;
        const QString path = fuzz::scratchPath(name);
        if (test::writeDamagedImage(path).isEmpty())
            seeds << fuzz::readFile(path);
    }
    seeds.removeAll(QByteArray());
    return seeds;
}

ZORAVI_FUZZ_TARGET(jpeg_picture)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const JpegPicture picture = readJpegPicture(bytes, fuzzBound, maxFuzzPixels);
    if (!picture.refusal.isEmpty()) {
        if (!picture.image.isNull()
            || (picture.refusal != damagedJpegText && picture.refusal != cutShortImageText(QStringLiteral("JPEG"))))
            std::abort();
        return 0;
    }
    if (picture.image.isNull())
        return 0;
    if (picture.tooLarge || picture.image.width() > fuzzBound.width() || picture.image.height() > fuzzBound.height()
        || picture.image.width() < 1 || picture.image.height() < 1)
        std::abort();
    // Fitted into the bound from the size it reports, as the callers show it.
    if (picture.size.width() <= fuzzBound.width() && picture.size.height() <= fuzzBound.height()
        && picture.image.size() != picture.size)
        std::abort();
    return 0;
}
