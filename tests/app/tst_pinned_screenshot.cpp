// Pinned screenshots: placement with the shadow margin, wheel zoom (limits, anchor, pixel deltas, freezing on a
// press), dragging, the actions and keys, and saving with its dialog and failures.
#include "app/pinned_screenshot.h"
#include "support/test_main.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImageReader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <csignal>
#include <sys/resource.h>

using namespace zoravi;

namespace {

// The same seed gives the same pixels on every run. `pixels` counts device pixels and `ratio` only
// sets how large they show: 60x40 at ratio 2.0 is a logical 30x20.
QPixmap noiseImage(QSize pixels, double ratio = 1.0)
{
    QImage image(pixels, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < pixels.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            // Unsigned arithmetic wraps at 32 bits by definition, so overflow is part of the
            // generator.
            state = state * 1664525u + 1013904223u;
            // The low bits of such a generator repeat quickly, so colour comes from the upper 24
            // bits; alpha is forced to opaque.
            line[x] = 0xff000000u | (state >> 8);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Delivers one wheel step synchronously and returns whether the window took it. `global` is a
// desktop position, so a caller can repeat it while the window grows or moves.
bool wheel(QWidget* window, QPointF global, QPoint angleDelta, QPoint pixelDelta = {})
{
    // The local position is worked out from where the window stands now; a zoom step may have
    // moved it since the last call.
    QWheelEvent event(global - QPointF(window->pos()), global, pixelDelta, angleDelta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(window, &event);
    return event.isAccepted();
}

// Sends the event straight to the window, whatever lies under the real pointer. Positions are
// global, which keeps a drag consistent although the window moves between two events.
void mouse(QWidget* window, QEvent::Type type, QPoint global)
{
    // `buttons` is the state after the event: the left button counts as held for every type but a
    // release, including a plain move.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    // A move is caused by no button, so its own button is NoButton even while `buttons` says left.
    QMouseEvent event(type, QPointF(global - window->pos()), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

// Waits until the zoom animation has come to rest; the window geometry then.
QRect settledGeometry(QWidget* window)
{
    QRect last = window->geometry();
    // At rest means six equal samples in a row, 16 ms apart. After 400 rounds, about 6.4 seconds
    // of waiting, it gives up and returns the last geometry even if the window still moves.
    for (int stable = 0, round = 0; stable < 6 && round < 400; ++round) {
        QTest::qWait(16);
        // One change starts the count again, so a brief pause in the animation does not pass for
        // its end.
        stable = window->geometry() == last ? stable + 1 : 0;
        last = window->geometry();
    }
    return last;
}

// The shown image's width, from a window that keeps an 8-pixel margin on each side and holds the image's
// sub-pixel offset and rounded-up end on top of it (up to two pixels).
void verifyShownWidth(const QRect& geometry, double expected)
{
    // The 16 is both margins. For an expected 109.54, a window width of 126 or 127 passes. A
    // failure here returns only from this helper; the calling test is marked failed but runs on.
    QVERIFY2(geometry.width() - 16 >= expected - 0.01 && geometry.width() - 16 < expected + 2,
             qPrintable(QStringLiteral("window width %1, shown image %2").arg(geometry.width()).arg(expected)));
}

// Answers the next modal dialog or box with `answer` once it is up.
void answerModal(std::function<void(QWidget*)> answer)
{
    // A modal dialog blocks its caller in a nested event loop, so the answer must be armed
    // beforehand; the timer then fires inside that loop.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before answering, because the answer may itself run an event loop in which a
            // live timer would fire again.
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

}  // namespace

// Windows on the stack get WA_DeleteOnClose cleared, since closing them would otherwise delete an
// object that was not allocated with new. Only actionsAndKeys keeps the attribute, using heap
// windows and a QPointer to see them go.
class PinnedScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    // The expected window starts 8 pixels left of and above `position`, and is the logical image
    // size, rounded up to whole pixels, plus 16.
    void placement_data()
    {
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("one pixel") << QSize(1, 1) << 1.0 << QPoint(100, 100) << QRect(92, 92, 17, 17);
        // Half a logical pixel rounds up to one: 1 + 16 = 17.
        QTest::newRow("half a logical pixel") << QSize(1, 1) << 2.0 << QPoint(100, 100) << QRect(92, 92, 17, 17);
        QTest::newRow("plain") << QSize(100, 50) << 1.0 << QPoint(10, 20) << QRect(2, 12, 116, 66);
        QTest::newRow("ratio 2") << QSize(200, 100) << 2.0 << QPoint(10, 20) << QRect(2, 12, 116, 66);
        // 151 / 1.5 is 100.67, rounded up to 101, plus 16 gives 117; 75 / 1.5 is exactly 50,
        // giving 66.
        QTest::newRow("fractional size") << QSize(151, 75) << 1.5 << QPoint(300, 40) << QRect(292, 32, 117, 66);
    }

    void placement()
    {
        QFETCH(QSize, pixels);
        QFETCH(double, ratio);
        QFETCH(QPoint, position);
        QFETCH(QRect, geometry);
        PinnedScreenshot window(noiseImage(pixels, ratio), position);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        QCOMPARE(window.geometry(), geometry);
        QVERIFY(window.windowFlags() & Qt::Tool);
        QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    }

    // The image shows pixel for pixel inside the margin; the shadow fades outwards.
    void painting()
    {
        const QPixmap image = noiseImage(QSize(40, 30));
        PinnedScreenshot window(image, QPoint(100, 100));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Both sides are converted to one format, as QCOMPARE also fails on images that differ
        // only in format.
        QCOMPARE(shown.copy(8, 8, 40, 30), image.toImage().convertToFormat(QImage::Format_ARGB32));
        // Columns 0, 4 and 7 lie in the left margin, the image starting at column 8; alpha must
        // rise towards it.
        QVERIFY(qAlpha(shown.pixel(0, 20)) < qAlpha(shown.pixel(4, 20)));
        QVERIFY(qAlpha(shown.pixel(4, 20)) < qAlpha(shown.pixel(7, 20)));
    }

    // Each row asks for far more steps than its limit allows: 30 notches alone would be a factor
    // of about 237. `shownWidth` is the image's width in logical pixels, without margins.
    void zoomLimits_data()
    {
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<double>("ratio");  // a ratio below 1 makes a large logical image from a small pixmap
        QTest::addColumn<int>("notches");
        QTest::addColumn<double>("shownWidth");
        QTest::newRow("eight times") << QSize(100, 100) << 1.0 << 30 << 800.0;
        // 4000x3000 logical pixels are 12 million. Growing by the square root of 2 doubles that to
        // 24 million, well before eight times or the side limit is reached.
        QTest::newRow("area limit") << QSize(400, 300) << 0.1 << 30 << 4000.0 * std::sqrt(2.0);
        // 4000x200 reaches a side of 8192 while its area is still only about 3.4 million.
        QTest::newRow("side limit") << QSize(200, 10) << 0.05 << 30 << 8192.0;
        // 8000x4000 is 32 million, already above the area limit, so zooming in must leave the size
        // alone rather than shrink it.
        QTest::newRow("only smaller") << QSize(800, 400) << 0.1 << 30 << 8000.0;
        QTest::newRow("zoom out stops at a tenth") << QSize(300, 100) << 1.0 << -40 << 30.0;
        // A tenth of 2 would be 0.2; the floor of one pixel wins.
        QTest::newRow("never below a pixel") << QSize(2, 2) << 1.0 << -40 << 1.0;
    }

    void zoomLimits()
    {
        QFETCH(QSize, pixels);
        QFETCH(double, ratio);
        QFETCH(int, notches);
        QFETCH(double, shownWidth);
        PinnedScreenshot window(noiseImage(pixels, ratio), QPoint(50, 50));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        // One pixel inside the image's top left corner. It is read once, so all steps share one
        // anchor although the window changes.
        const QPointF pointer = QPointF(window.pos()) + QPointF(9, 9);
        // Steps must be accepted even after the limit is reached.
        for (int i = 0; i < std::abs(notches); ++i)
            QVERIFY(wheel(&window, pointer, QPoint(0, notches > 0 ? 120 : -120)));
        verifyShownWidth(settledGeometry(&window), shownWidth);
    }

    // Repeated steps at one pointer position keep the same image point under the pointer; a moved pointer
    // re-anchors.
    void zoomKeepsThePointUnderThePointer()
    {
        PinnedScreenshot window(noiseImage(QSize(200, 100)), QPoint(300, 300));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        // The image covers 300 to 500 across and 300 to 400 down, so 50 of 200 and 30 of 100.
        const QPointF first(350, 330);  // a quarter across, three tenths down
        for (int i = 0; i < 3; ++i)
            QVERIFY(wheel(&window, first, QPoint(0, 120)));
        QRect geometry = settledGeometry(&window);
        // Each notch multiplies by 1.2: 200 * 1.728 = 345.6.
        double shown = 200 * std::pow(1.2, 3);
        verifyShownWidth(geometry, shown);
        // The image starts within a pixel right of the window's margin.
        QVERIFY(std::abs(first.x() - 0.25 * shown - (geometry.x() + 8)) < 1.0);
        // The height is half the width, 172.8. Three tenths of it is 51.84, so the image's top
        // belongs near 330 - 51.84 = 278.16.
        QVERIFY(std::abs(first.y() - 0.3 * shown / 2 - (geometry.y() + 8)) < 1.0);

        const QPointF second(400, 350);
        // The new anchor is measured on the zoomed image: about (400 - 263.6) / 345.6 = 0.395
        // across.
        const double fractionX = (second.x() - (geometry.x() + 8)) / shown;
        QVERIFY(wheel(&window, second, QPoint(0, -120)));
        geometry = settledGeometry(&window);
        shown /= 1.2;
        verifyShownWidth(geometry, shown);
        // The tolerance is wider than above because `fractionX` was itself taken from whole-pixel
        // geometry.
        QVERIFY(std::abs(second.x() - fractionX * shown - (geometry.x() + 8)) < 1.5);
    }

    void wheelDeltas_data()
    {
        QTest::addColumn<QPoint>("angleDelta");
        QTest::addColumn<QPoint>("pixelDelta");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("shownWidth");
        QTest::newRow("one notch") << QPoint(0, 120) << QPoint() << true << 120.0;
        // The factor is 1.2 to the power of the notches, so half a notch gives about 109.5, not
        // 110.
        QTest::newRow("half a notch") << QPoint(0, 60) << QPoint() << true << 100 * std::sqrt(1.2);
        // Without an angle delta, 100 pixels count as one notch.
        QTest::newRow("pixel deltas only") << QPoint() << QPoint(0, 100) << true << 120.0;
        // The two deltas point in opposite directions, so the result shows which one was used.
        QTest::newRow("angle wins over pixels") << QPoint(0, -120) << QPoint(0, 100) << true << 100 / 1.2;
        // A step without a vertical part must be left unaccepted and change nothing.
        QTest::newRow("horizontal only") << QPoint(120, 0) << QPoint(30, 0) << false << 100.0;
    }

    void wheelDeltas()
    {
        QFETCH(QPoint, angleDelta);
        QFETCH(QPoint, pixelDelta);
        QFETCH(bool, accepted);
        QFETCH(double, shownWidth);
        PinnedScreenshot window(noiseImage(QSize(100, 100)), QPoint(200, 200));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        const QRect before = window.geometry();
        QCOMPARE(wheel(&window, QPointF(250, 250), angleDelta, pixelDelta), accepted);
        const QRect after = settledGeometry(&window);
        verifyShownWidth(after, shownWidth);
        if (!accepted)
            QCOMPARE(after, before);
    }

    // A left press during the animation freezes the zoom where it is; the next wheel step goes on from there.
    void pressFreezesTheZoom()
    {
        PinnedScreenshot window(noiseImage(QSize(100, 100)), QPoint(200, 200));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        // Five notches in a single event, aiming at 100 * 1.2^5 = 248.8.
        QVERIFY(wheel(&window, QPointF(250, 250), QPoint(0, 5 * 120)));
        // The window starts 116 wide, so past 140 the animation is surely under way.
        QTRY_VERIFY(window.width() > 140);
        mouse(&window, QEvent::MouseButtonPress, QPoint(250, 250));
        mouse(&window, QEvent::MouseButtonRelease, QPoint(250, 250));
        const QRect frozen = window.geometry();
        // Gives an animation that was not really stopped time to show itself.
        QTest::qWait(100);
        QCOMPARE(window.geometry(), frozen);
        // Below 243.8 the press came before the zoom had finished; otherwise the test would prove
        // nothing.
        QVERIFY(frozen.width() - 16 < 100 * std::pow(1.2, 5) - 5);

        QVERIFY(wheel(&window, QPointF(260, 260), QPoint(0, 120)));
        const QRect after = settledGeometry(&window);
        // The frozen window can be up to two pixels wider than image plus margins. That surplus is
        // scaled by 1.2 here, hence the tolerance of 3.
        const double expected = (frozen.width() - 16) * 1.2;
        QVERIFY2(std::abs(after.width() - 16 - expected) <= 3, qPrintable(QString::number(after.width())));
    }

    void dragMovesTheWindow()
    {
        PinnedScreenshot window(noiseImage(QSize(100, 100)), QPoint(200, 200));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        const QPoint start = window.pos();
        mouse(&window, QEvent::MouseButtonPress, QPoint(230, 240));
        QCOMPARE(window.cursor().shape(), Qt::ClosedHandCursor);
        mouse(&window, QEvent::MouseMove, QPoint(260, 250));
        QCOMPARE(window.pos(), start + QPoint(30, 10));
        // Measured from the press at (230, 240), not from the last move: 100 - 230 = -130 and 90 -
        // 240 = -150.
        mouse(&window, QEvent::MouseMove, QPoint(100, 90));
        QCOMPARE(window.pos(), start + QPoint(-130, -150));
        mouse(&window, QEvent::MouseButtonRelease, QPoint(100, 90));
        QCOMPARE(window.cursor().shape(), Qt::OpenHandCursor);
        // This move still reports the left button as held, so the window has to remember that the
        // release ended the drag.
        mouse(&window, QEvent::MouseMove, QPoint(300, 300));
        QCOMPARE(window.pos(), start + QPoint(-130, -150));
    }

    void actionsAndKeys()
    {
        const QPixmap image = noiseImage(QSize(60, 40), 2.0);
        QPointer<PinnedScreenshot> window = new PinnedScreenshot(image, QPoint(100, 100));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window, zoravi::test::HangGuardMs));
        QCOMPARE(window->contextMenuPolicy(), Qt::ActionsContextMenu);
        QStringList texts;
        for (QAction* action : window->actions())
            texts << action->text();
        // The order matters too: the delete action is triggered by its index below.
        QCOMPARE(texts, QStringList({ "复制", "保存", "删除" }));

        // Zoomed in, the copy is still the pinned image itself.
        QVERIFY(wheel(window, QPointF(110, 110), QPoint(0, 240)));
        settledGeometry(window);
        // Emptied first, so an older image cannot pass for the copy.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.convertToFormat(QImage::Format_RGB32), image.toImage().convertToFormat(QImage::Format_RGB32));

        QTest::keyClick(window, Qt::Key_Escape);
        // Deletion on close happens later, from the event loop, so the pointer has to be polled.
        QTRY_VERIFY(!window);

        window = new PinnedScreenshot(image, QPoint(100, 100));
        window->show();
        window->actions().at(2)->trigger();  // "删除"
        QTRY_VERIFY(!window);
    }

    void saveFailures_data()
    {
        QTest::addColumn<QString>("target");  // relative to a fresh folder
        QTest::addColumn<QString>("error");
        QTest::newRow("new file") << "shot.png" << QString();
        QTest::newRow("existing file") << "existing.png" << QString();
        QTest::newRow("a folder") << "folder" << QStringLiteral("无法写入所选文件。");
        QTest::newRow("a file where a folder is expected") << "blocker/shot.png"
                                                            << QStringLiteral("无法写入所选文件。");
        QTest::newRow("a link into such a place") << "dangling.png" << QStringLiteral("无法写入所选文件。");
    }

    // savePinnedImage returns an empty string on success and the message to show otherwise. Each
    // row gets a folder holding a subfolder, two small files and a dangling link.
    void saveFailures()
    {
        QFETCH(QString, target);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        for (const QString& name : { QStringLiteral("blocker"), QStringLiteral("existing.png") }) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Not a valid PNG, so a readable image in existing.png afterwards proves that the file
            // was replaced.
            file.write("old");
        }
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("blocker/shot.png")), dir.filePath(QStringLiteral("dangling.png"))));
        const QPixmap image = noiseImage(QSize(64, 48), 2.0);
        QCOMPARE(savePinnedImage(image, dir.filePath(target)), error);
        if (error.isEmpty()) {
            // The device pixels, unscaled.
            QImage expected = image.toImage().convertToFormat(QImage::Format_RGB32);
            // A PNG loads with ratio 1.0, while the pinned image carries 2.0.
            expected.setDevicePixelRatio(1.0);
            QCOMPARE(QImage(dir.filePath(target)).convertToFormat(QImage::Format_RGB32), expected);
        }
        // The two files and the link make three; QDir::System is needed to list a dangling link.
        // The new file makes four, and a left-over temporary file would break the count.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), target == "shot.png" ? 4 : 3);
    }

    // A write that fails half-way (here: the file size limit) leaves an existing file as it was.
    void failedWriteKeepsTheOldFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("existing.png"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old contents");
        }
        rlimit previous {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // Only the soft limit is lowered, so it can be raised again without privileges. The
        // 256x256 noise has almost 200 KB of colour data that hardly compresses, far above 4096
        // bytes.
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString result = savePinnedImage(noiseImage(QSize(256, 256)), path);
        // Restored before the result is checked: a failing check returns at once and would leave
        // the limit on for later tests.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(result, QStringLiteral("截图未能保存，请检查磁盘空间。"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("old contents"));
        // Hidden files are listed as well, so a temporary file with a leading dot would be
        // noticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "existing.png" });
    }

    void saveDialog_data()
    {
        QTest::addColumn<QString>("target");  // relative to a fresh folder; empty: cancel
        QTest::addColumn<QString>("saved");   // the file that must exist afterwards
        QTest::addColumn<QString>("warning");
        QTest::newRow("saved with the default suffix") << "picture" << "picture.png" << QString();
        QTest::newRow("cancelled") << QString() << QString() << QString();
        QTest::newRow("cannot write") << "dangling.png" << QString() << QStringLiteral("无法写入所选文件。");
    }

    // saveImage blocks in the dialog, so everything is read and answered from callbacks armed
    // before the call. They store what they see in these locals, and the checks follow once it
    // returns.
    void saveDialog()
    {
        QFETCH(QString, target);
        QFETCH(QString, saved);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        {
            QFile blocker(dir.filePath(QStringLiteral("blocker")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        // A link into a folder that cannot exist: writing there must fail, even as root.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("blocker/shot.png")), dir.filePath(QStringLiteral("dangling.png"))));
        const QPixmap image = noiseImage(QSize(30, 20));
        PinnedScreenshot window(image, QPoint(100, 100));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();

        QString caption;
        QStringList filters;
        QString suggested;
        bool nonNative = false;
        QString boxTitle;
        QString boxText;
        QWidget* boxParent = nullptr;
        QString chosen;
        const QString expectedChoice = dir.filePath(saved.isEmpty() ? target : saved);
        answerModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            // `fileNameEdit` is the name field inside Qt's own dialog, so this depends on the
            // non-native dialog.
            suggested = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
            nonNative = dialog->testOption(QFileDialog::DontUseNativeDialog)
                        && dialog->acceptMode() == QFileDialog::AcceptSave && dialog->defaultSuffix() == "png";
            if (target.isEmpty()) {
                dialog->reject();
                return;
            }
            if (!warning.isEmpty()) {
                // Armed before the dialog is accepted. Its timer can fire only after this callback
                // returns, when the file dialog is closed and the warning is the active modal
                // widget.
                answerModal([&](QWidget* box) {
                    auto* messageBox = qobject_cast<QMessageBox*>(box);
                    QVERIFY(messageBox);
                    boxTitle = messageBox->windowTitle();
                    boxText = messageBox->text();
                    boxParent = messageBox->parentWidget();
                    messageBox->button(QMessageBox::Ok)->click();
                });
            }
            // Typed as the user would (selectFile leaves a focused name field alone).
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(dir.filePath(target));
            // selectedFiles adds the default suffix, so typing `picture` yields `picture.png`.
            chosen = dialog->selectedFiles().value(0);
            if (chosen != expectedChoice) {
                dialog->reject();  // never write anywhere else
                return;
            }
            // accept is protected in QFileDialog, so it is called by name through the meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        window.saveImage();

        if (!target.isEmpty())
            QCOMPARE(chosen, expectedChoice);
        QCOMPARE(caption, QStringLiteral("保存截图"));
        QCOMPARE(filters, QStringList { QStringLiteral("PNG 图像 (*.png)") });
        QCOMPARE(suggested, QStringLiteral("截图.png"));
        QVERIFY(nonNative);
        // Rows without a warning never fill `boxText`, so it matches their empty text.
        QCOMPARE(boxText, warning);
        if (!warning.isEmpty()) {
            QCOMPARE(boxTitle, QStringLiteral("保存失败"));
            QCOMPARE(boxParent, &window);
        }
        // Neither saving, cancelling nor a failure may close the pinned window.
        QVERIFY(window.isVisible());
        QStringList expected { QStringLiteral("blocker"), QStringLiteral("dangling.png") };
        if (!saved.isEmpty()) {
            expected << saved;
            QCOMPARE(QImage(dir.filePath(saved)).size(), QSize(30, 20));
        }
        // entryList returns names in sorted order, so the expected list must be sorted after
        // `saved` is appended.
        expected.sort();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System), expected);
    }
};

ZORAVI_TEST_MAIN(PinnedScreenshotTest)
#include "tst_pinned_screenshot.moc"
