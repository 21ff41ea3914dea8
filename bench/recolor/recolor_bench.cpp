// Background recolour of a 16-megapixel print pattern: the engine alone (whole-image replacement and the default
// edge-connected method with the edge pass), and read PNG -> recolour -> write PNG end to end beside the
// equivalent ImageMagick command (convert in.png -fuzz F -fill T -opaque S out.png), taking turns in one run;
// then how long a job takes to stop after its cancel flag is set.
#include "bench_harness.h"
#include "imaging/magick_runner.h"
#include "platform/program_path.h"
#include "recolor/png_export.h"
#include "recolor/recolor_engine.h"
#include "recolor/sample_pattern.h"
#include "recolor/working_image.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

constexpr int side = 4000;

// The sample sheet repeated over 4000 x 4000, with a little grain in the background as scanned or painted
// grounds have.
QImage printPattern()
{
    const QImage tile = recolor::samplePattern();
    QImage image(side, side, QImage::Format_ARGB32);
    {
        QPainter painter(&image);
        painter.fillRect(image.rect(), QBrush(tile));
    }
    QRandomGenerator random(42);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            if (line[x] != qRgb(250, 244, 232))
                continue;
            const int grain = int(random.bounded(7)) - 3;
            line[x] = qRgb(250 + std::min(grain, 5), 244 + grain, 232 + grain);
        }
    }
    image.setDotsPerMeterX(11811);
    image.setDotsPerMeterY(11811);
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    // The bare command runs under the program's own ImageMagick policy.
    qputenv("MAGICK_CONFIGURE_PATH", QFile::encodeName(platform::programFolder() + QStringLiteral("/ImageMagick")));
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("pattern.png"));
    const QImage image = printPattern();
    if (!image.save(source, "png", 100)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }

    // Whole-image replacement within the tolerance, no ramp and no edge pass: what -opaque does.
    recolor::Settings whole;
    whole.scope = 1;
    whole.softness = 0;
    whole.edgeRadius = 0;
    report(QStringLiteral("engine 4000x4000, whole image, no edge pass"),
           timeRuns(runs, [&] { recolor::recolorImage(image, whole, nullptr); }));
    recolor::Settings connected;
    connected.edgeRadius = 0;
    report(QStringLiteral("engine 4000x4000, edge-connected, ramp, no edge pass"),
           timeRuns(runs, [&] { recolor::recolorImage(image, connected, nullptr); }));
    report(QStringLiteral("engine 4000x4000, default (edge-connected, ramp, edge radius 2)"),
           timeRuns(runs, [&] { recolor::recolorImage(image, recolor::Settings(), nullptr); }));
    recolor::Settings strokes;
    strokes.protectArtwork = true;
    report(QStringLiteral("engine 4000x4000, strokes protected"),
           timeRuns(runs, [&] { recolor::recolorImage(image, strokes, nullptr); }));

    // End to end on both sides: read the PNG, recolour, write a new PNG. Our tolerance is a largest channel
    // difference of 38; -fuzz measures the RGB distance, so 38 / 255 on every channel is about 15 %.
    const QString ours = folder.filePath(QStringLiteral("ours.png"));
    const QStringList peerArguments { QStringLiteral("PNG:") + source, QStringLiteral("-fuzz"), QStringLiteral("15%"),
                                      QStringLiteral("-fill"), QStringLiteral("#2D6064"), QStringLiteral("-opaque"),
                                      QStringLiteral("#FAF4E8"),
                                      QStringLiteral("PNG32:") + folder.filePath(QStringLiteral("peer.png")) };
    std::vector<double> ourSamples;
    std::vector<double> peerSamples;
    for (int run = 0; run < runs; ++run) {
        QFile::remove(ours);
        bool ok = true;
        ourSamples.push_back(timeRuns(1, [&] {
            const recolor::WorkingImage working = recolor::loadWorkingImage(source, nullptr);
            ok = working.error.isEmpty() && recolor::exportPng(working.image, whole, ours, nullptr).isEmpty();
        }, false).medianMs);
        const auto peer = timePeer(1, magickExecutable(), peerArguments);
        if (!ok || !peer) {
            std::fprintf(stderr, "%s failed\n", ok ? "convert" : "our export");
            return 1;
        }
        peerSamples.push_back(peer->medianMs);
    }
    report(QStringLiteral("PNG -> recolour -> PNG 4000x4000"), summarise(ourSamples), summarise(peerSamples),
           QStringLiteral("convert -fuzz -fill -opaque"));

    // Cancel latency: the flag is set at several moments of a default run; the time from setting it until the call
    // returns, over the runs it stopped.
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    for (int delayMs : { 2, 10, 30, 60, 100, 150, 200 }) {
        for (int run = 0; run < runs; ++run) {
            std::atomic<bool> cancel { false };
            Clock::time_point returned;
            bool stopped = false;
            std::thread worker([&] {
                stopped = recolor::recolorImage(image, recolor::Settings(), &cancel).cancelled;
                returned = Clock::now();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const Clock::time_point set = Clock::now();
            cancel = true;
            worker.join();
            if (stopped)
                latencies.push_back(std::chrono::duration<double, std::milli>(returned - set).count());
        }
    }
    if (latencies.empty()) {
        std::fprintf(stderr, "no run was stopped\n");
        return 1;
    }
    const Timing latency = summarise(latencies);
    reportValue(QStringLiteral("cancel latency median"), latency.medianMs, QStringLiteral("ms"));
    reportValue(QStringLiteral("cancel latency worst"), latency.maxMs, QStringLiteral("ms"));
    reportValue(QStringLiteral("cancelled runs measured"), double(latencies.size()), QString());
    return 0;
}
