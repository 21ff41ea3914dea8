#include "folders/entry_icon.h"
#include "folders/file_items.h"
#include "gallery/gallery_thumbnails.h"

#include "platform/bounded_wait.h"
#include "support/blocked_pipe.h"
#include "support/damaged_images.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// The waits end on what the worker did; this only guards against a hang, however loaded the machine.
constexpr int workWaitMs = zoravi::test::HangGuardMs;

// A dock-like list over real files, shown offscreen.
struct Dock {
    QTemporaryDir dir;
    QStringList files;
    QListWidget list;
    QList<int> arrivals;  // rows whose icon was set, in order

    Dock(int images, const QStringList& extra = {})
    {
        for (int i = 0; i < images; ++i) {
            QImage image(24 + i % 7, 18, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i % 360, 200, 200));
            const QString path = dir.path() + QStringLiteral("/img-%1.png").arg(i, 4, 10, QChar('0'));
            image.save(path);
            files.append(path);
        }
        test::makeTree(dir.path(), extra);
        for (const QString& name : extra)
            files.append(dir.path() + "/" + (name.endsWith('/') ? name.chopped(1) : name));
        list.setViewMode(QListView::IconMode);
        list.setGridSize(QSize(120, 144));
        list.setIconSize(QSize(112, 110));
        list.setUniformItemSizes(true);
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list.setResizeMode(QListView::Adjust);
        list.resize(400, 600);
        for (const QString& path : files)
            list.addItem(createFileItem(path, QSize(120, 144), list.style()));
        QObject::connect(list.model(), &QAbstractItemModel::dataChanged, &list,
                         [this](const QModelIndex& index, const QModelIndex&, const QList<int>& roles) {
                             if (roles.isEmpty() || roles.contains(Qt::DecorationRole))
                                 arrivals.append(index.row());
                         });
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list, zoravi::test::HangGuardMs));
    }
    QSet<int> visibleRows() const
    {
        QSet<int> rows;
        const QRect viewport(QPoint(0, 0), list.viewport()->size());
        for (int i = 0; i < list.count(); ++i) {
            if (list.visualRect(list.model()->index(i, 0)).intersects(viewport))
                rows.insert(i);
        }
        return rows;
    }
};

}  // namespace

class TestGalleryThumbnails : public QObject {
    Q_OBJECT

private slots:
    void visibleRowsOfTwoThousandComeFirst()
    {
        Dock dock(2000);
        dock.list.verticalScrollBar()->setValue(dock.list.verticalScrollBar()->maximum() / 2);
        QCoreApplication::processEvents();
        const QSet<int> visible = dock.visibleRows();
        QVERIFY(visible.size() >= 6);
        QVERIFY(!visible.contains(0));

        GalleryThumbnails thumbnails(&dock.list);
        thumbnails.queueVisibleThumbnails(&dock.list);  // remembered: the new worker starts with these
        thumbnails.setFiles(dock.files);
        QVERIFY(thumbnails.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(dock.arrivals.size() >= visible.size(), workWaitMs);
        // The worker knows the visible rows before it runs: they come first, however late its thread is scheduled.
        for (int i = 0; i < visible.size(); ++i)
            QVERIFY2(visible.contains(dock.arrivals.at(i)), qPrintable(QString::number(dock.arrivals.at(i))));

        // The rest follows in the background, in order.
        QTRY_COMPARE_WITH_TIMEOUT(dock.arrivals.size(), 2000, zoravi::test::HangGuardMs);
        for (int row = 0; row < dock.list.count(); ++row)
            QVERIFY(!dock.list.item(row)->icon().isNull());
    }

    void picturesStandOnTheBottomEdge()
    {
        QTemporaryDir dir;
        QImage landscape(224, 120, QImage::Format_RGB32);  // fits as 112 x 60
        landscape.fill(Qt::red);
        Dock dock(0);
        const QString path = dock.dir.path() + "/wide.png";
        QVERIFY(landscape.save(path));
        dock.files = { path };
        dock.list.addItem(createFileItem(path, QSize(120, 144), dock.list.style()));
        GalleryThumbnails thumbnails(&dock.list);
        thumbnails.setFiles(dock.files);
        QTRY_VERIFY_WITH_TIMEOUT(!dock.list.item(0)->icon().isNull(), workWaitMs);
        const QImage tile = dock.list.item(0)->icon().pixmap(QSize(112, 110)).toImage();
        QCOMPARE(tile.size(), QSize(112, 110));
        QCOMPARE(tile.pixelColor(56, 49).alpha(), 0);
        QCOMPARE(tile.pixelColor(56, 50), QColor(Qt::red));
        QCOMPARE(tile.pixelColor(56, 109), QColor(Qt::red));
    }

    void foldersOtherFilesAndFailures()
    {
        Dock dock(1, { "Empty/", "notes.txt", "broken.png" });
        QVERIFY(test::writeFile(dock.dir.path() + "/broken.png", "not a png"));
        GalleryThumbnails thumbnails(&dock.list);
        thumbnails.queueVisibleThumbnails(&dock.list);
        thumbnails.setFiles(dock.files);
        QStyle* style = dock.list.style();
        QTRY_VERIFY_WITH_TIMEOUT(dock.list.item(1)->data(FolderThumbnailDoneRole).toBool(), workWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(dock.list.item(2)->data(FileThumbnailDoneRole).toBool(), workWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!dock.list.item(3)->icon().isNull(), workWaitMs);
        QCOMPARE(dock.list.item(1)->icon().cacheKey(), entryIcon(style, QStyle::SP_DirIcon).cacheKey());
        QCOMPARE(dock.list.item(2)->icon().cacheKey(), entryIcon(style, QStyle::SP_FileIcon).cacheKey());
        // A picture no reader can read is broken, not merely without a picture: it says why.
        QVERIFY(dock.list.item(3)->icon().cacheKey() != entryIcon(style, QStyle::SP_FileIcon).cacheKey());
        QVERIFY(dock.list.item(3)->toolTip().startsWith(QStringLiteral("broken.png\n")));

        // Done items are not asked for again in this revision.
        const int arrived = dock.arrivals.size();
        thumbnails.queueVisibleThumbnails(&dock.list);
        QTest::qWait(100);
        QCOMPARE(dock.arrivals.size(), arrived);

        // A reset clears the done flags of folders and other files; image icons stay.
        thumbnails.reset();
        QVERIFY(!dock.list.item(1)->data(FolderThumbnailDoneRole).toBool());
        QVERIFY(!dock.list.item(2)->data(FileThumbnailDoneRole).toBool());
        QVERIFY(!dock.list.item(0)->icon().isNull());
    }

    // Each file of the damaged corpus gets the broken-picture mark with its name and reason in the tooltip, never a
    // picture; a JPEG that lacks only its end marker gets its picture.
    void damagedFilesShowTheBrokenMarkAndTheirReason()
    {
        Dock dock(1);
        QStyle* style = dock.list.style();
        const QStringList names = test::damagedImageNames();
        for (const QString& name : names) {
            const QString path = dock.dir.path() + "/" + name;
            QCOMPARE(test::writeDamagedImage(path), QString());
            dock.files.append(path);
            dock.list.addItem(createFileItem(path, QSize(120, 144), style));
        }
        const QString unended = dock.dir.path() + "/no-end-marker.jpg";
        QCOMPARE(test::writeJpegWithoutEndMarker(unended, false), QString());
        dock.files.append(unended);
        dock.list.addItem(createFileItem(unended, QSize(120, 144), style));
        dock.list.resize(2000, 2000);  // every row visible

        GalleryThumbnails thumbnails(&dock.list);
        thumbnails.queueVisibleThumbnails(&dock.list);
        thumbnails.setFiles(dock.files);
        for (int row = 0; row < dock.list.count(); ++row)
            QTRY_VERIFY_WITH_TIMEOUT(!dock.list.item(row)->icon().isNull(), workWaitMs);

        const qint64 plain = entryIcon(style, QStyle::SP_FileIcon).cacheKey();
        const qint64 mark = dock.list.item(1)->icon().cacheKey();
        QVERIFY(mark != plain);
        for (int i = 0; i < names.size(); ++i) {
            const QListWidgetItem* item = dock.list.item(1 + i);
            QVERIFY2(item->icon().cacheKey() == mark, qPrintable(names.at(i)));
            const QString tip = item->toolTip();
            QVERIFY2(tip.startsWith(names.at(i) + "\n") && tip.size() > names.at(i).size() + 8, qPrintable(tip));
        }
        for (int row : { 0, int(dock.list.count()) - 1 }) {
            const QListWidgetItem* item = dock.list.item(row);
            QVERIFY(item->icon().cacheKey() != mark && item->icon().cacheKey() != plain);
            QCOMPARE(item->toolTip(), item->text());
        }
    }

    void resultsOfAReplacedListAreDropped()
    {
        Dock dock(300);  // every old picture is of another colour than the new ones
        GalleryThumbnails thumbnails(&dock.list);
        thumbnails.setFiles(dock.files);
        QTRY_VERIFY_WITH_TIMEOUT(!dock.arrivals.isEmpty(), workWaitMs);

        // The dock replaces its list: reset, new items, then the new files.
        const int revision = thumbnails.currentRevision();
        thumbnails.reset();
        QCOMPARE(thumbnails.currentRevision(), revision + 1);
        dock.list.clear();
        QStringList replaced;
        for (int i = 0; i < 300; ++i) {
            QImage image(20, 20, QImage::Format_RGB32);
            image.fill(Qt::black);
            const QString path = dock.dir.path() + QStringLiteral("/new-%1.png").arg(i, 3, 10, QChar('0'));
            QVERIFY(image.save(path));
            replaced.append(path);
            dock.list.addItem(createFileItem(path, QSize(120, 144), dock.list.style()));
        }
        thumbnails.setFiles(replaced);  // the old worker is still finishing: the new one starts after it
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (int row = 0; row < 300; ++row) {
                if (dock.list.item(row)->icon().isNull())
                    return false;
            }
            return true;
        }(), zoravi::test::HangGuardMs);
        for (int row = 0; row < 300; ++row) {
            const QImage tile = dock.list.item(row)->icon().pixmap(QSize(112, 110)).toImage();
            QCOMPARE(tile.pixelColor(56, 100), QColor(Qt::black));
        }
    }

    void visibleRangeMatchesEveryRowsRectangle()
    {
        Dock dock(600, { "Folder/", "notes.txt" });
        QListView gallery;  // a second view with tiles of different heights, like the gallery twin
        gallery.setViewMode(QListView::IconMode);
        gallery.setResizeMode(QListView::Adjust);
        gallery.setSpacing(16);
        gallery.setModel(dock.list.model());
        gallery.resize(700, 500);
        gallery.show();
        QVERIFY(QTest::qWaitForWindowExposed(&gallery, zoravi::test::HangGuardMs));
        for (int row = 0; row < dock.list.count(); row += 7) {
            dock.list.setRowHidden(row, true);  // a filter hides some rows in both views
            gallery.setRowHidden(row, true);
        }
        for (int row = 100; row < 300; ++row)
            dock.list.setRowHidden(row, true);  // and a long run in one of them
        QCoreApplication::processEvents();
        for (QListView* view : { static_cast<QListView*>(&dock.list), &gallery }) {
            QScrollBar* bar = view->verticalScrollBar();
            for (int value : { 0, 1, bar->maximum() / 3, bar->maximum() / 2, bar->maximum() - 1, bar->maximum() }) {
                bar->setValue(value);
                QCoreApplication::processEvents();
                int first = -1;
                int last = -1;
                int count = 0;
                const QRect viewport(QPoint(0, 0), view->viewport()->size());
                for (int row = 0; row < view->model()->rowCount(); ++row) {
                    if (view->visualRect(view->model()->index(row, 0)).intersects(viewport)) {
                        first = first < 0 ? row : first;
                        last = row + 1;
                        ++count;
                    }
                }
                int fast[3];
                visibleRowRange(view, &fast[0], &fast[1], &fast[2]);
                QVERIFY(count > 0);
                QCOMPARE(QList<int>({ fast[0], fast[1], fast[2] }), QList<int>({ first, last, count }));
            }
        }
    }

    void emptyListStartsNothing()
    {
        QListWidget list;
        GalleryThumbnails thumbnails(&list);
        thumbnails.setFiles({});
        QVERIFY(!thumbnails.isRunning());
        thumbnails.enqueueRange(0, 10);
        thumbnails.queueVisibleThumbnails(nullptr);
    }

    void destructionWaitsForTheWorker()
    {
        Dock dock(500);
        auto* thumbnails = new GalleryThumbnails(&dock.list);
        thumbnails->setFiles(dock.files);
        QTRY_VERIFY_WITH_TIMEOUT(!dock.arrivals.isEmpty(), workWaitMs);
        delete thumbnails;  // stops and joins; no picture may land afterwards
        const int arrived = dock.arrivals.size();
        QTest::qWait(100);
        QCOMPARE(dock.arrivals.size(), arrived);
    }

    // A decode stuck in a read (a pipe named like an image, which nobody writes) does not hold up the end of the
    // list: the worker is left behind after a bounded wait, sends nothing more, and goes once the read returns.
    void destructionDoesNotWaitForAStuckDecode()
    {
        Dock dock(0);
        const QString stuck = dock.dir.filePath(QStringLiteral("stuck.png"));
        test::BlockedPipe pipe(stuck);
        QVERIFY(pipe.isMade());
        dock.files.append(stuck);
        dock.list.addItem(createFileItem(stuck, QSize(120, 144), dock.list.style()));
        auto* thumbnails = new GalleryThumbnails(&dock.list);
        thumbnails->setFiles(dock.files);
        QVERIFY(pipe.waitForReader());
        delete thumbnails;
        QCOMPARE(platform::threadsLeftBehind(), 1);
        pipe.release();
        QTRY_COMPARE_WITH_TIMEOUT(platform::threadsLeftBehind(), 0, workWaitMs);
        QTest::qWait(50);
        QVERIFY(dock.arrivals.isEmpty());
    }
};

ZORAVI_TEST_MAIN(TestGalleryThumbnails)
#include "tst_gallery_thumbnails.moc"
