// A full repaint of a 2560 x 1440 main window per scroll step of a graphics view showing a large image, with the
// composite layers of the "girl" theme (glaze, 28 decorations, button and panel shadows) against "cyber".
#include "bench_harness.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <ctime>

using namespace zoravi;

namespace {

// Measures what one scroll step costs when the whole window is painted again, under two themes in
// turn. main fills a window with two button columns and a view on an oversized image, then for
// each theme moves the scroll bar and repaints in a timed loop, reporting wall time and process
// CPU time per step. The environment variables have to be set before the application object
// exists, and the window must be shown and laid out before the scroll range is used.
QWidget* column(const char* name, int buttons, int width)
{
    auto* widget = new QWidget;
    widget->setObjectName(QLatin1String(name));
    widget->setFixedWidth(width);
    auto* layout = new QVBoxLayout(widget);
    for (int i = 0; i < buttons; ++i)
        layout->addWidget(new QPushButton(QStringLiteral("功能 %1").arg(i)));
    layout->addWidget(new QLineEdit);
    layout->addStretch();
    return widget;
}

}  // namespace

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
    auto* layout = new QHBoxLayout(central);
    layout->addWidget(column("workflowRail", 8, 110));
    layout->addWidget(column("workflowPanel", 14, 320));
    auto* view = new QGraphicsView;
    // The view does not take ownership of a scene passed to setScene, so the scene gets the view
    // as its parent.
    view->setScene(new QGraphicsScene(view));
    // Taller than the 1440-pixel window, so the scroll bar has a range; with a maximum of 0 the
    // modulo in the timed loop would divide by zero.
    QPixmap image(6000, 6000);
    image.fill(QColor(90, 120, 150));
    view->scene()->addPixmap(image);
    layout->addWidget(view, 1);
    window.setCentralWidget(central);
    window.resize(2560, 1440);
    ui_theme::styleWindow(&window);
    window.show();
    QApplication::processEvents();

    const int runs = bench::runsFromArguments(argc, argv, 5);
    const int steps = 30;
    QScrollBar* bar = view->verticalScrollBar();
    for (int theme : { ui_theme::Girl, ui_theme::Cyber }) {
        controller->setTheme(theme);
        // The theme change and a first repaint are finished before the clocks start, so they stay
        // out of the figures.
        QApplication::processEvents();
        window.repaint();
        const std::clock_t cpuStart = std::clock();
        const bench::Timing timing = bench::timeRuns(runs, [&] {
            for (int i = 0; i < steps; ++i) {
                // Wraps to the top instead of stopping at the end: with a single step of 70 and a
                // maximum of 4600, 4500 goes to 4710 and so to 110.
                bar->setValue((bar->value() + bar->singleStep() * 3) % bar->maximum());
                // repaint() paints before it returns, whereas update() calls could be merged into
                // a single paint.
                window.repaint();
            }
        });
        // CPU time of the whole process (the raster engine may use helper threads) over the warm-up and the runs.
        const double cpuMs = double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC / ((runs + 1) * steps);
        bench::reportValue(QStringLiteral("repaint per scroll step, 2560x1440, %1 (median ms)").arg(ui_theme::themeName(theme)),
                           timing.medianMs / steps, QStringLiteral("ms"));
        bench::reportValue(QStringLiteral("repaint per scroll step, 2560x1440, %1 (fastest run, ms)").arg(ui_theme::themeName(theme)),
                           timing.minMs / steps, QStringLiteral("ms"));
        bench::reportValue(QStringLiteral("repaint per scroll step, 2560x1440, %1 (process CPU ms)").arg(ui_theme::themeName(theme)),
                           cpuMs, QStringLiteral("ms"));
    }
    return 0;
}
