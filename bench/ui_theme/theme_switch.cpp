// Switching through all six themes on a shown window with a few hundred widgets: milliseconds per switch,
// including the repaint of the window.
#include "bench_harness.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>

using namespace zoravi;

// Times theme changes on a window filled with a grid of common controls. The settings path and
// platform are put in the environment before the application and controller are created, and the
// window is shown and its events handled before timing begins. Each timed run goes once through
// the themes, repainting after each change, and the run time is divided by the number of themes
// for the report.
int main(int argc, char** argv)
{
    QTemporaryDir settings;
    qputenv("ZORAVI_APPEARANCE_SETTINGS", settings.filePath(QStringLiteral("appearance.ini")).toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui_theme::Controller* controller = ui_theme::controller();

    QMainWindow window;
    auto* central = new QWidget;
    auto* grid = new QGridLayout(central);
    int widgets = 0;
    for (int row = 0; row < 40; ++row) {
        grid->addWidget(new QLabel(QStringLiteral("行 %1").arg(row)), row, 0);
        grid->addWidget(new QPushButton(QStringLiteral("按钮")), row, 1);
        grid->addWidget(new QLineEdit(QStringLiteral("text")), row, 2);
        grid->addWidget(new QSpinBox, row, 3);
        grid->addWidget(new QComboBox, row, 4);
        grid->addWidget(new QCheckBox(QStringLiteral("选项")), row, 5);
        grid->addWidget(new QToolButton, row, 6);
        // Must match the number of widgets added per row; 40 rows give the 280 shown in the
        // report.
        widgets += 7;
    }
    window.setCentralWidget(central);
    window.resize(1600, 1200);
    window.show();
    QApplication::processEvents();

    const int runs = bench::runsFromArguments(argc, argv, 5);
    // Kept outside the timed body so the cycle carries on between runs: with six themes a run ends
    // on 5 and the next starts at 6 % 6 = 0.
    int next = 0;
    const bench::Timing timing = bench::timeRuns(runs, [&] {
        for (int i = 0; i < ui_theme::themeCount; ++i) {
            controller->setTheme((next++) % ui_theme::themeCount);
            // Paints before returning, so the cost of drawing the new theme falls inside the run.
            window.repaint();
        }
    });
    const auto perSwitch = [](double ms) { return ms / ui_theme::themeCount; };
    bench::reportValue(QStringLiteral("theme switch, %1 widgets (median ms per switch)").arg(widgets),
                       perSwitch(timing.medianMs), QStringLiteral("ms"));
    // This is the average switch within the slowest run, not the slowest single switch: a 120 ms
    // run over six themes reports 20 ms.
    bench::reportValue(QStringLiteral("theme switch, %1 widgets (worst ms per switch)").arg(widgets),
                       perSwitch(timing.maxMs), QStringLiteral("ms"));
    return 0;
}
