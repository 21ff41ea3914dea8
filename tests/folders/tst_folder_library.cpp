/*
 * Puts the list of recent locations and saved folders through its paces from three sides: what the
 * library object reports, what reaches its ini file, and what its menu shows and does. A case
 * builds a library on the settings file in a temporary folder, changes it through its public
 * calls, and reads the file back with a separate QSettings. Saving runs apart from the call that
 * causes it, so the file is inspected after waitForLocationSaves or after the library is
 * destroyed. The temporary folder is shared by the test functions, while init removes the settings
 * file between them.
 */
#include "folders/folder_library.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

using namespace zoravi;

namespace {

// The two persisted arrays in file order, read without FolderLibrary's own loader so that a
// mistake shared by its load and save code cannot hide.
struct Stored {
    QList<RecentLocation> recent;
    QStringList folders;
};

Stored readFile(const QString& fileName)
{
    // A save may still be pending when a test asks for the file; without the wait the old content,
    // or no file, could be read.
    waitForLocationSaves();
    Stored stored;
    QSettings settings(fileName, QSettings::IniFormat);
    // beginReadArray returns the stored size, which is 0 for a missing file or array, so the
    // result is then simply empty.
    const int recent = settings.beginReadArray("folderLibrary/recent");
    for (int i = 0; i < recent; ++i) {
        settings.setArrayIndex(i);
        // QSettings numbers array entries from 1 in the file, so index 0 here reads
        // folderLibrary/recent/1/path. A missing isFolder key reads as false.
        stored.recent.append({ settings.value("path").toString(), settings.value("isFolder").toBool() });
    }
    settings.endArray();
    const int folders = settings.beginReadArray("folderLibrary/folders");
    for (int i = 0; i < folders; ++i) {
        settings.setArrayIndex(i);
        stored.folders.append(settings.value("path").toString());
    }
    settings.endArray();
    return stored;
}

// Drops the isFolder flag but keeps the order, because newest-first order is part of what the
// callers compare.
QStringList paths(const QList<RecentLocation>& recent)
{
    QStringList out;
    for (const RecentLocation& entry : recent)
        out.append(entry.path);
    return out;
}

// Returns the button with this object name from each location row, in menu order. Separators and
// plain actions are skipped, so the index counts rows: recent entries first, then saved folders.
// The pointers belong to the current rows and must be fetched again after the menu has been
// refilled.
QList<QToolButton*> buttons(QMenu* menu, const char* name)
{
    QList<QToolButton*> found;
    for (QAction* action : menu->actions()) {
        if (auto* widgetAction = qobject_cast<QWidgetAction*>(action))
            found.append(widgetAction->defaultWidget()->findChild<QToolButton*>(name));
    }
    return found;
}

}  // namespace

// The class with Q_OBJECT is defined in a source file, which is why the generated .moc file is
// included at the very end.
class TestFolderLibrary : public QObject {
    Q_OBJECT

private:
    // Qt Test runs the functions on one object, so files made by one function are still there for
    // the next. Names that must be absent, such as "missing", may not be created elsewhere.
    QTemporaryDir dir;
    QString settingsFile() const { return dir.path() + "/library.ini"; }

private slots:
    void init()
    {
        // The wait comes before the removal: a save left over from the previous function could
        // otherwise recreate the file just after it was deleted.
        waitForLocationSaves();
        QFile::remove(settingsFile());
    }

    // Files and folders share one list of two places. Adding A, B, C leaves C, B; adding f1, f2,
    // f3 then pushes both folders out and leaves f3, f2.
    void recentKeepsTheTwoNewest()
    {
        QVERIFY(test::makeTree(dir.path(), { "A/", "B/", "C/", "f1.png", "f2.png", "f3.png" }));
        // Without a button, a window or an open callback the library works as a plain store, which
        // is enough for the cases that do not touch the menu.
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        library.addRecentFolder(dir.path() + "/A");
        library.addRecentFolder(dir.path() + "/B");
        library.addRecentFolder(dir.path() + "/C");
        QCOMPARE(paths(library.recentLocations()), QStringList({ dir.path() + "/C", dir.path() + "/B" }));
        const Stored stored = readFile(settingsFile());
        // The file has to hold the shortened list as well, not just the object in memory.
        QCOMPARE(paths(stored.recent), QStringList({ dir.path() + "/C", dir.path() + "/B" }));
        QVERIFY(stored.recent.at(0).isFolder);

        // Three files chosen at once arrive in the dialog's order: the last two stay, the last one first.
        for (const char* name : { "f1.png", "f2.png", "f3.png" })
            library.addRecentFile(dir.path() + "/" + name);
        QCOMPARE(paths(library.recentLocations()), QStringList({ dir.path() + "/f3.png", dir.path() + "/f2.png" }));
        QVERIFY(!library.recentLocations().at(0).isFolder);
    }

    // Paths are cleaned before they are compared: the three spellings below all become
    // /zoravi/Data and leave one entry. None of these folders has to exist, since adding a recent
    // location does not look at the disk.
    void oneLocationInManyWrittenForms()
    {
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        library.addRecentFolder("/zoravi/Data/");
        library.addRecentFolder("/zoravi//Data");
        library.addRecentFolder("/zoravi/x/../Data/.");
        QCOMPARE(paths(library.recentLocations()), QStringList("/zoravi/Data"));
        // Letter case names another folder on this system.
        library.addRecentFolder("/zoravi/data");
        QCOMPARE(paths(library.recentLocations()), QStringList({ "/zoravi/data", "/zoravi/Data" }));
        // Blank and null paths are ignored, so the two entries from above remain.
        library.addRecent("   ", true);
        library.addRecent(QString(), false);
        QCOMPARE(library.recentLocations().size(), 2);

        // The working folder belongs to the whole process, so it is put back before the check,
        // which returns early on failure. Reading the list after the change back also shows that
        // the path was made absolute when it was added.
        const QString saved = QDir::currentPath();
        QDir::setCurrent(dir.path());
        library.addRecentFile("relative.png");
        QDir::setCurrent(saved);
        QCOMPARE(library.recentLocations().first().path, dir.path() + "/relative.png");
    }

    void repeatingTheNewestWritesNothing()
    {
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        library.addRecentFolder("/zoravi/Same");
        // Called for its wait alone: the first save must be on disk before the file is removed, or
        // it would appear later and look like a second save.
        readFile(settingsFile());
        // With the file gone, its absence further down proves that no save took place, since a
        // save would create it again.
        QVERIFY(QFile::remove(settingsFile()));
        library.addRecentFolder("/zoravi/Same/");
        waitForLocationSaves();
        QVERIFY(!QFile::exists(settingsFile()));

        // The other kind replaces the entry at the front.
        library.addRecentFile("/zoravi/Same");
        // Path and kind together decide whether anything changed, but the path alone identifies
        // the entry, so there is still one row.
        QCOMPARE(library.recentLocations().size(), 1);
        QVERIFY(!library.recentLocations().first().isFolder);
        QVERIFY(!readFile(settingsFile()).recent.first().isFolder);
    }

    // Loading filters like adding does. Of the six recent entries the blank one and the one with a
    // NUL are dropped, One is kept, "/zoravi/One/" is a repeat, Two takes the second place, and
    // Three no longer fits.
    void loadSkipsBlanksRepeatsNulsAndRelativePaths()
    {
        // A NUL ends the path the file system sees. The program stores absolute paths only; a relative one would be
        // resolved against the working folder, or as a Qt resource after a leading ':'.
        const QString nul(QChar(u'\0'));
        {
            // The inner scope matters: the QSettings destructor writes the file, and that has to
            // happen before the library below loads it.
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.beginWriteArray("folderLibrary/recent", 6);
            const QStringList written { "  ", "/zoravi/Zero" + nul + "/etc", "/zoravi/One", "/zoravi/One/",
                                        "/zoravi/Two", "/zoravi/Three" };
            for (int i = 0; i < written.size(); ++i) {
                settings.setArrayIndex(i);
                settings.setValue("path", written.at(i));
                // The flag is set for one spelling only. One must stay a folder although its
                // repeat has no flag, and Two shows that a missing flag loads as a file.
                if (written.at(i) == "/zoravi/One")
                    settings.setValue("isFolder", true);
            }
            settings.endArray();
            settings.beginWriteArray("folderLibrary/folders", 6);
            // Just the first entry survives: the others hold a NUL, are empty, are relative,
            // repeat F with a trailing slash, or start with ':'.
            const QStringList folders { "/zoravi/F", "/zoravi/G" + nul, "", "relative/x", "/zoravi/F/",
                                        ":x/../zoravi/H" };
            for (int i = 0; i < folders.size(); ++i) {
                settings.setArrayIndex(i);
                settings.setValue("path", folders.at(i));
            }
            settings.endArray();
        }
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        QCOMPARE(paths(library.recentLocations()), QStringList({ "/zoravi/One", "/zoravi/Two" }));
        QVERIFY(library.recentLocations().at(0).isFolder);
        QVERIFY(!library.recentLocations().at(1).isFolder);
        QCOMPARE(library.savedFolders(), QStringList("/zoravi/F"));
    }

    void loadReadsTheEntriesThereAreWhateverTheStatedSize()
    {
        // Stepping through two billion missing entries would not finish.
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The keys have gaps: recent has no entry 1, and folders jumps from 1 to 7. Entries are
        // taken in number order from the keys that exist, while "07" is not accepted as an index,
        // so C is left out.
        file.write("[folderLibrary]\nrecent\\size=2147483647\nrecent\\2\\path=/zoravi/R\n"
                   "folders\\size=2147483647\nfolders\\1\\path=/zoravi/A\nfolders\\7\\path=/zoravi/B\n"
                   "folders\\07\\path=/zoravi/C\n");
        // Closing flushes the buffered text, which must be in the file before the library reads
        // it.
        file.close();
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        QCOMPARE(paths(library.recentLocations()), QStringList("/zoravi/R"));
        QCOMPARE(library.savedFolders(), QStringList({ "/zoravi/A", "/zoravi/B" }));
    }

    // Unlike recent locations, saved folders must exist when they are added. The newest goes
    // first, and the return value says whether the folder is in the list afterwards, so adding S1
    // again returns true without moving it.
    void savedFolders()
    {
        QVERIFY(test::makeTree(dir.path(), { "S1/", "S2/", "file.png" }));
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        QVERIFY(library.addSavedFolder(dir.path() + "/S1"));
        QVERIFY(library.addSavedFolder(dir.path() + "/S2/"));
        QCOMPARE(library.savedFolders(), QStringList({ dir.path() + "/S2", dir.path() + "/S1" }));
        readFile(settingsFile());
        QVERIFY(QFile::remove(settingsFile()));
        QVERIFY(library.addSavedFolder(dir.path() + "/S1"));  // already saved: keeps its place, nothing written
        waitForLocationSaves();
        QVERIFY(!QFile::exists(settingsFile()));
        QVERIFY(!library.addSavedFolder(dir.path() + "/file.png"));
        QVERIFY(!library.addSavedFolder(dir.path() + "/missing"));
        QCOMPARE(library.savedFolders().size(), 2);

        // Removal cleans its argument too, so "S2/." finds S2. The second call returns false
        // because nothing is left to remove.
        QVERIFY(library.removeSavedFolder(dir.path() + "/S2/."));
        QVERIFY(!library.removeSavedFolder(dir.path() + "/S2"));
        QCOMPARE(readFile(settingsFile()).folders, QStringList(dir.path() + "/S1"));

        library.addRecentFile(dir.path() + "/file.png");
        QVERIFY(library.removeRecent(dir.path() + "//file.png"));
        QVERIFY(!library.removeRecent(dir.path() + "/file.png"));
        const Stored stored = readFile(settingsFile());
        QVERIFY(stored.recent.isEmpty());
        // A removed entry does not linger in the file beyond the array's size.
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw bytes are searched because readFile stops at the stated size: a leftover
        // recent/1/path under a size of 0 would go unnoticed there.
        QVERIFY(!file.readAll().contains("file.png"));
    }

    // Twenty changes follow each other without a wait, so saves may overlap or be merged. Whatever
    // happens in between, the last state, change-19 and change-18, has to win.
    void manyChangesEndWithTheNewestLists()
    {
        FolderLibrary library(nullptr, nullptr, {}, settingsFile());
        for (int i = 0; i < 20; ++i)
            library.addRecentFolder(QStringLiteral("/zoravi/change-%1").arg(i));
        // A library made now starts from the newest state, pending or written.
        FolderLibrary second(nullptr, nullptr, {}, settingsFile());
        // No wait comes before this check, so the second library may not rely on the file alone,
        // which could still hold an earlier state.
        QCOMPARE(paths(second.recentLocations()), QStringList({ "/zoravi/change-19", "/zoravi/change-18" }));
        QCOMPARE(paths(readFile(settingsFile()).recent), QStringList({ "/zoravi/change-19", "/zoravi/change-18" }));
    }

    void destructionWaitsForTheWrite()
    {
        {
            FolderLibrary library(nullptr, nullptr, {}, settingsFile());
            library.addRecentFolder("/zoravi/last");
        }
        // There is deliberately no waitForLocationSaves here: leaving the scope above must by
        // itself guarantee a finished write.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value("folderLibrary/recent/1/path").toString(), QStringLiteral("/zoravi/last"));
    }

    void unwritableFileOnlyWarns()
    {
        QVERIFY(test::writeFile(dir.path() + "/plain-file"));
        const QString unwritable = dir.path() + "/plain-file/library.ini";  // a file where a folder should be
        FolderLibrary library(nullptr, nullptr, {}, unwritable);
        // The expected message is registered before the save that causes it. Qt Test also fails
        // the function if the message does not come, so the warning is required, not merely
        // tolerated.
        QTest::ignoreMessage(QtWarningMsg, "Unable to save recent locations and favorites");
        library.addRecentFolder("/zoravi/kept");
        waitForLocationSaves();
        // A failed save does not cost the entry in memory.
        QCOMPARE(paths(library.recentLocations()), QStringList("/zoravi/kept"));
    }

    void environmentNamesTheFile()
    {
        test::ScopedEnv env("ZORAVI_FOLDER_LIBRARY_SETTINGS", settingsFile().toLocal8Bit());
        // Leaving out the fourth argument makes the library take its file name from the
        // environment variable.
        FolderLibrary library(nullptr, nullptr, {});
        QCOMPARE(library.settingsFileName(), settingsFile());
    }

    // With nothing recorded there are four actions: a titled separator as heading, a disabled
    // placeholder, a second separator and the save command. There is no heading for saved paths.
    void emptyMenu()
    {
        QMainWindow window;
        // The order of the locals matters for destruction: the library goes first, then the
        // button, then the window. The button leaves its parent in time, so the window does not
        // delete an object on the stack.
        QPushButton button("最近", &window);
        FolderLibrary library(&button, &window, {}, settingsFile());
        QMenu* menu = library.locationsMenu();
        QCOMPARE(menu->objectName(), QStringLiteral("recentLocationsMenu"));
        QCOMPARE(menu->parent(), &button);
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 4);
        QVERIFY(actions.at(0)->isSeparator());
        QCOMPARE(actions.at(0)->text(), QStringLiteral("最近打开"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("暂无最近记录"));
        QVERIFY(!actions.at(1)->isEnabled());
        QVERIFY(actions.at(2)->isSeparator());
        QCOMPARE(actions.at(3)->text(), QStringLiteral("保存文件夹路径..."));
    }

    // The rows below are, by index: 0 the long folder, 1 becomes-folder.png, 2 Kept, 3 Saved. Both
    // groups list the newest first, which is the reverse of the order in which they are added
    // here.
    void menuRowsOpenAndRemove()
    {
        QVERIFY(test::makeTree(dir.path(), { "Kept/", "becomes-folder.png", "Saved/" }));
        // 120 letters fit into one file name but not into a menu row, which forces the shortened
        // text. The trailing slash is why the tooltip is compared with the cleaned path.
        const QString longName = dir.path() + "/" + QString(120, QChar('n')) + "/";
        QVERIFY(QDir().mkpath(longName));
        QMainWindow window;
        QPushButton button("最近", &window);
        QString openedPath;
        bool openedAsFolder = false;
        FolderLibrary library(&button, &window, [&](const QString& path, bool isDirectory) {
            openedPath = path;
            openedAsFolder = isDirectory;
        }, settingsFile());
        library.addRecentFile(dir.path() + "/becomes-folder.png");
        library.addRecentFolder(longName);
        QVERIFY(library.addSavedFolder(dir.path() + "/Saved"));
        QVERIFY(library.addSavedFolder(dir.path() + "/Kept"));
        // The disk changes after the entries were recorded and before the menu opens, so the rows
        // have to reflect the present state of the disk, not the recorded one.
        QVERIFY(QDir(dir.path() + "/Saved").removeRecursively());
        QVERIFY(QFile::remove(dir.path() + "/becomes-folder.png"));
        QVERIFY(QDir().mkpath(dir.path() + "/becomes-folder.png"));

        button.click();
        QMenu* menu = library.locationsMenu();
        QTRY_VERIFY(menu->isVisible());
        QStringList sections;
        for (QAction* action : menu->actions()) {
            // Separators with text are section headings; the one without text merely divides.
            if (action->isSeparator() && !action->text().isEmpty())
                sections.append(action->text());
        }
        QCOMPARE(sections, QStringList({ "最近打开", "保存的路径" }));
        const QList<QToolButton*> opens = buttons(menu, "recentLocationOpen");
        const QList<QToolButton*> removes = buttons(menu, "recentLocationRemove");
        QCOMPARE(opens.size(), 4);
        QVERIFY(opens.at(0)->text().startsWith("1. "));
        QVERIFY(opens.at(0)->text().contains(QChar(0x2026)));  // the long path is cut in the middle
        QCOMPARE(opens.at(0)->toolTip(), QDir::cleanPath(longName));
        QVERIFY(opens.at(1)->text().startsWith("2. "));
        QVERIFY(opens.at(2)->text().startsWith("保存："));
        QVERIFY(opens.at(3)->text().startsWith("保存："));
        QVERIFY(opens.at(2)->toolTip().endsWith("/Kept"));
        QVERIFY(!opens.at(3)->isEnabled());  // Saved was deleted
        // A row whose folder is gone can still be removed, or the user could not get rid of it.
        QVERIFY(removes.at(3)->isEnabled());
        QCOMPARE(removes.at(0)->toolTip(), QStringLiteral("从最近记录中删除"));
        QCOMPARE(removes.at(3)->toolTip(), QStringLiteral("删除已保存路径"));
        QCOMPARE(removes.at(0)->accessibleName(), QStringLiteral("删除路径"));
        QCOMPARE(removes.at(0)->size(), QSize(26, 26));

        // Recorded as a file, now a folder: opened as a folder.
        opens.at(1)->click();
        QVERIFY(!menu->isVisible());
        QCOMPARE(openedPath, dir.path() + "/becomes-folder.png");
        QVERIFY(openedAsFolder);

        button.click();
        QTRY_VERIFY(menu->isVisible());
        // The buttons are looked up again because reopening may have replaced the rows used above.
        // Row 3 is still Saved.
        buttons(menu, "recentLocationRemove").at(3)->click();
        QVERIFY(!menu->isVisible());
        QCOMPARE(library.savedFolders(), QStringList(dir.path() + "/Kept"));
        // The rows may be refilled later from the event loop, so the count is awaited: four rows
        // less the removed one make three.
        QTRY_COMPARE(buttons(menu, "recentLocationOpen").size(), 3);
    }

    void buttonTogglesAndPressOnItCloses()
    {
        QMainWindow window;
        // setCentralWidget hands the button to the window, which deletes it; it must therefore
        // live on the heap.
        auto* button = new QPushButton("最近", &window);
        window.setCentralWidget(button);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        FolderLibrary library(button, &window, {}, settingsFile());
        QMenu* menu = library.locationsMenu();
        button->click();
        QTRY_VERIFY(menu->isVisible());
        button->click();
        QVERIFY(!menu->isVisible());

        button->click();
        QTRY_VERIFY(menu->isVisible());
        const QPoint global = button->mapToGlobal(button->rect().center());
        // An open popup receives mouse presses first, even those over the button. The event is
        // built as the menu would see it: the button's centre in the menu's own coordinates, plus
        // the global position.
        QMouseEvent press(QEvent::MouseButtonPress, menu->mapFromGlobal(global), global, Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        // Returning true means the filter has consumed the press.
        QVERIFY(library.eventFilter(menu, &press));
        QVERIFY(!menu->isVisible());
        // This attribute stops Qt from sending the press that closed a popup on to the widget
        // under the mouse. Replayed to the button, it would become a click that opens the menu
        // again.
        QVERIFY(menu->testAttribute(Qt::WA_NoMouseReplay));
        button->click();
        QTRY_VERIFY(menu->isVisible());
        // Opening the menu clears the attribute, so it affects one closing press and does not
        // stick to later ones.
        QVERIFY(!menu->testAttribute(Qt::WA_NoMouseReplay));
        menu->hide();
    }

    void goneLocationWarns()
    {
        QMainWindow window;
        bool called = false;
        FolderLibrary library(nullptr, &window, [&](const QString&, bool) { called = true; }, settingsFile());
        QString title;
        QString text;
        // openLocation shows a modal box and does not return until it is closed. The timer is
        // therefore queued first; it fires inside the box's own event loop, copies the texts while
        // the box exists, and closes it.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        library.openLocation(dir.path() + "/nothing-here");
        // A location that is gone must not reach the open callback.
        QVERIFY(!called);
        QCOMPARE(title, QStringLiteral("位置不存在"));
        QCOMPARE(text, QStringLiteral("该文件或文件夹已不存在。"));
    }
};

ZORAVI_TEST_MAIN(TestFolderLibrary)
#include "tst_folder_library.moc"
