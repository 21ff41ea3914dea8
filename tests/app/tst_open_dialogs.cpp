// The two open dialogs, driven through their child widgets as a user would: files or the shown folder, folders
// chosen with files, typed names, the computer view, cancelling through the owner, the send-mode labels, one accept
// button once shown and restyled, and a list that offers no way to rename, delete or create anything.
#include "app/open_selection_dialog.h"
#include "app/startup.h"
#include "app/system_open_dialog.h"
#include "file_dialog_steps.h"
#include "support/modal_user.h"
#include "support/temp_tree.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "ui_theme/file_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace zoravi;
using test::listedNames;
using test::listView;
using test::viewIndex;
using test::ModalUser;
using test::selectEntries;

namespace {

// A handler for the modal file dialog; when a check inside fails, the dialog is closed so the test ends.
ModalUser::Handler onDialog(std::function<void(QFileDialog*)> steps)
{
    return [steps](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        const auto closeOnFailure = qScopeGuard([dialog] {
            if (QTest::currentTestFailed())
                dialog->reject();
        });
        steps(dialog);
    };
}

QString nameBox(QFileDialog* dialog)
{
    return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
}

// Types into the name box, which has the focus then, as it has for a user typing.
void setNameBox(QFileDialog* dialog, const QString& text)
{
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QApplication::setActiveWindow(dialog);
    edit->setFocus();
    edit->setText(text);
}

// The colour of an entry's text in a menu's picture: the pixel of its row farthest from the row's background.
QColor textColour(const QImage& menu, const QRect& row)
{
    const QColor background = menu.pixelColor(row.left() + 2, row.center().y());
    QColor ink = background;
    int farthest = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            const QColor c = menu.pixelColor(x, y);
            const int distance = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                + std::abs(c.blue() - background.blue());
            if (distance > farthest) {
                farthest = distance;
                ink = c;
            }
        }
    }
    return ink;
}

QPushButton* okButton(QFileDialog* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

class OpenDialogsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir root;

private slots:
    void initTestCase()
    {
        // Qt's own texts in Chinese, as the program has them.
        prepareInterfaceLanguage();
        QVERIFY(test::makeTree(root.path(), { "a.png", "A.png", "b.TIF", "notes.txt", "sub/", "sub/inner.tif" }));
    }

    // The OK button of the system dialog: the shown folder with an empty name box, else the named files only.
    void systemDialogFolderOrFiles()
    {
        QWidget owner;
        ModalUser user;
        QString shownFolderName;
        user.then(onDialog([&](QFileDialog* dialog) {
            // A typed folder name is the dialog's own business: it goes into that folder and stays open.
            setNameBox(dialog, QStringLiteral("sub"));
            okButton(dialog, "systemOpenAccept")->click();
            QVERIFY(dialog->isVisible());
            QCOMPARE(dialog->directory().absolutePath(), root.filePath("sub"));
            shownFolderName = nameBox(dialog);
            okButton(dialog, "systemOpenAccept")->click();
        }));
        const OpenSelection folder = SystemOpenDialog::getSelection(&owner, root.path());
        QCOMPARE(shownFolderName, QString());
        QCOMPARE(folder.files, QStringList());
        QCOMPARE(folder.folder, root.filePath("sub"));

        user.then(onDialog([&](QFileDialog* dialog) {
            QTRY_VERIFY(listedNames(dialog).contains(QStringLiteral("sub")));
            // Two names that differ only in letter case are two files here; a folder chosen with them is dropped.
            selectEntries(dialog, { root.filePath("A.png"), root.filePath("sub"), root.filePath("a.png") });
            QVERIFY(!nameBox(dialog).isEmpty());
            okButton(dialog, "systemOpenAccept")->click();
        }));
        const OpenSelection files = SystemOpenDialog::getSelection(&owner, root.path());
        QCOMPARE(files.folder, QString());
        QCOMPARE(files.files, (QStringList { root.filePath("A.png"), root.filePath("a.png") }));
        QCOMPARE(user.pendingHandlers(), 0);
    }

    void systemDialogTypedNames()
    {
        QWidget owner;
        ModalUser user;
        // The same file named twice comes back once.
        user.then(onDialog([&](QFileDialog* dialog) {
            setNameBox(dialog, QStringLiteral("\"b.TIF\" \"./b.TIF\""));
            okButton(dialog, "systemOpenAccept")->click();
        }));
        QCOMPARE(SystemOpenDialog::getSelection(&owner, root.path()).files, QStringList { root.filePath("b.TIF") });

        // Enter in the name box is the OK button.
        user.then(onDialog([&](QFileDialog* dialog) {
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            edit->setText(QStringLiteral("notes.txt"));
            QTest::keyClick(edit, Qt::Key_Return);
        }));
        QCOMPARE(SystemOpenDialog::getSelection(&owner, root.path()).files, QStringList { root.filePath("notes.txt") });
    }

    // The computer view is no folder: OK does not close the dialog.
    void systemDialogComputerViewIsNoFolder()
    {
        ModalUser user;
        bool stayedOpen = false;
        user.then(onDialog([&](QFileDialog* dialog) {
            dialog->setDirectoryUrl(QUrl(QStringLiteral("file:")));
            okButton(dialog, "systemOpenAccept")->click();
            stayedOpen = dialog->isVisible() && dialog->result() != QDialog::Accepted;
            dialog->reject();
        }));
        QVERIFY(SystemOpenDialog::getSelection(nullptr, root.path()).isEmpty());
        QVERIFY(stayedOpen);
    }

    // Hiding or closing the owner cancels a dialog that is up, even after something was named.
    void systemDialogCancelledByOwner_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("hide") << false;
        QTest::newRow("close") << true;
    }

    void systemDialogCancelledByOwner()
    {
        QFETCH(bool, close);
        QWidget owner;
        owner.show();
        ModalUser user;
        user.then([&](QWidget* modal) {
            setNameBox(qobject_cast<QFileDialog*>(modal), QStringLiteral("a.png"));
            if (close)
                owner.close();
            else
                owner.hide();
        });
        QVERIFY(SystemOpenDialog::getSelection(&owner, root.path()).isEmpty());
        QVERIFY(!QApplication::activeModalWidget());
    }

    void systemDialogModes()
    {
        QWidget owner;
        SystemOpenDialog normal(&owner, root.filePath("missing"), false);
        QCOMPARE(normal.objectName(), QStringLiteral("systemOpenSelectionDialog"));
        QFileDialog* dialog = normal.dialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("打开文件或文件夹"));
        QCOMPARE(okButton(dialog, "systemOpenAccept")->text(), QStringLiteral("打开"));
        QVERIFY(dialog->nameFilters().first().contains(QStringLiteral("*.jch")));
        QCOMPARE(dialog->nameFilters().last(), QStringLiteral("所有文件 (*)"));
        QVERIFY(dialog->directory().absolutePath() != root.filePath("missing"));
        // The image type matches suffixes in any letter case, as the user's files have them.
        normal.setFolder(root.path());
        QTRY_COMPARE(listedNames(dialog), (QStringList { "A.png", "a.png", "b.TIF", "sub" }));

        SystemOpenDialog send(&owner, QString(), true);
        QCOMPARE(send.dialog()->windowTitle(), QStringLiteral("添加文件或文件夹，确定后立即发送"));
        QCOMPARE(okButton(send.dialog(), "systemOpenAccept")->text(), QStringLiteral("添加并发送"));
        QCOMPARE(send.dialog()->nameFilters(), QStringList { QStringLiteral("所有文件 (*)") });
    }

    // One accept button and Cancel, once the dialogs are up and after a restyle lays their buttons out again (a
    // theme switch does), at the widget dialog's size.
    void oneAcceptButton()
    {
        SystemOpenDialog system(nullptr, root.path(), false);
        OpenSelectionDialog selection(nullptr, root.path());
        for (QFileDialog* dialog : { system.dialog(), static_cast<QFileDialog*>(&selection) }) {
            QCOMPARE(dialog->size(), QSize(840, 560));
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog, zoravi::test::HangGuardMs));
            const auto shownButtons = [dialog] {
                QStringList texts;
                for (const QPushButton* button : dialog->findChildren<QPushButton*>()) {
                    if (button->isVisible())
                        texts.append(button->text());
                }
                texts.sort();
                return texts;
            };
            QCOMPARE(shownButtons(), (QStringList { QStringLiteral("取消"), QStringLiteral("打开") }));
            dialog->setStyleSheet(dialog->styleSheet() + QStringLiteral(" QPushButton { padding:5px; }"));
            QCoreApplication::processEvents();
            QCOMPARE(shownButtons(), (QStringList { QStringLiteral("取消"), QStringLiteral("打开") }));
            dialog->hide();
        }
    }

    // The list's context menu offers no enabled rename, delete or new folder, and neither the delete action nor
    // the Delete key removes the file.
    void dialogsChangeNoFile()
    {
        const QString victim = root.filePath("a.png");
        const auto tryToChange = [&](QFileDialog* dialog) {
            QTRY_VERIFY(listedNames(dialog).contains(QStringLiteral("a.png")));
            QListView* view = listView(dialog);
            const QModelIndex index = viewIndex(dialog, victim);
            QTRY_VERIFY(view->visualRect(index).isValid());
            view->setCurrentIndex(index);
            // The dialog runs its menu in a loop of its own: it is read and closed from inside that loop.
            QStringList offered;
            QStringList enabled;
            QColor enabledInk;
            QColor disabledInk;
            QTimer poll;
            poll.setInterval(10);
            connect(&poll, &QTimer::timeout, this, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                poll.stop();
                const QImage picture = menu->grab().toImage();
                for (QAction* action : menu->actions()) {
                    offered.append(action->objectName());
                    if (action->isEnabled() && action->isVisible())
                        enabled.append(action->objectName());
                    const QRect row = menu->actionGeometry(action);
                    if (action->objectName() == QLatin1String("qt_show_hidden_action"))
                        enabledInk = textColour(picture, row);
                    else if (action->objectName() == QLatin1String("qt_rename_action"))
                        disabledInk = textColour(picture, row);
                }
                menu->close();
            });
            poll.start();
            emit view->customContextMenuRequested(view->visualRect(index).center());
            QVERIFY(offered.contains(QStringLiteral("qt_show_hidden_action")));
            for (const char* name : { "qt_rename_action", "qt_delete_action", "qt_new_folder_action" })
                QVERIFY2(!enabled.contains(QLatin1String(name)), name);
            // And what is disabled looks so: its text is not in the colour of an entry that can be chosen.
            QVERIFY(enabledInk.isValid() && disabledInk.isValid());
            QVERIFY2(enabledInk != disabledInk, qPrintable(enabledInk.name() + " " + disabledInk.name()));
            if (auto* remove = dialog->findChild<QAction*>(QStringLiteral("qt_delete_action")))
                remove->trigger();
            QTest::keyClick(view, Qt::Key_Delete);
            QVERIFY(!QApplication::activeModalWidget() || QApplication::activeModalWidget() == dialog);
        };

        QWidget owner;
        ModalUser user;
        user.then(onDialog([&](QFileDialog* dialog) {
            tryToChange(dialog);
            dialog->reject();
        }));
        QVERIFY(SystemOpenDialog::getSelection(&owner, root.path()).isEmpty());
        QCOMPARE(user.pendingHandlers(), 0);
        QVERIFY(QFileInfo::exists(victim));

        OpenSelectionDialog selection(nullptr, root.path());
        selection.show();
        tryToChange(&selection);
        QVERIFY(QFileInfo::exists(victim));
    }

    // The detail columns are Chinese whatever the process's locale ("C" here): no "Folder", "PNG image" or
    // English month names.
    void chineseColumns()
    {
        QWidget owner;
        ModalUser user;
        QStringList shown;
        user.then(onDialog([&](QFileDialog* dialog) {
            QTRY_VERIFY(listedNames(dialog).contains(QStringLiteral("a.png")));
            QAbstractItemModel* model = test::listView(dialog)->model();
            for (int column = 1; column <= 3; ++column)
                shown << model->headerData(column, Qt::Horizontal).toString();
            for (const char* name : { "a.png", "sub", "b.TIF" }) {
                const QModelIndex entry = viewIndex(dialog, root.filePath(QLatin1String(name)));
                for (int column = 1; column <= 3; ++column)
                    shown << entry.siblingAtColumn(column).data().toString();
            }
            dialog->reject();
        }));
        QVERIFY(SystemOpenDialog::getSelection(&owner, root.path()).isEmpty());
        QCOMPARE(shown.size(), 12);
        const QString date = QLocale(QLocale::Chinese, QLocale::China)
                                 .toString(QFileInfo(root.filePath("a.png")).lastModified(), "yyyy/M/d HH:mm");
        QCOMPARE(shown.mid(0, 3), (QStringList { "体积", "类型", "修改日期" }));
        QCOMPARE(shown.mid(4, 2), (QStringList { "PNG 文件", date }));
        QCOMPARE(shown.mid(7, 1), QStringList { "文件夹" });
        QCOMPARE(shown.at(10), QStringLiteral("TIF 文件"));
        for (const QString& text : std::as_const(shown))
            QVERIFY2(!text.contains(QRegularExpression("[A-Za-z]{3}")) || text.endsWith(QStringLiteral(" 文件")),
                     qPrintable(text));
    }

    // Without a folder of its own a dialog starts in the folder last used, or in the user's pictures folder when
    // that is gone; never in the process's working directory.
    void startFolder()
    {
        QTemporaryDir config;
        const QString pictures = root.filePath("sub");
        QVERIFY(test::writeFile(config.filePath("user-dirs.dirs"),
                                "XDG_PICTURES_DIR=\"" + QFile::encodeName(pictures) + "\"\n"));
        test::ScopedEnv configHome("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        QTemporaryDir elsewhere;
        const QString working = QDir::currentPath();
        QDir::setCurrent(elsewhere.path());
        const auto back = qScopeGuard([working] { QDir::setCurrent(working); });
        const QString used = root.filePath("used");
        QVERIFY(test::writeFile(used + "/x.png"));

        QWidget owner;
        ModalUser user;
        QStringList started;
        const auto look = [&] {
            user.then(onDialog([&](QFileDialog* dialog) {
                started << dialog->directory().absolutePath();
                dialog->reject();
            }));
        };
        user.then(onDialog([&](QFileDialog* dialog) {
            started << dialog->directory().absolutePath();
            ModalUser::typeAndAccept(dialog, QStringLiteral("x.png"));
        }));
        QCOMPARE(ui_theme::openFileName(&owner, QStringLiteral("选择"), QStringLiteral("所有文件 (*)"), used),
                 used + "/x.png");
        look();
        QVERIFY(SystemOpenDialog::getSelection(&owner, QString()).isEmpty());
        QVERIFY(QDir(used).removeRecursively());
        look();
        QVERIFY(SystemOpenDialog::getSelection(&owner, QString()).isEmpty());
        OpenSelectionDialog selection(nullptr, QString());
        started << selection.directory().absolutePath();
        QCOMPARE(started, (QStringList { used, used, pictures, pictures }));
    }

    // The widget dialog: its own OK button returns the shown or selected folder instead of entering it.
    void selectionDialogFolders()
    {
        OpenSelectionDialog dialog(nullptr, root.path());
        QPushButton* open = okButton(&dialog, "openSelectionAccept");
        QVERIFY(open->isDefault());
        dialog.show();

        open->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selection().folder, root.path());
        QVERIFY(dialog.selection().files.isEmpty());

        dialog.show();
        QTRY_VERIFY(listedNames(&dialog).contains(QStringLiteral("sub")));
        selectEntries(&dialog, { root.filePath("sub") });
        open->click();
        QCOMPARE(dialog.selection().folder, root.filePath("sub"));
        QCOMPARE(dialog.directory().absolutePath(), root.path());  // returned, not entered

        dialog.show();
        selectEntries(&dialog, { root.filePath("sub"), root.filePath("a.png"), root.filePath("A.png") });
        open->click();
        QCOMPARE(dialog.selection().files, (QStringList { root.filePath("a.png"), root.filePath("A.png") }));
        QVERIFY(dialog.selection().folder.isEmpty());
    }

    void selectionDialogRefusals()
    {
        OpenSelectionDialog dialog(nullptr, root.path());
        auto* hint = dialog.findChild<QLabel*>(QStringLiteral("openSelectionHint"));
        QCOMPARE(hint->text(), QStringLiteral("选择文件可多选；未选择文件时，打开当前文件夹。"));
        dialog.show();
        setNameBox(&dialog, QStringLiteral("\"a.png\" \"a.png\""));
        okButton(&dialog, "openSelectionAccept")->click();
        QCOMPARE(dialog.selection().files, QStringList { root.filePath("a.png") });

        // A missing name keeps the dialog open and the answer as it was.
        dialog.show();
        dialog.setResult(QDialog::Rejected);
        setNameBox(&dialog, QStringLiteral("gone.png"));
        okButton(&dialog, "openSelectionAccept")->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(hint->text(), QStringLiteral("文件不存在或无法读取，请重新选择。"));
        QCOMPARE(dialog.selection().files, QStringList { root.filePath("a.png") });

        // The computer view is no folder to return.
        setNameBox(&dialog, QString());
        dialog.setDirectoryUrl(QUrl(QStringLiteral("file:")));
        okButton(&dialog, "openSelectionAccept")->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void selectionDialogEscapeRejects()
    {
        OpenSelectionDialog dialog(nullptr, root.path());
        ModalUser user;
        user.then([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QVERIFY(dialog.selection().isEmpty());
    }
};

ZORAVI_TEST_MAIN(OpenDialogsTest)
#include "tst_open_dialogs.moc"
