// Start-up: command-line dispatch and exit statuses of the real binary, the single-instance lock and its box,
// the main window's first placement, and a file given on the command line opening on its canvas.
#include "account/service_url.h"
#include "account/session.h"
#include "account_service.h"
#include "listening_ports.h"
#include "app/frameless_window.h"
#include "app/main_window.h"
#include "app/screenshot_hotkey.h"
#include "app/startup.h"
#include "imaging/canvas.h"
#include "imaging/image_preview_controller.h"
#include "platform/global_key_grab.h"
#include "support/build_paths.h"
#include "support/fake_input.h"
#include "support/jch_writer.h"
#include "support/own_network.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "window_environment.h"

#include <QApplication>
#include <QGlyphRun>
#include <QRawFont>
#include <QSet>
#include <QTextLayout>
#include <QLockFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

using namespace zoravi;

namespace {

// A whole start of the real program (signing in at the test service, building the window with its workspaces,
// reading a file) is real work that only gets slower on a loaded machine: only a start that never finishes
// reaches this.
constexpr int programStartWaitMs = zoravi::test::HangGuardMs;

struct Run {
    int status = -1;
    QByteArray errorOutput;
};

Run runBinary(const QStringList& arguments, const QProcessEnvironment& environment, int timeoutMs = zoravi::test::HangGuardMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(zoravi::test::programPath(), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(zoravi::test::HangGuardMs);
        return {};
    }
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2, process.readAllStandardError() };
}

QString lockPath(const QString& root)
{
    return root + QStringLiteral("/data/KorvexZoravi/desktop-instance.lock");
}

// Waits until the lock file names the process, which then runs its event loop.
bool waitForLockOwner(const QString& path, qint64 pid, int timeoutMs = zoravi::test::HangGuardMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readLine().trimmed().toLongLong() == pid)
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Whether a viewable top-level window covers the whole root window (the screenshot overlay).
bool fullScreenWindowShown(xcb_connection_t* connection, xcb_window_t root)
{
    auto* rootGeometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr);
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    bool found = false;
    if (rootGeometry && tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
            found = attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->x == 0
                    && geometry->y == 0 && geometry->width == rootGeometry->width
                    && geometry->height == rootGeometry->height;
            std::free(attributes);
            std::free(geometry);
        }
    }
    std::free(rootGeometry);
    std::free(tree);
    return found;
}

// The titles (_NET_WM_NAME, else WM_NAME) of the top-level windows of the X server.
QStringList windowTitles(xcb_connection_t* connection, xcb_window_t root)
{
    const auto atom = [connection](const char* name) {
        auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, strlen(name), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    QStringList titles;
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return titles;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        for (const auto& [property, type] : { std::pair { netName, utf8 }, std::pair { xcb_atom_t(XCB_ATOM_WM_NAME),
                                                                                    xcb_atom_t(XCB_ATOM_STRING) } }) {
            auto* reply = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], property, type, 0, 1024), nullptr);
            const int length = reply ? xcb_get_property_value_length(reply) : 0;
            if (length > 0)
                titles.append(QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)), length));
            std::free(reply);
            if (length > 0)
                break;
        }
    }
    std::free(tree);
    return titles;
}

// Why the program stays in the machine's network (initMain), empty when it has one of its own.
QString ownNetworkError;

// The real service on the build's own service address, and a remembered sign-in for the program whose folders are
// below root, so that the program goes straight to its main window. The program runs in a network of its own, where
// that address is free whatever holds it on the machine (a service left running by ./scripts/run.sh).
#define START_SIGNED_IN(service, root)                                                                              \
    do {                                                                                                            \
        if (!account::isLoopbackDevelopmentService())                                                               \
            QSKIP("this build talks to a remote service");                                                          \
        QString serviceError;                                                                                       \
        if (!(service).start(quint16(account::serviceBaseUrl().port()), &serviceError))                            \
            QSKIP(qPrintable(QStringLiteral("the build's service address is taken (") + ownNetworkError           \
                             + QStringLiteral("): ") + serviceError));                                              \
        QVERIFY2(test::rememberSignInForProgram((root) + QStringLiteral("/data"), account::serviceBaseUrl(),       \
                                                &serviceError),                                                     \
                 qPrintable(serviceError));                                                                         \
    } while (false)

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

    test::WindowEnvironment environment;

public:
    static void initMain() { ownNetworkError = test::enterOwnNetwork(); }

private slots:
    void dispatchTable_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");  // -1: start-up goes on
        const QString program = QStringLiteral("zoravi");
        QTest::newRow("no arguments") << QStringList { program } << -1;
        QTest::newRow("recolor") << QStringList { program, "a.png", "--recolor" } << 1;
        QTest::newRow("recolor before decode") << QStringList { program, "--decode-jch", "--recolor", "b" } << 1;
        QTest::newRow("system icon") << QStringList { program, "--read-system-icon" } << 1;
        QTest::newRow("check package") << QStringList { program, "--check-package", "x" } << 1;
        QTest::newRow("decode with one path") << QStringList { program, "--decode-jch", "a.jch" } << -1;
        QTest::newRow("decode with three paths") << QStringList { program, "--decode-jch", "a", "b", "c" } << -1;
        QTest::newRow("decode not first") << QStringList { program, "a", "--decode-jch", "b" } << -1;
        QTest::newRow("case matters") << QStringList { program, "--Recolor" } << -1;
        QTest::newRow("file argument") << QStringList { program, "/tmp/picture.tif" } << -1;
        QTest::newRow("every workflow") << QStringList { program, allWorkflowsSwitch } << -1;
    }

    void dispatchTable()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        const std::optional<int> result = dispatchCommandLine(arguments);
        QCOMPARE(result.value_or(-1), status);
    }

    void binaryExitStatuses_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("recolor") << QStringList { "--recolor" } << 1;
        QTest::newRow("system icon") << QStringList { "x", "--read-system-icon" } << 1;
        QTest::newRow("check package") << QStringList { "--check-package" } << 1;
        QTest::newRow("recolor wins over decode") << QStringList { "--decode-jch", "a", "--recolor" } << 1;
        QTest::newRow("decode of a missing file") << QStringList { "--decode-jch", "/nonexistent.jch", "%ROOT%/o.png" }
                                                  << 1;
    }

    void binaryExitStatuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QTemporaryDir root;
        arguments.replaceInStrings(QStringLiteral("%ROOT%"), root.path());  // the helper mode writes its error file there
        const Run run = runBinary(arguments, test::programEnvironment(root.path()));
        QCOMPARE(run.status, status);
        // None of the early switches may take the instance lock.
        QVERIFY(!QFile::exists(lockPath(root.path())));
        // The recolour tool has no entry point, and the switch says so.
        const QByteArray recolorLine = QStringLiteral("--recolor：换底色工具没有打开入口，程序未启动。\n").toUtf8();
        QCOMPARE(run.errorOutput.count(recolorLine), arguments.contains(QStringLiteral("--recolor")) ? 1 : 0);
    }

    void startupOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("allWorkflows");
        const QString program = QStringLiteral("zoravi");
        QTest::newRow("nothing") << QStringList { program } << QString() << false;
        QTest::newRow("a file") << QStringList { program, "a.tif" } << "a.tif" << false;
        QTest::newRow("the switch") << QStringList { program, allWorkflowsSwitch } << QString() << true;
        QTest::newRow("switch, then file") << QStringList { program, allWorkflowsSwitch, "a.tif" } << "a.tif" << true;
        QTest::newRow("file, then switch") << QStringList { program, "a.tif", allWorkflowsSwitch } << "a.tif" << true;
        QTest::newRow("the first file") << QStringList { program, "a.tif", "b.tif" } << "a.tif" << false;
        QTest::newRow("case matters") << QStringList { program, "--All-Workflows" } << "--All-Workflows" << false;
    }

    void startupOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QFETCH(bool, allWorkflows);
        const StartupOptions options = readStartupOptions(arguments);
        QCOMPARE(options.file, file);
        QCOMPARE(options.allWorkflows, allWorkflows);
    }

    // Arguments that look like Qt's own options are the program's: a file called "-stylesheet=pattern.jch" is the
    // file the helper mode decodes (Qt would have taken it as a style sheet and the GUI would have started).
    void argumentsLikeQtOptionsAreFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("style sheet") << QStringLiteral("-stylesheet=pattern.jch");
        QTest::newRow("style") << QStringLiteral("-style=pattern.jch");
        QTest::newRow("reverse") << QStringLiteral("-reverse");
    }

    void argumentsLikeQtOptionsAreFiles()
    {
        QFETCH(QString, name);
        QTemporaryDir root;
        test::JchFixture fixture;
        test::JchLayerFixture layer;
        layer.paletteCount = 256;
        layer.palette = [](int i) { return QColor(i, 255 - i, i / 2); };
        layer.pixel = [](int x, int) { return uchar(x % 256); };
        fixture.layers = { layer };
        QCOMPARE(test::writeJch(root.filePath(name), fixture), QString());
        QProcess process;
        process.setProcessEnvironment(test::programEnvironment(root.path()));
        process.setWorkingDirectory(root.path());
        process.start(zoravi::test::programPath(), { QStringLiteral("--decode-jch"), name, QStringLiteral("out.png") });
        const bool finished = process.waitForFinished(zoravi::test::HangGuardMs);
        if (!finished) {
            process.kill();
            process.waitForFinished(zoravi::test::HangGuardMs);
        }
        QVERIFY2(finished, "the program started its window instead of decoding");
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QImage(root.filePath(QStringLiteral("out.png"))).size(), QSize(fixture.width, fixture.height));
        QVERIFY(!QFile::exists(lockPath(root.path())));
    }

    void decodeWithWrongCountStartsNormally()
    {
        QTemporaryDir root;
        QProcess process;
        process.setProcessEnvironment(test::programEnvironment(root.path()));
        process.start(zoravi::test::programPath(), { "--decode-jch", "only-one.jch" });
        QVERIFY(process.waitForStarted(zoravi::test::HangGuardMs));
        QVERIFY(waitForLockOwner(lockPath(root.path()), process.processId()));
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate();
        QVERIFY(process.waitForFinished(zoravi::test::HangGuardMs));
    }

    // On a real X server the program holds Alt+Q for the whole desktop: pressed anywhere, it opens the overlay.
    void startsOnARealXServerWithTheHotkey()
    {
        const QByteArray display = test::testDisplay();
        if (display.isEmpty())
            QSKIP("no X server (scripts/test.sh starts one)");
        QTemporaryDir root;
        test::AppAccountService service;
        START_SIGNED_IN(service, root.path());
        QProcessEnvironment environment = test::programEnvironment(root.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(display));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(zoravi::test::programPath(), QStringList {});
        QVERIFY(process.waitForStarted(zoravi::test::HangGuardMs));
        QVERIFY(waitForLockOwner(lockPath(root.path()), process.processId()));
        QTest::qWait(500);
        QCOMPARE(process.state(), QProcess::Running);

        xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
        const platform::X11Target target { connection, platform::defaultRoot(connection, display.constData()) };
        test::FakeInput input;
        QVERIFY(input.isOpen());
        input.moveTo(QPoint(20, 20));
        // Until the program has grabbed the key, Alt+Q is an ordinary key press.
        const bool overlayShown = QTest::qWaitFor(
            [&] {
                input.tap({ XK_Alt_L, XK_q });
                QTest::qWait(300);
                return fullScreenWindowShown(connection, target.root);
            },
            programStartWaitMs);
        QVERIFY(overlayShown);
        {
            platform::GlobalKeyGrab probe(target, XK_q, Qt::AltModifier);
            QCOMPARE(probe.error(), 10u);  // the program holds it
        }
        input.tap({ XK_Escape });
        process.terminate();
        QVERIFY(process.waitForFinished(zoravi::test::HangGuardMs));
        QVERIFY(!process.readAllStandardError().contains("Alt+Q"));
        {
            platform::GlobalKeyGrab probe(target, XK_q, Qt::AltModifier);
            QVERIFY(probe.isGrabbed());  // and let go of it at the end
        }
        xcb_disconnect(connection);
    }

    // The hotkey comes with access and goes without it. Offscreen there is no X11, so registration fails and is
    // logged; a failed capture shows its reason over the main window.
    void hotkeyFollowsAccess()
    {
        MainWindow window;
        std::unique_ptr<ScreenshotHotkey> hotkey;
        QTest::ignoreMessage(QtWarningMsg, "无法注册全局 Alt+Q，Windows 错误码：256");
        setScreenshotHotkeyAccess(hotkey, true, &window);
        QVERIFY(hotkey);
        QVERIFY(!hotkey->isRegistered());
        QCOMPARE(hotkey->registrationError(), 256u);

        QString title;
        QString text;
        QWidget* parent = nullptr;
        QTimer::singleShot(200, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            parent = box->parentWidget();
            box->button(QMessageBox::Ok)->click();
        });
        emit hotkey->captureFailed(QStringLiteral("无法截取当前屏幕。"));
        QCOMPARE(title, QStringLiteral("截图未完成"));
        QCOMPARE(text, QStringLiteral("无法截取当前屏幕。"));
        QCOMPARE(parent, &window);

        const QPointer<ScreenshotHotkey> first = hotkey.get();
        QTest::ignoreMessage(QtWarningMsg, "无法注册全局 Alt+Q，Windows 错误码：256");
        setScreenshotHotkeyAccess(hotkey, true, &window);
        QVERIFY(!first);
        QVERIFY(hotkey);
        setScreenshotHotkeyAccess(hotkey, false, &window);
        QVERIFY(!hotkey);
    }

    void secondInstanceIsRefusedAndStaleLockIgnored()
    {
        QTemporaryDir root;
        const QProcessEnvironment environment = test::programEnvironment(root.path());
        // A lock left behind by a killed instance does not block the next start.
        {
            QProcess killed;
            killed.setProcessEnvironment(environment);
            killed.start(zoravi::test::programPath(), QStringList {});
            QVERIFY(killed.waitForStarted(zoravi::test::HangGuardMs));
            QVERIFY(waitForLockOwner(lockPath(root.path()), killed.processId()));
            killed.kill();
            QVERIFY(killed.waitForFinished(zoravi::test::HangGuardMs));
            QVERIFY(QFile::exists(lockPath(root.path())));
        }

        QProcess first;
        first.setProcessEnvironment(environment);
        first.start(zoravi::test::programPath(), QStringList {});
        QVERIFY(first.waitForStarted(zoravi::test::HangGuardMs));
        QVERIFY(waitForLockOwner(lockPath(root.path()), first.processId()));

        // While it runs, taking the same lock in this process shows the box, with Qt's button in Chinese, and
        // answers 0.
        prepareInterfaceLanguage();
        const test::ScopedEnv dataHome("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        QString boxTitle;
        QString boxText;
        QString buttonText;
        QTimer::singleShot(200, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            boxTitle = box->windowTitle();
            boxText = box->text();
            buttonText = box->button(QMessageBox::Ok)->text();
            box->button(QMessageBox::Ok)->click();
        });
        std::unique_ptr<QLockFile> lock;
        QCOMPARE(acquireInstanceLock(lock).value_or(-1), 0);
        QVERIFY(!lock);
        QCOMPARE(boxTitle, QStringLiteral("Zoravi"));
        QCOMPARE(boxText, QStringLiteral("Zoravi已经运行，请使用已打开的窗口。"));
        QCOMPARE(buttonText, QStringLiteral("确定"));

        first.terminate();
        QVERIFY(first.waitForFinished(zoravi::test::HangGuardMs));
        // Once it is gone the lock is free again.
        QVERIFY(!acquireInstanceLock(lock).has_value());
        QVERIFY(lock && lock->isLocked());
    }

    // Qt's own texts in Chinese (the file dialogs' sidebar and menus), and Latin and Chinese text of a label under
    // the application sheet's font in one family.
    void interfaceLanguage()
    {
        prepareInterfaceLanguage();
        QCOMPARE(QCoreApplication::translate("QFileDialog", "&Delete"), QStringLiteral("删除(&D)"));
        QVERIFY(QCoreApplication::translate("QFileSystemModel", "Computer") != QStringLiteral("Computer"));

        QFont font;
        font.setFamilies({ QStringLiteral("Microsoft YaHei") });
        QTextLayout layout(QStringLiteral("Zoravi 图片 2024.tif"), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QSet<QString> families;
        for (const QGlyphRun& run : layout.glyphRuns())
            families.insert(run.rawFont().familyName().toLower());
        QCOMPARE(families, QSet<QString> { QStringLiteral("noto sans cjk sc") });
    }

    void instanceFolderThatCannotBeCreatedEndsWithOne()
    {
        QTemporaryDir root;
        QFile blocker(root.path() + QStringLiteral("/data"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder must go
        blocker.close();
        const Run run = runBinary({}, [&] {
            QProcessEnvironment environment = test::programEnvironment(root.path() + QStringLiteral("/other"));
            environment.insert(QStringLiteral("XDG_DATA_HOME"), root.path() + QStringLiteral("/data"));
            return environment;
        }());
        QCOMPARE(run.status, 1);
    }

    void comfortablePlacement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << QRect(258, 67, 1402, 905);
        QTest::newRow("offset screen") << QRect(1920, 40, 2560, 1400) << QRect(2265, 130, 1869, 1218);
        QTest::newRow("odd sizes") << QRect(0, 0, 1001, 701) << QRect(135, 45, 731, 610);
    }

    void comfortablePlacement()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QCOMPARE(comfortableGeometry(available), expected);
    }

    void mainWindowFirstLook()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Zoravi"));
        QCOMPARE(window.minimumSize(), QSize(640, 420));
        // The minimum size wins over a small screen's comfortable size; the top-left corner stays.
        const QRect comfortable = comfortableGeometry(window.screen()->availableGeometry());
        QCOMPARE(window.geometry().topLeft(), comfortable.topLeft());
        QCOMPARE(window.size(), comfortable.size().expandedTo(QSize(640, 420)));
    }

    // The factory's window opens a file argument on the first turn of the event loop, not before.
    void fileOnTheCommandLineOpensOnTheCanvas()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("given.png"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkMagenta);
        QVERIFY(image.save(path));
        account::Session session(nullptr, dir.filePath(QStringLiteral("session.dpapi")), account::serviceBaseUrl(),
                                 1000);
        std::unique_ptr<MainWindow> window(mainWindowFactory({ zoravi::test::programPath(), path }, session));
        auto* canvas = window->findChild<Canvas*>();
        auto* preview = window->findChild<ImagePreviewController*>();
        QCOMPARE(preview->currentPath(), QString());
        QTRY_COMPARE(preview->currentPath(), path);
        QCOMPARE(canvas->paintState().imageSize, QSize(64, 48));
        QCOMPARE(window->windowTitle(), QStringLiteral("given.png - Zoravi"));

        std::unique_ptr<MainWindow> plain(mainWindowFactory({ zoravi::test::programPath() }, session));
        QTest::qWait(50);
        QVERIFY(!plain->findChild<ImagePreviewController*>()->isReading());
        QCOMPARE(plain->findChild<Canvas*>()->scene()->items().size(), 0);

        // The switch is not a file, wherever it stands.
        std::unique_ptr<MainWindow> every(
            mainWindowFactory({ zoravi::test::programPath(), allWorkflowsSwitch, path }, session));
        QTRY_COMPARE(every->findChild<ImagePreviewController*>()->currentPath(), path);
    }

    // The real program on an X server, given a file: its window comes up titled with the file once it is shown. A
    // default start listens on no port then; with every workflow, the switch is no file and the transfer engine
    // listens for other computers.
    void fileArgumentOnARealXServer()
    {
        const QByteArray display = test::testDisplay();
        if (display.isEmpty())
            QSKIP("no X server (scripts/test.sh starts one)");
        QTemporaryDir root;
        const QString path = root.filePath(QStringLiteral("argument.png"));
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(path));
        test::AppAccountService service;
        START_SIGNED_IN(service, root.path());
        QProcessEnvironment environment = test::programEnvironment(root.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(display));
        for (const bool everyWorkflow : { false, true }) {
            QProcess process;
            process.setProcessEnvironment(environment);
            // What the program says goes to the test's log: a window that never comes up is explained there.
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(zoravi::test::programPath(),
                          everyWorkflow ? QStringList { allWorkflowsSwitch, path } : QStringList { path });
            QVERIFY(process.waitForStarted(zoravi::test::HangGuardMs));

            xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
            const xcb_window_t rootWindow = platform::defaultRoot(connection, display.constData());
            const bool titled = QTest::qWaitFor(
                [&] { return windowTitles(connection, rootWindow).contains(QStringLiteral("argument.png - Zoravi")); },
                programStartWaitMs);
            const QStringList seen = windowTitles(connection, rootWindow);
            QString program = QStringLiteral("running");
            if (process.state() != QProcess::Running)
                program = process.exitStatus() == QProcess::CrashExit
                    ? QStringLiteral("crashed")
                    : QStringLiteral("exited with %1").arg(process.exitCode());
            const QString state = QStringLiteral("every workflow %1, X connection error %2, program %3")
                                      .arg(everyWorkflow)
                                      .arg(xcb_connection_has_error(connection))
                                      .arg(program);
            xcb_disconnect(connection);
            // The window is shown once the factory has built it with its workspaces: a listener would be open.
            const QSet<int> ports = test::listeningPorts(QString::number(process.processId()));
            process.terminate();
            QVERIFY(process.waitForFinished(zoravi::test::HangGuardMs));
            QVERIFY2(titled, qPrintable(state + QStringLiteral("; titles: ") + seen.join(QLatin1Char('|'))));
            QCOMPARE(ports.isEmpty(), !everyWorkflow);
        }
    }
};

ZORAVI_TEST_MAIN(StartupTest)
#include "tst_startup.moc"
