/*
 * Drives the gallery's context menu against real files in a temporary folder and checks which
 * entries it offers, what it signals and what deleting does on disk. The exec() call blocks while
 * the menu is open, so a User object has to exist beforehand: its timer runs inside that call,
 * picks an entry and answers the message boxes that follow. What it saw on the way is compared
 * once exec() has returned. The cases share one folder that also holds the trash, so the deleting
 * cases use file names of their own.
 */
#include "gallery/folder_gallery_context_menu.h"
#include "gallery/file_actions.h"

#include "support/generated_tree.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace zoravi;

namespace {

// Plays the user: picks one entry of the next popup menu, then answers message boxes in turn.
class User : public QObject {
public:
    QString choice;                  // object name of the menu entry; empty: close the menu
    // Taken from the front, one for each message box. Once the list is empty, further boxes are
    // answered with Ok.
    QList<QMessageBox::StandardButton> answers;
    QStringList menuEntries;         // object names, with "-" for separators
    // Runs parallel to menuEntries, with separators counted, so index 3 means the fourth row of
    // the menu.
    QList<bool> enabled;
    // Title and text of each box joined by "|", in the order the boxes were met.
    QStringList boxTexts;
    bool menuShown = false;

    User()
    {
        // The timer repeats because the menu and the boxes appear one after the other. A tick
        // deals with one widget at most, and a tick that finds none does nothing.
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] { step(); });
        timer.start();
    }

private:
    void step()
    {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            menuShown = true;
            for (QAction* action : menu->actions()) {
                menuEntries.append(action->isSeparator() ? QStringLiteral("-") : action->objectName());
                enabled.append(action->isEnabled());
            }
            // An empty choice or a name the menu does not have gives null. The menu is then
            // closed, so that exec() returns and the test cannot hang.
            QAction* chosen = choice.isEmpty() ? nullptr : menu->findChild<QAction*>(choice);
            if (chosen) {
                // Return acts on the active entry, so the entry is made active first. This way the
                // choice passes through the menu's own key handling.
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                menu->close();
            }
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxTexts.append(box->windowTitle() + "|" + box->text());
            const auto answer = answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
            // A box that lacks the wanted button, for example Ok on a Yes/No box, is rejected
            // instead. Leaving it open would block the caller for good.
            box->button(answer) ? box->button(answer)->click() : box->reject();
        }
    }
    QTimer timer;
};

}  // namespace

class TestFolderGalleryContextMenu : public QObject {
    Q_OBJECT

private:
    // One instance serves the whole run, so files made by one case are still there in the next.
    QTemporaryDir dir;
    QWidget parent;
    QString path(const QString& name) const { return dir.path() + "/" + name; }

private slots:
    void initTestCase()
    {
        // The home trash lies below this folder, as data/Trash. Deletions thus stay out of the
        // real user's trash and can be checked on disk.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
        // A folder that is not created here, so that desktop entries installed on the machine do
        // not change the menu.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dir.path() + "/nothing"));
        QVERIFY(QDir().mkpath(dir.path() + "/data"));
    }

    void compareNeedsTwoToEightImages_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("can");
        QTest::newRow("one") << QStringList { "1.png" } << false;
        QTest::newRow("two") << QStringList { "1.png", "2.jpg" } << true;
        // Two and eight are both allowed; the rows "one" and "nine" lie just outside these limits.
        QTest::newRow("eight") << QStringList { "1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png", "8.tif" }
                               << true;
        QTest::newRow("nine") << QStringList { "1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png", "8.png",
                                               "9.png" }
                              << false;
        // The folder carries an image suffix, so the suffix alone must not make a path count as an
        // image.
        QTest::newRow("a folder") << QStringList { "1.png", "Folder.png" } << false;
        QTest::newRow("unsupported") << QStringList { "1.png", "notes.txt" } << false;
        // This name is left out of the tree made below, so the path looks like an image but does
        // not exist.
        QTest::newRow("missing") << QStringList { "1.png", "missing.png" } << false;
    }
    void compareNeedsTwoToEightImages()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, can);
        QVERIFY(test::makeTree(dir.path(), { "1.png", "2.jpg", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png",
                                             "8.png", "8.tif", "9.png", "notes.txt", "Folder.png/" }));
        QStringList paths;
        for (const QString& name : names)
            paths.append(path(name));
        QCOMPARE(canCompareImages(paths), can);
    }

    void entriesAndTheirOrder()
    {
        QVERIFY(test::makeTree(dir.path(), { "1.png", "2.png" }));
        FolderGalleryContextMenu menu(&parent);
        User user;
        // Four paths for two files: 1.png comes twice and gone.png does not exist. A missing path
        // makes canCompareImages() false, so the compare entry can be enabled only if the menu
        // drops it first. With no choice set, the user just closes the menu.
        menu.exec(QPoint(10, 10), { path("1.png"), path("2.png"), path("1.png"), path("gone.png") }, path("2.png"));
        QCOMPARE(user.menuEntries,
                 QStringList({ "galleryCopyFileAction", "galleryCutFileAction", "-",
                               "galleryCompareSelectedImagesAction", "-", "galleryOpenLocationAction",
                               "galleryRenameFileAction", "-",
                               "galleryDeleteFileAction" }));
        QVERIFY(user.enabled.at(3));  // the two existing images, each once
    }

    void nothingWhenTheClickedFileIsGone()
    {
        FolderGalleryContextMenu menu(&parent);
        User user;
        menu.exec(QPoint(10, 10), { path("1.png") }, path("gone.png"));
        // Three ticks of the user's timer, so a menu that opened late would still be noticed.
        QTest::qWait(30);
        QVERIFY(!user.menuShown);
    }

    void signalsForCompareAndRename()
    {
        QVERIFY(test::makeTree(dir.path(), { "1.png", "2.png", "Sub/" }));
        FolderGalleryContextMenu menu(&parent);
        QSignalSpy compare(&menu, &FolderGalleryContextMenu::compareFilesRequested);
        QSignalSpy rename(&menu, &FolderGalleryContextMenu::renameRequested);
        {
            // The user lives in a block of its own, because two users alive at once would both act
            // on the next menu.
            User user;
            user.choice = "galleryCompareSelectedImagesAction";
            // 2.png is passed twice but must arrive once, with the order of the selection kept.
            menu.exec(QPoint(10, 10), { path("1.png"), path("2.png"), path("2.png") }, path("1.png"));
        }
        QCOMPARE(compare.size(), 1);
        QCOMPARE(compare.at(0).at(0).toStringList(), QStringList({ path("1.png"), path("2.png") }));
        {
            User user;
            user.choice = "galleryRenameFileAction";
            // Two files are selected, yet renaming concerns the clicked one alone.
            menu.exec(QPoint(10, 10), { path("1.png"), path("2.png") }, path("2.png"));
        }
        QCOMPARE(rename.size(), 1);
        QCOMPARE(rename.at(0).at(0).toString(), path("2.png"));
        {
            User user;  // folders are renamed like files
            user.choice = "galleryRenameFileAction";
            menu.exec(QPoint(10, 10), { path("1.png"), path("Sub") }, path("Sub"));
            // Row 6 is the rename entry: copy, cut, separator, compare, separator, open location,
            // rename.
            QVERIFY(user.enabled.at(6));
        }
        QCOMPARE(rename.size(), 2);
        QCOMPARE(rename.at(1).at(0).toString(), path("Sub"));
    }

    // No desktop entry names Photoshop here (the data folders hold none): the menu does not offer it.
    void photoshopOnlyWhereItIsInstalled()
    {
        QVERIFY(test::makeTree(dir.path(), { "1.png" }));
        // The precondition of this case: if the lookup found a program, the missing entry below
        // would prove nothing.
        QVERIFY(findPhotoshop().isEmpty());
        FolderGalleryContextMenu menu(&parent);
        User user;
        menu.exec(QPoint(10, 10), { path("1.png") }, path("1.png"));
        QVERIFY(user.menuShown);
        QVERIFY(!user.menuEntries.contains(QStringLiteral("galleryOpenInPhotoshopAction")));
        QVERIFY(user.boxTexts.isEmpty());
    }

    void deleteAsksAndMovesToTheTrash()
    {
        QVERIFY(test::makeTree(dir.path(), { "d1.png", "d2.png", "d3.png" }));
        FolderGalleryContextMenu menu(&parent);
        QSignalSpy removed(&menu, &FolderGalleryContextMenu::filesRemoved);
        {
            User user;
            user.choice = "galleryDeleteFileAction";
            user.answers = { QMessageBox::No };
            // Several files are asked about by their number, here 3, while a single file further
            // down is asked about by its name.
            menu.exec(QPoint(10, 10), { path("d1.png"), path("d2.png"), path("d3.png") }, path("d3.png"));
            QCOMPARE(user.boxTexts, QStringList("确认删除|将选中的 3 个文件移到回收站吗？"));
        }
        // Answering No sends no signal and leaves the files in place.
        QCOMPARE(removed.size(), 0);
        QVERIFY(QFile::exists(path("d1.png")));
        {
            User user;
            user.choice = "galleryDeleteFileAction";
            user.answers = { QMessageBox::Yes };
            menu.exec(QPoint(10, 10), { path("d2.png") }, path("d2.png"));
            QCOMPARE(user.boxTexts, QStringList("确认删除|将“d2.png”移到回收站吗？"));
        }
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).toStringList(), QStringList(path("d2.png")));
        // The trash standard keeps the files themselves in the "files" folder below Trash.
        QVERIFY(QFile::exists(dir.path() + "/data/Trash/files/d2.png"));
    }

    void deleteThatPartlyFails()
    {
        // A second file system inside the shared folder. A plain file then takes the name its
        // per-user trash folder would need, so p2.png cannot be moved to the trash while p1.png
        // can.
        test::ScopedTmpfs mount(path("mounted"));
        // Mounting may not be permitted where the test runs; the case is then skipped with the
        // reason.
        if (!mount.isMounted())
            QSKIP(qPrintable(mount.error()));
        // That file system can get no trash of its own, and the home trash lies on another one.
        QVERIFY(test::writeFile(path("mounted/.Trash-") + QString::number(::getuid())));
        QVERIFY(test::makeTree(dir.path(), { "p1.png", "mounted/p2.png" }));
        FolderGalleryContextMenu menu(&parent);
        User user;
        QStringList removed;
        // Stays at -1 if the signal never comes, which differs from any real number of boxes.
        qsizetype boxesBeforeRemoval = -1;
        connect(&menu, &FolderGalleryContextMenu::filesRemoved, this, [&](const QStringList& files) {
            removed = files;
            // The count at the moment of the signal shows the order: 1 means the confirmation had
            // been seen but the warning had not.
            boxesBeforeRemoval = user.boxTexts.size();
        });
        user.choice = "galleryDeleteFileAction";
        user.answers = { QMessageBox::Yes, QMessageBox::Ok };
        menu.exec(QPoint(10, 10), { path("p1.png"), path("mounted/p2.png") }, path("p1.png"));
        QCOMPARE(removed, QStringList(path("p1.png")));
        QCOMPARE(boxesBeforeRemoval, 1);  // announced before the warning
        QCOMPARE(user.boxTexts.size(), 2);
        // The number counts the failed files, 1 of the 2 selected. The text after the line break
        // is left open.
        QVERIFY(user.boxTexts.at(1).startsWith("删除失败|1 个文件无法移到回收站，未删除。\n"));
        QVERIFY(QFile::exists(path("mounted/p2.png")));
        QVERIFY(!QFile::exists(path("p1.png")));
    }

    void deleteThatFailsReportsOnce()
    {
        QVERIFY(test::makeTree(dir.path(), { "f1.png", "blocker" }));
        // "blocker" is a plain file, so no folder can be created below it.
        test::ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/blocker/data"));  // no trash possible
        FolderGalleryContextMenu menu(&parent);
        QSignalSpy removed(&menu, &FolderGalleryContextMenu::filesRemoved);
        User user;
        user.choice = "galleryDeleteFileAction";
        user.answers = { QMessageBox::Yes, QMessageBox::Ok };
        menu.exec(QPoint(10, 10), { path("f1.png") }, path("f1.png"));
        // With nothing removed there is no signal at all, not one with an empty list.
        QCOMPARE(removed.size(), 0);
        QCOMPARE(user.boxTexts.size(), 2);
        QVERIFY(user.boxTexts.at(1).startsWith("删除失败|1 个文件无法移到回收站，未删除。\n"));
        QVERIFY(QFile::exists(path("f1.png")));
        // The file must not land in a "files" folder of the working directory either, where a
        // relative trash path would put it.
        QVERIFY(!QFile::exists(QDir::currentPath() + "/files/f1.png"));
    }
};

ZORAVI_TEST_MAIN(TestFolderGalleryContextMenu)
#include "tst_folder_gallery_context_menu.moc"
