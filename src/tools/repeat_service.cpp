#include "tools/repeat_service.h"

#include "platform/background_priority_scope.h"
#include "platform/bounded_wait.h"
#include "platform/path_identity.h"
#include "tools/repeat_analysis.h"

#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrentRun>

namespace zoravi {

namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

// One pool for every service of the process; its destruction at exit waits for analyses still running.
struct RepeatPool : QThreadPool {
    RepeatPool()
    {
        setObjectName(QStringLiteral("repeatPool"));
        setMaxThreadCount(2);
        setThreadPriority(QThread::LowPriority);
        platform::registerReaderPool(this);
    }
};
Q_GLOBAL_STATIC(RepeatPool, repeatPool)

QJsonObject runDetection(const RepeatService::Analyzer& analyzer, const QString& source, const Cancel& cancel)
{
    // QThread::LowPriority means nothing to Linux's normal scheduler; the pool's threads are ours, so they may be
    // put into background mode for real.
    const BackgroundPriorityScope background(true);
    try {
        return analyzer(source, cancel);
    } catch (...) {
        return { { QStringLiteral("error"), QStringLiteral("analysis") } };
    }
}

QString repeatBrokenText(bool horizontal, bool vertical)
{
    const QString pattern = QStringLiteral("回位不正常：%1边缘%2明显断层接缝（请人工核对）");
    if (horizontal && vertical)
        return pattern.arg(QStringLiteral("左右和上下"), QStringLiteral("都有"));
    return pattern.arg(horizontal ? QStringLiteral("左右") : QStringLiteral("上下"), QStringLiteral("有"));
}

// The status of an analysis text that neither a seam nor a found direction decided.
RepeatStatus classifyText(const QString& text)
{
    if (text.startsWith(QStringLiteral("上下左右回位正常")))
        return RepeatNormal;
    const bool leftRight = text.contains(QStringLiteral("左右边缘")) || text.contains(QStringLiteral("仅左右方向"));
    const bool topBottom = text.contains(QStringLiteral("上下边缘")) || text.contains(QStringLiteral("仅上下方向"));
    if (leftRight && topBottom)
        return RepeatBothBroken;
    if (leftRight || topBottom)
        return RepeatOneDirection;
    return text.contains(QStringLiteral("回位不正常")) ? RepeatOneDirection : RepeatCannotJudge;
}

// The edge verdict the analysis took from the picture it decoded; the null preview's verdict when it has none.
RepeatVerdict analysedEdges(const RepeatVerdict& noPreview, const QJsonObject& result)
{
    if (!result.contains(QStringLiteral("edgeStatus")))
        return noPreview;
    const int status = result.value(QStringLiteral("edgeStatus")).toInt(RepeatCannotJudge);
    return { status >= RepeatNormal && status <= RepeatCannotJudge ? RepeatStatus(status) : RepeatCannotJudge,
             result.value(QStringLiteral("edgeText")).toString(),
             result.value(QStringLiteral("edgeHorizontalBroken")).toBool(),
             result.value(QStringLiteral("edgeVerticalBroken")).toBool() };
}

// The final verdict of a file: the analysis decides, but a seam seen on the preview always counts, and a preview
// verdict stands in where the analysis could not judge. A file the analysis could not read is never judged, whatever
// its preview looked like.
RepeatVerdict mergedVerdict(const RepeatVerdict& preview, const QJsonObject& result)
{
    if (result.isEmpty() || result.contains(QStringLiteral("error"))) {
        const bool undecodable = result.value(QStringLiteral("error")).toString() == QStringLiteral("decode");
        const QString refusal = result.value(QStringLiteral("reason")).toString();
        // The reader's own reason for refusing the file is what the user is told, whatever the preview showed.
        if (undecodable && !refusal.isEmpty())
            return { RepeatCannotJudge, QStringLiteral("无法判断：%1").arg(refusal), false, false };
        const QString reason = undecodable ? QStringLiteral("源文件无法再次解码") : QStringLiteral("周期分析未完成");
        const QString text = preview.status == RepeatCannotJudge ? preview.text + QStringLiteral("；%1").arg(reason)
                                                                 : QStringLiteral("无法判断：%1").arg(reason);
        return { RepeatCannotJudge, text, false, false };
    }
    const bool horizontal = preview.horizontalBroken || result.value(QStringLiteral("horizontalBroken")).toBool();
    const bool vertical = preview.verticalBroken || result.value(QStringLiteral("verticalBroken")).toBool();
    const bool horizontalFound = result.value(QStringLiteral("horizontalPeriodFound")).toBool();
    const bool verticalFound = result.value(QStringLiteral("verticalPeriodFound")).toBool();
    const QString text = result.value(QStringLiteral("status")).toString();
    if (horizontal || vertical)
        return { horizontal && vertical ? RepeatBothBroken : RepeatOneDirection, repeatBrokenText(horizontal, vertical),
                 horizontal, vertical };
    if (horizontalFound && verticalFound)
        return { RepeatNormal, text, false, false };
    if (horizontalFound || verticalFound)
        return { RepeatOneDirection, text, false, false };
    if (preview.status != RepeatCannotJudge)
        return preview;
    return { classifyText(text), text, false, false };
}

}  // namespace

RepeatService::RepeatService(QObject* parent)
    : RepeatService(analyzeRepeat, parent)
{
}

RepeatService::RepeatService(Analyzer analyzer, QObject* parent)
    : QObject(parent)
    , analyzer(std::move(analyzer))
{
}

RepeatService::~RepeatService()
{
    cancel();
    running.clear();
    queue.clear();
}

void RepeatService::check(const QString& source, const QImage& preview)
{
    cancel();
    if (source.isEmpty())
        return;
    queue.append({ source, checkPreviewEdges(preview), !preview.isNull(), generation, true, nullptr });
    startNextDetection();
}

void RepeatService::enqueueFiles(const QStringList& files)
{
    // Identity is the cleaned absolute path, compared exactly. A single-image check of one of these files, queued or
    // running, joins the batch, which then speaks for it on the panel. A cancelled analysis still running delivers
    // nothing: the same file checked again needs a job of its own.
    QSet<QString> asked;
    for (const QString& path : files)
        asked.insert(platform::pathKey(path));
    QSet<QString> keys;
    const auto join = [&](RepeatJob& job) {
        const QString key = platform::pathKey(job.source);
        keys.insert(key);
        if (asked.contains(key))
            job.reportToPanel = false;
    };
    for (RepeatJob& job : queue)
        join(job);
    for (RepeatJob& job : running) {
        if (job.generation == generation)
            join(job);
    }
    const RepeatVerdict noPreview = checkPreviewEdges(QImage());
    for (const QString& path : files) {
        if (path.isEmpty())
            continue;
        const QString key = platform::pathKey(path);
        if (keys.contains(key))
            continue;
        keys.insert(key);
        queue.append({ path, noPreview, false, generation, false, nullptr });
    }
    startNextDetection();
}

void RepeatService::cancel()
{
    const qint64 cancelled = generation++;
    QStringList sources;
    while (!queue.isEmpty())
        sources.append(queue.takeFirst().source);
    // Running entries keep their slot until their watchers deliver; their results are dropped then. Those of an
    // earlier generation were announced when it was cancelled.
    for (const RepeatJob& job : std::as_const(running)) {
        if (job.generation != cancelled)
            continue;
        sources.append(job.source);
        if (job.cancel)
            job.cancel->store(true);
    }
    sources.removeDuplicates();
    if (!sources.isEmpty())
        emit detectionCancelled(sources);
}

void RepeatService::startNextDetection()
{
    if (queue.isEmpty() || running.size() >= limit)
        return;
    startQueuedDetections();
}

void RepeatService::startQueuedDetections()
{
    while (running.size() < limit && !queue.isEmpty()) {
        RepeatJob job = queue.takeFirst();
        if (job.generation != generation)
            continue;
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        auto* watcher = new QFutureWatcher<QJsonObject>(this);
        running.insert(watcher, job);
        connect(watcher, &QFutureWatcher<QJsonObject>::finished, this,
                [this, watcher] { onDetectionFinished(watcher); });
        QThreadPool* pool = repeatPool();
        watcher->setFuture(QtConcurrent::run(pool, runDetection, analyzer, job.source, job.cancel));
    }
}

void RepeatService::onDetectionFinished(QFutureWatcher<QJsonObject>* watcher)
{
    if (!running.contains(watcher)) {
        watcher->deleteLater();
        return;
    }
    const RepeatJob job = running.take(watcher);
    const QJsonObject result = watcher->future().result();
    watcher->deleteLater();
    if (job.generation != generation) {
        startNextDetection();
        return;
    }
    const RepeatVerdict verdict =
        mergedVerdict(job.previewShown ? job.preview : analysedEdges(job.preview, result), result);
    emit fileDetected(job.source, verdict.text, verdict.status);
    if (job.reportToPanel)
        emit detected(verdict.text, verdict.status);
    startNextDetection();
}

}  // namespace zoravi

#include "moc_repeat_service.cpp"
