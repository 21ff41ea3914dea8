#include "app/main_window.h"

#include "app/frameless_window.h"
#include "imaging/canvas.h"
#include "imaging/image_preview_controller.h"
#include "ui_theme/window_style.h"

namespace zoravi {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , m_canvas(new Canvas(this))
    , m_preview(new ImagePreviewController(m_canvas, nullptr, this))
{
    setCentralWidget(m_canvas);
    setWindowTitle(QStringLiteral("Zoravi"));
    placeComfortably(this);
    setMinimumSize(640, 420);
    ui_theme::styleWindow(this);
}

MainWindow::~MainWindow()
{
    // The read ends (interrupted) before the canvas it would show on goes.
    delete m_preview;
}

void MainWindow::openFile(const QString& path)
{
    m_preview->open(path);
}

}  // namespace zoravi
