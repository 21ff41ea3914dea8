// The one main window of the program.
#pragma once

#include <QMainWindow>

namespace zoravi {

class Canvas;
class ImagePreviewController;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the file on the canvas (read in the background).
    void openFile(const QString& path);

    Canvas* canvas() const { return m_canvas; }
    ImagePreviewController* previewController() const { return m_preview; }

private:
    Canvas* m_canvas;
    ImagePreviewController* m_preview;
};

}  // namespace zoravi
