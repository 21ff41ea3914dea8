#include "app/main_window.h"

#include "app/frameless_window.h"
#include "ui_theme/window_style.h"

namespace zoravi {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Zoravi"));
    placeComfortably(this);
    setMinimumSize(640, 420);
    ui_theme::styleWindow(this);
}

MainWindow::~MainWindow() = default;

}  // namespace zoravi
