/*
 * Switches between a canvas page and a gallery page and lays a shared header over the top of both.
 * The gallery page shows either the tiles or the computer home, and computerHome tells which;
 * while it is set, the breadcrumb's path is empty. Text in the search box goes to the home's
 * filter, to a search below the current folder, or out as a plain name filter, depending on that
 * flag and the path. Search results pass through the pager and leave as a signal, so the owner
 * fills the gallery.
 */
#include "gallery/folder_gallery_workspace.h"

#include "folders/computer_home_view.h"
#include "gallery/folder_breadcrumb.h"
#include "indexing/folder_directory_search.h"
#include "indexing/search_results_pager.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace zoravi {

namespace {

const QString folderPlaceholder = QStringLiteral("搜索当前目录及子目录");
const QString folderToolTip = QStringLiteral("按文件名搜索当前文件夹及所有子目录；清空恢复当前目录");
const QString resultsPlaceholder = QStringLiteral("筛选当前结果文件名");
const QString resultsToolTip = QStringLiteral("按文件名筛选当前显示的结果");
const QString computerPlaceholder = QStringLiteral("搜索桌面或磁盘");

constexpr int computerButtonWidth = 112;
constexpr int countLabelMargin = 10;

}  // namespace

FolderGalleryWorkspace::FolderGalleryWorkspace(QWidget* canvasPage, QAbstractItemView* galleryView, QWidget* parent)
    : QStackedWidget(parent), galleryView(galleryView)
{
    galleryPage = new QWidget(this);
    countLabel = new QLabel(galleryPage);
    watchNotice = new QLabel(QStringLiteral("此文件夹无法实时监听，改为定时刷新"), galleryPage);
    header = new QWidget(this);
    breadcrumb = new FolderBreadcrumb(header);
    searchBox = new QLineEdit(header);
    backButton = new QPushButton(QStringLiteral("列表模式"), header);
    computerHomeButton = new QPushButton(QStringLiteral("我的电脑"), header);

    setObjectName(QStringLiteral("workspaceDisplay"));
    galleryPage->setObjectName(QStringLiteral("folderGalleryPage"));
    countLabel->setObjectName(QStringLiteral("folderGalleryCount"));
    watchNotice->setObjectName(QStringLiteral("folderWatchNotice"));
    header->setObjectName(QStringLiteral("folderGalleryHeader"));
    searchBox->setObjectName(QStringLiteral("folderFilenameSearch"));
    backButton->setObjectName(QStringLiteral("galleryBackButton"));
    computerHomeButton->setObjectName(QStringLiteral("computerHomeButton"));

    auto* pageLayout = new QVBoxLayout(galleryPage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    // The selectors match object names, three of them set just above; renaming a widget there
    // without changing this loses its font size.
    header->setStyleSheet(QStringLiteral("#folderBreadcrumbSegments, #folderFilenameSearch, #galleryBackButton, "
                                         "#computerHomeButton { font-size:15px; }"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 6, 12, 6);
    headerLayout->setSpacing(8);
    computerHomeButton->setFixedWidth(computerButtonWidth);
    computerHomeButton->setToolTip(QStringLiteral("返回桌面和磁盘入口"));
    searchBox->setPlaceholderText(folderPlaceholder);
    searchBox->setToolTip(folderToolTip);
    searchBox->setClearButtonEnabled(true);
    searchBox->setMinimumWidth(120);
    searchBox->setMaximumWidth(220);
    backButton->setFocusPolicy(Qt::NoFocus);
    headerLayout->addWidget(computerHomeButton);
    headerLayout->addWidget(breadcrumb, 1);
    headerLayout->addStretch(0);
    headerLayout->addWidget(searchBox);
    headerLayout->addWidget(backButton);

    pageLayout->addWidget(galleryView, 1);
    // Shares the page with the gallery at equal stretch; one of the two is hidden, so the other
    // takes the room.
    computerHomeView = new ComputerHomeView(galleryPage);
    computerHomeView->hide();
    pageLayout->addWidget(computerHomeView, 1);
    connect(computerHomeView, &ComputerHomeView::directoryRequested, this,
            &FolderGalleryWorkspace::directoryRequested);

    // The order matters: the canvas must be page 0 and the gallery page 1, as setCurrentIndex is
    // called with these numbers.
    addWidget(canvasPage);
    addWidget(galleryPage);
    setCurrentIndex(0);
    backButton->hide();
    // The header is in no layout, so its own layout requests are watched to size it again when its
    // contents change.
    header->installEventFilter(this);
    layoutHeader();

    // The count floats over the page's bottom-left corner, above the tiles but never in the way of a click.
    countLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    watchNotice->setAttribute(Qt::WA_TransparentForMouseEvents);
    watchNotice->hide();
    galleryPage->installEventFilter(this);
    updateCountLabel();

    if (QAbstractItemModel* model = galleryView->model()) {
        // Keeps the page as it is and refreshes the total and the buttons. While the home is up,
        // rows left in the model end it, as in any call of showGallery with a count above 0.
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this, model] {
            showGallery(currentWidget() == galleryPage, model->rowCount());
        });
    }
    connect(backButton, &QPushButton::clicked, this, &FolderGalleryWorkspace::returnToCanvasRequested);
    connect(computerHomeButton, &QPushButton::clicked, this, &FolderGalleryWorkspace::computerRequested);
    connect(breadcrumb, &FolderBreadcrumb::directoryRequested, this, &FolderGalleryWorkspace::directoryRequested);
    connect(searchBox, &QLineEdit::textChanged, this, &FolderGalleryWorkspace::onSearchTextChanged);
}

bool FolderGalleryWorkspace::isGalleryShown() const
{
    return currentWidget() == galleryPage;
}

void FolderGalleryWorkspace::setGalleryEnabled(bool enabled)
{
    if (galleryEnabled == enabled)
        return;
    galleryEnabled = enabled;
    computerHomeButton->setVisible(enabled);
    // The home lives on the gallery page, so disabling the gallery has to fall back to the canvas,
    // and enabling it brings the home back.
    if (computerHome) {
        computerHomeView->setVisible(enabled);
        setCurrentIndex(enabled ? 1 : 0);
    }
    layoutHeader();
}

void FolderGalleryWorkspace::setFilterCounts(int shown, int total)
{
    shownCount = shown;
    totalCount = total;
    updateCountLabel();
}

// A count above 0 means there are entries to show, which ends the computer home; a count of 0
// leaves it up. The button back to the canvas is offered over the tiles but not over the home.
void FolderGalleryWorkspace::showGallery(bool show, int count)
{
    if (computerHome && count > 0)
        leaveComputerHome();
    totalCount = count;
    updateCountLabel();
    if (show) {
        // With the home still up and the gallery disabled, the canvas stays in front even when
        // show is true.
        setCurrentIndex(computerHome && !galleryEnabled ? 0 : 1);
        backButton->setVisible(!computerHome);
    } else {
        setCurrentIndex(0);
        backButton->hide();
    }
    layoutHeader();
}

// An empty path stands for no folder, when the box filters the entries at hand instead of
// searching. The search, its results and the typed text are dropped only when the path changes, so
// setting the same folder again keeps them.
void FolderGalleryWorkspace::setDirectory(const QString& folder)
{
    if (!folder.isEmpty())
        leaveComputerHome();
    if (folder != breadcrumb->path()) {
        if (directorySearch)
            directorySearch->stop();
        if (resultsPager)
            resultsPager->clear();
        directories.clear();
        files.clear();
        searchStatus.clear();
        {
            // Clearing the box would otherwise run onSearchTextChanged while the breadcrumb still
            // holds the old path. The filter signal is therefore sent by hand below.
            const QSignalBlocker blocker(searchBox);
            searchBox->clear();
        }
        emit filenameFilterChanged(QString());
        updateCountLabel();
    }
    breadcrumb->setPath(folder);
    breadcrumb->setVisible(!folder.isEmpty());
    if (!computerHome) {
        searchBox->setPlaceholderText(folder.isEmpty() ? resultsPlaceholder : folderPlaceholder);
        searchBox->setToolTip(folder.isEmpty() ? resultsToolTip : folderToolTip);
    }
}

// The folder is dropped before the flag is set, so the running search ends under the old rules.
// Clearing the box afterwards reaches only the home's filter.
void FolderGalleryWorkspace::showComputerHome()
{
    setDirectory(QString());
    computerHome = true;
    searchBox->clear();
    computerHomeView->setFilterText(QString());
    // Needed even after setDirectory, which sends nothing when the path was already empty, as with
    // a filtered list of results.
    emit filenameFilterChanged(QString());
    searchBox->setPlaceholderText(computerPlaceholder);
    breadcrumb->setPath(QString());
    breadcrumb->hide();
    galleryView->hide();
    computerHomeView->setVisible(galleryEnabled);
    computerHomeView->refreshCapacities();
    setCurrentIndex(galleryEnabled ? 1 : 0);
    backButton->hide();
    updateCountLabel();
    layoutHeader();
}

void FolderGalleryWorkspace::leaveComputerHome()
{
    if (!computerHome)
        return;
    // Falls before the box is cleared, so that the change goes out as a file name filter and not
    // to the home being left.
    computerHome = false;
    searchBox->clear();
    searchBox->setPlaceholderText(folderPlaceholder);
    computerHomeView->hide();
    galleryView->show();
    backButton->setVisible(currentWidget() == galleryPage);
    placeWatchNotice();
    layoutHeader();
}

void FolderGalleryWorkspace::clearDirectory()
{
    setDirectory(QString());
    leaveComputerHome();
    // setDirectory keeps the text when there was no folder before, so it is cleared here for that
    // case.
    searchBox->clear();
}

// Takes effect once; later calls return at once. The search and the pager are created together, so
// code that has checked directorySearch may use resultsPager too. Until then the search box falls
// back to filtering by name.
void FolderGalleryWorkspace::attachDirectorySearch(FixedDriveIndex* index)
{
    if (directorySearch)
        return;
    directorySearch = new FolderDirectorySearch(index, this);
    resultsPager = new SearchResultsPager(galleryPage, true);
    static_cast<QVBoxLayout*>(galleryPage->layout())->insertWidget(0, resultsPager);
    connect(directorySearch, &FolderDirectorySearch::resultsReady, resultsPager,
            qOverload<const QStringList&>(&SearchResultsPager::setResults));
    connect(directorySearch, &FolderDirectorySearch::statusChanged, this, [this](const QString& status) {
        searchStatus = status;
        updateCountLabel();
    });
    connect(resultsPager, &SearchResultsPager::pageReady, this,
            [this](const QStringList& pageFiles, const QString& summary) {
                // Stored before the signal, so a receiver that calls back into setFilterCounts
                // already gets the label with this summary.
                searchStatus = summary;
                emit directorySearchResultsReady(pageFiles);
                updateCountLabel();
            });
}

// True only while a folder is open, the search exists and the box holds more than spaces.
bool FolderGalleryWorkspace::isDirectorySearchActive() const
{
    return !computerHome && directorySearch && !breadcrumb->path().isEmpty()
        && !searchBox->text().trimmed().isEmpty();
}

void FolderGalleryWorkspace::setAllFileTypes(bool all)
{
    allFileTypes = all;
    if (resultsPager)
        resultsPager->setAllFileTypes(all);
    // A search in progress is repeated from the start, since its results were gathered under the
    // old setting.
    if (isDirectorySearchActive())
        applyDirectorySearch(searchBox->text());
}

// Keeps the entries for later searches. True means that an active search was started again with
// them, so the gallery's contents will come from directorySearchResultsReady.
bool FolderGalleryWorkspace::setDirectoryEntries(const QStringList& newDirectories, const QStringList& newFiles)
{
    directories = newDirectories;
    files = newFiles;
    if (!isDirectorySearchActive())
        return false;
    applyDirectorySearch(searchBox->text());
    return true;
}

// Places the header by hand in the workspace's top margin and fits the search box to the space
// left. Must run after each change of the width, of the buttons' visibility or of the home's
// state.
void FolderGalleryWorkspace::layoutHeader()
{
    if (computerHome) {
        header->setVisible(galleryEnabled);
        if (!galleryEnabled) {
            setContentsMargins(0, 0, 0, 0);
            return;
        }
    } else {
        header->setVisible(true);
    }

    // Uses isHidden, since isVisible is also false while the workspace itself is not on screen.
    // With a width of 400, 112 for the home button and 80 + 8 for the back button leave 160; a
    // width of 300 would leave 60 and is raised to 120.
    int searchWidth = width() - 40;
    if (!computerHomeButton->isHidden())
        searchWidth -= computerButtonWidth;
    if (!backButton->isHidden())
        searchWidth -= backButton->sizeHint().width() + 8;
    searchWidth = std::clamp(searchWidth, 120, 220);
    // Fixed at that width: the box starts with a range of widths, which the header would otherwise share out.
    if (searchWidth != searchBox->maximumWidth() || searchWidth != searchBox->minimumWidth())
        searchBox->setFixedWidth(searchWidth);

    // The top margin pushes the pages below the header, so both must use the same height: a hint
    // of 30 becomes 38, one of 60 becomes 54. The margin is set only on a change, to avoid a
    // needless new layout.
    const int height = std::clamp(header->sizeHint().height(), 38, 54);
    if (contentsMargins().top() != height)
        setContentsMargins(0, height, 0, 0);
    header->setGeometry(0, 0, width(), height);
    // The pages are siblings of the header and could otherwise cover it.
    header->raise();
}

void FolderGalleryWorkspace::updateCountLabel()
{
    // The first case that applies wins: the home's entries, the search's own status, a filter such
    // as 3 of 40, then the plain total. The labels are placed again because a new text changes
    // their size.
    QString text;
    if (computerHome)
        text = QStringLiteral("位置：%1 项").arg(computerHomeView->count());
    else if (!searchStatus.isEmpty())
        text = searchStatus;
    else if (!searchBox->text().trimmed().isEmpty())
        text = QStringLiteral("匹配：%1 / %2 项").arg(shownCount).arg(totalCount);
    else
        text = QStringLiteral("当前目录：%1 项").arg(totalCount);
    countLabel->setText(text);
    placeCountLabel();
    placeWatchNotice();
}

void FolderGalleryWorkspace::setFolderPolled(bool polled)
{
    folderPolled = polled;
    placeWatchNotice();
}

void FolderGalleryWorkspace::placeWatchNotice()
{
    // Hidden over the computer home, where no folder is on show; folderPolled is kept, so the
    // notice returns when the home is left.
    watchNotice->setVisible(folderPolled && !computerHome);
    // The size must be settled first, as the position is reckoned from the right and bottom: a
    // notice of 200 by 20 on a page of 800 by 600 goes to 590, 570.
    watchNotice->adjustSize();
    watchNotice->move(galleryPage->width() - watchNotice->width() - countLabelMargin,
                      galleryPage->height() - watchNotice->height() - countLabelMargin);
    watchNotice->raise();
}

void FolderGalleryWorkspace::placeCountLabel()
{
    // A label handed to another panel is placed by that panel's layout.
    if (countLabel->parentWidget() != galleryPage)
        return;
    countLabel->adjustSize();
    countLabel->move(countLabelMargin, galleryPage->height() - countLabel->height() - countLabelMargin);
    countLabel->raise();
}

// Starts, repeats or ends the search below the current folder. Without an attached search the text
// goes out as a name filter instead.
void FolderGalleryWorkspace::applyDirectorySearch(const QString& text)
{
    if (!directorySearch) {
        emit filenameFilterChanged(text);
        return;
    }
    // Lifts the name filter, which would otherwise hide rows among the results.
    emit filenameFilterChanged(QString());
    // Blank text ends the search, and directorySearchCleared tells the owner that the results no
    // longer apply.
    if (text.trimmed().isEmpty()) {
        directorySearch->stop();
        resultsPager->clear();
        searchStatus.clear();
        emit directorySearchCleared();
        updateCountLabel();
        return;
    }
    // Pages of the previous text go before the new search starts, so they are not taken for its
    // results.
    resultsPager->clear();
    directorySearch->search(breadcrumb->path(), text, directories, files, allFileTypes);
}

void FolderGalleryWorkspace::onSearchTextChanged(const QString& text)
{
    // The home filters its own entries and returns here, so no file signal is sent while it is up.
    if (computerHome) {
        computerHomeView->setFilterText(text);
        return;
    }
    if (!breadcrumb->path().isEmpty())
        applyDirectorySearch(text);
    else
        emit filenameFilterChanged(text);
}

bool FolderGalleryWorkspace::eventFilter(QObject* watched, QEvent* event)
{
    // Only observes: the event still goes on to the base class and to its widget.
    if (watched == header && event->type() == QEvent::LayoutRequest)
        layoutHeader();
    else if (watched == galleryPage && event->type() == QEvent::Resize) {
        placeCountLabel();
        placeWatchNotice();
    }
    return QStackedWidget::eventFilter(watched, event);
}

void FolderGalleryWorkspace::resizeEvent(QResizeEvent* event)
{
    // A resize of the workspace does not move the header by itself, since no layout holds it.
    QStackedWidget::resizeEvent(event);
    layoutHeader();
}

}  // namespace zoravi

#include "moc_folder_gallery_workspace.cpp"
