// The program's one work window: the canvas and the gallery in its centre, the workflow dock on the left, the
// file-list dock on the right, and the controllers that read, convert and check images. It opens files, folders
// and pasted items, keeps the shown folder's listing current, and carries the current image or gallery selection
// into each workflow category. Online workspaces extend it through its two signals.
#pragma once

#include "app/workspace_context.h"
#include "app/workspace_info_panel.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

class QPushButton;

namespace zoravi {

class Canvas;
class ClipboardPasteController;
class FileDrop;
class FolderBrowser;
class FolderChangeMonitor;
class FolderGalleryWorkspace;
class FolderLibrary;
class FolderScan;
class GalleryImageCompareDialog;
class GalleryImagePreviewDialog;
class GalleryRepeatController;
class ImageConversionController;
class ImagePreviewController;
class RepeatService;
class TitleBar;
class WorkflowNav;
struct FolderListing;
struct Preview;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows one image on the canvas page; the shown folder is forgotten.
    void openFile(const QString& path);
    // Makes the folder the shown folder and lists it into the file list and the gallery.
    void openDirectory(const QString& path);
    // Shows a result image on the canvas page for the current category only: choosing another category brings back
    // the folder, or else the image, that was shown before.
    void openResultFile(const QString& path);

signals:
    // Emitted before the folder is listed.
    void folderLocationOpened(QString directory);
    // Connect with Qt::DirectConnection; a receiver that takes the file sets *handled.
    void pastedFileRequested(QString filename, bool* handled);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void takeFocusBack();
    void setupActions();
    void connectNavigation();

    // Opening.
    void loadWorkspaceFolder();
    void onFolderListing(quint64 request, const QString& folder, const FolderListing& listing);
    bool applyFolderListing(const QString& folder, const QStringList& directories, const QStringList& files,
                            const QStringList& images);
    void openFiles(const QStringList& paths);
    void listFolderOfOpenedFile(const QString& folder, const QString& file);
    void openWithDialog();
    void paste();
    void openPastedLocation(const QString& path, bool folder);
    void openGalleryPreview(const QString& path);
    void onFileSelected(const QString& filename);
    void onPreviewFolderSelected(const QString& directory, const QStringList& folders, const QStringList& images,
                                 bool preserveExpandedMode);
    void onGlobalResults(const QStringList& files);
    void onFileDropped(const QString& filename, bool previewTarget);
    void onFilesDropped(const QStringList& filenames);
    void openComparison(const QStringList& files);

    // Categories, pages and the workspace context.
    void onCategoryChanged(int index);
    void carrySelectionInto(int index, bool galleryShown);
    void onPreviewReady(const QString& filename, const Preview& preview);
    void returnToCanvas();
    void setGalleryShown(bool show);
    void restoreGalleryState();
    void checkGallerySelection(const QStringList& files);
    void checkCurrentImage();
    void updateContext();
    void showComputerHome();
    // Empties the canvas and forgets its file, as when the shown file is deleted.
    void closeShownImage();
    void onImageShown(const QString& filename, QSize size, double dpi, bool pasted);
    void onOpenFailed(const QString& filename, const QString& reason);
    void onFileRenamed(const QString& oldFilename, const QString& newFilename);
    void forgetGalleryFiles();

    Canvas* canvas = nullptr;
    WorkflowNav* workflowNav = nullptr;
    FolderLibrary* folderLibrary = nullptr;
    TitleBar* titleBar = nullptr;
    RepeatService* repeatService = nullptr;
    ImagePreviewController* imagePreview = nullptr;
    ImageConversionController* conversion = nullptr;
    GalleryRepeatController* galleryRepeat = nullptr;
    FolderBrowser* folderBrowser = nullptr;
    FolderChangeMonitor* folderMonitor = nullptr;
    FolderScan* folderScan = nullptr;
    quint64 listingRequest = 0;
    FolderGalleryWorkspace* gallery = nullptr;
    GalleryImagePreviewDialog* previewDialog = nullptr;
    FileDrop* fileDrop = nullptr;
    ClipboardPasteController* pasteController = nullptr;
    QPushButton* openButton = nullptr;
    WorkspaceInfoLabels infoLabels;
    QPointer<GalleryImageCompareDialog> compareDialog;
    bool galleryStateRestored = false;
    bool galleryPreferred = true;
    int currentCategory = 0;
    QString galleryPreviewFile;
    QString pendingCarryFile;
    // The file chosen singly whose folder is being listed: the side list marks it once the listing arrives.
    QString openedFileToMark;
    // The file of the open dialog being read; it becomes a recent location when it is shown.
    QString pendingRecentFile;
    // What openResultFile replaced, while its result is still what the canvas shows.
    struct ShownResult {
        int category = -1;
        QString file;
        QString folder;
        QString image;
    } shownResult;
    WorkspaceContext context;
};

}  // namespace zoravi
