// The dock's folder preview page: opening folders by path, tree and sync, the count line, the file-type switch,
// stale listings, and the whole-computer search through a real drive index over a temporary root.
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "dock_test_support.h"
#include "folders/folder_scan.h"
#include "folders/preview_directory_tree.h"
#include "indexing/search_results_pager.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItemIterator>

using namespace zoravi;

namespace {

QString status(const WorkflowNav& dock)
{
    return dock.findChild<QLabel*>(QStringLiteral("previewFolderStatus"))->text();
}

QLineEdit* searchField(const WorkflowNav& dock)
{
    return dock.findChild<QLineEdit*>(QStringLiteral("previewFilenameSearch"));
}

QLineEdit* pathField(const WorkflowNav& dock)
{
    return dock.findChild<QLineEdit*>(QStringLiteral("previewPathEdit"));
}

QRadioButton* imagesOnly(const WorkflowNav& dock)
{
    return dock.findChild<QRadioButton*>(QStringLiteral("previewShowImageFiles"));
}

// Returns once every listing of the folder that the dock asked for before now has been answered: a request on
// the dock's own listing service joins a running listing, and its waiters are answered in order.
void settleListing(WorkflowNav& dock, const QString& folder)
{
    bool done = false;
    dock.findChild<FolderScan*>()->request(folder, [&done](const FolderListing&) { done = true; });
    QTRY_VERIFY(done);
}

struct Selection {
    QString folder;
    QStringList folders;
    QStringList files;
};

Selection selection(const QSignalSpy& spy, int i)
{
    const QList<QVariant>& call = spy.at(i);
    return { call.at(0).toString(), call.at(1).toStringList(), call.at(2).toStringList() };
}

}  // namespace

class WorkflowPreviewTest : public QObject {
    Q_OBJECT

private:
    zoravi::test::ThemeSettingsScope m_theme { ui_theme::Dark };
    std::unique_ptr<test::IndexEnvironment> m_environment;
    QTemporaryDir m_root;
    std::unique_ptr<FixedDriveIndex> m_index;

    QString path(const QString& relative) const { return m_root.filePath(relative); }

private slots:
    void initTestCase()
    {
        m_environment = std::make_unique<test::IndexEnvironment>();
        QVERIFY(test::makeTree(m_root.path(), { "photos/red notes.txt", "photos/empty/", "photos/sub/", "other/x.txt" }));
        for (const char* png : { "photos/red.png", "photos/Blue.png", "photos/sub/dark red.png", "other/red b.png" })
            QCOMPARE(test::writePng(path(QString::fromUtf8(png)), {}), QString());
        m_index = test::indexOver(m_root.path());
        m_index->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_index->isAvailable(), zoravi::test::HangGuardMs);
    }

    void cleanupTestCase()
    {
        m_index.reset();
        m_environment.reset();
    }

    void openFromThePathField()
    {
        WorkflowNav dock(nullptr, m_index.get());
        dock.show();
        QSignalSpy selected(&dock, &WorkflowNav::previewFolderSelected);
        QSignalSpy computer(&dock, &WorkflowNav::computerRequested);
        QSignalSpy types(&dock, &WorkflowNav::previewFileTypesChanged);
        QLineEdit* field = pathField(dock);
        QCOMPARE(field->placeholderText(), QStringLiteral("输入文件夹路径"));
        field->setText(QStringLiteral("  我的电脑 "));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(computer.size(), 1);
        QVERIFY(selected.isEmpty());

        const QString photos = path("photos");
        field->setText("  " + m_root.path() + "/other/../photos/ ");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toString(), photos);
        QVERIFY(selection(selected, 0).files.isEmpty() && selection(selected, 0).folders.isEmpty());
        QCOMPARE(selected.at(0).at(3).toBool(), true);
        QCOMPARE(status(dock), QStringLiteral("正在读取目录..."));
        QCOMPARE(field->text(), QDir::toNativeSeparators(photos));
        QCOMPARE(dock.currentFolder(), photos);

        QTRY_COMPARE(selected.size(), 2);
        const Selection listed = selection(selected, 1);
        QCOMPARE(listed.folder, photos);
        QCOMPARE(listed.folders, QStringList({ path("photos/empty"), path("photos/sub") }));
        QCOMPARE(listed.files, QStringList({ path("photos/Blue.png"), path("photos/red notes.txt"), path("photos/red.png") }));
        QCOMPARE(status(dock), QStringLiteral("2 个文件夹，3 个文件"));
        auto* tree = dock.findChild<PreviewDirectoryTree*>();
        QCOMPARE(tree->currentItem()->data(0, PreviewDirectoryTree::PathRole).toString(), photos);

        // Images only: the tree and the count follow, no new selection.
        imagesOnly(dock)->click();
        QCOMPARE(types.size(), 1);
        QCOMPARE(types.at(0).at(0).toBool(), false);
        QVERIFY(!dock.allFileTypes());
        QTRY_COMPARE(status(dock), QStringLiteral("2 个文件夹，2 张图片"));
        QCOMPARE(selected.size(), 2);

        // The button opens too; a listing with images only now.
        field->setText(path("other"));
        dock.findChild<QAbstractButton*>(QStringLiteral("previewOpenButton"))->click();
        QTRY_COMPARE(selected.size(), 4);
        QCOMPARE(selection(selected, 3).files, QStringList { path("other/red b.png") });
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，1 张图片"));

        // The tree's requests: a folder opens, the computer and its top entries go to the window.
        QSignalSpy location(&dock, &WorkflowNav::computerLocationRequested);
        emit tree->directoryRequested(path("photos/sub"));
        QCOMPARE(selection(selected, 4).folder, path("photos/sub"));
        emit tree->locationRequested(QStringLiteral("/"));
        emit tree->computerRequested();
        QCOMPARE(location.size(), 1);
        QCOMPARE(location.at(0).at(0).toString(), QStringLiteral("/"));
        QCOMPARE(computer.size(), 2);
        QTRY_COMPARE(selected.size(), 6);
    }

    void onlyTheLastOfTwoQuickOpensArrives()
    {
        WorkflowNav dock(nullptr, m_index.get());
        QSignalSpy selected(&dock, &WorkflowNav::previewFolderSelected);
        dock.openPreviewLocation(path("photos"));
        dock.openPreviewLocation(path("other"));
        QTRY_COMPARE(selected.size(), 3);
        settleListing(dock, path("photos"));
        settleListing(dock, path("other"));
        QTest::qWait(50);
        QCOMPARE(selected.size(), 3);
        QCOMPARE(selection(selected, 0).folder, path("photos"));
        QCOMPARE(selection(selected, 1).folder, path("other"));
        QCOMPARE(selection(selected, 2).folder, path("other"));
        QCOMPARE(selection(selected, 2).files, QStringList({ path("other/red b.png"), path("other/x.txt") }));
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，2 个文件"));
    }

    void missingFoldersAndFollowing()
    {
        WorkflowNav dock(nullptr, m_index.get());
        QSignalSpy selected(&dock, &WorkflowNav::previewFolderSelected);
        dock.openPreviewLocation(path("gone/deeper"));
        QTRY_COMPARE(status(dock), QStringLiteral("无法访问此文件夹"));
        QCOMPARE(selected.size(), 1);
        // The mistyped path leaves no items for the folders that do not exist.
        auto* tree = dock.findChild<PreviewDirectoryTree*>();
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            QVERIFY2(!(*it)->data(0, PreviewDirectoryTree::PathRole).toString().startsWith(path("gone")),
                     qPrintable((*it)->data(0, PreviewDirectoryTree::PathRole).toString()));

        // Following a folder (a pasted file's) selects it without telling the window.
        dock.syncPreviewDirectory(path("photos/sub/dark red.png"));
        dock.syncPreviewDirectory("   ");
        QCOMPARE(dock.currentFolder(), path("gone/deeper"));
        dock.syncPreviewDirectory(path("photos/sub") + " ");
        QCOMPARE(dock.currentFolder(), path("photos/sub"));
        QTRY_COMPARE(status(dock), QStringLiteral("0 个文件夹，1 个文件"));
        QCOMPARE(selected.size(), 1);

        // A folder that changed on disk is listed again, past the listing service's sharing.
        QVERIFY(test::writeFile(path("photos/sub/new.png")));
        dock.refreshPreviewFolder(false, path("photos/sub/"));
        QTRY_COMPARE(selected.size(), 2);
        QCOMPARE(selection(selected, 1).files.size(), 2);
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，2 个文件"));
        dock.refreshPreviewFolder(true, path("other"));  // another folder: the page stays as it is
        QTest::qWait(50);
        QCOMPARE(selected.size(), 2);
        QVERIFY(QFile::remove(path("photos/sub/new.png")));

        // The window's own listing of another folder is ignored; of the current one it is shown.
        FolderListing other = listFolder(path("photos"));
        dock.showPreviewListing(other);
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，2 个文件"));
        dock.showPreviewListing(listFolder(path("photos/sub")));
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，1 个文件"));

        dock.showComputerHome();
        QCOMPARE(pathField(dock)->text(), QStringLiteral("我的电脑"));
        QCOMPARE(status(dock), QStringLiteral("选择桌面或磁盘"));
        QVERIFY(dock.currentFolder().isEmpty());
    }

    void unreadablePicturesFallsBackToHome()
    {
        QTemporaryDir home;
        QVERIFY(test::makeTree(home.path(), { "config/", "inside/", "a.png" }));
        test::ScopedEnv homeEnv("HOME", QFile::encodeName(home.path()));
        test::ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
        WorkflowNav dock(nullptr, m_index.get());
        QSignalSpy selected(&dock, &WorkflowNav::previewFolderSelected);
        dock.openPreviewLocation(home.filePath("Pictures"));
        QTRY_COMPARE(selected.size(), 3);
        QCOMPARE(selection(selected, 1).folder, home.path());
        QCOMPARE(selection(selected, 2).folder, home.path());
        QCOMPARE(selection(selected, 2).folders, QStringList({ home.filePath("config"), home.filePath("inside") }));
        QCOMPARE(dock.currentFolder(), home.path());

        // The home folder fails too: one step to it, then the failure stands.
        const QString missing = home.filePath("gone");
        test::ScopedEnv missingHome("HOME", QFile::encodeName(missing));
        selected.clear();
        dock.openPreviewLocation(missing + "/Pictures");
        QTRY_COMPARE(status(dock), QStringLiteral("无法访问此文件夹"));
        settleListing(dock, missing);
        QCOMPARE(selected.size(), 2);
        QCOMPARE(selection(selected, 1).folder, missing);
        QCOMPARE(status(dock), QStringLiteral("无法访问此文件夹"));
    }

    void wholeComputerSearch()
    {
        WorkflowNav dock(nullptr, m_index.get());
        QSignalSpy results(&dock, &WorkflowNav::globalPreviewResultsReady);
        QSignalSpy selected(&dock, &WorkflowNav::previewFolderSelected);
        QSignalSpy computer(&dock, &WorkflowNav::computerRequested);
        QLineEdit* field = searchField(dock);
        QTRY_VERIFY(field->isEnabled());

        // Keystrokes in quick succession: only the last text is searched.
        QTest::keyClicks(field, QStringLiteral("red"));
        QCOMPARE(status(dock), QString());
        QTRY_COMPARE(results.size(), 1);
        const QStringList allRed { path("other/red b.png"), path("photos/red notes.txt"), path("photos/red.png"),
                                   path("photos/sub/dark red.png") };
        QCOMPARE(results.at(0).at(0).toStringList(), allRed);
        QCOMPARE(status(dock), QStringLiteral("找到 4 个文件（全电脑，所有类型）"));
        QVERIFY(selected.isEmpty());

        // Images only: the search runs again with the other filter and wording.
        imagesOnly(dock)->click();
        QTRY_COMPARE(results.size(), 2);
        QCOMPARE(results.at(1).at(0).toStringList().size(), 3);
        QCOMPARE(status(dock), QStringLiteral("找到 3 张图片（全电脑，仅图像）"));

        // A re-listing while the field holds text searches again.
        dock.refreshPreviewFolder(false, QString());
        QCOMPARE(status(dock), QStringLiteral("正在搜索全电脑图像文件..."));
        QTRY_COMPARE(results.size(), 3);
        QTest::qWait(100);
        QCOMPARE(results.size(), 3);

        // Emptying the field with no folder open returns to the computer home.
        field->clear();
        QTRY_COMPARE(computer.size(), 1);
        QCOMPARE(results.size(), 3);

        // With a folder open, opening it ends the search; emptying the field lists the folder again.
        field->setText(QStringLiteral("blue"));
        QTRY_COMPARE(results.size(), 4);
        dock.openPreviewLocation(path("other"));
        QVERIFY(field->text().isEmpty());
        QTRY_COMPARE(selected.size(), 2);
        field->setText(QStringLiteral("blue"));
        QTRY_COMPARE(results.size(), 5);
        QCOMPARE(results.at(4).at(0).toStringList(), QStringList { path("photos/Blue.png") });
        field->clear();
        QTRY_COMPARE(selected.size(), 3);
        QCOMPARE(selection(selected, 2).folder, path("other"));
        QCOMPARE(status(dock), QStringLiteral("0 个文件夹，1 张图片"));
        QCOMPARE(computer.size(), 1);
    }

    void lateResultsAreDropped()
    {
        WorkflowNav dock(nullptr, m_index.get());
        QSignalSpy results(&dock, &WorkflowNav::globalPreviewResultsReady);
        QLineEdit* field = searchField(dock);
        QTRY_VERIFY(field->isEnabled());
        auto* workspacePage = new QWidget(&dock);
        const int workspace = dock.categories()->addCategory(QStringLiteral("工作区"), workspacePage, true);

        // Started, then the user switches to another category before the answer is in.
        field->setText(QStringLiteral("red"));
        QVERIFY(dock.requestGlobalPreviewSearch());
        dock.setCategory(workspace, true);
        QTest::qWait(300);
        QVERIFY(results.isEmpty());
        QCOMPARE(status(dock), QStringLiteral("正在搜索全电脑所有文件..."));

        // Started, then the user opens a folder.
        dock.setCategory(0, false);
        QVERIFY(dock.requestGlobalPreviewSearch());
        dock.selectPreviewFolder(path("photos"));
        QTest::qWait(300);
        QVERIFY(results.isEmpty());
        QCOMPARE(status(dock), QStringLiteral("正在读取目录..."));
    }

    void searchBeforeTheIndexIsReady()
    {
        QTemporaryDir root;
        QCOMPARE(test::writePng(root.filePath("late.png"), {}), QString());
        auto index = test::indexOver(root.path());
        WorkflowNav dock(nullptr, index.get());
        QSignalSpy results(&dock, &WorkflowNav::globalPreviewResultsReady);
        // The index is still reading its saved state: the field is off, a search says so.
        QVERIFY(!searchField(dock)->isEnabled());
        {
            // The search itself, without the keystroke timer's later one.
            const QSignalBlocker quiet(searchField(dock));
            searchField(dock)->setText(QStringLiteral("late"));
        }
        QVERIFY(dock.requestGlobalPreviewSearch());
        QCOMPARE(status(dock), QStringLiteral("全盘索引尚未完成，搜索暂不可用"));
        // The index answers the waiting query once it is built.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(results.at(0).at(0).toStringList(), QStringList { root.filePath("late.png") });
        QCOMPARE(status(dock), QStringLiteral("找到 1 个文件（全电脑，所有类型）"));
    }
};

ZORAVI_TEST_MAIN(WorkflowPreviewTest)
#include "tst_workflow_preview.moc"
