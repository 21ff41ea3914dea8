// A 20,000 x 15,000 16-bit CMYK LZW TIFF with an embedded profile: time to the first 2,560 px preview (vs
// vipsthumbnail) and to full detail, every pixel converted to 8-bit sRGB at 1:1 (vs tificc, which also encodes
// its output), with the peak memory of each.
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/tiff_block_source.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

constexpr int width = 20000;
constexpr int height = 15000;
constexpr int bandRows = 256;  // 20,000 x 256 RGB888: within one read's output budget

// Smooth 16-bit ramps over swatches: continuous tone, so the colour conversion sees many distinct inks.
void fillDeepSwatches(int y, uint8_t* row, qsizetype size)
{
    const qsizetype samples = size / 2;
    for (qsizetype i = 0; i < samples; ++i) {
        const qsizetype x = i / 4;
        const quint16 value = quint16(((x / 400 + y / 300) % 7) * 8000 + (i % 4) * 3000 + (x % 400) * 20);
        std::memcpy(row + i * 2, &value, 2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 1);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    const QString path = folder.filePath(QStringLiteral("deep-cmyk-lzw.tif"));
    test::TiffFixture f;
    f.width = width;
    f.height = height;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    f.bitsPerSample = 16;
    f.compression = COMPRESSION_LZW;
    f.predictor = 2;      // as image editors save 16-bit LZW: the ramps compress to a small file
    f.rowsPerStrip = 32;  // 5 MB strips
    f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    f.repeatFirstBlock = true;
    QElapsedTimer writing;
    writing.start();
    const QString error = test::writeTiff(path, f, [](int, int y, uint8_t* row, qsizetype size) {
        fillDeepSwatches(y, row, size);
    });
    if (!error.isEmpty()) {
        std::printf("cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    std::printf("wrote %s (%lld MB) in %.1f s\n", qPrintable(path), QFileInfo(path).size() / 1000000,
                writing.elapsed() / 1000.0);

    resetPeakRss();
    QSize previewSize;
    const Timing preview = timeRuns(runs, [&] {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        previewSize = renderSourcePreview(source, QSize(2560, 2560)).size();
    }, false);
    std::printf("preview %dx%d, peak RSS %ld MB\n", previewSize.width(), previewSize.height(), peakRssKb() / 1024);
    const auto thumbnail = timePeer(runs, findTool(QStringLiteral("vipsthumbnail")),
                                    { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                      folder.filePath(QStringLiteral("vips-thumb.jpg")) });
    report(QStringLiteral("20000x15000 16-bit CMYK LZW -> first 2560 preview"), preview, thumbnail,
           QStringLiteral("vipsthumbnail"));

    resetPeakRss();
    bool complete = true;
    const Timing full = timeRuns(runs, [&] {
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        for (int y = 0; source && y < height; y += bandRows) {
            const QRect band(0, y, width, std::min(bandRows, height - y));
            if (source->read(band, band.size(), nullptr).isNull())
                complete = false;
        }
    }, false);
    std::printf("full detail %s, peak RSS %ld MB\n", complete ? "complete" : "INCOMPLETE", peakRssKb() / 1024);
    const QString output = folder.filePath(QStringLiteral("tificc-out.tif"));
    const auto converted = timePeer(runs, findTool(QStringLiteral("tificc")), { QStringLiteral("-w8"), path, output });
    report(QStringLiteral("20000x15000 16-bit CMYK LZW -> full detail (300 Mpx to sRGB)"), full, converted,
           QStringLiteral("tificc -w8"));
    QFile::remove(output);
    QFile::remove(path);
    return 0;
}
