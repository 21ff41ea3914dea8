// The streaming PNG/TIFF decoder that scales very large files while it reads: an even first byte makes the rest a
// PNG read through the decoder with its bands (as the preview of huge PNG files does), an odd one a TIFF read
// through the large-TIFF preview path, which starts with the same decoder.
#include "fuzz_driver.h"

#include "imaging/tiff_block_source.h"
#include "imaging/wic_preview_decoder.h"
#include "support/png_writer.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QImageReader>

#include <tiffio.h>

#include <cstdlib>

using namespace zoravi;

namespace {

// Less decoding per input than the program does (it takes this path only past 100 million pixels).
constexpr qint64 maxDecodedPixels = 512 * 512;

}  // namespace

ZORAVI_FUZZ_SEEDS(streaming_decoder)
{
    QList<QByteArray> seeds;
    const QString path = fuzz::scratchPath(QStringLiteral("seed"));
    test::PngFixture png;
    png.width = 40;
    png.height = 31;
    seeds << fuzz::taggedFile(0, path, test::writePng(path, png));
    png.colorType = 6;
    png.bitDepth = 16;
    png.pixelsPerMeter = 3780;
    seeds << fuzz::taggedFile(0, path, test::writePng(path, png));
    png.colorType = 3;
    png.bitDepth = 8;
    png.paletteSize = 16;
    png.srgbChunk = true;
    seeds << fuzz::taggedFile(0, path, test::writePng(path, png));
    png.colorType = 0;
    png.srgbChunk = false;
    png.iccProfile = test::ghostscriptProfile(QStringLiteral("default_gray.icc"));
    seeds << fuzz::taggedFile(0, path, test::writePng(path, png));

    test::TiffFixture tiff;
    tiff.width = 37;
    tiff.height = 29;
    tiff.rowsPerStrip = 8;
    seeds << fuzz::taggedFile(1, path, test::writeTiff(path, tiff));
    tiff.compression = COMPRESSION_LZW;
    tiff.predictor = PREDICTOR_HORIZONTAL;
    tiff.tileSize = QSize(16, 16);
    seeds << fuzz::taggedFile(1, path, test::writeTiff(path, tiff));
    seeds.removeAll(QByteArray());
    return seeds;
}

ZORAVI_FUZZ_TARGET(streaming_decoder)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool isPng = data[0] % 2 == 0;
    const QString path = fuzz::scratchPath(isPng ? QStringLiteral("input.png") : QStringLiteral("input.tif"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();

    // The callers pass the size Qt's reader reports.
    const QSize source = QImageReader(path, isPng ? "png" : "tiff").size();
    if (source.width() < 1 || source.height() < 1 || qint64(source.width()) * source.height() > maxDecodedPixels)
        return 0;
    const QSize target(qMax(1, source.width() / 3), qMax(1, source.height() / 3));
    const QSize fitted = source.scaled(target, Qt::KeepAspectRatio);
    QImage preview;
    if (isPng) {
        int nextTop = 0;
        bool rawSized = false;
        const bool ok = decodeWicRasterPreview(path, source, target, &preview, &rawSized,
                                               [&](QImage band, int top, QSize previewSize) {
                                                   // Bands arrive in order, inside the preview, never empty.
                                                   if (band.isNull() || top != nextTop || previewSize.isEmpty()
                                                       || band.width() != previewSize.width()
                                                       || top + band.height() > previewSize.height())
                                                       std::abort();
                                                   nextTop += band.height();
                                               });
        if (ok && (preview.isNull() || preview.width() > fitted.width() + 1 || preview.height() > fitted.height() + 1
                   || nextTop != preview.height()))
            std::abort();
    } else {
        QImage fullImage;
        std::shared_ptr<const FullImageMemory> owner;
        if (tiffPreview(path, source, target, &preview, &fullImage, &owner)
            && (preview.isNull() || preview.width() > target.width() || preview.height() > target.height()))
            std::abort();
        if (!fullImage.isNull() && fullImage.size() != source)
            std::abort();
    }
    return 0;
}
