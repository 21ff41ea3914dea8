#include "app/startup.h"

#include "account/avatar_button.h"
#include "account/service_url.h"
#include "account/session.h"
#include "account/workspace_gate.h"
#include "app/cloud_workspace.h"
#include "app/main_window.h"
#include "app/screenshot_hotkey.h"
#include "app/transfer_workspace.h"
#include "app/website_workspace.h"
#include "app/workflow_categories.h"
#include "folders/location_save_queue.h"
#include "imaging/jch_helper.h"
#include "imaging/magick_runner.h"
#include "platform/bounded_wait.h"
#include "platform/cjk_font.h"
#include "platform/file_name_codec.h"
#include "platform/program_path.h"
#include "resources/resources.h"
#include "ui_theme/controller.h"
#include "update/handover.h"
#include "update/update_check.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

namespace zoravi {
namespace {

const char* const productName = "Zoravi";
const char* const versionText = "版本1.0.5.42";
// How long the end of the program waits for background readers (listings, decodes, disk information) to finish.
constexpr int readerShutdownWaitMs = 3000;
constexpr int accountRequestTimeoutMs = 15000;

}  // namespace

bool prepareProcessEnvironment()
{
    const QString folder = platform::programFolder();
    if (folder.isEmpty())
        return false;
    // ImageMagick finds the program's own policy and configuration here (build tree or installed layout). Its
    // coder and filter modules stay where the system installed them: pointing the module paths elsewhere would
    // leave it without any coder.
    QString policyFolder = magickPolicyFolder();
    if (policyFolder.isEmpty()) {
        qWarning("%s", qUtf8Printable(magickPolicyWarning()));
        policyFolder = folder + QStringLiteral("/ImageMagick");
    }
    const QByteArray magickFolder = QDir::toNativeSeparators(policyFolder).toUtf8();
    qputenv("MAGICK_CONFIGURE_PATH", magickFolder);
    qputenv("MAGICK_HOME", magickFolder);
    qunsetenv("ZORAVI_MAGICK_HOME");
    return true;
}

void prepareInterfaceLanguage()
{
    platform::installCjkFontSubstitutes();
    auto* translator = new QTranslator(QCoreApplication::instance());
    // Debian's qt6-translations-l10n; without it Qt's own texts stay English.
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

QStringList programArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(platform::decodeFileName(QByteArray(argv[i])));  // a GBK file name keeps its bytes
    return arguments;
}

std::optional<int> dispatchCommandLine(const QStringList& arguments)
{
    if (arguments.contains(QStringLiteral("--recolor"))) {
        std::fputs("--recolor：换底色工具没有打开入口，程序未启动。\n", stderr);
        return 1;
    }
    if (arguments.contains(QStringLiteral("--read-system-icon")))
        return 1;
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--decode-jch"))
        return decodeJchToPng(arguments.at(2), arguments.at(3));
    if (arguments.contains(QStringLiteral("--check-package")))
        return 1;
    return std::nullopt;
}

QString instanceFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/KorvexZoravi");
}

std::optional<int> acquireInstanceLock(std::unique_ptr<QLockFile>& lock)
{
    const QString folder = instanceFolder();
    if (!QDir().mkpath(folder))
        return 1;
    lock = std::make_unique<QLockFile>(folder + QStringLiteral("/desktop-instance.lock"));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return std::nullopt;
    lock.reset();
    QMessageBox::information(nullptr, QString::fromUtf8(productName),
                             QStringLiteral("Zoravi已经运行，请使用已打开的窗口。"), QMessageBox::Ok);
    return 0;
}

StartupOptions readStartupOptions(const QStringList& arguments)
{
    StartupOptions options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String(allWorkflowsSwitch))
            options.allWorkflows = true;
        else if (options.file.isEmpty())
            options.file = arguments.at(i);
    }
    return options;
}

MainWindow* mainWindowFactory(const QStringList& arguments, account::Session& session)
{
    const StartupOptions options = readStartupOptions(arguments);
    auto* window = new MainWindow;
    if (options.allWorkflows) {
        WorkflowCategories* categories = window->findChild<WorkflowCategories*>();
        for (int index = 1; index < categories->count(); ++index)
            categories->offer(index);
    }
    account::installAvatarButton(window, session,
                                 { [](QObject* owner) { update::installUpdateTimer(owner); },
                                   [](QWidget* dialogWindow) { update::showDialog(dialogWindow); } });
    transfer::installWorkspace(window, session, transfer::PeerListener::AnyAddress, options.allWorkflows);
    website::installWorkspace(window, session);
    // Last, after the other online workspaces: its categories take the indexes after theirs.
    cloud::installWorkspace(window, session, options.allWorkflows);
    if (!options.file.isEmpty())
        QTimer::singleShot(0, window, [window, path = options.file] { window->openFile(path); });
    return window;
}

void setScreenshotHotkeyAccess(std::unique_ptr<ScreenshotHotkey>& hotkey, bool hasAccess, QWidget* mainWindow)
{
    // The old grab goes first: a new one on the same X connection would be undone by the old one's release.
    hotkey.reset();
    if (!hasAccess)
        return;
    hotkey = std::make_unique<ScreenshotHotkey>();
    QObject::connect(hotkey.get(), &ScreenshotHotkey::captureFailed, mainWindow, [mainWindow](const QString& message) {
        QMessageBox::warning(mainWindow, QStringLiteral("截图未完成"), message, QMessageBox::Ok);
    });
    if (!hotkey->isRegistered()) {
        qWarning("%s", qUtf8Printable(QStringLiteral("无法注册全局 Alt+Q，Windows 错误码：%1")
                                          .arg(hotkey->registrationError())));
    }
}

int runWorkspace(const QStringList& arguments, account::Session& session)
{
    std::unique_ptr<ScreenshotHotkey> hotkey;
    int status = 0;
    {
        account::WorkspaceGate gate(session, [arguments, &session]() -> QWidget* {
            return mainWindowFactory(arguments, session);
        });
        // Queued: the dialog may be closed before the event loop runs, and quit() does nothing then.
        QObject::connect(&gate, &account::WorkspaceGate::exitRequested, qApp, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&gate, &account::WorkspaceGate::accessChanged, &gate, [&hotkey, &gate](bool signedIn) {
            setScreenshotHotkeyAccess(hotkey, signedIn, gate.mainWindow());
        });
        gate.start();
        status = QApplication::exec();
    }
    hotkey.reset();
    return status;
}

int qMain(int argc, char** argv)
{
    if (!prepareProcessEnvironment())
        return 1;

    // Qt sees the program name only: every argument is ours, so a file named like a Qt option ("-stylesheet=x.tif",
    // "-platform") is opened as a file instead of changing how the program runs.
    const QStringList arguments = programArguments(argc, argv);
    int qtArgc = 1;
    static char fallbackName[] = "zoravi";
    char* qtArgv[] = { argc > 0 ? argv[0] : fallbackName, nullptr };
    auto app = std::make_unique<QApplication>(qtArgc, qtArgv);
    QApplication::setApplicationName(QString::fromUtf8(productName));
    QApplication::setWindowIcon(QIcon(resources::appIcon));
    QApplication::setApplicationVersion(QString::fromUtf8(versionText));
    prepareInterfaceLanguage();

    if (const std::optional<int> status = dispatchCommandLine(arguments))
        return *status;
    // An update switch, or a newer installed release that takes over this start.
    if (update::handleStartup(app.get(), arguments))
        return 0;

    std::unique_ptr<QLockFile> instanceLock;
    if (const std::optional<int> status = acquireInstanceLock(instanceLock))
        return *status;

    // The saved theme is in force before the first window exists.
    ui_theme::controller();

    auto session = std::make_unique<account::Session>(nullptr, QString(), account::serviceBaseUrl(),
                                                      accountRequestTimeoutMs);
    const int status = runWorkspace(arguments, *session);
    session.reset();
    if (!platform::waitForReaders(QDeadlineTimer(readerShutdownWaitMs))) {
        // A read stuck in the kernel must neither keep the program alive nor run under the exit-time destructors:
        // the settings still to be written are written, the lock is released, and the process ends here.
        delete ui_theme::controller();
        waitForLocationSaves();
        instanceLock.reset();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    instanceLock.reset();
    app.reset();
    return status;
}

}  // namespace zoravi
