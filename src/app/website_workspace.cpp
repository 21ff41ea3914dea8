/*
 * Ties the image-search controllers to widgets found in or added to the main window. A query
 * picture comes from the file dialog, the clipboard, a drop or the window's own paste signal, and
 * each route ends in SearchController::select. The controller's change signal then leads to
 * refresh(), which hands its state to the panel and the results page. An event filter on the whole
 * application takes keys, clicks and drags before their widgets do, mostly only while this
 * category is current. install() builds the widgets and connections first and sets the filter
 * last.
 */
#include "app/website_workspace.h"

#include "account/service_url.h"
#include "account/session.h"
#include "app/main_window.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "imaging/clipboard_image_import.h"
#include "imaging/supported_image_files.h"
#include "website/download_controller.h"
#include "website/metadata_controller.h"
#include "ui_theme/plain_tool_tip.h"
#include "website/query_copy.h"
#include "website/results_view.h"
#include "website/search_controller.h"
#include "website/search_panel.h"
#include "website/thumbnail_loader.h"
#include "ui_theme/file_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCursor>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>

namespace zoravi::website {
namespace {

// Also the mark by which installWorkspace() recognises a window that already has its workspace.
const char* const WorkspaceName = "websiteSearchWorkspace";

// Linux file dialogs match suffixes case-sensitively; cameras and Windows tools write upper-case ones.
const QString queryImageFilter = QStringLiteral(
    "查询图片 (*.jpg *.jpeg *.png *.webp *.tif *.tiff *.bmp *.JPG *.JPEG *.PNG *.WEBP *.TIF *.TIFF *.BMP)");

const char* const clipboardImageFormats[] = {
    "image/png", "image/bmp", "image/jpeg", "image/jpg", "image/webp",
    "application/x-qt-windows-mime;value=\"PNG\"",
};

// The one local file the data names, when it carries exactly one URL and that is a local file.
QString singleLocalFile(const QMimeData* data)
{
    // The count is tested before first(), which needs a non-empty list. Two copied files give an
    // empty path, just as no file does, so callers need only isEmpty().
    if (!data || data->urls().size() != 1 || !data->urls().first().isLocalFile())
        return {};
    return data->urls().first().toLocalFile();
}

// Whether clipboard data can be a query image at all: an image, encoded image bytes, or one query image file.
bool clipboardQualifies(const QMimeData* data)
{
    // Expects non-null data; the caller checks that first. The disk is touched only when neither
    // an image nor encoded bytes are offered.
    if (data->hasImage())
        return true;
    for (const char* format : clipboardImageFormats) {
        if (data->hasFormat(QString::fromLatin1(format)))
            return true;
    }
    const QString path = singleLocalFile(data);
    // isFile() turns away folders and paths that no longer exist.
    return !path.isEmpty() && isQueryImageFile(path) && QFileInfo(path).isFile();
}

// A child of the window, with the controllers as value members: they die after the destructor's
// body has run, which leaves that body time to delete the page that refers to them. The session is
// only referenced and must outlive this object.
class Workspace : public QObject {
public:
    Workspace(QMainWindow* window, account::Session& session);
    ~Workspace() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void install();
    void refresh();
    void onCategoryChanged(int index);
    void choose();
    void takeData(const QMimeData* data);
    bool filterPasteFromOutside(QKeyEvent* event);
    bool filterKey(QKeyEvent* event);
    bool filterDrag(QWidget* widget, QDropEvent* event);

    QMainWindow* window;
    account::Session& session;
    SearchController search;
    ThumbnailLoader thumbnails;
    DownloadController downloads;
    MetadataController metadata;
    QWidget* workflowPanel = nullptr;
    SearchPanel* panel = nullptr;
    // Held as a widget: the application filter reads it while the window tears down, when the button may
    // already be only a QWidget, and a QAbstractButton pointer would then be a bad downcast.
    QPointer<QWidget> categoryButton;
    QPointer<ResultsView> view;
    // The original-site button that asked last: its answers appear beside it.
    QPointer<QWidget> sourceAnchor;
    // Page 0 is the window's former central widget, page 1 the results page; switching by index
    // relies on that order.
    QStackedWidget* stack = nullptr;
    int category = -1;
    // Whether the category is current. Changed only in onCategoryChanged(), and asked before
    // ordinary pastes, drops and the open button are taken over.
    bool active = false;
    bool filterInstalled = false;
};

Workspace::Workspace(QMainWindow* window, account::Session& session)
    : QObject(window)
    , window(window)
    , session(session)
    , search(session, this)
    , thumbnails(session, this)
    , downloads(session, this, {}, account::serviceBaseUrl(), {})
    , metadata(session, this)
{
    setObjectName(QString::fromLatin1(WorkspaceName));
    install();
}

Workspace::~Workspace()
{
    // Goes first, because deleting the results page sends events that would otherwise come back
    // into a half-destroyed object. The flag stays false when install() gave up early.
    if (filterInstalled)
        qApp->removeEventFilter(this);
    categoryButton.clear();
    // The results page, its cards and previews hold the loader and the download controller by reference; the
    // window would delete them only after this object.
    delete view;
}

void Workspace::install()
{
    // Nothing in the window is changed until all three widgets are found. If one is missing, the
    // panel and page stay null and no filter is set; a later installWorkspace() call finds this
    // object by name and does not try again.
    auto* nav = window->findChild<WorkflowNav*>();
    auto* categories = window->findChild<WorkflowCategories*>();
    workflowPanel = window->findChild<QWidget*>(QStringLiteral("workflowPanel"));
    if (!nav || !categories || !workflowPanel)
        return;

    panel = new SearchPanel(workflowPanel);
    auto* scroll = new QScrollArea(workflowPanel);
    scroll->setWidgetResizable(true);
    scroll->setWidget(panel);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:0;}"));
    panel->setAutoFillBackground(false);
    if (auto* layout = qobject_cast<QBoxLayout*>(workflowPanel->layout()))
        layout->insertWidget(0, scroll, 1);

    // Known before categoryChanged is connected below, so the first signal already compares
    // against the real index and not against -1.
    category = categories->addCategory(QStringLiteral("以图搜图"), scroll, true);
    categoryButton = categories->button(category);
    if (categoryButton)
        categoryButton->setObjectName(QStringLiteral("websiteSearchCategory"));

    // The old central widget is taken out before the stack replaces it: setCentralWidget() would
    // otherwise dispose of the widget it replaces.
    stack = new QStackedWidget(window);
    if (QWidget* central = window->takeCentralWidget())
        stack->addWidget(central);
    view = new ResultsView(thumbnails, downloads, stack);
    stack->addWidget(view);
    window->setCentralWidget(stack);

    connect(nav, &WorkflowNav::categoryChanged, this, [this](int index) { onCategoryChanged(index); });
    if (auto* mainWindow = qobject_cast<MainWindow*>(window)) {
        // Shows the gallery although the category stays current, so the page in front and the
        // active flag can disagree until the category is chosen again.
        connect(mainWindow, &MainWindow::folderLocationOpened, this, [this] {
            if (active)
                stack->setCurrentIndex(0);
        });
        // The answer goes back through the bool pointer, so the slot must run inside the emit. A
        // queued call would write it after the sender had moved on.
        connect(mainWindow, &MainWindow::pastedFileRequested, this,
                [this](const QString& path, bool* handled) {
                    if (!active)
                        return;
                    *handled = true;
                    stack->setCurrentWidget(view);
                    search.select(path, QImage(), QByteArray());
                },
                Qt::DirectConnection);
    }
    connect(panel, &SearchPanel::choose, this, [this] { choose(); });
    connect(panel, &SearchPanel::searchModeChanged, &search, &SearchController::setSearchMode);
    connect(panel, &SearchPanel::tags, &search, &SearchController::searchTags);
    // Connected before openSource on the same signal: slots run in connection order, so the anchor
    // is already set when openSource reports something at once.
    connect(view, &ResultsView::sourceRequested, this,
            [this](const QString&, const QJsonObject&, QWidget* anchor) { sourceAnchor = anchor; });
    connect(view, &ResultsView::sourceRequested, &metadata, &MetadataController::openSource);
    connect(&metadata, &MetadataController::message, this, [this](const QString& text) {
        // Messages quote service answers: shown as plain text, below the button that asked while it is shown (the
        // reading notice at once, the answer when it comes), else at the panel's corner.
        QWidget* at = sourceAnchor && sourceAnchor->isVisible() ? sourceAnchor.data() : panel;
        // Beside a button the tip starts at its lower left corner: for one 28 pixels high, at (0,
        // 28) in its own coordinates. It may stay up to 12 seconds.
        const QPoint corner = at == panel ? QPoint(0, 0) : QPoint(0, at->height());
        QToolTip::showText(at->mapToGlobal(corner), ui_theme::plainToolTip(text), at, QRect(), 12000);
    });
    connect(&session, &account::Session::changed, panel, [this] {
        if (!this->session.isSignedIn())
            panel->clearTagQuery();
    });
    connect(panel, &SearchPanel::filter, view, &ResultsView::setWebsiteFilter);
    connect(panel, &SearchPanel::matchFilter, view, &ResultsView::setMatchFilter);
    connect(&search, &SearchController::changed, this, [this] { refresh(); });
    connect(&search, &SearchController::timingChanged, view, &ResultsView::setTiming);
    connect(&search, &SearchController::reset, this, [this] {
        view->clear();
        panel->resetFilters();
        metadata.reset();
    });

    // Qt delivers drags only to widgets that accept drops, so without this the filter would see
    // none over the panel.
    workflowPanel->setAcceptDrops(true);
    qApp->installEventFilter(this);
    filterInstalled = true;
    // Comes after the connections, so that whatever the reset signals reaches the panel and the
    // page.
    search.resetSearch();
}

void Workspace::refresh()
{
    // Both are null when install() gave up, and the page can be deleted before this object. Past
    // this check the controller's whole current state is pushed each time, so no call depends on
    // an earlier one.
    if (!panel || !view)
        return;
    panel->setState(search.isBusy(), session.isSignedIn(), search.queryImage(), search.sources(), search.state());
    panel->setSearchMode(search.mode());
    view->setResults(search.searchId(), search.results(), search.queryImage());
    view->applyReply(search.reply());
    panel->showMatchFilters();
    view->setStatus(search.message(), search.isBusy());
}

void Workspace::onCategoryChanged(int index)
{
    if (index == category) {
        if (auto* info = workflowPanel->findChild<QWidget*>(QStringLiteral("workspaceInfoPanel")))
            info->hide();
        // Done before the active check: choosing the category again while it is current brings the
        // results back after an opened folder has put the gallery in front.
        stack->setCurrentIndex(1);
        if (active)
            return;
        active = true;
        if (auto* recent = window->findChild<QPushButton*>(QStringLiteral("recentLocationsButton")))
            recent->setEnabled(false);
        return;
    }
    // Moving between two other categories must not touch the page or the recent-locations button;
    // only leaving this category undoes what entering it did.
    if (!active)
        return;
    active = false;
    stack->setCurrentIndex(0);
    if (auto* recent = window->findChild<QPushButton*>(QStringLiteral("recentLocationsButton")))
        recent->setEnabled(true);
}

void Workspace::choose()
{
    // Asked here, not by the callers, because some calls are posted and the state may have changed
    // since the key or click.
    if (search.isBusy() || !session.isSignedIn())
        return;
    const QString path = ui_theme::openFileName(window, QStringLiteral("上传查询图片"), queryImageFilter);
    if (!path.isEmpty())
        search.select(path, QImage(), QByteArray());
}

void Workspace::takeData(const QMimeData* data)
{
    if (!data)
        return;
    // The first form that fits wins: file, encoded bytes, decoded image. select() gets exactly one
    // of its three arguments filled. A clipboard with both PNG bytes and a bitmap sends the bytes
    // if they can be read, and the bitmap only if they come back empty.
    const QString path = singleLocalFile(data);
    if (!path.isEmpty()) {
        search.select(path, QImage(), QByteArray());
        return;
    }
    const QByteArray bytes = clipboardImageBytes(data);
    if (!bytes.isEmpty()) {
        search.select(QString(), QImage(), bytes);
        return;
    }
    const QImage image = clipboardImage(data);
    if (!image.isNull())
        search.select(QString(), image, QByteArray());
}

// Ctrl+V while the pointer is outside the window (a picture just copied in a browser, say) searches it from any
// category; inside the window the ordinary paste rules apply.
bool Workspace::filterPasteFromOutside(QKeyEvent* event)
{
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+V passes through. The frame includes the
    // title bar, so a pointer resting there counts as inside.
    if (event->key() != Qt::Key_V || event->modifiers() != Qt::ControlModifier || !window->isActiveWindow()
        || QApplication::activePopupWidget() || window->frameGeometry().contains(QCursor::pos()))
        return false;
    const QMimeData* data = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !supportedImageFiles(data).isEmpty() || !clipboardQualifies(data))
        return false;
    // Qt sends ShortcutOverride before KeyPress; accepting it keeps a shortcut from taking the
    // stroke. The work waits for KeyPress, so one stroke starts one search, and the repeats of a
    // held key are swallowed.
    event->accept();
    if (event->type() == QEvent::KeyPress && !event->isAutoRepeat()) {
        // A click switches the category just as the user would, before the picture is taken. The
        // cast gives null if the button is already being torn down.
        if (auto* button = qobject_cast<QAbstractButton*>(categoryButton.data()); !active && button)
            button->click();
        if (search.isBusy()) {
            window->statusBar()->showMessage(QStringLiteral("以图搜图正在搜索，请完成后再粘贴"), 4000);
        } else {
            // The clipboard is asked again, since the click has run other code and the earlier
            // pointer need not still be valid.
            takeData(QApplication::clipboard()->mimeData(QClipboard::Clipboard));
        }
    }
    return true;
}

bool Workspace::filterKey(QKeyEvent* event)
{
    // Comes before the active and text-field checks, because a paste from outside applies in any
    // category and even with the cursor in a text field.
    if (filterPasteFromOutside(event))
        return true;
    if (!active)
        return false;
    // Text fields keep their own paste and open keys. With no focus widget the casts give null and
    // the key is handled below.
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
        return false;
    if (event->matches(QKeySequence::Paste)) {
        const QMimeData* data = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
        // Files go the window's own way and come back through pastedFileRequested.
        if (!supportedImageFiles(data).isEmpty())
            return false;
        event->accept();
        if (event->type() == QEvent::KeyPress)
            takeData(data);
        return true;
    }
    if (event->matches(QKeySequence::Open)) {
        event->accept();
        if (event->type() == QEvent::KeyPress) {
            // Posted: the file dialog's own event loop must not run inside this key event.
            QTimer::singleShot(0, this, [this] { choose(); });
        }
        return true;
    }
    return false;
}

bool Workspace::filterDrag(QWidget* widget, QDropEvent* event)
{
    // Widgets marked with this property handle their drags themselves.
    if (widget->property("workflowCategoryDrop").toBool())
        return false;
    const QMimeData* data = event->mimeData();
    // The same test runs on enter, move and drop, so a search that starts in mid-drag still
    // refuses the drop. Two files without image data are refused, as singleLocalFile() returns
    // nothing for them.
    const bool acceptable = event->possibleActions().testFlag(Qt::CopyAction) && !search.isBusy()
        && session.isSignedIn() && data && (!singleLocalFile(data).isEmpty() || data->hasImage());
    if (acceptable) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        if (event->type() == QEvent::Drop)
            takeData(data);
    } else {
        event->ignore();
    }
    // Nothing else in the window sees drags while the category is current.
    return true;
}

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    // Stops here before the category exists, while it is disabled, and during destruction once the
    // pointer is cleared.
    if (categoryButton.isNull() || !categoryButton->isEnabled() || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Dialogs and popups are windows of their own, so their events pass untouched.
    if (widget->window() != window || QApplication::activeModalWidget())
        return false;

    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        return filterKey(static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        // The press is swallowed as well as the release, so the button never goes down and emits
        // no click. The dialog is posted to keep its event loop out of the mouse event.
        if (!active || widget->objectName() != QLatin1String("openFilesButton"))
            return false;
        // The window's own open dialog is replaced by the query-image dialog.
        if (event->type() == QEvent::MouseButtonRelease)
            QTimer::singleShot(0, this, [this] { choose(); });
        return true;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        // In other categories the result is false and the drag goes on to the widget under it.
        return active && filterDrag(widget, static_cast<QDropEvent*>(event));
    default:
        return false;
    }
}

}  // namespace

void installWorkspace(QMainWindow* window, account::Session& session)
{
    if (!window || window->findChild<QObject*>(QString::fromLatin1(WorkspaceName)))
        return;
    // No pointer is kept: the window, as parent, deletes it.
    new Workspace(window, session);
}

}  // namespace zoravi::website
