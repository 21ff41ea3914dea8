// TIFF engine benchmarks: a 40,000 x 30,000 CMYK LZW TIFF with profile to its 2,560 px preview (vs vipsthumbnail),
// CMYK transform throughput (vs tificc), and 512 px tiles at zoom levels 0, 2 and 5 (vs vips crop + resize).
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/cmyk_color_transform.h"
#include "imaging/tiff_block_source.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

test::TiffFixture cmykFixture(int width, int height)
{
    test::TiffFixture f;
    f.width = width;
    f.height = height;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    return f;
}

void previewOfAHugeCmykTiff(const QString& folder, int runs)
{
    const QString path = folder + QStringLiteral("/huge-cmyk-lzw.tif");
    test::TiffFixture f = cmykFixture(40000, 30000);
    f.compression = COMPRESSION_LZW;
    f.rowsPerStrip = 64;  // 10 MB strips: the block reader decodes at most 16 MiB at once
    f.repeatFirstBlock = true;
    QElapsedTimer writing;
    writing.start();
    const QString error = test::writeTiff(path, f, [](int, int y, uint8_t* row, qsizetype size) {
        fillSwatches(y, row, size, 4);
    });
    if (!error.isEmpty()) {
        std::printf("cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return;
    }
    std::printf("wrote %s (%lld MB) in %.1f s\n", qPrintable(path), QFileInfo(path).size() / 1000000,
                writing.elapsed() / 1000.0);

    resetPeakRss();
    QSize previewSize;
    const Timing ours = timeRuns(runs, [&] {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        previewSize = renderSourcePreview(source, QSize(2560, 2560)).size();
    }, false);
    std::printf("preview %dx%d\n", previewSize.width(), previewSize.height());
    const auto peer = timePeer(runs, findTool(QStringLiteral("vipsthumbnail")),
                               { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                 folder + QStringLiteral("/vips-thumb.jpg") });
    report(QStringLiteral("40000x30000 CMYK LZW TIFF -> 2560 preview"), ours, peer, QStringLiteral("vipsthumbnail"));

    // Tiles of 512 x 512 output pixels at zoom levels 0, 2 and 5 (regions of 512, 2,048 and 16,384 source pixels).
    auto source = openTiffBlockSource(path, nullptr, nullptr);
    if (!source)
        return;
    for (int level : { 0, 2, 5 }) {
        const int side = 512 << level;
        const QRect region(12000, 9000, side, side);
        const Timing tile = timeRuns(runs * 3, [&] { source->read(region, QSize(512, 512), nullptr); });
        // The peer crops the same region and shrinks it to 512 in two runs of the vips command.
        const QString crop = folder + QStringLiteral("/crop.v");
        const auto cropped = timePeer(runs * 3, findTool(QStringLiteral("vips")),
                                      { QStringLiteral("crop"), path, crop, QString::number(region.x()),
                                        QString::number(region.y()), QString::number(side), QString::number(side) });
        std::optional<Timing> peerTile = cropped;
        if (cropped && level > 0) {
            const auto resized = timePeer(runs * 3, findTool(QStringLiteral("vips")),
                                          { QStringLiteral("resize"), crop, folder + QStringLiteral("/tile.v"),
                                            QString::number(1.0 / (1 << level)) });
            if (resized) {
                peerTile->minMs += resized->minMs;
                peerTile->medianMs += resized->medianMs;
                peerTile->maxMs += resized->maxMs;
            } else {
                peerTile.reset();
            }
        }
        report(QStringLiteral("512 px tile at level %1 (cold reader, warm cache)").arg(level), tile, peerTile,
               QStringLiteral("vips crop+resize"));
    }
    QFile::remove(path);
}

void cmykTransformThroughput(const QString& folder, int runs)
{
    const int width = 8000;
    const int height = 4000;
    const QString path = folder + QStringLiteral("/cmyk-8000x4000.tif");
    test::TiffFixture f = cmykFixture(width, height);
    f.rowsPerStrip = 64;
    if (!test::writeTiff(path, f).isEmpty())
        return;
    // The same pixels in memory, converted row by row as the renderer does.
    std::vector<quint32> row(width);
    std::vector<uchar> rgb(size_t(width) * 3);
    const QByteArray profile = f.iccProfile;
    const Timing ours = timeRuns(runs, [&] {
        auto transform = CmykColorTransform::create(profile);
        for (int y = 0; y < height; ++y) {
            test::fillTestPattern(0, y, reinterpret_cast<uint8_t*>(row.data()), qsizetype(row.size()) * 4);
            transform->convert(row.data(), rgb.data(), width);
        }
    });
    const QString output = folder + QStringLiteral("/tificc-out.tif");
    const auto peer = timePeer(runs, findTool(QStringLiteral("tificc")), { path, output });
    report(QStringLiteral("CMYK->sRGB 8000x4000 (32 Mpx, 16k ink combinations)"), ours, peer, QStringLiteral("tificc"));
    const double megapixels = double(width) * height / 1e6;
    reportValue(QStringLiteral("  ours"), megapixels / (ours.medianMs / 1000.0), QStringLiteral("Mpx/s"));
    if (peer)
        reportValue(QStringLiteral("  tificc (decode + convert + encode)"), megapixels / (peer->medianMs / 1000.0),
                    QStringLiteral("Mpx/s"));
    QFile::remove(path);
    QFile::remove(output);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 1);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    cmykTransformThroughput(folder.path(), runs);
    previewOfAHugeCmykTiff(folder.path(), runs);
    return 0;
}
