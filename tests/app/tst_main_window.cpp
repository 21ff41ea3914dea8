// The main window with its real parts, offscreen, over real folders of PNG and TIFF files: the computer home at
// start, opening folders (only the newest listing counts, a vanished folder), files, drops, pastes and the open
// dialog, carrying the gallery's preview into another category without reading it again, the repeat category's
// Space key, the repeat checks on entering that category, comparisons, renames, whole-computer results, the search
// of the shown folder and its sub-folders, the dock's counts following changes, restoring the window, and closing
// during a read. Started with every workflow: each category taken from the rail by a click, a resting drag and a
// drop, and the repeat check, a conversion and a fabric board run from their panels.
#include "account/service_url.h"
#include "account/session.h"
#include "app/frameless_window.h"
#include "app/main_window.h"
#include "app/open_selection.h"
#include "app/startup.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "folders/folder_library.h"
#include "folders/folder_scan.h"
#include "gallery/folder_breadcrumb.h"
#include "gallery/folder_filename_delegate.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "gallery/gallery_image_compare_dialog.h"
#include "gallery/gallery_image_preview_dialog.h"
#include "imaging/canvas.h"
#include "imaging/image_preview_controller.h"
#include "platform/directory_watch.h"
#include "platform/file_name_codec.h"
#include "support/magick_fakes.h"
#include "support/modal_user.h"
#include "support/png_writer.h"
#include "support/raw_names.h"
#include "support/repeat_patterns.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_input.h"
#include "tools/fabric_board_tiff_reader.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "rail_drag.h"
#include "window_environment.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>

using namespace zoravi;
using test::ModalUser;

namespace {

// The window and the parts a test looks at.
struct Window {
    MainWindow window;
    Canvas* canvas = window.findChild<Canvas*>();
    WorkflowNav* nav = window.findChild<WorkflowNav*>();
    FolderBrowser* browser = window.findChild<FolderBrowser*>();
    FolderGalleryWorkspace* gallery = window.findChild<FolderGalleryWorkspace*>();
    ImagePreviewController* preview = window.findChild<ImagePreviewController*>();

    Window()
    {
        window.show();
        QApplication::setActiveWindow(&window);
    }

    QString status() { return window.statusBar()->currentMessage(); }
    QString breadcrumb() const { return gallery->findChild<FolderBreadcrumb*>()->path(); }
    QString fabricBoardOrigin() const
    {
        const auto* summary = nav->findChild<QLabel*>(QStringLiteral("fabricBoardSource"));
        return summary->text().section(QLatin1Char('\n'), 0, 0);
    }

    // Makes a category the rail keeps hidden reachable, as an online workspace would, and clicks it.
    void enterCategory(int index)
    {
        QAbstractButton* button = nav->categories()->button(index);
        button->setEnabled(true);
        button->show();
        button->click();
    }

    // Waits until every listing and thumbnail in flight has answered.
    void settle()
    {
        folderScanPool()->waitForDone();
        QTest::qWait(50);
    }

    void doubleClickInGallery(const QString& path)
    {
        FolderGalleryView* view = browser->galleryView();
        const int row = int(browser->files().indexOf(path));
        const QModelIndex index = view->model()->index(row, 0);
        view->scrollTo(index);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    }
};

// The window as a start with every workflow builds it, signed out.
struct EveryWorkflowWindow {
    account::Session session;
    std::unique_ptr<MainWindow> window;
    WorkflowNav* nav = nullptr;
    WorkflowCategories* rail = nullptr;

    explicit EveryWorkflowWindow(const QString& folder)
        : session(nullptr, folder + QStringLiteral("/session.dpapi"), account::serviceBaseUrl(), 1000)
        , window(mainWindowFactory({ QStringLiteral("zoravi"), QString::fromLatin1(allWorkflowsSwitch) }, session))
        , nav(window->findChild<WorkflowNav*>())
        , rail(nav->categories())
    {
        window->show();
        QApplication::setActiveWindow(window.get());
    }

    // Clicks the category's rail button as the user does; whether the category is now current.
    bool click(int index)
    {
        QTest::mouseClick(rail->button(index), Qt::LeftButton);
        return nav->currentCategory() == index && rail->button(index)->isChecked();
    }

    // The index of the category the rail shows with the label; -1 when there is none.
    int category(const QString& label) const
    {
        for (int index = 0; index < rail->count(); ++index) {
            if (rail->button(index)->text() == label)
                return index;
        }
        return -1;
    }

    template <typename T>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QLatin1String(name));
    }
};

QMimeData* fileUrlData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data->setUrls(urls);
    return data;
}

// A drag of the files that enters the widget and is dropped there, as the window system delivers it.
bool dropOn(QWidget* target, const QStringList& paths)
{
    const std::unique_ptr<QMimeData> data(fileUrlData(paths));
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    test::WindowEnvironment environment;
    QTemporaryDir root;
    QString designs;  // a.png, b.tif, c.png, notes.txt and the folder sub
    QString large;    // 700 image files: a first listing filled in batches
    QString bigTiff;  // large enough that reading it takes a while
    QString pictures;  // the user's pictures folder, where the open dialog starts without a shown image

    QString design(const char* name) const { return designs + QLatin1Char('/') + QLatin1String(name); }

private slots:
    void initTestCase()
    {
        pictures = root.filePath(QStringLiteral("pictures"));
        QVERIFY(QDir().mkpath(pictures));
        QVERIFY(test::writeFile(environment.folder.filePath(QStringLiteral("config/user-dirs.dirs")),
                                "XDG_PICTURES_DIR=\"" + QFile::encodeName(pictures) + "\"\n"));
        designs = root.filePath(QStringLiteral("designs"));
        large = root.filePath(QStringLiteral("large"));
        QVERIFY(test::makeTree(designs, { "notes.txt", "sub/", "sub/inner.png" }));
        test::PngFixture png;
        png.width = 64;
        png.height = 48;
        QCOMPARE(test::writePng(design("a.png"), png), QString());
        QCOMPARE(test::writePng(design("c.png"), png), QString());
        test::TiffFixture tiff;
        tiff.width = 80;
        tiff.height = 60;
        QCOMPARE(test::writeTiff(design("b.tif"), tiff), QString());
        QStringList many;
        for (int i = 0; i < 700; ++i)
            many.append(QStringLiteral("pattern-%1.png").arg(i, 4, 10, QLatin1Char('0')));
        QVERIFY(test::makeTree(large, many));
        bigTiff = root.filePath(QStringLiteral("big.tif"));
        test::TiffFixture big;
        big.width = 12000;
        big.height = 12000;
        QCOMPARE(test::writeSparseTiff(bigTiff, big), QString());
    }

    void startsOnTheComputerHome()
    {
        Window w;
        QVERIFY(w.window.centralWidget()->isAncestorOf(w.gallery));
        QVERIFY(w.gallery->isAncestorOf(w.canvas));
        QCOMPARE(w.window.dockWidgetArea(w.nav), Qt::LeftDockWidgetArea);
        QCOMPARE(w.window.dockWidgetArea(w.browser), Qt::RightDockWidgetArea);
        QVERIFY(w.gallery->isGalleryShown());
        QVERIFY(w.gallery->findChild<QWidget*>(QStringLiteral("computerHomeButton"))->isVisible());
        QCOMPARE(w.nav->findChild<QLineEdit*>(QStringLiteral("previewPathEdit"))->text(), QStringLiteral("我的电脑"));
        QVERIFY(!w.browser->isVisible());
        QVERIFY(!w.window.statusBar()->isVisible());
        // The status line lives in the info panel below the workflow pages.
        auto* message = w.nav->findChild<QLabel*>(QStringLiteral("workspaceStatusMessage"));
        QCOMPARE(message->text(), QStringLiteral("打开或拖入图片 | 滚轮缩放 | 空格拖动"));
        QCOMPARE(w.window.findChild<QPushButton*>(QStringLiteral("openFilesButton"))->text(),
                 QStringLiteral("打开文件或文件夹  Ctrl+O"));
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前没有展示图片或文件夹。"));
    }

    void openingAFolder()
    {
        Window w;
        QStringList listedWhenAnnounced { QStringLiteral("not announced") };
        connect(&w.window, &MainWindow::folderLocationOpened, this,
                [&](const QString& folder) { listedWhenAnnounced = QStringList { folder } + w.browser->files(); });
        w.window.openDirectory(designs + QStringLiteral("/sub/../"));
        // Announced before anything is listed.
        QCOMPARE(listedWhenAnnounced, QStringList { designs });
        const QStringList entries { design("sub"), design("a.png"), design("b.tif"), design("c.png"),
                                    design("notes.txt") };
        QTRY_COMPARE(w.browser->files(), entries);
        QVERIFY(w.gallery->isGalleryShown());
        QCOMPARE(w.breadcrumb(), designs);
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前展示文件夹：%1").arg(designs));
        QCOMPARE(w.nav->findChild<QLineEdit*>(QStringLiteral("previewPathEdit"))->text(), designs);

        // The shown folder again only brings the gallery back; nothing is listed.
        w.gallery->findChild<QAbstractButton*>(QStringLiteral("galleryBackButton"))->click();
        QVERIFY(!w.gallery->isGalleryShown());
        const int revision = w.browser->listRevision();
        listedWhenAnnounced.clear();
        w.window.openDirectory(designs + QLatin1Char('/'));
        QCOMPARE(listedWhenAnnounced.value(0), designs);
        QVERIFY(w.gallery->isGalleryShown());
        w.settle();
        QCOMPARE(w.browser->listRevision(), revision);

        // Images only: the folder is listed again with its images.
        w.nav->findChild<QAbstractButton*>(QStringLiteral("previewShowImageFiles"))->click();
        QTRY_COMPARE(w.browser->files(), (QStringList { design("sub"), design("a.png"), design("b.tif"),
                                                        design("c.png") }));

        w.window.openDirectory(root.filePath(QStringLiteral("missing")));
        QCOMPARE(w.status(), QStringLiteral("文件夹不存在或无法访问"));
        QCOMPARE(w.breadcrumb(), designs);
    }

    // Folder A and then B before A's listing is back: only B's listing is ever applied.
    void onlyTheNewestListingApplies()
    {
        Window w;
        QStringList seen;
        connect(w.browser, &FolderBrowser::filterCountsChanged, this, [&] {
            if (!w.browser->files().isEmpty())
                seen.append(QFileInfo(w.browser->files().constFirst()).path());
        });
        w.window.openDirectory(large);
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->files().size(), 5);
        w.settle();
        QCOMPARE(w.browser->files().size(), 5);
        QVERIFY2(!seen.contains(large), qPrintable(seen.join(QLatin1Char(' '))));

        // A large first listing fills the list in batches; the newest folder still wins.
        w.window.openDirectory(large);
        QTRY_COMPARE(w.browser->files().size(), 700);
        QTRY_COMPARE(w.browser->imageList()->count(), 700);
        QCOMPARE(w.gallery->isGalleryShown(), true);
    }

    // A shown folder that disappears is re-listed from the change notification and emptied.
    void vanishedFolder_data()
    {
        QTest::addColumn<bool>("watchesSpent");
        QTest::newRow("watched") << false;
        // inotify_add_watch fails with ENOSPC, as on a machine whose watches are all taken: the folder is polled.
        QTest::newRow("watches spent") << true;
    }

    void vanishedFolder()
    {
        QFETCH(bool, watchesSpent);
        platform::failInotifyWatches(watchesSpent ? ENOSPC : 0);
        const auto restore = qScopeGuard([] { platform::failInotifyWatches(0); });
        Window w;
        const QString folder = root.filePath(QStringLiteral("vanishing"));
        QVERIFY(test::makeTree(folder, { "x.png", "y.png" }));
        w.window.openDirectory(folder);
        QTRY_COMPARE(w.browser->files().size(), 2);
        QVERIFY(QDir(folder).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("无法读取此文件夹"), zoravi::test::HangGuardMs);
        QVERIFY(w.browser->files().isEmpty());
        QCOMPARE(w.breadcrumb(), folder);
    }

    // A shown thumbnail follows its file: rewritten in place, replaced by a rename, or unreadable when first listed
    // and written in full later. The folder stays shown the whole time.
    void thumbnailsFollowTheirFiles()
    {
        Window w;
        const QString folder = root.filePath(QStringLiteral("resaved"));
        QVERIFY(QDir().mkpath(folder));
        const auto save = [](const QString& path, QColor colour, QSize size) {
            QImage image(size, QImage::Format_RGB32);
            image.fill(colour);
            return image.save(path, "PNG");
        };
        QVERIFY(save(folder + "/rewritten.png", Qt::red, QSize(40, 40)));
        QVERIFY(save(folder + "/replaced.png", Qt::red, QSize(40, 40)));
        QVERIFY(test::writeFile(folder + "/partial.png", QByteArray("\x89PNG\r\n\x1a\n")));
        // The tile's picture stands on its bottom edge, centred.
        const auto shown = [&](const QString& name) {
            const int row = int(w.browser->files().indexOf(folder + "/" + name));
            const QListWidgetItem* item = row >= 0 ? w.browser->imageList()->item(row) : nullptr;
            if (!item || item->icon().isNull())
                return QColor();
            return QColor(item->icon().pixmap(QSize(112, 110)).toImage().pixel(56, 100));
        };
        w.window.openDirectory(folder);
        QTRY_COMPARE_WITH_TIMEOUT(shown("rewritten.png"), QColor(Qt::red), zoravi::test::HangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(shown("replaced.png"), QColor(Qt::red), zoravi::test::HangGuardMs);
        QTRY_VERIFY_WITH_TIMEOUT(shown("partial.png").isValid(), zoravi::test::HangGuardMs);  // the standard file icon
        QVERIFY(shown("partial.png") != QColor(Qt::green));

        QVERIFY(save(folder + "/rewritten.png", Qt::blue, QSize(50, 30)));
        QTRY_COMPARE_WITH_TIMEOUT(shown("rewritten.png"), QColor(Qt::blue), zoravi::test::HangGuardMs);
        QVERIFY(save(folder + "/.next.png", Qt::green, QSize(30, 50)));
        QVERIFY(std::rename(qPrintable(folder + "/.next.png"), qPrintable(folder + "/replaced.png")) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(shown("replaced.png"), QColor(Qt::green), zoravi::test::HangGuardMs);
        QVERIFY(save(folder + "/partial.png", Qt::green, QSize(40, 40)));
        QTRY_COMPARE_WITH_TIMEOUT(shown("partial.png"), QColor(Qt::green), zoravi::test::HangGuardMs);
        QCOMPARE(w.breadcrumb(), folder);
    }

    // The shown file deleted through the file list's menu leaves the canvas and the title.
    void deletingTheShownFile()
    {
        Window w;
        const QString folder = root.filePath(QStringLiteral("deleting"));
        QVERIFY(test::makeTree(folder, { "keep.png" }));
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(folder + "/gone.png"));
        w.window.openDirectory(folder);
        QTRY_COMPARE(w.browser->files().size(), 2);
        w.gallery->findChild<QAbstractButton*>(QStringLiteral("galleryBackButton"))->click();
        QVERIFY(!w.gallery->isGalleryShown());
        w.browser->selectFile(folder + "/gone.png");
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), folder + "/gone.png", zoravi::test::HangGuardMs);
        QCOMPARE(w.window.windowTitle(), QStringLiteral("gone.png - Zoravi"));

        // What the menu's "删除" does once the file is in the trash.
        QVERIFY(QFile::remove(folder + "/gone.png"));
        w.browser->removeFiles({ folder + "/gone.png" });
        QCOMPARE(w.window.windowTitle(), QStringLiteral("Zoravi"));
        QCOMPARE(w.preview->currentPath(), QString());
        QVERIFY(w.canvas->scene()->items().isEmpty());
        QCOMPARE(w.nav->findChild<QLabel*>(QStringLiteral("fileLabel"))->text(), QString());
        QCOMPARE(w.browser->files(), QStringList { folder + "/keep.png" });
    }

    // A file whose name is not UTF-8 (GBK bytes from a Windows zip file), given as a program argument would give
    // it: opened under its exact bytes, its title shown readably.
    void undecodableName()
    {
        Window w;
        test::RawTemporaryDir dir;
        const QByteArray raw = QFile::encodeName(dir.path()) + '/' + test::gbkFlower + ".png";
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
        QVERIFY(test::writeRawFile(raw, png));
        char* argv[] = { const_cast<char*>("zoravi"), const_cast<char*>(raw.constData()) };
        const QStringList arguments = programArguments(2, argv);
        QCOMPARE(platform::encodeFileName(arguments.value(1)), raw);
        // What the open dialog's and the drops' files go through keeps it too.
        QCOMPARE(existingFilesOnce(arguments.mid(1)), arguments.mid(1));
        w.window.openFile(arguments.at(1));
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), arguments.at(1), zoravi::test::HangGuardMs);
        QCOMPARE(w.canvas->paintState().imageSize, QSize(24, 16));
        QCOMPARE(w.window.windowTitle(), QStringLiteral("花.png - Zoravi"));
    }

    void openingAFile()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->files().size(), 5);
        w.window.openFile(design("b.tif"));
        QVERIFY(!w.gallery->isGalleryShown());
        QVERIFY(w.browser->files().isEmpty());
        QTRY_COMPARE(w.preview->currentPath(), design("b.tif"));
        QCOMPARE(w.canvas->paintState().imageSize, QSize(80, 60));
        QCOMPARE(w.window.windowTitle(), QStringLiteral("b.tif - Zoravi"));
        QCOMPARE(w.nav->findChild<QLabel*>(QStringLiteral("fileLabel"))->text(), QStringLiteral("b.tif"));
        QVERIFY(w.nav->findChild<QLabel*>(QStringLiteral("sourceInfoLabel"))->text().startsWith(
            QStringLiteral("原图：80 × 60")));
        QCOMPARE(w.breadcrumb(), QString());
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前画布文件：b.tif"));
    }

    // The file opened in the gallery's preview goes onto the canvas of the new category without a second read.
    void carryIntoAnotherCategory()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        w.doubleClickInGallery(design("a.png"));
        auto* dialog = w.window.findChild<GalleryImagePreviewDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        QSignalSpy reads(w.preview, &ImagePreviewController::readingStarted);
        w.enterCategory(2);
        QCOMPARE(w.preview->currentPath(), design("a.png"));
        QCOMPARE(w.canvas->paintState().imageSize, QSize(64, 48));
        QCOMPARE(reads.count(), 0);
        QVERIFY(!dialog->isVisible());

        // Still loading when the category changes: shown once the load ends.
        w.enterCategory(0);
        w.settle();  // the dock lists the folder again for the preview category
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        QVERIFY(w.gallery->isGalleryShown());
        w.doubleClickInGallery(design("b.tif"));
        QVERIFY(dialog->isLoading());
        w.enterCategory(3);
        QCOMPARE(w.status(), QStringLiteral("正在将所选图片载入当前功能..."));
        QTRY_COMPARE(w.preview->currentPath(), design("b.tif"));
        QCOMPARE(reads.count(), 0);
    }

    // A result viewed from a cloud category leaves with it: what was shown before comes back, and where nothing
    // was, the window returns to its start instead of handing the result to the next category.
    void aViewedResultLeavesWithItsCategory()
    {
        Window w;
        w.enterCategory(2);
        w.window.openResultFile(design("a.png"));
        QTRY_COMPARE(w.preview->currentPath(), design("a.png"));
        QVERIFY(!w.gallery->isGalleryShown());
        w.enterCategory(1);
        QCOMPARE(w.preview->currentPath(), QString());
        QCOMPARE(w.canvas->paintState().imageSize, QSize());
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前没有展示图片或文件夹。"));
        QCOMPARE(w.window.windowTitle(), QStringLiteral("Zoravi"));

        w.window.openFile(design("c.png"));
        QTRY_COMPARE(w.preview->currentPath(), design("c.png"));
        w.window.openResultFile(design("b.tif"));
        QTRY_COMPARE(w.preview->currentPath(), design("b.tif"));
        w.enterCategory(3);
        QTRY_COMPARE(w.preview->currentPath(), design("c.png"));
    }

    // The closed preview's file is carried once; the category changes after that find it on the canvas already and
    // report no failure.
    void carriedOnceAfterThePreviewClosed()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        w.doubleClickInGallery(design("a.png"));
        auto* dialog = w.window.findChild<GalleryImagePreviewDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        dialog->close();
        QSignalSpy reads(w.preview, &ImagePreviewController::readingStarted);
        w.enterCategory(2);
        QCOMPARE(w.preview->currentPath(), design("a.png"));
        for (const int category : { 3, 0, 2 }) {
            w.enterCategory(category);
            w.settle();
            QVERIFY2(w.status() != QStringLiteral("未能读取刚才选择的图片，原图未改动"),
                     qPrintable(QStringLiteral("category %1").arg(category)));
        }
        QCOMPARE(w.preview->currentPath(), design("a.png"));
        QCOMPARE(reads.count(), 0);
    }

    // A gallery file whose preview failed is not carried; the canvas keeps what it showed.
    void carryOfAnUnreadableFile()
    {
        Window w;
        const QString folder = root.filePath(QStringLiteral("unreadable"));
        QVERIFY(test::makeTree(folder, { "broken.png", "other.png" }, "not an image"));
        w.window.openFile(design("a.png"));
        QTRY_COMPARE(w.preview->currentPath(), design("a.png"));
        w.window.openDirectory(folder);
        QTRY_COMPARE(w.browser->imageList()->count(), 2);
        w.doubleClickInGallery(folder + QStringLiteral("/broken.png"));
        auto* dialog = w.window.findChild<GalleryImagePreviewDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        QSignalSpy reads(w.preview, &ImagePreviewController::readingStarted);
        w.enterCategory(2);
        QCOMPARE(w.status(), QStringLiteral("未能读取刚才选择的图片，原图未改动"));
        QCOMPARE(w.preview->currentPath(), design("a.png"));
        QCOMPARE(reads.count(), 0);
    }

    // Entering the repeat check from the gallery checks the selected images; from the canvas page it checks the
    // canvas image, and never the gallery selection.
    void repeatCategoryChecksWhatIsShown()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        QVERIFY(w.gallery->isGalleryShown());
        auto* result = w.nav->findChild<QLabel*>(QStringLiteral("repeatCheckStatus"));
        QItemSelectionModel* selection = w.browser->imageList()->selectionModel();
        selection->select(w.browser->imageList()->model()->index(1, 0), QItemSelectionModel::Select);
        QCOMPARE(w.browser->selectedImageFiles(), QStringList { design("a.png") });
        w.enterCategory(1);
        QCOMPARE(result->text(), QStringLiteral("正在检查所选图片回位..."));

        w.enterCategory(0);
        w.settle();
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        selection->select(w.browser->imageList()->model()->index(1, 0), QItemSelectionModel::Select);
        selection->select(w.browser->imageList()->model()->index(3, 0), QItemSelectionModel::Select);
        w.enterCategory(1);
        QCOMPARE(result->text(), QStringLiteral("正在并发检查所选图片，完成后会标记各图边框"));

        w.enterCategory(0);
        w.settle();
        w.gallery->findChild<QAbstractButton*>(QStringLiteral("galleryBackButton"))->click();
        QVERIFY(!w.gallery->isGalleryShown());
        w.enterCategory(1);
        QCOMPARE(result->text(), QStringLiteral("请先打开图片"));
        QVERIFY(!w.gallery->isGalleryShown());
    }

    // A 16-bit CMYK TIFF with 128-row strips on the canvas is judged from the file itself, through the readers that
    // show it, and the card takes the verdict's colour: no clean preview's green beside "cannot decode".
    void repeatCheckOfADeepCmykTiffOnTheCanvas()
    {
        Window w;
        const QString deep = root.filePath(QStringLiteral("deep-tiles.tif"));
        test::TiffFixture fixture;
        fixture.width = 512;
        fixture.height = 512;
        fixture.samplesPerPixel = 4;
        fixture.photometric = 5;
        fixture.bitsPerSample = 16;
        fixture.rowsPerStrip = 128;
        const QImage tiles = test::tiled(test::seamlessTile(QSize(128, 128)), QSize(512, 512));
        QCOMPARE(test::writeTiff(deep, fixture, [&](int, int y, uint8_t* row, qsizetype) {
                     auto* inks = reinterpret_cast<quint16*>(row);
                     for (int x = 0; x < 512; ++x) {
                         for (int c = 0; c < 3; ++c)
                             inks[x * 4 + c] = quint16((255 - tiles.constScanLine(y)[x * 3 + c]) * 257);
                         inks[x * 4 + 3] = 0;
                     }
                 }),
                 QString());
        w.window.openFile(deep);
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), deep, zoravi::test::HangGuardMs);
        auto* result = w.nav->findChild<QLabel*>(QStringLiteral("repeatCheckStatus"));
        w.enterCategory(1);
        QTRY_COMPARE_WITH_TIMEOUT(result->text(), QStringLiteral("上下左右回位正常，未发现有明显接缝。"), zoravi::test::HangGuardMs);
        QCOMPARE(result->property("checkState").toString(), QStringLiteral("normal"));
    }

    void fabricBoardOriginFollowsTheSelection()
    {
        Window w;
        const QString folder = root.filePath(QStringLiteral("selection"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : { "a.png", "b.tif", "c.png" })
            QVERIFY(QFile::copy(design(name), folder + QLatin1Char('/') + QLatin1String(name)));
        w.window.openDirectory(folder);
        QTRY_COMPARE(w.browser->imageList()->count(), 3);
        QItemSelectionModel* selection = w.browser->imageList()->selectionModel();
        selection->select(w.browser->imageList()->model()->index(0, 0), QItemSelectionModel::Select);
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前展示文件：a.png"));
        selection->select(w.browser->imageList()->model()->index(1, 0), QItemSelectionModel::Select);
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("图库已选中 2 个文件"));
        // The re-listing after a selected file is gone keeps the selected file that is still there.
        QVERIFY(QFile::remove(folder + QStringLiteral("/b.tif")));
        QTRY_COMPARE(w.browser->files().size(), 2);
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前展示文件：a.png"));
    }

    void drops()
    {
        Window w;
        QVERIFY(dropOn(w.canvas->viewport(), { design("notes.txt"), design("a.png"), design("c.png") }));
        QTRY_COMPARE(w.preview->currentPath(), design("a.png"));
        QVERIFY(dropOn(w.nav, { design("c.png") }));
        QTRY_COMPARE(w.preview->currentPath(), design("c.png"));
        QVERIFY(!dropOn(w.nav, { design("sub") }));

        // In the comparison a drop outside the canvas only adds to the comparison; on the canvas it only opens.
        w.enterCategory(5);
        QSignalSpy reads(w.preview, &ImagePreviewController::readingStarted);
        QVERIFY(dropOn(w.nav, { design("a.png"), design("b.tif") }));
        QCOMPARE(w.nav->comparisonFiles(), (QStringList { design("a.png"), design("b.tif") }));
        QCOMPARE(reads.count(), 0);
        QVERIFY(dropOn(w.canvas->viewport(), { design("b.tif") }));
        QTRY_COMPARE(w.preview->currentPath(), design("b.tif"));
        QCOMPARE(w.nav->comparisonFiles().size(), 2);
    }

    // A pasted path is offered to the extensions first; a taken one changes nothing in the window.
    void pastedPaths()
    {
        Window w;
        bool take = true;
        QStringList offered;
        connect(
            &w.window, &MainWindow::pastedFileRequested, this,
            [&](const QString& file, bool* handled) {
                offered.append(file);
                *handled = take;
            },
            Qt::DirectConnection);
        QAction* paste = w.window.findChild<QAction*>(QStringLiteral("pasteImageAction"));
        QGuiApplication::clipboard()->setMimeData(fileUrlData({ design("c.png") }));
        paste->trigger();
        QTRY_COMPARE(offered, QStringList { design("c.png") });
        w.settle();
        QCOMPARE(w.preview->currentPath(), QString());
        QVERIFY(!w.preview->isReading());

        take = false;
        w.enterCategory(5);
        paste->trigger();
        QTRY_COMPARE(w.preview->currentPath(), design("c.png"));
        QCOMPARE(w.nav->comparisonFiles(), QStringList { design("c.png") });

        w.enterCategory(0);
        QGuiApplication::clipboard()->setMimeData(fileUrlData({ designs }));
        paste->trigger();
        QTRY_COMPARE(w.breadcrumb(), designs);
        QCOMPARE(offered.size(), 2);
    }

    void openDialog()
    {
        Window w;
        ModalUser user;
        QString startFolder;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            startFolder = dialog->directory().absolutePath();
            dialog->setDirectory(designs);
            ModalUser::typeAndAccept(dialog, QStringLiteral("\"a.png\" \"b.tif\""));
        });
        w.window.findChild<QPushButton*>(QStringLiteral("openFilesButton"))->click();
        QCOMPARE(user.fileDialogs, QStringList { QStringLiteral("打开文件或文件夹") });
        QCOMPARE(startFolder, pictures);
        // Several files: shown together in the gallery, all selected.
        QCOMPARE(w.browser->files(), (QStringList { design("a.png"), design("b.tif") }));
        QVERIFY(w.gallery->isGalleryShown());
        QCOMPARE(w.browser->selectedImageFiles().size(), 2);
        auto* library = w.window.findChild<FolderLibrary*>();
        QCOMPARE(library->recentLocations().size(), 2);

        // A folder: the dialog's shown folder with an empty name, through Ctrl+O.
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            dialog->setDirectory(designs + QStringLiteral("/sub"));
            ModalUser::typeAndAccept(dialog, QString());
        });
        // Back from the dialog the window has the keyboard again without anyone's help (no window manager here).
        QTRY_COMPARE(QApplication::activeWindow(), &w.window);
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(user.fileDialogs.size(), 2);
        QTRY_COMPARE(w.browser->files(), QStringList { design("sub/inner.png") });
        QCOMPARE(library->recentLocations().first().path, designs + QStringLiteral("/sub"));

        // A file that cannot be read is no recent location; one that opens is the first.
        const QString broken = root.filePath(QStringLiteral("unreadable/broken.png"));
        QVERIFY(test::writeFile(broken, "not a picture"));
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            dialog->setDirectory(QFileInfo(broken).absolutePath());
            ModalUser::typeAndAccept(dialog, QStringLiteral("broken.png"));
        });
        QTRY_COMPARE(QApplication::activeWindow(), &w.window);
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(user.fileDialogs.size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!user.boxes.isEmpty(), zoravi::test::HangGuardMs);
        QVERIFY2(user.boxes.last().startsWith(QStringLiteral("文件无法打开|")), qPrintable(user.boxes.last()));
        QCOMPARE(library->recentLocations().first().path, designs + QStringLiteral("/sub"));
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            dialog->setDirectory(designs);
            ModalUser::typeAndAccept(dialog, QStringLiteral("c.png"));
        });
        QTRY_COMPARE(QApplication::activeWindow(), &w.window);
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(user.fileDialogs.size(), 4);
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), design("c.png"), zoravi::test::HangGuardMs);
        QCOMPARE(library->recentLocations().first().path, design("c.png"));
        for (const auto& location : library->recentLocations())
            QVERIFY(location.path != broken);

        // While an image is read the open command does nothing at all.
        w.window.openFile(bigTiff);
        QVERIFY(w.preview->isReading());
        QVERIFY(!w.window.findChild<QPushButton*>(QStringLiteral("openFilesButton"))->isEnabled());
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        QTest::qWait(100);
        QCOMPARE(user.fileDialogs.size(), 4);
        QTRY_VERIFY(!w.preview->isReading());
    }

    // A single file from the open dialog brings its folder along behind the canvas: the side list marks the file,
    // the count and the whole-folder repeat check speak of the folder the dock shows, and the canvas stays.
    void aFileFromTheOpenDialogBringsItsFolder()
    {
        // Listings and thumbnails left running by earlier tests must not hold up this one's listing.
        QVERIFY(folderScanPool()->waitForDone(test::HangGuardMs));
        QVERIFY(QThreadPool::globalInstance()->waitForDone(test::HangGuardMs));
        Window w;
        ModalUser user;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            dialog->setDirectory(designs);
            ModalUser::typeAndAccept(dialog, QStringLiteral("c.png"));
        });
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(user.fileDialogs.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), design("c.png"), zoravi::test::HangGuardMs);
        QTRY_COMPARE(w.browser->imageFiles(), (QStringList { design("a.png"), design("b.tif"), design("c.png") }));
        w.settle();
        QVERIFY(!w.gallery->isGalleryShown());
        QCOMPARE(w.preview->currentPath(), design("c.png"));
        QCOMPARE(w.browser->selectedImageFiles(), QStringList { design("c.png") });
        QTRY_COMPARE(w.window.findChild<QLabel*>(QStringLiteral("folderGalleryCount"))->text(),
                     QStringLiteral("当前目录：%1 项").arg(w.browser->files().size()));
        QVERIFY(w.browser->files().size() >= 4);

        w.enterCategory(1);
        auto* result = w.nav->findChild<QLabel*>(QStringLiteral("repeatCheckStatus"));
        w.nav->findChild<QPushButton*>(QStringLiteral("checkAllRepeatButton"))->click();
        QCOMPARE(result->text(), QStringLiteral("正在检查当前文件夹全部 3 张图片..."));
        QTRY_COMPARE_WITH_TIMEOUT(result->text(), QStringLiteral("当前文件夹全部图片检查完成，结果已标记在各图边框上"),
                                  zoravi::test::HangGuardMs);
    }

    // A file refused while the repeat check is current: the card says which file and why instead of "reading" for
    // good, and the picture before it is no longer shown in its place.
    void aRefusedFileInTheRepeatCheck()
    {
        Window w;
        w.window.openFile(design("a.png"));
        QTRY_COMPARE_WITH_TIMEOUT(w.preview->currentPath(), design("a.png"), zoravi::test::HangGuardMs);
        auto* result = w.nav->findChild<QLabel*>(QStringLiteral("repeatCheckStatus"));
        w.enterCategory(1);
        QTRY_VERIFY_WITH_TIMEOUT(!result->text().startsWith(QStringLiteral("正在")), zoravi::test::HangGuardMs);

        const QString broken = root.filePath(QStringLiteral("refused/损坏.png"));
        QVERIFY(test::writeFile(broken, "not a picture"));
        ModalUser user;
        w.window.openFile(broken);
        QTRY_VERIFY_WITH_TIMEOUT(!user.boxes.isEmpty(), zoravi::test::HangGuardMs);
        QVERIFY2(result->text().startsWith(QStringLiteral("无法检查 损坏.png：")), qPrintable(result->text()));
        QVERIFY(result->text().size() > QStringLiteral("无法检查 损坏.png：").size());
        QCOMPARE(w.preview->currentPath(), QString());
        QVERIFY(w.preview->image().isNull());
        QCOMPARE(w.canvas->scene()->items().size(), 0);
        QCOMPARE(w.window.windowTitle(), QStringLiteral("Zoravi"));
    }

    // Pasted image data takes the place of the shown folder everywhere, the fabric-board origin included.
    void pastedImageReplacesTheShownFolder()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->files().size(), 5);
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkYellow);
        QGuiApplication::clipboard()->setImage(image);
        w.window.findChild<QAction*>(QStringLiteral("pasteImageAction"))->trigger();
        QTRY_COMPARE(w.window.windowTitle(), QStringLiteral("剪贴板图片 - Zoravi"));
        QVERIFY(w.browser->files().isEmpty());
        QCOMPARE(w.breadcrumb(), QString());
        QCOMPARE(w.fabricBoardOrigin(), QStringLiteral("当前画布文件：clipboard.png"));
    }

    // Leaving the maximised state puts the window back at its comfortable place; leaving the minimised one does not.
    void restoringTheWindow()
    {
        Window w;
        const QRect comfortable = comfortableGeometry(w.window.screen()->availableGeometry());
        w.window.move(comfortable.topLeft() + QPoint(7, 5));
        const QPoint moved = w.window.geometry().topLeft();
        QVERIFY(moved != comfortable.topLeft());
        w.window.showMinimized();
        QTRY_VERIFY(w.window.isMinimized());
        w.window.showNormal();
        QTRY_COMPARE(w.window.geometry().topLeft(), moved);

        w.window.showMaximized();
        QTRY_VERIFY(w.window.isMaximized());
        w.window.showNormal();
        QTRY_COMPARE(w.window.geometry().topLeft(), comfortable.topLeft());
    }

    // Closing interrupts the read: the slow ImageMagick child is killed and the window closes at once.
    void closingDuringARead()
    {
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("pid"));
        // The child never ends by itself: a close that waited for the read would not return.
        FakeMagick slowMagick(QStringLiteral("echo $$ > '%1'; exec sleep 100000").arg(pidFile),
                              QStringLiteral("exec sleep 100000"));
        const QString unreadable = dir.filePath(QStringLiteral("slow.tif"));
        QFile junk(unreadable);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("only ImageMagick might know");
        junk.close();

        Window w;
        w.window.openFile(unreadable);
        QVERIFY(w.preview->isReading());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, zoravi::test::HangGuardMs);
        QFile pidText(pidFile);
        QVERIFY(pidText.open(QIODevice::ReadOnly));
        const pid_t child = pid_t(pidText.readAll().trimmed().toInt());
        QVERIFY(child > 0);
        QCOMPARE(::kill(child, 0), 0);

        QVERIFY(w.window.close());
        QVERIFY(!w.window.isVisible());
        QVERIFY(!w.preview->isReading());
        QTRY_VERIFY(::kill(child, 0) != 0);

        // A read of our own engine stops as well.
        Window again;
        again.window.openFile(bigTiff);
        QVERIFY(again.preview->isReading());
        QVERIFY(again.window.close());
        QVERIFY(!again.preview->isReading());
    }

    // In the repeat check Space shows the guides while held and reaches no other widget; elsewhere it is a key.
    void spaceInTheRepeatCategory()
    {
        Window w;
        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->imageList()->count(), 5);
        w.enterCategory(1);
        FolderImageList* list = w.browser->imageList();
        list->setFocus();
        list->setCurrentRow(1, QItemSelectionModel::NoUpdate);
        QTest::keyPress(list, Qt::Key_Space);
        QVERIFY(w.canvas->paintState().guidePeek);
        QTest::keyRelease(list, Qt::Key_Space);
        QVERIFY(!w.canvas->paintState().guidePeek);
        QVERIFY(list->selectionModel()->selectedIndexes().isEmpty());

        // Leaving the program ends a peek whose key is still held.
        QTest::keyPress(list, Qt::Key_Space);
        QVERIFY(w.canvas->paintState().guidePeek);
        QEvent deactivate(QEvent::ApplicationDeactivate);
        QApplication::sendEvent(qApp, &deactivate);
        QVERIFY(!w.canvas->paintState().guidePeek);
        QTest::keyRelease(list, Qt::Key_Space);

        // Another category: Space is the list's own key again (it selects the current item).
        w.enterCategory(0);
        w.settle();  // the dock lists the folder again for the preview category
        QTRY_COMPARE(list->count(), 5);
        list->setFocus();
        list->setCurrentRow(1, QItemSelectionModel::NoUpdate);
        QTest::keyClick(list, Qt::Key_Space);
        QVERIFY(!w.canvas->paintState().guidePeek);
        QCOMPARE(list->selectionModel()->selectedIndexes().size(), 1);
    }

    void comparisons()
    {
        Window w;
        const QStringList nine(9, design("a.png"));
        emit w.browser->compareFilesRequested({ design("a.png") });
        emit w.browser->compareFilesRequested(nine);
        QVERIFY(!w.window.findChild<GalleryImageCompareDialog*>());
        emit w.browser->compareFilesRequested({ design("a.png"), design("b.tif") });
        QPointer<GalleryImageCompareDialog> first = w.window.findChild<GalleryImageCompareDialog*>();
        QVERIFY(first && first->isVisible());
        emit w.nav->compareRequested({ design("a.png"), design("b.tif"), design("c.png") });
        QTRY_VERIFY(!first);
        const QList<GalleryImageCompareDialog*> open = w.window.findChildren<GalleryImageCompareDialog*>();
        QCOMPARE(open.size(), 1);
        QVERIFY(open.first()->isVisible());
    }

    // Every built workflow is offered, the reserved category is not, and each is taken by a click, by a drag that
    // rests on its button and by a drop, which its page receives.
    void everyWorkflowIsTakenFromTheRail()
    {
        EveryWorkflowWindow w(root.path());
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get(), zoravi::test::HangGuardMs));
        QStringList offered;
        QList<int> indexes;
        for (int index = 0; index < w.rail->count(); ++index) {
            if (w.rail->button(index)->isVisible() && w.rail->button(index)->isEnabled()) {
                offered.append(w.rail->button(index)->text());
                indexes.append(index);
            }
        }
        QCOMPARE(offered, (QStringList { "图片预览", "回位检查", "格式转换", "米样打板", "多图对比", "文件传输",
                                         "以图搜图", "自动调色", "图片分色" }));
        QVERIFY(w.rail->button(WorkflowCategories::reservedCategory)->isHidden());

        const std::unique_ptr<QMimeData> image(fileUrlData({ design("a.png") }));
        const test::RailDrag drag { image.get(), Qt::CopyAction };
        for (int index : indexes.mid(1)) {
            QAbstractButton* button = w.rail->button(index);
            QVERIFY2(w.click(index), qPrintable(button->text()));
            QVERIFY(w.click(0));
            QVERIFY(drag.enter(button) && drag.move(button));
            QCOMPARE(w.nav->currentCategory(), 0);  // not before the drag rests
            QTRY_COMPARE(w.nav->currentCategory(), index);
            test::RailDrag::leave(button);
            // Back, and the button's release ends the drag.
            QVERIFY(w.click(0));
        }

        const std::unique_ptr<QMimeData> pair(fileUrlData({ design("a.png"), design("c.png") }));
        const test::RailDrag drop { pair.get(), Qt::CopyAction };
        QVERIFY(drop.enterAndDrop(w.rail->button(5)));
        QCOMPARE(w.nav->currentCategory(), 5);
        QCOMPARE(w.nav->comparisonFiles(), (QStringList { design("a.png"), design("c.png") }));
    }

    // With every workflow, the repeat check runs on the gallery's selection, and a fabric board and a conversion run
    // to the end from their panels.
    void workflowsRunFromTheirPanels()
    {
        const QString folder = root.filePath(QStringLiteral("every workflow"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : { "a.png", "c.png" })
            QVERIFY(QFile::copy(design(name), folder + QLatin1Char('/') + QLatin1String(name)));
        EveryWorkflowWindow w(root.path());
        auto* browser = w.window->findChild<FolderBrowser*>();
        w.window->openDirectory(folder);
        QTRY_COMPARE(browser->imageList()->count(), 2);
        browser->imageList()->selectAll();

        QVERIFY(w.click(w.category(QStringLiteral("回位检查"))));
        auto* repeat = w.child<QLabel>("repeatCheckStatus");
        QCOMPARE(repeat->text(), QStringLiteral("正在并发检查所选图片，完成后会标记各图边框"));
        QTRY_COMPARE_WITH_TIMEOUT(repeat->text(), QStringLiteral("所选图片检查完成，结果已标记在各图边框上"), zoravi::test::HangGuardMs);

        QVERIFY(w.click(w.category(QStringLiteral("米样打板"))));
        QCOMPARE(w.child<QLabel>("fabricBoardSource")->text().section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("图库已选中 2 个文件"));
        // Small sizes, so that the board takes moments.
        for (const auto& [name, value] : { std::pair { "fabricBoardWidthCm", 5.0 }, { "fabricBoardHeightCm", 4.0 },
                                           { "fabricBoardPrintWidthCm", 2.0 }, { "fabricBoardPrintHeightCm", 2.0 } })
            w.child<QDoubleSpinBox>(name)->setValue(value);
        w.child<QPushButton>("fabricBoardGenerateButton")->click();
        auto* board = w.child<QLabel>("fabricBoardStatus");
        QTRY_COMPARE_WITH_TIMEOUT(board->text(), QStringLiteral("米样打板完成，共生成 1 张 TIFF。"), zoravi::test::HangGuardMs);
        const QDir boards(folder + QStringLiteral("/米样打板结果"));
        QCOMPARE(boards.entryList({ "*.tif" }, QDir::Files).size(), 1);

        w.window->openFile(folder + QStringLiteral("/a.png"));
        QVERIFY(w.click(w.category(QStringLiteral("格式转换"))));
        auto* preview = w.window->findChild<ImagePreviewController*>();
        QTRY_COMPARE(preview->currentPath(), folder + QStringLiteral("/a.png"));
        ModalUser user;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            ModalUser::typeAndAccept(dialog, folder + QStringLiteral("/converted"));
        });
        w.child<QPushButton>("startConversionButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(folder).entryList({ "converted.*" }, QDir::Files).isEmpty(), zoravi::test::HangGuardMs);
        const QString converted = QDir(folder).filePath(QDir(folder).entryList({ "converted.*" }, QDir::Files).first());
        QTRY_COMPARE_WITH_TIMEOUT(QImage(converted).size(), QSize(64, 48), zoravi::test::HangGuardMs);
        QCOMPARE(user.boxes, QStringList());
    }

    // A board source the reader refuses: the refusal stays on the panel when the shown folder is listed again, and
    // no output folder appears.
    void refusedBoardSourceKeepsItsMessage()
    {
        const QString folder = root.filePath(QStringLiteral("refused board"));
        QVERIFY(QDir().mkpath(folder));
        const QString broken = folder + QStringLiteral("/broken.tif");
        test::TiffFixture tiff;
        tiff.width = 80;
        tiff.height = 60;
        QCOMPARE(test::writeTiff(broken, tiff), QString());
        QVERIFY(QFile::resize(broken, QFileInfo(broken).size() / 2));
        FabricBoardInput probe;
        probe.path = broken;
        const QString refusal = openFabricBoardTiff(probe);
        QVERIFY(!refusal.isEmpty());

        EveryWorkflowWindow w(root.path());
        auto* browser = w.window->findChild<FolderBrowser*>();
        w.window->openDirectory(folder);
        QTRY_COMPARE(browser->imageList()->count(), 1);
        browser->imageList()->selectAll();
        QVERIFY(w.click(w.category(QStringLiteral("米样打板"))));
        w.child<QPushButton>("fabricBoardGenerateButton")->click();
        auto* status = w.child<QLabel>("fabricBoardStatus");
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), refusal, zoravi::test::HangGuardMs);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/米样打板结果")));

        const QString notes = folder + QStringLiteral("/notes.txt");
        QVERIFY(test::writeFile(notes));
        QTRY_VERIFY(browser->files().contains(notes));
        QCOMPARE(browser->files(), (QStringList { broken, notes }));
        QCOMPARE(browser->selectedImageFiles(), QStringList { broken });
        QCOMPARE(status->text(), refusal);
    }

    // A second conversion of one image: the save dialog proposes a free, numbered name and asks nothing; a taken
    // name typed in is refused without an offer to replace it, and the first result stays as it was.
    void secondConversionToTheSameName()
    {
        const QString folder = root.filePath(QStringLiteral("converted twice"));
        QVERIFY(QDir().mkpath(folder));
        const QString source = folder + QStringLiteral("/a.png");
        QVERIFY(QFile::copy(design("a.png"), source));
        EveryWorkflowWindow w(root.path());
        w.window->openFile(source);
        QVERIFY(w.click(w.category(QStringLiteral("格式转换"))));
        QTRY_COMPARE(w.window->findChild<ImagePreviewController*>()->currentPath(), source);
        auto* start = w.child<QPushButton>("startConversionButton");
        ModalUser user;
        QStringList proposed;
        const auto acceptProposed = [&proposed](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            proposed.append(ModalUser::typedName(dialog));
            ModalUser::typeAndAccept(dialog, proposed.last());
        };
        const QString first = folder + QStringLiteral("/a_转换.png");
        const QString second = folder + QStringLiteral("/a_转换 (2).png");
        for (const QString& target : { first, second }) {
            user.then(acceptProposed);
            start->click();
            QTRY_COMPARE_WITH_TIMEOUT(QImage(target).size(), QSize(64, 48), zoravi::test::HangGuardMs);
            QTRY_VERIFY(start->isEnabled());
        }
        QCOMPARE(proposed, (QStringList { QStringLiteral("a_转换.png"), QStringLiteral("a_转换 (2).png") }));
        QCOMPARE(user.boxes, QStringList());

        QFile firstFile(first);
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray firstBytes = firstFile.readAll();
        firstFile.close();
        user.then([&first](QWidget* modal) { ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), first); });
        start->click();
        QCOMPARE(user.boxes, QStringList { QStringLiteral("目标已存在|请选择新的文件名，转换不会覆盖已有文件。") });
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        QCOMPARE(firstFile.readAll(), firstBytes);
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 3);
    }

    // In the repeat check, a file seen in the gallery's popup: back on the canvas page the card no longer shows that
    // unopened file's verdict, and the side list opens it on the canvas with a click.
    void repeatCheckOpensThePopupsFileFromTheSideList()
    {
        const QString folder = root.filePath(QStringLiteral("popup then list"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : { "a.png", "c.png" })
            QVERIFY(QFile::copy(design(name), folder + QLatin1Char('/') + QLatin1String(name)));
        const QString c = folder + QStringLiteral("/c.png");
        EveryWorkflowWindow w(root.path());
        auto* browser = w.window->findChild<FolderBrowser*>();
        auto* preview = w.window->findChild<ImagePreviewController*>();
        w.window->openDirectory(folder);
        QTRY_COMPARE(browser->imageList()->count(), 2);
        QVERIFY(w.click(w.category(QStringLiteral("回位检查"))));
        auto* card = w.child<QLabel>("repeatCheckStatus");

        FolderGalleryView* view = browser->galleryView();
        const QRect tile = view->visualRect(view->model()->index(int(browser->files().indexOf(c)), 0));
        // A click checks the selected file and its verdict comes onto the card; a double click shows it in the popup.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, tile.center());
        const QStringList notVerdicts { QStringLiteral("请先打开图片"), QStringLiteral("正在检查所选图片回位...") };
        QTRY_VERIFY_WITH_TIMEOUT(!notVerdicts.contains(card->text()), zoravi::test::HangGuardMs);
        const QString verdict = card->text();
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, tile.center());
        auto* dialog = w.window->findChild<GalleryImagePreviewDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        QCOMPARE(card->text(), verdict);

        QTest::mouseClick(w.child<QAbstractButton>("galleryBackButton"), Qt::LeftButton);
        QVERIFY(browser->isVisible());
        QCOMPARE(preview->currentPath(), QString());
        QCOMPARE(card->text(), QStringLiteral("请先打开图片"));

        FolderImageList* list = browser->imageList();
        const int row = int(browser->files().indexOf(c));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(row)).center());
        QTRY_COMPARE(preview->currentPath(), c);
        QCOMPARE(browser->selectedImageFiles(), QStringList { c });
    }

    // In the dark theme the column headers of the file dialogs and of the cloud task list are drawn in the theme's
    // panel colour, not as white bars.
    void tableHeadersTakeTheTheme()
    {
        ui_theme::Controller* themes = ui_theme::controller();
        const auto restore = qScopeGuard([themes, previous = themes->theme()] { themes->setTheme(previous); });
        themes->setTheme(ui_theme::Dark);
        const QColor panel = QColor::fromString(ui_theme::colors(ui_theme::Dark).panel);
        // A point of the first section inside its padding, away from the title and the borders.
        const auto sectionColour = [](QHeaderView* header) {
            return header->grab().toImage().pixelColor(header->sectionViewportPosition(0) + 3, 3);
        };

        EveryWorkflowWindow w(root.path());
        w.window->openFile(design("a.png"));
        QTRY_COMPARE(w.window->findChild<ImagePreviewController*>()->currentPath(), design("a.png"));
        ModalUser user;
        QMap<QString, QColor> seen;
        for (const auto& [category, button] : { std::pair { "格式转换", "startConversionButton" },
                                                { "多图对比", "imageCompareAddButton" },
                                                { "图片分色", "cloudPrintUpload" } }) {
            QVERIFY(w.click(w.category(QString::fromUtf8(category))));
            user.then([&seen, &sectionColour, category](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                QVERIFY(dialog);
                dialog->setViewMode(QFileDialog::Detail);
                QHeaderView* header = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))->header();
                QTRY_VERIFY(header->isVisible());
                seen.insert(QString::fromUtf8(category), sectionColour(header));
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            });
            w.child<QPushButton>(button)->click();
            QTRY_VERIFY(seen.contains(QString::fromUtf8(category)));
            QCOMPARE(seen.value(QString::fromUtf8(category)), panel);
        }

        w.child<QPushButton>("cloudTaskSummary")->click();
        auto* jobs = w.child<QTreeWidget>("cloudPrintJobs");
        QTRY_VERIFY(jobs->header()->isVisible());
        QCOMPARE(sectionColour(jobs->header()), panel);
    }

    // Renaming the shown image through the file list changes its name everywhere without reading it again.
    void renameOfTheShownImage()
    {
        Window w;
        const QString folder = root.filePath(QStringLiteral("renaming"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(design("a.png"), folder + QStringLiteral("/old.png")));
        w.window.openFile(folder + QStringLiteral("/old.png"));
        QTRY_COMPARE(w.window.windowTitle(), QStringLiteral("old.png - Zoravi"));
        QSignalSpy reads(w.preview, &ImagePreviewController::readingStarted);
        QVERIFY(QFile::rename(folder + QStringLiteral("/old.png"), folder + QStringLiteral("/new.png")));
        emit w.browser->fileRenamed(folder + QStringLiteral("/old.png"), folder + QStringLiteral("/new.png"));
        QCOMPARE(w.window.windowTitle(), QStringLiteral("new.png - Zoravi"));
        QCOMPARE(w.preview->currentPath(), folder + QStringLiteral("/new.png"));
        QCOMPARE(w.nav->findChild<QLabel*>(QStringLiteral("fileLabel"))->text(), QStringLiteral("new.png"));
        QCOMPARE(reads.count(), 0);
    }

    // The gallery's search of the shown folder and its sub-folders, typed into the real search box of a folder
    // opened from the dock's path field: the matches of every level show as tiles, with the pager's summary in the
    // count label of the info panel.
    void searchOfTheFolderAndItsSubFolders()
    {
        const QString grads = root.filePath(QStringLiteral("grads"));
        QStringList matches;
        for (int i = 0; i < 9; ++i) {
            const QString level = i < 3 ? QString() : (i < 6 ? QStringLiteral("sub/") : QStringLiteral("sub/deeper/"));
            matches.append(grads + QLatin1Char('/') + level + QStringLiteral("grad_%1.png").arg(i, 3, 10, QChar('0')));
        }
        QVERIFY(test::makeTree(grads, { "other.png", "notes.txt", "sub/other.png" }));
        test::PngFixture png;
        png.width = 40;
        png.height = 30;
        for (const QString& file : matches) {
            QVERIFY(QDir().mkpath(QFileInfo(file).path()));
            QCOMPARE(test::writePng(file, png), QString());
        }

        matches.sort();
        Window w;
        auto* pathEdit = w.nav->findChild<QLineEdit*>(QStringLiteral("previewPathEdit"));
        pathEdit->setText(grads);
        QTest::keyClick(pathEdit, Qt::Key_Return);
        QTRY_COMPARE(w.browser->files().size(), 6);
        QTRY_VERIFY(w.gallery->isGalleryShown());

        auto* searchBox = w.gallery->findChild<QLineEdit*>(QStringLiteral("folderFilenameSearch"));
        searchBox->setFocus();
        QTest::keyClicks(searchBox, QStringLiteral("grad_00"));
        QStringList shown;
        QTRY_VERIFY2_WITH_TIMEOUT((shown = w.browser->files(), shown.sort(), shown == matches),
                                  qPrintable(shown.join(QLatin1Char(' '))), zoravi::test::HangGuardMs);
        QVERIFY(w.gallery->isGalleryShown());
        QTRY_COMPARE(w.browser->galleryView()->model()->rowCount(), 9);
        auto* count = w.gallery->findChild<QLabel*>(QStringLiteral("folderGalleryCount"));
        QVERIFY(!count);  // handed to the info panel of the dock
        count = w.window.findChild<QLabel*>(QStringLiteral("folderGalleryCount"));
        QTRY_COMPARE(count->text(), QStringLiteral("找到 9 项（含子目录）"));
        QVERIFY(count->isVisible());
        QVERIFY(count->parentWidget()->rect().contains(count->geometry()));

        // Emptying the box brings the folder's own listing back.
        searchBox->clear();
        QTRY_COMPARE(w.browser->files().size(), 6);
    }

    // The dock's folder and file counts follow a trash move made in the file list, a file renamed there and a
    // change made outside the program.
    void dockCountsFollowChanges()
    {
        const QString folder = root.filePath(QStringLiteral("counted"));
        QVERIFY(test::makeTree(folder, { "one.png", "two.png", "three.png", "notes.txt", "inner/" }));
        Window w;
        auto* status = w.nav->findChild<QLabel*>(QStringLiteral("previewFolderStatus"));
        w.window.openDirectory(folder);
        QTRY_COMPARE(status->text(), QStringLiteral("1 个文件夹，4 个文件"));

        const QString two = folder + QStringLiteral("/two.png");
        // What the context menu does once the file is in the trash.
        QVERIFY(QFile::remove(two));
        w.browser->removeFiles({ two });
        QTRY_COMPARE(status->text(), QStringLiteral("1 个文件夹，3 个文件"));

        QVERIFY(test::writeFile(folder + QStringLiteral("/later.png")));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("second")));
        QTRY_COMPARE(status->text(), QStringLiteral("2 个文件夹，4 个文件"));

        // Images only: renaming an image to a text file leaves one image fewer.
        w.nav->findChild<QAbstractButton*>(QStringLiteral("previewShowImageFiles"))->click();
        QTRY_COMPARE(status->text(), QStringLiteral("2 个文件夹，3 张图片"));
        const QString one = folder + QStringLiteral("/one.png");
        const QString renamed = folder + QStringLiteral("/one.txt");
        QVERIFY(QFile::rename(one, renamed));
        emit qobject_cast<FolderFilenameDelegate*>(w.browser->imageList()->itemDelegate())->fileRenamed(one, renamed);
        QTRY_COMPARE(status->text(), QStringLiteral("2 个文件夹，2 张图片"));
    }

    // Whole-computer results replace the shown folder, and a listing still in flight is dropped.
    void wholeComputerResultsAndHome()
    {
        Window w;
        w.window.openDirectory(large);
        emit w.nav->globalPreviewResultsReady({ design("a.png"), design("c.png") });
        w.settle();
        QCOMPARE(w.browser->files(), (QStringList { design("a.png"), design("c.png") }));
        QVERIFY(w.gallery->isGalleryShown());
        QCOMPARE(w.breadcrumb(), QString());

        w.window.openDirectory(designs);
        QTRY_COMPARE(w.browser->files().size(), 5);
        w.gallery->findChild<QAbstractButton*>(QStringLiteral("computerHomeButton"))->click();
        QVERIFY(w.browser->files().isEmpty());
        QCOMPARE(w.nav->findChild<QLineEdit*>(QStringLiteral("previewPathEdit"))->text(), QStringLiteral("我的电脑"));
        QCOMPARE(w.breadcrumb(), QString());
        // A change of the old folder no longer lists anything.
        QVERIFY(test::writeFile(design("later.png")));
        w.settle();
        QVERIFY(w.browser->files().isEmpty());
        QVERIFY(QFile::remove(design("later.png")));
    }
};

ZORAVI_TEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
