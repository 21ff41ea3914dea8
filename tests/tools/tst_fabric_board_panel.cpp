/*
 * Drives a FabricBoardPanel through its child widgets and checks the labels, enabled states and
 * result files that come of it. Sources go in by setSources(), a run starts by the generate button
 * or start(), and the tests read the panel back through the status and summary labels, the output
 * field and the Cancel button. Cancel being visible is what counts as running, so a test that
 * waits for a run waits for that button to go. Checks made straight after the start see the
 * running state, and those after QTRY_VERIFY, which turns the event loop, see the finished one.
 */
#include "case_folders.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace zoravi;
using test::entriesOf;

class TestFabricBoardPanel : public QObject {
    Q_OBJECT

private:
    test::CaseFolders m_dir;

    // Tests that compare a folder's whole contents depend on getting one here that no other test
    // has written into.
    QString newFolder() { return m_dir.next(); }

    // An RGB TIFF source at the given resolution.
    QString source(const QString& folder, const QString& name, int size = 16, double dpi = 72)
    {
        test::TiffFixture fixture;
        fixture.width = fixture.height = size;
        // Unit 2 is the inch in TIFF, so the dpi argument goes in without conversion.
        fixture.resolutionUnit = 2;
        fixture.xResolution = fixture.yResolution = dpi;
        const QString path = QDir(folder).filePath(name);
        // writeTiff() answers with an error text, so empty means success. A failed write comes out
        // as a null path and does not stop the test here.
        return test::writeTiff(path, fixture).isEmpty() ? path : QString();
    }

    template <typename T>
    static T* child(FabricBoardPanel& panel, const char* name)
    {
        T* widget = panel.findChild<T*>(QLatin1String(name));
        // Ends the whole test program with the missing name, so callers can use the pointer
        // unchecked. A widget that has the name but another type counts as missing too.
        if (!widget)
            qFatal("no %s", name);
        return widget;
    }

    static QString status(FabricBoardPanel& panel) { return child<QLabel>(panel, "fabricBoardStatus")->text(); }
    static QString summary(FabricBoardPanel& panel) { return child<QLabel>(panel, "fabricBoardSource")->text(); }
    static QLineEdit* output(FabricBoardPanel& panel)
    {
        return child<QLineEdit>(panel, "fabricBoardOutputDirectory");
    }
    static bool running(FabricBoardPanel& panel)
    {
        // The panel is never shown in these tests, so isVisible() would be false for any child.
        // isVisibleTo() tells whether the button would appear if the panel did.
        return child<QPushButton>(panel, "fabricBoardCancelButton")->isVisibleTo(&panel);
    }

    // Small sizes so that a run takes milliseconds.
    static void useSmallBoard(FabricBoardPanel& panel)
    {
        // These sizes return in the names of result files, as in
        // first-5.00x4.00cm-2.00x2.00cm-米样.tif, so a change here changes the names expected below.
        child<QDoubleSpinBox>(panel, "fabricBoardWidthCm")->setValue(5);
        child<QDoubleSpinBox>(panel, "fabricBoardHeightCm")->setValue(4);
        child<QDoubleSpinBox>(panel, "fabricBoardPrintWidthCm")->setValue(2);
        child<QDoubleSpinBox>(panel, "fabricBoardPrintHeightCm")->setValue(2);
    }

private slots:
    void startsIdle()
    {
        FabricBoardPanel panel;
        QCOMPARE(panel.objectName(), QStringLiteral("fabricBoardPanel"));
        const struct {
            const char* name;
            double minimum, maximum, step, value;
        } fields[] = {
            { "fabricBoardWidthCm", 1, 300, 1, 60 },         { "fabricBoardHeightCm", 1, 300, 1, 40 },
            { "fabricBoardPrintWidthCm", 0.1, 300, 1, 28 }, { "fabricBoardPrintHeightCm", 0.1, 300, 1, 28 },
            { "fabricBoardGapCm", 0, 20, 0.1, 0 },
        };
        for (const auto& f : fields) {
            auto* field = child<QDoubleSpinBox>(panel, f.name);
            QCOMPARE(field->minimum(), f.minimum);
            QCOMPARE(field->maximum(), f.maximum);
            QCOMPARE(field->singleStep(), f.step);
            QCOMPARE(field->value(), f.value);
            QCOMPARE(field->decimals(), 1);
            QCOMPARE(field->buttonSymbols(), QAbstractSpinBox::NoButtons);
            QVERIFY(!field->toolTip().isEmpty());
        }
        QVERIFY(child<QCheckBox>(panel, "fabricBoardStampFileName")->isChecked());
        QCOMPARE(output(panel)->placeholderText(), QStringLiteral("默认保存到来源文件夹"));
        QVERIFY(output(panel)->text().isEmpty());
        QVERIFY(!child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());
        QVERIFY(!running(panel));
        // isHidden() is true only for a widget that was itself hidden; an unshown parent does not
        // make it true. It therefore means something even though the panel is not on screen.
        QVERIFY(child<QProgressBar>(panel, "fabricBoardProgress")->isHidden());
        QCOMPARE(status(panel), QStringLiteral("当前选择：0 个文件"));
        QVERIFY(child<QLabel>(panel, "fabricBoardSource")->isHidden());
        QCOMPARE(summary(panel), QStringLiteral("请打开 TIF、TIFF、PNG、JPG 图片或文件夹，其他格式自动跳过。"));

        // Without sources, start() only changes the status text and no run begins.
        panel.start();
        QCOMPARE(status(panel), QStringLiteral("请先选择要处理的 TIF、TIFF、PNG、JPG 图片。"));
        QVERIFY(!running(panel));
    }

    void summarisesSources()
    {
        FabricBoardPanel panel;
        const QString folder = newFolder();
        const QString tif = QDir(folder).filePath("a.tif");
        // None of these files is written to disk, so the counts must come from the names alone:
        // .tif and .png are taken, .bmp and .docx are skipped. The spaces around the label passed
        // next are expected to be trimmed.
        const QStringList paths = { tif, QDir(folder).filePath("b.png"), QDir(folder).filePath("c.bmp"),
                                    QDir(folder).filePath("d.docx") };
        panel.setSources(paths, QStringLiteral("  /素材/花样  "));
        QCOMPARE(summary(panel), QStringLiteral("/素材/花样\n2 个文件可用于打板（TIF/TIFF/PNG/JPG），已跳过 2 个其他格式文件"));
        QCOMPARE(status(panel), QStringLiteral("当前选择：2 个文件"));
        QCOMPARE(output(panel)->text(), QDir(folder).filePath("米样打板结果"));
        QVERIFY(child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());

        // The same file twice counts once and is not skipped; a folder counts as skipped.
        panel.setSources({ tif, tif, folder }, QString());
        QCOMPARE(summary(panel), QStringLiteral("当前没有展示图片或文件夹。\n1 个文件可用于打板（TIF/TIFF/PNG/JPG），已跳过 1 个其他格式文件"));
        QCOMPARE(status(panel), QStringLiteral("当前选择：1 个文件"));

        // A label without sources is not enough: the default output folder is cleared and the
        // button goes back to disabled.
        panel.setSources({}, QStringLiteral("x"));
        QVERIFY(output(panel)->text().isEmpty());
        QVERIFY(!child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());
    }

    void keepsTheOutputFolderTheUserChose()
    {
        FabricBoardPanel panel;
        const QString folder = newFolder();
        QLineEdit* field = output(panel);
        panel.setSources({ QDir(folder).filePath("a.tif") }, {});
        field->selectAll();
        // Key presses send textEdited as a user's typing does, which setText() would not.
        // Selecting the text first makes the keys replace the default path.
        QTest::keyClicks(field, "/my/boards");
        panel.setSources({ m_dir.filePath("elsewhere/b.tif") }, {});
        QCOMPARE(field->text(), QStringLiteral("/my/boards"));

        // Blank text gives the choice back: the next sources bring the default again.
        field->selectAll();
        QTest::keyClicks(field, " ");
        panel.setSources({ m_dir.filePath("elsewhere/b.tif") }, {});
        QCOMPARE(field->text(), m_dir.filePath("elsewhere/米样打板结果"));
    }

    void choosesOutputFolderInDialog()
    {
        FabricBoardPanel panel;
        const QString chosen = newFolder();
        panel.setSources({ m_dir.filePath("a.tif") }, {});
        bool seen = false;
        // click() does not return until the dialog is closed, so the code that answers the dialog
        // is queued beforehand and runs inside the dialog's own event loop. When no Qt dialog is
        // found, seen stays false and the test is skipped.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = true;
            QCOMPARE(dialog->windowTitle(), QStringLiteral("选择输出文件夹"));
            dialog->setDirectory(chosen);
            dialog->selectFile(chosen);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        child<QPushButton>(panel, "fabricBoardBrowseOutput")->click();
        if (!seen)
            QSKIP("the platform opened a native folder dialog");
        QCOMPARE(QDir(output(panel)->text()).absolutePath(), QDir(chosen).absolutePath());
        // A folder picked in the dialog has to survive new sources just as a typed one does.
        panel.setSources({ m_dir.filePath("b.tif") }, {});
        QCOMPARE(QDir(output(panel)->text()).absolutePath(), QDir(chosen).absolutePath());
    }

    void runsSingleAndCombinedMode()
    {
        FabricBoardPanel panel;
        useSmallBoard(panel);
        child<QCheckBox>(panel, "fabricBoardStampFileName")->setChecked(false);
        const QString folder = newFolder();
        const QString first = source(folder, "first.tif");
        panel.setSources({ first }, {});
        child<QPushButton>(panel, "fabricBoardGenerateButton")->click();
        QVERIFY(running(panel));
        QVERIFY(!child<QDoubleSpinBox>(panel, "fabricBoardGapCm")->isEnabled());
        QVERIFY(!output(panel)->isEnabled());
        QVERIFY(!child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());
        QTRY_VERIFY(!running(panel));
        QCOMPARE(status(panel), QStringLiteral("米样打板完成，共生成 1 张 TIFF。"));
        // The bar is hidden after the run but keeps its last value, which is how completion can
        // still be read.
        QCOMPARE(child<QProgressBar>(panel, "fabricBoardProgress")->value(), 100);
        QVERIFY(child<QProgressBar>(panel, "fabricBoardProgress")->isHidden());
        QVERIFY(output(panel)->isEnabled());
        const QString results = QDir(folder).filePath("米样打板结果");
        QCOMPARE(entriesOf(results), QStringList{ "first-5.00x4.00cm-2.00x2.00cm-米样.tif" });

        // Two sources make one combined board, numbered and not named after a source. The first
        // run's file is still in the folder, so the check is for containment, not for an exact
        // list.
        panel.setSources({ first, source(folder, "second.tif") }, {});
        panel.start();
        QTRY_VERIFY(!running(panel));
        QCOMPARE(status(panel), QStringLiteral("米样打板完成，共生成 1 张 TIFF。"));
        QVERIFY(entriesOf(results).contains("米样打板-001.tif"));
    }

    void writesBesideTheSourceWithoutOutputFolder()
    {
        FabricBoardPanel panel;
        useSmallBoard(panel);
        const QString folder = newFolder();
        panel.setSources({ source(folder, "a.tif") }, {});
        // An emptied field means writing next to the source, so the board and a.tif are expected
        // side by side, and the field must stay empty after the run.
        output(panel)->selectAll();
        QTest::keyClick(output(panel), Qt::Key_Delete);
        QVERIFY(output(panel)->text().isEmpty());
        panel.start();
        QTRY_VERIFY(!running(panel));
        QCOMPARE(status(panel), QStringLiteral("米样打板完成，共生成 1 张 TIFF。"));
        QVERIFY(output(panel)->text().isEmpty());
        QCOMPARE(entriesOf(folder), QStringList({ "a-5.00x4.00cm-2.00x2.00cm-米样.tif", "a.tif" }));
    }

    void cancelsARun()
    {
        FabricBoardPanel panel;
        const QString folder = newFolder();
        // A 60 x 40 cm board at 300 dpi: long enough to be stopped on the way.
        const QString big = source(folder, "big.tif", 64, 300);
        panel.setSources({ big }, {});
        panel.start();
        QVERIFY(running(panel));
        // Start clicks while running are ignored; new sources leave the status alone.
        panel.start();
        const QString during = status(panel);
        panel.setSources({ big, source(folder, "other.tif") }, {});
        QCOMPARE(status(panel), during);
        QVERIFY(!child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());

        child<QPushButton>(panel, "fabricBoardCancelButton")->click();
        // Cancelling is only a request at first. This text must show before the event loop turns
        // again, and the final one, starting with 已取消, replaces it once the run has stopped.
        QCOMPARE(status(panel), QStringLiteral("正在取消，等待当前 TIFF 行写入结束..."));
        QTRY_VERIFY(!running(panel));
        QVERIFY2(status(panel).startsWith(QStringLiteral("已取消")), qPrintable(status(panel)));
        QVERIFY(child<QProgressBar>(panel, "fabricBoardProgress")->value() < 100);
        QVERIFY(child<QPushButton>(panel, "fabricBoardGenerateButton")->isEnabled());
        QVERIFY(entriesOf(QDir(folder).filePath("米样打板结果")).isEmpty());
    }

    void closingWaitsForTheRun()
    {
        const QString folder = newFolder();
        {
            // Leaving this inner scope destroys the panel while its run is still going.
            FabricBoardPanel panel;
            panel.setSources({ source(folder, "big.tif", 64, 300) }, {});
            panel.start();
            QVERIFY(running(panel));
        }
        // The destructor waited: the run's temporary folder is already gone.
        const QString results = QDir(folder).filePath("米样打板结果");
        QVERIFY(entriesOf(results).isEmpty());
        // And it raised the flag: the run never delivers a board.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();  // queued progress calls for the gone panel are dropped
        QVERIFY(entriesOf(results).isEmpty());
    }
};

// A Q_OBJECT class declared in a .cpp file needs moc's output included after it, as done below.
ZORAVI_TEST_MAIN(TestFabricBoardPanel)
#include "tst_fabric_board_panel.moc"
