// Streaming PNG preview benchmark: a 20,000 x 10,000 PNG to its 2,560 px banded preview (time to the first band,
// total, peak RSS) vs vipsthumbnail on the same file.
#include "bench_files.h"
#include "bench_harness.h"
#include "imaging/wic_preview_decoder.h"
#include "support/png_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

// Writes one large PNG, decodes it to a banded preview several times, and lets vipsthumbnail make
// its own thumbnail of the same file. The band callback runs during the decode and records when
// the first band arrived, while the surrounding timer covers the whole decode. The report
// therefore gives both the total and the wait before anything could be shown.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("large.png"));
    test::PngFixture f;
    f.width = 20000;
    f.height = 10000;
    f.compressionLevel = 6;
    if (!test::writePng(path, f, [](int y, uint8_t* row, qsizetype size) { fillSwatches(y, row, size, 3); }).isEmpty())
        return 1;
    std::printf("wrote %s (%lld MB)\n", qPrintable(path), QFileInfo(path).size() / 1000000);

    // Reset after the fixture is written, so that writing it does not count towards the peak of
    // the decode.
    resetPeakRss();
    std::vector<double> firstBand;
    const Timing ours = timeRuns(runs, [&] {
        QElapsedTimer clock;
        clock.start();
        // Local to the run: every run records its own first band and ignores the later ones.
        bool seen = false;
        QImage preview;
        bool rawSized = false;
        decodeWicRasterPreview(path, QSize(20000, 10000), QSize(2560, 2560), &preview, &rawSized,
                               [&](QImage, int, QSize) {
                                   if (!seen)
                                       firstBand.push_back(clock.nsecsElapsed() / 1e6);
                                   seen = true;
                               });
    });
    // Sorted so that the middle entry is the median: index 1 of three runs, the upper middle for
    // an even number. With no band delivered, the value reported is 0.
    std::sort(firstBand.begin(), firstBand.end());
    const auto peer = timePeer(runs, findTool(QStringLiteral("vipsthumbnail")),
                               { path, QStringLiteral("-s"), QStringLiteral("2560"), QStringLiteral("-o"),
                                 folder.filePath(QStringLiteral("vips.png")) });
    report(QStringLiteral("20000x10000 PNG -> 2560 banded preview"), ours, peer, QStringLiteral("vipsthumbnail"));
    reportValue(QStringLiteral("  first band after (median)"), firstBand.empty() ? 0 : firstBand[firstBand.size() / 2],
                QStringLiteral("ms"));
    return 0;
}
