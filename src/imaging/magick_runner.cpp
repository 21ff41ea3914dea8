/*
 * Finds an installed ImageMagick, runs it as a limited child process and reads the result back as
 * a small preview. magickLimitedPreview drives the chain: checks on the file itself, a MagickInput
 * linking the source into a private folder, an identify run for the source size, a convert run
 * writing a PNG into that same folder, then the read of that PNG. Both runs pass through
 * runMagick, which has prepareMagickProcess set environment and memory cap before the start, and
 * kills on timeout or interruption. The MagickInput must outlive both runs and the read, because
 * its folder is deleted with it.
 */
#include "imaging/magick_runner.h"

#include "imaging/image_completeness.h"
#include "imaging/magick_input_check.h"
#include "platform/file_name_codec.h"
#include "platform/program_path.h"

#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <atomic>

#include <lcms2.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zoravi {

const QStringList magickPreviewLimits {
    QStringLiteral("-limit"), QStringLiteral("memory"), QStringLiteral("512MiB"),
    QStringLiteral("-limit"), QStringLiteral("map"),    QStringLiteral("1GiB"),
    QStringLiteral("-limit"), QStringLiteral("disk"),   QStringLiteral("2GiB"),
    QStringLiteral("-limit"), QStringLiteral("thread"), QStringLiteral("2"),
};

namespace {

constexpr int startTimeoutMs = 10000;
// The longest single wait in runMagick's loop, so an interruption request or an expired time limit
// is noticed about 50 ms late at worst.
constexpr int pollMs = 50;
constexpr int killWaitMs = 5000;
// Checked against the size of the PNG that convert wrote, before Qt opens it.
constexpr qint64 maxPreviewFileBytes = 256 * 1024 * 1024;
// ImageMagick's caps (memory 512 MiB, map 1 GiB) plus room for the libraries, the threads and the coders' own
// buffers; a file that makes a coder ask for more is refused by the allocator instead of filling the machine.
constexpr rlim_t maxChildAddressSpace = rlim_t(4) * 1024 * 1024 * 1024;

// Atomic because runMagick reads it again on every poll, possibly on a worker thread, while a test
// sets it from another.
std::atomic<int> timeLimitMs { 120000 };

// Guards programsOverride(): take this lock before touching that value, for reading as well as for
// writing.
QMutex& overrideMutex()
{
    static QMutex mutex;
    return mutex;
}

std::optional<MagickPrograms>& programsOverride()
{
    static std::optional<MagickPrograms> programs;
    return programs;
}

// Narrower than magickInputCoder: "psd", "ai" and "eps" have a coder there but come back empty
// here, which magickLimitedPreview reports as an unsupported format.
QString formatWord(const QString& suffix)
{
    const QString coder = magickInputCoder(suffix);
    // The fallback preview reads only the plain raster formats.
    static const QStringList previewCoders { QStringLiteral("TIFF"), QStringLiteral("JPEG"), QStringLiteral("PNG"),
                                             QStringLiteral("BMP"), QStringLiteral("WEBP") };
    return previewCoders.contains(coder) ? coder : QString();
}

}  // namespace

QStringList magickProgramFolders()
{
    return { QStringLiteral("/usr/bin"), QStringLiteral("/bin"), QStringLiteral("/usr/local/bin") };
}

// The folder order outranks the ImageMagick version: with convert and identify in /usr/bin and
// magick in /usr/local/bin, the /usr/bin pair wins. A folder holding just one of convert and
// identify is passed over. When no folder fits, the returned paths are empty.
MagickPrograms findMagickPrograms(const QStringList& folders)
{
    const auto executable = [](const QString& folder, const QString& name) {
        const QFileInfo info(folder + QLatin1Char('/') + name);
        return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
    };
    for (const QString& folder : folders) {
        const QString magick = executable(folder, QStringLiteral("magick"));
        if (!magick.isEmpty())
            return { magick, magick, true };
        // Both tools from one installation, so that identify and convert agree on formats and policies.
        const QString convert = executable(folder, QStringLiteral("convert"));
        const QString identify = executable(folder, QStringLiteral("identify"));
        if (!convert.isEmpty() && !identify.isEmpty())
            return { convert, identify, false };
    }
    return {};
}

// cleanPath resolves the ".." in the text of the path, so /usr/bin gives /usr/bin/ImageMagick
// first and /usr/share/zoravi/ImageMagick second. A folder counts only if it holds policy.xml, so
// an empty build-tree folder does not hide the installed one.
QString magickPolicyFolderFor(const QString& programFolder)
{
    if (programFolder.isEmpty())
        return {};
    for (const QString& relative : { QStringLiteral("/ImageMagick"), QStringLiteral("/../share/zoravi/ImageMagick") }) {
        const QString folder = QDir::cleanPath(programFolder + relative);
        if (QFileInfo(folder + QStringLiteral("/policy.xml")).isFile())
            return folder;
    }
    return {};
}

QString magickPolicyFolder()
{
    return magickPolicyFolderFor(platform::programFolder());
}

QString magickPolicyWarning()
{
    if (!magickPolicyFolder().isEmpty())
        return {};
    const QString folder = platform::programFolder();
    // These two paths repeat the candidates of magickPolicyFolderFor; change them together, or the
    // warning names places that were not searched.
    return QStringLiteral("未找到 Zoravi 的 ImageMagick 策略文件 policy.xml（已查找 %1 和 %2）；"
                          "备用预览和格式转换将受系统默认限制，超过 16000 像素的图片可能无法预览或转换。")
        .arg(QDir::cleanPath(folder + QStringLiteral("/ImageMagick")),
             QDir::cleanPath(folder + QStringLiteral("/../share/zoravi/ImageMagick")));
}

// The program's own ImageMagick folder (policy.xml) for every run, also when start-up did not set it.
QProcessEnvironment magickProcessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString folder = magickPolicyFolder();
    // Without a policy folder both variables stay as inherited, and ImageMagick falls back to its
    // own configuration search.
    if (!folder.isEmpty()) {
        environment.insert(QStringLiteral("MAGICK_CONFIGURE_PATH"), folder);
        environment.insert(QStringLiteral("MAGICK_HOME"), folder);
    }
    environment.remove(QStringLiteral("ZORAVI_MAGICK_HOME"));
    return environment;
}

// Has to be called before start(): environment and modifier take effect when the child is
// launched. setProcessEnvironment replaces the whole environment, which is why the cache path is
// added to the full set from magickProcessEnvironment and not set alone.
void prepareMagickProcess(QProcess& process, const QString& cacheFolder)
{
    QProcessEnvironment environment = magickProcessEnvironment();
    environment.insert(QStringLiteral("MAGICK_TEMPORARY_PATH"), cacheFolder);
    process.setProcessEnvironment(environment);
    // Soft and hard limit get the same value, so an unprivileged child cannot raise its cap again.
    // The limit survives exec and therefore holds for ImageMagick itself, while this process keeps
    // its own.
    process.setChildProcessModifier([] {
        // Only async-signal-safe calls here: this runs in the child between fork and exec.
        const struct rlimit limit { maxChildAddressSpace, maxChildAddressSpace };
        ::setrlimit(RLIMIT_AS, &limit);
    });
}

// An srgb.icc already in the folder is reused, so a second call with the same folder writes
// nothing.
QStringList magickSrgbConversion(const QString& folder)
{
    const QString path = folder + QStringLiteral("/srgb.icc");
    if (!QFileInfo::exists(path)) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (!srgb)
            return {};
        cmsUInt32Number size = 0;
        QByteArray bytes;
        // Little CMS is asked twice: with a null buffer it reports the size needed, then it fills
        // a buffer of that size. A failed second call clears the bytes, which the check before
        // writing turns into an empty result.
        if (cmsSaveProfileToMem(srgb, nullptr, &size) && size > 0) {
            bytes.resize(qsizetype(size));
            if (!cmsSaveProfileToMem(srgb, bytes.data(), &size))
                bytes.clear();
        }
        cmsCloseProfile(srgb);
        QFile file(path);
        // The QFile is closed when the function returns, so the profile is on disk before the
        // caller starts a program that reads it.
        if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size())
            return {};
    }
    return { QStringLiteral("-profile"), path };
}

QString magickInputCoder(const QString& suffix)
{
    const QString lower = suffix.toLower();
    if (lower == QLatin1String("tif") || lower == QLatin1String("tiff"))
        return QStringLiteral("TIFF");
    if (lower == QLatin1String("jpg") || lower == QLatin1String("jpeg"))
        return QStringLiteral("JPEG");
    if (lower == QLatin1String("ai"))
        return QStringLiteral("PDF");
    // These suffixes equal their coder names apart from letter case, so upper-casing is enough; a
    // suffix that differs from its coder, as "jpg" or "ai" does, needs a branch of its own above.
    if (lower == QLatin1String("png") || lower == QLatin1String("bmp") || lower == QLatin1String("webp")
        || lower == QLatin1String("psd") || lower == QLatin1String("eps"))
        return lower.toUpper();
    return {};
}

// The override is looked at on every call and is not cached, so a test can set or clear it at any
// time; clearing it brings back the result of the one real search. An override with empty paths
// acts like a system without ImageMagick.
MagickPrograms magickPrograms()
{
    {
        QMutexLocker lock(&overrideMutex());
        if (programsOverride())
            return *programsOverride();
    }
    static const MagickPrograms found = findMagickPrograms(magickProgramFolders());
    return found;
}

QString magickExecutable()
{
    return magickPrograms().convert;
}

// With the single magick program, "-ping file" becomes "magick identify -ping file"; with the
// separate identify tool the arguments pass unchanged.
MagickCommand magickIdentifyCommand(const QStringList& arguments)
{
    const MagickPrograms programs = magickPrograms();
    if (programs.subcommands)
        return { programs.identify, QStringList { QStringLiteral("identify") } + arguments };
    return { programs.identify, arguments };
}

void setMagickProgramsForTesting(std::optional<MagickPrograms> programs)
{
    QMutexLocker lock(&overrideMutex());
    programsOverride() = std::move(programs);
}

void setMagickTimeLimitForTesting(int milliseconds)
{
    timeLimitMs = milliseconds;
}

// On failure standardOutput is left as it was. The caller gets no reason, since every cause
// returns the same false and the child's error text is discarded.
bool runMagick(const QString& program, const QStringList& arguments, QByteArray* standardOutput)
{
    // Lets a cancelled preview stop between its identify and convert runs without launching
    // another process.
    if (QThread::currentThread()->isInterruptionRequested())
        return false;
    // Declared before the process so that it is destroyed after it: QProcess's destructor ends a
    // child still running, and only then is the folder deleted.
    QTemporaryDir cacheFolder(QDir::tempPath() + QStringLiteral("/zoravi-magick-cache-XXXXXX"));
    if (!cacheFolder.isValid())
        return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    prepareMagickProcess(process, cacheFolder.path());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(startTimeoutMs))
        return false;
    // Gives the child end-of-file on its standard input, so a program that tries to read there
    // does not wait until the time limit.
    process.closeWriteChannel();

    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    for (;;) {
        if (process.waitForFinished(pollMs))
            break;
        // Output is collected while the child runs, so the buffer held by QProcess stays small.
        output += process.readAllStandardOutput();
        // "Greater than limit - 1" means "at least the limit": with 120000 the run is stopped from
        // 120000 ms on, and a limit of 0 stops it at the first check.
        if (QThread::currentThread()->isInterruptionRequested() || timer.elapsed() > timeLimitMs - 1) {
            process.kill();
            // Waits for the killed child to be gone before the cache folder is removed on return.
            process.waitForFinished(killWaitMs);
            return false;
        }
        // waitForFinished also returns false for a process that has already ended, not just on a
        // timeout; without this check the loop would run on until the time limit.
        if (process.state() != QProcess::Running)
            break;
    }
    output += process.readAllStandardOutput();
    // A crash, which includes death by a signal, is tested first because exitCode() is meaningful
    // only after a normal exit.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (standardOutput)
        *standardOutput = output;
    return true;
}

// "4000 3000\n" gives 4000 x 3000. Empty output splits into a single part and fails, as does a
// number too large for int. Words after the second are ignored, and *size is written only on
// success.
bool parseMagickSize(const QByteArray& output, QSize* size)
{
    const QList<QByteArray> parts = output.simplified().split(' ');
    if (parts.size() < 2)
        return false;
    bool widthOk = false;
    bool heightOk = false;
    const int width = parts[0].toInt(&widthOk, 10);
    const int height = parts[1].toInt(&heightOk, 10);
    if (!widthOk || !heightOk || width <= 0 || height <= 0)
        return false;
    *size = QSize(width, height);
    return true;
}

MagickInput::MagickInput(const QString& folderTemplate) : m_folder(folderTemplate) {}

// The temporary folder's location comes from the system and may itself contain special characters,
// so its path is checked too; the file names added later are the callers' responsibility.
std::unique_ptr<MagickInput> MagickInput::createFolder()
{
    std::unique_ptr<MagickInput> input(new MagickInput(QDir::tempPath() + QStringLiteral("/zoravi-magick-XXXXXX")));
    if (!input->m_folder.isValid())
        return nullptr;
    // ImageMagick reads these characters in a file name as patterns, sizes or indirections.
    static const QString specials = QStringLiteral("*?[]{}%@~");
    for (const QChar c : input->m_folder.path()) {
        if (specials.contains(c))
            return nullptr;
    }
    return input;
}

// The argument looks like "TIFF:/tmp/zoravi-magick-AbCdEf/source[0]". The link has no suffix, so
// the coder prefix is what settles the format.
std::unique_ptr<MagickInput> MagickInput::create(const QString& path, const QString& coder)
{
    std::unique_ptr<MagickInput> input = createFolder();
    if (!input)
        return nullptr;
    const QString link = input->m_folder.filePath(QStringLiteral("source"));
    // The link's target carries the name's exact bytes, which QFile::link would replace.
    if (::symlink(platform::encodeFileName(QFileInfo(path).absoluteFilePath()).constData(),
                  platform::encodeFileName(link).constData())
        != 0)
        return nullptr;
    input->m_argument = coder + QLatin1Char(':') + link + QStringLiteral("[0]");
    return input;
}

// Makes the folder but no file: the caller has to write outputPath(name) before running a command
// with this argument.
std::unique_ptr<MagickInput> MagickInput::createForOwnFile(const QString& name, const QString& coder)
{
    std::unique_ptr<MagickInput> input = createFolder();
    if (!input)
        return nullptr;
    input->m_argument = coder + QLatin1Char(':') + input->m_folder.filePath(name) + QStringLiteral("[0]");
    return input;
}

// Each step returns its own failure text, and the order runs from cheap to costly: file and
// suffix, installed program, header check, completeness check, then the two ImageMagick runs.
Preview magickLimitedPreview(const QString& path, const QSize& bound)
{
    const QFileInfo info(path);
    if (!info.isFile() || bound.width() < 0 || bound.height() < 0)
        return Preview::failure(QStringLiteral("文件不存在或无法访问；原文件未改动。"));
    const QString format = formatWord(info.suffix());
    if (format.isEmpty())
        return Preview::failure(QStringLiteral("该格式暂不支持受限预览；原文件未改动。"));
    const QString executable = magickExecutable();
    // The lookup is done once per process, so the program may have been removed since; the file is
    // tested again here.
    if (executable.isEmpty() || !QFileInfo(executable).isFile())
        return Preview::failure(QStringLiteral("无法直接读取图片，备用预览组件未安装；原文件未改动。"));
    // What our own parsers can already see is refused before ImageMagick spends memory, disk and time on it.
    const MagickInputCheck check = checkMagickInput(path, format);
    if (!check.refusal.isEmpty())
        return Preview::failure(check.refusal);
    // ImageMagick fills what a cut or damaged JPEG lacks with grey and only warns; such a file is refused here
    // instead, libjpeg telling for the blocks.
    if (const QString cutShort = incompleteImageRefusal(path, CompletenessCheck::FullDecode); !cutShort.isEmpty())
        return Preview::failure(cutShort);
    const std::unique_ptr<MagickInput> input = MagickInput::create(path, format);
    if (!input)
        return Preview::failure(QStringLiteral("无法创建预览临时目录；原文件未改动。"));

    QByteArray sizeOutput;
    const MagickCommand identify = magickIdentifyCommand(
        QStringList { QStringLiteral("-ping") } + magickPreviewLimits
        + QStringList { QStringLiteral("-format"), QStringLiteral("%w %h"), input->argument() });
    // -ping asks for the size without decoding the pixels where the coder allows it, so an
    // unreadable file usually fails here before the costlier convert run.
    if (!runMagick(identify.program, identify.arguments, &sizeOutput))
        return Preview::failure(
            QStringLiteral("图片无法读取：文件可能损坏，或使用了暂不支持的压缩/颜色格式；原文件未改动。"));
    QSize sourceSize;
    if (!parseMagickSize(sizeOutput, &sourceSize))
        return Preview::failure(QStringLiteral("图片尺寸无效；原文件未改动。"));

    const QString output = input->outputPath(QStringLiteral("preview.png"));
    QStringList arguments = magickPreviewLimits;
    // libjpeg scales while it decodes: a huge photo never needs its full-size pixels for a small preview.
    if (format == QLatin1String("JPEG"))
        arguments << QStringLiteral("-define") << QStringLiteral("jpeg:size=%1x%2").arg(bound.width()).arg(bound.height());
    // The ">" shrinks larger images and leaves smaller ones alone, keeping the proportions: for a
    // bound of 1000x1000, 8000x6000 becomes 1000x750 and 800x600 stays.
    arguments << input->argument() << QStringLiteral("-resize")
              << QStringLiteral("%1x%2>").arg(bound.width()).arg(bound.height());
    // The embedded profile decides CMYK colours; the plain formula only serves files without one.
    // The profile is dropped afterwards: the pixels are plain sRGB, with nothing left for the reader to convert.
    if (check.cmykWithProfile)
        arguments << magickSrgbConversion(input->folderPath()) << QStringLiteral("+profile") << QStringLiteral("*");
    // Placed after the profile step because ImageMagick applies its operators in order; "PNG32:"
    // forces an RGBA file whatever channels the source had.
    arguments << QStringLiteral("-colorspace") << QStringLiteral("sRGB") << QStringLiteral("-depth") << QStringLiteral("8")
              << QStringLiteral("PNG32:") + output;
    if (!runMagick(executable, arguments, nullptr) || !QFileInfo(output).isFile()
        || QFileInfo(output).size() > maxPreviewFileBytes)
        return Preview::failure(QStringLiteral("预览解码失败或超出安全资源限额；原文件未改动。"));

    QImageReader reader(output, "PNG");
    // Read from the PNG header, so an unexpected size is refused before memory for the pixels is
    // allocated.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > bound.width() || size.height() > bound.height())
        return Preview::failure(QStringLiteral("预览尺寸不符合安全限制；原文件未改动。"));
    QImage image = reader.read();
    if (image.isNull())
        return Preview::failure(QStringLiteral("预览像素读取失败；原文件未改动。"));
    // An image without a colour space is taken as sRGB already and is not converted.
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));

    Preview preview;
    preview.image = image.convertToFormat(QImage::Format_RGBA8888);
    // The size from identify, not that of the shrunken PNG, so the caller learns the dimensions of
    // the original.
    preview.sourceSize = sourceSize;
    preview.format = format;
    preview.note = QStringLiteral("受限解码的降采样屏幕预览；颜色和位深需与原文件核对；原图未改动");
    if (format == QLatin1String("TIFF"))
        preview.note += QStringLiteral("；仅第一页");
    return preview;
}

}  // namespace zoravi
