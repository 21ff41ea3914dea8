/*
 * Runs the search field, the settings dialog and the file type buttons as a user would, and
 * compares the texts and states they show. The index tests build a real FixedDriveIndex over a
 * small temporary folder and attach the controls before start(), so that the controls see its
 * changes from the beginning. Results of the index's work arrive through the event loop and are
 * waited for, while the progress texts are checked by emitting progressChanged with a hand-made
 * record.
 */
#include "indexing/fixed_drive_index.h"
#include "indexing/preview_file_type_options.h"
#include "indexing/preview_search_controls.h"
#include "scoped_cache_directory.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// The click is handled before click() returns, so the dialog can be looked up at once among the
// descendants of the controls. The result is null if no dialog was opened.
QDialog* openDialog(PreviewSearchControls& controls)
{
    controls.findChild<QPushButton*>("previewSearchSettingsButton")->click();
    return controls.findChild<QDialog*>("previewSearchSettingsDialog");
}

}  // namespace

class TestPreviewSearchControls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Expected texts such as "12,345" must not depend on the locale of the machine running the
        // test.
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
        appearance = std::make_unique<test::ScopedEnv>("ZORAVI_APPEARANCE_SETTINGS",
                                                       QFile::encodeName(settingsDir.filePath("appearance.ini")));
    }

    // A fresh cache directory for each test keeps an index saved by one from being loaded by the
    // next, which would enable a field that is expected to be disabled.
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    void fieldFollowsTheIndex()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png" }));
        // The lambda refers to dir, so dir has to be declared before the index and outlive it.
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        PreviewSearchControls controls(&index, nullptr);
        QLineEdit* edit = controls.searchEdit();
        QCOMPARE(edit->objectName(), QString("previewFilenameSearch"));
        QVERIFY(!edit->isEnabled());
        QCOMPARE(edit->placeholderText(), QString("全盘索引中..."));
        index.start();
        // No event loop has run since start(), so this text must be set within the call itself;
        // the field is enabled only later, hence the wait below.
        QCOMPARE(edit->placeholderText(), QString("正在读取已有索引..."));
        QTRY_VERIFY(edit->isEnabled());
        QCOMPARE(edit->placeholderText(), QString("搜索全电脑所有文件"));
    }

    // With scanning off and an empty cache there is nothing to search, so the field stays disabled
    // and its placeholder says why.
    void indexingOff()
    {
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.filePath("indexing.ini"), "[indexing]\nmode=off\n"));
        // Set before the index is constructed, so that the mode is already off whenever the index
        // first reads it.
        test::ScopedEnv settings("ZORAVI_INDEX_SETTINGS", QFile::encodeName(dir.filePath("indexing.ini")));
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        PreviewSearchControls controls(&index, nullptr);
        index.start();
        QTRY_COMPARE(controls.searchEdit()->placeholderText(), QString("已停止扫描，暂无可用索引"));
        QVERIFY(!controls.searchEdit()->isEnabled());
    }

    // The counterpart of the case above: scanning is off, but an index saved earlier still makes
    // the field usable.
    void indexingOffWithASavedIndex()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "root/a.png" }));
        // The indexed root is a subfolder, so the settings file written beside it later is not
        // part of the index.
        const QString root = dir.path() + "/root";
        {
            FixedDriveIndex builder(nullptr, [&] { return QStringList { root }; }, 0, 900000);
            QSignalSpy status(&builder, &FixedDriveIndex::statusChanged);
            builder.start();
            // The second index depends on what this one leaves in the cache, so the builder must
            // not be destroyed before it reports the save. The size check keeps last() from being
            // called on an empty list.
            QTRY_VERIFY(status.size() > 0 && status.last().at(0).toString() == "索引已保存，下次启动可直接读取");
        }
        QVERIFY(test::writeFile(dir.filePath("indexing.ini"), "[indexing]\nmode=off\n"));
        test::ScopedEnv settings("ZORAVI_INDEX_SETTINGS", QFile::encodeName(dir.filePath("indexing.ini")));
        FixedDriveIndex index(nullptr, [&] { return QStringList { root }; }, 0, 900000);
        PreviewSearchControls controls(&index, nullptr);
        index.start();
        QTRY_VERIFY(controls.searchEdit()->isEnabled());
        QCOMPARE(controls.searchEdit()->placeholderText(), QString("搜索全电脑所有文件"));
    }

    void oneDialogWithModeStatusAndProgress()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png" }));
        FixedDriveIndex index(nullptr, [&] { return QStringList { dir.path() }; }, 0, 900000);
        PreviewSearchControls controls(&index, nullptr);
        index.start();
        // Waiting for the first index to become available keeps its start-up from mixing with the
        // texts checked below.
        QTRY_VERIFY(index.isAvailable());
        QDialog* dialog = openDialog(controls);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QString("搜索设置"));
        QCOMPARE(openDialog(controls), dialog);  // a second click raises the open dialog
        QCOMPARE(controls.findChildren<QDialog*>().size(), 1);

        auto* slow = dialog->findChild<QRadioButton*>("previewIndexModeSlow");
        auto* full = dialog->findChild<QRadioButton*>("previewIndexModeFullSpeed");
        auto* status = dialog->findChild<QLabel*>("previewIndexStatus");
        QVERIFY(slow->isChecked());
        full->click();
        // The choice travels both ways: a click in the dialog sets the index's mode, and
        // setIndexMode() on the index moves the dialog's selection.
        QCOMPARE(index.indexMode(), 1);
        QCOMPARE(status->text(), QString("已选择全速索引，下次启动保持此设置"));
        index.setIndexMode(2);
        QVERIFY(dialog->findChild<QRadioButton*>("previewIndexModeDisabled")->isChecked());
        QCOMPARE(index.indexMode(), 2);

        // A record with two current roots, and a phase-0 record with digit grouping.
        auto* phase = dialog->findChild<QLabel*>("previewIndexProgressPhase");
        auto* details = dialog->findChild<QLabel*>("previewIndexProgressDetails");
        auto* bar = dialog->findChild<QProgressBar*>("previewIndexProgressBar");
        IndexScanProgress record;
        record.phase = 4;
        record.filesScanned = 12345;
        record.foldersScanned = 67;
        record.completedRoots = 1;
        record.totalRoots = 3;
        // A root is shown by its last path component, so "/media/Photos %6" becomes "Photos %6",
        // while "/" has none and is shown whole. The "%6" looks like a QString::arg placeholder
        // and must come through unchanged.
        record.currentRoots = QStringList { "/", "/media/Photos %6" };
        record.searchableFiles = 5;
        // Emitted from the same thread, the signal updates the labels before the next line reads
        // them.
        emit index.progressChanged(record);
        // The scanned files are this pass's, the searchable ones those of the index from before it.
        QCOMPARE(details->text(), QString("已扫描 12,345 个文件，67 个文件夹\n磁盘进度：1 / 3 完成；当前：/、Photos %6\n"
                                          "已可搜索：5 个文件（上次扫描的索引，本次扫描完成后替换）"));
        // A maximum of 0, with the minimum also 0, makes QProgressBar show a busy indicator
        // instead of a percentage.
        QCOMPARE(bar->maximum(), 0);
        record.currentRoots.clear();
        // The record still holds 12345 scanned files, but in this phase only the searchable count
        // is shown.
        record.phase = 0;
        record.searchableFiles = 1234567;
        emit index.progressChanged(record);
        QCOMPARE(phase->text(), QString("已停止扫描"));
        QCOMPARE(details->text(), QString("已停止扫描和自动更新\n已有索引：1,234,567 个文件"));
        // currentRoots is still empty from the clear() above, so a dash takes the place of the
        // root names.
        record.phase = 5;
        emit index.progressChanged(record);
        QVERIFY(details->text().contains("当前：—"));
        // A finished pass is the index searches use: one number, no note.
        record.phase = 6;
        record.filesScanned = record.searchableFiles;
        emit index.progressChanged(record);
        QVERIFY(details->text().endsWith("\n已可搜索：1,234,567 个文件"));

        // A theme change restyles the open dialog.
        ui_theme::controller()->setTheme(ui_theme::Light);
        // Both themes are applied in turn, so at least one of the calls is a real change whichever
        // theme was active before.
        QVERIFY(dialog->styleSheet().contains(ui_theme::colors(ui_theme::Light).panel));
        ui_theme::controller()->setTheme(ui_theme::Dark);
        QVERIFY(dialog->styleSheet().contains(ui_theme::colors(ui_theme::Dark).panel));
        dialog->close();
        // A closed dialog must go away rather than stay hidden as a child; that may need the event
        // loop, hence the wait.
        QTRY_VERIFY(controls.findChildren<QDialog*>().isEmpty());
    }

    void fileTypeOptions()
    {
        PreviewFileTypeOptions options(nullptr);
        QCOMPARE(options.objectName(), QString("previewFileTypeOptions"));
        QVERIFY(options.allFilesButton()->isChecked());
        auto* images = options.findChild<QRadioButton*>("previewShowImageFiles");
        images->click();
        QVERIFY(!options.allFilesButton()->isChecked());
        // The button keeps its own text when another type is selected.
        QCOMPARE(options.allFilesButton()->text(), QString("全部文件"));
    }

private:
    // Declared before appearance and so destroyed after it: the folder outlasts the environment
    // variable that points into it.
    QTemporaryDir settingsDir;
    std::unique_ptr<test::ScopedEnv> appearance;
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestPreviewSearchControls)
#include "tst_preview_search_controls.moc"
