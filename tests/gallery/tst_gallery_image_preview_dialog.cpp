/*
 * Drives the image preview dialog through its public calls, its buttons and simulated clicks. A
 * request changes the title and the current file at once, while the image comes later from a gated
 * reader and is announced by previewReady. The tests hold that gate shut to pile up requests,
 * rename files or inspect the loading state in the middle of a read, and open it where the timing
 * does not matter. Two spies record the signals, and the list of paths the gate was asked for
 * shows which reads really took place.
 */
#include "gallery/gallery_image_preview_dialog.h"
#include "imaging/canvas.h"
#include "ui_theme/theme.h"

#include "gated_reader.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// The order of the members matters. The dialog needs the main window and the gate in its
// constructor, and the spies need the dialog. On the way out the dialog goes before the main
// window, which would otherwise try to delete a child that is not on the heap.
struct Fixture {
    QTemporaryDir dir;
    QWidget mainWindow;
    test::GatedReader gate;
    GalleryImagePreviewDialog dialog { &mainWindow, gate.reader() };
    QSignalSpy current { &dialog, &GalleryImagePreviewDialog::currentFileChanged };
    QSignalSpy ready { &dialog, &GalleryImagePreviewDialog::previewReady };
    QStringList images;

    Fixture()
    {
        for (int i = 0; i < 6; ++i) {
            images.append(dir.filePath(QStringLiteral("image%1.png").arg(i)));
            test::PngFixture png;
            // Each image has its own width, from 40 to 45, so a reported size tells which file was
            // really read.
            png.width = 40 + i;
            png.height = 30;
            if (test::writePng(images.last(), png).size())
                qFatal("cannot write a fixture");
        }
        mainWindow.resize(400, 300);
        mainWindow.show();
    }
    QLabel* status() const { return dialog.findChild<QLabel*>("galleryImagePreviewStatus"); }
    QAbstractButton* previous() const { return dialog.findChild<QAbstractButton*>("galleryPreviewPreviousButton"); }
    QAbstractButton* next() const { return dialog.findChild<QAbstractButton*>("galleryPreviewNextButton"); }
    // Lists the files announced so far, oldest first. The path is the first argument of
    // previewReady, the Preview the second.
    QStringList readyFiles() const
    {
        QStringList files;
        for (const QList<QVariant>& call : ready)
            files.append(call.at(0).toString());
        return files;
    }
};

}  // namespace

class TestGalleryImagePreviewDialog : public QObject {
    Q_OBJECT

private slots:
    void construction()
    {
        Fixture f;
        QCOMPARE(f.dialog.objectName(), QStringLiteral("galleryImagePreviewDialog"));
        QCOMPARE(f.dialog.windowTitle(), QStringLiteral("图片预览"));
        // Qt::Dialog contains this bit too, so the check proves a window of its own, not a certain
        // kind of window.
        QVERIFY(f.dialog.windowFlags() & Qt::Window);
        QCOMPARE(f.dialog.windowModality(), Qt::NonModal);
        QCOMPARE(f.dialog.minimumSize(), QSize(640, 420));
        QVERIFY(f.dialog.findChild<Canvas*>());
        QCOMPARE(f.previous()->toolTip(), QStringLiteral("上一张图片"));
        QCOMPARE(f.next()->accessibleName(), QStringLiteral("下一张图片"));
        QCOMPARE(f.next()->size(), QSize(48, 48));
        // With no list set there is nowhere to go in either direction.
        QVERIFY(!f.previous()->isEnabled() && !f.next()->isEnabled());
        // Sized to 94 % of the screen's available area and centred on it.
        const QRect available = f.mainWindow.screen()->availableGeometry();
        QCOMPARE(f.dialog.size(), QSize(qRound(available.width() * 0.94), qRound(available.height() * 0.94)));
        // QRect::center() rounds down: an area of 1920 × 1040 at the origin has its centre at
        // (959, 519), so a dialog of 1805 × 978 goes to (57, 30).
        QCOMPARE(f.dialog.pos(), available.center() - QPoint(f.dialog.width() / 2, f.dialog.height() / 2));
    }

    void newestRequestWins()
    {
        Fixture f;
        f.dialog.setFiles(f.images);
        f.dialog.showFile(f.images.at(0));
        QVERIFY(f.dialog.isVisible());
        QVERIFY(f.dialog.isLoading());
        // The first read must be under way before the clicks. Otherwise a click could replace the
        // request before it was read, and image 0 would be missing from the list checked below.
        QTRY_COMPARE(f.gate.running(), 1);
        for (int i = 1; i <= 5; ++i) {
            f.next()->click();  // the title and the file follow every click at once
            QCOMPARE(f.current.last().at(0).toString(), f.images.at(i));
            QCOMPARE(f.dialog.windowTitle(), QStringLiteral("image%1.png - 图片预览").arg(i));
        }
        // One change from showFile() and one from each of the five clicks.
        QCOMPARE(f.current.size(), 6);
        QCOMPARE(f.status()->text(), QStringLiteral("正在准备所选图片..."));
        // Image 5 is the last in the list, so this button is off even though the image is not
        // there yet.
        QVERIFY(!f.next()->isEnabled());

        f.gate.release();  // the running read ends: it is dropped, and only the newest request is read
        QTRY_COMPARE(f.gate.requested(), QStringList({ f.images.at(0), f.images.at(5) }));
        // The result for image 0 was valid but is not announced, as the user had already moved on.
        // Images 1 to 4 never reached the reader.
        QCOMPARE(f.ready.size(), 0);
        f.gate.release();
        QTRY_COMPARE(f.ready.size(), 1);
        QCOMPARE(f.readyFiles(), QStringList(f.images.at(5)));
        // Image 5 is 40 + 5 = 45 wide, so the announced preview belongs to the announced path.
        QCOMPARE(f.ready.at(0).at(1).value<Preview>().sourceSize, QSize(45, 30));
        QCOMPARE(f.status()->text(), QStringLiteral("45 × 30"));
        QVERIFY(!f.dialog.isLoading());
        QCOMPARE(f.gate.mostAtOnce(), 1);
    }

    void repeatedAndHeldFiles()
    {
        Fixture f;
        f.gate.open();
        f.dialog.setFiles(f.images);
        f.dialog.showFile(f.images.at(1));
        f.dialog.showFile(f.images.at(1));  // already being read: nothing
        QTRY_COMPARE(f.ready.size(), 1);
        // The signal count alone would not show a doubled read that was dropped; the gate's list
        // does.
        QCOMPARE(f.gate.requested().size(), 1);
        f.dialog.hide();
        f.dialog.showFile(f.images.at(1));  // held: shown again without a read
        QVERIFY(f.dialog.isVisible());
        QVERIFY(!f.dialog.isLoading());
        QCOMPARE(f.gate.requested().size(), 1);

        // Handed over once; the dialog keeps showing it.
        const Preview taken = f.dialog.takePreview(f.images.at(1));
        QVERIFY(!taken.image.isNull());
        QCOMPARE(taken.sourceSize, QSize(41, 30));
        QVERIFY(f.dialog.takePreview(f.images.at(1)).image.isNull());
        QVERIFY(f.dialog.takePreview(f.images.at(2)).image.isNull());
        f.dialog.showFile(f.images.at(1));  // nothing held any more: read again
        QTRY_COMPARE(f.ready.size(), 2);
        QCOMPARE(f.gate.requested().size(), 2);
    }

    // A failed read is announced like a good one, with a null image and an error text that also
    // becomes the status. The dialog does not hold it, so there is nothing to take, and showing
    // the file again starts a new read.
    void failedReads()
    {
        Fixture f;
        f.gate.open();
        const QString broken = f.dir.filePath("broken.png");
        QVERIFY(test::writeFile(broken, "not a png"));
        f.dialog.showFile(broken);
        QTRY_COMPARE(f.ready.size(), 1);
        const Preview failed = f.ready.at(0).at(1).value<Preview>();
        QVERIFY(failed.image.isNull());
        QVERIFY(!failed.error.isEmpty());
        QCOMPARE(f.status()->text(), failed.error);
        QVERIFY(f.dialog.takePreview(broken).image.isNull());
        f.dialog.showFile(broken);  // a failed file is read again
        QTRY_COMPARE(f.ready.size(), 2);
    }

    // The buttons depend on where the shown file stands in the list, and they are updated by
    // showFile() and by setFiles() without waiting for a read. A file that is not in the list has
    // no neighbours.
    void navigationFollowsTheList()
    {
        Fixture f;
        f.gate.open();
        f.dialog.setFiles(f.images);
        f.dialog.showFile(f.images.at(0));
        QVERIFY(!f.previous()->isEnabled() && f.next()->isEnabled());
        f.dialog.showFile(f.images.at(5));
        QVERIFY(f.previous()->isEnabled() && !f.next()->isEnabled());
        f.dialog.setFiles(f.images.mid(0, 3));  // the shown file is no longer listed
        QVERIFY(!f.previous()->isEnabled() && !f.next()->isEnabled());
        f.dialog.setFiles(f.images);
        f.previous()->click();
        // Image 5 is still the shown file and is last again in the restored list, so one step back
        // leads to image 4.
        QCOMPARE(f.current.last().at(0).toString(), f.images.at(4));
    }

    void renameDuringARead()
    {
        Fixture f;
        f.dialog.setFiles(f.images);
        f.dialog.showFile(f.images.at(2));
        QTRY_COMPARE(f.gate.running(), 1);
        const QString renamed = f.dir.filePath("renamed.png");
        // The file moves on disk before the dialog is told, so that a read under the new name can
        // find it.
        QVERIFY(QFile::rename(f.images.at(2), renamed));
        f.dialog.renameFile(f.images.at(2), renamed);
        QCOMPARE(f.dialog.windowTitle(), QStringLiteral("renamed.png - 图片预览"));
        f.gate.open();
        QTRY_COMPARE(f.ready.size(), 1);  // the read under the old name was dropped
        QCOMPARE(f.readyFiles(), QStringList(renamed));
        QVERIFY(!f.ready.at(0).at(1).value<Preview>().image.isNull());
        // Two reads for one file: the one under the old path runs to its end unused, then the new
        // path is read.
        QCOMPARE(f.gate.requested(), QStringList({ f.images.at(2), renamed }));
        // The new path takes the old one's place at index 2, between images 1 and 3.
        QVERIFY(f.previous()->isEnabled() && f.next()->isEnabled());  // the list follows the rename
        f.next()->click();
        QCOMPARE(f.current.last().at(0).toString(), f.images.at(3));

        // A file the dialog does not deal with leaves the list as it is.
        f.dialog.renameFile(f.images.at(0), f.dir.filePath("elsewhere.png"));
        f.dialog.showFile(f.images.at(1));
        QVERIFY(f.previous()->isEnabled());
        f.previous()->click();
        QCOMPARE(f.current.last().at(0).toString(), f.images.at(0));
    }

    // Here the renamed file is the one being read but no longer the one shown. The rename must
    // reach the list without touching the title or the waiting request for image 3.
    void renameOfAReadAlreadySuperseded()
    {
        Fixture f;
        f.dialog.setFiles(f.images);
        f.dialog.showFile(f.images.at(2));
        QTRY_COMPARE(f.gate.running(), 1);
        f.next()->click();  // the user moved on while the read runs
        const QString renamed = f.dir.filePath("renamed.png");
        QVERIFY(QFile::rename(f.images.at(2), renamed));
        f.dialog.renameFile(f.images.at(2), renamed);
        QCOMPARE(f.dialog.windowTitle(), QStringLiteral("image3.png - 图片预览"));
        f.gate.open();
        // The newest request is still the one read; the renamed file is not read again.
        QTRY_COMPARE(f.ready.size(), 1);
        QCOMPARE(f.readyFiles(), QStringList(f.images.at(3)));
        QCOMPARE(f.gate.requested(), QStringList({ f.images.at(2), f.images.at(3) }));
        QCOMPARE(f.dialog.windowTitle(), QStringLiteral("image3.png - 图片预览"));
        // Image 3 is shown, so one step back lands on index 2, which now carries the new name.
        f.previous()->click();  // the list follows the rename
        QCOMPARE(f.current.last().at(0).toString(), renamed);
    }

    void statusWithResolutionAndNote()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("print.png");
        test::PngFixture png;
        png.width = 64;
        png.height = 32;
        // PNG stores pixels per metre: 11811 × 0.0254 = 299.9994, which is shown as 300.
        png.pixelsPerMeter = 11811;  // 300 DPI
        QCOMPARE(test::writePng(path, png), QString());
        QWidget mainWindow;
        // Reads the file for real and only adds a note, which the dialog must put after the size
        // and the resolution. No gate is needed, since the test checks just the final state.
        GalleryImagePreviewDialog dialog(&mainWindow, [](const QString& file) {
            Preview preview = readPreview(file);
            preview.note = QStringLiteral("；按屏幕颜色显示");
            return preview;
        });
        QSignalSpy ready(&dialog, &GalleryImagePreviewDialog::previewReady);
        dialog.showFile(path);
        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(dialog.findChild<QLabel*>("galleryImagePreviewStatus")->text(),
                 QStringLiteral("64 × 32　300 DPI　；按屏幕颜色显示"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("print.png - 图片预览"));
    }

    void closesOnClicksElsewhere()
    {
        Fixture f;
        f.gate.open();
        f.dialog.showFile(f.images.at(0));
        // The clicks below need a window that is really on screen; the time limit only keeps a
        // failing run from hanging.
        QVERIFY(QTest::qWaitForWindowExposed(&f.dialog, zoravi::test::HangGuardMs));
        QTRY_COMPARE(f.ready.size(), 1);
        // A click inside the dialog keeps it.
        QTest::mouseClick(f.dialog.findChild<Canvas*>()->viewport(), Qt::LeftButton);
        QVERIFY(f.dialog.isVisible());

        // A click on the main window closes it and still reaches the main window.
        f.mainWindow.move(f.dialog.frameGeometry().right() + 50, 0);
        QPushButton* button = new QPushButton("act", &f.mainWindow);
        // A child added to a window that is already visible stays hidden until it is shown itself.
        button->show();
        QSignalSpy clicked(button, &QPushButton::clicked);
        QTest::mouseClick(button, Qt::LeftButton);
        // Closing only hides this dialog. The fixture owns it as a member, and it is used again
        // below.
        QVERIFY(f.dialog.isHidden());
        QCOMPARE(clicked.size(), 1);

        f.dialog.showFile(f.images.at(0));  // held: shown again at once
        QVERIFY(f.dialog.isVisible());
        // Sent by hand, because a test cannot count on another application coming to the front.
        QEvent deactivate(QEvent::ApplicationDeactivate);
        QApplication::sendEvent(qApp, &deactivate);  // another application came to the front
        QVERIFY(f.dialog.isHidden());
    }

    void restoredFromMaximisedIsPlacedAgain()
    {
        Fixture f;
        f.gate.open();
        f.dialog.showFile(f.images.at(0));
        f.dialog.showMaximized();
        // The window system may answer late. The dialog has to be maximised before showNormal(),
        // or there is no way back to observe.
        QTRY_VERIFY(f.dialog.windowState() & Qt::WindowMaximized);
        f.dialog.showNormal();
        const QRect available = f.mainWindow.screen()->availableGeometry();
        // An area of 1920 × 1040 gives 1248 × 676. On a small one of 900 × 600 the result of 585 ×
        // 390 is raised to the minimum of 640 × 420.
        const QSize expected = QSize(qRound(available.width() * 0.65), qRound(available.height() * 0.65))
                                   .expandedTo(f.dialog.minimumSize());
        QTRY_COMPARE(f.dialog.size(), expected);
        QCOMPARE(f.dialog.pos(), available.center() - QPoint(expected.width() / 2, expected.height() / 2));
    }

    void navigationButtonsPaintTheirState()
    {
        Fixture f;
        f.gate.open();
        f.dialog.setFiles(f.images);
        // The first of several files gives both states at once: no way back, but a way forward.
        f.dialog.showFile(f.images.at(0));
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        auto fillAt = [](QWidget* button) {
            // The grabbed image counts device pixels, so the point is scaled: at a ratio of 2,
            // (12, 24) becomes (48 / 2, 48). It lies halfway down the button of 48 × 48, left of
            // the middle.
            const QImage shot = button->grab().toImage();
            return shot.pixelColor(QPoint(12, 24) * shot.devicePixelRatio()).name();
        };
        // Both sides are compared as #rrggbb names, which leaves differences in alpha or pixel
        // format out of the check.
        QCOMPARE(fillAt(f.previous()), QColor::fromString(colors.rail).name());  // disabled
        QCOMPARE(fillAt(f.next()), QColor::fromString(colors.control).name());
    }
};

ZORAVI_TEST_MAIN(TestGalleryImagePreviewDialog)
#include "tst_gallery_image_preview_dialog.moc"
