// The main window's fixed tool bar "文件" (open button, recent locations) and its window-wide keyboard commands.
// What open, paste, copy and opening a recent location do is the window's; the zoom commands act on the canvas.
#pragma once

#include <QString>

#include <functional>

class QAbstractButton;
class QMainWindow;

namespace zoravi {

class Canvas;
class FolderLibrary;

struct WorkspaceCommands {
    std::function<void()> open;
    std::function<void()> paste;
    std::function<void()> copy;
    std::function<void(const QString& path, bool isFolder)> openLocation;
};

// Builds the tool bar from the window's own open button, then the shortcuts. The commands are copied; the returned
// recent-locations service belongs to the window.
FolderLibrary* installToolBar(QMainWindow* window, QAbstractButton* openButton, Canvas* canvas,
                              const WorkspaceCommands& commands);

void installShortcuts(QMainWindow* window, Canvas* canvas, const WorkspaceCommands& commands);

}  // namespace zoravi
