// The workflow dock ("功能工作台"): the category rail beside the workflow panel that holds every category's page,
// the one place where categories switch, and the services behind the built-in pages (folder listing, the program's
// one drive index, the whole-computer search of the folder preview page). It forwards the work panels' requests
// as its own signals.
#pragma once

#include "folders/folder_listing.h"

#include <QDockWidget>
#include <QPointer>
#include <QStringList>

class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

namespace zoravi {

class FabricBoardPanel;
class FixedDriveIndex;
class FolderScan;
class PathLineEdit;
class PreviewDirectoryTree;
class SearchResultsPager;
class WorkflowCategories;

class WorkflowNav : public QDockWidget {
    Q_OBJECT

public:
    // Without an index the dock makes its own over every local drive; a given index is not owned.
    explicit WorkflowNav(QWidget* parent = nullptr, FixedDriveIndex* driveIndex = nullptr);
    ~WorkflowNav() override;

    // Switches to an enabled category: shows its page, applies its side effects, emits categoryChanged.
    void setCategory(int index, bool fromUser);
    void cancelGlobalSearch();
    bool repeatCategoryActive() const { return m_repeatCategoryActive; }
    int currentCategory() const { return m_currentCategory; }
    WorkflowCategories* categories() const { return m_rail; }

    // The folder preview page.
    void openPreviewLocation(const QString& path);
    void loadPreviewDirectory(const QString& path, bool emitSelection);
    void selectPreviewFolder(const QString& directory);
    void syncPreviewDirectory(const QString& path);
    void showPreviewListing(const FolderListing& listing);
    void refreshPreviewFolder(bool refreshIndex, const QString& directory);
    void requestPreviewFiles(bool preserveExpandedMode, const FolderListing* listing, bool refresh);
    bool requestGlobalPreviewSearch();
    bool allFileTypes() const;
    // Forgets the shown folder and the search and shows "我的电脑" on the page.
    void showComputerHome();
    QString currentFolder() const { return m_currentFolder; }

    void setFabricBoardSources(const QStringList& paths, const QString& origin);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void categoryChanged(int index);
    void computerRequested();
    void computerLocationRequested(const QString& directory);
    void checkRequested();
    void previewFolderSelected(const QString& directory, const QStringList& folders, const QStringList& images,
                               bool preserveExpandedMode);
    void globalPreviewResultsReady(const QStringList& files);
    void previewFileTypesChanged(bool allFiles);

private:
    void buildLayout();
    QWidget* buildPreviewPage();
    void setupGlobalPreviewSearch();
    void onFileTypesSwitched(bool allFiles);
    void onSearchTextChanged();
    void onSearchResults(const QStringList& results, bool notReady, bool usable);
    void showStatus(const QString& text);
    QString countText(qsizetype files, bool allFiles) const;

    WorkflowCategories* m_rail = nullptr;
    QWidget* m_previewPage = nullptr;
    FabricBoardPanel* m_fabricBoardPanel = nullptr;
    PathLineEdit* m_pathEdit = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QRadioButton* m_allFilesOption = nullptr;
    QLabel* m_statusLabel = nullptr;
    PreviewDirectoryTree* m_folderTree = nullptr;
    FolderScan* m_folderScan = nullptr;
    QPointer<FixedDriveIndex> m_driveIndex;
    bool m_ownsDriveIndex = false;
    QTimer* m_searchTimer = nullptr;
    QString m_currentFolder;
    bool m_searchActive = false;
    SearchResultsPager* m_pager = nullptr;
    int m_currentCategory = 0;
    int m_folderCount = 0;
    quint64 m_previewGeneration = 0;
    bool m_repeatCategoryActive = false;
};

}  // namespace zoravi
