// The conversion controller driven from a real conversion panel and a real file-list dock, with the user played
// at the message boxes and the save dialog: what gets converted, the size checks, the proposed target and its
// refusals, stale reads after a cancel, and whole conversions through the real ImageMagick (and the real program
// for a JCH design).
#include "gallery/folder_browser.h"
#include "gallery/folder_image_list.h"
#include "support/build_paths.h"
#include "support/jch_writer.h"
#include "support/magick_fakes.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "support/tone_files.h"
#include "tools/conversion_panel.h"
#include "tools/format_converter.h"
#include "tools/image_conversion_controller.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

using namespace zoravi;
using test::ModalUser;

namespace {

// A main window's worth of neighbours: the panel, the file list, what the canvas shows and which page is up.
struct Workbench {
    // Has to stay the first member: members are initialised in declaration order, and the ones
    // below are built with its address. It is also destroyed last, after the destructor body has
    // removed the spy.
    QWidget window;
    ConversionPanel* panel = new ConversionPanel(&window);
    FolderBrowser* browser = new FolderBrowser(&window);
    // Stays default-constructed until showOnCanvas fills it, which is how nothingToConvert gets
    // its "open a picture first" box.
    ImageConversionController::CanvasImage canvas;
    // Decides where the source comes from: false takes the canvas image, true takes the selection
    // in the file list. A test sets it through selectInGallery.
    bool galleryShown = false;
    ImageConversionController* controller;
    QSignalSpy* status;

    Workbench()
    {
        // Both callbacks capture this and read the members afresh at each call, so a test may
        // change canvas or galleryShown after construction. It also means a Workbench must keep
        // its address and cannot be copied or moved.
        controller = new ImageConversionController(panel, [this] { return canvas; }, &window);
        controller->connectWorkflow(browser, [this] { return galleryShown; });
        // Each recorded entry holds the text and the timeout, which the tests compare as a pair.
        status = new QSignalSpy(controller, &ImageConversionController::statusMessage);
        window.show();
    }
    // The spy is deleted in the destructor body, before the members and thus the window go away.
    ~Workbench() { delete status; }

    QPushButton* start() const { return panel->findChild<QPushButton*>("startConversionButton"); }
    void click(const char* name) const { panel->findChild<QPushButton*>(QLatin1String(name))->click(); }
    // The picture is loaded only for its pixel size, 40×30 for photo.png, which goes to the canvas
    // and the panel alike so that they agree. A dpi of 0 stands for an unknown source resolution.
    void showOnCanvas(const QString& path, int dpi)
    {
        canvas = { path, QImage(path).size() };
        panel->setSource(canvas.sourceSize, dpi);
    }
    // Replaces the listed files and selects each row the list ends up with. The selection
    // therefore depends on what the list makes of the paths: with design.jch and notes.txt the
    // request still counts as one picture.
    void selectInGallery(const QStringList& paths)
    {
        galleryShown = true;
        browser->setFiles(paths);
        for (int row = 0; row < browser->imageList()->count(); ++row)
            browser->imageList()->item(row)->setSelected(true);
    }
    // Needs the disabled state and the text together, so a button disabled for some other reason
    // does not pass for a running job.
    bool busy() const { return !start()->isEnabled() && start()->text() == QStringLiteral("正在转换..."); }
};

// Lets every background read finish and deliver its result: a finished read has posted it already.
void settleReads()
{
    // The order matters: results sent before the workers end would miss those still being read.
    // Without this wait, a check that no dialog appeared could pass merely because the read had
    // not finished.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
}

// A copy of what the dialog showed, kept because the dialog is closed by the time the test
// compares it. If no file dialog came up the fields stay empty and the comparison fails.
struct SaveDialog {
    QString title;
    QString proposed;
    QString folder;
    QStringList filters;
};

// Records the save dialog, then types the answer (empty: cancels).
ModalUser::Handler answerSave(SaveDialog* seen, const QString& answer)
{
    // The record is held by pointer and must outlive the handler, while the answer is copied. That
    // copy lets a test pass seen.proposed as the answer although the next dialog overwrites the
    // same record.
    return [seen, answer](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            // An unexpected message box is dismissed so that the test fails on its comparisons
            // instead of hanging. The call is queued, so the box closes only after this handler
            // has returned.
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
            return;
        }
        seen->title = dialog->windowTitle();
        // Read before anything is typed; afterwards the field would hold the test's own answer.
        seen->proposed = ModalUser::typedName(dialog);
        seen->folder = dialog->directory().absolutePath();
        seen->filters = dialog->nameFilters();
        if (answer.isEmpty())
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        else
            ModalUser::typeAndAccept(dialog, answer);
    };
}

}  // namespace

class TestImageConversionController : public QObject {
    Q_OBJECT

private:
    // Shared by all test functions, so files written by one are still there for the next. Since
    // existing targets are refused, each test that really converts needs a target name of its own.
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // One flat colour lets endToEndFromThePanel compare a converted pixel exactly, wherever it
        // lies.
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(QColor(10, 120, 200));
        QVERIFY(image.save(path("photo.png")));
        QVERIFY(image.save(path("second.png")));
        test::JchFixture jch;
        jch.layers = { test::JchLayerFixture {} };
        jch.layers[0].paletteCount = 256;
        jch.layers[0].palette = [](int index) { return QColor(index, 255 - index, 40); };
        // In a 64×48 design the largest index is 63 + 47 = 110, so the cast does not wrap and each
        // index has a palette entry; 110 gives the colour (110, 145, 40).
        jch.layers[0].pixel = [](int x, int y) { return uchar(x + y); };
        QCOMPARE(test::writeJch(path("design.jch"), jch), QString());
        // Opening for writing is enough to create the file; it stays empty and is closed when the
        // function ends.
        QFile notes(path("notes.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        // The running executable here is the test, so the JCH helper has to be pointed at the
        // program explicitly.
        setJchHelperProgramForTesting(zoravi::test::programPath());
    }

    void nothingToConvert()
    {
        // Declared before the workbench and so destroyed after it, which keeps the played user
        // present for as long as a box could appear.
        ModalUser user;
        Workbench bench;
        bench.start()->click();
        QCOMPARE(user.boxes, QStringList { "格式转换|请先打开图片。" });

        bench.selectInGallery({ path("photo.png"), path("second.png") });
        bench.start()->click();
        bench.browser->imageList()->clearSelection();
        bench.start()->click();
        // Skips the canvas box; the two equal texts come from two selected pictures and from none,
        // since exactly one is required.
        QCOMPARE(user.boxes.mid(1), QStringList(2, "格式转换|请选择一张要转换的图片（支持金昌 JCH）。"));
        QVERIFY(bench.start()->isEnabled());
        QCOMPARE(user.fileDialogs, QStringList());
        QCOMPARE(bench.status->size(), 0);
    }

    void galleryJchIsReadThenProposed()
    {
        ModalUser user;
        Workbench bench;
        bench.selectInGallery({ path("design.jch"), path("notes.txt") });
        SaveDialog seen;
        // The empty answer cancels the dialog, so this first pass only inspects the proposal.
        user.then(answerSave(&seen, QString()));
        bench.start()->click();
        // Holds without waiting because no events have been processed since the click, so the
        // read's result cannot have been delivered yet.
        QVERIFY(bench.busy());  // reading in the background
        QTRY_COMPARE_WITH_TIMEOUT(user.fileDialogs.size(), 1, zoravi::test::HangGuardMs);
        QTRY_VERIFY(!bench.busy());
        QCOMPARE(seen.title,
                 QStringLiteral("另存 PNG（仅第一页；图层/位深可能变化；JCH 专色图层合成平面图，不保留可编辑图层）"));
        // The proposal is the source's base name, the added suffix and the extension of the chosen
        // format, PNG here as no format button was clicked.
        QCOMPARE(seen.proposed, QStringLiteral("design_转换.png"));
        QCOMPARE(seen.folder, dir.path());
        QCOMPARE(seen.filters, QStringList { "PNG 文件 (*.png)" });
        QCOMPARE(bench.status->size(), 0);  // cancelled: nothing happens
        QCOMPARE(user.boxes, QStringList());

        // Accepting the proposal converts the design through the program's own helper.
        user.then(answerSave(&seen, seen.proposed));
        // The answer is a bare file name, so the result lands in the folder the dialog opened in,
        // next to the source.
        bench.start()->click();
        // The second message marks the end of the conversion; loading the target after only the
        // first could find it missing or unfinished.
        QTRY_COMPARE_WITH_TIMEOUT(bench.status->size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(bench.status->at(0), QVariantList({ "正在从原文件转换为 PNG，界面仍可操作...", 0 }));
        QCOMPARE(bench.status->at(1), QVariantList({ "转换完成，已另存新文件。", 5000 }));
        // The design's size comes from the fixture's defaults, as initTestCase sets none.
        QCOMPARE(QImage(path("design_转换.png")).size(), QSize(64, 48));
        QVERIFY(!bench.busy());
        QCOMPARE(user.boxes, QStringList());
    }

    void staleReadAfterCancel()
    {
        ModalUser user;
        // Held by pointer so that the test can destroy the whole window while a read is still
        // under way.
        auto bench = std::make_unique<Workbench>();
        bench->selectInGallery({ path("photo.png") });
        bench->start()->click();
        // Even if the worker is already done, its result is still waiting in the event queue, so
        // the cancel comes first on every run.
        bench->controller->cancel();  // before the read's result is delivered
        QVERIFY(!bench->busy());
        settleReads();
        QCOMPARE(user.fileDialogs, QStringList());
        QCOMPARE(user.boxes, QStringList());

        // A new request is served; closing the window while it reads drops it silently.
        bench->start()->click();
        QVERIFY(bench->busy());
        bench->controller->cancel();
        bench.reset();
        // The read may still finish after its window is gone; the user object outlives the bench
        // and would record a box or dialog it caused.
        settleReads();
        QCOMPARE(user.fileDialogs, QStringList());
        QCOMPARE(user.boxes, QStringList());
    }

    void unreadableGallerySource()
    {
        QFile broken(path("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        // Closing flushes the text to disk before the controller reads the file.
        broken.close();
        ModalUser user;
        Workbench bench;
        bench.selectInGallery({ path("broken.png") });
        bench.start()->click();
        QTRY_COMPARE_WITH_TIMEOUT(user.boxes.size(), 1, zoravi::test::HangGuardMs);
        QVERIFY(user.boxes.first().startsWith("无法读取图片|无法读取 broken.png："));
        // Anything longer than the prefix shows that a reason follows, without tying the test to
        // the decoder's wording.
        QVERIFY(user.boxes.first().size() > QString("无法读取图片|无法读取 broken.png：").size());
        QVERIFY(!bench.busy());

        // A JPEG cut short is refused with the reason before anything is converted: ImageMagick would have made a
        // picture whose lower part is grey.
        const QString cut = path("截断.jpg");
        QCOMPARE(test::writeToneFile(cut, test::ToneFile::Jpeg), QString());
        QVERIFY(test::cutShort(cut));
        // Emptied so that waiting for one box means the next one, not the box already seen.
        user.boxes.clear();
        bench.selectInGallery({ cut });
        bench.start()->click();
        QTRY_COMPARE_WITH_TIMEOUT(user.boxes.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(user.boxes.first(),
                 QStringLiteral("无法读取图片|无法读取 截断.jpg：JPEG 的数据在图像结束前中断，文件可能不完整或已损坏；"
                                "未解码；原文件未改动。"));
        QCOMPARE(user.fileDialogs, QStringList());
    }

    // An empty box text means the size is accepted and the save dialog must open. An invalid QSize
    // leaves the panel's pixel fields alone.
    void sizeChecks_data()
    {
        QTest::addColumn<int>("sourceDpi");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("dpiOption");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QString>("box");
        // Option 0 relies on the source's resolution, which is unknown here, so centimetres cannot
        // become pixels. The next row differs only in choosing 300 DPI and passes.
        QTest::newRow("centimetres without DPI") << 0 << "formatOption0" << "cmSizeButton" << "conversionDpiOption0"
                                                 << QSize() << "无法按厘米换算|未能读取原图的分辨率（DPI），请选择 150、300 或自定义分辨率。";
        QTest::newRow("centimetres at 300") << 0 << "formatOption0" << "cmSizeButton" << "conversionDpiOption2"
                                            << QSize() << "";
        // 20000 × 10001 is 200,020,000 pixels, just over the limit. The next row's 20000 × 10000
        // is exactly 200,000,000 and passes, so the limit itself is allowed.
        QTest::newRow("one pixel too many") << 0 << "formatOption1" << "customSizeButton" << "conversionDpiOption0"
                                            << QSize(20000, 10001)
                                            << "尺寸过大|换算后的像素数超过 2 亿，请减小厘米尺寸或分辨率。";
        QTest::newRow("exactly 200 million") << 0 << "formatOption1" << "customSizeButton" << "conversionDpiOption0"
                                             << QSize(20000, 10000) << "";
        QTest::newRow("ICO too large") << 0 << "formatOption5" << "customSizeButton" << "conversionDpiOption0"
                                       << QSize(300, 300) << "尺寸超限|ICO 的自定义宽和高均不能超过 256 像素。";
        // The 256 pixel limit is tested against a custom size above; keeping the source's 40×30
        // passes.
        QTest::newRow("ICO kept size") << 0 << "formatOption5" << "defaultSizeButton" << "conversionDpiOption0"
                                       << QSize() << "";
    }

    void sizeChecks()
    {
        QFETCH(int, sourceDpi);
        QFETCH(QString, format);
        QFETCH(QString, mode);
        QFETCH(QString, dpiOption);
        QFETCH(QSize, pixels);
        QFETCH(QString, box);
        ModalUser user;
        Workbench bench;
        bench.showOnCanvas(path("photo.png"), sourceDpi);
        bench.click(qPrintable(format));
        bench.click(qPrintable(mode));
        bench.click(qPrintable(dpiOption));
        if (pixels.isValid()) {
            // The aspect lock is released before the values are set, since a locked ratio would
            // let the second value change the first.
            bench.panel->findChild<QAbstractButton*>("conversionAspectLock")->click();
            bench.panel->findChild<QSpinBox*>("conversionWidth")->setValue(pixels.width());
            bench.panel->findChild<QSpinBox*>("conversionHeight")->setValue(pixels.height());
        }
        // Without a handler the user cancels a save dialog and presses Ok in a box.
        bench.start()->click();
        // No waiting is needed: for a canvas image the box or the dialog has come and gone by the
        // time the click returns, unlike the background read of a gallery file.
        if (box.isEmpty()) {
            QCOMPARE(user.fileDialogs.size(), 1);
            QCOMPARE(user.boxes, QStringList());
        } else {
            QCOMPARE(user.boxes, QStringList { box });
            QCOMPARE(user.fileDialogs, QStringList());
        }
        QVERIFY(!bench.busy());
    }

    // The chosen 300 DPI appears in the title instead of the source's 72, and the untouched custom
    // size is the picture's own 40×30.
    void titleNotesSizeAndDpi()
    {
        ModalUser user;
        Workbench bench;
        bench.showOnCanvas(path("photo.png"), 72);
        bench.click("formatOption1");
        bench.click("customSizeButton");
        bench.click("conversionDpiOption2");
        SaveDialog seen;
        user.then(answerSave(&seen, QString()));
        bench.start()->click();
        QCOMPARE(seen.title, QStringLiteral("另存 JPG（有损、透明填白；仅第一页；40×30 像素；300 DPI）"));
        QCOMPARE(seen.proposed, QStringLiteral("photo_转换.jpg"));
        QCOMPARE(seen.filters, QStringList { "JPG 文件 (*.jpg)" });
    }

    void endToEndFromThePanel()
    {
        ModalUser user;
        Workbench bench;
        bench.showOnCanvas(path("photo.png"), 0);
        bench.click("formatOption3");  // WebP
        SaveDialog seen;
        // The name is typed without an extension, yet the result is expected as poster.webp, so
        // the suffix has to be completed on the way.
        user.then(answerSave(&seen, path("poster")));
        bench.start()->click();
        QCOMPARE(seen.title, QStringLiteral("另存 WebP（仅第一页；图层/位深可能变化）"));
        QVERIFY(bench.busy());
        QTRY_COMPARE_WITH_TIMEOUT(bench.status->size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(bench.status->at(0), QVariantList({ "正在从原文件转换为 WebP，界面仍可操作...", 0 }));
        QCOMPARE(bench.status->at(1), QVariantList({ "转换完成，已另存新文件。", 5000 }));
        QVERIFY(!bench.busy());
        const QImage converted(path("poster.webp"));
        QCOMPARE(converted.size(), QSize(40, 30));
        // An exact comparison, so an encoding that shifted the colour even slightly would fail
        // here.
        QCOMPARE(converted.pixelColor(5, 5), QColor(10, 120, 200));
        QCOMPARE(user.boxes, QStringList());
    }

    void existingTargetIsRefused()
    {
        QFile taken(path("taken.png"));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.write("mine");
        taken.close();
        ModalUser user;
        Workbench bench;
        bench.showOnCanvas(path("photo.png"), 0);
        SaveDialog seen;
        user.then(answerSave(&seen, path("taken.png")));
        bench.start()->click();
        // The dialog itself does not offer to replace the file.
        QCOMPARE(user.boxes, QStringList { QStringLiteral("目标已存在|请选择新的文件名，转换不会覆盖已有文件。") });
        // Reading the content back shows that the file was not truncated or rewritten, which its
        // mere existence would not.
        QVERIFY(taken.open(QIODevice::ReadOnly));
        QCOMPARE(taken.readAll(), QByteArray("mine"));
        // The refusal comes before the conversion starts, so not even the starting message is
        // sent.
        QCOMPARE(bench.status->size(), 0);
        QVERIFY(!bench.busy());
    }

    void converterFailureIsShown()
    {
        // Stands in for ImageMagick until the end of the function, with both scripts exiting with
        // an error code.
        FakeMagick fake(QStringLiteral("exit 1"), QStringLiteral("exit 3"));
        ModalUser user;
        Workbench bench;
        bench.showOnCanvas(path("photo.png"), 0);
        SaveDialog seen;
        user.then(answerSave(&seen, path("failed.png")));
        bench.start()->click();
        QTRY_COMPARE_WITH_TIMEOUT(user.boxes.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(user.boxes.first(), QStringLiteral("转换未完成|转换失败或超过可用资源；原文件未改动。"));
        // The last entry is compared because the starting message comes before it. The status text
        // is the box's text without its title.
        QCOMPARE(bench.status->last(), QVariantList({ "转换失败或超过可用资源；原文件未改动。", 5000 }));
        QVERIFY(!bench.busy());
        QVERIFY(!QFileInfo::exists(path("failed.png")));

        // A target with the wrong suffix is the converter's to refuse.
        user.then(answerSave(&seen, path("wrong.jpg")));
        // The format is still PNG, so the .jpg name does not match. The box's text differs from
        // the failure above, which tells this refusal apart from the fake program's error.
        bench.start()->click();
        QTRY_COMPARE_WITH_TIMEOUT(user.boxes.size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(user.boxes.last(),
                 QStringLiteral("转换未完成|请选择未占用的目标文件，并保持扩展名与所选格式一致；原文件未改动。"));
    }
};

ZORAVI_TEST_MAIN(TestImageConversionController)
#include "tst_image_conversion_controller.moc"
