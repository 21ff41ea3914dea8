// Decode dispatch benchmarks: loadPreview of a 3,000 x 2,000 and an 8,000 x 6,000 JPEG (vs vipsthumbnail), and the
// overhead of the ImageMagick fallback preview (size query, link, read-back) vs the bare convert command with the
// same arguments.
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/load_preview.h"
#include "imaging/magick_runner.h"
#include "support/jpeg_writer.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

// Times in-process preview calls against command-line tools working on the same generated JPEGs.
// Each size is written to a temporary folder, decoded through loadPreview, then handed to
// vipsthumbnail, and both timings go into one report. The ImageMagick part has to come after the
// loop because it reads the 3000x2000 file that the first pass left in that folder.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    QTemporaryDir folder;
    for (const QSize size : { QSize(3000, 2000), QSize(8000, 6000) }) {
        const QString path = folder.filePath(QStringLiteral("photo-%1x%2.jpg").arg(size.width()).arg(size.height()));
        test::JpegFixture f;
        f.width = size.width();
        f.height = size.height();
        // writeJpeg hands back an error text, so anything but an empty string ends the benchmark
        // with status 1.
        if (!test::writeJpeg(path, f, [](int y, uint8_t* row, qsizetype length) { fillSwatches(y, row, length, 3); })
                 .isEmpty())
            return 1;
        resetPeakRss();
        // Set inside the timed lambda and read after it, so the report shows the size the last run
        // produced.
        QSize preview;
        const Timing ours = timeRuns(runs, [&] { preview = loadPreview(path, {}).image.size(); });
        const auto peer = timePeer(runs, findTool(QStringLiteral("vipsthumbnail")),
                                   { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                     folder.filePath(QStringLiteral("vips.png")) });
        report(QStringLiteral("loadPreview %1x%2 JPEG -> %3x%4")
                   .arg(size.width()).arg(size.height()).arg(preview.width()).arg(preview.height()),
               ours, peer, QStringLiteral("vipsthumbnail"));
    }

    // The fallback on a 3,000 x 2,000 JPEG: ours does the size query, the conversion and the read-back.
    const QString path = folder.filePath(QStringLiteral("photo-3000x2000.jpg"));
    const Timing fallback = timeRuns(runs, [&] { magickLimitedPreview(path, QSize(2560, 2560)); });
    // The limits stand before the input because ImageMagick handles its arguments in order, and
    // they have to be in force when the file is read. The [0] picks the first frame, and the >
    // only ever shrinks: 3000x2000 becomes 2560x1707.
    const auto bare = timePeer(runs, magickExecutable(),
                               magickPreviewLimits
                                   + QStringList { QStringLiteral("JPEG:") + path + QStringLiteral("[0]"),
                                                   QStringLiteral("-resize"), QStringLiteral("2560x2560>"),
                                                   QStringLiteral("-colorspace"), QStringLiteral("sRGB"),
                                                   QStringLiteral("-depth"), QStringLiteral("8"),
                                                   QStringLiteral("PNG32:") + folder.filePath(QStringLiteral("bare.png")) });
    report(QStringLiteral("ImageMagick fallback preview of a 3000x2000 JPEG"), fallback, bare,
           QStringLiteral("bare convert"));
    return 0;
}
