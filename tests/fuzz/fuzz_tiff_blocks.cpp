// TIFF layout and block reads as the canvas uses them: the block source (or, for CMYK without a profile, the plain
// formula source) opened from the tags, the block-size check, then regions read across block edges at full and at
// reduced scale, the way tiles of the canvas ask for them, and a strip kept as a window of columns.
#include "fuzz_driver.h"
#include "small_tiff_renders.h"
#include "tiff_seed.h"

#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/tiff_block_reader.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QScopeGuard>

#include <tiffio.h>

#include <cstdlib>
#include <vector>

using namespace zoravi;

namespace {

// Less work per input than the canvas allows: regions are small, and images past a quarter of a canvas cell are left out
// (their reads take the same paths, only longer).
constexpr int maxRegionSide = 96;
constexpr qint64 maxReadPixels = 256 * 256;

void checkRead(const RasterSource& source, const QRect& region, const QSize& output)
{
    const QImage image = source.read(region, output, nullptr);
    if (!image.isNull() && image.size() != output)
        std::abort();
    if (!image.isNull() && source.format() != QImage::Format_Invalid && image.format() != source.format())
        std::abort();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(tiff_blocks)
{
    QList<QByteArray> seeds;
    test::TiffFixture tiled;
    tiled.width = 40;
    tiled.height = 30;
    tiled.tileSize = QSize(16, 16);
    tiled.compression = COMPRESSION_ADOBE_DEFLATE;
    fuzz::addTiffSeed(seeds, tiled);

    test::TiffFixture plainCmyk;
    plainCmyk.width = 21;
    plainCmyk.height = 17;
    plainCmyk.samplesPerPixel = 4;
    plainCmyk.photometric = PHOTOMETRIC_SEPARATED;
    plainCmyk.inkSet = INKSET_CMYK;
    plainCmyk.rowsPerStrip = 5;
    fuzz::addTiffSeed(seeds, plainCmyk);
    plainCmyk.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    // Strips tall enough to be decoded row by row, with a predictor.
    test::TiffFixture tall = plainCmyk;
    tall.height = 37;
    tall.rowsPerStrip = 16;
    tall.compression = COMPRESSION_ADOBE_DEFLATE;
    tall.predictor = PREDICTOR_HORIZONTAL;
    fuzz::addTiffSeed(seeds, tall);
    plainCmyk.tileSize = QSize(16, 16);
    plainCmyk.compression = COMPRESSION_LZW;
    fuzz::addTiffSeed(seeds, plainCmyk);

    // Uncompressed strips: read straight from the file, and mapped whole.
    test::TiffFixture raw;
    raw.width = 33;
    raw.height = 19;
    raw.rowsPerStrip = 4;
    fuzz::addTiffSeed(seeds, raw);
    raw.samplesPerPixel = 4;
    raw.extraSamples = { EXTRASAMPLE_UNASSALPHA };
    raw.bigEndian = true;
    raw.bitsPerSample = 16;
    fuzz::addTiffSeed(seeds, raw);
    return seeds;
}

ZORAVI_FUZZ_TARGET(tiff_blocks)(const std::uint8_t* data, std::size_t size)
{
    // Table builds an input starts end with it: the leak check after each input must not find one half done.
    const auto settled = qScopeGuard([] { ExactCmykPipeline::waitForBackgroundBuilds(); });
    fuzz::useSmallTiffRenders();
    const QString path = fuzz::scratchPath(QStringLiteral("input.tif"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    QSize imageSize(-1, -1);
    bool cmyk = false;
    std::shared_ptr<RasterSource> source = openTiffBlockSource(path, &imageSize, &cmyk);
    if (cmyk && !source)
        source = openCmykTiffSource(path);
    {
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        if (tiff)
            tiff_detail::tiffBlocksFitImage(tiff.get());
    }
    if (!source)
        return 0;
    const QSize whole = source->size();
    if (whole.width() < 1 || whole.height() < 1)
        std::abort();
    if (qint64(whole.width()) * whole.height() > maxReadPixels)
        return 0;

    // A corner, a span across the middle (block edges in both directions) and the last pixel, at full scale.
    const int w = whole.width();
    const int h = whole.height();
    const QRect corner(0, 0, qMin(w, maxRegionSide), qMin(h, maxRegionSide));
    checkRead(*source, corner, corner.size());
    const QRect middle(w / 3, h / 3, qMin(w - w / 3, maxRegionSide), qMin(h - h / 3, maxRegionSide));
    checkRead(*source, middle, middle.size());
    checkRead(*source, QRect(w - 1, h - 1, 1, 1), QSize(1, 1));
    // The whole image reduced to a tile, as the zoomed-out canvas reads it.
    checkRead(*source, QRect(QPoint(0, 0), whole), whole.scaled(QSize(24, 24), Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));

    // The first strip kept as a window of columns, then a span inside the window and a row reaching out of it.
    {
        tiff_detail::TiffLayout layout;
        tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        if (tiff && tiff_detail::readTiffLayout(tiff.get(), &layout, false)
            && tiff_detail::TiffBlockReader::keepsColumnWindows(layout) && layout.size == whole) {
            tiff_detail::TiffBlockReader reader(tiff_detail::openTiffFor(path, layout), layout, path);
            const int left = w / 3;
            const int count = qMax(1, w / 4);
            std::vector<uchar> row(size_t(w) * size_t(layout.channels * layout.bytesPerSample()));
            if (reader.decodeBlock(0, -1, quint32(left), quint32(left + count))) {
                reader.readRow(0, left, count, row.data());
                reader.readRow(qMin(h, int(layout.blockRows)) - 1, 0, w, row.data());
            }
        }
    }

    // The full-resolution mapping of plain RGB strips.
    QImage fullImage;
    std::shared_ptr<const FullImageMemory> owner;
    mapContiguousRgbTiff(path, whole, QImage(), &fullImage, &owner);
    if (!fullImage.isNull()) {
        if (fullImage.size() != whole || !owner)
            std::abort();
        volatile uchar last = fullImage.constScanLine(h - 1)[qsizetype(w) * 3 - 1];
        Q_UNUSED(last);
    }
    return 0;
}
