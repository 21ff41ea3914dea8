// The workflow dock: its finished shape, the one drive index, and category switching with its side effects and
// the order of its signals.
#include "app/workflow_categories.h"
#include "app/workflow_nav.h"
#include "dock_test_support.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/theme.h"
#include "support/png_writer.h"
#include "tools/comparison_panel.h"
#include "tools/conversion_panel.h"
#include "tools/fabric_board_panel.h"
#include "tools/repeat_panel.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace zoravi;

// Builds the real dock over a drive index and checks its layout, the index's ownership and the
// signals it sends when categories change. Clicks on the rail and calls to setCategory take the
// same route, and SignalOrder notes each signal as text so that a test can compare their exact
// sequence. Signals compared directly are expected during the call itself; those that depend on
// the index are awaited with QTRY. Categories that are not offered are enabled through their
// buttons where a test needs them.
class WorkflowNavTest : public QObject {
    Q_OBJECT

private:
    // Sets the dark theme for the lifetime of the test object. Being declared first, it is also
    // destroyed last, after the environment.
    zoravi::test::ThemeSettingsScope m_theme { ui_theme::Dark };
    std::unique_ptr<test::IndexEnvironment> m_environment;

private slots:
    // Qt Test calls init before and cleanup after each test function, so every test starts with
    // its own index environment.
    void init() { m_environment = std::make_unique<test::IndexEnvironment>(); }
    // By the time this runs, the test's local docks and indexes are already destroyed, so the
    // environment outlives everything built in it.
    void cleanup() { m_environment.reset(); }

    void finishedDock()
    {
        QMainWindow window;
        auto* dock = new WorkflowNav(&window);
        window.addDockWidget(Qt::LeftDockWidgetArea, dock);
        QCOMPARE(dock->objectName(), QStringLiteral("workflowDock"));
        QCOMPARE(dock->windowTitle(), QStringLiteral("功能工作台"));
        QCOMPARE(dock->features(), QDockWidget::NoDockWidgetFeatures);
        QCOMPARE(dock->allowedAreas(), Qt::LeftDockWidgetArea);
        // Equal minimum and maximum fix the width of the dock. The panel inside is fixed to 280 in
        // the same way, which leaves the rest to the rail and the spacing.
        QCOMPARE(dock->minimumWidth(), 376);
        QCOMPARE(dock->maximumWidth(), 376);
        QCOMPARE(dock->titleBarWidget()->objectName(), QStringLiteral("workflowDockTitlePlaceholder"));
        // The dock made the program's one index itself.
        QCOMPARE(dock->findChildren<FixedDriveIndex*>(Qt::FindDirectChildrenOnly).size(), 1);
        auto* rail = dock->findChild<WorkflowCategories*>();
        QCOMPARE(rail, dock->categories());
        QCOMPARE(dock->currentCategory(), 0);

        QWidget* host = dock->widget();
        auto* row = static_cast<QHBoxLayout*>(host->layout());
        QCOMPARE(row->itemAt(0)->widget(), rail->scrollArea());
        auto* panel = dock->findChild<QWidget*>(QStringLiteral("workflowPanel"));
        QCOMPARE(row->itemAt(1)->widget(), panel);
        QCOMPARE(panel->minimumWidth(), 280);
        QCOMPARE(panel->maximumWidth(), 280);
        QCOMPARE(panel->layout()->contentsMargins(), QMargins(15, 18, 15, 12));
        QCOMPARE(panel->layout()->spacing(), 12);

        // The pages in their column: conversion, fabric board, comparison, repeat, preview, then a stretch.
        auto* column = static_cast<QVBoxLayout*>(panel->layout());
        auto* preview = dock->findChild<QWidget*>(QStringLiteral("previewOptions"));
        // Listed in layout order, not in category order. The loops below use the same positions
        // for the pages, the stretches and the visibility check.
        const QList<QWidget*> pages { dock->findChild<ConversionPanel*>(), dock->findChild<FabricBoardPanel*>(),
                                      dock->findChild<ComparisonPanel*>(), dock->findChild<RepeatPanel*>(), preview };
        const int stretches[] = { 0, 1, 1, 0, 1 };
        // Five pages and the final stretch make six items. The stretch takes up free height when
        // the visible page does not claim it.
        QCOMPARE(column->count(), 6);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(column->itemAt(i)->widget(), pages.at(i));
            QCOMPARE(column->stretch(i), stretches[i]);
        }
        QVERIFY(column->itemAt(5)->spacerItem());

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        QVERIFY(preview->isVisible());
        // Covers the first four pages; the fifth is the preview page, which is the one visible at
        // the start.
        for (int i = 0; i < 4; ++i)
            QVERIFY(!pages.at(i)->isVisible());
        QVERIFY(rail->button(0)->isChecked());
        // The pages got their group gaps.
        const auto gapAbove = [dock](const char* group, const char* child) {
            auto* layout = static_cast<QVBoxLayout*>(dock->findChild<QWidget*>(QLatin1String(group))->layout());
            // The index is -1 if the child is not in this layout and 0 if nothing stands above it.
            // In both cases there is no item to look at, so the result is -1, as it is when the
            // item above is not a spacer.
            const int index = layout->indexOf(dock->findChild<QWidget*>(QLatin1String(child)));
            QSpacerItem* spacer = index > 0 ? layout->itemAt(index - 1)->spacerItem() : nullptr;
            return spacer ? spacer->sizeHint().height() : -1;
        };
        QCOMPARE(gapAbove("previewOptions", "previewFolderStatus"), 12);
        QCOMPARE(gapAbove("formatOptions", "startConversionButton"), 12);
        QCOMPARE(gapAbove("imageCompareOptions", "imageCompareStartButton"), 8);
    }

    void givenIndexIsNotOwned()
    {
        QTemporaryDir root;
        // Created outside the inner block, so it outlives the dock. The last check needs exactly
        // that.
        auto index = test::indexOver(root.path());
        {
            WorkflowNav dock(nullptr, index.get());
            // This search goes through all descendants, so it shows that the dock neither made an
            // index of its own nor took over the given one.
            QVERIFY(dock.findChildren<FixedDriveIndex*>().isEmpty());
            // Starting takes effect asynchronously, which is why this waits while the check after
            // the block does not.
            QTRY_VERIFY(index->isAvailable());  // the dock started it
        }
        // The dock is gone at this point. An index that it had deleted or stopped would fail here.
        QVERIFY(index->isAvailable());
    }

    void switchingCategories()
    {
        QTemporaryDir root;
        QVERIFY(test::makeTree(root.path(), { "a/one.png" }));
        auto index = test::indexOver(root.path());
        WorkflowNav dock(nullptr, index.get());
        dock.show();
        WorkflowCategories* rail = dock.categories();
        // Created without a parent; the panel takes ownership when its layout receives the page
        // below.
        auto* workspacePage = new QWidget;
        auto* panel = dock.findChild<QWidget*>(QStringLiteral("workflowPanel"));
        // Inserted at the front of the panel's column, so the added page shares the space with the
        // dock's own pages and has to be shown and hidden with them.
        static_cast<QVBoxLayout*>(panel->layout())->insertWidget(0, workspacePage);
        const int workspace = rail->addCategory(QStringLiteral("工作区"), workspacePage, true);
        QCOMPARE(workspace, 6);
        test::SignalOrder order(&dock);

        // Categories without an enabled button change nothing.
        for (int index : { 1, 2, 3, 4, 5, 7, -1 })
            dock.setCategory(index, true);
        QVERIFY(order.fired.isEmpty());
        QCOMPARE(dock.currentCategory(), 0);

        // "图片预览" again with no folder: the computer home is asked for.
        rail->button(0)->click();
        // The request comes before categoryChanged, so whoever reacts to the category change finds
        // the request already made.
        QCOMPARE(order.fired, QStringList({ "computerRequested", "categoryChanged 0" }));

        order.fired.clear();
        rail->button(workspace)->click();
        QCOMPARE(order.fired, QStringList { "categoryChanged 6" });
        QCOMPARE(dock.currentCategory(), workspace);
        QVERIFY(workspacePage->isVisible());
        QVERIFY(!dock.findChild<QWidget*>(QStringLiteral("previewOptions"))->isVisible());
        QVERIFY(!dock.repeatCategoryActive());

        // Back to "图片预览" with a remembered folder: it is opened again instead.
        const QString folder = root.filePath("a");
        dock.openPreviewLocation(folder);
        // Opening the folder is only finished after several signals, some of them later. Waiting
        // for all three keeps a late one from landing in the list after it is cleared.
        QTRY_COMPARE(order.fired.size(), 3);
        order.fired.clear();
        dock.setCategory(0, true);
        // The folder is announced again during the call, before categoryChanged. The third entry
        // needs the event loop and is therefore awaited separately.
        QCOMPARE(order.fired, QStringList({ "previewFolderSelected " + folder + " 0", "categoryChanged 0" }));
        QTRY_COMPARE(order.fired.size(), 3);
        QCOMPARE(order.fired.at(2), "previewFolderSelected " + folder + " 1");
        QVERIFY(workspacePage->isHidden());

        // Not from the user (as at construction): no reopening.
        order.fired.clear();
        // The flag alone makes the difference: the folder is still remembered, but without the
        // user flag only the category change is reported.
        dock.setCategory(0, false);
        QCOMPARE(order.fired, QStringList { "categoryChanged 0" });
    }

    void repeatCategory()
    {
        QTemporaryDir root;
        auto index = test::indexOver(root.path());
        WorkflowNav dock(nullptr, index.get());
        dock.show();
        WorkflowCategories* rail = dock.categories();
        // The page is a plain child of the dock and not part of the panel's column; this test is
        // only interested in the signals on leaving.
        const int workspace = rail->addCategory(QStringLiteral("工作区"), new QWidget(&dock), true);
        // Category 1 is not offered by default, and setCategory ignores a category whose button is
        // disabled. Enabling the button is what makes the click below count.
        rail->button(1)->setEnabled(true);
        rail->button(1)->show();
        test::SignalOrder order(&dock);

        rail->button(1)->click();
        // Entering asks for the repeat layout first, then for the check, and reports the category
        // last.
        QCOMPARE(order.fired, QStringList({ "repeatModeRequested 1", "checkRequested", "categoryChanged 1" }));
        QVERIFY(dock.repeatCategoryActive());
        QCOMPARE(dock.repeatMode(), 1);
        QVERIFY(dock.findChild<RepeatPanel*>()->isVisible());
        QVERIFY(!dock.findChild<QWidget*>(QStringLiteral("previewOptions"))->isVisible());

        // The guides stay as they are on entering; leaving resets the layout and the guides first.
        dock.findChild<QAbstractButton*>(QStringLiteral("repeatGuideButton"))->click();
        // Drops whatever the click on the guide button has sent, so that the next comparison sees
        // only the signals of the category click.
        order.fired.clear();
        rail->button(1)->click();
        QCOMPARE(order.fired, QStringList({ "repeatModeRequested 1", "checkRequested", "categoryChanged 1" }));
        // Entering the category a second time sends the same three signals but leaves the guides
        // switched on.
        QVERIFY(dock.repeatGuidesChecked());
        order.fired.clear();
        dock.setCategory(workspace, true);
        QCOMPARE(order.fired,
                 QStringList({ "repeatModeRequested 0", "repeatGuidesRequested off", "categoryChanged 6" }));
        // Both states are already cleared when the signals have gone out, and a further switch
        // from category 6 to 0 then has nothing left to reset.
        QVERIFY(!dock.repeatCategoryActive());
        QVERIFY(!dock.repeatGuidesChecked());
        // Already reset: nothing more to ask for.
        order.fired.clear();
        dock.setCategory(0, false);
        QCOMPARE(order.fired, QStringList { "categoryChanged 0" });
    }

    void panelsReachTheWindowThroughTheDock()
    {
        QTemporaryDir root;
        const QStringList images { root.filePath("a.png"), root.filePath("b.png") };
        for (const QString& image : images)
            QCOMPARE(test::writePng(image, {}), QString());
        auto index = test::indexOver(root.path());
        WorkflowNav dock(nullptr, index.get());
        // The spies are set up before anything is triggered, so a signal sent too early or twice
        // would show up in the counts.
        QSignalSpy conversion(&dock, &WorkflowNav::conversionRequested);
        QSignalSpy compare(&dock, &WorkflowNav::compareRequested);
        QSignalSpy checkAll(&dock, &WorkflowNav::checkAllRequested);
        QSignalSpy mode(&dock, &WorkflowNav::repeatModeRequested);

        dock.addComparisonFiles(images);
        QCOMPARE(dock.comparisonFiles(), images);
        dock.findChild<QAbstractButton*>(QStringLiteral("imageCompareStartButton"))->click();
        QCOMPARE(compare.size(), 1);
        // The files arrive in the order in which they were added.
        QCOMPARE(compare.at(0).at(0).toStringList(), images);

        dock.setConversionBusy(true);
        QVERIFY(!dock.findChild<QAbstractButton*>(QStringLiteral("startConversionButton"))->isEnabled());
        // The button has to be released first, because a click on a disabled button does nothing
        // and the spy would stay empty.
        dock.setConversionBusy(false);
        dock.findChild<QAbstractButton*>(QStringLiteral("startConversionButton"))->click();
        QCOMPARE(conversion.size(), 1);

        dock.findChild<QAbstractButton*>(QStringLiteral("checkAllRepeatButton"))->click();
        QCOMPARE(checkAll.size(), 1);
        dock.selectRepeatModeSilently(3);
        QCOMPARE(dock.repeatMode(), 3);
        dock.setRepeatMode(2);
        // Two mode changes but one signal: the silent selection of 3 sends nothing, and the change
        // to 2 is the one recorded.
        QCOMPARE(mode.size(), 1);
        QCOMPARE(mode.at(0).at(0).value<RepeatMode>(), RepeatSixBySix);
    }

    // The comparison page in the 280-pixel panel of a shown window: every tile, the empty "add" tile too, lies
    // inside the list's viewport and within the panel, with three images as with eight, also once their thumbnails
    // have arrived and in a short window.
    void comparisonTilesStayInsideThePanel()
    {
        QTemporaryDir root;
        QStringList images;
        // Eight files are enough for the largest case below; the smaller cases take the first ones
        // from this list.
        for (int i = 0; i < 8; ++i) {
            images.append(root.filePath(QStringLiteral("design-%1.png").arg(i)));
            QCOMPARE(test::writePng(images.last(), {}), QString());
        }
        QMainWindow window;
        auto* dock = new WorkflowNav(&window);
        window.addDockWidget(Qt::LeftDockWidgetArea, dock);
        // A central widget takes the rest of the window, so the dock is laid out at the side as in
        // a real main window.
        window.setCentralWidget(new QWidget(&window));
        window.resize(1200, 900);
        QAbstractButton* button = dock->categories()->button(5);
        // The comparison category is not offered by default, so its button is enabled and shown by
        // hand before the click that brings up the page.
        button->setEnabled(true);
        button->show();
        button->click();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        auto* panel = dock->findChild<QWidget*>(QStringLiteral("workflowPanel"));
        auto* list = dock->findChild<QListWidget*>(QStringLiteral("imageCompareFileList"));
        QVERIFY(list->isVisible());

        // Three images leave room for an "add" tile, so 4 tiles are expected; eight fill the list
        // without one. Seven give 8 tiles again, this time in a window only 640 pixels high.
        for (const auto& [count, height] : { std::pair { 3, 900 }, std::pair { 8, 900 }, std::pair { 7, 640 } }) {
            window.resize(1200, height);
            // Clears the files of the previous case. Otherwise they would be carried over and the
            // number of tiles would not match count.
            dock->findChild<QAbstractButton*>(QStringLiteral("imageCompareClearButton"))->click();
            dock->addComparisonFiles(images.mid(0, count));
            // Until every thumbnail is in: the tooltip of a failed one, or an icon.
            QTRY_VERIFY([&] {
                // Only the rows with images are examined. The "add" tile comes after them and is
                // not waited for.
                for (int row = 0; row < count; ++row) {
                    if (list->item(row)->icon().isNull())
                        return false;
                }
                return true;
            }());
            // Icons that have just arrived can still change the layout, so pending events get a
            // short time to run before the positions are read.
            QTest::qWait(20);
            const QRect viewport = list->viewport()->rect();
            // Moves the viewport's rectangle into the panel's coordinates. The tiles are checked
            // against the viewport and the viewport against the panel, so together the two checks
            // place the tiles inside the panel.
            const QRect inPanel(list->viewport()->mapTo(panel, QPoint(0, 0)), viewport.size());
            QVERIFY2(panel->rect().contains(inPanel),
                     qPrintable(QStringLiteral("viewport %1,%2 %3x%4 in a panel %5 wide")
                                    .arg(inPanel.x()).arg(inPanel.y()).arg(inPanel.width()).arg(inPanel.height())
                                    .arg(panel->width())));
            // With 3 images this expects 4 rows, with 7 it expects 8, and with 8 it stays at 8
            // because the list is full.
            QCOMPARE(list->count(), count < 8 ? count + 1 : 8);
            for (int row = 0; row < list->count(); ++row) {
                const QRect tile = list->visualRect(list->model()->index(row, 0));
                // The whole tile must be inside, so one that is cut off at an edge or would need
                // scrolling fails as well. The message gives its place and size.
                QVERIFY2(viewport.contains(tile),
                         qPrintable(QStringLiteral("%1 tiles: tile %2 at %3,%4 %5x%6 in %7x%8")
                                        .arg(count).arg(row).arg(tile.x()).arg(tile.y()).arg(tile.width())
                                        .arg(tile.height()).arg(viewport.width()).arg(viewport.height())));
            }
        }
    }
};

ZORAVI_TEST_MAIN(WorkflowNavTest)
#include "tst_workflow_nav.moc"
