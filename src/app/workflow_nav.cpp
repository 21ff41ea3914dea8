/*
 * Builds the dock from a category rail and a column of pages, and is the point through which
 * categories change. A rail click arrives as selected and runs setCategory(), which lets the rail
 * show the page, sets or resets the repeat check and then emits categoryChanged. The short methods
 * pass calls straight to a panel, and the panels' signals are passed on as the dock's own. An
 * application-wide event filter reports user input to the drive index. Raising m_previewGeneration
 * makes answers to earlier preview requests count as stale.
 */
#include "app/workflow_nav.h"

#include "app/workflow_categories.h"
#include "app/workflow_panel_frame.h"
#include "folders/folder_scan.h"
#include "indexing/fixed_drive_index.h"
#include "tools/comparison_panel.h"
#include "tools/conversion_panel.h"
#include "tools/fabric_board_panel.h"
#include "tools/repeat_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace zoravi {

namespace {

constexpr int fullRescanIntervalMs = 900000;
// The width of the rail (78) plus panelWidth (280), so changing either means changing this too.
constexpr int initialDockWidth = 358;
constexpr int panelWidth = 280;

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::TabletMove:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::NativeGesture:
        return true;
    default:
        return false;
    }
}

}  // namespace

WorkflowNav::WorkflowNav(QWidget* parent, FixedDriveIndex* driveIndex)
    : QDockWidget(QStringLiteral("功能工作台"), parent)
{
    // Everything buildLayout() puts into the pages or hands to them must exist before it runs, and
    // setCategory() needs the rail that it creates.
    m_conversionPanel = new ConversionPanel(this);
    m_repeatPanel = new RepeatPanel(this);
    m_previewPage = new QWidget(this);
    m_previewPage->setObjectName(QStringLiteral("previewOptions"));
    m_comparisonPanel = new ComparisonPanel(this);
    m_fabricBoardPanel = new FabricBoardPanel(this);
    m_folderScan = new FolderScan(this);
    m_driveIndex = driveIndex;
    // With no index given the dock makes one as its child, so it is destroyed with the dock; it is
    // passed an interval of 900000 ms, or 15 minutes.
    if (!driveIndex) {
        m_driveIndex = new FixedDriveIndex(this, {}, 0, fullRescanIntervalMs);
        m_ownsDriveIndex = true;
    }
    m_searchTimer = new QTimer(this);

    setObjectName(QStringLiteral("workflowDock"));
    setAllowedAreas(Qt::LeftDockWidgetArea);
    setFeatures(QDockWidget::NoDockWidgetFeatures);
    setMinimumWidth(initialDockWidth);
    setMaximumWidth(initialDockWidth);
    buildLayout();
    // Nobody outside can be connected yet, so this serves to set the starting state: page 0 is
    // shown and the other registered pages are hidden.
    setCategory(0, false);
    m_driveIndex->start();
}

WorkflowNav::~WorkflowNav()
{
    qApp->removeEventFilter(this);
    // A borrowed index would otherwise keep answering into this dock's search.
    if (m_driveIndex && !m_ownsDriveIndex)
        m_driveIndex->cancelSearch();
}

void WorkflowNav::buildLayout()
{
    auto* host = new QWidget(this);
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_rail = new WorkflowCategories(host, this);
    // select() emits nothing, so setCategory() can call it without coming back here.
    connect(m_rail, &WorkflowCategories::selected, this, [this](int index) { setCategory(index, true); });
    row->addWidget(m_rail->scrollArea());

    auto* panel = new QWidget(host);
    panel->setObjectName(QStringLiteral("workflowPanel"));
    panel->setFixedWidth(panelWidth);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(15, 18, 15, 12);
    column->setSpacing(12);

    column->addWidget(m_conversionPanel, 0);
    m_fabricBoardPanel->setVisible(false);
    column->addWidget(m_fabricBoardPanel, 1);
    column->addWidget(m_comparisonPanel, 1);
    m_comparisonPanel->hide();
    column->addWidget(m_repeatPanel, 0);
    connect(m_conversionPanel, &ConversionPanel::conversionRequested, this, &WorkflowNav::conversionRequested);
    connect(m_comparisonPanel, &ComparisonPanel::compareRequested, this, &WorkflowNav::compareRequested);
    connect(m_repeatPanel, &RepeatPanel::repeatModeRequested, this, &WorkflowNav::repeatModeRequested);
    connect(m_repeatPanel, &RepeatPanel::repeatGuidesRequested, this, &WorkflowNav::repeatGuidesRequested);
    connect(m_repeatPanel, &RepeatPanel::checkAllRequested, this, &WorkflowNav::checkAllRequested);

    buildPreviewPage();
    column->addWidget(m_previewPage, 1);
    column->addStretch(0);

    row->addWidget(panel);
    setWidget(host);
    configureWorkflowPanel(host);
    qApp->installEventFilter(this);

    // The numbers must match the order in which WorkflowCategories creates its buttons; 4 is left
    // out because that category is never offered.
    m_rail->setPage(0, m_previewPage);
    m_rail->setPage(1, m_repeatPanel);
    m_rail->setPage(2, m_conversionPanel);
    m_rail->setPage(3, m_fabricBoardPanel);
    m_rail->setPage(5, m_comparisonPanel);
}

void WorkflowNav::setCategory(int index, bool fromUser)
{
    const QAbstractButton* button = m_rail->button(index);
    if (!button || !button->isEnabled())
        return;
    // The category is recorded before any signal goes out, since search answers and the results
    // pager compare against it.
    m_currentCategory = index;
    m_repeatCategoryActive = index == 1;
    if (index == 1) {
        cancelGlobalSearch();
        m_rail->select(1);
        m_repeatPanel->setMode(RepeatThreeByThree);
        // The page and mode are in place before checkRequested goes out, and categoryChanged
        // follows last.
        emit checkRequested();
        emit categoryChanged(1);
        return;
    }
    if (index == 0) {
        m_rail->select(0);
        // A click returns to the remembered folder and reads it again, which ends a search;
        // without a folder the owner is asked for the computer view. With fromUser false the page
        // is shown as it stands.
        if (fromUser) {
            if (!m_currentFolder.isEmpty())
                openPreviewLocation(m_currentFolder);
            else
                emit computerRequested();
        }
    } else {
        cancelGlobalSearch();
        m_rail->select(index);
    }
    // Leaving the repeat check: back to the image alone, without guides.
    m_repeatPanel->resetMode();
    m_repeatPanel->uncheckGuides();
    emit categoryChanged(index);
}

void WorkflowNav::cancelGlobalSearch()
{
    // Raising the generation also drops folder listings still under way, not just search results.
    ++m_previewGeneration;
    m_driveIndex->cancelSearch();
}

QString WorkflowNav::targetFormat() const
{
    return m_conversionPanel->targetFormat();
}

QSize WorkflowNav::outputSize() const
{
    return m_conversionPanel->outputSize();
}

int WorkflowNav::conversionDpi() const
{
    return m_conversionPanel->dpi();
}

bool WorkflowNav::usesCentimetres() const
{
    return m_conversionPanel->usesCentimetres();
}

bool WorkflowNav::aspectLocked() const
{
    return m_conversionPanel->aspectLocked();
}

void WorkflowNav::setConversionSource(const QSize& sourceSize, int dpi)
{
    m_conversionPanel->setSource(sourceSize, dpi);
}

QSize WorkflowNav::outputSizeFor(QSize sourceSize, int dpi) const
{
    return m_conversionPanel->outputSizeFor(sourceSize, dpi);
}

void WorkflowNav::setConversionBusy(bool busy)
{
    m_conversionPanel->setBusy(busy);
}

void WorkflowNav::addComparisonFiles(const QStringList& paths)
{
    m_comparisonPanel->addFiles(paths);
}

QStringList WorkflowNav::comparisonFiles() const
{
    return m_comparisonPanel->files();
}

void WorkflowNav::resetRepeatMode()
{
    m_repeatPanel->resetMode();
}

void WorkflowNav::setRepeatMode(int mode)
{
    m_repeatPanel->setMode(mode);
}

void WorkflowNav::selectRepeatModeSilently(int mode)
{
    m_repeatPanel->selectModeSilently(mode);
}

int WorkflowNav::repeatMode() const
{
    return m_repeatPanel->mode();
}

bool WorkflowNav::repeatGuidesChecked() const
{
    return m_repeatPanel->guidesChecked();
}

void WorkflowNav::uncheckRepeatGuides()
{
    m_repeatPanel->uncheckGuides();
}

// Text without a verdict is shown with the status RepeatCannotJudge.
void WorkflowNav::showRepeatResult(const QString& text)
{
    m_repeatPanel->showResult(text, RepeatCannotJudge);
}

void WorkflowNav::showRepeatVerdict(const QString& text, RepeatStatus status)
{
    m_repeatPanel->showResult(text, status);
}

void WorkflowNav::setFabricBoardSources(const QStringList& paths, const QString& origin)
{
    m_fabricBoardPanel->setSources(paths, origin);
}

// Only listens: returning false lets every event go on to its target.
bool WorkflowNav::eventFilter(QObject*, QEvent* event)
{
    if (isUserInput(event->type()) && m_driveIndex)
        m_driveIndex->noteUserActivity();
    return false;
}

}  // namespace zoravi

#include "moc_workflow_nav.cpp"
