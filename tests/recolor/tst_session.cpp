/*
 * Drives a Session through loading, previewing, exporting, cancelling and destruction, and checks
 * the signals and state that come out. Jobs finish through the event loop, so a typical case
 * paints a synthetic image, attaches a Listener, makes its requests, waits in settled() and then
 * compares the recorded signals. A Listener hears only what is emitted after its construction, so
 * cases that create it after setSourceImage keep that call's signals out of their counts. The
 * temporary folder is shared by the cases, so the export case relies on its target name not having
 * been written before.
 */
#include "recolor/session.h"
#include "recolor_files.h"
#include "status_texts.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>

using namespace zoravi;
using namespace zoravi::recolor;

namespace {

// Final status of a cancelled job. cancelling() expects it last, while burstOfPreviews() requires
// that a replaced job does not show it.
const QString staleText = QStringLiteral("已取消；原文件未改动。");

// The first `background` pixels (row by row) in the source colour, the rest dark artwork.
QImage partlyBackground(int width, int height, qint64 background)
{
    // ARGB32 stores one QRgb per pixel, which the cast of the scan line below depends on.
    QImage image(width, height, QImage::Format_ARGB32);
    // The index runs on across rows instead of restarting: 300 x 200 with 30,000 background pixels
    // gives rows 0 to 99 in the source colour and the rest dark.
    qint64 index = 0;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x, ++index)
            line[x] = index < background ? qRgb(250, 244, 232) : qRgb(40, 50, 30 + (x + y) % 20);
    }
    return image;
}

Settings withTarget(const QColor& target)
{
    // Fields not set here keep their defaults; a case that needs another one changes the returned
    // copy.
    Settings settings;
    settings.targetColor = target;
    settings.edgeRadius = 0;
    return settings;
}

// Collects everything the session says.
struct Listener {
    explicit Listener(Session& session)
        : statuses(&session, &Session::statusChanged)
        , previews(&session, &Session::previewReady)
        , busy(&session, &Session::busyChanged)
        , sources(&session, &Session::sourceChanged)
        , exports(&session, &Session::exportFinished)
    {
    }

    QStringList statusTexts() const
    {
        QStringList texts;
        for (const QList<QVariant>& signal : statuses)
            texts.append(signal.at(0).toString());
        return texts;
    }

    QSignalSpy statuses;
    // Argument 0 is the preview image, argument 1 the number of processed pixels.
    QSignalSpy previews;
    QSignalSpy busy;
    QSignalSpy sources;
    // Argument 0 tells whether the export succeeded.
    QSignalSpy exports;
};

// Waits until the session has been idle for one more turn of the event loop (a pending job starts on that turn).
bool settled(Session& session)
{
    QElapsedTimer clock;
    clock.start();
    // The time limit turns a job that never ends into a failed QVERIFY in the caller instead of a
    // hanging test run.
    while (clock.elapsed() < zoravi::test::HangGuardMs) {
        QTest::qWait(5);
        // One idle reading is not enough: it may fall between the end of one job and the start of
        // a pending one, so events are processed and the state is read again.
        if (!session.isBusy()) {
            QCoreApplication::processEvents();
            if (!session.isBusy())
                return true;
        }
    }
    return false;
}

}  // namespace

class SessionTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;

private slots:
    void loadsAFile()
    {
        test::PngFixture fixture;
        fixture.width = 3200;
        fixture.height = 800;
        QCOMPARE(test::writePng(folder.filePath("wide.png"), fixture), QString());
        Session session;
        Listener listener(session);
        session.openFile(folder.filePath("wide.png"));
        // The job counts as running as soon as openFile returns, before any event is processed.
        QVERIFY(session.isBusy());
        QVERIFY(settled(session));
        QCOMPARE(listener.statusTexts(),
                 QStringList({ "正在读取原图...", "点击左侧原图选择底色，再调整目标颜色。" }));
        QCOMPARE(listener.sources.count(), 1);
        // One change to busy and one back to idle.
        QCOMPARE(listener.busy.count(), 2);
        QCOMPARE(session.name(), QStringLiteral("wide.png"));
        QCOMPARE(session.workingImage().size(), QSize(3200, 800));
        // The display copy is limited to 1600 on its longer side: 3200 x 800 is halved, while the
        // working image keeps its full size.
        QCOMPARE(session.display().size(), QSize(1600, 400));
        QCOMPARE(session.colorNote(), QStringLiteral("未识别色彩配置，按 sRGB 处理"));

        // A refused file shows its text and keeps the image that was there.
        QVERIFY(test::writeFile(folder.filePath("not-really.jpg"), test::tinyGif()));
        session.openFile(folder.filePath("not-really.jpg"));
        QVERIFY(settled(session));
        QCOMPARE(listener.statusTexts().last(), QStringLiteral("实际文件格式不在换底色支持范围内。"));
        QCOMPARE(listener.sources.count(), 1);
        QCOMPARE(session.name(), QStringLiteral("wide.png"));
        QCOMPARE(session.workingImage().size(), QSize(3200, 800));
    }

    void imagesHandedInDirectly()
    {
        Session session;
        Listener listener(session);
        // Only the side limit can refuse this image: it is one pixel too wide but holds just
        // 20,001 pixels.
        session.setSourceImage(QImage(20001, 1, QImage::Format_Grayscale8), QStringLiteral("too wide"));
        QCOMPARE(listener.statusTexts(),
                 QStringList({ "已取消。", "换底色体验版最多处理 1600 万像素，且单边不超过 20000 像素。" }));
        QCOMPARE(listener.sources.count(), 0);
        QVERIFY(session.workingImage().isNull());

        session.setSourceImage(partlyBackground(1000, 2400, 100), QStringLiteral("示例"));
        QCOMPARE(listener.sources.count(), 1);
        QCOMPARE(session.name(), QStringLiteral("示例"));
        // The scale is 1600 / 2400, so the width of 1000 becomes 666.67 and is cut down to 666,
        // not rounded up.
        QCOMPARE(session.display().size(), QSize(666, 1600));
        QVERIFY(!session.isBusy());
    }

    void previewReportsTheProcessedShare()
    {
        Session session;
        Listener listener(session);
        session.requestPreview(Settings());  // nothing to preview yet
        QVERIFY(!session.isBusy());
        session.setSourceImage(partlyBackground(4000, 4000, 1'234'567), QStringLiteral("share"));
        Settings settings = withTarget(QColor(10, 20, 30));
        settings.scope = 1;
        session.requestPreview(settings);
        QVERIFY(settled(session));
        QCOMPARE(listener.previews.count(), 1);
        const QImage preview = listener.previews.at(0).at(0).value<QImage>();
        QCOMPARE(preview.size(), QSize(1600, 1600));
        // The count refers to the original pixels; the 1600 x 1600 preview has only 2,560,000. The
        // share in the status is 1,234,567 / 16,000,000 = 7.716%, shown as 7.7%.
        QCOMPARE(listener.previews.at(0).at(1).toLongLong(), 1'234'567LL);
        QCOMPARE(listener.statusTexts().last(), QStringLiteral("原像素处理范围 7.7%；可调整去底色边并核对浅色细节。"));
    }

    // The running job is abandoned, the second request is replaced by the third, and only the third shows.
    void burstOfPreviews()
    {
        Session session;
        session.setSourceImage(partlyBackground(2000, 2000, 2'000'000), QStringLiteral("burst"));
        Listener listener(session);
        session.requestPreview(withTarget(QColor(200, 0, 0)));
        session.requestPreview(withTarget(QColor(0, 200, 0)));
        session.requestPreview(withTarget(QColor(0, 0, 200)));
        QVERIFY(settled(session));
        QCOMPARE(listener.previews.count(), 1);
        // The first 1,000 rows are background, so the corner pixel carries the target colour and
        // shows which request produced the preview.
        QCOMPARE(listener.previews.at(0).at(0).value<QImage>().pixel(0, 0), qRgb(0, 0, 200));
        QVERIFY(!listener.statusTexts().contains(staleText));
        // One text for the first job and one for the third; the second never starts.
        QCOMPARE(listener.statusTexts().count(test::previewingText), 2);
    }

    void cancelling()
    {
        Session session;
        Listener listener(session);
        session.cancel();
        QCOMPARE(listener.statusTexts(), QStringList("已取消。"));

        session.setSourceImage(partlyBackground(4000, 4000, 8'000'000), QStringLiteral("cancel"));
        // Drops the texts of the idle cancel and of the new source, so the comparison below covers
        // the preview alone.
        listener.statuses.clear();
        session.requestPreview(withTarget(Qt::red));
        // No event is processed since the request, so a result cannot have been delivered yet.
        session.cancel();
        QVERIFY(settled(session));
        QCOMPARE(listener.statusTexts(), QStringList({ test::previewingText, "正在取消...", staleText }));
        QCOMPARE(listener.previews.count(), 0);
    }

    void exporting()
    {
        Session session;
        session.setSourceImage(partlyBackground(300, 200, 30'000), QStringLiteral("export.png"));
        Listener listener(session);
        const QString target = folder.filePath("exported.png");
        session.requestExport(target, withTarget(Qt::red));
        QVERIFY(settled(session));
        QCOMPARE(listener.statusTexts(), QStringList({ "正在按原像素处理并导出...", "原尺寸 PNG 已保存，原文件未改动。" }));
        QCOMPARE(listener.exports.count(), 1);
        QCOMPARE(listener.exports.at(0).at(0).toBool(), true);
        QCOMPARE(QImage(target).size(), QSize(300, 200));

        // The same target again: the file from the first export now occupies the name, and the
        // refusal is still announced through exportFinished, with false.
        session.requestExport(target, withTarget(Qt::red));
        QVERIFY(settled(session));
        QCOMPARE(listener.statusTexts().last(), QStringLiteral("请使用未占用的 PNG 文件名；不会覆盖已有文件。"));
        QCOMPARE(listener.exports.count(), 2);
        QCOMPARE(listener.exports.at(1).at(0).toBool(), false);
    }

    void exportWhilePreviewRunsIsIgnored()
    {
        Session session;
        session.setSourceImage(partlyBackground(2000, 2000, 1'000'000), QStringLiteral("busy"));
        Listener listener(session);
        session.requestPreview(withTarget(Qt::red));
        // The request is dropped, not queued: even after the session settles there is neither a
        // file nor an exportFinished signal.
        session.requestExport(folder.filePath("ignored.png"), withTarget(Qt::red));
        QVERIFY(settled(session));
        QVERIFY(!QFile::exists(folder.filePath("ignored.png")));
        QCOMPARE(listener.exports.count(), 0);
        QCOMPARE(listener.previews.count(), 1);
    }

    // The destructor does not wait for the worker, and nothing arrives from it afterwards.
    void destroyedDuringAJob()
    {
        auto session = std::make_unique<Session>();
        session->setSourceImage(partlyBackground(4000, 4000, 4'000'000), QStringLiteral("gone"));
        int arrived = 0;
        QObject receiver;
        connect(session.get(), &Session::previewReady, &receiver, [&] { ++arrived; });
        connect(session.get(), &Session::statusChanged, &receiver, [&] { ++arrived; });
        session->requestPreview(withTarget(Qt::red));
        // Signals emitted while the request was being made do not count; only those after this
        // point matter.
        arrived = 0;
        session.reset();
        // Lets the pool's jobs end, so that whatever they post has been posted; the wait below
        // then gives it time to be delivered. Without both steps a count of zero would prove
        // little.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20);
        QCOMPARE(arrived, 0);
    }
};

// The test class is declared in this .cpp file, so the moc output must be included after it for
// Q_OBJECT to work.
ZORAVI_TEST_MAIN(SessionTest)
#include "tst_session.moc"
