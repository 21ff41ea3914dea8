/*
 * Finishes an already built workflow panel: configureWorkflowPanel is the entry, and the helpers
 * above it are its steps. They look widgets up by object name and skip those they don't find, so
 * the panels must exist before the first call. Two dynamic properties, one on the dock and one on
 * the host, record which steps are done, so that state lives in the widgets themselves.
 */
#include "app/workflow_panel_frame.h"

#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QBoxLayout>
#include <QDockWidget>
#include <QScrollArea>

namespace zoravi {

namespace {

constexpr int dockWidth = 376;

// group and child are object names; gap is the spacing in pixels put ahead of child in group's own
// layout.
struct GroupGap {
    const char* group;
    const char* child;
    int gap;
};

constexpr GroupGap groupGaps[] = {
    { "formatOptions", "startConversionButton", 12 },
    { "repeatOptions", "repeatGuideButton", 8 },
    { "repeatOptions", "checkAllRepeatButton", 8 },
    { "previewOptions", "previewSearchControls", 12 },
    { "previewOptions", "previewFileTypeOptions", 12 },
    { "previewOptions", "previewFolderStatus", 12 },
    { "imageCompareOptions", "imageCompareAddButton", 12 },
    { "imageCompareOptions", "imageCompareStartButton", 8 },
};

// The item is the widget, or a layout that holds it at any depth.
bool itemHolds(QLayoutItem* item, const QWidget* widget)
{
    // widget is never null here, as insertGap checks it first. That matters because a spacer's
    // widget() is null and would match.
    if (item->widget() == widget)
        return true;
    QLayout* nested = item->layout();
    if (!nested)
        return false;
    for (int i = 0; i < nested->count(); ++i) {
        if (itemHolds(nested->itemAt(i), widget))
            return true;
    }
    return false;
}

void insertGap(QWidget* host, const GroupGap& gap)
{
    auto* group = host->findChild<QWidget*>(QLatin1String(gap.group));
    QWidget* child = group ? group->findChild<QWidget*>(QLatin1String(gap.child)) : nullptr;
    auto* layout = group ? qobject_cast<QBoxLayout*>(group->layout()) : nullptr;
    if (!child || !layout)
        return;
    for (int i = 0; i < layout->count(); ++i) {
        if (itemHolds(layout->itemAt(i), child)) {
            // Inserting moves the child to i + 1, so the loop must stop here; going on would find
            // it again and add gaps without end.
            layout->insertSpacing(i, gap.gap);
            return;
        }
    }
}

void frameDock(QWidget* host, QDockWidget* dock)
{
    dock->setProperty("roundedWorkspace", true);
    dock->setFixedWidth(dockWidth);
    auto* title = new QWidget(dock);
    title->setObjectName(QStringLiteral("workflowDockTitlePlaceholder"));
    title->setFixedHeight(0);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    dock->setTitleBarWidget(title);
    if (QLayout* layout = host->layout()) {
        layout->setContentsMargins(8, 8, 2, 8);
        layout->setSpacing(8);
    }
    for (const char* name : { "workflowPanel", "workflowRail" }) {
        // A plain QWidget subclass paints its style sheet background only with this attribute set.
        for (QWidget* widget : host->findChildren<QWidget*>(QLatin1String(name)))
            widget->setAttribute(Qt::WA_StyledBackground);
    }
    if (auto* scroll = host->findChild<QScrollArea*>()) {
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:0;}"));
    }
}

}  // namespace

void configureWorkflowPanel(QWidget* host)
{
    ui_theme::installThemeHook(host, [host] { host->setStyleSheet(workflowStyleSheet(ui_theme::currentThemeId)); });
    auto* dock = qobject_cast<QDockWidget*>(host->parentWidget());
    if (dock && !dock->property("roundedWorkspace").toBool())
        frameDock(host, dock);
    if (host->property("parameterGroupsSpaced").toBool())
        return;
    // A second pass would add every gap again, for example 24 instead of 12 ahead of
    // startConversionButton.
    host->setProperty("parameterGroupsSpaced", true);
    if (auto* dpi = host->findChild<QWidget*>(QStringLiteral("conversionDpiOptions")); dpi && dpi->layout())
        dpi->layout()->setContentsMargins(0, 12, 0, 0);
    for (const GroupGap& gap : groupGaps)
        insertGap(host, gap);
}

}  // namespace zoravi
