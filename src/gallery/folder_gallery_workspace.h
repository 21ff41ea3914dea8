// The main window's central stack: page 0 the canvas, page 1 the gallery of the shown folder (or the computer home
// of desktop and drives), with a header strip over both that holds "我的电脑", the folder breadcrumb, the search
// box of the folder and its sub-folders, and "列表模式". It opens and lists nothing itself: it asks by signals, and
// the main window tells it what to show.
#pragma once

#include <QStackedWidget>
#include <QStringList>

class QAbstractItemView;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zoravi {

class ComputerHomeView;
class FixedDriveIndex;
class FolderBreadcrumb;
class FolderDirectorySearch;
class SearchResultsPager;

class FolderGalleryWorkspace : public QStackedWidget {
    Q_OBJECT

public:
    // galleryView is not owned; the gallery page's layout makes it a child of the page.
    FolderGalleryWorkspace(QWidget* canvasPage, QAbstractItemView* galleryView, QWidget* parent = nullptr);

    bool isGalleryShown() const;
    void setGalleryEnabled(bool enabled);
    void setFilterCounts(int shown, int total);
    void showGallery(bool show, int count);
    // The folder now shown, or an empty text while the list shows search results.
    void setDirectory(const QString& folder);
    void showComputerHome();
    void leaveComputerHome();
    void clearDirectory();
    // Once: the search of the shown folder and its sub-folders, over the drive index when it covers the folder.
    void attachDirectorySearch(FixedDriveIndex* index);
    bool isDirectorySearchActive() const;
    void setAllFileTypes(bool allFileTypes);
    // The shown folder's listing; true when it restarted an active directory search.
    bool setDirectoryEntries(const QStringList& directories, const QStringList& files);
    void layoutHeader();
    void updateCountLabel();
    // The shown folder is looked at periodically rather than watched live (the system's watches are spent): a
    // neutral notice at the page's bottom-right corner says so.
    void setFolderPolled(bool polled);
    void applyDirectorySearch(const QString& text);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void returnToCanvasRequested();
    void directoryRequested(QString directory);
    void filenameFilterChanged(QString query);
    void computerRequested();
    void directorySearchResultsReady(QStringList files);
    void directorySearchCleared();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onSearchTextChanged(const QString& text);
    void placeCountLabel();
    void placeWatchNotice();

    QWidget* galleryPage = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* watchNotice = nullptr;
    bool folderPolled = false;
    FolderBreadcrumb* breadcrumb = nullptr;
    QWidget* header = nullptr;
    QLineEdit* searchBox = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* computerHomeButton = nullptr;
    QAbstractItemView* galleryView = nullptr;
    ComputerHomeView* computerHomeView = nullptr;
    bool computerHome = false;
    bool galleryEnabled = true;
    int shownCount = 0;
    int totalCount = 0;
    FolderDirectorySearch* directorySearch = nullptr;
    SearchResultsPager* resultsPager = nullptr;
    QStringList directories;
    QStringList files;
    QString searchStatus;
    bool allFileTypes = true;
};

}  // namespace zoravi
