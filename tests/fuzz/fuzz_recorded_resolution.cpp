// The resolution reader on TIFF, PNG and JPEG headers (tags, pHYs, JFIF, EXIF).
#include "fuzz_driver.h"

#include "imaging/recorded_resolution.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(recorded_resolution)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::TiffFixture tiff;
    // Unit 3 is the centimetre in TIFF: 118.11 per centimetre is about 300 per inch.
    tiff.resolutionUnit = 3;
    tiff.xResolution = 118.11;
    tiff.yResolution = 118.11;
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << fuzz::readFile(path);
    // The same fixture again with the other byte order and unit 2, the inch, so both unit paths
    // get a seed.
    tiff.bigEndian = true;
    tiff.resolutionUnit = 2;
    tiff.xResolution = tiff.yResolution = 96;
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << fuzz::readFile(path);
    test::PngFixture png;
    // pHYs counts per metre: 3780 × 0.0254 is about 96 per inch.
    png.pixelsPerMeter = 3780;
    if (test::writePng(path, png).isEmpty())
        seeds << fuzz::readFile(path);
    test::JpegFixture jpeg;
    jpeg.dotsPerInch = 300;
    seeds << test::encodeJpeg(jpeg);
    // Drops the JFIF header and adds an EXIF block, so the second JPEG seed leads to the EXIF
    // tags.
    jpeg.jfif = false;
    jpeg.exifOrientation = 6;
    seeds << test::encodeJpeg(jpeg);
    return seeds;
}

ZORAVI_FUZZ_TARGET(recorded_resolution)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::scratchPath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const RecordedResolution resolution = readRecordedResolution(path);
    // Any bytes may be unreadable as an image, so zero passes; only a negative value on either
    // axis is a failure.
    if (resolution.dotsPerInchX < 0 || resolution.dotsPerInchY < 0)
        std::abort();
    return 0;
}
