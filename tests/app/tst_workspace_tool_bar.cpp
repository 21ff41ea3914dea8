// The tool bar "文件" and the window's shortcuts: the button and the keys run the window's commands once each, the
// zoom keys act on the real canvas, and a recent location opens through the window's callback.
#include "app/workspace_tool_bar.h"
#include "folders/folder_library.h"
#include "imaging/canvas.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

using namespace zoravi;

// Every test builds a fresh Window, so recorded commands and zoom never carry over from one slot
// to the next. The folder library's settings path is set once for all of them.
class WorkspaceToolBarTest : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the environment variable is restored before the
    // folder it points into is removed.
    QTemporaryDir settings;
    std::unique_ptr<test::ScopedEnv> library;

    // The order of the members matters: window is built first because the canvas and the button
    // take it as parent. The command callbacks capture this, so a Window must stay where it was
    // built.
    struct Window {
        QMainWindow window;
        Canvas* canvas = new Canvas(&window);
        QPushButton* openButton = new QPushButton(QStringLiteral("打开文件或文件夹  Ctrl+O"), &window);
        QStringList ran;
        FolderLibrary* recent = nullptr;

        Window()
        {
            window.setCentralWidget(canvas);
            WorkspaceCommands commands;
            commands.open = [this] { ran.append(QStringLiteral("open")); };
            commands.paste = [this] { ran.append(QStringLiteral("paste")); };
            commands.copy = [this] { ran.append(QStringLiteral("copy")); };
            commands.openLocation = [this](const QString& path, bool isFolder) {
                ran.append(QStringLiteral("location %1 %2").arg(path).arg(isFolder));
            };
            recent = installToolBar(&window, openButton, canvas, commands);
            window.resize(800, 600);
            window.show();
            // Shortcuts fire only in the active window. Activation may arrive later, which is why
            // the tests that send keys wait for it before the first key.
            QApplication::setActiveWindow(&window);
        }
    };

private slots:
    // Qt Test calls this before all other slots, so the variable is set before the first tool bar
    // is installed.
    void initTestCase()
    {
        library = std::make_unique<test::ScopedEnv>(
            "ZORAVI_FOLDER_LIBRARY_SETTINGS", QFile::encodeName(settings.filePath(QStringLiteral("library.ini"))));
    }

    void toolBarLayout()
    {
        Window w;
        const QList<QToolBar*> bars = w.window.findChildren<QToolBar*>();
        QCOMPARE(bars.size(), 1);
        QCOMPARE(bars.first()->windowTitle(), QStringLiteral("文件"));
        QVERIFY(!bars.first()->isMovable());
        auto* recentButton = w.window.findChild<QPushButton*>(QStringLiteral("recentLocationsButton"));
        QVERIFY(recentButton);
        QCOMPARE(recentButton->text(), QStringLiteral("最近"));
        QCOMPARE(w.openButton->objectName(), QStringLiteral("openFilesButton"));
        // Left to right: the open button, then the recent button.
        QVERIFY(w.openButton->mapTo(&w.window, QPoint()).x() < recentButton->mapTo(&w.window, QPoint()).x());
        // Without a focus policy a click on the buttons leaves the keyboard focus where it was,
        // for example on the canvas.
        QCOMPARE(w.openButton->focusPolicy(), Qt::NoFocus);
        QCOMPARE(recentButton->focusPolicy(), Qt::NoFocus);
        QVERIFY(w.window.findChild<QAction*>(QStringLiteral("pasteImageAction")));
        QVERIFY(w.window.findChild<QAction*>(QStringLiteral("copyImageAction")));
    }

    void commandsRunOnceEach()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window, zoravi::test::HangGuardMs));
        w.openButton->click();
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        // These keys go to the canvas and not to the window, so the shortcuts must also work while
        // the canvas is the widget receiving keys.
        QTest::keyClick(w.canvas, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(w.canvas, Qt::Key_C, Qt::ControlModifier);
        // The click and Ctrl+O give one "open" each. A command bound twice would show up as an
        // extra entry, and an ambiguous shortcut as a missing one.
        QCOMPARE(w.ran, (QStringList { "open", "open", "paste", "copy" }));

        QTemporaryDir folder;
        w.recent->openLocation(folder.path());
        // The flag is formatted as a number, so the 1 at the end means that the path was reported
        // as a folder.
        QCOMPARE(w.ran.last(), QStringLiteral("location %1 1").arg(folder.path()));
    }

    void zoomKeysActOnTheCanvas()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window, zoravi::test::HangGuardMs));
        // Nothing shown: the keys are harmless.
        QTest::keyClick(w.canvas, Qt::Key_Equal, Qt::ControlModifier);
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        w.canvas->setImage(image);

        // Starts from a known scale, since the zoom after setImage depends on the viewport.
        QTest::keyClick(w.canvas, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(w.canvas->zoomPercent(), 100);
        QTest::keyClick(w.canvas, Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(w.canvas->zoomPercent(), 125);
        // Plus and Equal are separate key codes, often on the same physical key, and both have to
        // zoom in. Each step multiplies by 1.25: 100, 125, then 156.25, shown as 156.
        QTest::keyClick(w.canvas, Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(w.canvas->zoomPercent(), 156);
        QTest::keyClick(w.canvas, Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(w.canvas->zoomPercent(), 125);
        QTest::keyClick(w.canvas, Qt::Key_0, Qt::ControlModifier);
        // Fitted: the whole image inside the viewport, filling most of it in one direction.
        const double scale = w.canvas->zoomPercent() / 100.0;
        const QSize viewport = w.canvas->viewport()->size();
        QVERIFY(400 * scale <= viewport.width() && 300 * scale <= viewport.height());
        // One direction is enough, because the side that limits the fit depends on the proportions
        // of the viewport.
        QVERIFY(400 * scale >= 0.9 * viewport.width() || 300 * scale >= 0.9 * viewport.height());
    }
};

ZORAVI_TEST_MAIN(WorkspaceToolBarTest)
#include "tst_workspace_tool_bar.moc"
