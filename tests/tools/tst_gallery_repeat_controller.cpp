#include "folders/file_items.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_image_list.h"
#include "gated_analysis.h"
#include "support/repeat_patterns.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tone_files.h"
#include "tools/gallery_repeat_controller.h"
#include "tools/repeat_panel.h"
#include "tools/repeat_service.h"
#include "tools/repeat_workflow.h"

#include <QApplication>
#include <QFile>
#include <QItemSelectionModel>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

const QString selectionProgress = QStringLiteral("正在并发检查所选图片，完成后会标记各图边框");
const QString folderDone = QStringLiteral("当前文件夹全部图片检查完成，结果已标记在各图边框上");
const QString selectionDone = QStringLiteral("所选图片检查完成，结果已标记在各图边框上");

QString folderProgress(int count)
{
    return QStringLiteral("正在检查当前文件夹全部 %1 张图片...").arg(count);
}

// The workflow dock as the controller sees it, around a real repeat panel.
class Workflow : public RepeatWorkflow {
public:
    bool repeatCategoryActive() const override { return active; }
    void showRepeatResult(const QString& text) override
    {
        shown.append(text);
        panel.showResult(text, RepeatCannotJudge);
    }
    void showRepeatVerdict(const QString& text, RepeatStatus status) override
    {
        shown.append(text);
        panel.showResult(text, status);
    }

    bool active = true;
    QStringList shown;
    RepeatPanel panel;
};

// A folder of real images listed in a real file-list dock, a service and the controller.
struct Fixture {
    explicit Fixture(int images, RepeatService::Analyzer analyzer = {})
        : service(analyzer ? new RepeatService(analyzer, nullptr) : new RepeatService(nullptr))
        , controller(service.get(), &dock, &workflow, nullptr)
    {
        const QImage tile = test::seamlessTile(QSize(64, 64));
        for (int index = 0; index < images; ++index) {
            const QString path = dir.filePath(QStringLiteral("img%1.png").arg(index, 2, 10, QChar('0')));
            // Clean tiles, tiles with left-right seams and flat images in turn.
            QImage image;
            if (index % 3 == 0) {
                image = test::tiled(tile, QSize(256, 256));
            } else if (index % 3 == 1) {
                image = test::tiled(test::seamedTile(QSize(64, 64), true, false), QSize(256, 256));
            } else {
                image = QImage(96, 96, QImage::Format_RGB32);
                image.fill(Qt::gray);
            }
            image.save(path);
            paths.append(path);
        }
        test::writeFile(dir.filePath("notes.txt"), "text");
        dock.setFiles(QStringList(paths) << dir.filePath("notes.txt"));
    }

    void select(const QStringList& selection)
    {
        QItemSelectionModel* model = dock.imageList()->selectionModel();
        model->clearSelection();
        for (const QString& path : selection)
            model->select(dock.imageList()->model()->index(int(paths.indexOf(path)), 0), QItemSelectionModel::Select);
    }
    QVariant mark(int index) const { return dock.imageList()->item(index)->data(RepeatStateRole); }
    int pendingCount() const
    {
        return int(std::count_if(paths.cbegin(), paths.cend(), [this](const QString& p) { return dock.isRepeatPending(p); }));
    }

    QTemporaryDir dir;
    QStringList paths;
    FolderBrowser dock;
    Workflow workflow;
    std::unique_ptr<RepeatService> service;
    GalleryRepeatController controller;
};

}  // namespace

class TestGalleryRepeatController : public QObject {
    Q_OBJECT

private slots:
    void folderWithoutImages()
    {
        test::GatedAnalysis gate;
        Fixture f(0, gate.analyzer());
        f.workflow.active = false;  // this one text does not depend on the category
        f.controller.checkAll();
        QCOMPARE(f.workflow.shown, QStringList("当前文件夹没有可检查的图片"));
        QTest::qWait(30);
        QVERIFY(gate.started().isEmpty());
    }

    void wholeFolderWithRealAnalysis()
    {
        Fixture f(12);
        f.dock.setRepeatState(f.paths.at(0), RepeatOneDirection);  // an old verdict, checked again
        f.dock.setRepeatState(f.paths.at(1), RepeatNormal);
        f.controller.checkAll();
        QCOMPARE(f.workflow.shown, QStringList(folderProgress(12)));
        QCOMPARE(f.pendingCount(), 12);
        QVERIFY(!f.mark(0).isValid() && !f.mark(1).isValid());

        QTRY_COMPARE_WITH_TIMEOUT(f.pendingCount(), 0, zoravi::test::HangGuardMs);
        QCOMPARE(f.workflow.shown, QStringList({ folderProgress(12), folderDone }));
        QCOMPARE(f.workflow.panel.findChild<QLabel*>("repeatCheckStatus")->text(), folderDone);
        for (int index = 0; index < 12; ++index) {
            // Clean tiles are normal, seamed ones one-way broken; flat images repeat nowhere inside themselves, and
            // their edges, which continue each other, make them normal too.
            const QVariant expected = index % 3 == 1 ? QVariant(int(RepeatOneDirection)) : QVariant(int(RepeatNormal));
            QCOMPARE(f.mark(index), expected);
        }
    }

    // A single repeat unit, a 16-bit CMYK TIFF and a layered document are judged; what cannot be judged (a file
    // cut short, a picture too small) carries no mark, and the completion text says which files those are.
    void wholeFolderNamesWhatItCouldNotJudge()
    {
        Fixture f(0);
        const QString unit = f.dir.filePath("单元.png");
        QVERIFY(test::seamlessUnit(QSize(750, 500)).save(unit));
        const QString cut = f.dir.filePath("截断.jpg");
        QCOMPARE(test::writeToneFile(cut, test::ToneFile::Jpeg), QString());
        QVERIFY(test::cutShort(cut));
        const QString deep = f.dir.filePath("deep.tif");
        QCOMPARE(test::writeToneFile(deep, test::ToneFile::TiffCmyk16Bit128Rows), QString());
        const QString document = f.dir.filePath("layers.psd");
        QCOMPARE(test::writeToneFile(document, test::ToneFile::PsdRle16Bit), QString());
        const QString tiny = f.dir.filePath("tiny.png");
        QVERIFY(test::seamlessTile(QSize(20, 20)).save(tiny));
        f.paths = { unit, cut, deep, document, tiny };
        f.dock.setFiles(f.paths);

        f.controller.checkAll();
        QTRY_COMPARE_WITH_TIMEOUT(f.pendingCount(), 0, zoravi::test::HangGuardMs);
        QCOMPARE(f.workflow.shown.last(),
                 folderDone + QStringLiteral("；其中 2 张无法判断，未标记：截断.jpg、tiny.png"));
        QCOMPARE(f.mark(0), QVariant(int(RepeatNormal)));
        QVERIFY(!f.mark(1).isValid());
        QVERIFY(f.mark(2).isValid());
        QVERIFY(f.mark(3).isValid());
        QVERIFY(!f.mark(4).isValid());
        QCOMPARE(f.workflow.panel.findChild<QLabel*>("repeatCheckStatus")->property("checkState").toString(),
                 QStringLiteral("neutral"));

        // More than three: the first three in the gallery's order, then "等".
        f.dock.setRepeatState(unit, RepeatCannotJudge);
        QVERIFY(QFile::resize(unit, 100));
        QVERIFY(QFile::resize(deep, 100));
        f.controller.checkAll();
        QTRY_COMPARE_WITH_TIMEOUT(f.pendingCount(), 0, zoravi::test::HangGuardMs);
        QCOMPARE(f.workflow.shown.last(),
                 folderDone + QStringLiteral("；其中 4 张无法判断，未标记：单元.png、截断.jpg、deep.tif 等"));
    }

    // On the canvas, a file the analysis cannot read gets no verdict's colour and no mark, however clean its
    // preview looked.
    void unreadableCanvasFileIsNotJudged()
    {
        test::GatedAnalysis gate;
        Fixture f(2, gate.analyzer());
        gate.results.insert(f.paths.at(0), QJsonObject { { "error", "decode" } });
        gate.release(f.paths.at(0));
        QImage clean(64, 64, QImage::Format_RGB32);
        clean.fill(Qt::darkCyan);
        f.service->check(f.paths.at(0), clean);
        QTRY_COMPARE(f.workflow.shown, QStringList(QStringLiteral("无法判断：源文件无法再次解码")));
        QCOMPARE(f.workflow.panel.findChild<QLabel*>("repeatCheckStatus")->property("checkState").toString(),
                 QStringLiteral("neutral"));
        QVERIFY(!f.mark(0).isValid());

        // A readable one is shown in its verdict's colour.
        gate.release(f.paths.at(1));
        f.service->check(f.paths.at(1), clean);
        QTRY_COMPARE(f.workflow.shown.size(), 2);
        QCOMPARE(f.workflow.panel.findChild<QLabel*>("repeatCheckStatus")->property("checkState").toString(),
                 QStringLiteral("normal"));
    }

    void folderCheckOverARunningSelectionCheck()
    {
        test::GatedAnalysis gate;
        Fixture f(12, gate.analyzer());
        f.select(f.paths.mid(0, 3));
        f.controller.checkFiles(f.dock.selectedImageFiles(), selectionProgress, false);
        QTRY_COMPARE(gate.started().size(), 2);
        f.controller.checkAll();
        // The count is the folder's; only the other nine are newly queued.
        QCOMPARE(f.workflow.shown, QStringList({ selectionProgress, folderProgress(12) }));
        QCOMPARE(f.pendingCount(), 12);
        for (int released = 0; released < 11; ++released)
            gate.release(f.paths.at(released));
        QTRY_COMPARE(f.pendingCount(), 1);
        QCOMPARE(f.workflow.shown.size(), 2);  // three selected and files pending: no text yet
        gate.release(f.paths.at(11));
        QTRY_COMPARE(f.workflow.shown.size(), 3);
        QCOMPARE(f.workflow.shown.last(), folderDone);
        QTest::qWait(30);
        QCOMPARE(gate.started().size(), 12);
        QCOMPARE(f.workflow.shown.size(), 3);
    }

    void selectionChecks()
    {
        test::GatedAnalysis gate;
        const QString oneWay = QStringLiteral("仅左右方向检测到回位，其他方向未确认（请人工核对）");
        Fixture f(6, gate.analyzer());
        gate.results.insert(f.paths.at(4), test::fullShape(oneWay, true, false));
        gate.releaseAll(f.paths);

        // One selected image: its verdict replaces the progress text.
        f.select({ f.paths.at(4) });
        f.controller.checkFiles(f.dock.selectedImageFiles(), QStringLiteral("正在检查所选图片回位..."), false);
        QTRY_COMPARE(f.workflow.shown.size(), 2);
        QCOMPARE(f.workflow.shown.last(), oneWay);
        QCOMPARE(f.mark(4), QVariant(int(RepeatOneDirection)));

        // Already checked: nothing at all.
        f.controller.checkFiles(f.dock.selectedImageFiles(), QStringLiteral("正在检查所选图片回位..."), false);
        QTest::qWait(30);
        QCOMPARE(f.workflow.shown.size(), 2);
        QCOMPARE(gate.started().size(), 1);

        // Three selected, one of them checked before: two are queued; the completion text comes once.
        f.select({ f.paths.at(0), f.paths.at(4), f.paths.at(5) });
        f.controller.checkFiles(f.dock.selectedImageFiles(), selectionProgress, false);
        QCOMPARE(f.workflow.shown.last(), selectionProgress);
        QTRY_COMPARE(f.workflow.shown.size(), 4);
        QCOMPARE(f.workflow.shown.last(), selectionDone);
        QCOMPARE(gate.started().size(), 3);
        QTest::qWait(30);
        QCOMPARE(f.workflow.shown.size(), 4);
    }

    void otherCategory()
    {
        test::GatedAnalysis gate;
        Fixture f(3, gate.analyzer());
        f.workflow.active = false;
        f.controller.checkFiles(f.paths, selectionProgress, false);
        f.controller.checkAll();
        QTest::qWait(30);
        QVERIFY(f.workflow.shown.isEmpty());
        QCOMPARE(f.pendingCount(), 0);
        QVERIFY(gate.started().isEmpty());

        // The canvas image's check still marks its tile, but shows nothing while another category is current.
        gate.release(f.paths.at(0));
        f.service->check(f.paths.at(0), QImage());
        QTRY_VERIFY(f.mark(0).isValid());
        QVERIFY(f.workflow.shown.isEmpty());

        f.workflow.active = true;
        gate.release(f.paths.at(1));
        f.service->check(f.paths.at(1), QImage());
        QTRY_COMPARE(f.workflow.shown, QStringList(QStringLiteral("上下左右回位正常，未发现有明显接缝。")));
    }

    void cancelEndsTheBatchSilently()
    {
        test::GatedAnalysis gate;
        Fixture f(6, gate.analyzer());
        f.controller.checkAll();
        QTRY_COMPARE(gate.started().size(), 2);
        gate.release(gate.started().first());  // its result comes after the cancel and is dropped
        f.service->cancel();
        QCOMPARE(f.pendingCount(), 0);
        gate.releaseAll(f.paths);
        QTest::qWait(50);
        QCOMPARE(f.workflow.shown, QStringList(folderProgress(6)));

        // A smaller batch after the cancel completes: the old one left nothing pending behind.
        f.select(f.paths.mid(0, 2));
        f.controller.checkFiles(f.dock.selectedImageFiles(), selectionProgress, false);
        QTRY_COMPARE(f.workflow.shown.size(), 3);
        QCOMPARE(f.workflow.shown.last(), selectionDone);
    }

    // Files whose analyses were cancelled while still running are checked again, not taken as already under way.
    void recheckOfFilesStillRunningWhenCancelled()
    {
        test::GatedAnalysis gate;
        Fixture f(4, gate.analyzer());
        f.controller.checkAll();
        QTRY_COMPARE(gate.started().size(), 2);
        const QStringList running = gate.started();
        f.service->cancel();
        f.select(running);
        f.controller.checkFiles(f.dock.selectedImageFiles(), selectionProgress, false);
        gate.releaseAll(f.paths);
        QTRY_COMPARE(f.workflow.shown.size(), 3);
        QCOMPARE(f.workflow.shown.last(), selectionDone);
        QCOMPARE(gate.started().size(), 4);
    }
};

ZORAVI_TEST_MAIN(TestGalleryRepeatController)
#include "tst_gallery_repeat_controller.moc"
