/*
 * Drives a PreviewDirectoryTree over a real temporary folder and checks which items it builds,
 * when it lists a folder and which signals it sends. Each test makes its own Fixture, whose
 * FolderScan lists through a lambda that counts its calls, so a test can tell folders read from
 * disk from folders handed in through showDirectory. The item accessors need showComputer or
 * selectPath to have run first, because a new tree holds no items. Results that come in later
 * turns of the event loop are awaited with QTRY macros, processEvents or a short wait.
 */
#include "folders/folder_scan.h"
#include "folders/preview_directory_tree.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>

using namespace zoravi;
using Tree = PreviewDirectoryTree;

namespace {

// The texts come in child order, so comparing the list checks sorting as well as content.
QStringList childTexts(const QTreeWidgetItem* item)
{
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i)
        texts.append(item->child(i)->text(0));
    return texts;
}

// Only joins strings and creates nothing on disk, so tests can hand the tree folders that do not
// exist.
QStringList folderPaths(const QString& root, const QStringList& names)
{
    QStringList paths;
    for (const QString& name : names)
        paths.append(root + "/" + name);
    return paths;
}

// A real tree below a temporary folder, shown as the one drive of the computer, with a desktop folder inside it.
struct Fixture {
    // Declared first so that it is destroyed last: the tree goes before the scan it points to, and
    // the folder outlives both.
    QTemporaryDir dir;
    // Atomic so that the count can be raised on a scan thread while the test reads it.
    std::atomic<int> listings { 0 };
    // The lambda captures this, so a Fixture has to stay where it was built.
    FolderScan scan { nullptr, [this](const QString& folder) {
                         ++listings;
                         return listFolder(folder);
                     } };
    // Held by pointer so that a test can destroy the tree alone while the scan, the counter and
    // the folder live on.
    std::unique_ptr<Tree> tree;

    explicit Fixture(const QStringList& entries = {})
    {
        // The desktop folder is added to whatever entries a test asks for, so a real listing of
        // the drive also holds "Desktop".
        QVERIFY(test::makeTree(dir.path(), entries + QStringList { "Desktop/" }));
        // The order matters, as drive() takes the second root. The drive's path is the parent of
        // the desktop's, so a path below the desktop lies under both roots.
        tree = std::make_unique<Tree>(&scan, nullptr,
                                      QList<ComputerEntry> { { dir.path() + "/Desktop", "桌面", true },
                                                             { dir.path(), "本地磁盘 (t)", false } });
        tree->resize(400, 600);
    }
    QString path(const QString& relative) const { return dir.path() + "/" + relative; }
    QTreeWidgetItem* computer() const { return tree->topLevelItem(0); }
    QTreeWidgetItem* drive() const { return computer()->child(1); }
    void showAndWait()
    {
        tree->show();
        QVERIFY(QTest::qWaitForWindowExposed(tree.get(), zoravi::test::HangGuardMs));
    }
    // An xOffset of 0 hits the middle of the item. Other values count from its left edge, so a
    // negative one lands in the branch area beside it. The event goes to the viewport because
    // visualItemRect uses viewport coordinates.
    void click(QTreeWidgetItem* item, int xOffset = 0)
    {
        const QRect rect = tree->visualItemRect(item);
        const QPoint at = xOffset == 0 ? rect.center() : QPoint(rect.left() + xOffset, rect.center().y());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
};

}  // namespace

class TestPreviewDirectoryTree : public QObject {
    Q_OBJECT

private slots:
    void emptyUntilAskedThenComputerWithRoots()
    {
        Fixture f;
        QCOMPARE(f.tree->objectName(), QStringLiteral("previewFolderTree"));
        QCOMPARE(f.tree->topLevelItemCount(), 0);
        f.tree->showComputer();
        QCOMPARE(f.computer()->text(0), QStringLiteral("我的电脑"));
        QVERIFY(f.computer()->data(0, Tree::ComputerRole).toBool());
        QVERIFY(f.computer()->isExpanded());
        QCOMPARE(f.tree->currentItem(), f.computer());
        QCOMPARE(childTexts(f.computer()), QStringList({ "桌面", "本地磁盘 (t)" }));
        QCOMPARE(f.drive()->data(0, Tree::PathRole).toString(), f.dir.path());
        QVERIFY(f.drive()->data(0, Tree::LocationRole).toBool());
        // The arrow shows although there are no children yet: without it the user could not expand
        // a folder that has not been listed.
        QCOMPARE(f.drive()->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        // Building the computer and its roots must not read the disk.
        QCOMPARE(f.listings.load(), 0);
    }

    void childrenArriveSixtyFourPerTurn()
    {
        Fixture f;
        f.tree->showComputer();
        QStringList names;
        // Names run from F149 down to F000, the reverse of sorted order, so the first child tells
        // whether sorting has happened. The padding to three digits makes text order equal number
        // order.
        for (int i = 149; i >= 0; --i)
            names.append(QStringLiteral("F%1").arg(i, 3, 10, QChar('0')));
        f.tree->showDirectory(f.dir.path(), folderPaths(f.dir.path(), names));
        // The first batch is in place before showDirectory returns. The 150 names arrive as 64, 64
        // and 22, one batch for each processEvents call.
        QCOMPARE(f.drive()->childCount(), 64);
        QCOMPARE(f.drive()->child(0)->text(0), QStringLiteral("F149"));  // listing order until the end
        QCoreApplication::processEvents();
        QCOMPARE(f.drive()->childCount(), 128);
        QCoreApplication::processEvents();
        QCOMPARE(f.drive()->childCount(), 150);
        QCOMPARE(f.drive()->child(0)->text(0), QStringLiteral("F000"));  // sorted once the last batch is in
        // Once everything is in, the arrow depends on whether there are children, while each new
        // child still shows one because its own content is unknown.
        QCOMPARE(f.drive()->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
        QVERIFY(f.drive()->data(0, Tree::LoadedRole).toBool());
        QCOMPARE(f.drive()->child(0)->data(0, Tree::PathRole).toString(), f.path("F000"));
        QCOMPARE(f.drive()->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    }

    void expandingListsOnceThroughTheScan()
    {
        Fixture f({ "Work/A/", "Work/b/", "Work/.hidden/", "Empty/" });
        f.tree->showComputer();
        f.drive()->setExpanded(true);  // the user's expansion lists it
        // The listing's answer arrives through the event loop, so the role has to be polled.
        QTRY_VERIFY(f.drive()->data(0, Tree::LoadedRole).toBool());
        QCOMPARE(childTexts(f.drive()), QStringList({ "Desktop", "Empty", "Work" }));
        QTreeWidgetItem* empty = f.drive()->child(1);
        empty->setExpanded(true);
        // An empty folder gains no children to wait for; the lost arrow is the sign that its
        // listing has arrived.
        QTRY_COMPARE(empty->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
        // Taken only after the load has ended, so that a listing still under way cannot be
        // mistaken for a second one.
        const int before = f.listings.load();
        empty->setExpanded(false);
        empty->setExpanded(true);
        QTest::qWait(50);
        QCOMPARE(f.listings.load(), before);  // a loaded item is never listed again by expanding
    }

    void missingFolderStaysUnloaded()
    {
        Fixture f({ "Gone/" });
        f.tree->showComputer();
        // The item is made while the folder exists and stays in the tree when the folder is
        // removed.
        QTreeWidgetItem* gone = f.tree->ensurePathItem(f.path("Gone"), false);
        QVERIFY(QDir(f.path("Gone")).removeRecursively());
        f.tree->load(gone);
        // No event loop runs between load and this check, so the loading mark must be set before
        // load returns.
        QVERIFY(gone->data(0, Tree::LoadingRole).toBool());
        QTRY_VERIFY(!gone->data(0, Tree::LoadingRole).toBool());
        // A failed listing clears the loading mark without setting the loaded one, which is what
        // lets the second load below try again.
        QVERIFY(!gone->data(0, Tree::LoadedRole).toBool());
        QVERIFY(test::makeTree(f.dir.path(), { "Gone/Back/" }));
        f.tree->load(gone);
        QTRY_VERIFY(gone->data(0, Tree::LoadedRole).toBool());
        QCOMPARE(childTexts(gone), QStringList("Back"));
    }

    void showDirectoryReplacesOnlyWhatChanged()
    {
        Fixture f;
        f.tree->showComputer();
        f.tree->showDirectory(f.path("Work"), folderPaths(f.path("Work"), { "Keep", "Old" }));
        QTreeWidgetItem* work = f.tree->ensurePathItem(f.path("Work"), false);
        // The pointer is kept to prove later that the same item survived, not a new one with the
        // same text.
        QTreeWidgetItem* keep = work->child(0);
        f.tree->showDirectory(f.path("Work/Keep"), folderPaths(f.path("Work/Keep"), { "Inner" }));
        QVERIFY(keep->isExpanded());
        // Old gets a child of its own, so dropping it below removes a filled branch.
        f.tree->showDirectory(f.path("Work/Old"), folderPaths(f.path("Work/Old"), { "Deep" }));

        // Keep is in both listings, Old only in the earlier one and New only in this one.
        f.tree->showDirectory(f.path("Work"), folderPaths(f.path("Work"), { "Keep", "New" }));
        QCoreApplication::processEvents();
        QCOMPARE(childTexts(work), QStringList({ "Keep", "New" }));
        QCOMPARE(work->child(0), keep);
        QVERIFY(keep->isExpanded());
        QCOMPARE(childTexts(keep), QStringList("Inner"));
        QCOMPARE(f.tree->currentItem(), work);
    }

    void laterListingWins()
    {
        Fixture f;
        f.tree->showComputer();
        QStringList many;
        // 200 names need more than one batch, so 136 are still waiting when the second listing
        // comes in.
        for (int i = 0; i < 200; ++i)
            many.append(QStringLiteral("Many%1").arg(i));
        f.tree->showDirectory(f.path("W"), folderPaths(f.path("W"), many));
        f.tree->showDirectory(f.path("W"), folderPaths(f.path("W"), { "Only" }));
        // Gives left-over batches of the first listing time to run; any that did would show up
        // beside "Only".
        QTest::qWait(50);
        QTreeWidgetItem* w = f.tree->ensurePathItem(f.path("W"), false);
        // The first batch's children are gone: the later listing does not hold them.
        QCOMPARE(childTexts(w), QStringList("Only"));
    }

    void selectPathBuildsTheChainWithoutListing()
    {
        Fixture f;
        // Project and A do not exist on disk, so the chain can only come from the text of the
        // path.
        f.tree->selectPath(f.path("Desktop/Project/A"));
        QTreeWidgetItem* current = f.tree->currentItem();
        QCOMPARE(current->text(0), QStringLiteral("A"));
        // The drive holds this path too; the root nearest to the folder is the one that counts.
        QCOMPARE(current->parent()->parent(), f.computer()->child(0));  // under the desktop, not the drive
        QVERIFY(current->parent()->isExpanded());
        QCOMPARE(f.listings.load(), 0);

        // Written forms of one folder select one item; letter case names another one here.
        QCOMPARE(f.tree->ensurePathItem(f.path("Desktop//Project/A/"), false), current);
        // The path is reduced as text: there is no folder x to step out of.
        QCOMPARE(f.tree->ensurePathItem(f.path("Desktop/Project/./x/../A"), false), current);
        QVERIFY(f.tree->ensurePathItem(f.path("Desktop/project/A"), false) != current);

        // A path outside every root gets "/" as its root.
        QTreeWidgetItem* outside = f.tree->ensurePathItem("/zoravi-elsewhere/Work", true);
        QCOMPARE(outside->text(0), QStringLiteral("Work"));
        // Two steps up from Work: first the item for "zoravi-elsewhere", then the root.
        QTreeWidgetItem* root = outside->parent()->parent();
        QCOMPARE(root->parent(), f.computer());
        QCOMPARE(root->text(0), QStringLiteral("/"));
        QVERIFY(root->data(0, Tree::LocationRole).toBool());
        QCOMPARE(f.listings.load(), 0);
    }

    void clicksAndKeys()
    {
        Fixture f({ "Work/Sub/" });
        f.showAndWait();
        f.tree->showComputer();
        // The spies start after showComputer, so they count only what the clicks and keys cause.
        QSignalSpy computer(f.tree.get(), &Tree::computerRequested);
        QSignalSpy location(f.tree.get(), &Tree::locationRequested);
        QSignalSpy directory(f.tree.get(), &Tree::directoryRequested);

        f.click(f.drive());  // collapsed drive: expands, lists, asks for the location
        QCOMPARE(location.size(), 1);
        QCOMPARE(location.at(0).at(0).toString(), f.dir.path());
        QVERIFY(f.drive()->isExpanded());
        QTRY_VERIFY(f.drive()->data(0, Tree::LoadedRole).toBool());

        // The sorted children are Desktop and Work, hence index 1.
        QTreeWidgetItem* work = f.drive()->child(1);
        QCOMPARE(work->text(0), QStringLiteral("Work"));
        f.click(work);
        QCOMPARE(directory.size(), 1);
        QCOMPARE(directory.at(0).at(0).toString(), f.path("Work"));
        QVERIFY(work->isExpanded());
        f.click(work);  // expanded: collapses, nothing asked
        QVERIFY(!work->isExpanded());
        QVERIFY(work->data(0, Tree::CollapsedRole).toBool());
        QCOMPARE(directory.size(), 1);

        f.click(f.computer());  // always asks, expanded or not
        f.click(f.computer());
        QCOMPARE(computer.size(), 2);

        // The branch arrow lies left of the item's rectangle: it toggles without asking.
        f.click(work, -f.tree->indentation() / 2);
        QVERIFY(work->isExpanded());
        f.click(work, -f.tree->indentation() / 2);
        QVERIFY(!work->isExpanded());
        QCOMPARE(directory.size(), 1);
        QCOMPARE(location.size(), 1);

        f.tree->setCurrentItem(work);
        // Work is collapsed here and one request has been counted, so Space makes it two and Enter
        // three.
        for (int key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter })
            QTest::keyClick(f.tree.get(), Qt::Key(key));
        // Space opens (asks), Return collapses again, Enter opens and asks again.
        QCOMPARE(directory.size(), 3);
        QVERIFY(work->isExpanded());

        // A right click must neither toggle the item nor ask for the folder.
        QTest::mouseClick(f.tree->viewport(), Qt::RightButton, Qt::NoModifier,
                          f.tree->visualItemRect(work).center());
        QCOMPARE(directory.size(), 3);
    }

    void collapsedBranchStaysCollapsed()
    {
        Fixture f;
        f.tree->selectPath(f.path("Work/A"));
        QTreeWidgetItem* a = f.tree->currentItem();
        QTreeWidgetItem* work = a->parent();
        // Collapsing from code counts as the user's collapse: the tree marks the item, and
        // showDirectory then respects the mark.
        work->setExpanded(false);  // the user's collapse
        QVERIFY(work->data(0, Tree::CollapsedRole).toBool());
        // Moves the current item away, so that the check below can tell whether showDirectory
        // pulls it back into the hidden branch.
        f.tree->setCurrentItem(f.computer());
        f.tree->showDirectory(f.path("Work/A"), folderPaths(f.path("Work/A"), { "x", "y" }));
        QCOMPARE(childTexts(a), QStringList({ "x", "y" }));
        QVERIFY(!work->isExpanded());
        QVERIFY(!a->isExpanded());
        QCOMPARE(f.tree->currentItem(), f.computer());

        f.tree->selectPath(f.path("Work/A"));  // clears the mark on the path and its ancestors
        QVERIFY(!work->data(0, Tree::CollapsedRole).toBool());
        // With the mark gone, the same kind of call as before now opens the folder.
        f.tree->showDirectory(f.path("Work/A"), folderPaths(f.path("Work/A"), { "x" }));
        QVERIFY(a->isExpanded());
        QCOMPARE(f.tree->currentItem(), a);
    }

    void destroyedWithWorkPending()
    {
        Fixture f({ "Work/" });
        f.tree->showComputer();
        QStringList many;
        // Of 300 names 64 are placed at once, which leaves 236 pending when the tree is destroyed.
        for (int i = 0; i < 300; ++i)
            many.append(f.path(QStringLiteral("M%1").arg(i)));
        f.tree->showDirectory(f.dir.path(), many);
        // Adds a disk listing under way, so both kinds of pending work outlive the tree.
        f.tree->load(f.tree->ensurePathItem(f.path("Work"), false));
        f.tree.reset();
        // Runs the event loop so that late batches or scan answers get the chance to reach the
        // destroyed tree.
        QTest::qWait(100);
        // The listing lambda uses the Fixture, so the pool has to be idle before the Fixture goes.
        QVERIFY(folderScanPool()->waitForDone(zoravi::test::HangGuardMs));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
ZORAVI_TEST_MAIN(TestPreviewDirectoryTree)
#include "tst_preview_directory_tree.moc"
