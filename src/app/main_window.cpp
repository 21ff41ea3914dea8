#include "app/main_window.h"

#include "app/frameless_window.h"

namespace zoravi {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Zoravi"));
    placeComfortably(this);
    setMinimumSize(640, 420);
}

MainWindow::~MainWindow() = default;

}  // namespace zoravi
