// The folder preview page of the workflow dock: path field, whole-computer search, file-type choice, status line,
// results pager and folder tree. Listings and searches run elsewhere; every answer carries the preview generation
// it was started with and is dropped once the page has moved on.
#include "app/path_line_edit.h"
#include "app/workflow_nav.h"
#include "folders/folder_scan.h"
#include "folders/preview_directory_tree.h"
#include "indexing/fixed_drive_index.h"
#include "indexing/preview_file_type_options.h"
#include "indexing/preview_search_controls.h"
#include "indexing/search_results_pager.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace zoravi {

namespace {

constexpr int searchDelayMs = 45;

// The same text is shown in the path field and recognised by openPreviewLocation(), so pressing
// Enter on it asks for the computer view again.
const QString computerName = QStringLiteral("我的电脑");

// Gives all folder paths one form so that they can be compared as strings: with /x as working
// directory, "a/../b" becomes "/x/b".
QString absoluteFolder(const QString& path)
{
    return QDir(path).absolutePath();
}

}  // namespace

void WorkflowNav::buildPreviewPage()
{
    auto* layout = new QVBoxLayout(m_previewPage);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(6);
    pathRow->addWidget(new QLabel(QStringLiteral("路径："), m_previewPage));
    m_pathEdit = new PathLineEdit(m_previewPage);
    m_pathEdit->setObjectName(QStringLiteral("previewPathEdit"));
    m_pathEdit->setPlaceholderText(QStringLiteral("输入文件夹路径"));
    pathRow->addWidget(m_pathEdit, 1);
    auto* openButton = new QPushButton(QStringLiteral("打开目录"), m_previewPage);
    openButton->setObjectName(QStringLiteral("previewOpenButton"));
    openButton->setFocusPolicy(Qt::NoFocus);
    pathRow->addWidget(openButton);
    layout->addLayout(pathRow);

    auto* searchControls = new PreviewSearchControls(m_driveIndex, m_previewPage);
    m_searchEdit = searchControls->searchEdit();
    layout->addWidget(searchControls);

    auto* fileTypes = new PreviewFileTypeOptions(m_previewPage);
    m_allFilesOption = fileTypes->allFilesButton();
    layout->addWidget(fileTypes);

    m_statusLabel = new QLabel(m_previewPage);
    m_statusLabel->setObjectName(QStringLiteral("previewFolderStatus"));
    m_statusLabel->setWordWrap(true);
    layout->addWidget(m_statusLabel);

    // Has to follow the search field, the file type choice and the status label, all of which it
    // uses; the tree is added later and so ends up below the pager.
    setupGlobalPreviewSearch();

    m_folderTree = new PreviewDirectoryTree(m_folderScan, m_previewPage, {});
    layout->addWidget(m_folderTree, 1);

    const auto openTyped = [this] { openPreviewLocation(m_pathEdit->text().trimmed()); };
    connect(openButton, &QPushButton::clicked, this, openTyped);
    connect(m_pathEdit, &QLineEdit::returnPressed, this, openTyped);
    connect(m_folderTree, &PreviewDirectoryTree::computerRequested, this, &WorkflowNav::computerRequested);
    connect(m_folderTree, &PreviewDirectoryTree::locationRequested, this, &WorkflowNav::computerLocationRequested);
    connect(m_folderTree, &PreviewDirectoryTree::directoryRequested, this, &WorkflowNav::openPreviewLocation);
}

void WorkflowNav::setupGlobalPreviewSearch()
{
    m_pager = new SearchResultsPager(m_previewPage, false);
    // The cast holds because buildPreviewPage() gave the page a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(m_previewPage->layout());
    layout->insertWidget(layout->indexOf(m_statusLabel) + 1, m_pager);

    connect(m_pager, &SearchResultsPager::pageReady, this, [this](const QStringList& files, const QString& summary) {
        // The pager may deliver after the search has ended or another category is open; such a
        // page must not replace what is shown.
        if (!m_searchActive || m_currentCategory != 0)
            return;
        showStatus(summary);
        emit globalPreviewResultsReady(files);
    });
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(searchDelayMs);
    connect(m_searchEdit, &QLineEdit::textChanged, this, &WorkflowNav::onSearchTextChanged);
    // An emptied search field takes this way too: requestPreviewFiles() finds no text and lists
    // the current folder again.
    connect(m_searchTimer, &QTimer::timeout, this, [this] { requestPreviewFiles(true, nullptr, false); });
    connect(m_allFilesOption, &QRadioButton::toggled, this, &WorkflowNav::onFileTypesSwitched);
}

void WorkflowNav::onSearchTextChanged()
{
    // Only the text that stands 45 ms after the last keystroke is searched.
    ++m_previewGeneration;
    m_driveIndex->cancelSearch();
    m_pager->clear();
    // Starting a running timer restarts it: keys at 0, 30 and 60 ms lead to a single request at
    // 105 ms.
    m_searchTimer->start();
}

void WorkflowNav::showStatus(const QString& text)
{
    m_statusLabel->setText(text);
}

// m_folderCount comes from the last listing shown by showPreviewListing(), so that must run first.
// With 3 folders and 12 images the text reads "3 个文件夹，12 张图片".
QString WorkflowNav::countText(qsizetype files, bool allFiles) const
{
    return (allFiles ? QStringLiteral("%1 个文件夹，%2 个文件") : QStringLiteral("%1 个文件夹，%2 张图片"))
        .arg(m_folderCount)
        .arg(files);
}

bool WorkflowNav::allFileTypes() const
{
    return m_allFilesOption->isChecked();
}

void WorkflowNav::openPreviewLocation(const QString& path)
{
    // Tested before any path handling, which would turn the name into a folder below the working
    // directory.
    if (path.trimmed() == computerName) {
        emit computerRequested();
        return;
    }
    loadPreviewDirectory(path, true);
}

void WorkflowNav::loadPreviewDirectory(const QString& path, bool emitSelection)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    const QString folder = absoluteFolder(trimmed);
    // A mistyped path must not leave items for folders that do not exist in the tree.
    selectPreviewFolder(folder, false);
    // Taken after selectPreviewFolder(), which raises the generation, and before the signal, whose
    // receivers may move the page on.
    const quint64 generation = m_previewGeneration;
    // Announces the folder with empty lists at once; the contents follow when the listing arrives.
    if (emitSelection)
        emit previewFolderSelected(folder, {}, {}, true);
    m_folderScan->request(folder, [this, folder, generation, emitSelection](const FolderListing& listing) {
        if (generation != m_previewGeneration)
            return;
        if (listing.exists) {
            m_folderTree->selectPath(folder);
            // Sets the folder count that requestPreviewFiles() puts into the status line. Handing
            // the listing over spares a second scan.
            showPreviewListing(listing);
            if (emitSelection)
                requestPreviewFiles(true, &listing, false);
            return;
        }
        const QString home = QDir::homePath();
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        // A missing pictures folder falls back to the home folder. The test against home prevents
        // endless retries where both are the same folder. The fallback emits the selection even if
        // emitSelection is false.
        if (!pictures.isEmpty() && folder == absoluteFolder(pictures) && folder != home)
            openPreviewLocation(home);
        else
            showStatus(QStringLiteral("无法访问此文件夹"));
    });
}

// Moves the page to the folder without reading it: the status stays at "reading" until a listing
// is shown.
void WorkflowNav::selectPreviewFolder(const QString& directory, bool inTree)
{
    m_pager->clear();
    const QString folder = absoluteFolder(directory);
    if (m_searchActive) {
        m_searchActive = false;
        // Keeps the clearing from running onSearchTextChanged(); the timer is stopped as well,
        // since an earlier keystroke may have started it.
        const QSignalBlocker blocker(m_searchEdit);
        m_searchEdit->clear();
        m_searchTimer->stop();
    }
    m_driveIndex->cancelSearch();
    m_currentFolder = folder;
    m_pathEdit->setText(QDir::toNativeSeparators(folder));
    showStatus(QStringLiteral("正在读取目录..."));
    ++m_previewGeneration;
    if (inTree)
        m_folderTree->selectPath(folder);
}

void WorkflowNav::syncPreviewDirectory(const QString& path)
{
    const QString trimmed = path.trimmed();
    // Files and missing folders leave the page as it is. Passing false keeps previewFolderSelected
    // from going out for a folder given from outside.
    if (!trimmed.isEmpty() && QFileInfo(trimmed).isDir())
        loadPreviewDirectory(trimmed, false);
}

void WorkflowNav::showPreviewListing(const FolderListing& listing)
{
    // A plain string comparison: a listing for a folder the page has left is dropped.
    if (listing.path != m_currentFolder)
        return;
    if (!listing.exists) {
        showStatus(QStringLiteral("无法访问此文件夹"));
        return;
    }
    m_folderCount = int(listing.directories.size());
    m_folderTree->showDirectory(m_currentFolder, listing.directories);
    const bool allFiles = allFileTypes();
    showStatus(countText(allFiles ? listing.files.size() : listing.imageFiles.size(), allFiles));
}

void WorkflowNav::refreshPreviewFolder(bool refreshIndex, const QString& directory)
{
    // An empty directory stands for the current folder. For a different folder only the index is
    // refreshed and the page stays untouched.
    if (!directory.isEmpty() && absoluteFolder(directory) != m_currentFolder) {
        if (refreshIndex)
            m_driveIndex->refreshDirectory(directory);
        return;
    }
    if (refreshIndex && !m_currentFolder.isEmpty())
        m_driveIndex->refreshDirectory(m_currentFolder);
    requestPreviewFiles(true, nullptr, true);
}

void WorkflowNav::requestPreviewFiles(bool preserveExpandedMode, const FolderListing* listing, bool refresh)
{
    // Search text takes precedence: the folder is read only when that call returns false. With
    // neither text nor folder there is nothing to list.
    if (requestGlobalPreviewSearch() || m_currentFolder.isEmpty())
        return;
    const bool allFiles = allFileTypes();
    const quint64 generation = ++m_previewGeneration;
    m_driveIndex->cancelSearch();
    if (listing && listing->exists) {
        const QStringList& files = allFiles ? listing->files : listing->imageFiles;
        showStatus(countText(files.size(), allFiles));
        emit previewFolderSelected(m_currentFolder, listing->directories, files, preserveExpandedMode);
        return;
    }
    showStatus(QStringLiteral("正在读取文件..."));
    const QString folder = m_currentFolder;
    m_folderScan->request(
        folder,
        [this, folder, generation, preserveExpandedMode](const FolderListing& answer) {
            // Switching the file type raises the generation too, so allFileTypes() further down
            // still equals the allFiles of this request.
            if (generation != m_previewGeneration || folder != m_currentFolder)
                return;
            if (!answer.exists) {
                showStatus(QStringLiteral("无法读取此文件夹"));
                emit previewFolderSelected(folder, {}, {}, preserveExpandedMode);
                return;
            }
            // With all files asked for, imageFiles holds every file.
            showStatus(countText(answer.imageFiles.size(), allFileTypes()));
            emit previewFolderSelected(folder, answer.directories, answer.imageFiles, preserveExpandedMode);
        },
        allFiles, refresh);
}

// Returns true when the request is dealt with and the caller must not list the folder.
bool WorkflowNav::requestGlobalPreviewSearch()
{
    const QString query = m_searchEdit->text().trimmed();
    if (query.isEmpty()) {
        m_pager->clear();
        // The search was emptied with no folder behind it, so the page goes back to the computer
        // view by asking for it.
        if (m_searchActive && m_currentFolder.isEmpty()) {
            m_searchActive = false;
            m_driveIndex->cancelSearch();
            emit computerRequested();
            return true;
        }
        m_searchActive = false;
        return false;
    }
    m_searchActive = true;
    const QString folder = m_currentFolder;
    const quint64 generation = ++m_previewGeneration;
    const bool allFiles = allFileTypes();
    showStatus(allFiles ? QStringLiteral("正在搜索全电脑所有文件...") : QStringLiteral("正在搜索全电脑图像文件..."));
    // The index may be borrowed and outlive the dock, so the callback tests the pointer before it
    // touches any member.
    const QPointer<WorkflowNav> self(this);
    m_driveIndex->search(query, allFiles,
                         [self, folder, generation](const PathResults& results, bool notReady, bool usable) {
                             if (!self || generation != self->m_previewGeneration || folder != self->m_currentFolder
                                 || self->m_currentCategory != 0)
                                 return;
                             self->onSearchResults(results, notReady, usable);
                         });
    return true;
}

void WorkflowNav::onSearchResults(const PathResults& results, bool notReady, bool usable)
{
    // Failure texts go straight to the status line; with results the pager reports back through
    // pageReady, which sets the status and emits the files.
    if (!usable)
        showStatus(QStringLiteral("全盘索引暂不可访问"));
    else if (notReady)
        showStatus(QStringLiteral("全盘索引尚未完成，搜索暂不可用"));
    else
        m_pager->setResults(results);
}

void WorkflowNav::onFileTypesSwitched(bool allFiles)
{
    ++m_previewGeneration;
    m_driveIndex->cancelSearch();
    m_pager->clear();
    m_pager->setAllFileTypes(allFiles);
    emit previewFileTypesChanged(allFiles);
    // With search text the search is run again for the new type. Otherwise the folder is only
    // listed anew for count and tree; previewFolderSelected is not emitted.
    if (!m_searchEdit->text().trimmed().isEmpty()) {
        refreshPreviewFolder(false, QString());
        return;
    }
    if (m_currentFolder.isEmpty())
        return;
    const QString folder = m_currentFolder;
    const quint64 generation = m_previewGeneration;
    m_folderScan->request(folder, [this, folder, generation](const FolderListing& listing) {
        if (generation == m_previewGeneration && folder == m_currentFolder)
            showPreviewListing(listing);
    });
}

void WorkflowNav::showComputerHome()
{
    m_pager->clear();
    m_driveIndex->cancelSearch();
    m_currentFolder.clear();
    m_searchActive = false;
    {
        const QSignalBlocker blocker(m_searchEdit);
        m_searchEdit->clear();
    }
    ++m_previewGeneration;
    m_searchTimer->stop();
    // Lives until the end of the method, so showComputer() cannot send tree signals such as
    // computerRequested back through the dock.
    const QSignalBlocker treeBlocker(m_folderTree);
    m_pathEdit->setText(computerName);
    showStatus(QStringLiteral("选择桌面或磁盘"));
    m_folderTree->showComputer();
}

}  // namespace zoravi
