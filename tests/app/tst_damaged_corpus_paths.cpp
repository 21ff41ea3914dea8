// The damaged-picture corpus through every path that reads a picture: the preview, both thumbnail decodes (the
// cache's and the full one with its ImageMagick fallback), the ImageMagick fallback itself, multi-image compare, the
// repeat check in bulk, the fabric board, conversion and the cloud input on both sides. One row per file, one column
// per path: a damaged file is refused by each path with a reason, never drawn as whole or judged; a JPEG that lacks
// only its end marker, or has a little padding before it, is shown whole by each.
#include "support/damaged_corpus.h"
#include "support/test_main.h"
#include "support/tone_files.h"

#include "cloud/image_input.h"
#include "gallery/gallery_image_compare_dialog.h"
#include "gallery/thumbnail_cache.h"
#include "gallery/thumbnail_decoders.h"
#include "imaging/load_preview.h"
#include "imaging/magick_runner.h"
#include "imaging/repeat_types.h"
#include "service/jobs/cloud_input_check.h"
#include "tools/fabric_board_generator.h"
#include "tools/fabric_board_input.h"
#include "tools/format_converter.h"
#include "tools/repeat_service.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// What one path made of a file: a picture (or a verdict) and the reason it gave when it refused.
struct PathOutcome {
    bool applies = true;  // the path takes files of this kind at all
    bool picture = false;
    QString reason;
};

PathOutcome notTaken()
{
    PathOutcome outcome;
    outcome.applies = false;
    return outcome;
}

QString suffixOf(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

bool cloudKind(const QString& path)
{
    return QStringList { "jpg", "png", "tif" }.contains(suffixOf(path));
}

PathOutcome previewOutcome(const QString& path)
{
    const Preview preview = loadPreview(path, {});
    return { true, !preview.image.isNull(), preview.error };
}

PathOutcome thumbnailCacheOutcome(const QString& path)
{
    QString refusal;
    const QImage image = fileThumbnail(path, {}, nullptr, &refusal);
    return { true, !image.isNull(), refusal };
}

// The full decode, also when its caller asks for no reason (the fallback must not draw what the first decoder
// refused).
PathOutcome thumbnailFullOutcome(const QString& path)
{
    QString refusal;
    const QImage image = decodeFullThumbnail(path, {}, nullptr, &refusal);
    const QImage unasked = decodeFullThumbnail(path);
    return { true, !image.isNull() || !unasked.isNull(), refusal };
}

PathOutcome magickOutcome(const QString& path)
{
    const Preview preview = magickLimitedPreview(path, QSize(previewBound, previewBound));
    return { true, !preview.image.isNull(), preview.error };
}

PathOutcome compareOutcome(const QString& path)
{
    GalleryImageCompareDialog dialog({ path }, nullptr);
    auto* caption = dialog.findChild<QLabel*>(QStringLiteral("galleryCompareFile0"));
    if (!caption)
        return { true, true, QStringLiteral("no caption") };
    const auto done = [caption] {
        return caption->text().endsWith(QStringLiteral("读取失败")) || caption->text().contains(QStringLiteral(" × "));
    };
    if (!QTest::qWaitFor(done, HangGuardMs))
        return { true, true, QStringLiteral("never loaded") };
    const bool failed = caption->text().endsWith(QStringLiteral("读取失败"));
    return { true, !failed, failed ? caption->toolTip() : QString() };
}

// The repeat check in bulk (全部检查): the verdict's text is what the panel says.
PathOutcome repeatOutcome(const QString& path, QString* text)
{
    RepeatService service;
    std::vector<std::pair<QString, RepeatStatus>> verdicts;
    QObject::connect(&service, &RepeatService::fileDetected, &service,
                     [&verdicts](const QString&, const QString& status, RepeatStatus result) {
                         verdicts.emplace_back(status, result);
                     });
    service.enqueueFiles({ path });
    if (!QTest::qWaitFor([&verdicts] { return !verdicts.empty(); }, HangGuardMs))
        return { true, true, QStringLiteral("no verdict") };
    *text = verdicts.front().first;
    const bool judged = verdicts.front().second != RepeatCannotJudge;
    const QString refusal = loadPreview(path, {}).error;
    // A refusal names the reader's reason; a generic "cannot decode" does not count as one.
    const bool reasoned = !judged && !refusal.isEmpty() && text->contains(refusal);
    return { true, judged, reasoned ? *text : QString() };
}

PathOutcome boardOutcome(const QString& path, const QString& output)
{
    if (!isFabricBoardSourceFile(path))
        return notTaken();
    FabricBoardOptions options;
    options.sources = { path };
    options.outputDirectory = output;
    options.boardWidthCm = 5;
    options.boardHeightCm = 4;
    options.printWidthCm = 2;
    options.printHeightCm = 2;
    options.stampFileName = false;
    const std::atomic<bool> cancel { false };
    const FabricBoardResult result = generateFabricBoards(options, cancel, {});
    return { true, result.success || result.boardCount > 0, result.success ? QString() : result.message };
}

PathOutcome conversionOutcome(const QString& path, const QString& target)
{
    if (magickExecutable().isEmpty())
        return notTaken();
    FormatConverter converter;
    QSignalSpy completed(&converter, &FormatConverter::completed);
    if (converter.start(path, target, QStringLiteral("PNG"), QSize(600, 400), QSize(-1, -1), 0, true) && completed.isEmpty())
        completed.wait(HangGuardMs);
    if (completed.isEmpty())
        return { true, true, QStringLiteral("no outcome") };
    const bool success = completed.first().at(0).toBool();
    const bool written = QFileInfo::exists(target);
    QFile::remove(target);
    return { true, success || written, success ? QString() : completed.first().at(1).toString() };
}

PathOutcome cloudProgramOutcome(const QString& path)
{
    if (!cloudKind(path))
        return notTaken();
    const QString refusal = cloud::cloudImageDataRefusal(path);
    return { true, refusal.isEmpty(), refusal };
}

PathOutcome cloudServiceOutcome(const QString& path)
{
    if (!cloudKind(path))
        return notTaken();
    const QString suffix = suffixOf(path);
    const QString coder = suffix == QLatin1String("jpg") ? QStringLiteral("JPEG")
        : suffix == QLatin1String("tif")                 ? QStringLiteral("TIFF")
                                                         : QStringLiteral("PNG");
    // The upload's header check first, as the service runs them.
    QString refusal = service::checkCloudInput(path, coder).refusal;
    if (refusal.isEmpty())
        refusal = service::checkCloudInputData(path, coder);
    return { true, refusal.isEmpty(), refusal };
}

const QStringList pathNames { "preview", "thumbnail cache", "thumbnail full", "ImageMagick", "compare",
                              "repeat check", "fabric board", "conversion", "cloud program", "cloud service" };

}  // namespace

class DamagedCorpusPathsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Per path: files refused with a reason, files drawn or judged, files refused without one.
    QMap<QString, std::array<int, 3>> tally;

    std::vector<PathOutcome> everyPath(const QString& path, QString* repeatText)
    {
        const QString output = dir.filePath(QStringLiteral("boards-") + QFileInfo(path).completeBaseName());
        QDir().mkpath(output);
        return { previewOutcome(path),
                 thumbnailCacheOutcome(path),
                 thumbnailFullOutcome(path),
                 magickExecutable().isEmpty() ? notTaken() : magickOutcome(path),
                 compareOutcome(path),
                 repeatOutcome(path, repeatText),
                 boardOutcome(path, output),
                 conversionOutcome(path, dir.filePath(QStringLiteral("converted.png"))),
                 cloudProgramOutcome(path),
                 cloudServiceOutcome(path) };
    }

private slots:
    // The generated damage is damage as libjpeg itself sees it, not a picture that only looks different.
    void corpusJpegsAreDamagedForLibjpeg()
    {
        QStringList unseen;
        for (const QString& name : damagedCorpusNames()) {
            if (!name.startsWith(QLatin1String("tone-")) || !name.endsWith(QLatin1String(".jpg")))
                continue;
            const QString path = dir.filePath(name);
            QCOMPARE(writeCorpusFile(path), QString());
            if (!name.contains(QLatin1String("progressive-cut-end-appended")) && libjpegWarnings(path) == 0)
                unseen.append(name);
        }
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(QStringLiteral(", "))));
    }

    void damagedFilesAreRefusedEverywhere_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : damagedCorpusNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void damagedFilesAreRefusedEverywhere()
    {
        QFETCH(QString, name);
        const QString path = dir.filePath(name);
        QCOMPARE(writeCorpusFile(path), QString());
        QString repeatText;
        const std::vector<PathOutcome> outcomes = everyPath(path, &repeatText);
        QStringList wrong;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const PathOutcome& outcome = outcomes[i];
            if (!outcome.applies)
                continue;
            std::array<int, 3>& counts = tally[pathNames.at(qsizetype(i))];
            if (outcome.picture) {
                ++counts[1];
                wrong.append(pathNames.at(qsizetype(i)) + QStringLiteral(": drawn or judged"));
            } else if (outcome.reason.isEmpty()) {
                ++counts[2];
                wrong.append(pathNames.at(qsizetype(i)) + QStringLiteral(": refused without a reason")
                             + (i == 5 ? QStringLiteral(" (") + repeatText + QStringLiteral(")") : QString()));
            } else {
                ++counts[0];
            }
        }
        QFile::remove(path);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    }

    void wholeJpegsAreShownEverywhere_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : wholeCorpusNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void wholeJpegsAreShownEverywhere()
    {
        QFETCH(QString, name);
        const QString path = dir.filePath(name);
        QCOMPARE(writeCorpusFile(path), QString());
        QVERIFY(libjpegWarnings(path) > 0);  // whole all the same
        const QString whole = dir.filePath(QStringLiteral("whole-") + name);
        QCOMPARE(writeToneFile(whole, name.contains(QLatin1String("progressive")) ? ToneFile::ProgressiveJpeg : ToneFile::Jpeg),
                 QString());
        QString repeatText;
        const std::vector<PathOutcome> outcomes = everyPath(path, &repeatText);
        QString wholeRepeatText;
        repeatOutcome(whole, &wholeRepeatText);
        QStringList wrong;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const PathOutcome& outcome = outcomes[i];
            const bool shown = i == 5 ? repeatText == wholeRepeatText : outcome.picture && outcome.reason.isEmpty();
            if (outcome.applies && !shown)
                wrong.append(pathNames.at(qsizetype(i)) + QStringLiteral(": ") + outcome.reason);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
        QCOMPARE(loadPreview(path, {}).image, loadPreview(whole, {}).image);
    }

    void cleanupTestCase()
    {
        for (auto it = tally.cbegin(); it != tally.cend(); ++it) {
            qInfo("%-16s refused with a reason %3d, drawn or judged %3d, refused without a reason %3d",
                  qPrintable(it.key()), it.value()[0], it.value()[1], it.value()[2]);
        }
    }
};

ZORAVI_TEST_MAIN(DamagedCorpusPathsTest)
#include "tst_damaged_corpus_paths.moc"
