/*
 * Runs the whole recolouring dialog: loading, previewing, picking, exporting, cancelling and
 * closing. A changed setting starts a short timer, the timer starts a job in the session, and the
 * result returns to the comparison and the status line. Since this goes through the event loop,
 * most tests first wait for a quiet dialog and only then attach spies, so that they count their
 * own steps alone. Modal dialogs are answered by handlers queued before the click that opens them.
 */
#include "recolor/comparison.h"
#include "recolor/controls.h"
#include "recolor/dialog.h"
#include "recolor/sample_pattern.h"
#include "recolor/session.h"
#include "status_texts.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QColorSpace>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace zoravi;
using namespace zoravi::recolor;

namespace {

// Searches all levels below the parent and gives null when name or type does not match.
template <typename T = QWidget>
T* child(QWidget* parent, const char* name)
{
    return parent->findChild<T*>(QLatin1String(name));
}

// Collects the first argument of each recorded signal, in the order of emission, so that a run of
// statuses can be compared as one list.
QStringList texts(const QSignalSpy& spy)
{
    QStringList all;
    for (const QList<QVariant>& signal : spy)
        all.append(signal.at(0).toString());
    return all;
}

// Waits until no preview or export runs and none is due.
bool settled(Dialog* dialog)
{
    // A preview is still due while the dialog's debounce timer (its one timer) runs; on a loaded machine it may fire
    // well after the session first went idle.
    const auto idle = [dialog] {
        // A running job settles the question at once; the timer matters only between jobs.
        if (dialog->session()->isBusy())
            return false;
        // Only the dialog's direct children are asked, so that a timer inside some nested widget
        // cannot keep the dialog from counting as idle.
        const QList<QTimer*> timers = dialog->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        return std::none_of(timers.begin(), timers.end(), [](const QTimer* timer) { return timer->isActive(); });
    };
    // The limit turns a job that never ends into a false result, which the caller's check reports,
    // instead of a test that hangs.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < zoravi::test::HangGuardMs) {
        // qWait keeps the event loop turning, and the timer and the jobs' results need that; a
        // plain sleep would hold them back.
        QTest::qWait(5);
        if (idle()) {
            QTest::qWait(50);  // anything queued by the last step starts
            // The second look is what makes the answer reliable: if a job or timer started during
            // the pause, the loop goes on waiting.
            if (idle())
                return true;
        }
    }
    return false;
}

// Green background, a red block and a fully transparent block.
QImage pickingImage()
{
    // The red block covers x 10 to 29 and the transparent one x 60 to 79, both at y 20 to 39.
    // Green fills the other 7,200 of 8,000 pixels and the whole border, which makes it the plain
    // background.
    QImage image(100, 80, QImage::Format_ARGB32);
    image.fill(qRgb(10, 200, 10));
    for (int y = 20; y < 40; ++y) {
        for (int x = 10; x < 30; ++x) {
            image.setPixel(x, y, qRgb(200, 10, 10));
            image.setPixel(x + 50, y, qRgba(0, 0, 0, 0));
        }
    }
    return image;
}

// Where a pixel of the working image is shown in the comparison's left half.
QPoint shownAt(Comparison* view, QSize imageSize, QPointF pixel)
{
    // The added half aims at the middle of the pixel instead of its corner, where rounding could
    // fall on a neighbour. In an image 100 wide, pixel 20 lies at 20.5 / 100 of the shown width.
    const QRectF rect = view->imageRect(0);
    return QPointF(rect.left() + (pixel.x() + 0.5) * rect.width() / imageSize.width(),
                   rect.top() + (pixel.y() + 0.5) * rect.height() / imageSize.height())
        .toPoint();
}

}  // namespace

class DialogTest : public QObject {
    Q_OBJECT

private:
    test::ThemeSettingsScope m_theme { ui_theme::Light };
    // The functions share this folder, so each must use file names of its own; an export refuses a
    // name that is taken. The folder is deleted together with the test object.
    QTemporaryDir folder;

    // A shown dialog whose sample has been loaded and previewed.
    std::unique_ptr<Dialog> readyDialog()
    {
        // The caller owns the dialog through the pointer. The dialog also deletes itself when
        // closed, so a test that holds it this way must not close it, or it would be deleted
        // twice.
        auto dialog = std::make_unique<Dialog>();
        dialog->show();
        // QVERIFY leaves by a return without a value and cannot be used here. Null passes the
        // timeout on, and each caller checks for it.
        if (!settled(dialog.get()))
            return nullptr;
        return dialog;
    }

private slots:
    void construction()
    {
        // The dialog is neither shown nor given a turn of the event loop, so this is the state
        // before the sample loads: a status that says it is being prepared, no working image and
        // no export.
        Dialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("recolorDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("换底色 · Zoravi（边缘优化版 v2）"));
        QVERIFY(dialog.testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(dialog.windowFlags() & Qt::Window);
        QCOMPARE(dialog.minimumSize(), QSize(900, 560));
        QCOMPARE(dialog.size(), QSize(1220, 800));
        QCOMPARE(child<QLabel>(&dialog, "recolorStatus")->text(), QStringLiteral("准备示例花型..."));
        QCOMPARE(child<QPushButton>(&dialog, "recolorOpen")->text(), QStringLiteral("打开花型图片"));
        QCOMPARE(child<QPushButton>(&dialog, "recolorSample")->text(), QStringLiteral("载入示例花型"));
        QCOMPARE(child<QPushButton>(&dialog, "recolorExport")->text(), QStringLiteral("导出原尺寸 PNG"));
        QVERIFY(!child<QPushButton>(&dialog, "recolorExport")->isEnabled());
        // isHidden is asked because isVisible would be false for every child of a dialog that has
        // not been shown.
        QVERIFY(child<QPushButton>(&dialog, "recolorCancel")->isHidden());
        QVERIFY(dialog.findChild<QProgressBar*>()->isHidden());
        QVERIFY(dialog.session()->workingImage().isNull());
        // The theme's role rules follow the dialog's own sheet.
        QVERIFY(dialog.styleSheet().startsWith(dialogStyleSheet(ui_theme::palette())));
    }

    // The sample loads on the first turn of the event loop and its preview follows through the timer.
    void opensWithTheSample()
    {
        // The spy goes in between construction and the first turn of the event loop. This is why
        // readyDialog is not used: it would return after the statuses had passed.
        auto dialog = std::make_unique<Dialog>();
        QSignalSpy statuses(dialog->session(), &Session::statusChanged);
        dialog->show();
        QVERIFY(settled(dialog.get()));
        // Loading the sample first reports a cancellation, then the preview announces itself, and
        // the third and last status carries its result.
        QCOMPARE(texts(statuses).mid(0, 2), QStringList({ "已取消。", test::previewingText }));
        QCOMPARE(statuses.count(), 3);
        QVERIFY(texts(statuses).last().startsWith(QStringLiteral("原像素处理范围 ")));
        QCOMPARE(child<QLabel>(dialog.get(), "recolorStatus")->text(), texts(statuses).last());
        QCOMPARE(dialog->session()->workingImage(), samplePattern());
        QCOMPARE(child<QLabel>(dialog.get(), "recolorSourceInfo")->text(),
                 QStringLiteral("示例 · 蔓生花枝　960 × 720 像素　|　已准备 sRGB 工作图"));
        QCOMPARE(dialog->findChild<Controls*>()->settings().sourceColor, QColor(250, 244, 232));
        auto* comparison = dialog->findChild<Comparison*>();
        QCOMPARE(comparison->leftImage().size(), QSize(960, 720));
        // The default target differs from the sample's background, so a preview that really ran
        // cannot equal the source.
        QVERIFY(comparison->rightImage() != comparison->leftImage());
        QVERIFY(child<QPushButton>(dialog.get(), "recolorExport")->isEnabled());
        QVERIFY(child<QPushButton>(dialog.get(), "recolorCancel")->isHidden());
    }

    void settingChangesAreDebounced()
    {
        auto dialog = readyDialog();
        QVERIFY(dialog);
        QSignalSpy statuses(dialog->session(), &Session::statusChanged);
        QSignalSpy previews(dialog->session(), &Session::previewReady);
        auto* tolerance = child<QSpinBox>(dialog.get(), "recolorToleranceValue");
        // Ten values from 40 to 49, each different from the one before and from the default of 38,
        // so each step is a real change.
        for (int value = 40; value < 50; ++value) {
            tolerance->setValue(value);
            QCoreApplication::processEvents();
        }
        // Events were handled after every step, so a preview started directly by a change would
        // show as busy here.
        QVERIFY(!dialog->session()->isBusy());
        QVERIFY(settled(dialog.get()));
        // The ten changes end in one preview, counted both by its announcement and by its result.
        QCOMPARE(texts(statuses).count(test::previewingText), 1);
        QCOMPARE(previews.count(), 1);
    }

    void openingAFileProposesItsBackground()
    {
        auto dialog = readyDialog();
        QVERIFY(dialog);
        const QString file = folder.filePath("picking.png");
        QVERIFY(pickingImage().save(file));
        test::ModalUser user;
        auto* open = child<QPushButton>(dialog.get(), "recolorOpen");

        // Cancelled: nothing changes.
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(user.fileDialogs, QStringList("打开换底色素材"));
        QVERIFY(!dialog->session()->isBusy());
        QCOMPARE(dialog->session()->name(), QStringLiteral("示例 · 蔓生花枝"));

        // The handler is used up by the next file dialog, which is why the click before it, with
        // none queued, was cancelled.
        user.then([&](QWidget* modal) { test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), file); });
        QTest::mouseClick(open, Qt::LeftButton);
        // The click returns while the file is still being loaded, so the session must already
        // count as busy.
        QVERIFY(dialog->session()->isBusy());
        QVERIFY(settled(dialog.get()));
        QCOMPARE(dialog->session()->name(), QStringLiteral("picking.png"));
        QCOMPARE(child<QLabel>(dialog.get(), "recolorSourceInfo")->text(),
                 QStringLiteral("picking.png　100 × 80 像素　|　未识别色彩配置，按 sRGB 处理"));
        auto* controls = dialog->findChild<Controls*>();
        // The proposed colour replaces the one in the controls, and the button's text follows it.
        QCOMPARE(controls->settings().sourceColor, QColor(10, 200, 10));
        QCOMPARE(child<QPushButton>(dialog.get(), "recolorSourceColor")->text(), QStringLiteral("#0AC80A"));

        // A click on the red block picks red and previews again; one on the transparent block changes nothing.
        auto* comparison = dialog->findChild<Comparison*>();
        // Attached after the file's own preview has finished, so the one counted below belongs to
        // the click on red.
        QSignalSpy previews(dialog->session(), &Session::previewReady);
        QTest::mouseClick(comparison, Qt::LeftButton, {}, shownAt(comparison, QSize(100, 80), QPointF(20, 30)));
        QCOMPARE(controls->settings().sourceColor, QColor(200, 10, 10));
        QVERIFY(settled(dialog.get()));
        QCOMPARE(previews.count(), 1);
        QTest::mouseClick(comparison, Qt::LeftButton, {}, shownAt(comparison, QSize(100, 80), QPointF(70, 30)));
        // The colour must still be the red picked before; reading the clear pixel as black would
        // show here.
        QCOMPARE(controls->settings().sourceColor, QColor(200, 10, 10));
    }

    // An export locks the controls until it ends; a name typed without a suffix gets ".png".
    void exportLocksTheDialog()
    {
        auto dialog = readyDialog();
        QVERIFY(dialog);
        test::ModalUser user;
        QString proposed;
        // The proposed name is read before the handler types over it, since it is gone once the
        // dialog closes.
        user.then([&](QWidget* modal) {
            auto* fileDialog = qobject_cast<QFileDialog*>(modal);
            proposed = test::ModalUser::typedName(fileDialog);
            test::ModalUser::typeAndAccept(fileDialog, folder.filePath("result"));
        });
        auto* exportButton = child<QPushButton>(dialog.get(), "recolorExport");
        auto* controls = dialog->findChild<Controls*>();
        QTest::mouseClick(exportButton, Qt::LeftButton);
        QCOMPARE(user.fileDialogs, QStringList("另存原尺寸 8 位 sRGB PNG（保留 DPI）"));
        QCOMPARE(proposed, QStringLiteral("示例 · 蔓生花枝_换底色.png"));
        // The locked state is checked straight after the click, with no wait in between, because
        // the export may end and unlock everything as soon as the event loop is given time.
        QVERIFY(dialog->session()->isBusy());
        QVERIFY(!controls->isEnabled());
        QVERIFY(!child<QPushButton>(dialog.get(), "recolorOpen")->isEnabled());
        QVERIFY(!child<QPushButton>(dialog.get(), "recolorSample")->isEnabled());
        QVERIFY(!exportButton->isEnabled());
        QVERIFY(!child<QPushButton>(dialog.get(), "recolorCancel")->isHidden());
        // Picking while the export runs is ignored.
        auto* comparison = dialog->findChild<Comparison*>();
        // The point lies inside the left image, so the click would pick a colour if the lock did
        // not stop it.
        QTest::mouseClick(comparison, Qt::LeftButton, {}, comparison->imageRect(0).center().toPoint() + QPoint(0, 3));
        QCOMPARE(controls->settings().sourceColor, QColor(250, 244, 232));

        QVERIFY(settled(dialog.get()));
        QCOMPARE(child<QLabel>(dialog.get(), "recolorStatus")->text(), QStringLiteral("原尺寸 PNG 已保存，原文件未改动。"));
        // The file is found under "result.png" though "result" was typed, and it has the full size
        // of the source.
        QCOMPARE(QImage(folder.filePath("result.png")).size(), QSize(960, 720));
        QVERIFY(controls->isEnabled());
        QVERIFY(child<QPushButton>(dialog.get(), "recolorOpen")->isEnabled());
        QVERIFY(exportButton->isEnabled());
        QVERIFY(child<QPushButton>(dialog.get(), "recolorCancel")->isHidden());

        // Another suffix is passed on and refused by the export; the button is usable again afterwards.
        user.then([&](QWidget* modal) {
            test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), folder.filePath("result.jpg"));
        });
        QTest::mouseClick(exportButton, Qt::LeftButton);
        QVERIFY(settled(dialog.get()));
        QCOMPARE(child<QLabel>(dialog.get(), "recolorStatus")->text(),
                 QStringLiteral("请使用未占用的 PNG 文件名；不会覆盖已有文件。"));
        // The refusal must come before anything is written under the wrong suffix.
        QVERIFY(!QFile::exists(folder.filePath("result.jpg")));
        QVERIFY(exportButton->isEnabled());
        QVERIFY(controls->isEnabled());
    }

    // The export handler stops the debounce timer before the save dialog opens, so cancelling it queues nothing.
    void cancelledSaveDialogDropsAWaitingPreview()
    {
        auto dialog = readyDialog();
        QVERIFY(dialog);
        QSignalSpy statuses(dialog->session(), &Session::statusChanged);
        test::ModalUser user;
        // 90 differs from the default, so the timer starts, and the export is clicked at once
        // while the preview still waits.
        child<QSpinBox>(dialog.get(), "recolorToleranceValue")->setValue(90);
        QTest::mouseClick(child<QPushButton>(dialog.get(), "recolorExport"), Qt::LeftButton);
        QCOMPARE(user.fileDialogs.size(), 1);
        // The pause gives a timer that was not stopped the time to fire; its preview would then
        // appear among the statuses.
        QTest::qWait(300);
        QCOMPARE(statuses.count(), 0);
        QVERIFY(!dialog->session()->isBusy());
    }

    void cancelButtonStopsAPreview()
    {
        auto dialog = readyDialog();
        QVERIFY(dialog);
        // Sixteen million pixels keep the preview busy long enough for the click on cancel to fall
        // within it.
        QImage large(4000, 4000, QImage::Format_ARGB32);
        large.fill(qRgb(250, 244, 232));
        dialog->session()->setSourceImage(large, QStringLiteral("large"));
        // The job starts only through the timer, so busy is waited for, not expected at once.
        QTRY_VERIFY(dialog->session()->isBusy());
        // Attached once the job runs, so the preview's own announcement is not in the list and the
        // cancellation comes first.
        QSignalSpy statuses(dialog->session(), &Session::statusChanged);
        auto* cancel = child<QPushButton>(dialog.get(), "recolorCancel");
        QVERIFY(!cancel->isHidden());
        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(settled(dialog.get()));
        // Cancelling takes two steps: the request is shown at once, and the second text follows
        // when the job has really stopped.
        QCOMPARE(texts(statuses), QStringList({ "正在取消...", "已取消；原文件未改动。" }));
        QVERIFY(cancel->isHidden());
    }

    // The dialog deletes itself on closing, so it is held by a QPointer, which turns null at that
    // moment, and not by an owner that would delete it again.
    void closingDuringAJobDeletesTheDialog()
    {
        // Close from the busy signal itself: a loaded machine may start and finish the sample's job between two
        // polls, and then the close would not fall during a job.
        QPointer<Dialog> dialog = new Dialog;
        bool closedWhileBusy = false;
        const auto closeWhenBusy = [&] {
            if (dialog && dialog->session()->isBusy() && !closedWhileBusy) {
                // The flag is set before the close, since closing may change the busy state and
                // call this function again.
                closedWhileBusy = true;
                dialog->close();
            }
        };
        connect(dialog->session(), &Session::busyChanged, dialog, closeWhenBusy);
        // The direct call covers a session that was already busy before the signal was connected.
        closeWhenBusy();
        dialog->show();
        QTRY_VERIFY(closedWhileBusy);
        QTRY_VERIFY(dialog.isNull());
        // The job may outlive the dialog. Waiting for the pool and then turning the event loop
        // once more makes a late result arrive within this test, where a use of the deleted dialog
        // would show.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20);
    }

    void styleSheetFollowsThePalette()
    {
        // Each role gets a colour of its own, so two roles swapped in the sheet would be noticed.
        // Colours appear as hex with alpha first: 13, 14, 15 becomes #ff0d0e0f, and the
        // placeholder's alpha of 128 becomes 80.
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(1, 2, 3));
        palette.setColor(QPalette::Base, QColor(4, 5, 6));
        palette.setColor(QPalette::Button, QColor(7, 8, 9));
        palette.setColor(QPalette::Mid, QColor(10, 11, 12));
        palette.setColor(QPalette::Text, QColor(13, 14, 15));
        palette.setColor(QPalette::PlaceholderText, QColor(16, 17, 18, 128));
        palette.setColor(QPalette::Highlight, QColor(19, 20, 21));
        palette.setColor(QPalette::HighlightedText, QColor(22, 23, 24));
        const QString sheet = dialogStyleSheet(palette);
        QVERIFY(sheet.startsWith(QStringLiteral("QDialog#recolorDialog { background: #ff010203; color: #ff0d0e0f; }")));
        QVERIFY(sheet.contains(QStringLiteral("#recolorControls { background: #ff040506; border-radius: 22px; }")));
        QVERIFY(sheet.contains(QStringLiteral("#recolorDialog QPushButton#recolorExport { background: #ff131415; "
                                              "color: #ff161718; border-color: #ff131415; }")));
        QVERIFY(sheet.contains(QStringLiteral("#recolorSourceInfo, #recolorStatus { color: #80101112; }")));
        QVERIFY(sheet.endsWith(QStringLiteral("QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }")));
        // A leftover @ would mean a token that was not replaced. For the length below, 28 colours
        // of nine characters make 252, which is 66 more than the tokens they replace; the spin box
        // rule adds its 56.
        QVERIFY(!sheet.contains(QLatin1Char('@')));
        // The 1,520 characters of the template, each of its 28 tokens replaced by nine, and the spin box rule.
        QCOMPARE(sheet.size(), 1520 + 66 + 56);

        auto dialog = std::make_unique<Dialog>();
        // The theme changes while the dialog exists, and both sheet and palette must follow
        // without a wait or a new dialog.
        ui_theme::controller()->setTheme(ui_theme::Dark);
        QVERIFY(dialog->styleSheet().startsWith(dialogStyleSheet(ui_theme::palette(ui_theme::Dark))));
        QCOMPARE(dialog->palette().color(QPalette::Window), ui_theme::palette(ui_theme::Dark).color(QPalette::Window));
        // The later tests expect the light theme again.
        ui_theme::controller()->setTheme(ui_theme::Light);
    }

    void samplePatternSheet()
    {
        const QImage sample = samplePattern();
        QCOMPARE(sample.size(), QSize(960, 720));
        QCOMPARE(sample.format(), QImage::Format_ARGB32);
        QCOMPARE(sample.colorSpace(), QColorSpace(QColorSpace::SRgb));
        // 11811 dots per metre are 300 dots per inch: 300 / 0.0254 = 11811.02.
        QCOMPARE(sample.dotsPerMeterX(), 11811);
        QCOMPARE(sample.dotsPerMeterY(), 11811);
        QCOMPARE(sample.pixel(0, 0), qRgb(250, 244, 232));
        // Each comparison adds 0 or 1. The count must lie between 69,120 and 345,600 of the
        // 691,200 pixels, and the failure message prints it.
        int motifPixels = 0;
        for (int y = 0; y < 720; ++y) {
            for (int x = 0; x < 960; ++x)
                motifPixels += sample.pixel(x, y) != qRgb(250, 244, 232);
        }
        // Twelve sprigs with small flowers cover a real share of the sheet, but not most of it.
        QVERIFY2(motifPixels > 960 * 720 / 10 && motifPixels < 960 * 720 / 2, qPrintable(QString::number(motifPixels)));
        // The proposal for the sample must be its exact background, the same colour the controls
        // start with.
        QVERIFY(defaultSourceColor(sample) == QColor(250, 244, 232));
    }
};

ZORAVI_TEST_MAIN(DialogTest)
#include "tst_dialog.moc"
