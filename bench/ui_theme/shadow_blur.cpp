// Shadow rendering time against the blur radius, on a fixed work area so that only the blur changes: the
// running-sum passes keep it flat.
#include "bench_harness.h"
#include "ui_theme/box_shadow.h"

#include <QGuiApplication>

#include <map>

using namespace zoravi;

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 9);
    const QSize box(400, 300);
    const int margin = 220;  // room for the largest blur below
    // Per ratio: the fastest and the slowest minimum over the blur radii.
    std::map<double, std::pair<double, double>> spread;
    for (double blur : { 8.0, 18.0, 32.0, 64.0, 128.0 }) {
        ui_theme::website::BoxShadow shadow;
        shadow.color = QColor(0, 0, 0, 77);
        shadow.y = 5;
        shadow.blur = blur;
        for (double ratio : { 1.0, 2.0 }) {
            const bench::Timing timing = bench::timeRuns(runs, [&] {
                ui_theme::website::renderShadowLayer(box, margin, ratio, 22, 0, shadow);
            });
            bench::report(QStringLiteral("shadow layer 840x740 logical, blur %1 px, ratio %2").arg(blur).arg(ratio),
                          timing);
            auto& [fastest, slowest] = spread.try_emplace(ratio, 1e9, 0.0).first->second;
            fastest = std::min(fastest, timing.minMs);
            slowest = std::max(slowest, timing.minMs);
        }
    }
    for (const auto& [ratio, minima] : spread) {
        bench::reportValue(QStringLiteral("slowest / fastest minimum over blur 8…128 px at ratio %1").arg(ratio),
                           minima.second / minima.first, QStringLiteral("x"));
    }
    return 0;
}
