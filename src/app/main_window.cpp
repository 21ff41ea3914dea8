/*
 * Joins the canvas, the gallery, the side list and the workflow dock into one window and decides
 * which image or folder they show. Requests from the tool bar, dialog, clipboard, drops and lists
 * mostly end in openFile, openFiles or openDirectory. A folder opens in two steps: openDirectory
 * empties the lists, and the listing arrives later in onFolderListing, which drops it if it is out
 * of date. The shared state is context, holding folder and selection; updateContext passes it to
 * the dock and the gallery and has to follow changes to it. setGalleryShown switches between the
 * gallery page and the canvas page.
 */
#include "app/main_window.h"

#include "app/file_drop.h"
#include "app/frameless_window.h"
#include "app/open_selection.h"
#include "app/system_open_dialog.h"
#include "app/title_bar.h"
#include "app/workflow_nav.h"
#include "app/workspace_tool_bar.h"
#include "folders/folder_change_monitor.h"
#include "folders/folder_library.h"
#include "folders/folder_scan.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "gallery/gallery_image_compare_dialog.h"
#include "gallery/gallery_image_preview_dialog.h"
#include "imaging/canvas.h"
#include "imaging/clipboard_paste_controller.h"
#include "imaging/image_preview_controller.h"
#include "indexing/fixed_drive_index.h"
#include "platform/file_name_codec.h"
#include "tools/conversion_panel.h"
#include "tools/gallery_repeat_controller.h"
#include "tools/image_conversion_controller.h"
#include "tools/repeat_service.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QStatusBar>

#include <utility>

namespace zoravi {
namespace {

// Category indexes as categoryChanged reports them. Index 0, written out in the code below, is the
// category in which folders are browsed.
constexpr int comparisonCategory = 5;
// How long closing the window waits for an interrupted read to end.
constexpr int closeReadWaitMs = 3000;
constexpr int repeatCategory = 1;
// A first listing larger than this goes into an empty file list in batches.
constexpr int incrementalListingLimit = 512;

const char* const carryingText = "正在将所选图片载入当前功能...";
const char* const carryFailedText = "未能读取刚才选择的图片，原图未改动";

// An image that comes with an error text counts as unusable too.
bool usablePreview(const Preview& preview)
{
    return !preview.image.isNull() && preview.error.isEmpty();
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    // These parts come first because the controllers and the gallery below take them as
    // constructor arguments.
    canvas = new Canvas(this);
    workflowNav = new WorkflowNav(this);
    repeatService = new RepeatService(this);
    folderBrowser = new FolderBrowser(this);
    folderMonitor = new FolderChangeMonitor(this);
    fileDrop = new FileDrop(this, canvas);
    pasteController = new ClipboardPasteController(this);
    openButton = new QPushButton(QStringLiteral("打开文件或文件夹  Ctrl+O"), this);

    imagePreview = new ImagePreviewController(canvas, workflowNav, this);
    // The function is asked when a conversion needs the canvas image, so it reports the image of
    // that moment and not the one present now.
    conversion = new ImageConversionController(
        workflowNav->findChild<ConversionPanel*>(),
        [this] {
            return ImageConversionController::CanvasImage { imagePreview->currentPath(), imagePreview->sourceSize() };
        },
        this);
    galleryRepeat = new GalleryRepeatController(repeatService, folderBrowser, workflowNav, this);
    connect(imagePreview, &ImagePreviewController::statusMessage, statusBar(), &QStatusBar::showMessage);
    connect(conversion, &ImageConversionController::statusMessage, statusBar(), &QStatusBar::showMessage);
    connect(imagePreview, &ImagePreviewController::busyChanged, openButton,
            [this](bool busy) { openButton->setEnabled(!busy); });
    connect(imagePreview, &ImagePreviewController::cancelRepeatRequested, repeatService, &RepeatService::cancel);
    connect(imagePreview, &ImagePreviewController::checkRequested, this, [this] { checkCurrentImage(); });
    connect(imagePreview, &ImagePreviewController::readingStarted, workflowNav,
            [this] { workflowNav->showRepeatResult(QStringLiteral("正在读取图片...")); });
    connect(imagePreview, &ImagePreviewController::openFailed, this,
            [this](const QString& filename, const QString& reason) { onOpenFailed(filename, reason); });
    connect(imagePreview, &ImagePreviewController::changed, this,
            [this](const QString& filename, const QSize& size, double dpi, bool pasted) {
                // A file chosen in the open dialog joins the recent locations once it is shown, never when its
                // reading failed.
                if (!pasted && !pendingRecentFile.isEmpty() && filename == pendingRecentFile)
                    folderLibrary->addRecentFile(filename);
                // Cleared by whichever image is shown next, so a file chosen earlier cannot enter
                // the recent list later on.
                pendingRecentFile.clear();
                onImageShown(filename, size, dpi, pasted);
            });

    setWindowTitle(QStringLiteral("Zoravi"));
    // Placed before the minimum size is set, which then enlarges a window that came out too small:
    // an available area of 800 x 480 gives 584 x 418, raised to 640 x 420.
    placeComfortably(this);
    setMinimumSize(640, 420);
    gallery = new FolderGalleryWorkspace(canvas, folderBrowser->galleryView(), this);
    setCentralWidget(gallery);
    connect(fileDrop, &FileDrop::fileDropped, this,
            [this](const QString& filename, bool previewTarget) { onFileDropped(filename, previewTarget); });
    connect(fileDrop, &FileDrop::filesDropped, this, [this](const QStringList& files) { onFilesDropped(files); });
    titleBar = installTitleBar(this);
    addDockWidget(Qt::LeftDockWidgetArea, workflowNav);
    addDockWidget(Qt::RightDockWidgetArea, folderBrowser);

    connect(folderBrowser, &FolderBrowser::fileSelected, this,
            [this](const QString& filename) { onFileSelected(filename); });
    connect(folderBrowser, &FolderBrowser::compareFilesRequested, this,
            [this](const QStringList& files) { openComparison(files); });
    // Needs the gallery, the folder browser and the monitor created above, and creates the folder
    // scan that listings go through.
    connectNavigation();
    connect(folderBrowser, &FolderBrowser::galleryExpandRequested, this, [this](bool expanded) {
        if (expanded) {
            // Remembers the user's choice of page, which the window returns to when category 0
            // becomes current again.
            galleryPreferred = true;
            setGalleryShown(true);
        } else {
            returnToCanvas();
        }
    });
    connect(folderBrowser, &FolderBrowser::fileRenamed, this,
            [this](const QString& oldFilename, const QString& newFilename) { onFileRenamed(oldFilename, newFilename); });
    connect(gallery, &FolderGalleryWorkspace::returnToCanvasRequested, this, [this] { returnToCanvas(); });

    connect(workflowNav, &WorkflowNav::repeatModeRequested, canvas, &Canvas::setRepeatMode);
    connect(workflowNav, &WorkflowNav::repeatGuidesRequested, canvas, &Canvas::setRepeatGuidesVisible);
    // On the gallery page this request is ignored; there the checks follow the committed selection
    // through checkGallerySelection.
    connect(workflowNav, &WorkflowNav::checkRequested, this, [this] {
        if (!gallery->isGalleryShown())
            checkCurrentImage();
    });
    connect(workflowNav, &WorkflowNav::checkAllRequested, galleryRepeat, &GalleryRepeatController::checkAll);
    conversion->connectWorkflow(folderBrowser, [this] { return gallery->isGalleryShown(); });
    connect(workflowNav, &WorkflowNav::compareRequested, this,
            [this](const QStringList& files) { openComparison(files); });
    // The gallery learns whether it is available before the window reacts to the new category.
    connect(workflowNav, &WorkflowNav::categoryChanged, gallery,
            [this](int index) { gallery->setGalleryEnabled(index == 0); });
    connect(workflowNav, &WorkflowNav::categoryChanged, this, [this](int index) { onCategoryChanged(index); });

    connect(workflowNav, &WorkflowNav::previewFolderSelected, this,
            [this](const QString& directory, const QStringList& folders, const QStringList& images, bool preserve) {
                onPreviewFolderSelected(directory, folders, images, preserve);
            });
    connect(folderBrowser->imageList()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateContext(); });
    connect(folderBrowser, &FolderBrowser::gallerySelectionCommitted, this,
            [this](const QStringList& files) { checkGallerySelection(files); });
    folderBrowser->setBrowsing(true);
    updateContext();
    connect(canvas, &Canvas::repeatModeChanged, workflowNav,
            [this](RepeatMode mode) { workflowNav->selectRepeatModeSilently(mode); });

    setupActions();

    connect(canvas, &Canvas::toolChanged, this, [this](const QString& name) {
        statusBar()->showMessage(name + QStringLiteral("工具 | H 手形 / Z 缩放"), 3000);
    });
    connect(canvas, &Canvas::detailReadFailed, this, [this] {
        statusBar()->showMessage(QStringLiteral("部分原像素区域读取失败，请检查文件后重新打开"), 5000);
    });
    statusBar()->showMessage(QStringLiteral("打开或拖入图片 | 滚轮缩放 | 空格拖动"));
    infoLabels = installWorkspaceInfoPanel(this, workflowNav->findChild<QWidget*>(QStringLiteral("workflowPanel")),
                                           canvas, gallery->findChild<QLabel*>(QStringLiteral("folderGalleryCount")));
    canvas->setFocus(Qt::OtherFocusReason);
    ui_theme::styleWindow(this);
    qApp->installEventFilter(this);
    // Last, because it resets nearly every part built above.
    showComputerHome();
}

// Background work is cancelled first, then the two controllers are deleted while the widgets they
// use still exist.
MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    conversion->cancel();
    repeatService->cancel();
    delete pasteController;
    pasteController = nullptr;
    delete imagePreview;
    // setGalleryShown and updateContext test this pointer, so a signal that reaches them during
    // the teardown finds null and not a deleted object.
    imagePreview = nullptr;
    // The children go after this body; nothing they emit on the way may reach the half-destroyed window.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void MainWindow::connectNavigation()
{
    folderScan = new FolderScan(this);
    gallery->attachDirectorySearch(workflowNav->findChild<FixedDriveIndex*>());

    connect(gallery, &FolderGalleryWorkspace::computerRequested, this, [this] { showComputerHome(); });
    connect(workflowNav, &WorkflowNav::computerRequested, this, [this] { showComputerHome(); });
    connect(workflowNav, &WorkflowNav::computerLocationRequested, this,
            [this](const QString& directory) { openDirectory(directory); });
    connect(folderBrowser, &FolderBrowser::directoryOpened, this,
            [this](const QString& directory) { openDirectory(directory); });
    connect(gallery, &FolderGalleryWorkspace::directoryRequested, this,
            [this](const QString& directory) { openDirectory(directory); });
    connect(gallery, &FolderGalleryWorkspace::filenameFilterChanged, folderBrowser, &FolderBrowser::setFilenameFilter);
    connect(folderBrowser, &FolderBrowser::filterCountsChanged, gallery, &FolderGalleryWorkspace::setFilterCounts);
    // The listing brings both all files and the images, and onFolderListing picks by this setting,
    // so a change needs a new listing. During a folder search the results stay and nothing is
    // listed.
    connect(workflowNav, &WorkflowNav::previewFileTypesChanged, this, [this](bool allFiles) {
        gallery->setAllFileTypes(allFiles);
        if (context.hasFolder && !gallery->isDirectorySearchActive())
            loadWorkspaceFolder();
    });
    // Results can arrive after the folder has been left; without a folder they are dropped.
    connect(gallery, &FolderGalleryWorkspace::directorySearchResultsReady, this, [this](const QStringList& files) {
        if (!context.hasFolder)
            return;
        folderBrowser->setFiles(files, true);
        restoreGalleryState();
        updateContext();
    });
    // The search results replaced the folder's entries in the browser, so the folder has to be
    // listed again.
    connect(gallery, &FolderGalleryWorkspace::directorySearchCleared, this, [this] {
        if (context.hasFolder)
            loadWorkspaceFolder();
    });
    connect(workflowNav, &WorkflowNav::globalPreviewResultsReady, this,
            [this](const QStringList& files) { onGlobalResults(files); });
    // A late notice about the folder watched before does not match the context and is ignored,
    // here and in directoryChanged below.
    connect(folderMonitor, &FolderChangeMonitor::filesChanged, this,
            [this](const QString& directory, const QStringList& files) {
                if (context.hasFolder && directory == context.folder)
                    folderBrowser->refreshPictures(files);
            });
    connect(folderMonitor, &FolderChangeMonitor::pollingChanged, gallery, &FolderGalleryWorkspace::setFolderPolled);
    connect(folderMonitor, &FolderChangeMonitor::directoryChanged, this, [this](const QString& directory) {
        if (context.hasFolder && directory == context.folder)
            loadWorkspaceFolder();
    });
    // Concerns the window only when the image on the canvas is among the removed files.
    connect(folderBrowser, &FolderBrowser::filesRemoved, this, [this](const QStringList& paths) {
        const QString current = imagePreview->currentPath();
        if (current.isEmpty() || !paths.contains(current))
            return;
        closeShownImage();
        updateContext();
    });
    // A change in the shown folder lists it again, and that listing also reaches the dock; for
    // another folder only the dock is refreshed.
    connect(folderBrowser, &FolderBrowser::filesChanged, this, [this](const QString& directory) {
        if (context.hasFolder && QDir(directory).absolutePath() == context.folder)
            loadWorkspaceFolder();
        else
            workflowNav->refreshPreviewFolder(true, directory);
    });
}

void MainWindow::setupActions()
{
    WorkspaceCommands commands;
    commands.open = [this] { openWithDialog(); };
    commands.paste = [this] { paste(); };
    commands.copy = [this] { imagePreview->copyImage(); };
    commands.openLocation = [this](const QString& path, bool isFolder) {
        if (isFolder)
            openDirectory(path);
        else
            openFile(path);
    };
    // folderLibrary gets its value here. The constructor's lambda that adds recent files reads it
    // only after a file from the open dialog has been shown, which is later than this.
    folderLibrary = installToolBar(this, openButton, canvas, commands);
    connect(pasteController, &ClipboardPasteController::openLocationRequested, this,
            [this](const QString& path, bool folder) { openPastedLocation(path, folder); });
    imagePreview->connectClipboard(pasteController);
}

// ---- Opening -------------------------------------------------------------------------------------------------

void MainWindow::forgetGalleryFiles()
{
    // The file of the popup, the file waiting to be carried to the canvas and the file to mark in
    // the next listing all belong to the current set of files. They are dropped together when that
    // set is replaced, or a later listing or preview would act on an old name.
    galleryPreviewFile.clear();
    pendingCarryFile.clear();
    openedFileToMark.clear();
}

// Shows one file with no folder behind it. A listing still on its way is harmless: once the
// context is cleared, onFolderListing finds no folder and drops it. The image itself arrives later
// through the controller's changed signal.
void MainWindow::openFile(const QString& path)
{
    gallery->leaveComputerHome();
    setGalleryShown(false);
    folderMonitor->clear();
    workflowNav->cancelGlobalSearch();
    forgetGalleryFiles();
    context.clear();
    folderBrowser->setFiles({}, false);
    updateContext();
    imagePreview->open(path);
}

// Remembers what was on show so that onCategoryChanged can bring it back when the user leaves the
// category.
void MainWindow::openResultFile(const QString& path)
{
    // Several results in a row return to what was shown before the first of them.
    ShownResult before = shownResult;
    // A new record starts if there is none, if a folder is open, or if the canvas no longer shows
    // the last result. With a.png on the canvas, opening r1 and, once that is showing, r2 keeps
    // a.png as the image to return to.
    if (before.category < 0 || context.hasFolder || imagePreview->currentPath() != before.file)
        before = { currentCategory, {}, context.hasFolder ? context.folder : QString(), imagePreview->currentPath() };
    openFile(path);
    before.file = path;
    shownResult = before;
}

// Does not update the context; callers do that afterwards, directly or through showComputerHome.
void MainWindow::closeShownImage()
{
    imagePreview->closeImage();
    setWindowTitle(QStringLiteral("Zoravi"));
    infoLabels.setFileName(QString());
    infoLabels.setSourceInfo(QSize(), 0);
}

void MainWindow::openDirectory(const QString& path)
{
    // Made absolute so that it can be compared with context.folder, which is kept in the same
    // form.
    const QString directory = QDir(path).absolutePath();
    // The folder is already open, so it is not listed again; the call only announces it and brings
    // the gallery forward.
    if (context.hasFolder && directory == context.folder) {
        emit folderLocationOpened(directory);
        if (!gallery->isGalleryShown()) {
            galleryPreferred = true;
            setGalleryShown(true);
        }
        return;
    }
    // Checked before anything is reset, so a missing folder leaves the current view as it was.
    if (!QFileInfo(directory).isDir()) {
        statusBar()->showMessage(QStringLiteral("文件夹不存在或无法访问"), 5000);
        return;
    }
    // Emitted while the old files are still listed; a receiver that wants the new state has to
    // wait for a later turn of the event loop.
    emit folderLocationOpened(directory);
    gallery->leaveComputerHome();
    imagePreview->cancel(true);
    repeatService->cancel();
    galleryRepeat->reset();
    folderMonitor->watch(directory);
    workflowNav->cancelGlobalSearch();
    workflowNav->selectPreviewFolder(directory);
    forgetGalleryFiles();
    // The folder is known but its images are not yet; they come with the listing.
    context.setFolder(directory, {}, true);
    // The emptied list also matters to applyFolderListing, which treats a large listing
    // differently when it meets an empty list.
    folderBrowser->setFiles({}, true);
    galleryPreferred = true;
    setGalleryShown(true);
    updateContext();
    // Needs the folder set in the context above, which it reads to make its request.
    loadWorkspaceFolder();
}

void MainWindow::loadWorkspaceFolder()
{
    // Each request gets its own number and the answer brings it back. If request 5 goes out before
    // the answer to 4 is in, the answer to 4 no longer matches and is dropped. Other code raises
    // the number just to make pending answers out of date.
    const quint64 request = ++listingRequest;
    const QString folder = context.folder;
    folderScan->request(
        folder, [this, request, folder](FolderListing listing) { onFolderListing(request, folder, listing); }, false,
        true);
}

void MainWindow::onFolderListing(quint64 request, const QString& folder, const FolderListing& listing)
{
    // Only the newest request for the folder still shown counts.
    if (request != listingRequest || !context.hasFolder || folder != context.folder)
        return;
    // The dock's folder and file counts follow every listing of the shown folder: after opening it, and after
    // renames, trash moves and outside changes.
    workflowNav->showPreviewListing(listing);
    // The empty lists replace the old entries, so a folder that vanished does not go on showing
    // its files.
    if (!listing.exists) {
        applyFolderListing(folder, {}, {}, {});
        statusBar()->showMessage(QStringLiteral("无法读取此文件夹"), 5000);
        return;
    }
    applyFolderListing(folder, listing.directories, workflowNav->allFileTypes() ? listing.files : listing.imageFiles,
                       listing.imageFiles);
}

// Puts a listing on screen, provided it belongs to the shown folder. False means another folder is
// shown or none, and onPreviewFolderSelected then makes the full switch.
bool MainWindow::applyFolderListing(const QString& folder, const QStringList& directories, const QStringList& files,
                                    const QStringList& images)
{
    if (!context.hasFolder || QDir(folder).absolutePath() != context.folder)
        return false;
    // Set even when a search keeps the listing off the screen, so the context knows the folder's
    // images in either case.
    context.setFolderImages(images);
    // The gallery's search of the folder and its sub-folders takes the folder's own entries from this listing; while
    // it runs, its results stay on screen instead of the listing.
    if (gallery->setDirectoryEntries(directories, files) || (currentCategory == 0 && gallery->isDirectorySearchActive()))
        return true;
    const QStringList entries = directories + files;
    // A filled list is updated in place whatever the size, and so is an empty one with up to 512
    // entries. A first listing of 20,000 entries goes through setFiles, and the next one for that
    // folder through updateFiles.
    if (folderBrowser->files().size() != 0 || entries.size() <= incrementalListingLimit)
        folderBrowser->updateFiles(entries);
    else
        folderBrowser->setFiles(entries, true);
    // The set is built only when there is a remembered file to look up. A file the folder no
    // longer has is forgotten.
    if (!galleryPreviewFile.isEmpty() || !pendingCarryFile.isEmpty()) {
        const QSet<QString> listed(images.cbegin(), images.cend());
        if (!listed.contains(galleryPreviewFile))
            galleryPreviewFile.clear();
        if (!listed.contains(pendingCarryFile))
            pendingCarryFile.clear();
    }
    // The exchange empties the name, so one listing marks the file and later ones leave the
    // selection alone. While the gallery is shown the name is kept for a later listing.
    if (!openedFileToMark.isEmpty() && !gallery->isGalleryShown())
        folderBrowser->showOpenFile(std::exchange(openedFileToMark, QString()));
    // After the list is filled, because the page and the visibility of the side list depend on the
    // number of files.
    restoreGalleryState();
    updateContext();
    return true;
}

// One file goes to the canvas with its folder behind it; several go to the gallery as a set
// without a folder.
void MainWindow::openFiles(const QStringList& paths)
{
    const QStringList files = existingFilesOnce(paths);
    if (files.isEmpty())
        return;
    gallery->leaveComputerHome();
    // openFile clears the context and the remembered names, so the folder and the file to mark are
    // set after it. In the other order they would be lost.
    if (files.size() == 1) {
        setGalleryShown(false);
        openFile(files.first());
        const QString folder = QFileInfo(files.first()).absolutePath();
        workflowNav->syncPreviewDirectory(folder);
        listFolderOfOpenedFile(folder, files.first());
        return;
    }
    folderMonitor->clear();
    workflowNav->cancelGlobalSearch();
    repeatService->cancel();
    forgetGalleryFiles();
    galleryRepeat->reset();
    // The files may come from different folders, so no folder is set; the dock just moves to the
    // folder of the first.
    context.clear();
    workflowNav->syncPreviewDirectory(QFileInfo(files.first()).absolutePath());
    folderBrowser->setFiles(files, true);
    setGalleryShown(true);
    folderBrowser->imageList()->selectAll();
    updateContext();
    if (currentCategory == comparisonCategory)
        workflowNav->addComparisonFiles(files);
}

// The chosen file's folder becomes the shown folder behind the canvas, as when the file is picked from that folder
// in the side list: the folder's checks, counts and side list speak of the folder the dock shows.
void MainWindow::listFolderOfOpenedFile(const QString& folder, const QString& file)
{
    folderMonitor->watch(folder);
    context.setFolder(folder, {}, true);
    // The side list is still empty here. applyFolderListing marks the file once the listing has
    // filled it.
    openedFileToMark = file;
    // The listing must not take the canvas away from the file just chosen.
    galleryPreferred = false;
    updateContext();
    loadWorkspaceFolder();
}

void MainWindow::openWithDialog()
{
    // The open button is disabled during a read, but this can also be reached through the tool
    // bar's open command.
    if (imagePreview->isReading())
        return;
    // The dialog starts in the shown folder, else beside the image on the canvas, else in the
    // user's pictures folder.
    QString start;
    if (context.hasFolder)
        start = context.folder;
    else if (!imagePreview->currentPath().isEmpty())
        start = QFileInfo(imagePreview->currentPath()).absolutePath();
    else
        start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const OpenSelection selection = SystemOpenDialog::getSelection(this, start);
    if (selection.files.size() == 1) {
        // Stored before opening, because the file joins the recent locations only when the changed
        // signal reports this same absolute path.
        pendingRecentFile = QFileInfo(selection.files.first()).absoluteFilePath();
        openFiles(selection.files);
    } else if (!selection.files.isEmpty()) {
        // Several files go into the gallery, where each shows for itself whether it can be read.
        for (const QString& file : selection.files)
            folderLibrary->addRecentFile(file);
        openFiles(selection.files);
    } else if (!selection.folder.isEmpty()) {
        folderLibrary->addRecentFolder(selection.folder);
        openDirectory(selection.folder);
    }
}

// A path on the clipboard goes first; if pastePath reports that it took the paste, no image is
// pasted.
void MainWindow::paste()
{
    if (pasteController->pastePath())
        return;
    // The comparison holds eight files at most, the limit openComparison checks too: with three
    // already there, five more may be pasted.
    if (currentCategory == comparisonCategory)
        pasteController->pasteForComparison(8 - int(workflowNav->comparisonFiles().size()));
    else
        pasteController->paste(imagePreview->requestId() + 1);
}

void MainWindow::openPastedLocation(const QString& path, bool folder)
{
    if (folder) {
        openDirectory(path);
        return;
    }
    // A receiver connected directly can claim the file by setting the flag before the emit
    // returns, as the cloud workspace does for its current panel. Unclaimed, the file goes to the
    // comparison or the canvas.
    bool handled = false;
    emit pastedFileRequested(path, &handled);
    if (handled)
        return;
    if (currentCategory == comparisonCategory)
        workflowNav->addComparisonFiles({ path });
    openFile(path);
}

// A drop off the canvas also arrives in onFilesDropped. In the comparison category that one takes
// the files, and this one declines so that the first is not opened on the canvas as well.
void MainWindow::onFileDropped(const QString& filename, bool previewTarget)
{
    if (currentCategory == comparisonCategory && !previewTarget)
        return;
    openFile(filename);
}

void MainWindow::onFilesDropped(const QStringList& filenames)
{
    if (currentCategory == comparisonCategory)
        workflowNav->addComparisonFiles(filenames);
}

// On the gallery page the file opens in the popup. On the canvas page it is read directly, and
// unlike openFile this keeps the folder and the side list.
void MainWindow::onFileSelected(const QString& filename)
{
    if (gallery->isGalleryShown()) {
        openGalleryPreview(filename);
        return;
    }
    forgetGalleryFiles();
    setGalleryShown(false);
    updateContext();
    imagePreview->open(filename);
}

// The dialog is created on first use and kept, so its signals are connected once.
void MainWindow::openGalleryPreview(const QString& path)
{
    if (!previewDialog) {
        previewDialog = new GalleryImagePreviewDialog(this);
        // Moving through the images in the popup moves the selection in the browser along, and
        // keeps the file to carry into another category up to date.
        connect(previewDialog, &GalleryImagePreviewDialog::currentFileChanged, this, [this](const QString& filename) {
            galleryPreviewFile = filename;
            folderBrowser->selectFile(filename);
        });
        connect(previewDialog, &GalleryImagePreviewDialog::previewReady, this,
                [this](const QString& filename, const Preview& preview) { onPreviewReady(filename, preview); });
    }
    galleryPreviewFile = path;
    // The file list goes in before the file to show, so that the file is shown as one of this
    // list.
    previewDialog->setFiles(folderBrowser->imageFiles());
    previewDialog->showFile(path);
}

// The dock picked a folder. If the flag asks to keep the view and the folder is the one shown, its
// listing is just applied; otherwise everything tied to the old files is reset.
void MainWindow::onPreviewFolderSelected(const QString& directory, const QStringList& folders,
                                         const QStringList& images, bool preserveExpandedMode)
{
    folderMonitor->watch(directory);
    if (preserveExpandedMode && applyFolderListing(directory, folders, images, images))
        return;
    repeatService->cancel();
    forgetGalleryFiles();
    galleryRepeat->reset();
    context.setFolder(directory, images, true);
    folderBrowser->setFiles(folders + images, preserveExpandedMode);
    updateContext();
    gallery->setDirectoryEntries(folders, images);
    // galleryPreferred decides the page once, for the first list that is not empty. After that, or
    // for an empty folder, the page stays as it is.
    if (galleryStateRestored || folderBrowser->files().isEmpty()) {
        setGalleryShown(gallery->isGalleryShown());
    } else {
        galleryStateRestored = true;
        setGalleryShown(galleryPreferred);
    }
}

// Results found after the user has moved to another category are dropped.
void MainWindow::onGlobalResults(const QStringList& files)
{
    if (currentCategory != 0)
        return;
    // Makes a folder listing still under way out of date, so it cannot replace these results.
    ++listingRequest;
    imagePreview->cancel(true);
    repeatService->cancel();
    galleryRepeat->reset();
    forgetGalleryFiles();
    folderMonitor->clear();
    context.clear();
    gallery->clearDirectory();
    folderBrowser->setFiles(files, true);
    galleryPreferred = true;
    setGalleryShown(true);
}

// Takes two to eight files; with one or nine nothing opens, and an open comparison stays.
void MainWindow::openComparison(const QStringList& files)
{
    if (files.size() < 2 || files.size() > 8)
        return;
    // One comparison at a time: the earlier dialog is closed and deleted later, from the event
    // loop.
    if (compareDialog) {
        compareDialog->close();
        compareDialog->deleteLater();
    }
    compareDialog = new GalleryImageCompareDialog(files, this);
    compareDialog->show();
    compareDialog->raise();
    compareDialog->activateWindow();
}

// ---- Categories, pages and the workspace context --------------------------------------------------------------

void MainWindow::onCategoryChanged(int index)
{
    // Set before the steps below, which call methods that may read it.
    currentCategory = index;
    // The user leaves the category in which a result was opened, so what was there before it comes
    // back. The exchange empties the record first, so this happens once.
    if (shownResult.category >= 0 && index != shownResult.category) {
        const ShownResult result = std::exchange(shownResult, {});
        // If the user has meanwhile opened a folder or another image, that stays.
        if (!context.hasFolder && imagePreview->currentPath() == result.file) {
            if (!result.folder.isEmpty()) {
                openDirectory(result.folder);
            } else if (!result.image.isEmpty()) {
                openFile(result.image);
            } else {
                // Nothing was shown before the result: it must not stay behind as the next category's image.
                closeShownImage();
                showComputerHome();
            }
        }
    }
    // Read after the restore above, which may have switched the page.
    const bool galleryShown = gallery->isGalleryShown();
    // The comparison keeps its own files: nothing is carried over and the page stays as it is.
    if (index == comparisonCategory) {
        folderBrowser->setBrowsing(false);
        return;
    }
    carrySelectionInto(index, galleryShown);
    // The repeat check on the gallery page speaks of the selection, so files already selected are
    // checked at once on entry.
    if (index == repeatCategory) {
        folderBrowser->setBrowsing(false);
        if (galleryShown) {
            setGalleryShown(true);
            checkGallerySelection(folderBrowser->selectedImageFiles());
        }
    } else {
        repeatService->cancel();
        folderBrowser->setBrowsing(index == 0);
        // Category 0 goes back to the page the user last preferred; the others keep the current
        // one. The call is made again for a shown gallery because setBrowsing has just changed a
        // condition it depends on.
        if (index == 0)
            setGalleryShown(galleryPreferred);
        else if (galleryShown)
            setGalleryShown(true);
    }
    updateContext();
}

// Moves the image open in the gallery's popup onto the canvas when a category that works on the
// canvas image becomes current. Category 0 needs no image, and the repeat category only closes the
// popup, since it checks the gallery's selection.
void MainWindow::carrySelectionInto(int index, bool galleryShown)
{
    if (index == 0)
        return;
    if (index == repeatCategory) {
        if (!galleryShown)
            setGalleryShown(false);
        else if (previewDialog && previewDialog->isVisible())
            previewDialog->close();
        return;
    }
    if (!galleryShown) {
        setGalleryShown(false);
        return;
    }
    const QString file = galleryPreviewFile;
    if (file.isEmpty() || !previewDialog)
        return;
    // The dialog's file is carried once: the next category change finds it on the canvas already, and its preview
    // handed over, which would read as a failed carry.
    galleryPreviewFile.clear();
    // The preview is taken over from the dialog, so the file need not be read a second time.
    const Preview preview = previewDialog->takePreview(file);
    previewDialog->close();
    // Three outcomes: the preview is ready and shown; it is still loading, and the file name waits
    // for onPreviewReady; or it failed, and the canvas stays as it was.
    if (usablePreview(preview)) {
        repeatService->cancel();
        imagePreview->showPreview(file, preview);
    } else if (previewDialog->isLoading()) {
        pendingCarryFile = file;
        imagePreview->cancel(true);
        repeatService->cancel();
        statusBar()->showMessage(QString::fromUtf8(carryingText));
    } else {
        statusBar()->showMessage(QString::fromUtf8(carryFailedText), 5000);
    }
}

// Called for previews in general, most of which are just for the popup; only the file waiting to
// be carried is acted on.
void MainWindow::onPreviewReady(const QString& filename, const Preview& preview)
{
    if (pendingCarryFile.isEmpty() || filename != pendingCarryFile)
        return;
    // Cleared before the result is examined, so a failed preview is reported once and not waited
    // for again.
    pendingCarryFile.clear();
    if (!usablePreview(preview)) {
        statusBar()->showMessage(QString::fromUtf8(carryFailedText), 5000);
        return;
    }
    imagePreview->showPreview(filename, preview);
    if (workflowNav->repeatCategoryActive())
        workflowNav->setRepeatMode(1);
}

// Selections are committed in other categories too, so both the category and the page are tested
// before a check starts.
void MainWindow::checkGallerySelection(const QStringList& files)
{
    if (!workflowNav->repeatCategoryActive() || !gallery->isGalleryShown())
        return;
    galleryRepeat->checkFiles(files,
                              files.size() == 1 ? QStringLiteral("正在检查所选图片回位...")
                                                : QStringLiteral("正在并发检查所选图片，完成后会标记各图边框"),
                              false);
}

// Checks the image already in memory, with its path; without a path it only asks for an image to
// be opened.
void MainWindow::checkCurrentImage()
{
    const QString path = imagePreview->currentPath();
    if (path.isEmpty()) {
        workflowNav->showRepeatResult(QStringLiteral("请先打开图片"));
        return;
    }
    workflowNav->showRepeatResult(QStringLiteral("正在检查回位..."));
    repeatService->check(path, imagePreview->image());
}

void MainWindow::returnToCanvas()
{
    // Read before the switch, so the image is checked only when the page really changed.
    const bool galleryWasShown = gallery->isGalleryShown();
    // The canvas is now the preferred page, so a return to category 0 does not bring the gallery
    // back.
    galleryPreferred = false;
    setGalleryShown(false);
    // The repeat card spoke of the gallery's selection; on the canvas page it speaks of the canvas image.
    if (galleryWasShown && workflowNav->repeatCategoryActive())
        checkCurrentImage();
}

// The one place where the page is switched, so that the gallery, the browser and the side list
// agree. It is also called with the current page to bring the side list's visibility up to date
// after the files or the category change.
void MainWindow::setGalleryShown(bool show)
{
    const int count = int(folderBrowser->files().size());
    // Leaving the gallery, the side list marks the canvas's file, not the one the gallery's popup showed, so a click
    // on that file opens it.
    if (!show && gallery->isGalleryShown() && imagePreview)
        folderBrowser->showOpenFile(imagePreview->currentPath());
    gallery->showGallery(show, count);
    folderBrowser->setGalleryVisible(show);
    // The side list shows only beside the canvas, and only if it is of use: one file is enough
    // while browsing, otherwise it takes two.
    folderBrowser->setVisible(!show && count >= (folderBrowser->isBrowsing() ? 1 : 2));
    if (!show)
        galleryPreviewFile.clear();
    updateContext();
}

// Run after the list has been filled. The first list with files brings up the preferred page;
// later ones keep the page the user is on.
void MainWindow::restoreGalleryState()
{
    bool show = gallery->isGalleryShown();
    if (!galleryStateRestored && !folderBrowser->files().isEmpty()) {
        galleryStateRestored = true;
        show = galleryPreferred;
    }
    setGalleryShown(show);
}

void MainWindow::updateContext()
{
    // Refreshed from the browser on each call; the folder part of the context is set by the
    // opening methods.
    context.selection = folderBrowser->selectedImageFiles();
    // A copy, because the shown files and the canvas file are needed just for working out the
    // sources and are not kept in the context.
    WorkspaceContext shown = context;
    // Only a selection is checked against the shown files; a fresh listing of tens of thousands has none.
    if (!context.selection.isEmpty())
        shown.shownFiles = folderBrowser->imageFiles();
    shown.canvasFile = imagePreview ? imagePreview->currentPath() : QString();
    const FabricBoardSources sources = shown.fabricBoardSources();
    workflowNav->setFabricBoardSources(sources.files, sources.origin);
    gallery->setDirectory(context.hasFolder ? context.folder : QString());
}

// Drops the folder, the search, pending reads and running checks, then shows the start page.
void MainWindow::showComputerHome()
{
    // A listing requested before this must not fill the list again after the reset.
    ++listingRequest;
    imagePreview->cancel(true);
    if (canvas->isProgressive())
        canvas->clear();
    repeatService->cancel();
    galleryRepeat->reset();
    forgetGalleryFiles();
    if (previewDialog)
        previewDialog->close();
    folderMonitor->clear();
    context.clear();
    workflowNav->cancelGlobalSearch();
    workflowNav->showComputerHome();
    folderBrowser->setFiles({}, true);
    galleryPreferred = true;
    setGalleryShown(true);
    updateContext();
    gallery->showComputerHome();
}

void MainWindow::onImageShown(const QString& filename, QSize size, double dpi, bool pasted)
{
    // The canvas has an image now, so the start page must go, however the image got there.
    gallery->leaveComputerHome();
    updateContext();
    infoLabels.setSourceInfo(size, dpi);
    const QString name =
        pasted ? QStringLiteral("剪贴板图片") : platform::displayFileName(QFileInfo(filename).fileName());
    setWindowTitle(name + QStringLiteral(" - Zoravi"));
    infoLabels.setFileName(name);
    // A pasted image belongs to no folder, so the folder and the side list are dropped. A file
    // keeps the context that the method opening it has set.
    if (pasted) {
        forgetGalleryFiles();
        context.clear();
        folderBrowser->setFiles({}, false);
    }
}

void MainWindow::onOpenFailed(const QString& filename, const QString& reason)
{
    // If an earlier image is still on the canvas, it keeps its title and details; they are reset
    // only when nothing is shown.
    if (imagePreview->currentPath().isEmpty()) {
        setWindowTitle(QStringLiteral("Zoravi"));
        infoLabels.setFileName(QString());
        infoLabels.setSourceInfo(QSize(), 0);
        updateContext();
    }
    // The card said the file was being read: it now says why it was refused instead of waiting for good.
    workflowNav->showRepeatResult(QStringLiteral("无法检查 %1：%2")
                                      .arg(platform::displayFileName(QFileInfo(filename).fileName()), reason));
}

// Replaces the path wherever the window remembers it, without reading the image again. Both names
// are made absolute first because the stored paths are compared as text.
void MainWindow::onFileRenamed(const QString& oldFilename, const QString& newFilename)
{
    const QString oldPath = QFileInfo(oldFilename).absoluteFilePath();
    const QString newPath = QFileInfo(newFilename).absoluteFilePath();
    const QString current = imagePreview->currentPath();
    if (!current.isEmpty() && QFileInfo(current).absoluteFilePath() == oldPath) {
        imagePreview->setCurrentPath(newPath);
        const QString name = QFileInfo(newPath).fileName();
        setWindowTitle(name + QStringLiteral(" - Zoravi"));
        infoLabels.setFileName(name);
    }
    if (galleryPreviewFile == oldPath)
        galleryPreviewFile = newPath;
    if (pendingCarryFile == oldPath)
        pendingCarryFile = newPath;
    context.renameFile(oldPath, newPath);
    if (previewDialog)
        previewDialog->renameFile(oldPath, newPath);
    updateContext();
}

// ---- Events ---------------------------------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // A dialog of this window was closed. The check for the focus is posted, so that it runs after
    // the hiding is finished and any next window has had its chance.
    if (type == QEvent::Hide) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && dialog->parentWidget() && dialog->parentWidget()->window() == this)
            QTimer::singleShot(0, this, [this] { takeFocusBack(); });
    }
    // Once the window is inactive, the release of Space may go elsewhere, and the guides would
    // stay in their peek state.
    if (type == QEvent::ApplicationDeactivate || (type == QEvent::WindowDeactivate && watched == this))
        canvas->setGuidePeek(false);
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease)
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space && workflowNav->repeatCategoryActive()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // isAncestorOf looks only within the same window, so Space keeps its usual meaning in
        // dialogs.
        if (widget && (widget == this || isAncestorOf(widget))) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // A held key sends repeated presses and releases; skipping them leaves one switch on
            // and one switch off.
            if (!key->isAutoRepeat())
                canvas->setGuidePeek(type == QEvent::KeyPress);
            // Space never presses a focused button or types into an edit while the repeat check is current.
            if (widget != canvas && !canvas->isAncestorOf(widget)) {
                // The canvas and its children still receive the key themselves; for the other
                // widgets it ends here.
                event->accept();
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Without a window manager nobody hands the keyboard back when a dialog closes: it would stay on the root window,
// and the window's shortcuts would not answer. Only when no window of the program has it.
void MainWindow::takeFocusBack()
{
    // A modal dialog or an open popup is left alone as well, since activating the window would
    // take the keyboard from it.
    if (!isVisible() || isMinimized() || QGuiApplication::focusWindow() || QApplication::activeModalWidget()
        || QApplication::activePopupWidget())
        return;
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A read is interrupted, not awaited: an ImageMagick or PDF read may take minutes.
    if (imagePreview->isReading())
        imagePreview->stopReading(closeReadWaitMs);
    // The popup is a window of its own and would stay open.
    if (previewDialog)
        previewDialog->close();
    QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // After the base class has handled the event; the title bar then shows the state now in force.
    titleBar->setMaximizedState(isMaximized());
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Going from maximised to normal puts the window back to its default placement, on the next
    // turn of the event loop. Going from maximised to minimised does not, as the window has no
    // visible size to restore.
    if ((change->oldState() & Qt::WindowMaximized) && !isMaximized() && !isMinimized())
        scheduleComfortableRestore(this);
}

}  // namespace zoravi

#include "moc_main_window.cpp"
