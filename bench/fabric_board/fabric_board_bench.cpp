// Writes a 60 x 40 cm fabric board at 300 and 600 dpi, RGB and CMYK with a profile, and compares the throughput
// with plain `dd` writing (and flushing, as boards are flushed before delivery) the same number of bytes and with
// libvips tiling the same source into an uncompressed TIFF of the board's size. A board whose second source needs
// colour conversion is measured beside the same board without conversion. Sources are 8-bit 16-row strips, and for
// CMYK also 16-bit 128-row strips (read through the preview's block reader). Ours and the peer alternate run by run.
// Peak RSS is measured per case: it must stay flat while the page grows.
// Usage: bench_fabric_board [--runs N] [--dir FOLDER] [--only mixed]
//        (FOLDER on the disk to measure, default: current folder; "--only mixed" runs the conversion case alone)

#include "bench_harness.h"
#include "support/continuous_tone.h"
#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_generator.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <tiffio.h>

#include <vector>

using namespace zoravi;

namespace {

// A 1500 x 1500 continuous-tone source (a scanned print, not a few flat colours) at the given resolution, 8-bit in
// 16-row strips or 16-bit in 128-row strips.
bool writeSource(const QString& path, int channels, double dpi, const QByteArray& icc, int bits = 8)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    const uint32_t size = 1500;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, size);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, size);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(channels == 4 ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(bits == 8 ? 16 : 128));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(dpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(dpi));
    if (!icc.isEmpty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.constData());
    std::vector<uint8_t> tone(size * size_t(channels));
    std::vector<uint16_t> row(tone.size());
    bool ok = true;
    for (uint32_t y = 0; y < size && ok; ++y) {
        test::fillContinuousTone(int(y), tone.data(), int(size), channels);
        if (bits == 8) {
            ok = TIFFWriteScanline(tiff, tone.data(), y, 0) >= 0;
            continue;
        }
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = uint16_t(tone[i] * 257);
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
    TIFFClose(tiff);
    return ok;
}

// Peak RSS from here on (Linux resets VmHWM when 5 is written to clear_refs).
void resetPeakRss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

QString argument(int argc, char** argv, const char* name, const QString& fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == name)
            return QString::fromLocal8Bit(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    QTemporaryDir work(QDir(argument(argc, argv, "--dir", QDir::currentPath())).filePath("fabric-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a work folder\n");
        return 1;
    }
    QFile iccFile(QStringLiteral("/usr/share/color/icc/ghostscript/default_cmyk.icc"));
    const QByteArray icc = iccFile.open(QIODevice::ReadOnly) ? iccFile.readAll() : QByteArray();
    const QString vips = bench::findTool("vips");
    const QString dd = bench::findTool("dd");
    const QString shell = bench::findTool("sh");

    const bool mixedOnly = bench::stringFromArguments(argc, argv, "--only") == QLatin1String("mixed");
    for (const int dpi : { 300, 600 }) {
        if (mixedOnly)
            break;
        for (const int kind : { 3, 4, 16 }) {
            const int channels = kind == 3 ? 3 : 4;
            const int bits = kind == 16 ? 16 : 8;
            const QString label = QStringLiteral("60x40cm %1 dpi %2")
                                      .arg(dpi)
                                      .arg(kind == 3   ? QStringLiteral("RGB")
                                               : kind == 4 ? QStringLiteral("CMYK+ICC")
                                                           : QStringLiteral("CMYK+ICC from 16-bit 128-row strips"));
            const QString source = work.filePath(QStringLiteral("source-%1-%2.tif").arg(dpi).arg(kind));
            if (!writeSource(source, channels, dpi, channels == 4 ? icc : QByteArray(), bits)) {
                std::fprintf(stderr, "cannot write the source\n");
                return 1;
            }
            const QSize board = fabricBoardPixelSize(60, 40, dpi);
            const qint64 bytes = qint64(board.width()) * board.height() * channels;
            const double megabytes = bytes / 1e6;

            FabricBoardOptions options;
            options.sources = { source };
            options.outputDirectory = work.filePath("out");
            bool failed = false;
            const auto ours = [&] {
                std::atomic<bool> cancel{ false };
                const FabricBoardResult result = generateFabricBoards(options, cancel, {});
                failed = failed || !result.success;
                QDir(options.outputDirectory).removeRecursively();
            };

            const QString ddTarget = work.filePath("dd.bin");
            const bench::Comparison withDd = bench::timeAlternating(
                runs, ours, dd,
                { "if=/dev/zero", "of=" + ddTarget, "bs=1M", QStringLiteral("count=%1").arg((bytes >> 20) + 1),
                  "conv=fsync", "status=none" });
            QFile::remove(ddTarget);

            // libvips: tile the source across the board, crop to it and save an uncompressed TIFF.
            const QString repeated = work.filePath("repeated.v");
            const QString vipsOut = work.filePath("vips.tif");
            const int across = board.width() / 1500 + 1;
            const int down = board.height() / 1500 + 1;
            const QString script = QStringLiteral("'%1' replicate '%2' '%3' %4 %5 && '%1' crop '%3' '%6[compression=none]' "
                                                  "0 0 %7 %8 && rm -f '%3' '%6'")
                                       .arg(vips, source, repeated)
                                       .arg(across)
                                       .arg(down)
                                       .arg(vipsOut)
                                       .arg(board.width())
                                       .arg(board.height());
            const bench::Comparison withVips =
                bench::timeAlternating(runs, ours, vips.isEmpty() ? QString() : shell, { "-c", script });
            if (failed) {
                std::fprintf(stderr, "%s: the board failed\n", qPrintable(label));
                return 1;
            }

            bench::report(label + " vs dd", withDd.ours, withDd.peer, "dd");
            bench::report(label + " vs vips", withVips.ours, withVips.peer, "vips replicate+crop+tiffsave");
            bench::reportValue(label + " throughput", megabytes / (withVips.ours.medianMs / 1000), "MB/s");
            if (withDd.peer)
                bench::reportValue(label + " dd throughput", megabytes / (withDd.peer->medianMs / 1000), "MB/s");
            bench::reportValue(label + " page size", megabytes, "MB");
        }
    }

    // Two sources on one board: a CMYK one with a profile at 300 dpi and an RGB one at 200 dpi, so the second is
    // interpolated and converted through Little CMS on every row.
    {
        const QString first = work.filePath("mixed-cmyk.tif");
        const QString second = work.filePath("mixed-rgb.tif");
        if (!writeSource(first, 4, 300, icc) || !writeSource(second, 3, 200, {}))
            return 1;
        FabricBoardOptions options;
        options.sources = { first, second };
        options.outputDirectory = work.filePath("out");
        options.multipleSources = 1;
        bool failed = false;
        resetPeakRss();
        const bench::Timing ours = bench::timeRuns(runs, [&] {
            std::atomic<bool> cancel{ false };
            failed = failed || !generateFabricBoards(options, cancel, {}).success;
            QDir(options.outputDirectory).removeRecursively();
        }, false);
        if (failed)
            return 1;
        const QSize board = fabricBoardPixelSize(60, 40, 300);
        const double megabytes = double(board.width()) * board.height() * 4 / 1e6;

        // The same board when no source needs converting: the floor that conversion work adds to.
        const QString same = work.filePath("mixed-cmyk-200.tif");
        if (!writeSource(same, 4, 200, icc))
            return 1;
        options.sources = { first, same };
        const bench::Timing unconverted = bench::timeRuns(runs, [&] {
            std::atomic<bool> cancel{ false };
            failed = failed || !generateFabricBoards(options, cancel, {}).success;
            QDir(options.outputDirectory).removeRecursively();
        }, false);
        if (failed)
            return 1;

        // What converting every board pixel of the second source costs (how boards were made before each source
        // was converted once): the transform alone over the prints' pixels, half the board.
        QString error;
        const auto transform = createFabricBoardColorTransform({}, false, icc, true, &error);
        if (!transform)
            return 1;
        const qint64 convertedPixels = qint64(board.width()) * board.height() / 2;
        // Continuous-tone rows: Little CMS's one-pixel cache must not make the work look free.
        std::vector<std::vector<uint8_t>> rgb(16, std::vector<uint8_t>(size_t(board.width()) * 3));
        for (size_t y = 0; y < rgb.size(); ++y)
            test::fillContinuousTone(int(y), rgb[y].data(), board.width(), 3);
        std::vector<uint8_t> cmyk(size_t(board.width()) * 4);
        const bench::Timing perPixel = bench::timeRuns(runs, [&] {
            size_t y = 0;
            for (qint64 done = 0; done < convertedPixels; done += board.width())
                convertFabricBoardPixels(transform, rgb[y++ % rgb.size()].data(), cmyk.data(), board.width());
        });

        bench::report("60x40cm 300 dpi CMYK+ICC, second source RGB at 200 dpi", ours, unconverted,
                      "same board without conversion");
        bench::report("per-board-pixel conversion of the second source (before)", perPixel, ours,
                      "whole board, each source converted once (now)");
        bench::reportValue("60x40cm mixed throughput", megabytes / (ours.medianMs / 1000), "MB/s");
    }
    return 0;
}
