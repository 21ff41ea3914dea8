// The category rail: its buttons and pages, switching by click, by a drag that rests on a button and by a drop,
// and the drop handed on to the newly shown page and to nothing else.
#include "app/workflow_categories.h"
#include "rail_drag.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

using namespace zoravi;

namespace {

// Records every drag event it is given and answers the drag-enter and the drop as told.
class RecordingWidget : public QWidget {
public:
    using QWidget::QWidget;

    // One recorded event: what arrived, where in this widget's own coordinates, and which actions
    // the source offered. The tests compare these values after the event object itself is gone.
    struct Seen {
        QEvent::Type type;
        QPointF position;
        Qt::DropActions actions;
    };

    // Both answers start as yes, so a test only sets the one it wants refused. They are read when
    // an event arrives and may be changed at any time before that.
    bool acceptEnter = true;
    bool acceptDrop = true;
    QList<Seen> seen;

protected:
    // The event is recorded before it is answered, so a refused drag-enter still leaves an entry
    // in seen. The same holds for a refused drop.
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        seen.append({ event->type(), event->position(), event->possibleActions() });
        event->setAccepted(acceptEnter);
    }
    // A move is only recorded. Its accepted state stays as it came, because neither flag covers
    // moves.
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        seen.append({ event->type(), event->position(), event->possibleActions() });
    }
    void dropEvent(QDropEvent* event) override
    {
        seen.append({ event->type(), event->position(), event->possibleActions() });
        event->setAccepted(acceptDrop);
    }
};

std::unique_ptr<QMimeData> urlData(const QStringList& paths)
{
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(path.contains(QLatin1String("://")) ? QUrl(path) : QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    return mime;
}

using Drag = test::RailDrag;

// Longer than the 40 ms wait: long enough for a switch that should not happen to show.
void waitPastHover()
{
    // Four delays, so 160 ms for the 40 ms wait. The event loop runs meanwhile, which lets a
    // pending timer fire; a blocking sleep would prove nothing.
    QTest::qWait(4 * WorkflowCategories::hoverDelayMs);
}

}  // namespace

// Drives the rail with synthetic drag events against real, shown windows and watches two results:
// the selected signal and the events recorded by the page widgets. Most tests build a Rail
// fixture, wait until its window is exposed, enter a button with a drag, and then check the signal
// count before and after the hover delay. A check made directly after an event shows what happens
// synchronously, whereas a QTRY check lets the event loop run the rail's timer. The image files
// are made once and shared, and the fixture is new for each test or data row.
class WorkflowCategoriesTest : public QObject {
    Q_OBJECT

private:
    // Holds the image and non-image files used as drag payloads. It lives as long as the test
    // object, so the paths below stay valid through all tests.
    QTemporaryDir m_dir;
    QString m_pngA;
    QString m_pngB;

    // A shown window with the rail, a parent that takes drops and two offered categories (6 and 7) with pages.
    struct Rail {
        // Declared before rail, so it is destroyed after it. The rail is built on this window and
        // must be released while the window still exists; swapping the two members would reverse
        // that.
        QWidget window;
        RecordingWidget* pageParent = nullptr;
        RecordingWidget* page6 = nullptr;
        RecordingWidget* page7 = nullptr;
        std::unique_ptr<WorkflowCategories> rail;

        Rail()
        {
            auto* layout = new QHBoxLayout(&window);
            rail = std::make_unique<WorkflowCategories>(&window, nullptr);
            layout->addWidget(rail->scrollArea());
            pageParent = new RecordingWidget(&window);
            // The parent takes drops so that a drag event passed up from a page would be recorded
            // here. Without this, an empty list in the parent would not show that forwarding stays
            // confined to the page.
            pageParent->setAcceptDrops(true);
            auto* column = new QVBoxLayout(pageParent);
            // The pages are left without setAcceptDrops, so what they record has been handed to
            // them by the rail and not by Qt's ordinary drop handling.
            page6 = new RecordingWidget(pageParent);
            page7 = new RecordingWidget(pageParent);
            // A minimum size gives the pages a real area, which the position check of a forwarded
            // drop relies on.
            page6->setMinimumSize(100, 60);
            page7->setMinimumSize(100, 60);
            column->addWidget(page6);
            column->addWidget(page7);
            layout->addWidget(pageParent);
            // The rail starts with six categories, so this one gets index 6 and the next one index
            // 7. The tests use these numbers directly, so the order of the two calls matters.
            rail->addCategory(QStringLiteral("六"), page6, true);
            rail->addCategory(QStringLiteral("七"), page7, true);
            // As the dock does: a selection shows the page.
            QObject::connect(rail.get(), &WorkflowCategories::selected, rail.get(),
                             [this](int index) { rail->select(index); });
            window.resize(400, 600);
            window.show();
        }

        // Qt keeps the widget that took the last drag-enter as its drop target: let it forget these buttons.
        ~Rail() { Drag::leave(&window); }

        // Gives null for an index without a category, as the rail does; callers here pass indexes
        // that exist.
        QAbstractButton* button(int index) const { return rail->button(index); }
    };

private slots:
    // Runs once before the tests. The upper-case suffix of the second image checks that the
    // suffix's case does not matter, and the directory named like an image checks that a matching
    // suffix alone is not enough.
    void initTestCase()
    {
        m_pngA = m_dir.filePath("a.png");
        m_pngB = m_dir.filePath("B.PNG");
        // The writer returns an empty string on success, so on failure the comparison prints what
        // it returned.
        QCOMPARE(test::writePng(m_pngA, {}), QString());
        QCOMPARE(test::writePng(m_pngB, {}), QString());
        QVERIFY(test::makeTree(m_dir.path(), { "notes.txt", "folder.png/" }));
    }

    // A new rail has six buttons but offers only category 0. The others exist from the start,
    // hidden and disabled, so that their indexes are fixed before anything is offered.
    void builtInCategories()
    {
        QWidget parent;
        WorkflowCategories rail(&parent, nullptr);
        QCOMPARE(rail.objectName(), QStringLiteral("workflowCategories"));
        QCOMPARE(rail.count(), 6);
        QCOMPARE(rail.rail()->objectName(), QStringLiteral("workflowRail"));
        QCOMPARE(rail.rail()->width(), 78);
        QCOMPARE(rail.scrollArea()->widget(), rail.rail());
        QCOMPARE(rail.scrollArea()->parentWidget(), &parent);
        const QStringList labels { "图片预览", "回位检查", "格式转换", "米样打板", "", "多图对比" };
        for (int i = 0; i < 6; ++i) {
            QAbstractButton* button = rail.button(i);
            QCOMPARE(button->objectName(), QStringLiteral("categoryButton%1").arg(i));
            QCOMPARE(button->text(), labels.at(i));
            QCOMPARE(button->height(), 42);
            QCOMPARE(button->focusPolicy(), Qt::NoFocus);
            // Checked, enabled, visible and drop-accepting all hang on the same condition here. A
            // button that was hidden but still took drops would break the rule that a category is
            // offered as a whole.
            QCOMPARE(button->isChecked(), i == 0);
            QCOMPARE(button->isEnabled(), i == 0);
            QCOMPARE(button->isHidden(), i != 0);
            QCOMPARE(button->acceptDrops(), i == 0);
            QCOMPARE(button->property("workflowCategoryDrop").toBool(), i == 0);
        }
        // Index 6 is one past the last of the six and -1 lies before the first; both give null
        // instead of reading out of range.
        QVERIFY(!rail.button(6));
        QVERIFY(!rail.button(-1));
        // A disabled category cannot be selected.
        rail.select(2);
        QVERIFY(rail.button(0)->isChecked());
        QVERIFY(!rail.button(2)->isChecked());
    }

    // Uses a bare rail without the fixture's connection from selected to select. Signals and
    // selection can therefore be checked apart from each other.
    void addedCategoriesAndPages()
    {
        QWidget parent;
        WorkflowCategories rail(&parent, nullptr);
        auto* hiddenPage = new QWidget(&parent);
        auto* shownPage = new QWidget(&parent);
        auto* previewPage = new QWidget(&parent);
        // The returned index is the old count: six categories exist, so the first added one is 6
        // and the second 7. A hidden category uses up an index like a visible one.
        QCOMPARE(rail.addCategory(QStringLiteral("隐藏"), hiddenPage, false), 6);
        QAbstractButton* hidden = rail.button(6);
        QCOMPARE(hidden->objectName(), QStringLiteral("categoryButton6"));
        QVERIFY(hidden->isHidden() && !hidden->isEnabled() && !hidden->acceptDrops());
        QCOMPARE(hidden->property("workflowCategoryDrop").toBool(), false);
        QVERIFY(hiddenPage->isHidden());

        QCOMPARE(rail.addCategory(QStringLiteral("显示"), shownPage, true), 7);
        QAbstractButton* shown = rail.button(7);
        QVERIFY(!shown->isHidden() && shown->isEnabled() && shown->acceptDrops());
        // Adding an offered category hides its page, because category 0 is still the current one.
        // Only a selection brings the page up.
        QVERIFY(shownPage->isHidden());
        // Placed after every earlier button, before the trailing stretch.
        auto* layout = static_cast<QVBoxLayout*>(rail.rail()->layout());
        // The hidden button keeps its place in the layout, so the new one comes directly after it.
        // With the stretch at count - 1, the last button has to be at count - 2.
        QCOMPARE(layout->indexOf(shown), layout->indexOf(hidden) + 1);
        QCOMPARE(layout->indexOf(shown), layout->count() - 2);
        QVERIFY(layout->itemAt(layout->count() - 1)->spacerItem());

        // Category 0 gets its page late, through setPage, and must follow later selections like a
        // page passed to addCategory.
        rail.setPage(0, previewPage);
        QSignalSpy selected(&rail, &WorkflowCategories::selected);
        rail.select(7);
        // Selecting from code is silent. This is what lets a handler of selected call select again
        // without starting a loop.
        QVERIFY(selected.isEmpty());
        QVERIFY(shown->isChecked() && !rail.button(0)->isChecked());
        QVERIFY(!shownPage->isHidden());
        QVERIFY(previewPage->isHidden() && hiddenPage->isHidden());

        // A click emits, also on the category that is already current; a destroyed page drops out.
        shown->click();
        // Together with the click before it, this gives the emitted sequence 7, 0, 0: three
        // signals, the last one for a category that was clicked twice in a row.
        rail.button(0)->click();
        rail.button(0)->click();
        QCOMPARE(selected.size(), 3);
        QCOMPARE(selected.at(0).at(0).toInt(), 7);
        QCOMPARE(selected.at(2).at(0).toInt(), 0);
        // The page is deleted while the rail still knows category 7. The select that follows goes
        // over the pages again and must not touch the destroyed one.
        delete shownPage;
        rail.select(0);
        QVERIFY(!previewPage->isHidden());
        QVERIFY(rail.button(0)->isChecked());
    }

    // Offering puts a category added hidden on the rail as if it had been added visible, also once the rail is
    // shown; the reserved category, category 0 and indexes without a category stay as they are.
    void offeringHiddenCategories()
    {
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        // Page 8 is created after the window is shown, so offering is tested on a rail that is
        // already laid out and visible.
        auto* page8 = new RecordingWidget(fixture.pageParent);
        QCOMPARE(fixture.rail->addCategory(QStringLiteral("八"), page8, false), 8);
        // Covers in one pass both indexes outside the range, the category already offered, a
        // built-in hidden one and an added hidden one. With 8 as the last index, 9 is the first
        // without a category.
        for (int index : { -1, 0, 2, 4, 8, 9 })
            fixture.rail->offer(index);
        for (int index : { 0, 2, 8 }) {
            QAbstractButton* button = fixture.button(index);
            QVERIFY2(button->isVisible() && button->isEnabled() && button->acceptDrops(), qPrintable(button->text()));
            QVERIFY(button->property("workflowCategoryDrop").toBool());
        }
        QAbstractButton* reserved = fixture.button(WorkflowCategories::reservedCategory);
        QVERIFY(reserved->isHidden() && !reserved->isEnabled() && !reserved->acceptDrops());
        QVERIFY(!reserved->property("workflowCategoryDrop").toBool());
        // Offering changes neither the selection nor the pages: category 0 stays checked and page
        // 8 hidden until something selects it.
        QVERIFY(fixture.button(0)->isChecked());
        QVERIFY(page8->isHidden());

        // An offered category is taken like any other: by a drag resting on it, and by a click.
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA });
        const Drag drag { images.get() };
        QVERIFY(drag.enter(fixture.button(8)));
        // Checked without running the event loop, so the hover timer has had no chance to fire. A
        // signal here would mean that entering alone had switched.
        QVERIFY(selected.isEmpty());
        QTRY_COMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toInt(), 8);
        QVERIFY(page8->isVisible());
        // Ends the drag before the mouse is used, so that the second signal can come only from the
        // click.
        Drag::leave(&fixture.window);
        QTest::mouseClick(fixture.button(2), Qt::LeftButton);
        QCOMPARE(selected.size(), 2);
        QCOMPARE(selected.at(1).at(0).toInt(), 2);
        QVERIFY(fixture.button(2)->isChecked());
    }

    // Follows one sequence in which the signal count tells the story: 1 after resting on button 6,
    // 2 on sliding to 7, 3 after a click on 0, 4 after resting on 6 again, and 5 after the last
    // click on 0.
    void restingDragSwitches()
    {
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA, m_pngB });
        const Drag drag { images.get() };

        QVERIFY(drag.enter(fixture.button(6)));
        QVERIFY(drag.move(fixture.button(6)));
        QVERIFY(selected.isEmpty());  // never on entering
        QTRY_COMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toInt(), 6);
        QVERIFY(fixture.button(6)->isChecked());
        QVERIFY(fixture.page6->isVisible());
        // Further moves over the button that has already switched must not start another wait, so
        // the count stays at 1 even after the delay has passed.
        QVERIFY(drag.move(fixture.button(6)));
        waitPastHover();
        QCOMPARE(selected.size(), 1);

        // Once switched, sliding onto another offered category switches at once.
        QVERIFY(drag.enter(fixture.button(7)));
        // A plain comparison on purpose: the switch has to happen inside the enter event.
        // QTRY_COMPARE would also pass if the button had waited for its delay.
        QCOMPARE(selected.size(), 2);
        QCOMPARE(selected.at(1).at(0).toInt(), 7);
        QVERIFY(fixture.page7->isVisible() && !fixture.page6->isVisible());

        // A user click ends that: the next button waits again.
        Drag::leave(fixture.button(7));
        fixture.button(0)->click();
        QCOMPARE(selected.size(), 3);
        QVERIFY(drag.enter(fixture.button(6)));
        // The counterpart to the immediate switch: directly after entering the count is still 3,
        // and only the running event loop brings it to 4.
        QCOMPARE(selected.size(), 3);
        QTRY_COMPARE(selected.size(), 4);
        QCOMPARE(selected.at(3).at(0).toInt(), 6);

        // Holding still over the current category switches nothing.
        Drag::leave(&fixture.window);
        fixture.button(0)->click();
        QVERIFY(drag.enter(fixture.button(0)));
        waitPastHover();
        // The click made the count 5, and the drag resting on button 0 adds nothing, since that
        // category is already current.
        QCOMPARE(selected.size(), 5);
    }

    void movingDragNeverSwitches()
    {
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA });
        // Offers the copy action alone, which is enough for the rail to accept the drag.
        const Drag drag { images.get(), Qt::CopyAction };
        QAbstractButton* button = fixture.button(6);
        QVERIFY(drag.enter(button));
        QElapsedTimer clock;
        clock.start();
        int step = 0;
        // The cursor has always moved on before the rail's timer can look at it.
        while (clock.elapsed() < 10 * WorkflowCategories::hoverDelayMs) {
            // Offsets run from -10 to 9 pixels around the centre, so the drag moves at every step
            // yet stays on the same button. Leaving the button would cancel the wait for another
            // reason and hide what is tested.
            QVERIFY(drag.move(button, QPoint(step % 20 - 10, 0)));
            // Counting up between the two positions keeps the real cursor one step ahead of the
            // last reported move. At step 0 the drag reports -10 while the cursor is put at -9.
            ++step;
            QCursor::setPos(button->mapToGlobal(button->rect().center() + QPoint(step % 20 - 10, 0)));
            // Lets the rail's timer fire during the loop. Without it the timer could not run and
            // the test would pass for the wrong reason.
            QCoreApplication::processEvents();
        }
        QVERIFY(selected.isEmpty());
        // Resting afterwards switches.
        QTRY_COMPARE(selected.size(), 1);
    }

    void refusedAndAcceptedDrags_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("imageData");
        QTest::addColumn<int>("actions");
        QTest::addColumn<bool>("accepted");
        // The column holds a plain int, so the drop actions are stored as numbers and turned back
        // into Qt::DropActions in the test.
        const int copy = Qt::CopyAction;
        QTest::newRow("images") << QStringList { "a.png", "B.PNG" } << false << copy << true;
        QTest::newRow("image data") << QStringList() << true << copy << true;
        QTest::newRow("folder with an image suffix") << QStringList { "folder.png" } << false << copy << false;
        QTest::newRow("text file") << QStringList { "notes.txt" } << false << copy << false;
        // One unsuitable file is enough to refuse the whole drag; the images among the files are
        // not picked out.
        QTest::newRow("image and text") << QStringList { "a.png", "notes.txt" } << false << copy << false;
        QTest::newRow("missing file") << QStringList { "gone.png" } << false << copy << false;
        QTest::newRow("remote image") << QStringList { "https://example.invalid/a.png" } << false << copy << false;
        // The file itself would be fine here. The drag is refused because its source offers only a
        // move.
        QTest::newRow("no copy action") << QStringList { "a.png" } << false << int(Qt::MoveAction) << false;
        QTest::newRow("nothing") << QStringList() << false << copy << false;
    }

    void refusedAndAcceptedDrags()
    {
        QFETCH(QStringList, paths);
        QFETCH(bool, imageData);
        QFETCH(int, actions);
        QFETCH(bool, accepted);
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        QStringList full;
        // Names from the table become full paths in the temporary directory. A remote URL is kept
        // as it is, since joining it to the directory would turn it into a missing local file.
        for (const QString& path : paths)
            full.append(path.contains(QLatin1String("://")) ? path : m_dir.filePath(path));
        auto mime = urlData(full);
        // Replaces the payload with one that has no URLs set at all, instead of one for which an
        // empty URL list was set.
        if (paths.isEmpty())
            mime = std::make_unique<QMimeData>();
        // Only the presence of image data counts, so the image is tiny and its pixels are left
        // unset.
        if (imageData)
            mime->setImageData(QImage(4, 4, QImage::Format_RGB32));
        const Drag drag { mime.get(), Qt::DropActions(actions) };
        QCOMPARE(drag.enter(fixture.button(6)), accepted);
        // An accepted drag must also lead to the switch, and a refused one must stay without
        // effect after the delay. The answer to the enter event alone would not show either.
        if (accepted) {
            QTRY_COMPARE(selected.size(), 1);
            return;
        }
        waitPastHover();
        QVERIFY(selected.isEmpty());
    }

    void refusedWhileAModalDialogIsOpen()
    {
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA });
        const Drag drag { images.get() };
        QDialog dialog;
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        // Showing the dialog does not guarantee that it is already the active modal widget, so the
        // test waits for that before it expects a refusal.
        QTRY_VERIFY(QApplication::activeModalWidget() == &dialog);
        QVERIFY(!drag.enter(fixture.button(6)));

        // A wait that started before the dialog opened ends without a switch, and a drop is refused.
        dialog.hide();
        // Accepted again once the dialog is hidden, which starts the wait. The dialog is then
        // shown before the event loop runs, so it is in place when the delay ends.
        QVERIFY(drag.enter(fixture.button(7)));
        dialog.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &dialog);
        waitPastHover();
        QVERIFY(selected.isEmpty());
        QVERIFY(!drag.drop(fixture.button(7)));
        QVERIFY(selected.isEmpty());
        // The refused drop is not forwarded either: neither the page nor its parent has seen an
        // event.
        QVERIFY(fixture.page7->seen.isEmpty() && fixture.pageParent->seen.isEmpty());
    }

    void waitsAreCancelled_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("escape") << 0;
        QTest::newRow("mouse release") << 1;
        QTest::newRow("application deactivated") << 2;
        QTest::newRow("drag left the window") << 3;
        QTest::newRow("drag left the button") << 4;
    }

    void waitsAreCancelled()
    {
        QFETCH(int, kind);
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA });
        const Drag drag { images.get() };
        QAbstractButton* button = fixture.button(6);
        QVERIFY(drag.enter(button));
        switch (kind) {
        case 0: {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // Sent to the window and not to the button or the rail, so the rail has to notice the
            // key press there for its wait to end.
            QCoreApplication::sendEvent(&fixture.window, &escape);
            break;
        }
        case 1: {
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&fixture.window, &release);
            break;
        }
        case 2: {
            QEvent deactivate(QEvent::ApplicationDeactivate);
            QCoreApplication::sendEvent(qApp, &deactivate);
            break;
        }
        case 3: {
            QDragLeaveEvent leave;
            // This goes to the native window's QWindow and not to a widget. The handle exists
            // because the window has been shown.
            QCoreApplication::sendEvent(fixture.window.windowHandle(), &leave);
            break;
        }
        default:
            Drag::leave(button);
            break;
        }
        waitPastHover();
        QVERIFY(selected.isEmpty());
        // A new passage waits its 40 ms again.
        QVERIFY(drag.enter(button));
        // The cancelled wait must not be credited to the new one: entering again gives no signal
        // at once, and the switch comes after a fresh delay.
        QCOMPARE(selected.size(), 0);
        QTRY_COMPARE(selected.size(), 1);
    }

    void dropsReachOnlyTheNewPage_data()
    {
        QTest::addColumn<bool>("acceptEnter");
        QTest::addColumn<bool>("acceptDrop");
        QTest::newRow("page takes the drop") << true << true;
        QTest::newRow("page refuses the drop") << true << false;
        // Refusing the drag-enter settles the matter, so no drop follows and the page records one
        // event instead of two.
        QTest::newRow("page refuses the drag") << false << false;
    }

    void dropsReachOnlyTheNewPage()
    {
        QFETCH(bool, acceptEnter);
        QFETCH(bool, acceptDrop);
        Rail fixture;
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        fixture.page7->acceptEnter = acceptEnter;
        fixture.page7->acceptDrop = acceptDrop;
        // The page does not take drops by itself, and it must be the same after the drop. The rail
        // delivers the events without leaving the page open to other drags.
        QVERIFY(!fixture.page7->acceptDrops());
        const auto images = urlData({ m_pngA, m_pngB });
        const Drag drag { images.get() };

        QVERIFY(drag.enter(fixture.button(7)));
        // The drop counts as accepted only if the page accepted both events. The source is thus
        // told about the page's answer, not the rail's.
        QCOMPARE(drag.drop(fixture.button(7)), acceptEnter && acceptDrop);
        // Checked right after the drop without waiting: dropping selects the category at once, and
        // the hover delay plays no part.
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toInt(), 7);
        QVERIFY(fixture.page7->isVisible());
        // QRect::center works in whole pixels and on the last pixel inside, so a page of 100 by 60
        // gives (49, 29) and not (50, 30). Computing it with the same integer rule keeps the
        // comparison exact.
        const QPointF centre = QPointF(QRect(0, 0, fixture.page7->width(), fixture.page7->height()).center());
        QCOMPARE(fixture.page7->seen.size(), acceptEnter ? 2 : 1);
        QCOMPARE(fixture.page7->seen.at(0).type, QEvent::DragEnter);
        QCOMPARE(fixture.page7->seen.at(0).position, centre);
        QCOMPARE(fixture.page7->seen.at(0).actions, Qt::DropActions(Qt::CopyAction));
        if (acceptEnter) {
            QCOMPARE(fixture.page7->seen.at(1).type, QEvent::Drop);
            QCOMPARE(fixture.page7->seen.at(1).position, centre);
        }
        // Qt hands an unaccepted drag event to the parents; the forwarded ones never get there.
        QVERIFY(fixture.pageParent->seen.isEmpty());
        QVERIFY(fixture.page6->seen.isEmpty());
        QVERIFY(!fixture.page7->acceptDrops());
        // The drop ended the switch: the next button waits again.
        QVERIFY(drag.enter(fixture.button(6)));
        // Had the drop left the immediate switching on, entering button 6 would already have made
        // this 2.
        QCOMPARE(selected.size(), 1);
    }

    void dropOnACategoryWithoutPage()
    {
        Rail fixture;
        // A category may have no page. It gets index 8, after the two of the fixture.
        const int index = fixture.rail->addCategory(QStringLiteral("八"), nullptr, true);
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window, zoravi::test::HangGuardMs));
        QSignalSpy selected(fixture.rail.get(), &WorkflowCategories::selected);
        const auto images = urlData({ m_pngA });
        const Drag drag { images.get() };
        // Without a page nobody can take the files, so the drop is refused, yet the category is
        // still selected.
        QVERIFY(!drag.enterAndDrop(fixture.button(index)));
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toInt(), index);
        QVERIFY(fixture.button(index)->isChecked());
        // A drop on the current category is handed on without a click.
        fixture.rail->select(6);
        QVERIFY(drag.enterAndDrop(fixture.button(6)));
        // Still the one signal from before: neither select nor a drop on the current category
        // emits, while page 6 gets its drag-enter and drop.
        QCOMPARE(selected.size(), 1);
        QCOMPARE(fixture.page6->seen.size(), 2);
    }
};

ZORAVI_TEST_MAIN(WorkflowCategoriesTest)
#include "tst_workflow_categories.moc"
