// Choosing what to send, driven through the dialog a user sees: the widget dialog when native dialogs are off for
// the application, the system dialog otherwise; cancelling, several files in the order picked, a folder entered and
// confirmed without files, and the dialog's send texts with the hint on sending a folder.
#include "app/transfer_path_chooser.h"
#include "file_dialog_steps.h"
#include "support/modal_user.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using test::listedNames;
using test::ModalUser;
using test::selectEntries;

class TransferPathChooserTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;

private slots:
    void initTestCase()
    {
        QVERIFY(test::makeTree(m_root.path(), { "a.png", "b.txt", "c.tif", "sub/", "sub/inner.psd" }, "x"));
    }

    void cleanup()
    {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
    }

    void choose_data()
    {
        QTest::addColumn<bool>("widgetDialog");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("expected");

        const QStringList files { m_root.filePath("b.txt"), m_root.filePath("c.tif"), m_root.filePath("a.png") };
        for (const bool widgetDialog : { true, false }) {
            const char* kind = widgetDialog ? "widget dialog: " : "system dialog: ";
            QTest::addRow("%scancel", kind) << widgetDialog << "cancel" << QStringList();
            QTest::addRow("%sthree files", kind) << widgetDialog << "files" << files;
            QTest::addRow("%sa folder", kind) << widgetDialog << "folder" << QStringList { m_root.filePath("sub") };
        }
    }

    void choose()
    {
        QFETCH(bool, widgetDialog);
        QFETCH(QString, action);
        QFETCH(QStringList, expected);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, widgetDialog);

        QWidget owner;
        owner.show();
        ModalUser user;
        bool handled = false;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            const auto closeOnFailure = qScopeGuard([dialog] {
                if (QTest::currentTestFailed())
                    dialog->reject();
            });
            QCOMPARE(dialog->windowTitle(), QStringLiteral("添加文件或文件夹，确定后立即发送"));
            QCOMPARE(dialog->nameFilters(), QStringList { QStringLiteral("所有文件 (*)") });
            const char* acceptName = widgetDialog ? "openSelectionAccept" : "systemOpenAccept";
            auto* accept = dialog->findChild<QAbstractButton*>(QString::fromLatin1(acceptName));
            QVERIFY(accept);
            QCOMPARE(accept->text(), QStringLiteral("添加并发送"));
            // How to send a folder is said in the dialog that is shown, whichever it is.
            const char* hintName = widgetDialog ? "openSelectionHint" : "systemOpenHint";
            auto* hint = dialog->findChild<QLabel*>(QString::fromLatin1(hintName));
            QVERIFY(hint);
            QVERIFY(hint->isVisible());
            QCOMPARE(hint->text(), QStringLiteral("选择文件可多选；发送文件夹请进入该文件夹，不选文件，点击添加并发送。"));

            if (action == QStringLiteral("cancel")) {
                dialog->setDirectory(m_root.path());
                selectEntries(dialog, { m_root.filePath("a.png") });
                dialog->reject();
            } else if (action == QStringLiteral("files")) {
                dialog->setDirectory(m_root.path());
                // Every file is offered, not only images.
                QTRY_VERIFY(listedNames(dialog).contains(QStringLiteral("b.txt")));
                selectEntries(dialog, expected);
                accept->click();
            } else {
                dialog->setDirectory(m_root.filePath("sub"));
                QTRY_VERIFY(listedNames(dialog).contains(QStringLiteral("inner.psd")));
                accept->click();
            }
            handled = true;
        });

        const QList<QString> chosen = transfer::choosePaths(&owner);
        QVERIFY(handled);
        QCOMPARE(user.pendingHandlers(), 0);
        QCOMPARE(chosen, expected);
        QCOMPARE(user.fileDialogs, QStringList { QStringLiteral("添加文件或文件夹，确定后立即发送") });
        // The dialog is gone when the chooser returns.
        QVERIFY(owner.findChildren<QFileDialog*>().isEmpty());
        QVERIFY(!QApplication::activeModalWidget());
    }
};

ZORAVI_TEST_MAIN(TransferPathChooserTest)
#include "tst_transfer_path_chooser.moc"
