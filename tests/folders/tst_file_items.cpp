/*
 * Checks how list items are set up for files and folders, and how a list is brought in line with a
 * new set of paths. Setup is tested on single items without a list. The sync tests fill a list
 * that shares its model and selection model with a second view, keep the item pointers, call
 * syncFileItems with the wanted order and then check that the same items are still there with
 * their selection, stored state and scroll positions.
 */
#include "folders/entry_icon.h"
#include "folders/file_items.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QListView>
#include <QListWidget>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// Reads the order from the stored paths, not from the shown names.
QStringList rowPaths(const QListWidget& list)
{
    QStringList paths;
    for (int row = 0; row < list.count(); ++row)
        paths.append(list.item(row)->data(FilePathRole).toString());
    return paths;
}

// A list of real files and its gallery twin on the same model and selection model.
struct Views {
    // Declared before companion and therefore destroyed after it, since companion uses this list's
    // model and selection model.
    QListWidget list;
    QListView companion;
    Views()
    {
        // The default mode of a list widget allows one selected row; the reorder test needs two.
        list.setSelectionMode(QAbstractItemView::ExtendedSelection);
        // Makes the scroll bar values pixels instead of rows, for both views.
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        companion.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        companion.setModel(list.model());
        // Has to come after setModel(), which gives the view a new selection model of its own.
        companion.setSelectionModel(list.selectionModel());
    }
    // The paths need not exist: a missing file with an image suffix is set up as an image, which
    // lets tests use made-up names below /z.
    void fill(const QStringList& paths)
    {
        for (const QString& path : paths)
            list.addItem(createFileItem(path, QSize(120, 144), list.style()));
    }
};

}  // namespace

class TestFileItems : public QObject {
    Q_OBJECT

private slots:
    void setupByKind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("directory");
        QTest::addColumn<bool>("nonImage");
        QTest::addColumn<int>("icon");  // 0 none, 1 folder, 2 file
        // Images begin without an icon, and the upper-case suffix counts as well.
        QTest::newRow("image") << "photo.PNG" << false << false << 0;
        // Being a folder wins over the suffix. NonImageRole stays false for it, so that role marks
        // files only.
        QTest::newRow("folder named like an image") << "scans.tif" << true << false << 1;
        QTest::newRow("text") << "notes.txt" << false << true << 2;
        // Judged by "gz", the part after the last dot.
        QTest::newRow("last suffix only") << "archive.tar.gz" << false << true << 2;
        // Not created by the test below, so the kind comes from the name alone.
        QTest::newRow("missing image") << "missing.jpeg" << false << false << 0;
        QTest::newRow("no suffix") << "README" << false << true << 2;
    }
    void setupByKind()
    {
        QFETCH(QString, name);
        QFETCH(bool, directory);
        QFETCH(bool, nonImage);
        QFETCH(int, icon);
        QTemporaryDir dir;
        // A trailing slash makes a folder, the other names become files.
        QVERIFY(test::makeTree(dir.path(), { "photo.PNG", "scans.tif/", "notes.txt", "archive.tar.gz", "README" }));
        const QString path = dir.path() + "/" + name;
        QStyle* style = QApplication::style();
        // The item is in no list, so nothing else would delete it.
        std::unique_ptr<QListWidgetItem> item(createFileItem(path, QSize(120, 144), style));
        QCOMPARE(item->text(), name);
        QCOMPARE(item->toolTip(), name);
        QCOMPARE(item->data(FilePathRole).toString(), path);
        QCOMPARE(item->data(IsDirectoryRole).toBool(), directory);
        QCOMPARE(item->data(NonImageRole).toBool(), nonImage);
        QCOMPARE(item->data(FileThumbnailDoneRole).toBool(), false);
        // Invalid is not the same as 0 or false: these two roles must not be written at all during
        // setup, while FileThumbnailDoneRole is written as false.
        QVERIFY(!item->data(RepeatStateRole).isValid());
        QVERIFY(!item->data(FolderThumbnailDoneRole).isValid());
        QVERIFY(item->flags() & Qt::ItemIsEditable);  // folders are renamed in place too
        QVERIFY(item->flags() & Qt::ItemIsSelectable);
        QVERIFY(item->flags() & Qt::ItemIsDragEnabled);
        // QIcon has no comparison, so the cache keys are compared. They match only if entryIcon()
        // hands out the same shared icon for repeated calls, not a new one each time.
        const QIcon shown = item->icon();
        if (icon == 0)
            QVERIFY(shown.isNull());
        else
            QCOMPARE(shown.cacheKey(),
                     entryIcon(style, icon == 1 ? QStyle::SP_DirIcon : QStyle::SP_FileIcon).cacheKey());
        QCOMPARE(item->sizeHint(), QSize(120, 144));
        QCOMPARE(item->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter));
    }

    void renamedItemIsSetUpAgain()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt", "b.tif" }));
        // A size with a negative side is not valid, and then no size hint is stored on the item.
        std::unique_ptr<QListWidgetItem> item(createFileItem(dir.path() + "/a.txt", QSize(-1, 144),
                                                             QApplication::style()));
        QVERIFY(!item->data(Qt::SizeHintRole).isValid());
        // Stands for state gathered under the old name. The setup below must keep the first value
        // and reset the second.
        item->setData(RepeatStateRole, 2);
        item->setData(FileThumbnailDoneRole, true);
        setupFileItem(item.get(), dir.path() + "/b.tif", QApplication::style());
        QVERIFY(item->icon().isNull());  // the file icon of the old name is cleared
        QCOMPARE(item->data(RepeatStateRole).toInt(), 2);  // never written here
        QCOMPARE(item->data(FileThumbnailDoneRole).toBool(), false);
        QCOMPARE(item->text(), QStringLiteral("b.tif"));
    }

    void reorderMovesItemsAndKeepsThePlace()
    {
        Views views;
        views.fill({ "/z/a.png", "/z/b.png", "/z/c.png", "/z/d.png" });
        // The pointers taken here, in the order a, b, c, d, show later whether items were moved or
        // created anew.
        QList<QListWidgetItem*> before;
        for (int row = 0; row < 4; ++row)
            before.append(views.list.item(row));
        // Setting up an image again would clear its icon, so finding this one afterwards proves
        // that the item was only moved.
        const QIcon thumbnail(QPixmap(4, 4));
        before.at(1)->setIcon(thumbnail);
        before.at(1)->setData(RepeatStateRole, 1);
        views.list.setCurrentRow(2);  // c current
        // Selected after setCurrentRow(), which in this mode replaces the selection.
        before.at(1)->setSelected(true);
        before.at(2)->setSelected(true);
        views.list.selectionModel()->blockSignals(true);  // an earlier blocking state must come back as it was

        QSignalSpy current(&views.list, &QListWidget::currentItemChanged);
        QSignalSpy selection(&views.list, &QListWidget::itemSelectionChanged);
        QSignalSpy model(views.list.selectionModel(), &QItemSelectionModel::currentChanged);
        // The order is reversed, so row r goes to 3 - r: b from 1 to 2 and c from 2 to 1.
        syncFileItems(&views.list, &views.companion, { "/z/d.png", "/z/c.png", "/z/b.png", "/z/a.png" },
                      QSize(120, 144));
        QCOMPARE(rowPaths(views.list), QStringList({ "/z/d.png", "/z/c.png", "/z/b.png", "/z/a.png" }));
        QCOMPARE(views.list.item(0), before.at(3));
        QCOMPARE(views.list.item(2), before.at(1));
        QCOMPARE(views.list.item(2)->icon().cacheKey(), thumbnail.cacheKey());
        QCOMPARE(views.list.item(2)->data(RepeatStateRole).toInt(), 1);
        // Current follows the item c, not the row number 2 it had before.
        QCOMPARE(views.list.currentItem(), before.at(2));
        QVERIFY(views.list.item(1)->isSelected() && views.list.item(2)->isSelected());
        QVERIFY(!views.list.item(0)->isSelected() && !views.list.item(3)->isSelected());
        QCOMPARE(current.size() + selection.size() + model.size(), 0);
        // The sync has to restore the blocking state it found: still blocked for the selection
        // model, not blocked for the list.
        QVERIFY(views.list.selectionModel()->signalsBlocked());
        QVERIFY(!views.list.signalsBlocked());
    }

    void addedAndRemovedPaths()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "new/", "keep.png", "gone.png" }));
        Views views;
        views.fill({ dir.path() + "/keep.png", dir.path() + "/gone.png" });
        // A stored 0 is a real value and must survive as such, unlike the unset role of the new
        // item further down.
        views.list.item(0)->setData(RepeatStateRole, 0);
        // Makes the item that is about to be removed the current one, the case in which a change
        // of current item would otherwise be announced.
        views.list.setCurrentRow(1);
        QListWidgetItem* kept = views.list.item(0);
        QSignalSpy current(&views.list, &QListWidget::currentItemChanged);
        // One call removes "gone", inserts "new" in front and thereby shifts "keep" from row 0 to
        // row 1.
        syncFileItems(&views.list, &views.companion, { dir.path() + "/new", dir.path() + "/keep.png" },
                      QSize(120, 144));
        QCOMPARE(views.list.count(), 2);
        QCOMPARE(views.list.item(1), kept);
        QCOMPARE(kept->data(RepeatStateRole).toInt(), 0);
        QListWidgetItem* added = views.list.item(0);
        QVERIFY(added->data(IsDirectoryRole).toBool());
        // The new item takes over row 0 without becoming selected.
        QVERIFY(!added->isSelected());
        QVERIFY(!added->data(RepeatStateRole).isValid());
        QCOMPARE(added->sizeHint(), QSize(120, 144));
        QCOMPARE(current.size(), 0);
    }

    void scrollPositionsSurvive()
    {
        Views views;
        QStringList paths;
        for (int i = 0; i < 400; ++i)
            paths.append(QStringLiteral("/z/f%1.png").arg(i, 3, 10, QChar('0')));
        views.fill(paths);
        views.list.resize(300, 300);
        views.companion.resize(300, 300);
        views.list.show();
        views.companion.show();
        QVERIFY(QTest::qWaitForWindowExposed(&views.list, zoravi::test::HangGuardMs));
        // Two different values, so that restoring one view's position into both would be noticed.
        views.list.verticalScrollBar()->setValue(500);
        views.companion.verticalScrollBar()->setValue(700);
        // Row 3 covers the pixels 432 to 575 and so lies at the top edge for offset 500. The
        // offset is what is kept, not the file that was shown there.
        paths.insert(3, "/z/extra.png");
        syncFileItems(&views.list, &views.companion, paths, QSize(120, 144));
        QCOMPARE(views.list.verticalScrollBar()->value(), 500);
        QCOMPARE(views.companion.verticalScrollBar()->value(), 700);

        // With no rows left there is nothing to scroll, so the old offset of 500 has to give way
        // to 0.
        syncFileItems(&views.list, &views.companion, {}, QSize(120, 144));
        QCOMPARE(views.list.count(), 0);
        QCOMPARE(views.list.verticalScrollBar()->value(), 0);
    }
};

ZORAVI_TEST_MAIN(TestFileItems)
#include "tst_file_items.moc"
