/*
 * Turns the window's callbacks into a tool bar and window-wide keys. installToolBar ends by
 * calling installShortcuts, so running both for one window would bind each key twice, and Qt
 * triggers neither action of an ambiguous shortcut. The callbacks are copied into the connections,
 * so the caller's WorkspaceCommands may go out of scope afterwards.
 */
#include "app/workspace_tool_bar.h"

#include "folders/folder_library.h"
#include "imaging/canvas.h"

#include <QAbstractButton>
#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QPushButton>
#include <QToolBar>

namespace zoravi {

FolderLibrary* installToolBar(QMainWindow* window, QAbstractButton* openButton, Canvas* canvas,
                              const WorkspaceCommands& commands)
{
    QToolBar* toolBar = window->addToolBar(QStringLiteral("文件"));
    toolBar->setMovable(false);

    openButton->setFocusPolicy(Qt::NoFocus);
    openButton->setObjectName(QStringLiteral("openFilesButton"));
    // open is called unchecked, so it must be set: an empty std::function throws when called.
    QObject::connect(openButton, &QAbstractButton::clicked, window, [open = commands.open] { open(); });
    toolBar->addWidget(openButton);

    auto* recentButton = new QPushButton(window);
    recentButton->setText(QStringLiteral("最近"));
    recentButton->setObjectName(QStringLiteral("recentLocationsButton"));
    recentButton->setToolTip(QStringLiteral("最近打开的文件和文件夹"));
    recentButton->setFocusPolicy(Qt::NoFocus);
    auto* library = new FolderLibrary(recentButton, window, commands.openLocation, QString(), window);
    toolBar->addWidget(recentButton);

    installShortcuts(window, canvas, commands);
    return library;
}

void installShortcuts(QMainWindow* window, Canvas* canvas, const WorkspaceCommands& commands)
{
    struct Row {
        QString text;
        QKeySequence keys;
        const char* objectName;
        std::function<void()> command;
    };
    // Zoom in has two rows: where + is typed as Shift and =, Ctrl+= makes the same key work
    // without Shift.
    const Row rows[] = {
        { QStringLiteral("打开"), QKeySequence(QStringLiteral("Ctrl+O"), QKeySequence::NativeText), nullptr,
          commands.open },
        { QStringLiteral("适合窗口"), QKeySequence(QStringLiteral("Ctrl+0"), QKeySequence::NativeText), nullptr,
          [canvas] { canvas->fitToWindow(); } },
        { QStringLiteral("预览像素 100%"), QKeySequence(QStringLiteral("Ctrl+1"), QKeySequence::NativeText), nullptr,
          [canvas] { canvas->showActualPixels(); } },
        { QStringLiteral("放大"), QKeySequence(QStringLiteral("Ctrl++"), QKeySequence::NativeText), nullptr,
          [canvas] { canvas->zoomStep(+1); } },
        { QStringLiteral("放大"), QKeySequence(QStringLiteral("Ctrl+="), QKeySequence::NativeText), nullptr,
          [canvas] { canvas->zoomStep(+1); } },
        { QStringLiteral("缩小"), QKeySequence(QStringLiteral("Ctrl+-"), QKeySequence::NativeText), nullptr,
          [canvas] { canvas->zoomStep(-1); } },
        { QStringLiteral("粘贴图片"), QKeySequence(QKeySequence::Paste), "pasteImageAction", commands.paste },
        { QStringLiteral("复制图片"), QKeySequence(QKeySequence::Copy), "copyImageAction", commands.copy },
    };
    for (const Row& row : rows) {
        auto* action = new QAction(row.text, window);
        if (row.objectName)
            action->setObjectName(QString::fromLatin1(row.objectName));
        action->setShortcut(row.keys);
        // rows ends with this function, so the lambda keeps its own copy of the command. The zoom
        // commands hold the bare canvas pointer, so the canvas must outlive these actions.
        QObject::connect(action, &QAction::triggered, window, [command = row.command] { command(); });
        // An action that sits in no menu or bar reacts to its keys only once a widget holds it.
        window->addAction(action);
    }
}

}  // namespace zoravi
