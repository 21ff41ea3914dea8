// The image preview controller on real files: only the last of three quick opens is shown, cancelling drops the
// running result, failures keep or clear what is shown and say why, notes reach the status line, the repeat check
// keeps its layout, pasted images take their turn with file reads by the request counter, and what a closed file
// took goes back once no large work follows.
#include "canvas_fixtures.h"
#include "imaging/clipboard_paste_controller.h"
#include "imaging/image_preview_controller.h"
#include "imaging/preview_workflow.h"
#include "platform/large_allocations.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tiff_writer.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The waits end on what the reader did; this only guards against a hang, however loaded the machine.
constexpr int workWaitMs = zoravi::test::HangGuardMs;

// Stands in for the page around the preview. A test sets the answers before opening a file
// (active, mode, guides) and afterwards reads what the controller called: two counters, and the
// last size and dpi handed over for conversion.
class FakeWorkflow : public PreviewWorkflow {
public:
    bool active = false;
    int mode = 0;
    bool guides = false;
    int resets = 0;
    int unchecks = 0;
    QSize conversionSize;
    // Starts at -1, so a dpi that was never handed over differs from a real one.
    int conversionDpi = -1;
    QStringList comparison;

    bool repeatCheckActive() const override { return active; }
    int repeatMode() const override { return mode; }
    bool repeatGuidesChecked() const override { return guides; }
    // Both calls only count. They leave mode and guides as the test set them, so a wrong reset
    // shows up in the counters.
    void resetRepeatMode() override { ++resets; }
    void uncheckRepeatGuides() override { ++unchecks; }
    void setConversionSource(const QSize& size, int dpi) override
    {
        conversionSize = size;
        conversionDpi = dpi;
    }
    void addComparisonFiles(const QStringList& paths) override { comparison += paths; }
};

// Closes every message box that opens while it lives, remembering title, text and what the canvas showed then.
class BoxCloser : public QObject {
public:
    // The canvas is not owned and is read on each tick that finds a box, so it has to outlive the
    // closer. Declaring the closer after the canvas gives that order.
    explicit BoxCloser(const Canvas* canvas)
        : m_canvas(canvas)
    {
        m_timer.setInterval(10);
        // A modal box run with its own event loop would hold the test there. The timer still fires
        // inside that loop, so the box gets closed and the test goes on.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles.append(box->windowTitle());
                texts.append(box->text());
                // Read before done(): code that waits for the box runs on only after it, so this
                // records what stood on the canvas while the box was up.
                progressiveWhenShown.append(m_canvas->isProgressive());
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start();
    }
    QStringList titles;
    QStringList texts;
    QList<bool> progressiveWhenShown;

private:
    const Canvas* m_canvas;
    QTimer m_timer;
};

// Saves a one-colour image in the format its suffix names and returns the path, or an empty string
// if saving failed. Both densities are set, because the tests expect 300 dpi back: 11811 dots per
// metre * 0.0254 = 299.9994.
QString writeImage(const QString& path, const QSize& size, const QColor& colour = Qt::darkCyan)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.setDotsPerMeterX(11811);  // 300 dpi
    image.setDotsPerMeterY(11811);
    return image.save(path) ? path : QString();
}

// Takes the first argument of each recorded signal, in the order of arrival. The waits call it
// again on every try, so they compare the whole sequence so far and not just its length.
QList<bool> busyValues(const QSignalSpy& spy)
{
    QList<bool> values;
    for (const QList<QVariant>& arguments : spy)
        values.append(arguments.at(0).toBool());
    return values;
}

}  // namespace

class ImagePreviewControllerTest : public QObject {
    Q_OBJECT

private:
    ThemeSettingsScope m_theme;
    QTemporaryDir m_dir;

    QString file(const QString& name) const { return m_dir.filePath(name); }

private slots:

    // A failure here ends the run before any test slot starts, so no later test fails merely for
    // want of a folder.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The first file is already being read when the second and third are chosen. The third
    // replaces the waiting second, so only two reads start, and the result of the first is dropped
    // when it arrives: one changed signal for three opens.
    void onlyTheLastOfThreeQuickOpensIsShown()
    {
        const QString a = writeImage(file(QStringLiteral("a.png")), QSize(300, 200));
        const QString b = writeImage(file(QStringLiteral("b.png")), QSize(310, 210));
        const QString c = writeImage(file(QStringLiteral("c.jpg")), QSize(320, 220));
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        QWidget window;
        Canvas canvas(&window);
        FakeWorkflow nav;
        ImagePreviewController controller(&canvas, &nav, &window);
        QSignalSpy busy(&controller, &ImagePreviewController::busyChanged);
        QSignalSpy changed(&controller, &ImagePreviewController::changed);
        QSignalSpy started(&controller, &ImagePreviewController::readingStarted);
        QSignalSpy status(&controller, &ImagePreviewController::statusMessage);

        // The three calls follow each other without a turn of the event loop, so no queued result
        // can be delivered between them.
        controller.open(a);
        controller.open(b);
        controller.open(c);
        // Each open takes the next number, even the one that never gets read.
        QCOMPARE(controller.requestId(), quint64(3));
        QCOMPARE(status.at(1).at(0).toString(), QStringLiteral("已选择图片，等待当前读取完成..."));
        QCOMPARE(status.at(1).at(1).toInt(), 3000);
        // The second true belongs to the read of c. No false comes between the two reads, so
        // whoever listens never sees the controller idle while a file still waits.
        QTRY_COMPARE_WITH_TIMEOUT(busyValues(busy), (QList<bool> { true, true, false }), workWaitMs);
        QCOMPARE(started.size(), 2);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toString(), QFileInfo(c).absoluteFilePath());
        QCOMPARE(changed.first().at(1).toSize(), QSize(320, 220));
        QCOMPARE(changed.first().at(2).toInt(), 300);
        QCOMPARE(changed.first().at(3).toBool(), false);
        QCOMPARE(controller.currentPath(), QFileInfo(c).absoluteFilePath());
        QCOMPARE(controller.sourceSize(), QSize(320, 220));
        QCOMPARE(canvas.paintState().imageSize, QSize(320, 220));
        QCOMPARE(nav.conversionSize, QSize(320, 220));
        QCOMPARE(nav.conversionDpi, 300);
        // How often the layout is reset is left open; what counts is that a workflow without an
        // active repeat check is reset at all.
        QVERIFY(nav.resets >= 1 && nav.unchecks >= 1);
        QCOMPARE(status.last().at(0).toString(), QString());  // a JPEG has no note: the line is cleared
    }

    // The controller gets no workflow here, so this also covers opening and cancelling with a null
    // one.
    void cancelDropsTheRunningResult()
    {
        const QString a = writeImage(file(QStringLiteral("cancel.png")), QSize(200, 100));
        QWidget window;
        Canvas canvas(&window);
        ImagePreviewController controller(&canvas, nullptr, &window);
        QSignalSpy busy(&controller, &ImagePreviewController::busyChanged);
        QSignalSpy changed(&controller, &ImagePreviewController::changed);
        controller.open(a);
        controller.cancel(false);
        // Cancelling does not swallow the end of the read: the false still has to come, or the
        // page would stay busy.
        QTRY_COMPARE_WITH_TIMEOUT(busyValues(busy), (QList<bool> { true, false }), workWaitMs);
        // Gives a dropped result that comes late the time to show itself; without the wait the two
        // checks below could pass too early.
        QTest::qWait(20);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(canvas.scene()->items().size(), 0);
    }

    void failuresKeepOrClearWhatIsShown()
    {
        const QString good = writeImage(file(QStringLiteral("good.png")), QSize(200, 100));
        const QString broken = file(QStringLiteral("broken.png"));
        QFile brokenFile(broken);
        QVERIFY(brokenFile.open(QIODevice::WriteOnly));
        // 64 times the letter x carries no PNG signature, so the read fails although the suffix
        // promises a PNG.
        brokenFile.write(QByteArray(64, 'x'));
        brokenFile.close();

        QWidget window;
        Canvas canvas(&window);
        ImagePreviewController controller(&canvas, nullptr, &window);
        QSignalSpy busy(&controller, &ImagePreviewController::busyChanged);
        QSignalSpy status(&controller, &ImagePreviewController::statusMessage);
        controller.open(good);
        // The true and the false of the first open. Waiting for both makes sure the good image is
        // on show and the controller idle before the broken file follows.
        QTRY_COMPARE_WITH_TIMEOUT(busy.size(), 2, workWaitMs);
        BoxCloser closer(&canvas);

        // Without bands the image on show stays.
        controller.open(broken);
        QTRY_COMPARE_WITH_TIMEOUT(closer.titles.size(), 1, workWaitMs);
        QCOMPARE(closer.titles.first(), QStringLiteral("文件无法打开"));
        QVERIFY(!closer.texts.first().isEmpty());
        // Searched in the whole list, as other messages may come before or after it.
        QVERIFY(status.contains(QList<QVariant> { QStringLiteral("未能打开文件，原文件未改动"), 5000 }));
        QCOMPARE(canvas.scene()->items().size(), 1);
        QCOMPARE(controller.currentPath(), QFileInfo(good).absoluteFilePath());
        // Two signals for the good file and two for the broken one. The next open must start from
        // idle, or it would only be queued.
        QTRY_COMPARE_WITH_TIMEOUT(busy.size(), 4, workWaitMs);

        // Bands on show are removed before the box appears.
        controller.open(broken);
        // The bands are put on the canvas by hand, before the event loop can deliver the failure,
        // so the failure meets a half-drawn picture: 10 of its 50 rows.
        canvas.beginProgressive(QSize(50, 50), false);
        canvas.addProgressiveBand(solidImage(QSize(50, 10), Qt::red), 0);
        QTRY_COMPARE_WITH_TIMEOUT(closer.titles.size(), 2, workWaitMs);
        QCOMPARE(closer.progressiveWhenShown.last(), false);
        // Unlike after the first failure nothing stays, since the half-drawn picture belongs to
        // the file that failed.
        QCOMPARE(canvas.scene()->items().size(), 0);
    }

    // With a repeat check active, a finished open has to ask for the check again and keep the
    // layout, where the first test expects a reset.
    void notesAndTheRepeatCheck()
    {
        const QString tiff = file(QStringLiteral("note.tif"));
        TiffFixture fixture;
        fixture.width = 64;
        fixture.height = 48;
        QVERIFY(writeTiff(tiff, fixture).isEmpty());
        QWidget window;
        Canvas canvas(&window);
        FakeWorkflow nav;
        nav.active = true;
        nav.mode = Grid3;
        nav.guides = true;
        ImagePreviewController controller(&canvas, &nav, &window);
        QSignalSpy status(&controller, &ImagePreviewController::statusMessage);
        QSignalSpy check(&controller, &ImagePreviewController::checkRequested);
        QSignalSpy cancelRepeat(&controller, &ImagePreviewController::cancelRepeatRequested);
        controller.open(tiff);
        QTRY_COMPARE_WITH_TIMEOUT(check.size(), 1, workWaitMs);
        QCOMPARE(cancelRepeat.size(), 1);
        QCOMPARE(status.last().at(0).toString(), QStringLiteral("TIF | 默认只读预览第一页"));
        QCOMPARE(status.last().at(1).toInt(), 5000);
        // The line is cleared first and the note set after it; the other way round the note would
        // be wiped at once.
        QCOMPARE(status.at(status.size() - 2), (QList<QVariant> { QString(), 0 }));
        // The repeat check keeps its layout and guides on the new image.
        QCOMPARE(canvas.repeatMode(), Grid3);
        QVERIFY(canvas.paintState().guidesVisible);
        // Any reset here would throw away the layout that is being checked.
        QCOMPARE(nav.resets, 0);
        QCOMPARE(nav.unchecks, 0);
    }

    void pastesTakeTheirTurn()
    {
        const QString a = writeImage(file(QStringLiteral("paste-a.png")), QSize(200, 100));
        const QString b = writeImage(file(QStringLiteral("paste-b.png")), QSize(210, 100));
        QWidget window;
        Canvas canvas(&window);
        FakeWorkflow nav;
        ImagePreviewController controller(&canvas, &nav, &window);
        ClipboardPasteController clipboard(&window);
        controller.connectClipboard(&clipboard);
        QSignalSpy changed(&controller, &ImagePreviewController::changed);
        QSignalSpy busy(&controller, &ImagePreviewController::busyChanged);

        // This spy is set up before the first copy, while nothing is on show, so the last message
        // it holds is the refusal.
        QSignalSpy copied(&controller, &ImagePreviewController::statusMessage);
        controller.copyImage();
        QCOMPARE(copied.last(), (QList<QVariant> { QStringLiteral("当前没有可复制的图片"), 3000 }));

        // A paste started while a file is read: the file's result is dropped, the pasted image shown.
        QImage pasted(3000, 100, QImage::Format_RGB32);
        pasted.fill(Qt::magenta);
        // 5905 dots per metre * 0.0254 = 149.99, which reads back as 150 dpi.
        pasted.setDotsPerMeterX(5905);  // 150 dpi
        QGuiApplication::clipboard()->setImage(pasted);
        controller.open(a);
        // The paste is given the number after the running read's, which makes it the newer
        // request.
        clipboard.paste(controller.requestId() + 1);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, workWaitMs);
        // The read of the file still runs to its end and reports idle, though its result is not
        // used.
        QTRY_COMPARE_WITH_TIMEOUT(busy.size(), 2, workWaitMs);
        QTest::qWait(20);
        QCOMPARE(changed.size(), 1);
        QVERIFY(changed.first().at(0).toString().endsWith(QLatin1String("/clipboard.png")));
        QCOMPARE(changed.first().at(1).toSize(), QSize(3000, 100));
        QCOMPARE(changed.first().at(2).toInt(), 150);
        // True marks a pasted image; opened files report false.
        QCOMPARE(changed.first().at(3).toBool(), true);
        QVERIFY(QFileInfo::exists(controller.currentPath()));
        // The preview is bounded to 2560 pixels a side: 100 * 2560 / 3000 = 85.3, so 85 rows
        // remain.
        QCOMPARE(controller.image().size(), QSize(2560, 85));
        QCOMPARE(canvas.paintState().imageSize, QSize(2560, 85));

        // Copying after a paste copies the full pasted image, not its preview.
        QGuiApplication::clipboard()->clear();
        // The clipboard was emptied just before, so an image of 3000 x 100 can only come from this
        // copy.
        controller.copyImage();
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(3000, 100));

        // An ordinary preview deletes the paste's folder.
        const QString pastedFile = controller.currentPath();
        // The path was noted beforehand, because this open replaces currentPath().
        controller.open(b);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, workWaitMs);
        QVERIFY(!QFileInfo::exists(pastedFile));

        // A file opened before the paste is ready wins: the paste is ignored.
        QGuiApplication::clipboard()->setImage(pasted);
        clipboard.paste(controller.requestId() + 1);
        controller.open(a);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, workWaitMs);
        // Time for the ignored paste to arrive; a fourth signal would mean that it had been taken.
        QTest::qWait(50);
        QCOMPARE(changed.size(), 3);
        QCOMPARE(changed.last().at(0).toString(), QFileInfo(a).absoluteFilePath());
        QCOMPARE(changed.last().at(3).toBool(), false);
    }

    // The memory has to go back on both ways out: closing the image, and destroying the controller
    // and its canvas with the image still open.
    void closingAFileGivesItsMemoryBack_data()
    {
        QTest::addColumn<bool>("canvasGoes");
        QTest::newRow("file closed") << false;
        QTest::newRow("canvas gone with the file") << true;
    }

    // Closing a file is large work ending: what its pixels took goes back idleReleaseMs later, unless more large
    // work follows; before the close, the open's own release has come and nothing is pending.
    void closingAFileGivesItsMemoryBack()
    {
        QFETCH(bool, canvasGoes);
        const QString path = writeImage(file(QStringLiteral("closed.png")), QSize(1200, 800));
        QVERIFY(!path.isEmpty());
        // The test moves the clock by hand, so no real waiting decides the outcome. Clock and
        // counter are atomic because the decode works on another thread.
        std::atomic<qint64> now = 0;
        std::atomic<int> releases = 0;
        platform::IdleRelease release([&] { return now.load(); }, [&] { ++releases; });
        // In place before the controller exists, so the work of the open is already counted by
        // this release. Being declared after it, the redirect also ends before the object it
        // points to.
        const platform::IdleReleaseRedirect redirect(release);
        QWidget window;
        // Allocated on its own so that the test can delete it early; otherwise the window, as its
        // parent, deletes it.
        auto* canvas = new Canvas(&window);
        FakeWorkflow nav;
        auto controller = std::make_unique<ImagePreviewController>(canvas, &nav, &window);
        QSignalSpy changed(controller.get(), &ImagePreviewController::changed);
        controller->open(path);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, workWaitMs);
        QVERIFY(canvas->paintState().hasContent);
        // The open's decode ends on its own thread; its release comes once the clock has moved on.
        now += 10 * platform::idleReleaseMs;
        // Each try polls again: the decode may still be ending on its thread, and a release
        // becomes due only after that.
        const auto releasesAfterPoll = [&] {
            release.poll();
            return releases.load();
        };
        QTRY_COMPARE_WITH_TIMEOUT(releasesAfterPoll(), 1, workWaitMs);
        // -1 means that nothing is pending, so what the next poll reports comes from the close
        // alone.
        QCOMPARE(release.poll(), qint64(-1));

        if (canvasGoes) {
            // The controller holds a pointer to the canvas and therefore goes first.
            controller.reset();
            delete canvas;
        } else {
            controller->closeImage();
        }
        // The clock has not moved since the close, so the whole waiting time is still left.
        QCOMPARE(release.poll(), platform::idleReleaseMs);
        now += platform::idleReleaseMs;
        // Exactly one more release than after the open.
        QCOMPARE(releasesAfterPoll(), 2);
    }
};

ZORAVI_TEST_MAIN(ImagePreviewControllerTest)
#include "tst_image_preview_controller.moc"
