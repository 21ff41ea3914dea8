// Format conversion of a 6,000 x 4,000 RGB TIFF to JPG and of a 6,000 x 4,000 CMYK TIFF to TIF through the
// converter (private folder, input link, ImageMagick, read-back check, no-replace placement) against the bare
// convert command with the same arguments and the same policy, in the same run.
#include "bench_harness.h"
#include "imaging/magick_runner.h"
#include "platform/program_path.h"
#include "support/continuous_tone.h"
#include "support/tiff_writer.h"
#include "tools/format_converter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

// Continuous tone, as scans and photographs are: nearly every pixel a colour of its own, which flat blocks of a
// few colours would hide from the colour conversion.
void fillPrint(int, int y, uint8_t* row, qsizetype size, int samples)
{
    test::fillContinuousTone(y, row, int(size / samples), samples);
}

bool convertOnce(FormatConverter& converter, const QString& source, const QString& target, const QString& format,
                 QSize size)
{
    QFile::remove(target);
    bool success = false;
    QEventLoop loop;
    QObject::connect(&converter, &FormatConverter::completed, &loop, [&](bool ok, const QString& message) {
        success = ok;
        if (!ok)
            std::fprintf(stderr, "conversion failed: %s\n", qPrintable(message));
        loop.quit();
    });
    if (converter.start(source, target, format, size, QSize(-1, -1), 0, true))
        loop.exec();
    QObject::disconnect(&converter, &FormatConverter::completed, &loop, nullptr);
    return success;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    // The bare command runs under the same policy as ours.
    qputenv("MAGICK_CONFIGURE_PATH", QFile::encodeName(platform::programFolder() + QStringLiteral("/ImageMagick")));
    QTemporaryDir folder;
    const QSize size(6000, 4000);

    struct Case {
        QString name;
        int samples;
        int photometric;
        QString format;
    };
    for (const Case& c : { Case { QStringLiteral("RGB TIFF -> JPG"), 3, PHOTOMETRIC_RGB, QStringLiteral("JPG") },
                           Case { QStringLiteral("CMYK TIFF -> TIF"), 4, PHOTOMETRIC_SEPARATED, QStringLiteral("TIF") } }) {
        const QString source = folder.filePath(QStringLiteral("print-%1.tif").arg(c.samples));
        test::TiffFixture fixture;
        fixture.width = size.width();
        fixture.height = size.height();
        fixture.samplesPerPixel = c.samples;
        fixture.photometric = c.photometric;
        fixture.inkSet = c.samples == 4 ? INKSET_CMYK : 0;
        fixture.resolutionUnit = RESUNIT_INCH;
        fixture.xResolution = fixture.yResolution = 300;
        const int samples = c.samples;
        const QString written = test::writeTiff(source, fixture, [samples](int page, int y, uint8_t* row, qsizetype n) {
            fillPrint(page, y, row, n, samples);
        });
        if (!written.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(written));
            return 1;
        }
        const QString extension = formatExtension(c.format);
        const QString target = folder.filePath(QStringLiteral("ours.") + extension);

        FormatConverter converter;
        // One untimed run gives the argument list and warms the caches.
        if (!convertOnce(converter, source, target, c.format, size))
            return 1;
        // The same arguments, with the user's paths in place of our private link and output.
        QStringList arguments = converter.arguments();
        const QString coder = arguments.last().section(QLatin1Char(':'), 0, 0);
        arguments[12] = QStringLiteral("TIFF:") + source + QStringLiteral("[0]");
        arguments.last() = coder + QLatin1Char(':') + folder.filePath(QStringLiteral("bare.") + extension);

        // Ours and the bare command take turns, so that a change in the machine's load hits both alike.
        std::vector<double> ourSamples;
        std::vector<double> bareSamples;
        bool ok = true;
        for (int run = 0; run < runs && ok; ++run) {
            ourSamples.push_back(
                timeRuns(1, [&] { ok = convertOnce(converter, source, target, c.format, size); }, false).medianMs);
            const auto peer = timePeer(1, magickExecutable(), arguments);
            ok = ok && peer.has_value();
            if (peer)
                bareSamples.push_back(peer->medianMs);
        }
        if (!ok)
            return 1;
        // Time only: the memory is that of the same ImageMagick run on both sides.
        const Timing ours = summarise(ourSamples);
        const Timing bare = summarise(bareSamples);
        report(QStringLiteral("convert %1x%2 %3").arg(size.width()).arg(size.height()).arg(c.name), ours, bare,
               QStringLiteral("bare convert"));
    }
    return 0;
}
