/*
 * Adds the two cloud categories to a main window and, while one of them is current, redirects the
 * window's input to that category's panel. installWorkspace creates one Workspace as a child of
 * the window, and install builds the widgets and connects the signals. A category change sets
 * active and currentPanel, which guard the selection sync, the paste handler and the event filter.
 * Requests go from a panel through submit to the controller, whose changed signal comes back
 * through refresh into the panels and the gallery's file marks. Without a controller install adds
 * two categories without pages and connects nothing.
 */
#include "app/cloud_workspace.h"

#include "account/session.h"
#include "app/main_window.h"
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "cloud/controller.h"
#include "cloud/image_input.h"
#include "cloud/panel.h"
#include "cloud/task_panel.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

namespace zoravi::cloud {
namespace {

// Also the mark of an installed workspace: installWorkspace looks for a child with this name
// before it creates one.
const char* const WorkspaceName = "cloudPrintWorkspace";
// Item data role that is read as a bool to leave folders out of the selection; the item's path is
// under Qt::UserRole itself.
constexpr int FolderRole = Qt::UserRole + 2;

// One cloud category on the rail; offered exactly when it has a page, which only a running controller gets.
int addCategory(WorkflowCategories* categories, bool separation, QWidget* page)
{
    const int index = categories->addCategory(separation ? QStringLiteral("图片分色") : QStringLiteral("自动调色"),
                                              page, page != nullptr);
    categories->button(index)->setObjectName(separation ? QStringLiteral("separationCategory")
                                                        : QStringLiteral("autoColorsCategory"));
    return index;
}

// Lives as a child of the window. The widgets it points to belong to the window's widget tree and
// can go before it does, so they are held in QPointers and tested before use.
class Workspace : public QObject {
public:
    // lastUserId starts with the user of the moment, so a first session change that keeps the same
    // user does not count as a switch.
    Workspace(QMainWindow* window, account::Session& session, bool offered)
        : QObject(window)
        , window(window)
        , lastUserId(session.userId())
    {
        setObjectName(QString::fromLatin1(WorkspaceName));
        // The controller polls the service from the start: categories the rail does not offer get none.
        if (offered)
            controller.emplace(session, this);
    }

    ~Workspace() override
    {
        // False when install returned early, either for a missing widget or for want of a
        // controller; then there is no filter to take out.
        if (filterInstalled)
            qApp->removeEventFilter(this);
        // The task panel holds the controller by reference and would outlive it inside the display host.
        delete taskPanel;
    }

    void install(account::Session& session);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int addPanel(Panel* panel, WorkflowCategories* categories, QWidget* workflowPanel);
    void syncSelection();
    void refresh();
    void onCategoryChanged(int index);
    void submit(const QStringList& paths, const QString& action, const QJsonObject& params);
    bool filterDrag(QWidget* widget, QEvent* event);

    QMainWindow* window = nullptr;
    // Empty when the categories are not offered. install connects the code that dereferences it
    // only after testing it. As a member it is destroyed after the destructor's body, so it still
    // exists while the task panel is deleted there.
    std::optional<Controller> controller;
    QPointer<TaskPanel> taskPanel;
    QPointer<Panel> autoColorsPanel;
    QPointer<Panel> separationPanel;
    // Means something only together with active: onCategoryChanged leaves it on the separation
    // panel for a category that is not a cloud one.
    QPointer<Panel> currentPanel;
    QPointer<FolderGalleryView> galleryView;
    int autoColorsIndex = -1;
    int separationIndex = -1;
    bool active = false;
    qint64 lastUserId = 0;
    bool filterInstalled = false;
};

// Looks the dock widgets up before it changes anything, so a window without one of them keeps its
// layout.
void Workspace::install(account::Session& session)
{
    auto* categories = window->findChild<WorkflowCategories*>();
    auto* nav = window->findChild<WorkflowNav*>();
    auto* workflowPanel = window->findChild<QWidget*>(QStringLiteral("workflowPanel"));
    if (!categories || !nav || !workflowPanel)
        return;
    // The same two categories in the same order as below, so their places on the rail do not
    // depend on the offer. This returns before the event filter is installed.
    if (!controller) {
        addCategory(categories, false, nullptr);
        addCategory(categories, true, nullptr);
        return;
    }

    // The previous central widget (the gallery stack) and the task panel share one host, the central widget for good.
    auto* host = new QWidget(window);
    host->setObjectName(QStringLiteral("cloudPrintDisplayHost"));
    auto* hostLayout = new QVBoxLayout(host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(6);
    // Taking the widget out first hands its ownership over, and the layout then gives it to the
    // host. Calling setCentralWidget while it was still in place would make QMainWindow dispose of
    // it. Stretch 1 against the task panel's 0 gives the spare height to the gallery.
    if (QWidget* central = window->takeCentralWidget())
        hostLayout->addWidget(central, 1);
    taskPanel = new TaskPanel(*controller, host);
    hostLayout->addWidget(taskPanel, 0);
    // Hidden until onCategoryChanged shows it for a cloud category.
    taskPanel->hide();
    window->setCentralWidget(host);

    // The input path the controller has for this id comes first. With none on record the image in
    // the current panel stands in, and if that is empty too, resume gets an empty path.
    connect(taskPanel, &TaskPanel::resumeRequested, this, [this](const QString& id) {
        QString path = controller->inputPaths().value(id);
        if (path.isEmpty() && currentPanel)
            path = currentPanel->imagePath();
        controller->resume(id, path);
    });
    connect(taskPanel, &TaskPanel::previewRequested, this, [this](const QString& path) {
        if (auto* mainWindow = qobject_cast<MainWindow*>(window))
            mainWindow->openResultFile(path);
        if (taskPanel)
            taskPanel->setExpanded(false);
    });

    // separationPanel has to be set before it goes through addPanel, which tells the two panels
    // apart by comparing with this member.
    autoColorsPanel = new Panel(false, workflowPanel);
    separationPanel = new Panel(true, workflowPanel);
    autoColorsIndex = addPanel(autoColorsPanel, categories, workflowPanel);
    separationIndex = addPanel(separationPanel, categories, workflowPanel);

    // Connected after both indexes are known, because onCategoryChanged compares the new index
    // with them.
    connect(nav, &WorkflowNav::categoryChanged, this, [this](int index) { onCategoryChanged(index); });
    connect(&*controller, &Controller::changed, this, [this] { refresh(); });
    if (auto* mainWindow = qobject_cast<MainWindow*>(window)) {
        // The window announces the location before it replaces its file list, so the selection
        // read inside the signal would be the old folder's. The zero timer reads it after
        // openDirectory has returned.
        connect(mainWindow, &MainWindow::folderLocationOpened, this, [this] {
            QTimer::singleShot(0, this, [this] { syncSelection(); });
        });
        // The sender tests the flag as soon as its emit returns and the flag is a local variable
        // there. The slot therefore has to run inside the emit; a queued call would write to a
        // variable that is gone.
        connect(mainWindow, &MainWindow::pastedFileRequested, this,
                [this](const QString& path, bool* handled) {
                    // Leaving the flag untouched lets the window open the pasted file itself.
                    if (!active || !currentPanel)
                        return;
                    *handled = true;
                    currentPanel->selectImage(path);
                },
                Qt::DirectConnection);
    }

    galleryView = window->findChild<FolderGalleryView*>(QStringLiteral("folderGalleryView"));
    if (galleryView) {
        if (QItemSelectionModel* selection = galleryView->selectionModel())
            connect(selection, &QItemSelectionModel::selectionChanged, this, [this] { syncSelection(); });
        if (QAbstractItemModel* model = galleryView->model()) {
            // A model reset clears the selection without a selectionChanged signal, so it needs a
            // connection of its own.
            connect(model, &QAbstractItemModel::modelReset, this, [this] { syncSelection(); });
            connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { syncSelection(); });
        }
    }

    // The session may report a change that keeps the user. Going from user 7 to 7 does nothing;
    // going from 7 to 9 makes the task panel forget its saved folders. The captured reference is
    // used while the session itself is emitting, so it is still valid then.
    connect(&session, &account::Session::changed, this, [this, &session] {
        if (session.userId() == lastUserId)
            return;
        lastUserId = session.userId();
        if (taskPanel)
            taskPanel->forgetSavedFolders();
    });

    // Qt asks the filter installed last first. FileDrop installed its own in the main window's
    // constructor, so drags reach this filter before that one.
    qApp->installEventFilter(this);
    filterInstalled = true;
}

// Wraps the panel in a scroll area and registers that area, not the panel, as the category's page.
// Returns the category's index, which onCategoryChanged needs to recognise it.
int Workspace::addPanel(Panel* panel, WorkflowCategories* categories, QWidget* workflowPanel)
{
    auto* scroll = new QScrollArea(workflowPanel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:0;}"));
    scroll->setWidget(panel);
    // After setWidget, which turns the widget's own fill on: the panel lies on the card's rounded background.
    panel->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // Both pages go in at position 0, so the one added second lies above the first. In a workflow
    // panel with some other kind of layout the scroll area is not inserted.
    if (auto* layout = qobject_cast<QBoxLayout*>(workflowPanel->layout()))
        layout->insertWidget(0, scroll, 1);

    const int index = addCategory(categories, panel == separationPanel, scroll);

    // A single image travels as a batch of one, so both kinds of submission share submit.
    connect(panel, &Panel::submitted, this, [this](const QString& path, const QString& action, const QJsonObject& params) {
        submit({ path }, action, params);
    });
    connect(panel, &Panel::batchSubmitted, this,
            [this](const QStringList& paths, const QString& action, const QJsonObject& params) {
                submit(paths, action, params);
            });
    connect(panel, &Panel::recordsRequested, this, [this] {
        if (!active)
            return;
        if (taskPanel)
            taskPanel->setExpanded(true);
        controller->refresh();
    });
    connect(panel, &Panel::remarkRequested, &*controller, &Controller::remarkProfile);
    connect(panel, &Panel::removeProfileRequested, &*controller, &Controller::removeProfile);
    return index;
}

// The task panel opens only if a cloud category is still current; the batch is sent either way.
void Workspace::submit(const QStringList& paths, const QString& action, const QJsonObject& params)
{
    if (active && taskPanel)
        taskPanel->setExpanded(true);
    controller->submitBatch(paths, action, params);
}

void Workspace::onCategoryChanged(int index)
{
    // With indexes 6 and 7 for the two categories, a change to 7 gives active and the separation
    // panel. A change to 0 gives not active, and what currentPanel then holds must not be used.
    active = index == autoColorsIndex || index == separationIndex;
    currentPanel = index == autoColorsIndex ? autoColorsPanel : separationPanel;
    if (taskPanel) {
        taskPanel->setVisible(active);
        taskPanel->setSeparationMode(index == separationIndex);
    }
    // The main window's own handler for this signal turns the gallery off for any index but 0. It
    // was connected earlier and so runs earlier, which lets this call turn the gallery back on.
    if (active) {
        if (auto* gallery = window->findChild<FolderGalleryWorkspace*>())
            gallery->setGalleryEnabled(true);
        if (auto* info = window->findChild<QWidget*>(QStringLiteral("workspaceInfoPanel")))
            info->hide();
    }
    // Both read active and currentPanel and so come after they are set. On leaving the cloud
    // categories, refresh is what removes the file marks.
    syncSelection();
    refresh();
    if (auto* recent = window->findChild<QPushButton*>(QStringLiteral("recentLocationsButton")))
        recent->setVisible(!active);
}

// Hands the panel the usable images and the number of all selected items. With five items
// selected, among them one folder and one unsupported file, it gets three paths and the count 5. A
// hidden gallery counts as an empty selection.
void Workspace::syncSelection()
{
    if (!active || !currentPanel || !galleryView)
        return;
    QStringList paths;
    int count = 0;
    if (galleryView->isVisible()) {
        const QModelIndexList selected = galleryView->selectionModel() ? galleryView->selectionModel()->selectedIndexes()
                                                                       : QModelIndexList();
        for (const QModelIndex& index : selected) {
            ++count;
            const QString path = index.data(Qt::UserRole).toString();
            if (!index.data(FolderRole).toBool() && isSupportedCloudImage(path))
                paths.append(path);
        }
    }
    currentPanel->setGallerySelection(paths, count);
}

// Runs on each controller change and category change. Only the auto-colours panel gets profiles,
// records and status text; the separation panel gets just the lock.
void Workspace::refresh()
{
    if (!autoColorsPanel || !separationPanel)
        return;
    const bool locked = !controller->canSubmitMore();
    autoColorsPanel->setAvailability(locked, controller->profiles(), controller->records(),
                                     controller->statusText(StatusArea::Profiles),
                                     controller->isProfileChangePending());
    separationPanel->setAvailability(locked, {}, {}, {}, false);
    if (!galleryView)
        return;
    // Stays empty outside the cloud categories, so that the call at the end clears the marks set
    // before.
    QHash<QString, FolderGalleryView::FileMark> marks;
    if (active) {
        const QHash<QString, QString> states = controller->fileStates(currentPanel == separationPanel);
        for (auto it = states.cbegin(); it != states.cend(); ++it)
            marks.insert(FolderGalleryView::markKey(it.key()), { stateText(it.value()), stateColor(it.value()) });
    }
    galleryView->setFileMarks(marks);
}

// The one local file of a drag, when the drag carries exactly one URL and it is a local file; empty otherwise.
QString singleLocalFile(const QMimeData* data)
{
    if (!data || data->urls().size() != 1 || !data->urls().first().isLocalFile())
        return {};
    return data->urls().first().toLocalFile();
}

// eventFilter calls this only for enter, move and drop events, all of them QDropEvents, and only
// with a current panel; the cast and the use of currentPanel rely on that.
bool Workspace::filterDrag(QWidget* widget, QEvent* event)
{
    // Such widgets handle drops themselves, so the event goes on to them.
    if (widget->property("workflowCategoryDrop").toBool())
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    const QString path = singleLocalFile(drop->mimeData());
    const bool acceptable = !path.isEmpty() && drop->possibleActions().testFlag(Qt::CopyAction)
        && isSupportedCloudImage(path);
    if (acceptable) {
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // Enter and move events only answer whether the drop would be taken; the image is chosen
        // on the drop itself.
        if (event->type() == QEvent::Drop)
            currentPanel->selectImage(path);
    } else {
        drop->ignore();
    }
    // Nothing else in the window sees drags while a cloud category is current.
    return true;
}

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    // isNull, not a cast: while the panel is being destroyed its children still send events through this filter.
    if (!active || currentPanel.isNull() || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    // The filter sees the whole application's events. Other windows keep theirs, and so does this
    // window while a modal dialog is open.
    if (widget->window() != window || QApplication::activeModalWidget())
        return false;

    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return filterDrag(widget, event);
    default:
        break;
    }

    if (widget->objectName() == QLatin1String("openFilesButton")) {
        // Swallowing the press keeps the button from going down, so it does not emit its own
        // click; the release then opens the panel's chooser instead.
        if (event->type() == QEvent::MouseButtonPress)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            // Posted: the file dialog's own event loop must not run inside this mouse event.
            QTimer::singleShot(0, currentPanel, [panel = currentPanel] {
                if (panel)
                    panel->chooseImage();
            });
            return true;
        }
    }

    // Ctrl+O comes first as a ShortcutOverride. Accepting that makes Qt deliver it as an ordinary
    // key press instead of firing the window's shortcut, and the press is then handled here.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->matches(QKeySequence::Open))
            return false;
        // A line edit with the focus keeps the key.
        if (qobject_cast<QLineEdit*>(QApplication::focusWidget()))
            return false;
        key->accept();
        // Only the press opens the chooser; acting on the override as well would open it twice.
        // The captured pointer keeps the panel that was current at the press, even if the category
        // changes before the timer runs.
        if (event->type() == QEvent::KeyPress) {
            QTimer::singleShot(0, currentPanel, [panel = currentPanel] {
                if (panel)
                    panel->chooseImage();
            });
        }
        return true;
    }
    return false;
}

}  // namespace

void installWorkspace(QObject* window, account::Session& session, bool offered)
{
    auto* mainWindow = qobject_cast<QMainWindow*>(window);
    // Another kind of object, or a window that already has a workspace, is left as it is.
    if (!mainWindow || mainWindow->findChild<QObject*>(QString::fromLatin1(WorkspaceName)))
        return;
    // The window is the parent and deletes the workspace.
    auto* workspace = new Workspace(mainWindow, session, offered);
    workspace->install(session);
}

}  // namespace zoravi::cloud
