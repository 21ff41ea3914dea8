// Compressed TIFF files through the parallel band renderer: the whole image to a reduced preview (which fills the
// pyramid), then full-size and reduced tiles read through the shared block cache on two workers, and a canvas
// tile read twice (converted, then held; the cells beside it converted ahead, wide strips decoded in part); last
// a band of columns through a renderer with next to no cache, which streams it as it does images too big for the
// cache. Images stay small, so that an input costs milliseconds: the paths are those of large images all the same.
#include "fuzz_driver.h"
#include "small_tiff_renders.h"
#include "tiff_seed.h"

#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/tiff_band_renderer.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/tiff_parallel_render.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QScopeGuard>

#include <tiffio.h>

#include <cstdlib>

using namespace zoravi;

namespace {

// A quarter of a canvas cell: wide enough for strips wider than the window of columns kept around a tile.
constexpr qint64 maxRenderedPixels = 256 * 256;
// Less than the blocks of any image but the smallest: renders of the whole image stream.
constexpr qint64 tinyCacheBytes = 16 * 1024;
// The streamed render reads at most this many columns (all rows): wide strips stream as they do whole, and their
// pixels outside the band are not converted.
constexpr int streamedColumns = 512;

}  // namespace

ZORAVI_FUZZ_SEEDS(tiff_bands)
{
    QList<QByteArray> seeds;
    test::TiffFixture cmyk;
    cmyk.width = 40;
    cmyk.height = 30;
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    // A small profile: with the 187 KB default one nearly every mutation landed in the profile rather than in the
    // TIFF structure, and every input wrote and parsed some 190 KB.
    cmyk.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    cmyk.compression = COMPRESSION_LZW;
    cmyk.rowsPerStrip = 3;
    fuzz::addTiffSeed(seeds, cmyk);
    test::TiffFixture wide = cmyk;
    wide.width = 1600;
    wide.height = 12;
    wide.rowsPerStrip = 1;
    fuzz::addTiffSeed(seeds, wide);
    // Strips tall enough to be decoded row by row (a 16-row one and a shorter last one).
    test::TiffFixture tall = cmyk;
    tall.height = 40;
    tall.rowsPerStrip = 16;
    fuzz::addTiffSeed(seeds, tall);
    // Tall strips wider than the window of columns kept around a tile.
    tall.width = 2600;
    tall.height = 17;
    fuzz::addTiffSeed(seeds, tall);
    cmyk.tileSize = QSize(16, 16);
    cmyk.compression = COMPRESSION_ADOBE_DEFLATE;
    fuzz::addTiffSeed(seeds, cmyk);

    test::TiffFixture rgb;
    rgb.width = 40;
    rgb.height = 30;
    rgb.compression = COMPRESSION_LZW;
    rgb.rowsPerStrip = 7;
    fuzz::addTiffSeed(seeds, rgb);
    return seeds;
}

ZORAVI_FUZZ_TARGET(tiff_bands)(const std::uint8_t* data, std::size_t size)
{
    // Table builds an input starts end with it: the leak check after each input must not find one half done.
    const auto settled = qScopeGuard([] { ExactCmykPipeline::waitForBackgroundBuilds(); });
    const QString path = fuzz::scratchPath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    fuzz::useSmallTiffRenders();
    const std::shared_ptr<RasterSource> source = openTiffBlockSource(path, nullptr, nullptr);
    if (!source)
        return 0;
    const QSize imageSize = source->size();
    if (qint64(imageSize.width()) * imageSize.height() > maxRenderedPixels)
        return 0;  // the render would be slow, not different
    const QSize bound(16, 16);
    const QImage preview = renderSourcePreview(source, bound);
    if (!preview.isNull() && (preview.width() > bound.width() || preview.height() > bound.height()))
        std::abort();
    const QRect tile = QRect(3, 5, 21, 17) & QRect(QPoint(0, 0), imageSize);
    if (tile.isEmpty())
        return 0;
    for (const QSize output : { tile.size(), QSize((tile.width() + 1) / 2, (tile.height() + 1) / 2) }) {
        const QImage image = source->read(tile, output, nullptr);
        if (!image.isNull() && image.size() != output)
            std::abort();
    }
    const QRect cell = QRect(0, 0, 512, 512) & QRect(QPoint(0, 0), imageSize);
    const QImage converted = source->read(cell, cell.size(), nullptr);
    if (!converted.isNull() && (converted.size() != cell.size() || source->read(cell, cell.size(), nullptr) != converted))
        std::abort();

    tiff_detail::TiffLayout layout;
    {
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        if (!tiff || !tiff_detail::readTiffLayout(tiff.get(), &layout, false) || layout.size != imageSize)
            return 0;
    }
    tiff_detail::TiffBandRenderer streaming(path, layout, tinyCacheBytes, tinyCacheBytes);
    const int columns = qMin(imageSize.width(), streamedColumns);
    const QRect band((imageSize.width() - columns) / 3, 0, columns, imageSize.height());
    const QSize reduced = band.size().scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const QImage streamed = streaming.render(band, reduced, tiff_detail::TiffBandRenderer::Reduction::Exact, nullptr);
    if (!streamed.isNull() && streamed.size() != reduced)
        std::abort();
    return 0;
}
