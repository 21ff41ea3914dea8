/*
 * Drives RepeatService through its public calls and reads the answers from its signals:
 * fileDetected carries a file's verdict, detected a single check's verdict for the panel, and
 * detectionCancelled the paths that were dropped. The scheduling and merging tests plug in a
 * GatedAnalysis, which holds an analysis until the test releases its path, so the test decides
 * what runs, waits or ends. The remaining tests build the service with its default analysis and
 * give it real files in a shared temporary directory. Expected events are polled for with QTRY
 * macros; where nothing more may happen, a short fixed wait comes before the comparison.
 */
#include "gated_analysis.h"
#include "repeat_verdicts.h"
#include "support/psd_writer.h"
#include "support/repeat_patterns.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tools/repeat_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zoravi;
using test::allClear;
using test::broken;
using test::fullShape;
using test::GatedAnalysis;

namespace {

// A cap on real analyses of real files, reached only by a hang: two cores under load took more than 20 s.
constexpr int analysisCapMs = zoravi::test::HangGuardMs;

// Collects one argument of every recorded emission, in the order the signals arrived. The default,
// argument 0, is the path in fileDetected.
QStringList sources(const QSignalSpy& spy, int argument = 0)
{
    QStringList list;
    for (const QList<QVariant>& call : spy)
        list.append(call.at(argument).toString());
    return list;
}

// Two analyses started together report in either order, so comparisons of such pairs go through a
// set.
QSet<QString> asSet(const QStringList& list)
{
    return QSet<QString>(list.begin(), list.end());
}

// Nice values of this process's threads (field 19 of /proc/self/task/<id>/stat).
QList<int> threadNiceValues()
{
    // The listing is a snapshot: a thread may end before its stat file is opened, and such a
    // thread is skipped, not treated as a failure.
    QList<int> values;
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile stat(tasks.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The thread's name stands in parentheses and may itself hold spaces or brackets, so the
        // split begins after the last ")" and the space behind it. The first piece is then field
        // 3, the state, which puts field 19 at index 16.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 16)
            values.append(fields.at(16).toInt());
    }
    return values;
}

}  // namespace

// QTest runs the private slots as tests, and a slot ending in _data supplies the rows for the test
// of the same name. The class is declared in a .cpp file, so the moc output has to be included at
// the end. The temporary directory is shared by the tests that write files, hence the distinct
// file names in them.
class TestRepeatService : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void twoRunAtOnceTheRestWaitInOrder()
    {
        // The gate is declared before the service here and in the other gated tests, so it is
        // destroyed after it and outlives the analyzer calls the service makes.
        GatedAnalysis gate;
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        service.enqueueFiles({ "/p/a.png", "/p/b.png", "/p/c.png" });
        QTRY_COMPARE(gate.started().size(), 2);
        // Only the pair is fixed, not which of the two threads reports its start first.
        QCOMPARE(asSet(gate.started()),
                 QSet<QString>({ "/p/a.png", "/p/b.png" }));
        // Gives a wrongly started third analysis time to show up; comparing at once would pass
        // even if it were about to start.
        QTest::qWait(50);
        QCOMPARE(gate.started().size(), 2);

        // Ending the second file, not the first, shows that either slot can take the next queued
        // path. The result for b is announced while a is still running, so results follow
        // completion and not request order.
        gate.release("/p/b.png");
        QTRY_COMPARE(gate.started().size(), 3);
        QCOMPARE(gate.started().last(), QStringLiteral("/p/c.png"));
        QCOMPARE(sources(done), QStringList("/p/b.png"));
        QCOMPARE(done.first().at(2).value<RepeatStatus>(), RepeatNormal);

        gate.releaseAll({ "/p/a.png", "/p/c.png" });
        QTRY_COMPARE(done.size(), 3);
    }

    void cancelDropsQueuedThenRunningAndKeepsTheirSlots()
    {
        GatedAnalysis gate;
        gate.honourCancel = false;  // the running analyses end only when released
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        QSignalSpy cancelled(&service, &RepeatService::detectionCancelled);
        // Five paths on two slots leave 1 and 2 running and 3, 4 and 5 queued, which gives the
        // cancel both kinds of work to drop.
        service.enqueueFiles({ "/p/1.png", "/p/2.png", "/p/3.png", "/p/4.png", "/p/5.png" });
        QTRY_COMPARE(gate.started().size(), 2);

        service.cancel();
        QCOMPARE(cancelled.size(), 1);
        // One signal lists everything dropped: first the queued paths in their order, then the
        // running ones. The running pair is compared as a set because its order is not part of the
        // rule.
        const QStringList dropped = cancelled.first().first().toStringList();
        QCOMPARE(dropped.mid(0, 3), QStringList({ "/p/3.png", "/p/4.png", "/p/5.png" }));
        QCOMPARE(QSet<QString>(dropped.begin() + 3, dropped.end()), QSet<QString>({ "/p/1.png", "/p/2.png" }));

        // The stopped analyses still hold both slots.
        service.enqueueFiles({ "/p/6.png" });
        // If cancel() had freed the slots at once, 6.png would start during this wait and three
        // analyses would be running together.
        QTest::qWait(50);
        QCOMPARE(gate.started().size(), 2);
        // Once 1.png really ends its slot is free, and 6.png becomes the third start.
        gate.release("/p/1.png");
        QTRY_COMPARE(gate.started().size(), 3);
        gate.releaseAll({ "/p/2.png", "/p/6.png" });
        QTRY_COMPARE(done.size(), 1);
        // The released analyses of 1.png and 2.png also finish, but their paths were already
        // announced as cancelled. The wait lets a late result for them appear before the list is
        // compared; only 6.png may be in it.
        QTest::qWait(50);
        QCOMPARE(sources(done), QStringList("/p/6.png"));
    }

    void newCheckReplacesTheOldOne()
    {
        GatedAnalysis gate;
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        QSignalSpy shown(&service, &RepeatService::detected);
        QSignalSpy cancelled(&service, &RepeatService::detectionCancelled);
        service.check("/p/first.png", QImage());
        QTRY_COMPARE(gate.started().size(), 1);
        // The second check cancels the first before taking its place, so exactly one cancellation,
        // naming first.png, is expected right after the call, without waiting.
        service.check("/p/second.png", QImage());
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(cancelled.first().first().toStringList(), QStringList("/p/first.png"));
        QTRY_COMPARE(gate.started().size(), 2);
        gate.releaseAll({ "/p/first.png", "/p/second.png" });
        // Both analyses are released, yet one verdict reaches the panel and one file is reported:
        // the replaced check stays silent even when its analysis ends.
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), allClear);
        QCOMPARE(sources(done), QStringList("/p/second.png"));

        // An empty source only cancels.
        service.enqueueFiles({ "/p/third.png" });
        QTRY_COMPARE(gate.started().size(), 3);
        // The queued batch file is cancelled although no new check follows. The counts of 3 starts
        // and 1 result then have to stay as they were.
        service.check(QString(), QImage());
        QCOMPARE(cancelled.last().first().toStringList(), QStringList("/p/third.png"));
        QTest::qWait(50);
        QCOMPARE(gate.started().size(), 3);
        QCOMPARE(done.size(), 1);
    }

    // An analysis cancelled earlier and still running is not announced again by the next cancel.
    void aCancelAnnouncesOnlyWhatItStops()
    {
        GatedAnalysis gate;
        gate.honourCancel = false;  // the cancelled analysis runs on until released
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy cancelled(&service, &RepeatService::detectionCancelled);
        service.check("/p/first.png", QImage());
        QTRY_COMPARE(gate.started().size(), 1);
        service.check("/p/second.png", QImage());
        QTRY_COMPARE(gate.started().size(), 2);
        service.cancel();
        // The first of the two cancellations came from the second check replacing the first, the
        // other from cancel(). The first analysis is still running at that point, so a service
        // that listed all running work would name it twice.
        QCOMPARE(cancelled.size(), 2);
        QCOMPARE(cancelled.last().first().toStringList(), QStringList("/p/second.png"));
        // With honourCancel off neither analysis ends on its own, so both are let go before the
        // service is destroyed.
        gate.releaseAll({ "/p/first.png", "/p/second.png" });
    }

    // A batch asked for while a single-image check of one of its files still waits or runs takes that check over:
    // the batch's end speaks on the panel, not a verdict arriving after it.
    void aBatchTakesOverTheSingleCheckOfItsFile_data()
    {
        // The two rows cover both states the single check can be in when the batch arrives:
        // already analysing, or still waiting for a slot.
        QTest::addColumn<bool>("startedFirst");
        QTest::newRow("running") << true;
        QTest::newRow("queued") << false;
    }

    void aBatchTakesOverTheSingleCheckOfItsFile()
    {
        QFETCH(bool, startedFirst);
        GatedAnalysis gate;
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        QSignalSpy shown(&service, &RepeatService::detected);
        if (!startedFirst) {
            service.enqueueFiles({ "/p/busy1.png", "/p/busy2.png" });  // the two slots stay taken
            QTRY_COMPARE(gate.started().size(), 2);
        }
        // In the queued row this call also cancels the busy files, as any new check does with
        // earlier work. That is why they are absent from the results expected below.
        service.check("/p/c.png", QImage());
        if (startedFirst)
            QTRY_COMPARE(gate.started().size(), 1);
        // c.png is already known to the service as a single check; a.png is new. The batch has to
        // adopt the first and add the second.
        service.enqueueFiles({ "/p/a.png", "/p/c.png" });
        gate.releaseAll({ "/p/busy1.png", "/p/busy2.png", "/p/a.png", "/p/c.png" });
        QTRY_COMPARE(asSet(sources(done)), QSet<QString>({ "/p/a.png", "/p/c.png" }));
        // Taking over means reusing the analysis, not starting another one for the same path. Its
        // verdict comes through fileDetected, while detected, the panel's signal, stays silent.
        QCOMPARE(gate.started().count("/p/c.png"), 1);
        QCOMPARE(shown.size(), 0);
    }

    void bulkRequestsAreDeduplicatedByPath()
    {
        GatedAnalysis gate;
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        // Cleaned paths compare exactly: letter case makes another file here.
        service.enqueueFiles({ "/p/a/b.png", "/p/a/./b.png", "/p/a//b.png", "", "/p/A/B.PNG", "/p/a/b.png" });
        QTRY_COMPARE(gate.started().size(), 2);
        QCOMPARE(asSet(gate.started()),
                 QSet<QString>({ "/p/a/b.png", "/p/A/B.PNG" }));
        // Here the duplicates meet work that is already running instead of entries in the same
        // list. The first path cleans to /p/a/b.png, so neither request adds anything; had one
        // been queued, it would start once the releases free a slot and raise the count to 3.
        service.enqueueFiles({ "/p/a/../a/b.png", "/p/A/B.PNG" });
        gate.releaseAll({ "/p/a/b.png", "/p/A/B.PNG" });
        QTRY_COMPARE(done.size(), 2);
        QTest::qWait(50);
        QCOMPARE(gate.started().size(), 2);
    }

    void mergedVerdicts_data()
    {
        // A row holds the preview, whether the file goes through check() or the bulk queue, what
        // the analysis returns or whether it throws, and the merged text and status expected. The
        // status is the enum as a number: in these rows 0 goes with a clean verdict, 1 with a seam
        // in one direction or an unspecified abnormality, 2 with both directions and 3 with
        // "cannot judge".
        QTest::addColumn<QImage>("preview");
        QTest::addColumn<bool>("single");
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");

        QImage clean(64, 64, QImage::Format_RGB32);
        clean.fill(Qt::darkCyan);
        // Red climbs from 0 at the left edge to 255 at the right, so copies laid side by side meet
        // in a full step. Each column has one colour from top to bottom, so the other pair of
        // edges continues and only the left-right seam can be found.
        QImage leftRightStep(256, 64, QImage::Format_RGB32);
        for (int x = 0; x < 256; ++x) {
            for (int y = 0; y < 64; ++y)
                leftRightStep.setPixel(x, y, qRgb(x, 60, 60));
        }
        const QString tooLarge = QStringLiteral("无法判断：图像超出当前自动检查的尺寸上限");
        const QString noPreview = QStringLiteral("无法判断：尚无预览图");
        const QString oneWay = QStringLiteral("仅左右方向检测到回位，其他方向未确认（请人工核对）");
        const QString cutJpeg = QStringLiteral("JPEG 文件不完整");

        // The analysis reports everything clear, but the preview's left and right edges do not
        // meet. The worse finding wins, giving status 1.
        QTest::newRow("preview seam beats a clean analysis")
            << leftRightStep << true << fullShape(allClear, true, true) << false << broken("左右", "有") << 1;
        QTest::newRow("analysis seams both ways")
            << clean << true << fullShape(broken("左右和上下", "都有"), true, true, true, true) << false
            << broken("左右和上下", "都有") << 2;
        QTest::newRow("one direction found") << QImage() << false << fullShape(oneWay, true, false) << false
                                             << oneWay << 1;
        // The size limit is no verdict on the picture, so a clean preview may decide and gives
        // status 0. The next row sends the same result through the bulk queue, where no preview
        // exists, and the limit itself becomes the answer with status 3.
        QTest::newRow("too large, clean preview")
            << clean << true << QJsonObject { { "status", tooLarge }, { "abnormal", false } } << false << allClear
            << 0;
        QTest::newRow("too large, in bulk")
            << QImage() << false << QJsonObject { { "status", tooLarge }, { "abnormal", false } } << false
            << tooLarge << 3;
        QTest::newRow("no period, in bulk")
            << QImage() << false << fullShape(QStringLiteral("无法判断：未找到可信的重复周期"), false, false)
            << false << QStringLiteral("无法判断：未找到可信的重复周期") << 3;
        // Without a preview both reasons are joined in one text: no preview yet, and a source that
        // cannot be decoded again. The single checks of undecodable files below name the second
        // reason alone.
        QTest::newRow("undecodable, in bulk") << QImage() << false << QJsonObject { { "error", "decode" } } << false
                                              << noPreview + QStringLiteral("；源文件无法再次解码") << 3;
        // A file the analysis could not read is never judged, whatever its preview looked like.
        QTest::newRow("analysis throws, clean preview")
            << clean << true << QJsonObject() << true << QStringLiteral("无法判断：周期分析未完成") << 3;
        QTest::newRow("undecodable, clean preview") << clean << true << QJsonObject { { "error", "decode" } } << false
                                                    << QStringLiteral("无法判断：源文件无法再次解码") << 3;
        // Even a seam visible in the preview does not turn an unreadable file into status 1; it
        // stays at 3.
        QTest::newRow("undecodable, preview with a seam")
            << leftRightStep << true << QJsonObject { { "error", "decode" } } << false
            << QStringLiteral("无法判断：源文件无法再次解码") << 3;
        // The reader's reason for refusing the file is what the panel says, in bulk and beside any preview.
        const QJsonObject refused { { "error", "decode" }, { "reason", cutJpeg } };
        QTest::newRow("refused with a reason, in bulk") << QImage() << false << refused << false
                                                        << QStringLiteral("无法判断：") + cutJpeg << 3;
        QTest::newRow("refused with a reason, clean preview") << clean << true << refused << false
                                                              << QStringLiteral("无法判断：") + cutJpeg << 3;
        // In bulk there is no preview: the edges of the picture the analysis decoded stand in for it.
        QJsonObject unit = fullShape(QStringLiteral("无法判断：未找到可信的重复周期"), false, false);
        // The base result finds no period and would end in status 3, as in the earlier row. The
        // edge fields added here supply the verdict instead: status 0 and the all-clear text.
        unit.insert("edgeStatus", int(RepeatNormal));
        unit.insert("edgeText", allClear);
        unit.insert("edgeHorizontalBroken", false);
        unit.insert("edgeVerticalBroken", false);
        QTest::newRow("single unit in bulk, clean edges") << QImage() << false << unit << false << allClear << 0;
        QJsonObject seamedUnit = unit;
        seamedUnit.insert("edgeStatus", int(RepeatOneDirection));
        seamedUnit.insert("edgeText", QStringLiteral("回位不正常：上下边缘有明显断层接缝（预览检查，请人工核对）"));
        // The copy keeps edgeHorizontalBroken at false, so the top-bottom pair is the only one
        // marked broken and the expected status is 1, not 2.
        seamedUnit.insert("edgeVerticalBroken", true);
        QTest::newRow("single unit in bulk, seamed edges") << QImage() << false << seamedUnit << false
                                                           << broken("上下", "有") << 1;
        // On the canvas the screen's preview decides, not the analysis's copy of it.
        QTest::newRow("single check keeps the screen's preview")
            << leftRightStep << true << unit << false << broken("左右", "有") << 1;
        // An empty object counts as an analysis that did not finish. It shares that wording with
        // the throwing row, here joined to the missing preview.
        QTest::newRow("empty result") << QImage() << false << QJsonObject() << false
                                      << noPreview + QStringLiteral("；周期分析未完成") << 3;
        // Texts without flags are classified by their wording.
        QTest::newRow("wording: both edges")
            << QImage() << false << QJsonObject { { "status", "左右边缘与上下边缘" } } << false
            << QStringLiteral("左右边缘与上下边缘") << 2;
        QTest::newRow("wording: abnormal") << QImage() << false << QJsonObject { { "status", "回位不正常" } } << false
                                           << QStringLiteral("回位不正常") << 1;
    }

    void mergedVerdicts()
    {
        QFETCH(QImage, preview);
        QFETCH(bool, single);
        QFETCH(QJsonObject, result);
        QFETCH(bool, throws);
        QFETCH(QString, text);
        QFETCH(int, status);
        GatedAnalysis gate;
        // The canned result is stored under the path, and the gate is opened before the service
        // asks, so the analysis need not wait for the test.
        gate.results.insert("/p/x.png", result);
        gate.throwing = throws;
        gate.release("/p/x.png");
        RepeatService service(gate.analyzer(), nullptr);
        QSignalSpy done(&service, &RepeatService::fileDetected);
        QSignalSpy shown(&service, &RepeatService::detected);
        if (single)
            service.check("/p/x.png", preview);
        else
            service.enqueueFiles({ "/p/x.png" });
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(done.first().at(0).toString(), QStringLiteral("/p/x.png"));
        QCOMPARE(done.first().at(1).toString(), text);
        QCOMPARE(int(done.first().at(2).value<RepeatStatus>()), status);
        // A bulk file is reported through fileDetected alone. A single check emits detected as
        // well, and both signals must carry the same text and status.
        QCOMPARE(shown.size(), single ? 1 : 0);
        if (single) {
            QCOMPARE(shown.first().at(0).toString(), text);
            QCOMPARE(int(shown.first().at(1).value<RepeatStatus>()), status);
        }
    }

    void realFilesAreAnalysedNotThePreview()
    {
        const QSize size(512, 512);
        const QString seamed = dir.filePath("seamed.png");
        const QString seamless = dir.filePath("seamless.png");
        const QString flat = dir.filePath("flat.png");
        // The tile is built with a seam in the second direction only, and 128-pixel tiles fill the
        // 512-pixel picture four times each way. The period therefore repeats inside the file,
        // with top-bottom seams to find.
        QVERIFY(test::tiled(test::seamedTile(QSize(128, 128), false, true), size).save(seamed));
        QVERIFY(test::tiled(test::seamlessTile(QSize(128, 128)), size).save(seamless));
        QImage grey(200, 200, QImage::Format_RGB32);
        grey.fill(Qt::gray);
        QVERIFY(grey.save(flat));

        RepeatService service;
        QSignalSpy done(&service, &RepeatService::fileDetected);
        QSignalSpy shown(&service, &RepeatService::detected);
        // The preview on screen looks clean; the file itself has top-bottom seams.
        service.check(seamed, grey);
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, analysisCapMs);
        QCOMPARE(shown.first().first().toString(), broken("上下", "有"));

        // In bulk a single repeat unit and a flat picture repeat nowhere inside themselves; their edges, which
        // continue each other, judge them as they do on the canvas.
        const QString unit = dir.filePath("unit.png");
        QVERIFY(test::seamlessUnit(QSize(750, 500)).save(unit));
        service.enqueueFiles({ seamless, flat, unit });
        // Four results are one from the single check, which reports through fileDetected too, and
        // three from the batch.
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 4, analysisCapMs);
        // Two files are analysed at a time, so completion order varies; the verdicts are looked up
        // by path instead of position.
        QHash<QString, QPair<QString, int>> verdicts;
        for (const QList<QVariant>& call : done)
            verdicts.insert(call.at(0).toString(), { call.at(1).toString(), int(call.at(2).value<RepeatStatus>()) });
        QCOMPARE(verdicts.value(seamed), qMakePair(broken("上下", "有"), 1));
        QCOMPARE(verdicts.value(seamless), qMakePair(allClear, 0));
        QCOMPARE(verdicts.value(flat), qMakePair(allClear, 0));
        QCOMPARE(verdicts.value(unit), qMakePair(allClear, 0));
    }

    // The canvas shows a 16-bit CMYK TIFF and a PSD through the program's readers; the check reads them the same
    // way and judges the files themselves, instead of a clean preview beside "cannot decode".
    void deepTiffsAndDocumentsAreJudged()
    {
        // The seam is in the left-right direction this time. Both files below are written from
        // these same pixels, three bytes each, so both must get the same verdict.
        const QImage tiles = test::tiled(test::seamedTile(QSize(128, 128), true, false), QSize(512, 512));
        const QString deep = dir.filePath("deep.tif");
        test::TiffFixture fixture;
        fixture.width = 512;
        fixture.height = 512;
        fixture.samplesPerPixel = 4;
        // Photometric 5 is the TIFF value for separated inks; with four samples per pixel that
        // means CMYK.
        fixture.photometric = 5;
        fixture.bitsPerSample = 16;
        fixture.rowsPerStrip = 128;
        QCOMPARE(test::writeTiff(deep, fixture, [&](int, int y, uint8_t* row, qsizetype) {
                     auto* inks = reinterpret_cast<quint16*>(row);
                     for (int x = 0; x < 512; ++x) {
                         // Ink is the complement of light, and multiplying by 257 spreads 8 bits
                         // over the full 16: red 255 gives cyan 0, red 200 gives 55 * 257 = 14135,
                         // and red 0 gives 65535. Black stays 0, so the three colour inks carry
                         // the whole picture.
                         for (int c = 0; c < 3; ++c)
                             inks[x * 4 + c] = quint16((255 - tiles.constScanLine(y)[x * 3 + c]) * 257);
                         inks[x * 4 + 3] = 0;
                     }
                 }),
                 QString());
        const QString document = dir.filePath("tiles.psd");
        test::PsdFixture psd;
        psd.width = 512;
        psd.height = 512;
        QCOMPARE(test::writePsd(document, psd,
                                [&](int x, int y, int channel) { return tiles.constScanLine(y)[x * 3 + channel]; }),
                 QString());
        QImage clean(64, 64, QImage::Format_RGB32);
        clean.fill(Qt::darkCyan);
        RepeatService service;
        QSignalSpy shown(&service, &RepeatService::detected);
        for (const QString& file : { deep, document }) {
            // Emptying the spy makes the count of 1 below belong to this file; otherwise the
            // second pass would match the first file's verdict.
            shown.clear();
            service.check(file, clean);
            QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, analysisCapMs);
            QCOMPARE(shown.first().at(0).toString(), broken("左右", "有"));
            QCOMPARE(int(shown.first().at(1).value<RepeatStatus>()), int(RepeatOneDirection));
        }
    }

    void analysesRunInBackgroundMode()
    {
        // A named pipe keeps the analysis waiting in its open() until the test writes to it.
        const QString pipe = dir.filePath("pipe.png");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        RepeatService service;
        QSignalSpy done(&service, &RepeatService::fileDetected);
        service.enqueueFiles({ pipe });
        // Whatever happens, the waiting analysis gets its bytes. A non-blocking open fails while nobody reads, so
        // it is tried until the analysis has opened its end.
        const auto feedPipe = [&pipe] {
            // At most 500 tries 10 ms apart, about five seconds, so a missing reader cannot hang
            // the test here.
            for (int attempt = 0; attempt < 500; ++attempt) {
                const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    [[maybe_unused]] const auto written = ::write(fd, "not an image", 12);
                    ::close(fd);
                    return;
                }
                QThread::msleep(10);
            }
        };
        // A failing QTRY_VERIFY returns from the test at once. The guard is declared after the
        // service and so runs before its destructor, which lets the blocked analysis go on instead
        // of leaving it stuck in open().
        auto guard = qScopeGuard(feedPipe);
        // 19 is the weakest priority Linux gives by nice value. One thread of the process having
        // it is enough.
        const auto background = [] { return threadNiceValues().contains(19); };
        QTRY_VERIFY(background());
        // On success the pipe is fed by hand, because the verdict is awaited next; a guard left
        // armed would feed it a second time on return.
        guard.dismiss();
        feedPipe();
        QTRY_COMPARE(done.size(), 1);
        // The bytes written are no picture, so the verdict says the format is not supported. It
        // also proves that the analysis got past the pipe and ended normally.
        QCOMPARE(done.first().at(1).toString(), QStringLiteral("无法判断：此格式暂不支持回位检查"));
    }

    void destroyingTheServiceAnnouncesItsWork()
    {
        GatedAnalysis gate;
        // Held by pointer so that the service can be destroyed in the middle of the test, while
        // its signal is still being listened to.
        auto service = std::make_unique<RepeatService>(gate.analyzer(), nullptr);
        QStringList dropped;
        connect(service.get(), &RepeatService::detectionCancelled, this,
                [&dropped](const QStringList& paths) { dropped = paths; });
        service->enqueueFiles({ "/p/1.png", "/p/2.png", "/p/3.png" });
        QTRY_COMPARE(gate.started().size(), 2);
        service.reset();
        // No waiting is needed: the announcement is made during the destruction itself. The queued
        // 3.png comes first, followed by the two running files, the same order as with cancel().
        QCOMPARE(dropped.size(), 3);
        QCOMPARE(dropped.first(), QStringLiteral("/p/3.png"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestRepeatService)
#include "tst_repeat_service.moc"
