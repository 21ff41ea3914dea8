// The preview fallback on the hostile corpus (a tile far larger than its image, strips sharing their bytes, a
// JPEG, PNG, BMP and PSB claiming far more pixels than their bytes hold): time and peak memory of our answer,
// beside stock ImageMagick under Debian's own policy on the same file. The peer runs under a 6 GiB address cap and
// a 150-second limit so that the machine survives the measurement; its time is how long it takes to refuse (or
// to give up). Beside it, the same command under our own policy without the header checks, as it ran before them.
#include "bench_harness.h"
#include "imaging/magick_runner.h"
#include "imaging/psd_preview.h"
#include "support/hostile_images.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    QTemporaryDir dir;
    if (!dir.isValid() || magickExecutable().isEmpty())
        return 1;
    // Stock ImageMagick's cache files stay in the benchmark's folder.
    qputenv("MAGICK_TEMPORARY_PATH", QFile::encodeName(dir.path()));
    const QSize bound(previewBound, previewBound);
    const QString policy = magickPolicyFolder();

    for (const QString& name : test::hostileImageNames()) {
        const QString path = dir.filePath(name);
        const QString written = test::writeHostileImage(path);
        if (!written.isEmpty()) {
            std::printf("%s: not written (%s)\n", qPrintable(name), qPrintable(written));
            continue;
        }
        const bool psd = name.endsWith(QLatin1String(".psd"));
        QString error;
        bench::Timing ours = bench::timeRuns(runs, [&] {
            error = (psd ? psdCompositePreview(path, bound) : magickLimitedPreview(path, bound)).error;
        });
        ours.peakRssKb = bench::peakRssKb();

        // Debian's policy, the preview's own limits and command line; the PSB is only measured, as it was.
        const QString coder = magickInputCoder(QFileInfo(path).suffix());
        const QString input = coder + QLatin1Char(':') + path + QStringLiteral("[0]");
        QStringList command;
        if (psd) {
            const MagickCommand identify = magickIdentifyCommand(
                QStringList { QStringLiteral("-ping"), QStringLiteral("-format"), QStringLiteral("%w %h"), input });
            command = QStringList { identify.program } + identify.arguments;
        } else {
            command = QStringList { magickExecutable() } + magickPreviewLimits
                      + QStringList { input, QStringLiteral("-resize"), QStringLiteral("2560x2560>"),
                                      QStringLiteral("-colorspace"), QStringLiteral("sRGB"), QStringLiteral("-depth"),
                                      QStringLiteral("8"), QStringLiteral("PNG32:") + dir.filePath("stock.png") };
        }
        const auto capped = [&](int seconds) {
            return bench::timePeer(
                1, QStringLiteral("/bin/sh"),
                QStringList { QStringLiteral("-c"),
                              QStringLiteral("prlimit --as=6442450944 timeout %1 \"$@\" 2>/dev/null; exit 0").arg(seconds),
                              QStringLiteral("sh") }
                    + command);
        };
        const auto stock = capped(150);
        bench::report(QStringLiteral("%1 (%2 bytes)").arg(name).arg(QFileInfo(path).size()), ours, stock,
                      QStringLiteral("stock ImageMagick, Debian policy"));
        // What the same command costs under our own policy (Debian's side and area caps lifted) when nothing
        // refuses the file first: the cost the header checks save.
        if (!policy.isEmpty()) {
            qputenv("MAGICK_CONFIGURE_PATH", QFile::encodeName(policy));
            const auto lifted = capped(60);
            qunsetenv("MAGICK_CONFIGURE_PATH");
            if (lifted)
                std::printf("  ImageMagick under our policy, no header checks: %.0f ms, peak %ld KiB (60 s limit)\n",
                            lifted->medianMs, lifted->peakRssKb);
        }
        std::printf("  ours: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("(preview made)") : error));
        QFile::remove(path);
        QFile::remove(dir.filePath("stock.png"));
    }
    return 0;
}
