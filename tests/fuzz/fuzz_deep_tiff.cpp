// The TIFF block reader the previews use: tags to layout and colour transforms, then the whole first image rendered
// into a small bound, as the 16-bit, CMYK and large TIFF previews do. Larger images (those above 512 x 512 average
// their samples) are read as a window reduced the same way, which takes their paths without decoding them whole;
// images far above that are left out.
#include "fuzz_driver.h"
#include "small_tiff_renders.h"
#include "tiff_seed.h"

#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_region_render.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QScopeGuard>

#include <tiffio.h>

#include <cstdlib>
#include <cstring>

using namespace zoravi;

namespace {

constexpr qint64 maxPreviewPixels = 2 * tiff_detail::exactDeepReductionPixels;
// Images up to this size are previewed whole; larger ones through a window of at most windowSize.
constexpr qint64 maxWholePixels = 128 * 128;
// Wide and tall enough for the parallel render of uncompressed 16-bit strips.
constexpr QSize windowSize(256, 128);
constexpr int windowReduction = 8;

}  // namespace

ZORAVI_FUZZ_SEEDS(deep_tiff)
{
    QList<QByteArray> seeds;
    test::TiffFixture cmyk;
    cmyk.width = 12;
    cmyk.height = 10;
    cmyk.samplesPerPixel = 4;
    cmyk.bitsPerSample = 16;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.inkSet = INKSET_CMYK;
    cmyk.iccProfile = test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
    cmyk.rowsPerStrip = 4;
    fuzz::addTiffSeed(seeds, cmyk);
    cmyk.tileSize = QSize(16, 16);
    cmyk.compression = COMPRESSION_LZW;
    fuzz::addTiffSeed(seeds, cmyk);
    // Large enough that its reduced reads average the samples before converting. One strip repeated, of bands of
    // one colour that Deflate packs tightly, keeps the file a few kilobytes: every input costs a copy of its bytes in
    // libFuzzer and a file write here, and mutants of a large seed fill the corpus. Strips stay under the size
    // AddressSanitizer maps for each allocation.
    test::TiffFixture large = cmyk;
    large.width = 640;
    large.height = 480;
    large.tileSize = QSize();
    large.compression = COMPRESSION_ADOBE_DEFLATE;
    large.rowsPerStrip = 16;
    large.repeatFirstBlock = true;
    fuzz::addTiffSeed(seeds, large, [](int, int y, uint8_t* row, qsizetype size) {
        for (qsizetype i = 0; i + 1 < size; i += 2) {
            const quint16 value = quint16((y / 4) * 4099 + (i / 2 % 4) * 9001);
            std::memcpy(row + i, &value, 2);
        }
    });

    test::TiffFixture rgb;
    rgb.width = 12;
    rgb.height = 10;
    rgb.bitsPerSample = 16;
    rgb.rowsPerStrip = 3;
    fuzz::addTiffSeed(seeds, rgb);
    rgb.compression = COMPRESSION_ADOBE_DEFLATE;
    rgb.predictor = PREDICTOR_HORIZONTAL;
    fuzz::addTiffSeed(seeds, rgb);
    rgb.predictor = 0;
    rgb.tileSize = QSize(16, 16);
    rgb.bigEndian = true;
    fuzz::addTiffSeed(seeds, rgb);

    test::TiffFixture eight;
    eight.width = 9;
    eight.height = 7;
    eight.compression = COMPRESSION_PACKBITS;
    fuzz::addTiffSeed(seeds, eight);
    return seeds;
}

ZORAVI_FUZZ_TARGET(deep_tiff)(const std::uint8_t* data, std::size_t size)
{
    // Table builds an input starts end with it: the leak check after each input must not find one half done.
    const auto settled = qScopeGuard([] { ExactCmykPipeline::waitForBackgroundBuilds(); });
    const QString path = fuzz::scratchPath(QStringLiteral("input"));
    QFile file(path);
    // Written over the last input's pages and then cut to size: truncating first frees every page and the write
    // faults in fresh ones, which costs more than the copy for inputs of a few hundred kilobytes.
    if (!file.open(QIODevice::ReadWrite)
        || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size) || !file.resize(qint64(size)))
        return 0;
    file.close();

    fuzz::useSmallTiffRenders();
    QSize imageSize(-1, -1);
    bool cmyk = false;
    bool deep = false;
    const std::shared_ptr<RasterSource> source = openTiffBlockSource(path, &imageSize, &cmyk, &deep);
    if (!source)
        return 0;
    if (source->size() != imageSize)
        std::abort();
    if (qint64(imageSize.width()) * imageSize.height() > maxPreviewPixels)
        return 0;
    if (qint64(imageSize.width()) * imageSize.height() <= maxWholePixels) {
        const QSize bound(48, 48);
        const QImage preview = renderSourcePreview(source, bound);
        if (!preview.isNull() && (preview.width() > bound.width() || preview.height() > bound.height()))
            std::abort();
        return 0;
    }
    // Away from the top left, so that block and strip edges fall inside the window.
    const QRect window = QRect(QPoint(imageSize.width() / 5, imageSize.height() / 5), windowSize)
        & QRect(QPoint(0, 0), imageSize);
    const QSize output = (window.size() / windowReduction).expandedTo(QSize(1, 1));
    const QImage reduced = source->read(window, output, nullptr);
    if (!reduced.isNull() && reduced.size() != output)
        std::abort();
    return 0;
}
