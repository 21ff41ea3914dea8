/*
 * Turns load, preview and export requests into jobs and reports their outcome through signals. A
 * request passes through queue, startPending and startJob, runs in runJob on a pool thread, and
 * comes back through onJobFinished to applyResult. Members are touched only by the non-static
 * methods; runJob is static and works on copies, sharing nothing with the session but the atomic
 * cancel flag. The session's thread needs a running event loop, since both the delivery of a
 * result and the start of a waiting job depend on it.
 */
#include "recolor/session.h"

#include "recolor/png_export.h"

#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace zoravi::recolor {
namespace {

const QString loadingText = QStringLiteral("正在读取原图...");
const QString exportingText = QStringLiteral("正在按原像素处理并导出...");
const QString previewingText = QStringLiteral("正在更新换色预览...");
const QString unfinishedText = QStringLiteral("处理未完成，请减小图片或稍后重试；原文件未改动。");
const QString staleText = QStringLiteral("已取消；原文件未改动。");
const QString loadedText = QStringLiteral("点击左侧原图选择底色，再调整目标颜色。");
// Only %1 is replaced by arg; the percent sign after it stays in the text.
const QString previewedText = QStringLiteral("原像素处理范围 %1%；可调整去底色边并核对浅色细节。");
const QString exportedText = QStringLiteral("原尺寸 PNG 已保存，原文件未改动。");
const QString cancellingText = QStringLiteral("正在取消...");
const QString cancelledText = QStringLiteral("已取消。");

// An image that already fits is returned unscaled and never enlarged; 4000 x 3000 becomes 1600 x
// 1200.
QImage fittedForDisplay(const QImage& image)
{
    if (image.width() <= Session::displaySide && image.height() <= Session::displaySide)
        return image;
    return image.scaled(Session::displaySide, Session::displaySide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

Session::Session(QObject* parent)
    : QObject(parent)
    , m_watcher(new QFutureWatcher<JobResult>(this))
{
    connect(m_watcher, &QFutureWatcher<JobResult>::finished, this, &Session::onJobFinished);
}

Session::~Session()
{
    // The worker finishes on its own copies; its result is never delivered.
    if (m_busy && m_cancel)
        m_cancel->exchange(true);
    // The worker holds its own shared pointer to the flag, so dropping this one does not
    // invalidate it.
    m_cancel.reset();
    m_pending.reset();
    m_watcher->disconnect(this);
}

void Session::openFile(const QString& path)
{
    Job job;
    job.kind = Load;
    job.path = path;
    queue(std::move(job));
}

// Prepares the image synchronously on the caller's thread. Cancelling first advances the
// generation, so a load still running cannot replace this image later. On failure the previous
// source stays.
void Session::setSourceImage(const QImage& image, const QString& name)
{
    cancel();
    const WorkingImage prepared = prepareWorkingImage(image, name);
    if (!prepared.error.isEmpty()) {
        emit statusChanged(prepared.error);
        return;
    }
    setSource(prepared);
}

void Session::requestPreview(const Settings& settings)
{
    if (m_display.isNull())
        return;
    Job job;
    job.kind = Preview;
    job.image = m_source.image;
    job.settings = settings;
    queue(std::move(job));
}

// Unlike a preview, an export is refused while a job runs instead of replacing it, and the refusal
// emits no signal.
void Session::requestExport(const QString& path, const Settings& settings)
{
    if (m_source.image.isNull() || m_busy)
        return;
    Job job;
    job.kind = Export;
    job.path = path;
    job.image = m_source.image;
    job.settings = settings;
    queue(std::move(job));
}

void Session::cancel()
{
    // Advancing the counter rejects a result even if its job finished before it could see the
    // flag.
    ++m_generation;
    m_pending.reset();
    if (m_busy && m_cancel)
        m_cancel->exchange(true);
    emit statusChanged(m_busy ? cancellingText : cancelledText);
}

void Session::queue(Job job)
{
    // A new request always abandons the running job.
    if (m_busy && m_cancel)
        m_cancel->exchange(true);
    job.generation = ++m_generation;
    // Replaces a job that was still waiting, so only the newest request survives.
    m_pending = std::move(job);
    if (!m_busy)
        startPending();
}

void Session::startPending()
{
    if (!m_pending || m_busy)
        return;
    const Job job = std::move(*m_pending);
    // Moving the job out leaves the optional engaged, so without the reset the same job would
    // start again.
    m_pending.reset();
    m_busy = true;
    emit busyChanged(true);
    startJob(job);
}

void Session::startJob(const Job& job)
{
    // Each job has its own flag, so a late cancel never reaches a newer job.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    emit statusChanged(job.kind == Load ? loadingText : job.kind == Export ? exportingText : previewingText);
    // The arguments are copied into the task, so the job and its flag outlive this call and any
    // later change of source.
    m_watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &Session::runJob, job, m_cancel));
}

Session::JobResult Session::runJob(const Job& job, const std::shared_ptr<std::atomic<bool>>& flag)
{
    JobResult result;
    result.kind = job.kind;
    result.generation = job.generation;
    try {
        if (job.kind == Load) {
            result.load = loadWorkingImage(job.path, flag.get());
            result.error = result.load.error;
        } else if (job.kind == Preview) {
            result.preview = recolorImage(job.image, job.settings, flag.get());
            result.error = result.preview.error;
            // Scaling here keeps that work off the session's thread. The selectedPixels count
            // still refers to the full-size image.
            if (!result.preview.image.isNull() && !flag->load())
                result.preview.image = fittedForDisplay(result.preview.image);
        } else {
            result.error = exportPng(job.image, job.settings, job.path, flag.get());
        }
    } catch (const std::exception&) {
        result.error = unfinishedText;
    }
    // Read last, so a cancel that arrives at any point of the work marks the result, even if the
    // work completed.
    result.cancelled = flag->load();
    return result;
}

void Session::onJobFinished()
{
    const JobResult result = m_watcher->result();
    // Runs while m_busy is still true: a preview requested from a slot during applyResult is only
    // queued, and an export requested there is refused.
    if (result.generation == m_generation && !result.cancelled)
        applyResult(result);
    else if (!m_pending)
        emit statusChanged(staleText);
    m_busy = false;
    emit busyChanged(false);
    // Deferred so that the watcher's finished handler returns before a new future is set on it. If
    // a busyChanged slot has already started a job, startPending finds the session busy and
    // returns.
    QTimer::singleShot(0, this, &Session::startPending);
}

void Session::applyResult(const JobResult& result)
{
    if (!result.error.isEmpty()) {
        emit statusChanged(result.error);
        if (result.kind == Export)
            emit exportFinished(false);
        return;
    }
    if (result.kind == Load) {
        setSource(result.load);
        emit statusChanged(loadedText);
    } else if (result.kind == Preview) {
        emit previewReady(result.preview.image, result.preview.selectedPixels);
        // The share is taken against the full-size source, not the scaled preview: 172800 selected
        // pixels of a 960 x 720 source give 25.0. The generation check ensures that m_source is
        // still the image the preview was made from.
        const qint64 pixels = qint64(m_source.image.width()) * m_source.image.height();
        const double share = pixels > 0 ? double(result.preview.selectedPixels) * 100.0 / double(pixels) : 0.0;
        emit statusChanged(previewedText.arg(share, 0, 'f', 1));
    } else {
        emit statusChanged(exportedText);
        emit exportFinished(true);
    }
}

void Session::setSource(const WorkingImage& working)
{
    m_source = working;
    m_display = fittedForDisplay(working.image);
    emit sourceChanged();
}

}  // namespace zoravi::recolor

#include "moc_session.cpp"
