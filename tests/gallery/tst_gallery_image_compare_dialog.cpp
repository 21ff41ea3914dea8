/*
 * Drives the image compare dialog from outside and checks its grid, its loading, its shared zoom
 * and pan, and its closing. The dialog reads its images through a gate, so a test decides when a
 * read may end: release() lets a given number through and open() lets the rest go. Labels and
 * canvases are found by object name, and the QTRY macros keep the event loop running until a
 * result has arrived. Checks on a half-loaded dialog hold only while the gate is still holding
 * back the next read.
 */
#include "gallery/gallery_image_compare_dialog.h"
#include "imaging/canvas.h"
#include "support/test_main.h"

#include "gated_reader.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

const QString finalStatus = QStringLiteral("滚轮缩放并同步焦点，按住空格拖动画布可同步平移");

// Members are destroyed from the bottom up: the gate first, then the main window, then the
// directory with the images. A dialog has to be gone before the fixture ends, or it outlives the
// gate it reads through.
struct CompareFixture {
    QTemporaryDir dir;
    QWidget mainWindow;
    test::GatedReader gate;

    // Writes real 60 × 40 images and returns their paths in index order. A failure ends the whole
    // run with qFatal, because QVERIFY contains a plain return and does not compile in a function
    // with a result.
    QStringList images(int count)
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            paths.append(dir.filePath(QStringLiteral("image%1.png").arg(i)));
            test::PngFixture png;
            png.width = 60;
            png.height = 40;
            // writePng() returns an error text, so a length other than zero means failure.
            if (test::writePng(paths.last(), png).size())
                qFatal("cannot write a fixture");
        }
        return paths;
    }
    // Owned by the test through the pointer: the dialog deletes itself when closed.
    QPointer<GalleryImageCompareDialog> open(const QStringList& files)
    {
        auto* dialog = new GalleryImageCompareDialog(files, &mainWindow, gate.reader());
        // Replaces the size taken from the screen with a fixed one, so that the scroll ranges in
        // the drag test do not depend on the machine.
        dialog->resize(900, 600);
        dialog->show();
        return dialog;
    }
};

// The index counts from 0 in the order of the files. There is no null check, so asking for a cell
// that does not exist crashes the test.
QString caption(QDialog* dialog, int index)
{
    return dialog->findChild<QLabel*>(QStringLiteral("galleryCompareFile%1").arg(index))->text();
}

QString status(QDialog* dialog)
{
    return dialog->findChild<QLabel*>("galleryImageCompareStatus")->text();
}

Canvas* canvas(QDialog* dialog, int index)
{
    return dialog->findChild<Canvas*>(QStringLiteral("galleryCompareCanvas%1").arg(index));
}

}  // namespace

// Nothing is kept in the class: each test builds its own CompareFixture, so the order of the tests
// does not matter.
class TestGalleryImageCompareDialog : public QObject {
    Q_OBJECT

private slots:
    // Up to four images share two columns, five and six take three, seven and eight take four. The
    // rows are the count divided by the columns, rounded up: 7 images in 4 columns need 2 rows.
    void gridByCount_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::newRow("2") << 2 << 2 << 1;
        QTest::newRow("3") << 3 << 2 << 2;
        QTest::newRow("4") << 4 << 2 << 2;
        QTest::newRow("5") << 5 << 3 << 2;
        QTest::newRow("6") << 6 << 3 << 2;
        QTest::newRow("7") << 7 << 4 << 2;
        QTest::newRow("8") << 8 << 4 << 2;
    }
    void gridByCount()
    {
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(int, rows);
        CompareFixture f;
        QStringList files;
        for (int i = 0; i < count; ++i)
            files.append(f.dir.filePath(QStringLiteral("%1.png").arg(i)));  // never read: the gate stays shut
        // May live on the stack although it deletes itself on close, because it is never closed
        // here. Declared after the fixture, it is destroyed before its main window.
        GalleryImageCompareDialog dialog(files, &f.mainWindow, f.gate.reader());
        auto* grid = dialog.findChild<QGridLayout*>();
        QVERIFY(grid);
        QCOMPARE(grid->columnCount(), columns);
        QCOMPARE(grid->rowCount(), rows);
        for (int i = 0; i < count; ++i) {
            int row = -1;
            int column = -1;
            int rowSpan = 0;
            int columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            // Cells fill row by row. With 5 files in 3 columns, item 4 sits at column 4 % 3 = 1,
            // row 4 / 3 = 1.
            QCOMPARE(QPoint(column, row), QPoint(i % columns, i / columns));
            QCOMPARE(grid->itemAt(i)->widget()->objectName(), QStringLiteral("galleryCompareCell"));
        }
        QCOMPARE(caption(&dialog, count - 1), QStringLiteral("%1.png").arg(count - 1));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("galleryCompareFile0"))->toolTip(), files.at(0));
    }

    void construction()
    {
        CompareFixture f;
        GalleryImageCompareDialog dialog({}, &f.mainWindow, f.gate.reader());
        QCOMPARE(dialog.objectName(), QStringLiteral("galleryImageCompareDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("多图对比"));
        QVERIFY(dialog.testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog.minimumSize(), QSize(720, 480));
        const QRect available = f.mainWindow.screen()->availableGeometry();
        // An available area of 1920 × 1040 gives 1805 × 978. The check needs a screen on which 94
        // % is not below the minimum size.
        QCOMPARE(dialog.size(), QSize(qRound(available.width() * 0.94), qRound(available.height() * 0.94)));
        // No files: no cells, and the status stays as it was.
        QVERIFY(!dialog.findChild<Canvas*>());
        // Gives a load that was queued by mistake the time to start, otherwise the two checks
        // below would pass too early.
        QTest::qWait(20);
        QCOMPARE(status(&dialog), QStringLiteral("准备载入对比图片..."));
        QVERIFY(f.gate.requested().isEmpty());
    }

    void readsOneAfterAnotherAndAFailureStaysInItsCell()
    {
        CompareFixture f;
        QStringList files = f.images(3);
        // The bad file sits between two good ones, so the test also shows that loading goes on
        // after a failure.
        files[1] = f.dir.filePath("broken.png");
        QVERIFY(test::writeFile(files[1], "not a png"));
        QPointer<GalleryImageCompareDialog> dialog = f.open(files);
        // Checked before the event loop runs again: showing the dialog does not start the first
        // read on the spot.
        QCOMPARE(status(dialog), QStringLiteral("准备载入对比图片..."));
        QTRY_COMPARE(f.gate.running(), 1);
        QCOMPARE(caption(dialog, 0), QStringLiteral("image0.png　读取中"));
        QCOMPARE(status(dialog), QStringLiteral("正在依次载入第 1/3 张图片..."));
        QCOMPARE(caption(dialog, 2), QStringLiteral("image2.png"));

        f.gate.release();
        QTRY_COMPARE(caption(dialog, 0), QStringLiteral("image0.png　60 × 40"));  // usable before the others
        QCOMPARE(caption(dialog, 1), QStringLiteral("broken.png　读取中"));
        f.gate.open();
        QTRY_COMPARE(status(dialog), finalStatus);
        QCOMPARE(caption(dialog, 1), QStringLiteral("broken.png　读取失败"));
        QVERIFY(!dialog->findChild<QLabel*>("galleryCompareFile1")->toolTip().isEmpty());  // the reason
        QCOMPARE(caption(dialog, 2), QStringLiteral("image2.png　60 × 40"));
        QCOMPARE(f.gate.requested(), files);
        QCOMPARE(f.gate.mostAtOnce(), 1);
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    void zoomAndPanKeepTheCanvasesInStep()
    {
        CompareFixture f;
        QPointer<GalleryImageCompareDialog> dialog = f.open(f.images(3));
        // Two reads may end; the third starts and then waits at the gate.
        f.gate.release(2);
        QTRY_VERIFY(caption(dialog, 1).endsWith(QStringLiteral("60 × 40")));
        QTRY_COMPARE(f.gate.running(), 1);  // the third is still being read

        // The user zooms the first canvas: the second follows at once, without feeding back.
        QSignalSpy secondPublished(canvas(dialog, 1), &Canvas::synchronizedViewChanged);
        const double before = canvas(dialog, 0)->relativeZoom();
        canvas(dialog, 0)->zoomStep(+1);
        canvas(dialog, 0)->zoomStep(+1);
        // Taken after both steps, as the value the other canvases must match exactly.
        const double zoomed = canvas(dialog, 0)->relativeZoom();
        QVERIFY(zoomed > before);
        QCOMPARE(canvas(dialog, 1)->relativeZoom(), zoomed);
        QCOMPARE(secondPublished.size(), 0);

        // The third joins the same view when its image arrives.
        f.gate.open();
        QTRY_VERIFY(caption(dialog, 2).endsWith(QStringLiteral("60 × 40")));
        QCOMPARE(canvas(dialog, 2)->relativeZoom(), zoomed);
        QCOMPARE(canvas(dialog, 2)->horizontalScrollBar()->value(), canvas(dialog, 0)->horizontalScrollBar()->value());

        // Zooming the second moves the first and the third.
        canvas(dialog, 1)->zoomStep(-1);
        const double out = canvas(dialog, 1)->relativeZoom();
        QVERIFY(out < zoomed);
        QCOMPARE(canvas(dialog, 0)->relativeZoom(), out);
        QCOMPARE(canvas(dialog, 2)->relativeZoom(), out);

        // Panning the second by dragging moves the first and the third the same way, and nothing comes back.
        canvas(dialog, 1)->zoomStep(+1);
        canvas(dialog, 1)->zoomStep(+1);
        canvas(dialog, 1)->zoomStep(+1);
        QScrollBar* dragged = canvas(dialog, 1)->horizontalScrollBar();
        // Leaves room for the drag of 30 pixels below; without a scroll range the bar could not
        // move.
        QVERIFY(dragged->maximum() > 40);
        const int start = dragged->value();
        QWidget* viewport = canvas(dialog, 1)->viewport();
        // The events go straight to the viewport and are handled before sendEvent() returns, so
        // the results can be compared without waiting.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 100), viewport->mapToGlobal(QPointF(100, 100)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(70, 100), viewport->mapToGlobal(QPointF(70, 100)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(70, 100), viewport->mapToGlobal(QPointF(70, 100)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &release);
        QVERIFY(dragged->value() != start);
        QCOMPARE(secondPublished.size(), 5);  // its four zoom steps and the drag, each once
        QCOMPARE(canvas(dialog, 0)->horizontalScrollBar()->value(), dragged->value());
        QCOMPARE(canvas(dialog, 2)->horizontalScrollBar()->value(), dragged->value());
        // Deleted by hand so that it goes before the gate does.
        delete dialog;
    }

    void closingDuringAReadDoesNotWait()
    {
        CompareFixture f;
        QPointer<GalleryImageCompareDialog> dialog = f.open(f.images(2));
        QTRY_COMPARE(f.gate.running(), 1);
        dialog->close();
        QTRY_VERIFY(dialog.isNull());  // deleted while its read still waits
        // The read is still held, which proves that closing did not wait for it.
        QCOMPARE(f.gate.running(), 1);
        f.gate.open();
        QTRY_COMPARE(f.gate.running(), 0);  // the read ends on the pool, its result goes nowhere
        // The second file was never asked for: closing also ends the queue.
        QCOMPARE(f.gate.requested().size(), 1);
    }
};

ZORAVI_TEST_MAIN(TestGalleryImageCompareDialog)
#include "tst_gallery_image_compare_dialog.moc"
