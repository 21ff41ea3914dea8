// The workflow dock ("功能工作台"): the category rail beside the workflow panel that holds every category's page,
// the one place where categories switch, and the services behind the built-in pages (folder listing, the program's
// one drive index, the whole-computer search of the folder preview page). It forwards the work panels' requests
// as its own signals. The image preview controller and the gallery repeat checks reach the panels through the two
// workflow interfaces it implements.
#pragma once

#include "folders/folder_listing.h"
#include "imaging/preview_workflow.h"
#include "imaging/repeat_types.h"
#include "indexing/path_results.h"
#include "tools/repeat_workflow.h"

#include <QDockWidget>
#include <QPointer>
#include <QSize>
#include <QStringList>

class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

namespace zoravi {

class ComparisonPanel;
class ConversionPanel;
class FabricBoardPanel;
class FixedDriveIndex;
class FolderScan;
class PathLineEdit;
class PreviewDirectoryTree;
class RepeatPanel;
class SearchResultsPager;
class WorkflowCategories;

class WorkflowNav : public QDockWidget, public PreviewWorkflow, public RepeatWorkflow {
    Q_OBJECT

public:
    // Without an index the dock makes its own over every local drive; a given index is not owned.
    explicit WorkflowNav(QWidget* parent = nullptr, FixedDriveIndex* driveIndex = nullptr);
    ~WorkflowNav() override;

    // Switches to an enabled category: shows its page, applies its side effects, emits categoryChanged.
    void setCategory(int index, bool fromUser);
    void cancelGlobalSearch();
    bool repeatCategoryActive() const override { return m_repeatCategoryActive; }
    bool repeatCheckActive() const override { return m_repeatCategoryActive; }
    int currentCategory() const { return m_currentCategory; }
    WorkflowCategories* categories() const { return m_rail; }

    // The folder preview page.
    void openPreviewLocation(const QString& path);
    void loadPreviewDirectory(const QString& path, bool emitSelection);
    // inTree false: the folder tree follows only once a listing shows that the folder exists.
    void selectPreviewFolder(const QString& directory, bool inTree = true);
    void syncPreviewDirectory(const QString& path);
    void showPreviewListing(const FolderListing& listing);
    void refreshPreviewFolder(bool refreshIndex, const QString& directory);
    void requestPreviewFiles(bool preserveExpandedMode, const FolderListing* listing, bool refresh);
    bool requestGlobalPreviewSearch();
    bool allFileTypes() const;
    // Forgets the shown folder and the search and shows "我的电脑" on the page.
    void showComputerHome();
    QString currentFolder() const { return m_currentFolder; }

    // Reach the work panels.
    QString targetFormat() const;
    QSize outputSize() const;
    int conversionDpi() const;
    bool usesCentimetres() const;
    bool aspectLocked() const;
    void setConversionSource(const QSize& sourceSize, int dpi) override;
    QSize outputSizeFor(QSize sourceSize, int dpi) const;
    void setConversionBusy(bool busy);
    void addComparisonFiles(const QStringList& paths) override;
    QStringList comparisonFiles() const;
    void resetRepeatMode() override;
    void setRepeatMode(int mode);
    void selectRepeatModeSilently(int mode);
    int repeatMode() const override;
    bool repeatGuidesChecked() const override;
    void uncheckRepeatGuides() override;
    void showRepeatResult(const QString& text) override;
    void showRepeatVerdict(const QString& text, RepeatStatus status) override;
    void setFabricBoardSources(const QStringList& paths, const QString& origin);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void categoryChanged(int index);
    void computerRequested();
    void computerLocationRequested(const QString& directory);
    void checkRequested();
    void checkAllRequested();
    void repeatModeRequested(zoravi::RepeatMode mode);
    void repeatGuidesRequested(bool visible);
    void conversionRequested();
    void compareRequested(const QStringList& files);
    void previewFolderSelected(const QString& directory, const QStringList& folders, const QStringList& images,
                               bool preserveExpandedMode);
    void globalPreviewResultsReady(const QStringList& files);
    void previewFileTypesChanged(bool allFiles);

private:
    void buildLayout();
    void buildPreviewPage();
    void setupGlobalPreviewSearch();
    void onFileTypesSwitched(bool allFiles);
    void onSearchTextChanged();
    void onSearchResults(const PathResults& results, bool notReady, bool usable);
    void showStatus(const QString& text);
    QString countText(qsizetype files, bool allFiles) const;

    ConversionPanel* m_conversionPanel = nullptr;
    WorkflowCategories* m_rail = nullptr;
    RepeatPanel* m_repeatPanel = nullptr;
    QWidget* m_previewPage = nullptr;
    ComparisonPanel* m_comparisonPanel = nullptr;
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
