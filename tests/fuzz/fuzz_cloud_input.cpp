// The local service's header check of an uploaded cloud job image (PNG IHDR, JPEG frame header, the first TIFF
// directory through libtiff under the program's memory limits), run before a job is queued. The first input byte
// picks the coder, as the registered suffix does in the service; the rest is the upload.
#include "fuzz_driver.h"

#include "service/jobs/cloud_input_check.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QFile>

#include <tiffio.h>

#include <cstdlib>

using namespace zoravi;

namespace {

const char* const cloudInputCoders[] = { "TIFF", "PNG", "JPEG" };
constexpr int cloudInputCoderCount = int(sizeof cloudInputCoders / sizeof cloudInputCoders[0]);

QByteArray cloudInputSeed(int coder, const QByteArray& bytes)
{
    return bytes.isEmpty() ? QByteArray() : char(coder) + bytes;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(cloud_input)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::TiffFixture tiff;
    tiff.compression = COMPRESSION_ADOBE_DEFLATE;
    tiff.rowsPerStrip = 1;
    tiff.iccProfile = test::ghostscriptProfile(QStringLiteral("srgb.icc"));
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << cloudInputSeed(0, fuzz::readFile(path));
    tiff = test::TiffFixture();
    tiff.samplesPerPixel = 4;
    tiff.photometric = PHOTOMETRIC_SEPARATED;
    tiff.bitsPerSample = 16;
    tiff.tileSize = QSize(16, 16);
    tiff.bigTiff = true;
    tiff.bigEndian = true;
    if (test::writeTiff(path, tiff).isEmpty())
        seeds << cloudInputSeed(0, fuzz::readFile(path));

    test::PngFixture png;
    png.colorType = 6;
    if (test::writePng(path, png).isEmpty())
        seeds << cloudInputSeed(1, fuzz::readFile(path));

    test::JpegFixture jpeg;
    seeds << cloudInputSeed(2, test::encodeJpeg(jpeg));
    jpeg.progressive = true;
    seeds << cloudInputSeed(2, test::encodeJpeg(jpeg));
    return seeds;
}

ZORAVI_FUZZ_TARGET(cloud_input)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QString path = fuzz::scratchPath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();
    const service::CloudInputCheck check =
        service::checkCloudInput(path, QString::fromLatin1(cloudInputCoders[data[0] % cloudInputCoderCount]));
    const QSize declared = check.declaredSize;
    // An image taken is one within the limits it was checked against.
    if (check.refusal.isEmpty()
        && (declared.width() < 1 || declared.height() < 1 || declared.width() > service::MaxCloudImageSide
            || declared.height() > service::MaxCloudImageSide
            || qint64(declared.width()) * declared.height() > service::MaxCloudImagePixels))
        std::abort();
    return 0;
}
