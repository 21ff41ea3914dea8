// The fabric board's CMYK JPEG reader: header (size, density, ICC markers), then the rows decoded as the board
// reads them, after the board's own size check.
#include "fuzz_driver.h"

#include "support/jpeg_writer.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_cmyk_jpeg.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

namespace {

// The board's limits on a source image.
constexpr int maxSide = 100'000;
constexpr qint64 maxPixels = 250'000'000;
// Lower work per input than the board allows.
constexpr qint64 maxDecodedBoardPixels = 256 * 256;

volatile unsigned sink = 0;

}  // namespace

ZORAVI_FUZZ_SEEDS(cmyk_jpeg)
{
    QList<QByteArray> seeds;
    test::JpegFixture jpeg;
    jpeg.width = 13;
    jpeg.height = 9;
    jpeg.components = 4;
    jpeg.jfif = false;
    seeds << test::encodeJpeg(jpeg);
    jpeg.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    jpeg.exifOrientation = 6;
    seeds << test::encodeJpeg(jpeg);
    jpeg.iccProfile.clear();
    jpeg.exifOrientation = 0;
    jpeg.components = 3;
    jpeg.jfif = true;
    jpeg.dotsPerInch = 300;
    seeds << test::encodeJpeg(jpeg);
    return seeds;
}

ZORAVI_FUZZ_TARGET(cmyk_jpeg)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::scratchPath(QStringLiteral("input.jpg"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    CmykJpegHeader header;
    if (!readCmykJpegHeader(path, &header) || !header.cmyk)
        return 0;
    const QSize stored = header.size;
    if (stored.width() < 1 || stored.height() < 1 || stored.width() > maxSide || stored.height() > maxSide
        || qint64(stored.width()) * stored.height() > maxPixels
        || qint64(stored.width()) * stored.height() > maxDecodedBoardPixels)
        return 0;
    int nextRow = 0;
    decodeCmykJpeg(path, stored, nullptr, [&](int y, const uint8_t* row) {
        if (y != nextRow++ || y >= stored.height())
            std::abort();
        // Touch the whole row: a short buffer shows under the sanitizers.
        unsigned sum = 0;
        for (qsizetype i = 0; i < qsizetype(stored.width()) * 4; ++i)
            sum += row[i];
        sink = sum;
        return true;
    });
    return 0;
}
