// The whole life of the process: environment set-up, command-line switches, the single running instance, the
// main window, the event loop and the shutdown order.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QLockFile;
class QWidget;

namespace zoravi {

namespace account {
class Session;
}

class MainWindow;
class ScreenshotHotkey;

// Points ImageMagick at the program's own data folder; false when the program's own path cannot be read.
bool prepareProcessEnvironment();

// Qt's own texts (the file dialogs' sidebar, menus and confirmations, message-box buttons) in Chinese, and Latin
// and Chinese text of the interface in one font family. Needs the application object.
void prepareInterfaceLanguage();

// The command line as the program reads it, the program's path first. Qt is never given these: it would take any
// argument that looks like one of its options (a file named "-stylesheet=x.tif") for itself.
QStringList programArguments(int argc, char** argv);

// The switches that end the process before anything is built; nullopt when start-up goes on.
std::optional<int> dispatchCommandLine(const QStringList& arguments);

// Offers every built workflow category on the rail, with the engines behind them.
inline constexpr char allWorkflowsSwitch[] = "--all-workflows";

// What the command line asks of the main window.
struct StartupOptions {
    // Opened on the first turn of the event loop; empty for none.
    QString file;
    // Every built workflow category is offered. Otherwise the rail offers "图片预览" and "以图搜图", and the file
    // transfer and cloud categories stay hidden with no engine behind them.
    bool allWorkflows = false;
};

// The switch counts wherever it stands; the first other argument after the program is the file.
StartupOptions readStartupOptions(const QStringList& arguments);

// Qt's generic data location + "/KorvexZoravi".
QString instanceFolder();

// Takes the single-instance lock into `lock`. Returns nullopt when this process now holds it; otherwise the exit
// status (1: the folder cannot be created; 0: another instance runs, after telling the user).
std::optional<int> acquireInstanceLock(std::unique_ptr<QLockFile>& lock);

// Builds the main window (the first time the user has access) with its avatar button and workspaces as the
// command line's options ask, and queues opening a file from the command line.
MainWindow* mainWindowFactory(const QStringList& arguments, account::Session& session);

// Installs the screenshot hotkey while the user has access (replacing any earlier one) and removes it when not. A
// registration that fails is logged; a capture that fails is shown in a box over the main window.
void setScreenshotHotkeyAccess(std::unique_ptr<ScreenshotHotkey>& hotkey, bool hasAccess, QWidget* mainWindow);

// Runs the workspace behind the sign-in gate until the gate asks to quit or the last window closes; on return the
// gate, the main window and the hotkey are gone and the session is left as it is.
int runWorkspace(const QStringList& arguments, account::Session& session);

int qMain(int argc, char** argv);

}  // namespace zoravi
