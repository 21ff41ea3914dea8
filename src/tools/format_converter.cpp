/*
 * Converts one image into another format with ImageMagick as a child process and places the result
 * under a name that must be free. After the request is validated, a JCH source first goes through
 * a helper process that writes a PNG, and ImageMagick then runs on the same QProcess; for other
 * sources a completeness check runs on the thread pool beside ImageMagick, and conclude waits for
 * both. Runs end in finishRun, which removes the temporary folder, and report through completed,
 * except a cancelled one, which ends silently. The running flag tells the slots whether a signal
 * still belongs to a live run.
 */
#include "tools/format_converter.h"

#include "imaging/image_completeness.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/recorded_resolution.h"
#include "platform/no_replace_move.h"
#include "platform/path_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtConcurrentRun>

#include <unistd.h>

namespace zoravi {

namespace {

// Upper limit both for a requested resolution and for a recorded one that is kept.
constexpr int maxDpi = 9600;
// What a source's own resolution is replaced with when it records one no print could have (1/65536 ppi, a million
// ppi): ImageMagick's and the preview's own default.
constexpr int fallbackDpi = 72;
constexpr int maxSide = 200000;
constexpr int killWaitMs = 2000;
constexpr qint64 copyChunkBytes = 1024 * 1024;
constexpr qint64 errorTextBytes = 2048;

// Ten minutes for each child process: launch restarts the timer, so a JCH conversion may take this
// long twice.
int timeLimitMs = 600000;

// While this is empty, the application's own executable decodes JCH files.
QString& helperProgramOverride()
{
    static QString program;
    return program;
}

const QString textDone = QStringLiteral("转换完成，已另存新文件。");
const QString textBadDpi = QStringLiteral("此格式不支持所选 DPI，请选择默认分辨率；原文件未改动。");
const QString textBadSize = QStringLiteral("自定义尺寸超出范围或不符合比例设置；ICO 最大 256 像素。");
const QString textBadTarget =
    QStringLiteral("请选择未占用的目标文件，并保持扩展名与所选格式一致；原文件未改动。");
const QString textNoTool = QStringLiteral("转换组件未安装；原文件未改动。");
const QString textNoTempDir = QStringLiteral("无法创建转换临时目录；原文件未改动。");
const QString textNoStart = QStringLiteral("转换组件无法启动；原文件未改动。");
const QString textTimeout = QStringLiteral("转换超时；原文件未改动。");
// Follows the reason given by the JCH helper, which is why it begins with a separator.
const QString textUnchanged = QStringLiteral("；原文件未改动。");
const QString textFailed = QStringLiteral("转换失败或超过可用资源；原文件未改动。");
const QString textJchChanged = QStringLiteral("JCH 原图尺寸发生变化，请重新打开后转换；原文件未改动。");
const QString textBadOutput = QStringLiteral("转换结果未通过尺寸检查；原文件未改动。");
const QString textTargetAppeared = QStringLiteral("目标文件已存在，请选择其他文件名；原文件未改动。");
const QString textCannotSave = QStringLiteral("无法保存转换结果；原文件未改动。");
const QString textSaveFailed = QStringLiteral("保存转换结果失败；原文件未改动。");

bool hasNegativeSide(QSize size)
{
    return size.width() < 0 || size.height() < 0;
}

// The resolution to write instead of the one the source records when that one is out of every sane range; 0 when
// the source's own may be kept (sane, or none recorded).
int absurdSourceDpiFallback(const QString& source)
{
    const RecordedResolution recorded = readRecordedResolution(source);
    if (!recorded.recorded())
        return 0;
    // Both axes must lie within 1 to 9600, so one bad axis replaces the pair: 1/65536 by 300 is
    // written as 72.
    const auto sane = [](double dotsPerInch) { return dotsPerInch >= 1 && dotsPerInch <= maxDpi; };
    return sane(recorded.dotsPerInchX) && sane(recorded.dotsPerInchY) ? 0 : fallbackDpi;
}

// Something is at the path, a dangling link included.
bool occupied(const QString& path)
{
    // exists() follows links and is false for a dangling one, so the link itself is tested as
    // well.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QStringList formatOptions(const QString& format, QSize outputSize)
{
    // For formats written without transparency. Fully transparent pixels take the white background
    // before the alpha channel is switched off; the other way round, their hidden colours would
    // show.
    const QStringList flatten { QStringLiteral("-background"), QStringLiteral("white"), QStringLiteral("-alpha"),
                                QStringLiteral("background"),  QStringLiteral("-alpha"), QStringLiteral("off"),
                                QStringLiteral("-colorspace"), QStringLiteral("sRGB"),   QStringLiteral("-depth"),
                                QStringLiteral("8") };
    if (format == QLatin1String("JPG"))
        return flatten + QStringList { QStringLiteral("-quality"), QStringLiteral("95") };
    if (format == QLatin1String("TIF"))
        return { QStringLiteral("-compress"), QStringLiteral("None") };
    if (format == QLatin1String("WebP"))
        return { QStringLiteral("-define"), QStringLiteral("webp:lossless=true") };
    if (format == QLatin1String("BMP"))
        return flatten;
    if (format == QLatin1String("ICO")) {
        QStringList options;
        // Only when no size was requested. The > flag shrinks larger pictures and keeps their
        // proportions: 1024 by 512 becomes 256 by 128, while 64 by 64 stays as it is.
        if (hasNegativeSide(outputSize))
            options << QStringLiteral("-resize") << QStringLiteral("256x256>");
        return options + QStringList { QStringLiteral("-colorspace"), QStringLiteral("sRGB"), QStringLiteral("-depth"),
                                       QStringLiteral("8") };
    }
    return {};
}

// The name goes in front of the output path as an explicit coder, so ImageMagick does not choose
// the format from the extension.
QString outputCoder(const QString& format)
{
    if (format == QLatin1String("JPG"))
        return QStringLiteral("JPEG");
    if (format == QLatin1String("TIF"))
        return QStringLiteral("TIFF");
    if (format == QLatin1String("BMP"))
        return QStringLiteral("BMP3");
    return format.toUpper();
}

// Asks for the size without decoding the pixels. A file that cannot be read gives (-1, -1), which
// hasNegativeSide recognises.
QSize readSize(const QString& path, const QByteArray& format = {})
{
    QImageReader reader(path, format);
    if (format.isEmpty())
        reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    return size.isValid() ? size : QSize(-1, -1);
}

// The file's data reaches the disk before its name is placed, as a save file would do it.
bool syncFile(QFile& file)
{
    // flush() only hands Qt's buffer to the system; fsync() is what waits for the disk.
    return file.flush() && ::fsync(file.handle()) == 0;
}

}  // namespace

// The names are compared case-sensitively, and an unknown one gives an empty string, which makes
// run refuse the request.
QString formatExtension(const QString& format)
{
    if (format == QLatin1String("TIF"))
        return QStringLiteral("tif");
    if (format == QLatin1String("PNG"))
        return QStringLiteral("png");
    if (format == QLatin1String("JPG"))
        return QStringLiteral("jpg");
    if (format == QLatin1String("BMP"))
        return QStringLiteral("bmp");
    if (format == QLatin1String("ICO"))
        return QStringLiteral("ico");
    if (format == QLatin1String("WebP"))
        return QStringLiteral("webp");
    return {};
}

// For the remaining formats run accepts only dpi 0, which means no resolution was chosen.
bool formatSupportsDpi(const QString& format)
{
    return format == QLatin1String("PNG") || format == QLatin1String("JPG") || format == QLatin1String("TIF")
           || format == QLatin1String("BMP");
}

void setJchHelperProgramForTesting(const QString& program)
{
    helperProgramOverride() = program;
}

void setConversionTimeLimitForTesting(int milliseconds)
{
    timeLimitMs = milliseconds;
}

FormatConverter::FormatConverter(QObject* parent) : QObject(parent)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &FormatConverter::onTimeout);
    // Both children use this one QProcess, so onFinished relies on decodingJch to know which of
    // them ended.
    connect(&process, &QProcess::finished, this, &FormatConverter::onFinished);
    connect(&process, &QProcess::errorOccurred, this, &FormatConverter::onProcessError);
}

FormatConverter::~FormatConverter()
{
    cancel();
    // A child that outlasts the wait in cancel must not reach the slots while the members are
    // being destroyed.
    process.disconnect(this);
}

bool FormatConverter::start(const QString& source, const QString& target, const QString& format, QSize sourceSize,
                            QSize outputSize, int dpi, bool freeProportions)
{
    return run(source, target, format, sourceSize, outputSize, dpi, freeProportions);
}

// For requests turned down before anything was launched: completed is emitted while start() is
// still on the stack, and there is no run to clean up.
bool FormatConverter::refuse(const QString& message)
{
    emit completed(false, message);
    return false;
}

bool FormatConverter::run(const QString& source, const QString& targetPath, const QString& targetFormat,
                          QSize sourcePixels, QSize requested, int dpi, bool freeProportions)
{
    // A busy converter returns false without emitting completed. The process state is tested too,
    // because a cancelled child can outlive the wait in cancel.
    if (running || process.state() != QProcess::NotRunning)
        return false;

    if (dpi < 0 || dpi > maxDpi || (dpi != 0 && !formatSupportsDpi(targetFormat)))
        return refuse(textBadDpi);

    const int w = requested.width();
    const int h = requested.height();
    // (-1, -1) asks for the source's own size; any other pair must pass the limits below.
    if (!(w == -1 && h == -1)) {
        const qint64 ws = sourcePixels.width();
        const qint64 hs = sourcePixels.height();
        // The products need 64 bits: 200000 by 200000 overflows int. The proportion test leaves
        // room for rounding: from 3000 by 2000 to 1000 by 667 the difference is 1000, within the
        // allowed 3000, but a height of 668 gives 4000 and is refused.
        if (w < 0 || h < 0 || w > maxSide || h > maxSide || qint64(w) * h > maxConvertPixels
            || (!freeProportions && qAbs(hs * w - ws * h) > qMax(ws, hs))
            || (targetFormat == QLatin1String("ICO") && (w > maxIcoSide || h > maxIcoSide)))
            return refuse(textBadSize);
    }

    const QString ext = formatExtension(targetFormat);
    const QString targetSuffix = QFileInfo(targetPath).suffix().toLower();
    const bool suffixMatches =
        targetSuffix == ext || (targetFormat == QLatin1String("JPG") && targetSuffix == QLatin1String("jpeg"));
    const bool jch = QFileInfo(source).suffix().compare(QLatin1String("jch"), Qt::CaseInsensitive) == 0;
    // The input coder is fixed from the suffix; a suffix without one is not a source this converter reads.
    const QString inputCoder = jch ? QStringLiteral("PNG") : magickInputCoder(QFileInfo(source).suffix());
    // The target must be free already at this point; deliver tests it again, since a file can
    // appear there during the run.
    if (ext.isEmpty() || hasNegativeSide(sourcePixels) || !suffixMatches || !QFileInfo(source).isFile()
        || inputCoder.isEmpty() || occupied(targetPath) || platform::samePath(source, targetPath))
        return refuse(textBadTarget);

    const QString magick = magickExecutable();
    if (magick.isEmpty() || !QFileInfo(magick).isFile())
        return refuse(textNoTool);
    // The JCH intermediate is our own decoder's PNG; any other source is checked before ImageMagick reads it.
    const MagickInputCheck check = jch ? MagickInputCheck {} : checkMagickInput(source, inputCoder);
    if (!check.refusal.isEmpty())
        return refuse(check.refusal);

    tempDir.reset();
    const QString intermediateName = QStringLiteral("jch-original.png");
    tempDir = jch ? MagickInput::createForOwnFile(intermediateName, inputCoder)
                  : MagickInput::create(source, inputCoder);
    if (!tempDir)
        return refuse(textNoTempDir);

    // No refusal follows, so the members that the slots and deliver read now take the new run's
    // values.
    target = targetPath;
    format = targetFormat;
    sourceSize = sourcePixels;
    outputSize = requested;
    outputPath = tempDir->outputPath(QStringLiteral("converted.") + ext);
    timedOut = false;
    decodingJch = jch;
    jchIntermediate = jch ? tempDir->outputPath(intermediateName) : QString();

    // The arguments are complete before any child starts. For JCH they already name the PNG that
    // the helper has yet to write.
    magickArguments = QStringList { QStringLiteral("-limit"), QStringLiteral("memory"), QStringLiteral("512MiB"),
                                    QStringLiteral("-limit"), QStringLiteral("map"),    QStringLiteral("1GiB"),
                                    QStringLiteral("-limit"), QStringLiteral("disk"),   QStringLiteral("6GiB"),
                                    QStringLiteral("-limit"), QStringLiteral("thread"), QStringLiteral("2") };
    magickArguments << tempDir->argument();
    // Formats without CMYK get the colours the embedded profile gives, not the plain formula; TIF keeps CMYK.
    if (check.cmykWithProfile && targetFormat != QLatin1String("TIF"))
        magickArguments << magickSrgbConversion(tempDir->folderPath());
    // The ! flag forces exactly the requested size, even with changed proportions; deliver rejects
    // a result that is off by a pixel.
    if (w >= 0 && h >= 0 && requested != sourcePixels)
        magickArguments << QStringLiteral("-filter") << QStringLiteral("Lanczos") << QStringLiteral("-resize")
                        << QStringLiteral("%1x%2!").arg(w).arg(h);
    // Kept from the source unless it is absurd, which ImageMagick would copy as it is.
    const int writtenDpi = dpi != 0 || !formatSupportsDpi(targetFormat) || jch ? dpi : absurdSourceDpiFallback(source);
    // 0 writes no resolution option. That is the case when none was requested and the source's own
    // is acceptable, the format takes none, or the source is JCH.
    if (writtenDpi != 0)
        magickArguments << QStringLiteral("-units") << QStringLiteral("PixelsPerInch") << QStringLiteral("-density")
                        << QString::number(writtenDpi);
    magickArguments << formatOptions(targetFormat, requested);
    magickArguments << outputCoder(targetFormat) + QLatin1Char(':') + outputPath;

    // Cleared before the launch, because conclude decides from these three what the run came to.
    magickFinished = false;
    magickFailure.clear();
    sourceRefusal.clear();
    if (decodingJch) {
        const QString helper =
            helperProgramOverride().isEmpty() ? QCoreApplication::applicationFilePath() : helperProgramOverride();
        launch(helper, { QStringLiteral("--decode-jch"), source, jchIntermediate });
    } else {
        // The check reads the whole source; it runs beside ImageMagick rather than on the window's thread.
        sourceCheckCancel = std::make_shared<std::atomic<bool>>(false);
        sourceCheck = new QFutureWatcher<QString>(this);
        // The connection holds this run's watcher, so onSourceChecked can tell a late signal of an
        // earlier run from a current one.
        QFutureWatcher<QString>* watcher = sourceCheck;
        connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher] { onSourceChecked(watcher); });
        const QString name = QFileInfo(source).fileName();
        // Connected before the future is set, so a check that ends quickly is not missed. The task
        // captures copies and never the converter, which may be gone before it ends.
        watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [source, name, cancel = sourceCheckCancel] {
            const QString refusal = incompleteImageRefusal(source, CompletenessCheck::FullDecode, cancel.get());
            return refusal.isEmpty() ? refusal : QStringLiteral("无法读取 %1：%2").arg(name, refusal);
        }));
        launch(magick, magickArguments);
    }
    // A child that could not even be started has been reported already.
    return running;
}

void FormatConverter::launch(const QString& program, const QStringList& arguments)
{
    if (decodingJch) {
        // The helper builds no window: it must start without a display, also on a machine that has none.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        // Clears any modifier that an earlier ImageMagick run may have left on the shared process.
        process.setChildProcessModifier({});
    } else {
        // ImageMagick's own disk cache files go with the temporary folder, also after a kill.
        prepareMagickProcess(process, tempDir->folderPath());
    }
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QFileInfo(magickExecutable()).absolutePath());
    // No stream is connected, so a child can neither wait for input nor block on a full pipe that
    // nobody reads. The JCH helper passes its reason through a file instead.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Must be set before start(): a FailedToStart error can arrive during that call, and
    // onProcessError ignores errors while running is false.
    running = true;
    timer.start(timeLimitMs);
    process.start(QIODevice::ReadWrite);
}

void FormatConverter::onTimeout()
{
    if (!running)
        return;
    // Only marks the run and kills the child; onFinished then reports the timeout instead of an
    // ordinary failure.
    timedOut = true;
    process.kill();
}

void FormatConverter::onProcessError(QProcess::ProcessError error)
{
    // QProcess emits no finished signal for a child that never started, so the run has to end
    // here. After a crash finished does follow, and onFinished deals with it.
    if (error == QProcess::FailedToStart && running)
        fail(textNoStart);
}

// Common end of successful, failed and cancelled runs. It emits nothing itself; callers that
// report do so afterwards.
void FormatConverter::finishRun()
{
    timer.stop();
    running = false;
    tempDir.reset();
    if (sourceCheck) {
        // Asks the check to stop without waiting for it; the shared flag stays alive for as long
        // as the task holds it.
        sourceCheckCancel->store(true);
        sourceCheck->deleteLater();  // its task holds only the path and the flag
        sourceCheck = nullptr;
    }
}

void FormatConverter::fail(const QString& message)
{
    // The run is closed before the signal, so a listener finds the converter no longer running.
    finishRun();
    emit completed(false, message);
}

void FormatConverter::onFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // The child killed by cancel also ends up here, after its run is over.
    if (!running)
        return;
    timer.stop();
    if (timedOut) {
        fail(textTimeout);
        return;
    }
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        if (decodingJch) {
            // The helper leaves its reason beside the PNG it was to write; at most 2048 bytes are
            // read. An absent or blank file leads to the general message.
            QFile errorFile(jchIntermediate + QStringLiteral(".error"));
            if (errorFile.open(QIODevice::ReadOnly)) {
                const QString reason = QString::fromUtf8(errorFile.read(errorTextBytes)).trimmed();
                if (!reason.isEmpty()) {
                    fail(reason + textUnchanged);
                    return;
                }
            }
            fail(textFailed);
            return;
        }
        // Kept rather than reported, since the source check may still come up with a more exact
        // reason.
        magickFailure = textFailed;
    }
    if (decodingJch) {
        continueAfterJch();
        return;
    }
    magickFinished = true;
    conclude();
}

void FormatConverter::onSourceChecked(QFutureWatcher<QString>* watcher)
{
    // finishRun has already reset sourceCheck, so a signal still under way from an ended run does
    // not match.
    if (watcher != sourceCheck || !running) {
        watcher->deleteLater();
        return;
    }
    sourceRefusal = watcher->result();
    // A null watcher is how conclude knows that the check has finished.
    sourceCheck = nullptr;
    watcher->deleteLater();
    // Whatever ImageMagick makes of a refused source is not delivered: it is stopped, and its end concludes the run.
    if (!sourceRefusal.isEmpty() && process.state() != QProcess::NotRunning)
        process.kill();
    else
        conclude();
}

// Both ImageMagick and the source check have spoken: the source's refusal says why better than ImageMagick can.
void FormatConverter::conclude()
{
    // Whichever side ends first returns here and the second one gets through. A JCH run has no
    // source check and passes as soon as ImageMagick ends.
    if (!running || !magickFinished || sourceCheck)
        return;
    if (!sourceRefusal.isEmpty())
        fail(sourceRefusal);
    else if (!magickFailure.isEmpty())
        fail(magickFailure);
    else
        deliver();
}

void FormatConverter::continueAfterJch()
{
    // The requested size was validated against the size given to start, so a PNG of another size
    // would make that test void.
    if (readSize(jchIntermediate, "PNG") != sourceSize) {
        fail(textJchChanged);
        return;
    }
    // Must change before launch, which picks the child's environment by it, and so that the next
    // finished signal is taken as ImageMagick's.
    decodingJch = false;
    launch(magickExecutable(), magickArguments);
}

void FormatConverter::deliver()
{
    const QSize produced = readSize(outputPath);
    bool mismatch = false;
    // A requested size must be met exactly. An ICO without one only has to fit the icon limit, as
    // it may have been shrunk; other formats must keep the source's size.
    if (!hasNegativeSide(outputSize))
        mismatch = produced != outputSize;
    else if (format == QLatin1String("ICO"))
        mismatch = produced.width() > maxIcoSide || produced.height() > maxIcoSide;
    else
        mismatch = produced != sourceSize;
    const QFileInfo output(outputPath);
    if (!output.isFile() || output.size() <= 0 || hasNegativeSide(produced) || mismatch) {
        fail(textBadOutput);
        return;
    }
    // An early answer only: a file that appears after this line is caught by the move itself.
    if (occupied(target)) {
        fail(textTargetAppeared);
        return;
    }

    QFile converted(outputPath);
    if (!converted.open(QIODevice::ReadOnly)) {
        fail(textCannotSave);
        return;
    }
    if (!syncFile(converted)) {
        fail(textSaveFailed);
        return;
    }
    // Same file system: the finished file takes its name in one step, and never over a file that is there.
    platform::NoReplaceMove placed = platform::moveFileNoReplace(outputPath, target);
    if (placed == platform::NoReplaceMove::Failed) {
        // Another file system: a complete copy beside the target first, then the same placement.
        const QFileInfo targetInfo(target);
        // The copy goes into the target's own folder, so the final move stays within one file
        // system and the target never shows a half-written file.
        QFile staged;
        for (int attempt = 0; attempt < 8 && !staged.isOpen(); ++attempt) {
            staged.setFileName(targetInfo.dir().filePath(
                QStringLiteral(".%1.%2.part")
                    .arg(targetInfo.fileName())
                    .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))));
            // NewOnly fails on an existing name, so no other file is overwritten. Only such a
            // collision is worth one of the eight tries.
            if (!staged.open(QIODevice::WriteOnly | QIODevice::NewOnly) && !occupied(staged.fileName()))
                break;  // not a name collision: another try would fail the same way
        }
        if (!staged.isOpen()) {
            fail(textCannotSave);
            return;
        }
        bool copied = true;
        const qint64 total = converted.size();
        qint64 done = 0;
        while (copied && done < total) {
            const QByteArray chunk = converted.read(copyChunkBytes);
            // An empty chunk before the total is reached means a failed read; it ends the loop,
            // which would otherwise never advance.
            copied = !chunk.isEmpty() && staged.write(chunk) == chunk.size();
            done += chunk.size();
        }
        // The copy is a new file, so the earlier sync does not cover it.
        copied = copied && syncFile(staged);
        staged.close();
        placed = copied ? platform::moveFileNoReplace(staged.fileName(), target) : platform::NoReplaceMove::Failed;
        // Whether the copy, the sync or the move failed, the partial file does not stay beside the
        // target.
        if (placed != platform::NoReplaceMove::Moved)
            staged.remove();
        if (!copied) {
            fail(textSaveFailed);
            return;
        }
    }
    converted.close();
    if (placed == platform::NoReplaceMove::TargetExists) {
        fail(textTargetAppeared);
        return;
    }
    if (placed != platform::NoReplaceMove::Moved) {
        fail(textSaveFailed);
        return;
    }
    // The result has left the temporary folder by now, so removing the folder cannot touch it.
    finishRun();
    emit completed(true, textDone);
}

void FormatConverter::cancel()
{
    timer.stop();
    // Cleared before the kill, because waitForFinished can emit finished from within, and
    // onFinished must then do nothing.
    running = false;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Blocks the caller for at most two seconds, so that the child is normally gone before its
        // temporary folder is removed.
        process.waitForFinished(killWaitMs);
    }
    finishRun();
}

}  // namespace zoravi

#include "moc_format_converter.cpp"
