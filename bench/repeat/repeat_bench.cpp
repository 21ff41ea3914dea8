// Seamless-repeat check benchmarks: the analysis of one file after decoding (1,200 x 1,200 and 5,000 x 4,000
// seamless patterns), the vectorised difference loop against the plain one, and a folder of files through the
// repeat service (two background threads) against decoding the same files alone on two threads.
#include "bench_harness.h"
#include "support/repeat_patterns.h"
#include "tools/repeat_analysis.h"
#include "tools/repeat_service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrentMap>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

// Shared by every analysis call here and left false throughout, so each run goes to its end and
// the timings cover whole analyses.
const auto notCancelled = std::make_shared<std::atomic<bool>>(false);

// A file that can't be read gives a null image, not an error. The function serves both as the
// timed baseline and as the map function for the folder.
QImage decode(const QString& path)
{
    QImageReader reader(path);
    return reader.read();
}

// Everything analyzeRepeat does once the file is decoded.
bool analyseDecoded(QImage image)
{
    // The size test keeps small images from being enlarged, which scaled() would otherwise do. A
    // 5,000 x 4,000 image shrinks by 0.24 to 1,200 x 960, while 1,200 x 1,200 passes unchanged.
    if (image.width() > 1200 || image.height() > 1200)
        image = image.scaled(1200, 1200, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_RGB888);
    const PeriodEstimate h = findRepeatPeriod(image, true, notCancelled);
    const PeriodEstimate v = findRepeatPeriod(image, false, notCancelled);
    // The && keeps acceptPeriod from running when the confidence is below 1.5, and
    // seamBrokenAtPeriod from running on a period that was not accepted. The time measured
    // therefore depends on the image, and a pattern without a repeat costs less.
    const bool hFound = h.confidence >= 1.5 && acceptPeriod(image, h.period, true, notCancelled);
    const bool vFound = v.confidence >= 1.5 && acceptPeriod(image, v.period, false, notCancelled);
    const bool hBroken = hFound && seamBrokenAtPeriod(image, h.period, true, notCancelled);
    const bool vBroken = vFound && seamBrokenAtPeriod(image, v.period, false, notCancelled);
    return hFound && vFound && !hBroken && !vBroken;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    const int folderFiles = intFromArguments(argc, argv, "--files", 24);
    QTemporaryDir folder;

    for (const QSize size : { QSize(1200, 1200), QSize(5000, 4000) }) {
        const QString path = folder.filePath(QStringLiteral("pattern-%1x%2.png").arg(size.width()).arg(size.height()));
        // The tile is a third of the width and half of the height: 400 x 600 for the small image,
        // 1,666 x 2,000 for the large one. Three tiles of 1,666 cover 4,998 pixels, so the large
        // width ends 2 pixels into a fourth.
        if (!test::tiled(test::seamlessTile(QSize(size.width() / 3, size.height() / 2), 6), size).save(path))
            return 1;
        const QImage decoded = decode(path);
        bool clean = false;
        // Decoding happened above, outside the clock. Each run overwrites the verdict, so the
        // label shows the last one, and an unexpected verdict does not change the exit code.
        const Timing analysis = timeRuns(runs, [&] { clean = analyseDecoded(decoded); });
        const Timing decoding = timeRuns(runs, [&] { decode(path); });
        report(QStringLiteral("analysis after decoding, %1x%2 (%3)")
                   .arg(size.width()).arg(size.height()).arg(clean ? "clean repeat found" : "UNEXPECTED VERDICT"),
               analysis, decoding, QStringLiteral("decode alone"));
        const Timing whole = timeRuns(runs, [&] { analyzeRepeat(path, notCancelled); });
        report(QStringLiteral("analyzeRepeat of the file, %1x%2").arg(size.width()).arg(size.height()), whole,
               decoding, QStringLiteral("decode alone"));
    }

    // The inner loop on the rows of a 1,200 px wide image.
    {
        const QImage rows = test::noiseImage(QSize(1200, 1200), 3);
        uint64_t sink = 0;
        const auto sweep = [&](auto sum) {
            // Starts at 1 because row 0 has no row above it: 1,199 pairs of 3,600 bytes each.
            for (int y = 1; y < rows.height(); ++y)
                sink += sum(rows.constScanLine(y - 1), rows.constScanLine(y), qsizetype(rows.width()) * 3);
        };
        const Timing vectorised = timeRuns(runs * 4, [&] { sweep(repeat_detail::absoluteDifferenceSum); });
        const Timing plain = timeRuns(runs * 4, [&] { sweep(repeat_detail::absoluteDifferenceSumScalar); });
        report(QStringLiteral("difference sums over 1200x1200 (vectorised vs plain loop)"), vectorised, plain,
               QStringLiteral("plain loop"));
        // Using the total in a condition with a visible effect keeps the optimiser from dropping
        // the sums as unused work.
        if (sink == 0)
            std::puts("");
    }

    // A folder of 1,200 x 900 patterns, half PNG and half JPEG.
    QStringList files;
    for (int index = 0; index < folderFiles; ++index) {
        const QString path = folder.filePath(QStringLiteral("folder-%1.%2").arg(index).arg(index % 2 ? "jpg" : "png"));
        // Every third file, from index 0, gets the seamed tile, and odd indexes become JPEG. With
        // 24 files that is 8 seamed, 4 of them PNG. Both tiles fit 1,200 x 900 exactly, four by
        // four.
        const QImage tile = index % 3 ? test::seamlessTile(QSize(300, 225), 4, unsigned(index))
                                      : test::seamedTile(QSize(300, 225), true, false);
        if (!test::tiled(tile, QSize(1200, 900)).save(path))
            return 1;
        files.append(path);
    }
    const Timing service = timeRuns(runs, [&] {
        RepeatService checks;
        QEventLoop loop;
        int done = 0;
        // The loop as context object makes the lambda run on this thread, so the counter needs no
        // lock. Connecting before the files are queued means no result is missed; the last one
        // ends the loop.
        QObject::connect(&checks, &RepeatService::fileDetected, &loop, [&] {
            if (++done == files.size())
                loop.quit();
        });
        checks.enqueueFiles(files);
        loop.exec();
    });
    QThreadPool decoders;
    // The limit applies to this pool alone and leaves the global one as it is.
    decoders.setMaxThreadCount(2);
    const Timing decodeOnly = timeRuns(runs, [&] { QtConcurrent::blockingMap(&decoders, files, decode); });
    report(QStringLiteral("folder of %1 files through the repeat service (2 threads)").arg(files.size()), service,
           decodeOnly, QStringLiteral("decode only, 2 threads"));
    // Files times 1,000 over the median in milliseconds: 24 files in 480 ms give 50 files/s.
    reportValue(QStringLiteral("repeat service throughput"), files.size() * 1000.0 / service.medianMs,
                QStringLiteral("files/s"));
    reportValue(QStringLiteral("decode-only throughput"), files.size() * 1000.0 / decodeOnly.medianMs,
                QStringLiteral("files/s"));
    return 0;
}
