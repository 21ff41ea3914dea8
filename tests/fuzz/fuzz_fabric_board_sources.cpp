// The fabric board's source readers, as a board job opens its pictures: a TIFF opened for row-by-row reading (tags,
// profile, resolution) and its rows decoded, or a PNG/JPEG read into the mapped pixel file; then the conversion of a
// row through the source's own profile, as for a source in another colour mode than the board's. The first byte
// picks the suffix (TIFF, PNG or JPEG), the rest is the file.
#include "encoded_image.h"
#include "fuzz_driver.h"
#include "suffixed_input.h"
#include "tiff_seed.h"

#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_image_reader.h"
#include "tools/fabric_board_input.h"
#include "tools/fabric_board_tiff_reader.h"

#include <QDir>
#include <QImageReader>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace zoravi;

namespace {

// The suffixes a board job takes ("jpeg" is not among them).
const QStringList& boardSuffixes()
{
    static const QStringList suffixes { QStringLiteral("tif"), QStringLiteral("png"), QStringLiteral("jpg") };
    return suffixes;
}

// Lower work per input than a board allows: larger pictures are opened, but only a few of their rows are read.
constexpr qint64 boardReadPixels = 256 * 256;

volatile unsigned boardRowSink = 0;

// Touches the whole row: a short buffer shows under the sanitizers.
void touch(const uint8_t* row, qint64 bytes)
{
    unsigned sum = 0;
    for (qint64 i = 0; i < bytes; ++i)
        sum += row[i];
    boardRowSink = sum;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(fabric_board_sources)
{
    QList<QByteArray> tiffs;
    test::TiffFixture tiff;
    tiff.width = 13;
    tiff.height = 9;
    tiff.resolutionUnit = 3;
    tiff.xResolution = 118.11;
    tiff.yResolution = 118.11;
    tiff.iccProfile = test::ghostscriptProfile(QStringLiteral("srgb.icc"));
    fuzz::addTiffSeed(tiffs, tiff);
    tiff.samplesPerPixel = 4;
    tiff.photometric = 5;
    tiff.inkSet = 1;
    tiff.compression = 5;
    tiff.rowsPerStrip = 4;
    tiff.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    fuzz::addTiffSeed(tiffs, tiff);

    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::PngFixture png;
    png.width = 11;
    png.height = 7;
    png.colorType = 6;
    png.pixelsPerMeter = 11811;
    png.iccProfile = test::ghostscriptProfile(QStringLiteral("srgb.icc"));
    seeds << fuzz::taggedFile(fuzz::suffixByte(boardSuffixes(), "png"), path, test::writePng(path, png));
    seeds << fuzz::suffixedSeed(boardSuffixes(), "jpg", fuzz::encodedImage("JPEG", { 40, 24 }));
    test::JpegFixture jpeg;
    jpeg.width = 13;
    jpeg.height = 9;
    jpeg.components = 4;
    jpeg.jfif = false;
    jpeg.exifOrientation = 6;
    seeds << fuzz::suffixedSeed(boardSuffixes(), "jpg", test::encodeJpeg(jpeg));
    return fuzz::withTiffSeeds(seeds, boardSuffixes(), tiffs);
}

ZORAVI_FUZZ_TARGET(fabric_board_sources)(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::writeSuffixedInput(boardSuffixes(), data, size);
    if (path.isEmpty())
        return 0;
    const int kind = data[0] % boardSuffixes().size();

    FabricBoardInput input;
    input.path = path;
    QString error;
    if (kind == 0) {
        error = openFabricBoardTiff(input);
    } else {
        // The reader decodes the whole picture: only small ones are handed over.
        QImageReader header(path, kind == 1 ? "png" : "jpeg");
        const QSize stated = header.size();
        if (!stated.isValid() || qint64(stated.width()) * stated.height() > boardReadPixels)
            return 0;
        const QString folder = fuzz::scratchPath(QStringLiteral("board"));
        if (!QDir().mkpath(folder))
            return 0;
        error = readFabricBoardImage(input, folder, nullptr);
        if (error.isEmpty() && !input.mappedPixels())
            std::abort();
    }
    if (!error.isEmpty())
        return 0;
    if (input.width < 1 || input.height < 1 || (input.channels != 3 && input.channels != 4)
        || !std::isfinite(input.dpiX) || !std::isfinite(input.dpiY) || input.dpiX <= 0 || input.dpiY <= 0
        || input.iccProfile.size() > maxBoardIccBytes)
        std::abort();

    const bool cmyk = input.channels == 4;
    const qint64 pixels = qint64(input.width) * input.height;
    const bool whole = pixels <= boardReadPixels;
    std::vector<int> rows;
    for (int y = 0; y < input.height && (whole || y < 3); ++y)
        rows.push_back(y);
    if (!whole)
        rows.push_back(input.height - 1);
    const int convertWidth = int(qMin<qint64>(input.width, boardReadPixels));
    std::vector<uint8_t> converted(size_t(convertWidth) * (cmyk ? 3 : 4));
    QString transformError;
    const std::shared_ptr<FabricBoardColorTransform> transform =
        createFabricBoardColorTransform(input.iccProfile, cmyk, QByteArray(), !cmyk, &transformError);
    for (int y : rows) {
        const uint8_t* row = input.row(y);
        if (!row)
            continue;
        touch(row, input.rowBytes());
        convertFabricBoardPixels(transform, row, converted.data(), convertWidth);
    }
    return 0;
}
