/*
 * Checks the workspace that stacks the canvas and the gallery page below a common header. The
 * fixture connects it to the dock: the header's text filters the dock's list, and the counts come
 * back for the label. What the search box does depends on the state: it filters the list, searches
 * the folder and its subfolders once a directory search is attached, or filters the places on the
 * computer home. Searches deliver their results later, so the cases wait for signals, and many
 * empty a spy first to leave out what the setup caused.
 */
#include "folders/computer_home_view.h"
#include "folders/folder_change_monitor.h"
#include "gallery/folder_breadcrumb.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "imaging/canvas.h"
#include "indexing/search_results_pager.h"
#include "support/test_main.h"

#include "support/fake_inotify.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// The workspace as the main window builds it: a canvas page and the dock's real gallery view over its model.
struct WorkspaceFixture {
    // Members are built in the order written. The folder comes first because the cache path is
    // made from it, and the cache variable is set before the dock and the workspace exist.
    QTemporaryDir dir;
    test::ScopedEnv cache { "ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(dir.path() + "/cache") };
    FolderBrowser dock;
    // Handed to the workspace, which shows it as its first page.
    Canvas* canvas = new Canvas;
    // The gallery view moves out of the dock into the workspace's page. Being declared after the
    // dock, the workspace is destroyed before it.
    FolderGalleryWorkspace workspace { canvas, dock.galleryView() };
    // These lookups depend on the object names and need the finished workspace, so they stand
    // after it. A renamed widget would leave a null pointer here.
    QLineEdit* search = workspace.findChild<QLineEdit*>("folderFilenameSearch");
    QLabel* count = workspace.findChild<QLabel*>("folderGalleryCount");
    QPushButton* back = workspace.findChild<QPushButton*>("galleryBackButton");
    QPushButton* computer = workspace.findChild<QPushButton*>("computerHomeButton");
    QWidget* header = workspace.findChild<QWidget*>("folderGalleryHeader");
    QWidget* page = workspace.findChild<QWidget*>("folderGalleryPage");
    FolderBreadcrumb* breadcrumb = workspace.findChild<FolderBreadcrumb*>();
    ComputerHomeView* home = workspace.findChild<ComputerHomeView*>();
    // The spies record from construction on, so a case that counts signals clears them after its
    // setup.
    QSignalSpy filter { &workspace, &FolderGalleryWorkspace::filenameFilterChanged };
    QSignalSpy results { &workspace, &FolderGalleryWorkspace::directorySearchResultsReady };
    QSignalSpy cleared { &workspace, &FolderGalleryWorkspace::directorySearchCleared };

    WorkspaceFixture()
    {
        QObject::connect(&workspace, &FolderGalleryWorkspace::filenameFilterChanged, &dock,
                         &FolderBrowser::setFilenameFilter);
        QObject::connect(&dock, &FolderBrowser::filterCountsChanged, &workspace,
                         &FolderGalleryWorkspace::setFilterCounts);
    }
    QString path(const QString& name) const { return dir.path() + "/" + name; }
    void show(int width = 800)
    {
        workspace.resize(width, 600);
        workspace.show();
        // Inside a helper a failed check returns from the helper alone; the test is marked as
        // failed but the calling case goes on.
        QVERIFY(QTest::qWaitForWindowExposed(&workspace, zoravi::test::HangGuardMs));
    }
    // Lists the folder the way the main window does.
    void open(const QString& folder)
    {
        QStringList directories;
        QStringList files;
        const QDir listed(folder);
        for (const QString& name : listed.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            directories.append(listed.filePath(name));
        for (const QString& name : listed.entryList(QDir::Files))
            files.append(listed.filePath(name));
        // The folder is set before its entries, as a change of folder ends a running search. The
        // label's number is passed last, as folders and files together.
        workspace.setDirectory(folder);
        workspace.setDirectoryEntries(directories, files);
        dock.setFiles(directories + files);
        workspace.showGallery(true, int(directories.size() + files.size()));
    }
    QStringList filterTexts() const
    {
        QStringList texts;
        for (const QList<QVariant>& call : filter)
            texts.append(call.at(0).toString());
        return texts;
    }
};

}  // namespace

class TestFolderGalleryWorkspace : public QObject {
    Q_OBJECT

private slots:
    void construction()
    {
        WorkspaceFixture f;
        QCOMPARE(f.workspace.objectName(), QStringLiteral("workspaceDisplay"));
        QCOMPARE(f.workspace.count(), 2);
        QCOMPARE(f.workspace.widget(0), f.canvas);
        QCOMPARE(f.workspace.widget(1), f.page);
        QCOMPARE(f.workspace.currentIndex(), 0);
        QVERIFY(!f.workspace.isGalleryShown());
        // The header belongs to the workspace itself and not to a page, so it stays in place when
        // the pages are switched.
        QCOMPARE(f.header->parentWidget(), &f.workspace);  // over both pages
        QCOMPARE(f.dock.galleryView()->parentWidget(), f.page);
        QVERIFY(f.back->isHidden());
        QCOMPARE(f.back->text(), QStringLiteral("列表模式"));
        QCOMPARE(f.back->focusPolicy(), Qt::NoFocus);
        QCOMPARE(f.computer->text(), QStringLiteral("我的电脑"));
        QCOMPARE(f.computer->toolTip(), QStringLiteral("返回桌面和磁盘入口"));
        QCOMPARE(f.computer->width(), 112);
        QCOMPARE(f.search->placeholderText(), QStringLiteral("搜索当前目录及子目录"));
        QVERIFY(f.search->isClearButtonEnabled());
        QVERIFY(f.home && f.home->isHidden());
        QCOMPARE(f.count->parentWidget(), f.page);
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：0 项"));
        QVERIFY(!f.workspace.isDirectorySearchActive());
    }

    void headerSizesTheSearchBox_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("wide: clamped to 220") << 600;
        QTest::newRow("in between") << 400;
        QTest::newRow("narrow: clamped to 120") << 300;
    }
    void headerSizesTheSearchBox()
    {
        QFETCH(int, width);
        WorkspaceFixture f;
        f.show(width);
        f.workspace.showGallery(true, 3);
        // Both buttons must be visible, because the formula below subtracts the widths of both.
        QVERIFY(!f.back->isHidden() && !f.computer->isHidden());
        // 112 is the fixed width of the computer button; the other button's width depends on the
        // font and is therefore asked for. At a width of 600 this leaves 600 - 40 - 112 = 448 less
        // that button and 8 more, which is then clamped to between 120 and 220.
        const int room = width - 40 - 112 - (f.back->sizeHint().width() + 8);
        QTRY_COMPARE(f.search->width(), std::clamp(room, 120, 220));

        f.workspace.setGalleryEnabled(false);  // no computer-home button: its 112 px go to the box
        QTRY_COMPARE(f.search->width(), std::clamp(room + 112, 120, 220));
    }

    void headerHeightIsClamped()
    {
        WorkspaceFixture f;
        f.show();
        const int natural = std::clamp(f.header->sizeHint().height(), 38, 54);
        QCOMPARE(f.header->geometry(), QRect(0, 0, 800, natural));
        // The header is kept free by the workspace's top margin, so this margin must equal the
        // header's height at any time.
        QCOMPARE(f.workspace.contentsMargins().top(), natural);
        QCOMPARE(f.canvas->geometry().top(), natural);  // the page starts below the header

        f.search->setMinimumHeight(80);  // a header that would be taller than 54
        // The new minimum takes effect when the layout is next run from the event loop, so the
        // first check polls. The margin is then compared directly, since it has to change along
        // with the header.
        QTRY_COMPARE(f.header->height(), 54);
        QCOMPARE(f.workspace.contentsMargins().top(), 54);
        f.workspace.showGallery(true, 1);
        QCOMPARE(f.page->geometry().top(), 54);
    }

    void signalsOfTheHeader()
    {
        WorkspaceFixture f;
        f.show();
        QVERIFY(test::makeTree(f.dir.path(), { "shown/a.png" }));
        f.open(f.path("shown"));
        QSignalSpy back(&f.workspace, &FolderGalleryWorkspace::returnToCanvasRequested);
        QSignalSpy computer(&f.workspace, &FolderGalleryWorkspace::computerRequested);
        QSignalSpy directory(&f.workspace, &FolderGalleryWorkspace::directoryRequested);
        f.back->click();
        f.computer->click();
        QCOMPARE(back.size(), 1);
        QCOMPARE(computer.size(), 1);
        // The breadcrumb's first segment is the root folder.
        QTest::mouseClick(f.breadcrumb->widget(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 14));
        QCOMPARE(directory.size(), 1);
        QCOMPARE(directory.at(0).at(0).toString(), QStringLiteral("/"));
    }

    void withoutDirectorySearchTheBoxFiltersTheList()
    {
        WorkspaceFixture f;
        QVERIFY(test::makeTree(f.dir.path(), { "shown/a.png" }));
        f.open(f.path("shown"));
        // Opening the folder may already have sent a filter text, and just the reaction to typing
        // is to be counted.
        f.filter.clear();
        f.search->setText("abc");
        QCOMPARE(f.filterTexts(), QStringList("abc"));
        QVERIFY(!f.workspace.isDirectorySearchActive());
    }

    void directorySearch()
    {
        WorkspaceFixture f;
        QVERIFY(test::makeTree(f.dir.path(), { "shown/red.png", "shown/blue.png", "shown/deep/red-too.tif" }));
        // The search is an addition: without this call the box merely filters the list, as the
        // case above shows. It also puts the pager at the top of the gallery page.
        f.workspace.attachDirectorySearch(nullptr);
        auto* pager = f.page->findChild<SearchResultsPager*>();
        QVERIFY(pager);
        QCOMPARE(f.page->layout()->indexOf(pager), 0);
        f.open(f.path("shown"));
        f.filter.clear();

        f.search->setText("re");
        f.search->setText("red");
        // The list's own filter is cleared before every search: the search serves the box.
        QCOMPARE(f.filterTexts(), QStringList({ "", "" }));
        QVERIFY(f.workspace.isDirectorySearchActive());
        // Results arrive after the typing has returned. The last signal is then polled, since an
        // earlier one need not hold the final list.
        QVERIFY(f.results.wait(zoravi::test::HangGuardMs));
        QTRY_COMPARE(f.results.last().at(0).toStringList(),
                     QStringList({ f.path("shown/deep/red-too.tif"), f.path("shown/red.png") }));
        QVERIFY(!f.count->text().startsWith(QStringLiteral("当前目录")));  // the pager's summary

        // A fresh listing of the shown folder runs the search again; blanks only do not.
        QVERIFY(f.workspace.setDirectoryEntries({}, { f.path("shown/red.png") }));
        f.search->setText("   ");
        QCOMPARE(f.cleared.size(), 1);
        // Back to the folder's own count of 3: two files and the folder "deep", as given to
        // showGallery() by open(). The shorter list of entries passed just above does not change
        // it.
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：3 项"));
        QVERIFY(!f.workspace.setDirectoryEntries({}, {}));

        // Going from blanks to no text is a change as well, so the end of the search is announced
        // a second time.
        f.search->setText("");
        QCOMPARE(f.cleared.size(), 2);
    }

    void fileTypeOptionRerunsAnActiveSearch()
    {
        WorkspaceFixture f;
        QVERIFY(test::makeTree(f.dir.path(), { "shown/red.png", "shown/red.txt" }));
        f.workspace.attachDirectorySearch(nullptr);
        f.open(f.path("shown"));
        f.workspace.setAllFileTypes(false);  // no search yet: nothing runs
        // Gives a search that should not have started the time to deliver something.
        QTest::qWait(100);
        QCOMPARE(f.results.size(), 0);

        f.search->setText("red");
        QVERIFY(f.results.wait(zoravi::test::HangGuardMs));
        QCOMPARE(f.results.last().at(0).toStringList(), QStringList(f.path("shown/red.png")));
        // Emptied so that the checks below concern the second run, which the option starts without
        // a change of the text.
        f.results.clear();
        f.workspace.setAllFileTypes(true);
        QVERIFY(f.results.wait(zoravi::test::HangGuardMs));
        QTRY_COMPARE(f.results.last().at(0).toStringList(),
                     QStringList({ f.path("shown/red.png"), f.path("shown/red.txt") }));
    }

    void changingTheFolderEndsTheSearch()
    {
        WorkspaceFixture f;
        QVERIFY(test::makeTree(f.dir.path(), { "one/red.png", "two/red.png" }));
        f.workspace.attachDirectorySearch(nullptr);
        f.open(f.path("one"));
        f.search->setText("red");
        QVERIFY(f.results.wait(zoravi::test::HangGuardMs));

        f.workspace.setDirectory(f.path("one"));  // the same folder: the search stays
        QCOMPARE(f.search->text(), QStringLiteral("red"));
        QVERIFY(f.workspace.isDirectorySearchActive());

        f.filter.clear();
        // Remembers how many results came before the switch, since a search already under way
        // could still deliver afterwards.
        const qsizetype delivered = f.results.size();
        f.workspace.setDirectory(f.path("two"));
        QCOMPARE(f.search->text(), QString());
        // Emptying the box on a change of folder sends one empty filter text and leaves out the
        // cleared signal that typing would cause.
        QCOMPARE(f.filterTexts(), QStringList(""));  // and no search-text reaction
        QCOMPARE(f.cleared.size(), 0);
        QVERIFY(!f.workspace.isDirectorySearchActive());
        QTest::qWait(300);
        QCOMPARE(f.results.size(), delivered);  // the stopped search delivers nothing more
        QCOMPARE(f.search->placeholderText(), QStringLiteral("搜索当前目录及子目录"));

        // Search results on the list: the box filters them by name.
        f.workspace.setDirectory(QString());
        QVERIFY(f.breadcrumb->isHidden());
        QCOMPARE(f.search->placeholderText(), QStringLiteral("筛选当前结果文件名"));
        QCOMPARE(f.search->toolTip(), QStringLiteral("按文件名筛选当前显示的结果"));
        f.filter.clear();
        f.search->setText("red");
        QCOMPARE(f.filterTexts(), QStringList("red"));
        // The dock still holds the one file of the folder "one", because setDirectory() does not
        // touch its rows. The counts come back through the dock's filter, which applies new text
        // with a delay, hence the polling.
        QTRY_COMPARE(f.count->text(), QStringLiteral("匹配：1 / 1 项"));
        f.search->setText("blue");
        QTRY_COMPARE(f.count->text(), QStringLiteral("匹配：0 / 1 项"));
    }

    void computerHome()
    {
        WorkspaceFixture f;
        f.show();
        f.workspace.attachDirectorySearch(nullptr);
        QVERIFY(test::makeTree(f.dir.path(), { "shown/red.png" }));
        f.open(f.path("shown"));
        f.search->setText("red");
        QVERIFY(f.results.wait(zoravi::test::HangGuardMs));

        f.workspace.showComputerHome();
        // The computer home lies on the gallery's page: it takes the place of the gallery view
        // there and is not a page of its own.
        QCOMPARE(f.workspace.currentIndex(), 1);
        QVERIFY(f.home->isVisible());
        QVERIFY(f.dock.galleryView()->isHidden());
        QVERIFY(f.breadcrumb->isHidden());
        QVERIFY(f.back->isHidden());
        QCOMPARE(f.search->text(), QString());
        QCOMPARE(f.search->placeholderText(), QStringLiteral("搜索桌面或磁盘"));
        QCOMPARE(f.count->text(), QStringLiteral("位置：%1 项").arg(f.home->count()));
        QVERIFY(!f.workspace.isDirectorySearchActive());

        // The box now filters the places; the list's filter is left alone.
        f.filter.clear();
        f.search->setText("zzz-no-such-place");
        QCOMPARE(f.filter.size(), 0);
        for (int row = 0; row < f.home->count(); ++row)
            QVERIFY(f.home->item(row)->isHidden());
        // The label gives the number of places and does not follow the filter, although each of
        // them is hidden now.
        QCOMPARE(f.count->text(), QStringLiteral("位置：%1 项").arg(f.home->count()));

        // Another category without a gallery: the canvas page, no header, no margin.
        f.workspace.setGalleryEnabled(false);
        QCOMPARE(f.workspace.currentIndex(), 0);
        QVERIFY(f.header->isHidden());
        QCOMPARE(f.workspace.contentsMargins(), QMargins());
        // While the gallery is disabled, asking for it keeps the canvas page. Enabling it again
        // brings the gallery page back without another request.
        f.workspace.showGallery(true, 0);
        QCOMPARE(f.workspace.currentIndex(), 0);
        QVERIFY(f.back->isHidden());
        f.workspace.setGalleryEnabled(true);
        QCOMPARE(f.workspace.currentIndex(), 1);
        QVERIFY(f.header->isVisible());

        // A list with files ends computer-home mode.
        f.workspace.showGallery(true, 4);
        // The placeholder and the count of the folder opened earlier return as well, as the checks
        // below show.
        QVERIFY(f.home->isHidden());
        QVERIFY(f.dock.galleryView()->isVisible());
        QVERIFY(f.back->isVisible());
        QCOMPARE(f.search->placeholderText(), QStringLiteral("搜索当前目录及子目录"));
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：4 项"));
    }

    // A folder the system will not watch live (the user's inotify watches spent) is said to be refreshed on a
    // timer, in a neutral notice at the page's bottom-right corner; it goes once the folder is watched again, and
    // the computer home never shows it.
    void unwatchedFolderIsNoticed()
    {
        test::FakeInotify kernel(0);
        WorkspaceFixture f;
        FolderChangeMonitor monitor(nullptr, 20);
        QObject::connect(&monitor, &FolderChangeMonitor::pollingChanged, &f.workspace,
                         &FolderGalleryWorkspace::setFolderPolled);
        QVERIFY(test::makeTree(f.dir.path(), { "shown/a.png" }));
        f.show();
        f.open(f.path("shown"));
        auto* notice = f.workspace.findChild<QLabel*>("folderWatchNotice");
        QVERIFY(notice);
        QVERIFY(notice->isHidden());

        // The failure is reported during the call itself, so the notice is checked without
        // waiting.
        monitor.watch(f.path("shown"));
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("此文件夹无法实时监听，改为定时刷新"));
        QVERIFY(f.page->rect().contains(notice->geometry()));
        QVERIFY(!notice->geometry().intersects(f.count->geometry()));
        QVERIFY(notice->geometry().right() > f.page->width() / 2);
        // Neutral means the text colour of the count label, not a warning colour.
        QCOMPARE(notice->palette().color(QPalette::WindowText), f.count->palette().color(QPalette::WindowText));
        f.workspace.resize(700, 500);
        // bottom() is the last row inside the rectangle, so a gap of 10 on a page 450 high puts it
        // at 450 - 1 - 10 = 439. The notice must follow the resize at once.
        QCOMPARE(notice->geometry().bottom(), f.page->height() - 1 - 10);

        f.workspace.showComputerHome();
        QVERIFY(notice->isHidden());
        // The monitor sends nothing new here, so the workspace has to remember that the folder is
        // being polled.
        f.open(f.path("shown"));
        QVERIFY(notice->isVisible());

        // Watches are available again. The notice goes once the monitor has noticed this on its
        // timer, so the check polls.
        kernel.setWatchLimit(16);
        QVERIFY(test::writeFile(f.path("shown/b.png")));
        QTRY_VERIFY_WITH_TIMEOUT(notice->isHidden(), zoravi::test::HangGuardMs);
        QVERIFY(!monitor.isPolling());
    }

    void removedRowsUpdateThePage()
    {
        WorkspaceFixture f;
        f.show();
        QVERIFY(test::makeTree(f.dir.path(), { "shown/a.png", "shown/b.png", "shown/c.png" }));
        f.open(f.path("shown"));
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：3 项"));
        f.dock.removeFiles({ f.path("shown/b.png") });
        // Checked without waiting: the count is already right when removeFiles() returns.
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：2 项"));
        QVERIFY(f.workspace.isGalleryShown());

        // The two entries left are a.png and c.png. With the canvas page in front, a removal still
        // updates the label but must not bring the gallery forward.
        f.workspace.showGallery(false, 2);
        QCOMPARE(f.workspace.currentIndex(), 0);
        QVERIFY(f.back->isHidden());
        f.dock.removeFiles({ f.path("shown/c.png") });
        QCOMPARE(f.workspace.currentIndex(), 0);  // removals keep the page
        QCOMPARE(f.count->text(), QStringLiteral("当前目录：1 项"));
    }
};

ZORAVI_TEST_MAIN(TestFolderGalleryWorkspace)
#include "tst_folder_gallery_workspace.moc"
