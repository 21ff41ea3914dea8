#include "service/jobs/cloud_processor.h"
#include "service/jobs/cloud_input_check.h"
#include "service/base/service_text.h"
#include "service/jobs/zip_writer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <optional>

namespace zoravi::service {
namespace {

constexpr int ChartGrid = 12;
constexpr int ProcessLimitMs = 15 * 60 * 1000;
const char* const ProcessingFailed = "图片处理失败，请检查图片后重新提交";
const char* const CancelledText = "任务已取消";

}  // namespace

QString cloudCoderFor(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return QStringLiteral("TIFF");
    if (suffix == QLatin1String("png"))
        return QStringLiteral("PNG");
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return QStringLiteral("JPEG");
    return {};
}

namespace {

// Runs convert with an argument list under resource caps; false when it failed, ran too long or was stopped.
bool runConvert(const QString& program, const QString& workFolder, const QStringList& arguments,
                const std::function<bool()>& stop)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAGICK_TEMPORARY_PATH"), workFolder);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // ImageMagick's own limits, whatever the system's policy says: the image's sides and area (a larger one has
    // already been refused by our header check), the pixel cache in memory, mapped and on disk, and its time.
    const QString side = QString::number(MaxCloudImageSide);
    const QStringList limits { "-limit", "width",  side,     "-limit", "height", side,
                               "-limit", "area",   QString::number(MaxCloudImagePixels),
                               "-limit", "memory", "512MiB", "-limit", "map",    "1GiB",
                               "-limit", "disk",   "2GiB",   "-limit", "time",   "900" };
    process.start(program, limits + arguments);
    if (!process.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            break;
        if (stop() || clock.elapsed() > ProcessLimitMs) {
            process.kill();
            process.waitForFinished(-1);
            return false;
        }
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A binary PPM (P6, maxval 255) of exactly ChartGrid x ChartGrid pixels, as convert writes it.
std::optional<QByteArray> readChartPixels(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const QByteArray header = QByteArrayLiteral("P6\n") + QByteArray::number(ChartGrid) + ' '
        + QByteArray::number(ChartGrid) + "\n255\n";
    const qsizetype pixels = qsizetype(ChartGrid) * ChartGrid * 3;
    if (!bytes.startsWith(header) || bytes.size() != header.size() + pixels)
        return std::nullopt;
    return bytes.mid(header.size());
}

// The chart's patches in CIE Lab (D50) through Little CMS, and per-channel gains that bring the chart's mean
// colour to a neutral grey: the correction table this service fits.
QJsonObject fitTable(const QByteArray& rgb)
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM transform = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
    QJsonArray patches;
    std::array<double, 3> sums {};
    const int count = int(rgb.size() / 3);
    for (int i = 0; i < count; ++i) {
        const auto* pixel = reinterpret_cast<const uchar*>(rgb.constData() + 3 * i);
        cmsCIELab value {};
        if (transform)
            cmsDoTransform(transform, pixel, &value, 1);
        patches.append(QJsonArray { qRound(value.L * 100) / 100.0, qRound(value.a * 100) / 100.0,
                                    qRound(value.b * 100) / 100.0 });
        for (int c = 0; c < 3; ++c)
            sums[c] += pixel[c];
    }
    if (transform)
        cmsDeleteTransform(transform);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    const double grey = (sums[0] + sums[1] + sums[2]) / 3;
    QJsonArray gains;
    for (double sum : sums)
        gains.append(sum > 0 ? std::clamp(qRound(grey / sum * 10000) / 10000.0, 0.25, 4.0) : 1.0);
    return QJsonObject { { "space", "lab" }, { "grid", ChartGrid }, { "patches", patches }, { "gains", gains } };
}

QString baseName(const QString& inputName)
{
    const QString base = QFileInfo(inputName).completeBaseName().trimmed();
    return base.isEmpty() ? QStringLiteral("result") : base.left(100);
}

std::optional<CloudOutput> keepOutput(const QString& file, const QString& name, const QString& outputFolder)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!digest.addData(&source))
        return std::nullopt;
    CloudOutput output;
    output.fileId = QUuid::createUuid().toString(QUuid::Id128);
    output.name = name;
    output.size = source.size();
    output.sha256 = QString::fromLatin1(digest.result().toHex());
    source.close();
    // ImageMagick made the file with its own mode; a result is the service user's alone.
    if (output.size <= 0 || !QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !QFile::rename(file, QDir(outputFolder).filePath(output.fileId)))
        return std::nullopt;
    return output;
}

// Process-colour separation: one plate per ink (C, M, Y, K) as an 8-bit grey LZW TIFF, ink dark on white, and a
// layered PSD whose composite is the image and whose layers, named after the inks, are the plates; both go into
// one ZIP. ImageMagick writes into its working folder under fixed relative names, so that no character of the
// service's data folder is read as a file-name pattern.
bool separate(const QString& program, const QTemporaryDir& work, const QString& source, const QString& base,
              const QString& zip, const std::function<bool()>& stop)
{
    static const char* const inks[] = { "C", "M", "Y", "K" };
    // Each plate is written from a list of its own: written as pages of one list, each file would carry the page
    // number of its ink ("3 of 4") though it holds one image.
    QStringList plates { source, "-alpha", "off", "-colorspace", "CMYK", "-depth", "8", "-separate", "-negate",
                         "-compress", "LZW" };
    for (int i = 0; i < 4; ++i)
        plates << "(" << "-clone" << QString::number(i) << "-write" << QStringLiteral("TIFF:plate-%1.tif").arg(i)
               << "+delete" << ")";
    plates << "null:";
    if (!runConvert(program, work.path(), plates, stop))
        return false;
    QStringList layered { "(", source, "-alpha", "off", "-colorspace", "sRGB", ")" };
    QList<ZipMember> members;
    for (int i = 0; i < 4; ++i) {
        const QString plate = QStringLiteral("plate-%1.tif").arg(i);
        if (!QFileInfo(work.filePath(plate)).isFile())
            return false;
        layered << "(" << "-label" << QLatin1String(inks[i]) << QStringLiteral("TIFF:") + plate << "-colorspace"
                << "sRGB" << "-type" << "TrueColor" << ")";
        members.append({ QStringLiteral("%1-%2.tif").arg(base, QLatin1String(inks[i])), work.filePath(plate) });
    }
    layered << "-depth" << "8" << "PSD:layers.psd";
    if (!runConvert(program, work.path(), layered, stop) || stop())
        return false;
    members.append({ base + QStringLiteral("-layers.psd"), work.filePath(QStringLiteral("layers.psd")) });
    QString error;
    return writeZip(members, zip, &error);
}

// What the adjusted image keeps of its source.
struct SourceKind {
    bool cmyk = false;
    int depth = 8;  // 8 or 16
};

// The source's colour space and depth as ImageMagick reads them, without decoding the pixels.
std::optional<SourceKind> sourceKind(const QString& program, const QTemporaryDir& work, const QString& source,
                                     const std::function<bool()>& stop)
{
    if (!runConvert(program, work.path(), { "-ping", source, "-format", "%[colorspace] %z", "info:kind.txt" }, stop))
        return std::nullopt;
    QFile file(work.filePath(QStringLiteral("kind.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = file.read(256).simplified().split(' ');
    bool depthRead = false;
    const int depth = fields.size() == 2 ? fields.at(1).toInt(&depthRead) : 0;
    if (!depthRead || depth <= 0)
        return std::nullopt;
    return SourceKind { fields.at(0) == "CMYK", depth > 8 ? 16 : 8 };
}

// The correction's gains act on red, green and blue. A CMYK print file stays CMYK, at its depth and with its
// profile: each gain acts on the light its ink leaves (the negated ink), and black is left alone, so the black
// separation the designer made is not rebuilt. Other sources become RGB at their depth.
QStringList adjustArguments(const QString& source, const SourceKind& kind, const QString& matrix,
                            const QString& adjusted)
{
    QStringList arguments { source, "-alpha", "off" };
    if (kind.cmyk)
        arguments << "-negate" << "-color-matrix" << matrix << "-negate";
    else
        arguments << "-colorspace" << "sRGB" << "-color-matrix" << matrix;
    arguments << "-depth" << QString::number(kind.depth) << "-compress" << "LZW" << QStringLiteral("TIFF:") + adjusted;
    return arguments;
}

}  // namespace

struct CloudProcessor::CancelSet {
    QMutex mutex;
    QSet<QString> jobs;
};

CloudOutcome runCloudTask(const CloudTask& task, const QString& convertProgram, const std::function<bool()>& stop)
{
    CloudOutcome outcome;
    outcome.jobId = task.jobId;
    const QString coder = cloudCoderFor(task.inputName);
    // ImageMagick goes on over data that is cut short or damaged with only a warning: such an upload is refused.
    if (const QString damaged = checkCloudInputData(task.inputPath, coder, stop); !damaged.isEmpty()) {
        outcome.error = damaged;
        return outcome;
    }
    QTemporaryDir work(QDir(task.outputFolder).filePath(QStringLiteral("run-XXXXXX")));
    // The upload goes to ImageMagick as a link with a fixed name, with the decoder named in front.
    const QString link = work.filePath(QStringLiteral("input"));
    if (coder.isEmpty() || !work.isValid() || !QFile::link(task.inputPath, link)) {
        outcome.error = text(ProcessingFailed);
        return outcome;
    }
    const QString source = coder + QStringLiteral(":") + link + QStringLiteral("[0]");
    QList<QPair<QString, QString>> files;  // produced file, result name
    bool ok = false;
    if (task.action == QLatin1String("separation")) {
        const QString zip = work.filePath(QStringLiteral("separation.zip"));
        ok = separate(convertProgram, work, source, baseName(task.inputName), zip, stop);
        files.append({ zip, baseName(task.inputName) + QStringLiteral("-separation.zip") });
    } else if (task.action == QLatin1String("colors-profile")) {
        const QString chart = work.filePath(QStringLiteral("chart.ppm"));
        ok = runConvert(convertProgram, work.path(),
                        { source, "-alpha", "off", "-colorspace", "sRGB", "-resize",
                          QStringLiteral("%1x%1!").arg(ChartGrid), "-depth", "8", QStringLiteral("PPM:") + chart },
                        stop);
        const std::optional<QByteArray> pixels = ok ? readChartPixels(chart) : std::nullopt;
        ok = pixels.has_value();
        if (ok) {
            outcome.profileTable = fitTable(*pixels);
            outcome.result = QJsonObject { { "points", ChartGrid * ChartGrid } };
            const QString table = work.filePath(QStringLiteral("table.json"));
            QFile out(table);
            ok = out.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && out.write(QJsonDocument(outcome.profileTable).toJson(QJsonDocument::Compact)) > 0;
            out.close();
            files.append({ table, baseName(task.inputName) + QStringLiteral("-table.json") });
        }
    } else if (task.action == QLatin1String("colors-apply")) {
        const QJsonArray gains = task.profileTable.value(QLatin1String("gains")).toArray();
        QStringList matrix;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                matrix.append(row == column ? QString::number(gains.at(row).toDouble(1.0), 'f', 4)
                                            : QStringLiteral("0"));
        const QString adjusted = work.filePath(QStringLiteral("adjusted.tif"));
        const std::optional<SourceKind> kind = gains.size() == 3 ? sourceKind(convertProgram, work, source, stop)
                                                                 : std::nullopt;
        ok = kind.has_value()
            && runConvert(convertProgram, work.path(), adjustArguments(source, *kind, matrix.join(u' '), adjusted),
                          stop);
        files.append({ adjusted, baseName(task.inputName) + QStringLiteral("-adjusted.tif") });
    }
    if (stop()) {
        outcome.error = text(CancelledText);
        return outcome;
    }
    if (!ok) {
        outcome.error = text(ProcessingFailed);
        return outcome;
    }
    for (const auto& [file, name] : files) {
        const std::optional<CloudOutput> output = keepOutput(file, name, task.outputFolder);
        if (!output) {
            for (const CloudOutput& kept : std::as_const(outcome.outputs))
                QFile::remove(QDir(task.outputFolder).filePath(kept.fileId));
            outcome.outputs.clear();
            outcome.error = text(ProcessingFailed);
            return outcome;
        }
        outcome.outputs.append(*output);
    }
    return outcome;
}

CloudProcessor::CloudProcessor(QString convertProgram, QObject* parent)
    : QObject(parent)
    , m_convert(convertProgram.isEmpty() ? findConvert() : std::move(convertProgram))
    , m_stopping(std::make_shared<std::atomic<bool>>(false))
    , m_cancelled(std::make_shared<CancelSet>())
{
    qRegisterMetaType<CloudOutcome>("zoravi::service::CloudOutcome");
    m_pool.setMaxThreadCount(2);
}

CloudProcessor::~CloudProcessor()
{
    m_stopping->store(true);
    m_pool.waitForDone();
}

QString CloudProcessor::findConvert()
{
    for (const char* candidate : { "/usr/bin/magick", "/usr/bin/convert" }) {
        const QFileInfo info(QString::fromLatin1(candidate));
        if (info.isFile() && info.isExecutable())
            return info.filePath();
    }
    return {};
}

void CloudProcessor::start(const CloudTask& task)
{
    // The destructor waits for the pool, so this object outlives every task that posts to it.
    m_pool.start([this, stopping = m_stopping, cancelled = m_cancelled, program = m_convert, task] {
        const auto stop = [&] {
            if (stopping->load())
                return true;
            const QMutexLocker lock(&cancelled->mutex);
            return cancelled->jobs.contains(task.jobId);
        };
        CloudOutcome outcome;
        if (stop()) {
            outcome.jobId = task.jobId;
            outcome.error = text(CancelledText);
        } else {
            QMetaObject::invokeMethod(this, [this, id = task.jobId] { emit started(id); }, Qt::QueuedConnection);
            outcome = runCloudTask(task, program, stop);
        }
        {
            const QMutexLocker lock(&cancelled->mutex);
            cancelled->jobs.remove(task.jobId);
        }
        QMetaObject::invokeMethod(this, [this, outcome] { emit finished(outcome); }, Qt::QueuedConnection);
    });
}

void CloudProcessor::cancel(const QString& jobId)
{
    const QMutexLocker lock(&m_cancelled->mutex);
    m_cancelled->jobs.insert(jobId);
}

}  // namespace zoravi::service
