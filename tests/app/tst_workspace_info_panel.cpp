// The workspace info panel's texts (size and resolution, elided file name, full-image state, zoom), its mirror of
// the status bar, and the workflow panel frame (dock look, group gaps, themed sheet).
#include "app/workflow_panel_frame.h"
#include "app/workflow_nav.h"
#include "app/workspace_info_panel.h"
#include "dock_test_support.h"
#include "imaging/canvas.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QDockWidget>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>

using namespace zoravi;

namespace {

// The search covers the panel's whole subtree and gives null when no QLabel has the name. Callers
// use the result without a check, so a renamed label ends the run with a crash, not with a failed
// comparison.
QLabel* label(const QWidget& panel, const char* name)
{
    return panel.findChild<QLabel*>(QLatin1String(name));
}

// The parent owns the new widget. The object name is the only thing that sets it apart, and both
// the panel code and findChild in the tests rely on it.
QWidget* named(QWidget* parent, const char* name)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Searches depth first through nested layouts. An item that wraps a layout or a spacer returns
// null from widget(), so the recursion into layout() is what finds a widget placed some levels
// further down.
bool holds(QLayoutItem* item, const QWidget* child)
{
    if (item->widget() == child)
        return true;
    if (QLayout* nested = item->layout()) {
        for (int i = 0; i < nested->count(); ++i) {
            if (holds(nested->itemAt(i), child))
                return true;
        }
    }
    return false;
}

// The spacing inserted directly above the widget in the group's layout, 0 when there is none.
int gapAbove(QWidget* group, const QWidget* child)
{
    // The cast relies on the group having a box layout already, as the preview and repeat groups
    // get in Host.
    auto* layout = static_cast<QBoxLayout*>(group->layout());
    for (int i = 0; i < layout->count(); ++i) {
        if (holds(layout->itemAt(i), child)) {
            // With the child in the very first item there is nothing before it to read, and
            // itemAt(-1) would return null.
            if (i == 0)
                return 0;
            // Only the direct neighbour counts. For label, 12 px spacer, searchControls the child
            // is at index 2 and index 1 yields 12; a widget or a layout as neighbour has no
            // spacerItem() and yields 0.
            QSpacerItem* spacer = layout->itemAt(i - 1)->spacerItem();
            return spacer ? spacer->sizeHint().height() : 0;
        }
    }
    // The child is not in the layout at all. The value differs from 0, so a lost widget cannot
    // pass for one without a gap.
    return -1;
}

// A host laid out like the dock's: rail scroll area and panel in a row, the preview and repeat groups inside.
struct Host {
    // Qt's parent tree owns everything these pointers refer to, below the parent given to the
    // constructor. Host deletes nothing, and the pointers are valid only while that parent lives.
    QWidget* host;
    QWidget* preview;
    QWidget* searchControls;
    QWidget* fileTypes;
    QWidget* status;
    QWidget* repeat;
    QWidget* guideButton;
    QWidget* checkAllButton;
    QWidget* dpiOptions;

    explicit Host(QWidget* parent)
    {
        host = new QWidget(parent);
        auto* row = new QHBoxLayout(host);
        auto* scroll = new QScrollArea(host);
        // The scroll area takes the rail over from host as its own content. It stays a descendant
        // of host, so a recursive findChild from there still reaches it.
        scroll->setWidget(named(host, "workflowRail"));
        row->addWidget(scroll);
        QWidget* panel = named(host, "workflowPanel");
        row->addWidget(panel);
        auto* column = new QVBoxLayout(panel);

        preview = named(panel, "previewOptions");
        auto* previewLayout = new QVBoxLayout(preview);
        // Takes index 0, so the search controls start at index 1 and their gap has to be inserted
        // between two widgets.
        previewLayout->addWidget(new QLabel(QStringLiteral("路径："), preview));
        searchControls = named(preview, "previewSearchControls");
        fileTypes = named(preview, "previewFileTypeOptions");
        status = named(preview, "previewFolderStatus");
        previewLayout->addWidget(searchControls);
        // The file-type row sits in a nested layout: the gap goes above that layout.
        auto* nested = new QHBoxLayout;
        auto* inner = new QVBoxLayout;
        inner->addWidget(fileTypes);
        nested->addLayout(inner);
        previewLayout->addLayout(nested);
        previewLayout->addWidget(status);
        column->addWidget(preview);

        repeat = named(panel, "repeatOptions");
        auto* repeatLayout = new QVBoxLayout(repeat);
        guideButton = named(repeat, "repeatGuideButton");
        checkAllButton = named(repeat, "checkAllRepeatButton");
        repeatLayout->addWidget(guideButton);
        repeatLayout->addWidget(checkAllButton);
        column->addWidget(repeat);

        dpiOptions = named(panel, "conversionDpiOptions");
        // The layout installs itself on the widget and stays empty. This group is checked by its
        // layout margins, so it needs a layout even without content.
        new QHBoxLayout(dpiOptions);
        column->addWidget(dpiOptions);
    }
};

}  // namespace

// Qt Test runs the private slots in the order of their declaration, and sourceInfo_data fills the
// table from which sourceInfo runs once per row. Each slot builds its own widgets; the theme is
// what they share.
class WorkspaceInfoPanelTest : public QObject {
    Q_OBJECT

private:
    // As a member it covers all slots, so a slot that switches the theme has to return to Dark
    // before it ends, or the sheet comparisons of later slots fail.
    zoravi::test::ThemeSettingsScope m_theme { ui_theme::Dark };

private slots:
    void layoutAndHeading()
    {
        QWidget parent;
        auto* heading = new QLabel(QStringLiteral("12 张图片"));
        // The panel lives on the stack although it has a parent. Being declared after the parent,
        // it is destroyed first and detaches itself; in the reverse order the parent would try to
        // delete it.
        WorkspaceInfoPanel panel(heading, &parent);
        QCOMPARE(panel.objectName(), QStringLiteral("workspaceInfoPanel"));
        auto* layout = static_cast<QVBoxLayout*>(panel.layout());
        QCOMPARE(layout->contentsMargins(), QMargins(0, 10, 0, 0));
        QCOMPARE(layout->spacing(), 4);
        QCOMPARE(layout->itemAt(0)->widget(), heading);
        QCOMPARE(heading->styleSheet(), QStringLiteral("font-size:15px;"));
        QVERIFY(heading->wordWrap());
        QCOMPARE(layout->itemAt(1)->widget(), label(panel, "fileLabel"));
        QCOMPARE(layout->itemAt(4)->widget(), label(panel, "workspaceStatusMessage"));
        for (const char* name : { "fileLabel", "sourceInfoLabel", "zoomLabel", "workspaceStatusMessage" }) {
            QLabel* item = label(panel, name);
            QCOMPARE(item->textFormat(), Qt::PlainText);
            QVERIFY(item->wordWrap());
            // With the Ignored policy the layout disregards the label's width hint, so a long text
            // wraps inside the panel and does not widen it.
            QCOMPARE(item->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
        }
        QLabel* full = label(panel, "fullImageStatusLabel");
        // This label is the exception: it does not wrap, and Minimum makes the width of its text a
        // lower bound for the layout.
        QVERIFY(!full->wordWrap());
        QCOMPARE(full->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QVERIFY(full->isHidden());
        QCOMPARE(label(panel, "workspaceStatusMessage")->maximumHeight(), 48);
        QVERIFY(label(panel, "zoomLabel")->text().isEmpty());
        const WorkspaceInfoLabels labels = panel.labels();
        QCOMPARE(labels.fileLabel, label(panel, "fileLabel"));
        QCOMPARE(labels.sourceInfoLabel, label(panel, "sourceInfoLabel"));
        QCOMPARE(labels.zoomLabel, label(panel, "zoomLabel"));

        // Without a heading no empty place is kept: the file label moves up from index 1 to index
        // 0.
        WorkspaceInfoPanel plain(nullptr, &parent);
        QCOMPARE(plain.layout()->itemAt(0)->widget(), label(plain, "fileLabel"));
    }

    void sourceInfo_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<QString>("text");
        // The millimetres are pixels / dpi × 25.4, rounded: 2400 / 300 × 25.4 = 203.2 gives 203,
        // and 3600 / 300 × 25.4 = 304.8 gives 305.
        QTest::newRow("300 dpi") << QSize(2400, 3600) << 300.0
                                 << QStringLiteral("原图：2400 × 3600\n尺寸：203 × 305 mm\n分辨率：300 DPI");
        QTest::newRow("72 dpi") << QSize(1000, 10) << 72.0 << QStringLiteral("原图：1000 × 10\n尺寸：353 × 4 mm\n分辨率：72 DPI");
        // The size must come from the exact resolution and not from the rounded one on display:
        // 20000 / 25.4 × 25.4 is 20000 mm, while 20000 / 25 × 25.4 would be 20320 mm.
        QTest::newRow("10 px/cm keeps its precision") << QSize(20000, 15000) << 25.4
                                                      << QStringLiteral("原图：20000 × 15000\n尺寸：20000 × 15000 mm\n分辨率：25 DPI");
        QTest::newRow("96 dpi") << QSize(960, 96) << 96.0 << QStringLiteral("原图：960 × 96\n尺寸：254 × 25 mm\n分辨率：96 DPI");
        // A resolution of zero or below cannot give a physical size, so the line with the
        // millimetres is left out and the resolution reads as unmarked.
        QTest::newRow("unmarked") << QSize(2400, 3600) << 0.0 << QStringLiteral("原图：2400 × 3600\n分辨率：未标记");
        QTest::newRow("negative dpi") << QSize(5, 6) << -3.0 << QStringLiteral("原图：5 × 6\n分辨率：未标记");
        // QSize(0, 0) counts as valid in Qt and gets the full text. A default QSize is -1 × -1 and
        // therefore invalid, as is any size with one negative side; those rows expect an empty
        // text.
        QTest::newRow("empty image") << QSize(0, 0) << 300.0 << QStringLiteral("原图：0 × 0\n尺寸：0 × 0 mm\n分辨率：300 DPI");
        QTest::newRow("no image") << QSize() << 300.0 << QString();
        QTest::newRow("negative height") << QSize(100, -1) << 300.0 << QString();
    }

    void sourceInfo()
    {
        QFETCH(QSize, size);
        QFETCH(double, dpi);
        QFETCH(QString, text);
        WorkspaceInfoPanel panel(nullptr, nullptr);
        const WorkspaceInfoLabels labels = panel.labels();
        // The earlier text makes the rows with an empty result meaningful: the label must be
        // cleared, not merely left alone.
        labels.sourceInfoLabel->setText(QStringLiteral("earlier"));
        labels.setSourceInfo(size, dpi);
        QCOMPARE(labels.sourceInfoLabel->text(), text);
    }

    void fileNameIsElidedInTheMiddle()
    {
        WorkspaceInfoPanel panel(nullptr, nullptr);
        const WorkspaceInfoLabels labels = panel.labels();
        labels.setFileName(QStringLiteral("short.png"));
        QCOMPARE(labels.fileLabel->text(), QStringLiteral("short.png"));
        QCOMPARE(labels.fileLabel->maximumWidth(), 300);
        // Distinct characters at both ends show which parts survive. Eliding in the middle has to
        // keep the start of the name as well as its extension.
        const QString name = QStringLiteral("开始") + QString(200, QLatin1Char('x')) + QStringLiteral("结尾.tif");
        labels.setFileName(name);
        const QString shown = labels.fileLabel->text();
        QVERIFY(shown.startsWith(QStringLiteral("开始")));
        QVERIFY(shown.endsWith(QStringLiteral("结尾.tif")));
        QVERIFY(shown.contains(QChar(0x2026)));
        // The advance is measured with the label's own font, since the limit of 300 is in pixels
        // and not in characters.
        QVERIFY(QFontMetrics(labels.fileLabel->font()).horizontalAdvance(shown) <= 300);
        // A record without labels does nothing.
        WorkspaceInfoLabels().setFileName(name);
        WorkspaceInfoLabels().setSourceInfo(QSize(1, 1), 1);
    }

    void fullImageStatusAndZoom()
    {
        WorkspaceInfoPanel panel(nullptr, nullptr);
        QLabel* full = label(panel, "fullImageStatusLabel");
        struct Case {
            int state;
            int percent;
            const char* text;
            const char* tip;
        };
        // The percentage appears in the text for state 1 only. The value 9 stands for any state
        // without a case of its own and must read the same as state 4.
        const Case cases[] = {
            { 1, 37, "高清 37%", "正在后台加载全部原像素，当前区域优先读取" },
            { 2, 100, "全图高清", "全部原像素已就绪" },
            { 3, 0, "分块高清", "当前内存预算不足，仍可按需查看原像素" },
            { 4, 0, "分块高清", "全图加载未完成，已保留按需读取；原文件未改动" },
            { 9, 0, "分块高清", "全图加载未完成，已保留按需读取；原文件未改动" },
        };
        for (const Case& c : cases) {
            panel.showFullImageStatus(c.state, c.percent);
            // The panel is never shown in this test, so isVisible() would be false throughout.
            // isHidden() reports the label's own show or hide state, whatever its window does.
            QVERIFY(!full->isHidden());
            QCOMPARE(full->text(), QString::fromUtf8(c.text));
            QCOMPARE(full->toolTip(), QString::fromUtf8(c.tip));
        }
        // Gives the label a known text first. State 0 then only hides it, so the text still reads
        // 5% and the 80 passed along is not used.
        panel.showFullImageStatus(1, 5);
        panel.showFullImageStatus(0, 80);
        QVERIFY(full->isHidden());
        QCOMPARE(full->text(), QStringLiteral("高清 5%"));

        panel.showZoom(125);
        QCOMPARE(label(panel, "zoomLabel")->text(), QStringLiteral("预览缩放：125%"));
    }

    void statusBarIsMirrored()
    {
        QMainWindow window;
        // The message is set before the mirror exists, so mirrorStatusBar has to fetch the current
        // text itself; no change signal will come for it.
        window.statusBar()->showMessage(QStringLiteral("已经在"));
        WorkspaceInfoPanel panel(nullptr, &window);
        panel.mirrorStatusBar(window.statusBar());
        QLabel* message = label(panel, "workspaceStatusMessage");
        QCOMPARE(message->text(), QStringLiteral("已经在"));
        QVERIFY(!message->isHidden());
        QVERIFY(window.statusBar()->isHidden());
        QVERIFY(!window.statusBar()->isSizeGripEnabled());

        window.statusBar()->clearMessage();
        QVERIFY(message->isHidden());
        // A message with a time-out shows and goes by itself.
        window.statusBar()->showMessage(QStringLiteral("正在读取"), 50);
        QCOMPARE(message->text(), QStringLiteral("正在读取"));
        QCOMPARE(message->toolTip(), QStringLiteral("正在读取"));
        QVERIFY(!message->isHidden());
        // The time-out needs a running event loop. QTRY_VERIFY processes events until the status
        // bar's 50 ms timer has cleared the message, where a plain QVERIFY would fail at once.
        QTRY_VERIFY(message->isHidden());
        QVERIFY(window.statusBar()->isHidden());
    }

    // As the main window does it: below every page of the dock's panel, driven by a real canvas.
    void installedIntoTheDock()
    {
        // Declared first, so that it is in effect before the dock is built and ends only after the
        // window and its children are gone.
        test::IndexEnvironment environment;
        QMainWindow window;
        auto* canvas = new Canvas(&window);
        window.setCentralWidget(canvas);
        auto* dock = new WorkflowNav(&window);
        window.addDockWidget(Qt::LeftDockWidgetArea, dock);
        window.statusBar()->showMessage(QStringLiteral("准备就绪"));
        auto* heading = new QLabel(QStringLiteral("3 张图片"));
        heading->setObjectName(QStringLiteral("folderGalleryCount"));
        auto* panelHost = dock->findChild<QWidget*>(QStringLiteral("workflowPanel"));

        const WorkspaceInfoLabels labels = installWorkspaceInfoPanel(&window, panelHost, canvas, heading);
        auto* panel = panelHost->findChild<WorkspaceInfoPanel*>(QStringLiteral("workspaceInfoPanel"));
        QVERIFY(panel);
        // The panel has to be the last item of the layout, below whatever the dock had put there
        // before.
        QCOMPARE(panelHost->layout()->itemAt(panelHost->layout()->count() - 1)->widget(), panel);
        QCOMPARE(heading->parentWidget(), panel);
        QCOMPARE(labels.zoomLabel, label(*panel, "zoomLabel"));
        QCOMPARE(label(*panel, "workspaceStatusMessage")->text(), QStringLiteral("准备就绪"));
        QVERIFY(window.statusBar()->isHidden());

        window.resize(1200, 800);
        window.show();
        // From here on the checks use isVisible(), which is true only when the window and all
        // parents are shown as well.
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        QVERIFY(panel->isVisible());
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        canvas->setImage(image);
        canvas->showActualPixels();
        QCOMPARE(labels.zoomLabel->text(), QStringLiteral("预览缩放：100%"));
        canvas->zoomStep(1);
        // The text is compared with the canvas's own figure, so the step size is not fixed here;
        // the check after it proves that the zoom did move.
        QCOMPARE(labels.zoomLabel->text(), QStringLiteral("预览缩放：%1%").arg(canvas->zoomPercent()));
        QVERIFY(canvas->zoomPercent() > 100);

        QLabel* full = label(*panel, "fullImageStatusLabel");
        // A Qt signal can be emitted from outside, which tests the connection without loading a
        // large image. Loading must lead to the text of state 1 and Idle must hide the label like
        // state 0.
        emit canvas->fullImageStatusChanged(ResidentState::Loading, 37);
        QVERIFY(full->isVisible());
        QCOMPARE(full->text(), QStringLiteral("高清 37%"));
        emit canvas->fullImageStatusChanged(ResidentState::Idle, 0);
        QVERIFY(!full->isVisible());
    }

    void dockFrame()
    {
        QDockWidget dock;
        Host parts(&dock);
        // Must come before configureWorkflowPanel: only now does the host sit inside a dock, and
        // the dock's property, width and title bar are checked below.
        dock.setWidget(parts.host);
        configureWorkflowPanel(parts.host);

        QVERIFY(dock.property("roundedWorkspace").toBool());
        // Equal minimum and maximum fix the dock's width, so it cannot be resized sideways.
        QCOMPARE(dock.minimumWidth(), 376);
        QCOMPARE(dock.maximumWidth(), 376);
        QWidget* title = dock.titleBarWidget();
        QCOMPARE(title->objectName(), QStringLiteral("workflowDockTitlePlaceholder"));
        QCOMPARE(title->maximumHeight(), 0);
        QVERIFY(title->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(parts.host->layout()->contentsMargins(), QMargins(8, 8, 2, 8));
        QCOMPARE(parts.host->layout()->spacing(), 8);
        QVERIFY(parts.host->findChild<QWidget*>("workflowPanel")->testAttribute(Qt::WA_StyledBackground));
        QVERIFY(parts.host->findChild<QWidget*>("workflowRail")->testAttribute(Qt::WA_StyledBackground));
        auto* scroll = parts.host->findChild<QScrollArea*>();
        QVERIFY(!scroll->viewport()->autoFillBackground());
        QCOMPARE(scroll->styleSheet(), QStringLiteral("QScrollArea{background:transparent;border:0;}"));

        QCOMPARE(gapAbove(parts.preview, parts.searchControls), 12);
        QCOMPARE(gapAbove(parts.preview, parts.fileTypes), 12);
        QCOMPARE(gapAbove(parts.preview, parts.status), 12);
        QCOMPARE(gapAbove(parts.repeat, parts.guideButton), 8);
        QCOMPARE(gapAbove(parts.repeat, parts.checkAllButton), 8);
        // Here the gap is the layout's top margin and not a spacer item, so gapAbove would not see
        // it.
        QCOMPARE(parts.dpiOptions->layout()->contentsMargins(), QMargins(0, 12, 0, 0));
        QCOMPARE(parts.host->styleSheet(), workflowStyleSheet(ui_theme::Dark));

        // A second call adds no further gaps; the sheet follows a theme switch.
        const int items = parts.preview->layout()->count();
        configureWorkflowPanel(parts.host);
        // An added spacer would be an item of its own, so an unchanged count shows that the second
        // call inserted none.
        QCOMPARE(parts.preview->layout()->count(), items);
        // No further configure call follows, so the new sheet can only come from the host reacting
        // to the theme change.
        ui_theme::controller()->setTheme(ui_theme::Lime);
        QCOMPARE(parts.host->styleSheet(), workflowStyleSheet(ui_theme::Lime));
        ui_theme::controller()->setTheme(ui_theme::Dark);
    }

    void hostOutsideADock()
    {
        // A plain widget as parent, in contrast to dockFrame: the dock look must be left out,
        // while the group gaps and the themed sheet still apply.
        QWidget parent;
        Host parts(&parent);
        configureWorkflowPanel(parts.host);
        QVERIFY(!parent.property("roundedWorkspace").isValid());
        // QWIDGETSIZE_MAX is Qt's default maximum, so this shows that no fixed width was set on
        // the parent.
        QCOMPARE(parent.maximumWidth(), QWIDGETSIZE_MAX);
        QVERIFY(!parts.host->findChild<QWidget*>("workflowPanel")->testAttribute(Qt::WA_StyledBackground));
        QCOMPARE(gapAbove(parts.preview, parts.status), 12);
        QVERIFY(parts.host->property("parameterGroupsSpaced").toBool());
        QCOMPARE(parts.host->styleSheet(), workflowStyleSheet(ui_theme::Dark));
    }
};

ZORAVI_TEST_MAIN(WorkspaceInfoPanelTest)
#include "tst_workspace_info_panel.moc"
