// The file-list dock at the right of the main window: a narrow column of thumbnail tiles of the shown folder, and
// the wide gallery twin of the same items that the main window shows in its centre. It fills and updates the one
// model, keeps thumbnails flowing to what the user sees, turns clicks, double-clicks and menu choices into signals,
// follows renames and deletions made through the views and carries the repeat-check marks.
#pragma once

#include <QDockWidget>
#include <QPointer>
#include <QSet>
#include <QStringList>

class QLabel;
class QListView;
class QListWidgetItem;
class QToolButton;

namespace zoravi {

class FolderGalleryContextMenu;
class FolderGalleryFilter;
class FolderGalleryView;
class FolderImageList;
class GalleryThumbnails;

class FolderBrowser : public QDockWidget {
    Q_OBJECT

public:
    explicit FolderBrowser(QWidget* parent = nullptr);
    ~FolderBrowser() override;

    // A new list, filled 128 entries per turn of the event loop (the first batch at once).
    void setFiles(const QStringList& files, bool keepGallery = false);
    void appendFiles(int offset, int batchRevision);
    void setBrowsing(bool browsing);
    // The same folder listed again: the list is updated in place.
    void updateFiles(const QStringList& files);
    // These files were rewritten or replaced on disk: their pictures are drawn again.
    void refreshPictures(const QStringList& paths);
    void setGalleryVisible(bool shown);
    void selectFile(const QString& path);
    // The file becomes the current and only selected entry, or nothing is current or selected when it is not
    // listed; nothing is announced (no fileSelected). Leaving the gallery, the list then names the canvas's file.
    void showOpenFile(const QString& path);
    QStringList imageFiles() const;
    QStringList selectedImageFiles() const;
    QStringList markRepeatPending(const QStringList& paths, bool recheck);
    void setRepeatState(const QString& path, int state);
    void clearRepeatPending(const QStringList& paths);
    void setFilenameFilter(const QString& text);

    FolderGalleryView* galleryView() const { return gallery; }
    FolderImageList* imageList() const { return list; }
    const QStringList& files() const { return entries; }
    bool isBrowsing() const { return browsing; }
    bool isRepeatPending(const QString& path) const { return repeatPending.contains(path); }
    int listRevision() const { return revision; }

    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void removeFiles(const QStringList& paths);

signals:
    void filterCountsChanged(int visible, int total);
    void fileSelected(QString filename);
    void directoryOpened(QString directory);
    void gallerySelectionCommitted(QStringList filenames);
    void compareFilesRequested(QStringList filenames);
    void galleryExpandRequested(bool expanded);
    void fileRenamed(QString oldFilename, QString newFilename);
    void filesChanged(QString directory);
    // Files of the list moved to the trash through the context menu.
    void filesRemoved(QStringList paths);

private:
    void installFilter();
    void updateTitle();
    void applyVisibility();
    QListView* activeView() const;
    void requestVisibleThumbnails();
    void scheduleVisibleThumbnails();
    void onCurrentItemChanged(QListWidgetItem* current);
    void onRenameRequested(const QString& filename);
    void onFileRenamed(const QString& oldFilename, const QString& newFilename);
    void showContextMenu(QListView* view, const QPoint& pos);

    FolderImageList* list = nullptr;
    FolderGalleryView* gallery = nullptr;
    // The views' viewports, which this dock filters; compared by identity only.
    QPointer<QObject> listViewport;
    QPointer<QObject> galleryViewport;
    FolderGalleryContextMenu* contextMenu = nullptr;
    FolderGalleryFilter* filter = nullptr;
    QLabel* titleLabel = nullptr;
    QToolButton* expandButton = nullptr;
    QStringList entries;  // the listed paths, in list order
    QSet<QString> repeatPending;
    bool browsing = false;
    bool galleryShown = false;
    bool commitPending = false;
    bool quiet = false;  // a current-item change made by showOpenFile opens nothing
    GalleryThumbnails* thumbnails = nullptr;
    int revision = 0;
};

}  // namespace zoravi
