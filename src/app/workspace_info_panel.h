// The information area at the foot of the workflow panel: the shown file, its pixel size, physical size and
// resolution, the full-resolution load, the canvas zoom, and the program's status messages (the main window's
// status bar itself stays hidden).
#pragma once

#include <QFrame>
#include <QSize>
#include <QString>

class QLabel;
class QMainWindow;
class QStatusBar;

namespace zoravi {

class Canvas;

// The labels the main window keeps to show the current file.
struct WorkspaceInfoLabels {
    QLabel* fileLabel = nullptr;
    QLabel* sourceInfoLabel = nullptr;
    QLabel* zoomLabel = nullptr;

    // Elided in the middle to 300 px.
    void setFileName(const QString& text) const;
    // One line each for pixel size, size in mm and resolution; a negative size clears the label. The size in mm
    // comes from the exact resolution, the dpi shown is rounded; below 0.5 dpi counts as unmarked.
    void setSourceInfo(QSize pixelSize, double exactDpi) const;
};

class WorkspaceInfoPanel : public QFrame {
    Q_OBJECT

public:
    // heading, when given, becomes the panel's first row.
    WorkspaceInfoPanel(QLabel* heading, QWidget* parent);

    WorkspaceInfoLabels labels() const;

    // state as the canvas reports it: 0 none, 1 loading, 2 resident, 3 over budget, anything else failed.
    void showFullImageStatus(int state, int percent);
    void showZoom(int percent);
    void showStatusMessage(const QString& message);
    // Shows the bar's messages (its current one first) in place of the bar, which is hidden for good.
    void mirrorStatusBar(QStatusBar* bar);

private:
    QLabel* m_file = nullptr;
    QLabel* m_sourceInfo = nullptr;
    QLabel* m_fullImageStatus = nullptr;
    QLabel* m_zoom = nullptr;
    QLabel* m_statusMessage = nullptr;
};

// Builds the panel at the end of host's QVBoxLayout (the dock's "workflowPanel"), follows the canvas's zoom and
// full-resolution load, and takes over the window's status bar. The main window calls it once.
WorkspaceInfoLabels installWorkspaceInfoPanel(QMainWindow* window, QWidget* host, Canvas* canvas, QLabel* heading);

}  // namespace zoravi
