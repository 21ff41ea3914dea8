/*
 * Exercises the folder dock, its list and its gallery view on temporary folders, from filling and
 * filtering to renames, repeat verdicts, double-clicks and the context menu. setFiles adds a first
 * batch of rows at once and the rest over later turns of the event loop, so the tests with long
 * lists look at the dock both during and after a fill. List and gallery share one model and one
 * selection model, and setGalleryVisible decides how user actions are reported: stepping through
 * the list reports the current image, while clicks in the gallery are committed as a selection.
 */
#include "folders/file_items.h"
#include "gallery/file_actions.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_filename_delegate.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_image_list.h"
#include "support/test_main.h"
#include "ui_theme/theme.h"

#include "support/temp_tree.h"
#include "support/url_catcher.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace zoravi;

namespace {

// Reads the paths back from the items in row order, so one comparison covers the content, the
// order and the number of rows.
QStringList rowPaths(const QListWidget* list)
{
    QStringList paths;
    for (int row = 0; row < list->count(); ++row)
        paths.append(list->item(row)->data(FilePathRole).toString());
    return paths;
}

// Builds names such as f0000.png and f0001.png without creating the files. The zero padding keeps
// name order equal to number order.
QStringList numbered(const QString& folder, int count, const QString& suffix = ".png")
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths.append(folder + QStringLiteral("/f%1").arg(i, 4, 10, QChar('0')) + suffix);
    return paths;
}

// A real folder: images, a text file and a sub-folder.
struct BrowserFixture {
    // The folder is declared before the dock, so the dock is destroyed while its files still
    // exist.
    QTemporaryDir dir;
    FolderBrowser dock;
    QString path(const QString& name) const { return dir.path() + "/" + name; }
    BrowserFixture()
    {
        // A trailing slash asks makeTree for a folder. The three image files are then overwritten
        // with real 30 x 20 pictures, so they can be decoded.
        test::makeTree(dir.path(), { "a.png", "b.png", "c.png", "notes.txt", "Sub/" });
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::gray);
        for (const char* name : { "a.png", "b.png", "c.png" })
            image.save(path(name));
    }
    // The tests rely on these row numbers: 0 is the folder, 1 to 3 are the images a, b and c, and
    // 4 is the text file.
    QStringList all() const { return { path("Sub"), path("a.png"), path("b.png"), path("c.png"), path("notes.txt") }; }
    void showGallery()
    {
        // The view needs a size and an exposed window before tiles can be clicked or grabbed. The
        // dock is told last that the gallery is in use, which changes what it reports.
        dock.galleryView()->resize(800, 600);
        dock.galleryView()->show();
        QVERIFY(QTest::qWaitForWindowExposed(dock.galleryView(), zoravi::test::HangGuardMs));
        dock.setGalleryVisible(true);
    }
    // The result is in viewport coordinates, so mouse events built from it go to view->viewport()
    // and not to the view.
    QPoint centreOf(QListView* view, int row) const
    {
        return view->visualRect(view->model()->index(row, 0)).center();
    }
};

}  // namespace

class TestFolderBrowser : public QObject {
    Q_OBJECT

private slots:
    void freshDock()
    {
        FolderBrowser dock;
        QVERIFY(dock.isHidden());
        QCOMPARE(dock.objectName(), QStringLiteral("folderBrowser"));
        QCOMPARE(dock.windowTitle(), QStringLiteral("文件夹图片"));
        QCOMPARE(dock.minimumWidth(), 260);
        QCOMPARE(dock.maximumWidth(), 260);
        QCOMPARE(dock.features(), QDockWidget::NoDockWidgetFeatures);
        QCOMPARE(dock.allowedAreas(), Qt::RightDockWidgetArea);
        auto* button = dock.findChild<QToolButton*>("expandFolderGalleryButton");
        // There is nothing to expand yet: the button is enabled once the dock has files.
        QVERIFY(button && !button->isEnabled());
        QCOMPARE(button->text(), QStringLiteral("全屏模式"));
        QCOMPARE(dock.imageList()->objectName(), QStringLiteral("folderImageList"));
        // Sharing the model and the selection model is what keeps rows, current item and selection
        // equal in both views without copying.
        QCOMPARE(dock.galleryView()->model(), dock.imageList()->model());
        QCOMPARE(dock.galleryView()->selectionModel(), dock.imageList()->selectionModel());
        QCOMPARE(dock.imageList()->gridSize(), QSize(120, 144));
        QCOMPARE(dock.galleryView()->spacing(), 16);
    }

    void fillsInBatchesOf128()
    {
        QTemporaryDir dir;
        FolderBrowser dock;
        QSignalSpy selected(&dock, &FolderBrowser::fileSelected);
        dock.setFiles(numbered(dir.path(), 300));
        // The first batch is added inside setFiles itself, so the list is not empty while the rest
        // is waiting.
        QCOMPARE(dock.imageList()->count(), 128);
        QCOMPARE(dock.imageList()->currentRow(), 0);
        // The first row becomes current without being selected, and no file is reported as chosen,
        // so filling a list does not open an image.
        QVERIFY(dock.imageList()->selectedItems().isEmpty());
        QCOMPARE(dock.windowTitle(), QStringLiteral("文件夹图片 (300)"));
        // Each turn adds one more batch: 128, then 256, then the last 44 to reach 300.
        QCoreApplication::processEvents();
        QCOMPARE(dock.imageList()->count(), 256);
        QCoreApplication::processEvents();
        QCOMPARE(dock.imageList()->count(), 300);
        QCOMPARE(rowPaths(dock.imageList()), dock.files());
        QCOMPARE(selected.size(), 0);
        QVERIFY(dock.isVisible());

        // The two sides of the batch limit: 128 files fit in the first batch and leave nothing to
        // add, while 129 leave a single row for the next turn.
        dock.setFiles(numbered(dir.path(), 128));
        QCoreApplication::processEvents();
        QCOMPARE(dock.imageList()->count(), 128);
        dock.setFiles(numbered(dir.path(), 129));
        QCOMPARE(dock.imageList()->count(), 128);
        QCoreApplication::processEvents();
        QCOMPARE(dock.imageList()->count(), 129);
    }

    void newListWhileFillingReplacesTheOld()
    {
        QTemporaryDir dir;
        FolderBrowser dock;
        // With 400 files, batches of the first list are still waiting when the second one arrives.
        // The other suffix makes a leftover row show up in the comparison.
        dock.setFiles(numbered(dir.path(), 400));
        const QStringList second = numbered(dir.path(), 200, ".jpg");
        dock.setFiles(second);
        // Filled in batches over turns of the event loop; the old list's batches, queued first, have run by then.
        QTRY_VERIFY(dock.imageList()->count() >= second.size());
        QCOMPARE(rowPaths(dock.imageList()), second);
    }

    void titleAndVisibility_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("browsing");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("title");
        // Outside browsing, a single file neither shows the dock nor puts a count in the title;
        // while browsing, one file is enough for the dock and even zero is counted.
        QTest::newRow("one, normal") << 1 << false << false << "文件夹图片";
        QTest::newRow("two, normal") << 2 << false << true << "文件夹图片 (2)";
        QTest::newRow("one, browsing") << 1 << true << true << "图片预览 (1)";
        QTest::newRow("none, browsing") << 0 << true << false << "图片预览 (0)";
        QTest::newRow("none, normal") << 0 << false << false << "文件夹图片";
    }
    void titleAndVisibility()
    {
        QFETCH(int, count);
        QFETCH(bool, browsing);
        QFETCH(bool, visible);
        QFETCH(QString, title);
        QTemporaryDir dir;
        FolderBrowser dock;
        dock.setBrowsing(browsing);
        dock.setFiles(numbered(dir.path(), count));
        QCOMPARE(dock.isVisible(), visible);
        QCOMPARE(dock.windowTitle(), title);
        QCOMPARE(dock.findChild<QLabel*>("folderBrowserTitleLabel")->text(), title);
        QCOMPARE(dock.findChild<QToolButton*>("expandFolderGalleryButton")->isEnabled(), count != 0);
        // The gallery shown: the dock stays hidden.
        dock.setGalleryVisible(true);
        // At least two files would normally bring the dock up, so it is the gallery that keeps it
        // hidden here. Passing true lets the new list in without asking to leave the gallery.
        dock.setFiles(numbered(dir.path(), count + 2), true);
        QVERIFY(!dock.isVisible());
    }

    void leavingTheGalleryComesBeforeANewList()
    {
        QTemporaryDir dir;
        FolderBrowser dock;
        dock.setFiles(numbered(dir.path(), 5));
        dock.setGalleryVisible(true);
        int rowsWhenAsked = -1;
        // The handler notes how many rows the list holds at the moment of the request, which shows
        // whether the old or the new files are in place.
        connect(&dock, &FolderBrowser::galleryExpandRequested, this, [&](bool expanded) {
            QVERIFY(!expanded);
            rowsWhenAsked = dock.imageList()->count();
            dock.setGalleryVisible(false);  // what the main window does
        });
        dock.setFiles(numbered(dir.path(), 3), true);
        // With true as the second argument no request was made, so the marker still has its
        // starting value.
        QCOMPARE(rowsWhenAsked, -1);
        dock.setFiles(numbered(dir.path(), 7), false);
        // The three old rows were still there when the request came; the seven new ones are filled
        // in only after the gallery has been left.
        QCOMPARE(rowsWhenAsked, 3);
        QVERIFY(dock.isVisible());
    }

    void updateInPlace()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        // Current row and selected row differ on purpose, so that the update has to keep both of
        // them separately.
        f.dock.imageList()->setCurrentRow(2);
        f.dock.imageList()->item(3)->setSelected(true);
        // The pointer identifies the item itself. Finding it again after an update proves that the
        // row was kept and not built anew with the same text.
        QListWidgetItem* b = f.dock.imageList()->item(2);
        const int revision = f.dock.listRevision();

        f.dock.updateFiles(f.all());  // the same list: nothing moves
        QCOMPARE(f.dock.listRevision(), revision);
        QCOMPARE(f.dock.imageList()->item(2), b);

        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        QVERIFY(test::writeFile(f.path("d.png")));
        QStringList more = f.all();
        // Index 4 lies between c.png and notes.txt, so the update has to insert a row in the
        // middle and not just append one.
        more.insert(4, f.path("d.png"));
        f.dock.updateFiles(more);
        // The revision goes up by one for a changed list and stays as it is for an identical one.
        QCOMPARE(f.dock.listRevision(), revision + 1);
        QCOMPARE(rowPaths(f.dock.imageList()), more);
        QCOMPARE(f.dock.imageList()->item(2), b);
        QCOMPARE(f.dock.imageList()->currentItem(), b);
        QVERIFY(f.dock.imageList()->item(3)->isSelected());
        // The inserted row must not take over the selection of its neighbour.
        QVERIFY(!f.dock.imageList()->item(4)->isSelected());
        QCOMPARE(selected.size(), 0);
        QCOMPARE(f.dock.windowTitle(), QStringLiteral("文件夹图片 (6)"));
    }

    void repeatMarks()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        const QString a = f.path("a.png");
        const QString b = f.path("b.png");
        // The result holds just the paths newly marked as waiting: the second a.png, the text
        // file, the folder and the path that is not listed all drop out.
        QCOMPARE(f.dock.markRepeatPending({ a, b, a, f.path("notes.txt"), f.path("Sub"), "/elsewhere/x.png" }, false),
                 QStringList({ a, b }));
        // Paths already waiting are not returned again, so a caller can use the result as its list
        // of new work. Clearing a path makes it eligible once more.
        QVERIFY(f.dock.markRepeatPending({ a, b }, false).isEmpty());
        f.dock.clearRepeatPending({ a });
        QCOMPARE(f.dock.markRepeatPending({ a }, false), QStringList(a));

        // A verdict ends the waiting and is stored on the item, where the views can read it.
        f.dock.setRepeatState(b, 2);
        QVERIFY(!f.dock.isRepeatPending(b));
        QCOMPARE(f.dock.imageList()->item(2)->data(RepeatStateRole).toInt(), 2);
        QVERIFY(f.dock.markRepeatPending({ b }, false).isEmpty());  // its verdict stands
        // Passing true asks for a new check despite the verdict: the old value is removed from the
        // item and the path waits again.
        QCOMPARE(f.dock.markRepeatPending({ b }, true), QStringList(b));
        QVERIFY(!f.dock.imageList()->item(2)->data(RepeatStateRole).isValid());

        // A rescan without a waiting path forgets it; a later verdict for it draws nothing.
        QStringList fewer = f.all();
        fewer.removeOne(a);
        f.dock.updateFiles(fewer);
        QVERIFY(!f.dock.isRepeatPending(a));
        QVERIFY(f.dock.isRepeatPending(b));
        // Nothing is compared after this call; it has to cope with a path that no longer has a
        // row.
        f.dock.setRepeatState(a, 1);
    }

    void badgesAndFramesOnTheGalleryTiles()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.showGallery();
        const QString b = f.path("b.png");
        f.dock.setRepeatState(b, 1);
        FolderGalleryView* gallery = f.dock.galleryView();
        // Marks are looked up by the key that markKey makes from a path, not by row, so the caller
        // has to build the keys with the same function.
        gallery->setFileMarks({ { FolderGalleryView::markKey(f.path("a.png")), { "上传中", QColor(255, 0, 0) } } });
        const QRect tile = gallery->visualRect(gallery->model()->index(2, 0));
        // Grabbing the viewport paints the tiles into an image. Its pixels are device pixels, so
        // each sampled point is multiplied by the ratio.
        QImage shot = gallery->viewport()->grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        // The badge sits in the top-right corner of its own tile only, 4 columns in from the right edge.
        const QRect marked = gallery->visualRect(gallery->model()->index(1, 0));
        // The lambda holds the image by reference and reads whatever was grabbed last. A lead of
        // 100 over green and blue accepts blended edge pixels but no grey ones.
        auto red = [&](const QPoint& at) {
            const QColor c = shot.pixelColor(at * ratio);
            return c.red() > c.green() + 100 && c.red() > c.blue() + 100;
        };
        QVERIFY(red(QPoint(marked.right() - 4, marked.top() + 13)));
        QVERIFY(!red(QPoint(marked.right() - 1, marked.top() + 13)));
        // Row 2 has a verdict but no mark, so its corner has to stay free of the badge.
        QVERIFY(!red(QPoint(tile.right() - 4, tile.top() + 13)));
        // One pixel inside the left edge at half height lies on the frame, which has the warning
        // colour for state 1.
        QCOMPARE(shot.pixelColor(QPointF(tile.left() + 1, tile.center().y()).toPoint() * ratio).name(),
                 QColor::fromString(ui_theme::colors().statusWarning).name());
        // State 3 leaves no value on the item, and the next grab has to show the tile without its
        // frame.
        f.dock.setRepeatState(b, 3);
        QVERIFY(!f.dock.imageList()->item(2)->data(RepeatStateRole).isValid());
        shot = gallery->viewport()->grab().toImage();
        QVERIFY(shot.pixelColor(QPointF(tile.left() + 1, tile.center().y()).toPoint() * ratio).name()
                != QColor::fromString(ui_theme::colors().statusWarning).name());
    }

    void renameFollowsTheEntry()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.dock.setRepeatState(f.path("a.png"), 0);
        // The icon stands for a thumbnail of the old file, so that its removal after the rename
        // can be seen.
        f.dock.imageList()->item(1)->setIcon(QIcon(QPixmap(8, 8)));
        QVERIFY(QFile::rename(f.path("a.png"), f.path("z.tif")));  // what the delegate did on disk
        // Both signals write into one list, so the comparison also checks that the rename is
        // announced before the change of the folder.
        QStringList order;
        connect(&f.dock, &FolderBrowser::fileRenamed, this, [&](const QString& from, const QString& to) {
            order.append("renamed " + QFileInfo(from).fileName() + " " + QFileInfo(to).fileName());
        });
        connect(&f.dock, &FolderBrowser::filesChanged, this, [&](const QString& folder) { order.append(folder); });
        auto* delegate = static_cast<FolderFilenameDelegate*>(f.dock.imageList()->itemDelegate());
        // Emitting the delegate's signal takes the place of the editor. The file has already been
        // renamed on disk, which is the state the dock meets after a real edit.
        emit delegate->fileRenamed(f.path("a.png"), f.path("z.tif"));
        QCOMPARE(order, QStringList({ "renamed a.png z.tif", f.dir.path() }));
        QListWidgetItem* item = f.dock.imageList()->item(1);
        QCOMPARE(item->text(), QStringLiteral("z.tif"));
        QVERIFY(item->icon().isNull());  // until its new thumbnail arrives
        QCOMPARE(item->data(RepeatStateRole).toInt(), 0);
        QCOMPARE(f.dock.files().at(1), f.path("z.tif"));

        // A path that is not in the list changes nothing and sends no signal, so the record stays
        // at two entries.
        emit delegate->fileRenamed("/not/listed.png", "/not/other.png");
        QCOMPARE(order.size(), 2);
    }

    void removal()
    {
        QTemporaryDir dir;
        FolderBrowser dock;
        QSignalSpy expand(&dock, &FolderBrowser::galleryExpandRequested);
        QSignalSpy changed(&dock, &FolderBrowser::filesChanged);
        const QStringList three = numbered(dir.path(), 3);
        dock.setFiles(three);
        // The paths come in reverse row order, so removing them must not depend on row numbers
        // that shift with each removal.
        dock.removeFiles({ three.at(2), three.at(0) });
        QCOMPARE(rowPaths(dock.imageList()), QStringList(three.at(1)));
        // One call sends one signal with the folder, however many files it removed.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), dir.path());
        QCOMPARE(dock.windowTitle(), QStringLiteral("文件夹图片"));
        // With a single file left there is no gallery worth showing, so the dock asks to leave it.
        QCOMPARE(expand.size(), 1);
        QCOMPARE(expand.at(0).at(0).toBool(), false);
        dock.removeFiles({ "/not/listed.png" });
        QCOMPARE(changed.size(), 1);
    }

    void renamesAndRemovalsDuringAFillKeepEveryFile()
    {
        QTemporaryDir dir;
        FolderBrowser dock;
        const QStringList paths = numbered(dir.path(), 300);
        dock.setFiles(paths);
        QCOMPARE(dock.imageList()->count(), 128);
        auto* delegate = static_cast<FolderFilenameDelegate*>(dock.imageList()->itemDelegate());
        emit delegate->fileRenamed(paths.at(5), dir.path() + "/renamed.png");
        // Row 10 is already in the list, while file 200 is still waiting for a later batch. The
        // fill must neither bring that one back nor skip a neighbour because positions have
        // shifted.
        dock.removeFiles({ paths.at(10), paths.at(200) });  // one already shown, one not yet added
        QStringList expected = paths;
        // The rename is applied first, while index 5 still means the same file; the removals below
        // shift later entries.
        expected[5] = dir.path() + "/renamed.png";
        expected.removeOne(paths.at(10));
        expected.removeOne(paths.at(200));
        // The fill goes on a batch per turn of the event loop, however slowly: wait for it rather than a time.
        QTRY_COMPARE(rowPaths(dock.imageList()), expected);
        // The dock's own file list has to agree with the rows, 298 entries in both.
        QCOMPARE(dock.files(), expected);
    }

    void currentImageIsReportedInTheList()
    {
        BrowserFixture f;
        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        f.dock.setFiles(f.all());
        f.dock.imageList()->resize(260, 800);
        f.dock.show();
        QListWidget* list = f.dock.imageList();
        list->setFocus();
        // Row 0 (the folder) is current; stepping right goes over the images.
        list->setCurrentRow(4);  // notes.txt
        list->setCurrentRow(0);  // the folder
        // Neither the text file nor the folder counts as an image, so making them current reports
        // nothing.
        QCOMPARE(selected.size(), 0);
        list->setCurrentRow(1);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toString(), f.path("a.png"));

        // The filter hides rows instead of removing them, so row numbers stay the same. The wait
        // allows for a filter that is applied a little later.
        f.dock.setFilenameFilter("c.png");
        QTRY_VERIFY(list->isRowHidden(1));
        list->setCurrentRow(2);  // hidden: nothing
        QCOMPARE(selected.size(), 1);
        f.dock.setFilenameFilter("");
        QTRY_VERIFY(!list->isRowHidden(1));

        // With the gallery in use, a new current row is no longer reported as a chosen file.
        f.dock.setGalleryVisible(true);
        list->setCurrentRow(3);
        QCOMPARE(selected.size(), 1);
    }

    void selectFileAndImageLists()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.showGallery();
        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        // Selecting from code moves the current item and the selection in both views but sends no
        // fileSelected, so a caller that follows the shown image does not trigger itself.
        f.dock.selectFile(f.path("c.png"));
        QCOMPARE(f.dock.imageList()->currentRow(), 3);
        QCOMPARE(f.dock.galleryView()->currentIndex().row(), 3);
        QCOMPARE(f.dock.imageList()->selectedItems().size(), 1);
        QCOMPARE(selected.size(), 0);
        f.dock.selectFile(f.path("C.png"));  // not listed: exact comparison
        QCOMPARE(f.dock.imageList()->currentRow(), 3);

        QCOMPARE(f.dock.imageFiles(), QStringList({ f.path("a.png"), f.path("b.png"), f.path("c.png") }));
        f.dock.imageList()->item(0)->setSelected(true);
        f.dock.imageList()->item(1)->setSelected(true);
        // The folder is left out, and the images come in the order they were selected: c.png by
        // selectFile, then a.png.
        QCOMPARE(f.dock.selectedImageFiles(), QStringList({ f.path("c.png"), f.path("a.png") }));
    }

    // Image lists of a folder larger than one fill batch: rows already filled are judged by their items, the rest
    // by the file system; a folder named like an image is never one.
    void imageListsWhileAndAfterTheFill()
    {
        // The files really exist here, unlike those from numbered(), because rows not yet filled
        // are judged by the file system.
        QTemporaryDir dir;
        QStringList names { "folder.png/" };
        for (int i = 0; i < 300; ++i)
            names.append(QStringLiteral("image-%1.png").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(test::makeTree(dir.path(), names));
        QStringList entries;
        // The slash only tells makeTree to create a folder; the dock is given the plain path,
        // which looks like that of an image.
        for (const QString& name : names)
            entries.append(dir.path() + "/" + QString(name).remove(QLatin1Char('/')));
        const QStringList images = entries.mid(1);
        FolderBrowser dock;
        dock.setFiles(entries);
        QVERIFY(dock.imageList()->count() < entries.size());
        // The list of images is complete even while rows are missing, so a caller need not wait
        // for the fill.
        QCOMPARE(dock.imageFiles(), images);
        dock.imageList()->selectAll();
        const int filled = dock.imageList()->count();
        // Row 0 is the folder, so a fill of 128 rows gives 127 selected images. Rows not yet added
        // cannot be selected.
        QCOMPARE(dock.selectedImageFiles(), images.mid(0, filled - 1));
        QTRY_COMPARE(dock.imageList()->count(), entries.size());
        QCOMPARE(dock.imageFiles(), images);
        dock.imageList()->selectAll();
        QCOMPARE(dock.selectedImageFiles(), images);
    }

    void galleryClicksCommitOncePerTurn()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.showGallery();
        QSignalSpy committed(&f.dock, &FolderBrowser::gallerySelectionCommitted);
        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        QWidget* viewport = f.dock.galleryView()->viewport();
        // Control adds each tile to the selection. All three clicks happen before the event loop
        // turns, so they end in one commit that carries three paths.
        for (int row : { 1, 2, 3 })
            QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, f.centreOf(f.dock.galleryView(), row));
        QCOMPARE(committed.size(), 0);  // on the next turn
        QTRY_COMPARE(committed.size(), 1);
        QCOMPARE(committed.at(0).at(0).toStringList().size(), 3);
        QCOMPARE(selected.size(), 0);

        // A release followed by leaving the gallery in the same turn commits nothing.
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, f.centreOf(f.dock.galleryView(), 1));
        // The commit is still waiting at this point and has to be dropped. The pause below gives
        // it time to appear if it were not.
        f.dock.setGalleryVisible(false);
        QTest::qWait(50);
        QCOMPARE(committed.size(), 1);
    }

    void doubleClicks()
    {
        BrowserFixture f;
        // Takes the URLs handed to QDesktopServices, so the test can compare them without starting
        // a program.
        test::UrlCatcher catcher;
        f.dock.setFiles(f.all());
        f.showGallery();
        QSignalSpy opened(&f.dock, &FolderBrowser::directoryOpened);
        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        QListView* gallery = f.dock.galleryView();
        QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, Qt::NoModifier, f.centreOf(gallery, 0));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.at(0).at(0).toString(), f.path("Sub"));
        QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, Qt::NoModifier, f.centreOf(gallery, 4));
        QCOMPARE(catcher.urls, QList<QUrl>({ QUrl::fromLocalFile(f.path("notes.txt")) }));
        // Counted from here, so that the double-click has to add exactly one report, whatever the
        // earlier steps sent.
        const int before = selected.size();
        QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, Qt::NoModifier, f.centreOf(gallery, 2));
        QCOMPARE(selected.size(), before + 1);
        QCOMPARE(selected.last().at(0).toString(), f.path("b.png"));
        // The folder was opened once by the left button; a right double-click on it must not open
        // it again.
        QTest::mouseDClick(gallery->viewport(), Qt::RightButton, Qt::NoModifier, f.centreOf(gallery, 0));
        QCOMPARE(opened.size(), 1);
    }

    // A double-click never runs a program: an executable, a script or a launcher shows its folder instead of going
    // to the desktop's handler for its type.
    void runnableFilesShowTheirFolder()
    {
        // No file manager to ask over D-Bus: the folder goes to the desktop's handler, which the catcher stands for.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        BrowserFixture f;
        QVERIFY(test::writeFile(f.path("install.sh"), "#!/bin/sh\necho hi\n"));
        QVERIFY(test::writeFile(f.path("script.py"), "print('hi')\n"));
        QVERIFY(test::writeFile(f.path("start.desktop"), "[Desktop Entry]\nType=Application\nExec=xterm\n"));
        QVERIFY(test::writeFile(f.path("tool"), "plain bytes"));
        // This file has no telling suffix or content; the owner's execute bit alone makes it count
        // as runnable.
        QVERIFY(QFile::setPermissions(f.path("tool"), QFile::permissions(f.path("tool")) | QFile::ExeOwner));
        QVERIFY(test::writeFile(f.path("report.pdf"), "%PDF-1.4\n"));
        // The text file and the PDF are the counterparts: they are not runnable and still go to
        // the desktop by their own URL. The expected URLs below follow the same order.
        const QStringList files { f.path("install.sh"), f.path("notes.txt"), f.path("report.pdf"),
                                  f.path("script.py"), f.path("start.desktop"), f.path("tool") };
        f.dock.setFiles(files);
        f.showGallery();
        QListView* gallery = f.dock.galleryView();
        const QUrl folder = QUrl::fromLocalFile(f.dir.path());
        const QList<QUrl> expected { folder, QUrl::fromLocalFile(f.path("notes.txt")),
                                     QUrl::fromLocalFile(f.path("report.pdf")), folder, folder, folder };
        for (int row = 0; row < files.size(); ++row) {
            // A new catcher for each row starts with an empty list, so the comparison covers just
            // this one double-click.
            test::UrlCatcher catcher;
            QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, Qt::NoModifier, f.centreOf(gallery, row));
            QCOMPARE(catcher.urls, QList<QUrl> { expected.at(row) });
        }
    }

    // A right click in the dock list selects the clicked tile for the menu without opening it.
    void contextMenuSelectsTheClickedTile()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.showGallery();
        f.dock.setGalleryVisible(false);
        f.dock.imageList()->resize(260, 900);
        f.dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.dock, zoravi::test::HangGuardMs));
        QListWidget* list = f.dock.imageList();
        // Three tiles other than the one to be clicked are selected first, so the right click has
        // to replace a selection and not merely add to it.
        list->item(1)->setSelected(true);
        list->item(2)->setSelected(true);
        list->item(4)->setSelected(true);
        QSignalSpy selected(&f.dock, &FolderBrowser::fileSelected);
        QStringList menuActions;
        // Showing the menu holds up the code that sent the event, so the timer has to be started
        // beforehand. It fires inside the menu's own event loop, reads the actions and closes the
        // menu, which lets the test go on.
        QTimer::singleShot(50, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator())
                    menuActions.append(action->objectName());
            }
            menu->close();
        });
        // Remembered before the press, since a right press would otherwise be free to move the
        // current row unnoticed.
        const int current = list->currentRow();
        // A right click as the window system delivers it: the press, then the context-menu event.
        const QPoint at = f.centreOf(list, 3);
        QTest::mousePress(list->viewport(), Qt::RightButton, Qt::NoModifier, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        QTest::mouseRelease(list->viewport(), Qt::RightButton, Qt::NoModifier, at);
        // Photoshop is offered only where it is installed.
        QCOMPARE(menuActions.size(), findPhotoshop().isEmpty() ? 6 : 7);
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(list->selectedItems().first(), list->item(3));
        // The shown file stays current and nothing is opened: the menu's commands act on the clicked tile.
        QCOMPARE(list->currentRow(), current);
        QCOMPARE(selected.size(), 0);
    }

    void f2RenamesFilesAndFolders()
    {
        BrowserFixture f;
        f.dock.setFiles(f.all());
        f.dock.imageList()->resize(260, 900);
        f.dock.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.dock, zoravi::test::HangGuardMs));
        QListWidget* list = f.dock.imageList();
        list->setFocus();
        list->setCurrentRow(2);
        QTest::keyClick(list, Qt::Key_F2);
        auto* editor = list->findChild<QLineEdit*>("galleryFilenameEditor");
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("b.png"));
        // For a file only the part before the suffix is selected, so typing a new name keeps
        // ".png". The selection may be set a turn after the editor opens, hence the wait.
        QTRY_COMPARE(editor->selectedText(), QStringLiteral("b"));
        // Escape gives up the edit. The editor is removed later, and waiting for that keeps the
        // next search from finding the old one.
        QTest::keyClick(editor, Qt::Key_Escape);
        QTRY_VERIFY(!list->findChild<QLineEdit*>("galleryFilenameEditor"));

        // A folder: its whole name is selected, and the folder is renamed on disk and in the list.
        QVERIFY(QDir(f.path("Sub")).rename(f.path("Sub"), f.path("Sub.d")));
        f.dock.setFiles({ f.path("Sub.d"), f.path("a.png") });
        list->setCurrentRow(0);
        QTest::keyClick(list, Qt::Key_F2);
        editor = list->findChild<QLineEdit*>("galleryFilenameEditor");
        QVERIFY(editor);
        QTRY_COMPARE(editor->selectedText(), QStringLiteral("Sub.d"));
        QSignalSpy renamed(&f.dock, &FolderBrowser::fileRenamed);
        editor->setText("Renamed");
        QTest::keyClick(editor, Qt::Key_Return);
        // Return commits the edit through the delegate, and the signal may follow on a later turn.
        QTRY_COMPARE(renamed.size(), 1);
        QVERIFY(QFileInfo(f.path("Renamed")).isDir());
        // Path and folder flag are both checked on the item: a renamed folder has to stay a folder
        // in the list.
        QCOMPARE(list->item(0)->data(FilePathRole).toString(), f.path("Renamed"));
        QVERIFY(list->item(0)->data(IsDirectoryRole).toBool());
    }
};

// As the test class has Q_OBJECT and is declared in a source file, its meta-object code is
// included after it; the slots could not be found and run without it.
ZORAVI_TEST_MAIN(TestFolderBrowser)
#include "tst_folder_browser.moc"
