/*
 * Checks that filtering by name hides the same rows in the file list and in the gallery view over
 * its model. New text takes effect after a short delay, so the cases poll for the visible rows and
 * for the signal carrying the matches and the total. The views share a selection too, which hidden
 * rows have to leave. The last case needs no filter and looks at the drag data the list supplies.
 */
#include "folders/file_items.h"
#include "gallery/folder_gallery_filter.h"
#include "gallery/folder_image_list.h"
#include "support/test_main.h"

#include <QApplication>
#include <QListView>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using namespace zoravi;

namespace {

struct Views {
    FolderImageList list;
    QListView gallery;
    FolderGalleryFilter* filter = nullptr;
    explicit Views(const QStringList& names)
    {
        list.setSelectionMode(QAbstractItemView::ExtendedSelection);
        gallery.setModel(list.model());
        // Has to follow setModel(), which gives the view a fresh selection model and would undo
        // this sharing.
        gallery.setSelectionModel(list.selectionModel());
        // The paths need not exist, since the filter is tested on the names alone.
        for (const QString& name : names)
            list.addItem(createFileItem("/zoravi-filter/" + name, QSize(120, 144), list.style()));
        filter = new FolderGalleryFilter(&list, &gallery, &list);
    }
    QStringList shown() const
    {
        QStringList names;
        for (int row = 0; row < list.count(); ++row) {
            if (!list.isRowHidden(row)) {
                names.append(list.item(row)->text());
                // The extra entry makes the comparison in the test fail when the gallery hides a
                // row that the list shows.
                if (gallery.isRowHidden(row))
                    names.append("(gallery differs)");
            }
        }
        return names;
    }
};

}  // namespace

class TestFolderGalleryFilter : public QObject {
    Q_OBJECT

private slots:
    void matchesTrimmedTextAnywhereIgnoringCase()
    {
        Views views({ "photo.TIF", "TIFF-notes.txt", "cat.png", "sub" });
        QSignalSpy counts(views.filter, &FolderGalleryFilter::countsChanged);
        // Trimmed to "Tif", which matches the end of "photo.TIF" and the start of
        // "TIFF-notes.txt".
        views.filter->setFilterText("  Tif ");
        QCOMPARE(views.filter->pendingFilterDelay(), 120);  // typing is applied 120 ms after the last change
        // Nothing is hidden yet: the delay is still running.
        QCOMPARE(views.shown().size(), 4);
        QTRY_COMPARE(views.shown(), QStringList({ "photo.TIF", "TIFF-notes.txt" }));
        QTRY_VERIFY(!counts.isEmpty());
        QCOMPARE(counts.last().at(0).toInt(), 2);
        QCOMPARE(counts.last().at(1).toInt(), 4);

        views.filter->setFilterText("");
        QCOMPARE(views.filter->pendingFilterDelay(), 0);  // clearing needs no delay
        QCoreApplication::processEvents();
        QCOMPARE(views.shown().size(), 4);
        // -1 means that no filtering is waiting, unlike 0, which means it is due at the next turn.
        QCOMPARE(views.filter->pendingFilterDelay(), -1);
    }

    void countsFollowInsertionsAndRemovalsOncePerTurn()
    {
        Views views({ "a.png", "b.png" });
        views.filter->setFilterText("x");
        QTRY_COMPARE(views.shown().size(), 0);
        // The spy starts after the first filtering, so it counts the signals from the insertions
        // on.
        QSignalSpy counts(views.filter, &FolderGalleryFilter::countsChanged);
        for (const char* name : { "x1.png", "y.png", "z.png" })
            views.list.addItem(createFileItem(QStringLiteral("/zoravi-filter/") + name, QSize(120, 144),
                                              views.list.style()));
        // Three insertions in one turn give one signal: 1 match (x1.png) among 2 + 3 = 5 entries.
        QTRY_COMPARE(counts.size(), 1);
        QCOMPARE(counts.last().at(0).toInt(), 1);
        QCOMPARE(counts.last().at(1).toInt(), 5);
        views.list.addItem(createFileItem("/zoravi-filter/x2.png", QSize(120, 144), views.list.style()));
        QTRY_COMPARE(counts.size(), 2);
        // The rows are a, b, x1, y, z, x2. Taking row 5 first leaves x1 at row 2; the other way
        // round x2 would have moved to row 4. takeItem() hands over ownership, hence the delete.
        delete views.list.takeItem(5);  // x2
        delete views.list.takeItem(2);  // x1
        QTRY_COMPARE(counts.size(), 3);
        QCOMPARE(counts.last().at(0).toInt(), 0);
        QCOMPARE(counts.last().at(1).toInt(), 4);

        // A renamed entry is tested again.
        views.list.item(0)->setText("ax.png");
        QTRY_COMPARE(views.shown(), QStringList("ax.png"));
    }

    void hiddenRowsLeaveTheSelection()
    {
        Views views({ "a.png", "b.png", "ab.png" });
        views.list.selectAll();
        views.filter->setFilterText("a");
        QTRY_COMPARE(views.shown().size(), 2);
        // Of the three selected entries b.png is hidden, so two remain selected.
        QCOMPARE(views.list.selectedItems().size(), 2);
        QVERIFY(!views.list.item(1)->isSelected());
        views.list.item(1)->setSelected(true);  // a hidden row cannot come back into it
        QVERIFY(!views.list.item(1)->isSelected());
    }

    void listDragsEachFileOnce()
    {
        Views views({ "a.png", "b.png" });
        // A second entry for the same file, as the list does not keep paths unique.
        views.list.addItem(createFileItem("/zoravi-filter/a.png", QSize(120, 144), views.list.style()));
        // The model asks the list for its drag data.
        QCOMPARE(views.list.model()->mimeTypes(), QStringList("text/uri-list"));
        QModelIndexList indexes;
        for (int row = 0; row < views.list.count(); ++row)
            indexes.append(views.list.model()->index(row, 0));
        // The caller owns the drag data. Three rows give two addresses, in the order in which the
        // files first occur.
        std::unique_ptr<QMimeData> data(views.list.model()->mimeData(indexes));
        QCOMPARE(data->urls(), QList<QUrl>({ QUrl::fromLocalFile("/zoravi-filter/a.png"),
                                             QUrl::fromLocalFile("/zoravi-filter/b.png") }));
        QVERIFY(views.list.dragEnabled());
        QCOMPARE(views.list.dragDropMode(), QAbstractItemView::DragOnly);
        QCOMPARE(views.list.defaultDropAction(), Qt::CopyAction);
    }
};

ZORAVI_TEST_MAIN(TestFolderGalleryFilter)
#include "tst_folder_gallery_filter.moc"
