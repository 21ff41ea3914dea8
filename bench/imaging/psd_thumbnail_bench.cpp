// Gallery thumbnails (112 x 110) of PSD files without an embedded preview, beside vipsthumbnail on the same files
// in the same run: continuous-tone documents (smooth waves with grain, not flat swatches) of 2,000 x 1,500 and
// 6,000 x 4,000, RGB run-length 8-bit, RGB raw 16-bit and CMYK run-length with Ghostscript's profile when it is
// installed. Each run makes the thumbnails of --files N hard links of one file (default 20). Goal: at least as fast
// as vipsthumbnail.
#include "bench_harness.h"
#include "imaging/psd_preview.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

using namespace zoravi;

namespace {

// Measures how fast a gallery's worth of small thumbnails can be made from PSD files. For each
// case a synthetic document is written from continuousTone, then linkedCopies gives it many names,
// once for our decoder and once for vipsthumbnail. Our side loops over its links inside one timed
// run, and the peer gets its whole list in a single command, so its start-up cost is spread over
// all the files.
quint16 continuousTone(int x, int y, int channel)
{
    // The product stays within -1 to 1. One horizontal wave spans about 1,571 pixels and a
    // vertical one about 1,047, and the channel shifts both phases so that the channels differ.
    const double wave = std::sin(x * 0.004 + channel * 1.3) * std::cos(y * 0.006 - channel * 0.7);
    // Unsigned arithmetic wraps, so the hash is well defined for large coordinates and gives the
    // same grain, 0 to 1499, on every run.
    const quint32 grain = (quint32(x) * 73856093u ^ quint32(y) * 19349663u ^ quint32(channel) * 83492791u) % 1500;
    // Taking off 750 centres the grain around zero. At x, y and channel 0 both wave and grain are
    // 0, giving 32018; overall the values stay between 8018 and 57517, inside the clamp.
    return quint16(std::clamp(32768.0 + 24000 * wave + grain - 750.0, 0.0, 65535.0));
}

// Hard links give many paths to one set of bytes without using the disk space of real copies. The
// result is all or nothing: the first link that fails yields an empty list.
QStringList linkedCopies(const QString& folder, const QString& original, int count)
{
    QDir().mkpath(folder);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        // Zero-padded to four digits, as in copy-0007.psd, so names are unique within the folder.
        const QString path = folder + QStringLiteral("/copy-%1.psd").arg(i, 4, 10, QChar('0'));
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(path).constData()) != 0)
            return {};
        paths.append(path);
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const int files = bench::intFromArguments(argc, argv, "--files", 20);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString vips = bench::findTool(QStringLiteral("vipsthumbnail"));
    const QByteArray profile = test::ghostscriptProfile("default_cmyk.icc");

    struct Case {
        const char* name;
        int width;
        int height;
        // 3 for RGB, 4 for CMYK; it also decides the channel count below.
        int mode;
        int depth;
        bool runLength;
    };
    const Case cases[] = {
        { "RGB 8-bit RLE 2000x1500", 2000, 1500, 3, 8, true },
        { "RGB 16-bit raw 2000x1500", 2000, 1500, 3, 16, false },
        { "CMYK 8-bit RLE 2000x1500", 2000, 1500, 4, 8, true },
        { "RGB 8-bit RLE 6000x4000", 6000, 4000, 3, 8, true },
    };
    int index = 0;
    for (const Case& c : cases) {
        test::PsdFixture f;
        f.width = c.width;
        f.height = c.height;
        f.mode = c.mode;
        f.channels = c.mode == 4 ? 4 : 3;
        f.depth = c.depth;
        f.runLength = c.runLength;
        // Without an installed profile the CMYK case still runs, just with no profile resource in
        // the file.
        if (c.mode == 4 && !profile.isEmpty())
            f.resources = { test::PsdResource { 1039, "", profile } };
        const QString folder = dir.filePath(QString::number(index++));
        QDir().mkpath(folder);
        const QString original = folder + QStringLiteral("/original.psd");
        if (!test::writePsdSamples(original, f, continuousTone).isEmpty())
            return 1;
        const QStringList ours = linkedCopies(folder + QStringLiteral("/ours"), original, files);
        const QStringList theirs = linkedCopies(folder + QStringLiteral("/vips"), original, files);
        const QString out = folder + QStringLiteral("/out");
        QDir().mkpath(out);
        int made = 0;
        const bench::Timing timing = bench::timeRuns(runs, [&] {
            // Cleared at the start of each run, so the label counts the thumbnails of the last run
            // rather than the sum of them all.
            made = 0;
            for (const QString& path : ours)
                made += psdCompositePreview(path, QSize(112, 110)).image.isNull() ? 0 : 1;
        });
        std::optional<bench::Timing> peer;
        // Without vipsthumbnail the peer stays empty, and our timing is reported alone.
        if (!vips.isEmpty())
            peer = bench::timePeer(runs, vips,
                                   QStringList { QStringLiteral("-s"), QStringLiteral("112x110"), QStringLiteral("-o"),
                                                 out + QStringLiteral("/%s.jpg") }
                                       + theirs);
        const QString name = QStringLiteral("%1 thumbnails of %2 (%3 made)").arg(files).arg(c.name).arg(made);
        bench::report(name, timing, peer, QStringLiteral("vipsthumbnail"));
        // The median covers a whole batch, hence the factor: 20 files in 500 ms make 40 images/s.
        bench::reportValue(QStringLiteral("  ours"), files * 1000.0 / timing.medianMs, QStringLiteral("images/s"));
        if (peer)
            bench::reportValue(QStringLiteral("  vipsthumbnail"), files * 1000.0 / peer->medianMs,
                               QStringLiteral("images/s"));
    }
    return 0;
}
