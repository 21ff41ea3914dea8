// The comparison panel: tiles and their slots, the limit of eight with its status texts, exact path identity,
// the remove button over the hovered tile, the file dialog of an empty tile, and thumbnails made strictly one after
// another (stand-in ImageMagick runs for Photoshop files make them slow and observable).
#include "gallery/folder_image_list.h"
#include "support/magick_fakes.h"
#include "support/modal_user.h"
#include "support/psd_writer.h"
#include "support/test_main.h"
#include "tools/comparison_panel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using test::ModalUser;

namespace {

// The panel has to be shown, because isVisible() is false for a child whose window is hidden, and
// the tile sizes are compared with a laid-out viewport. The children belong to the panel, so the
// list pointer is valid just as long as this object.
struct Panel {
    ComparisonPanel panel;
    FolderImageList* list;
    Panel()
    {
        panel.resize(300, 600);
        panel.show();
        list = panel.findChild<FolderImageList*>("imageCompareFileList");
    }
    QString status() const { return panel.findChild<QLabel*>("imageCompareStatus")->text(); }
    QPushButton* button(const char* name) const { return panel.findChild<QPushButton*>(QLatin1String(name)); }
    // Gives one file name for each tile, in tile order. An empty tile carries no path, which comes
    // out as an empty string, so a gap left by a removal shows at its position; files() on the
    // panel leaves such gaps out.
    QStringList rows() const
    {
        QStringList paths;
        for (int row = 0; row < list->count(); ++row)
            paths.append(QFileInfo(list->item(row)->data(Qt::UserRole).toString()).fileName());
        return paths;
    }
    QPushButton* overlay() const { return button("imageCompareRemoveOverlay"); }
    // Delivers a mouse move straight to the viewport, so the result does not depend on where the
    // real pointer is. The row must exist. No button is held, which makes this a hover and not a
    // drag.
    void hover(int row) const
    {
        const QPoint at = list->visualItemRect(list->item(row)).center();
        QMouseEvent move(QEvent::MouseMove, at, list->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
    }
    // Tells something about file tiles alone: the empty tile has an icon of its own, as freshPanel
    // checks, and would answer true as well.
    bool hasThumbnail(int row) const { return !list->item(row)->icon().isNull(); }
};

}  // namespace

// The slots after initTestCase each build their own Panel and share nothing but the files on disk.
// Qt Test runs initTestCase first, so those files exist before a tile is added.
class TestComparisonPanel : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object and deletes its files with it. Later slots add Photoshop
    // files and a log here, under names that no other slot uses.
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList images(int count) const
    {
        QStringList paths;
        for (int i = 0; i < count; ++i)
            paths.append(path(QStringLiteral("img%1.png").arg(i)));
        return paths;
    }

private slots:
    void initTestCase()
    {
        // Wider than high, so that a thumbnail fills the icon's width; the position of the remove
        // button in removedTileKeepsItsSlot relies on this.
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        for (const QString& file : images(10))
            QVERIFY(image.save(file));
        QVERIFY(image.save(path("Same.png")));
        QVERIFY(image.save(path("same.png")));
        QFile notes(path("notes.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        QFile broken(path("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        QDir(dir.path()).mkdir("folder.png");
    }

    void freshPanel()
    {
        Panel p;
        QCOMPARE(p.panel.objectName(), QStringLiteral("imageCompareOptions"));
        QCOMPARE(p.list->count(), 1);
        QListWidgetItem* tile = p.list->item(0);
        QCOMPARE(tile->text(), QStringLiteral("点击添加图片"));
        QCOMPARE(tile->toolTip(), QStringLiteral("点击选择图片，也可使用添加图片、拖入或粘贴"));
        QCOMPARE(tile->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(tile->icon().pixmap(384, 384).size(), QSize(384, 384));
        QCOMPARE(p.status(), QStringLiteral("已添加 0/8 张图片"));
        QVERIFY(!p.button("imageCompareStartButton")->isEnabled());
        QVERIFY(p.list->isVisible());
        QVERIFY(!p.overlay()->isVisible());
        QCOMPARE(p.panel.files(), QStringList());
        // Two columns of tiles across the viewport.
        QTRY_COMPARE(p.list->gridSize().width(), qMax(1, (p.list->viewport()->width() - 1) / 2));
        // Read after the wait above, since the grid may be set only once the layout has settled.
        // With a viewport 281 wide, say, a column is (281 - 1) / 2 = 140, the icon 132 square and
        // the cell 132 + 8 plus one text line high.
        const int column = p.list->gridSize().width();
        QCOMPARE(p.list->iconSize(), QSize(column - 8, column - 8));
        QCOMPARE(p.list->gridSize().height(), column - 8 + p.list->fontMetrics().lineSpacing() + 8);
    }

    void startNeedsTwo()
    {
        Panel p;
        QSignalSpy compare(&p.panel, &ComparisonPanel::compareRequested);
        p.panel.addFiles({ path("img0.png") });
        QVERIFY(!p.button("imageCompareStartButton")->isEnabled());
        p.panel.addFiles({ path("img1.png") });
        QVERIFY(p.button("imageCompareStartButton")->isEnabled());
        QCOMPARE(p.status(), QStringLiteral("已添加 2/8 张图片"));
        QListWidgetItem* tile = p.list->item(0);
        QCOMPARE(tile->text(), QStringLiteral("img0.png"));
        QCOMPARE(tile->toolTip(), path("img0.png"));
        QCOMPARE(tile->flags(), Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled);
        p.button("imageCompareStartButton")->click();
        QCOMPARE(compare.size(), 1);
        QCOMPARE(compare.first().first().toStringList(), QStringList({ path("img0.png"), path("img1.png") }));
        QTRY_VERIFY_WITH_TIMEOUT(p.hasThumbnail(0) && p.hasThumbnail(1), zoravi::test::HangGuardMs);
    }

    void limitAndRefusals()
    {
        Panel p;
        p.panel.addFiles(images(10));
        QCOMPARE(p.panel.files(), images(8));
        QCOMPARE(p.list->count(), 8);  // no empty tile left
        QCOMPARE(p.status(), QStringLiteral("已添加 8/8 张图片，2 个文件未添加（格式不支持或已达上限）"));

        Panel q;
        // Of the five paths, the directory, the missing file and the text file are refused, which
        // gives the 3 in the status. The last path leaves the directory and comes back into it, so
        // it is another spelling of img0.png; it is neither added again nor counted as refused.
        q.panel.addFiles({ path("folder.png"), path("missing.png"), path("notes.txt"), path("img0.png"),
                           dir.path() + "/../" + QFileInfo(dir.path()).fileName() + "/img0.png" });
        QCOMPARE(q.panel.files(), QStringList { path("img0.png") });
        QCOMPARE(q.status(), QStringLiteral("已添加 1/8 张图片，3 个文件未添加（格式不支持或已达上限）"));
        q.panel.addFiles({ path("img0.png") });  // already there: skipped without a note
        QCOMPARE(q.status(), QStringLiteral("已添加 1/8 张图片"));
        // Names that differ in letter case are two files here.
        q.panel.addFiles({ path("Same.png"), path("same.png") });
        QCOMPARE(q.panel.files().size(), 3);
        q.panel.addFiles({});
        QCOMPARE(q.status(), QStringLiteral("已添加 3/8 张图片"));
    }

    void removedTileKeepsItsSlot()
    {
        Panel p;
        p.panel.addFiles(images(3));
        QCOMPARE(p.rows(), QStringList({ "img0.png", "img1.png", "img2.png", "" }));
        p.hover(1);
        QVERIFY(p.overlay()->isVisible());
        const QRect tile = p.list->visualItemRect(p.list->item(1));
        // Its right edge on the thumbnail's (landscape pictures and the empty icon are as wide as the icon size).
        const int iconWidth = p.list->iconSize().width();
        // For a tile centre at x = 70 and an icon 132 wide, the icon ends at 70 + 66 = 136; the
        // button is 22 wide and so starts at 114. Vertically it sits 2 below the top of the tile.
        QCOMPARE(p.overlay()->pos(), QPoint(tile.center().x() + iconWidth / 2 - 22, tile.top() + 2));
        QCOMPARE(p.overlay()->size(), QSize(22, 22));

        p.overlay()->click();
        QVERIFY(!p.overlay()->isVisible());
        // img2.png does not move up: the removed file leaves an empty tile in its place, besides
        // the one at the end.
        QCOMPARE(p.rows(), QStringList({ "img0.png", "", "img2.png", "" }));
        QCOMPARE(p.list->item(1)->text(), QStringLiteral("点击添加图片"));
        QCOMPARE(p.status(), QStringLiteral("已添加 2/8 张图片"));
        p.hover(1);
        QVERIFY(!p.overlay()->isVisible());  // nothing to remove on an empty tile

        p.panel.addFiles({ path("img5.png") });
        QCOMPARE(p.rows(), QStringList({ "img0.png", "img5.png", "img2.png", "" }));
    }

    void emptyTileOpensTheDialog()
    {
        ModalUser user;
        Panel p;
        p.panel.addFiles(images(3));
        p.hover(1);
        p.overlay()->click();  // rows: img0, empty, img2, empty
        QStringList filters;
        // Registered before the click, because the file dialog is modal and the emit below returns
        // only after it has closed. The dialog may be gone by then, so its filters are copied out
        // here for the checks that follow.
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            filters = dialog->nameFilters();
            dialog->setDirectory(dir.path());
            ModalUser::typeAndAccept(dialog, "\"img7.png\" \"img8.png\"");
        });
        emit p.list->itemClicked(p.list->item(3));
        QCOMPARE(user.fileDialogs, QStringList { "选择对比图片" });
        QCOMPARE(filters.size(), 1);
        QVERIFY(filters.first().startsWith("支持的图片 (*."));
        for (const char* suffix : { "*.tif", "*.jch", "*.psd", "*.webp" })
            QVERIFY(filters.first().contains(suffix));
        // The first file lands in the clicked tile, the next in the first empty one.
        QCOMPARE(p.rows(), QStringList({ "img0.png", "img8.png", "img2.png", "img7.png", "" }));

        // A click on a file tile only selects it.
        emit p.list->itemClicked(p.list->item(0));
        QCOMPARE(user.fileDialogs.size(), 1);
        // "添加图片" with nothing chosen only refreshes.
        p.button("imageCompareAddButton")->click();
        QCOMPARE(user.fileDialogs.size(), 2);
        QCOMPARE(p.panel.files().size(), 4);
    }

    void thumbnailsOneAtATime()
    {
        // Lab Photoshop composites come through ImageMagick: the stand-in logs each run and takes its time.
        const QString log = path("runs.log");
        // The first script reports the size, the second writes the picture. 9600 is 60 × 40 × 4,
        // so the byte count has to follow if the size changes. The pause between the two log
        // entries holds each run open for 0.3 seconds: two runs at once would log start twice
        // before the first end. arg() fills both places marked %1 with the log path.
        FakeMagick fake(QStringLiteral("printf '60 40'"),
                        QStringLiteral("echo start >> '%1'; sleep 0.3; echo end >> '%1'; head -c 9600 /dev/zero")
                            .arg(log));
        QStringList psds;
        for (int i = 0; i < 3; ++i) {
            psds.append(path(QStringLiteral("layered%1.psd").arg(i)));
            test::PsdFixture fixture;
            fixture.width = 60;
            fixture.height = 40;
            fixture.mode = 9;
            QCOMPARE(test::writePsd(psds.last(), fixture), QString());
        }
        Panel p;
        p.panel.addFiles(psds + QStringList { path("broken.png") });
        QTRY_VERIFY_WITH_TIMEOUT(p.hasThumbnail(0) && p.hasThumbnail(1) && p.hasThumbnail(2), zoravi::test::HangGuardMs);
        QFile runs(log);
        QVERIFY(runs.open(QIODevice::ReadOnly));
        // The fallback run for broken.png may already have begun; the three composites never overlapped.
        const QByteArray order = runs.readAll();
        QVERIFY2(order.startsWith("start\nend\nstart\nend\nstart\nend\n"), order.constData());

        // A failed thumbnail leaves the tile in the comparison, with a note.
        QTRY_COMPARE_WITH_TIMEOUT(p.list->item(3)->toolTip(), path("broken.png") + "\n缩略图读取失败；仍可尝试开始对比", zoravi::test::HangGuardMs);
        QVERIFY(!p.hasThumbnail(3));
        QCOMPARE(p.panel.files().size(), 4);
        QVERIFY(p.button("imageCompareStartButton")->isEnabled());
    }

    void clearedWhileAThumbnailRuns()
    {
        // The pause of half a second is there so that slow.psd is still being worked on when the
        // list is cleared below.
        FakeMagick fake(QStringLiteral("printf '60 40'"), QStringLiteral("sleep 0.5; head -c 9600 /dev/zero"));
        test::PsdFixture fixture;
        fixture.width = 60;
        fixture.height = 40;
        QCOMPARE(test::writePsd(path("slow.psd"), fixture), QString());
        Panel p;
        p.panel.addFiles({ path("slow.psd"), path("img0.png") });
        p.button("imageCompareClearButton")->click();
        QCOMPARE(p.list->count(), 1);
        QCOMPARE(p.status(), QStringLiteral("已添加 0/8 张图片"));
        // img1.png lands in row 0, the row slow.psd had, which is why a late result matched by row
        // number would reach the wrong tile.
        p.panel.addFiles({ path("img1.png") });
        // The late result finds no tile, and the queue moves on to what is listed now.
        QTRY_VERIFY_WITH_TIMEOUT(p.hasThumbnail(0), zoravi::test::HangGuardMs);
        QCOMPARE(p.rows(), QStringList({ "img1.png", "" }));
        QCOMPARE(p.list->item(1)->text(), QStringLiteral("点击添加图片"));
    }
};

// The class is declared in a .cpp file, so the moc output has to be included after it; without
// that include the Q_OBJECT members have no definition and linking fails.
ZORAVI_TEST_MAIN(TestComparisonPanel)
#include "tst_comparison_panel.moc"
