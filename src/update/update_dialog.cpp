/*
 * Drives one update from manifest to restart as a state machine inside a dialog. check() fetches
 * the manifest and moves to Available for a newer revision; download() runs curl into a staging
 * folder, after which verifyDownload(), packageChecked(), prepare() and install() follow one
 * another through signals, and restart() starts the new program and ends this one. Hashing and
 * unpacking run on a one-thread pool and report back through watchers, so widgets are touched on
 * the dialog's own thread. The step handlers test m_state first, because a signal may arrive after
 * its step was given up. Failures end in showFailure(), which also releases the staging folder and
 * the lock.
 */
#include "update/update_dialog.h"

#include "platform/volume_info.h"
#include "update/download_command.h"
#include "update/envelope.h"
#include "update/handover.h"
#include "update/manifest_reply.h"
#include "update/package_check.h"
#include "update/pending_release.h"
#include "update/release_folder.h"
#include "update/update_paths.h"
#include "update/update_url.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi::update {
namespace {

const char* const RunningVersion = "版本1.0.5.42";

const char* const NetworkFailure = "暂时无法获取更新，请检查网络后重试";
const char* const NoReleaseText = "更新服务暂未发布任何版本，当前版本可继续使用";
const char* const FolderFailure = "无法创建更新目录，请检查磁盘权限";
const char* const LockFailure = "另一个Zoravi正在更新，请稍后重试";
const char* const DiskFailure = "磁盘可用空间不足，请至少保留1.4 GB空间";
const char* const JobFailure = "无法创建更新临时目录";
const char* const AddressFailure = "更新下载地址无效";
const char* const CurlStartFailure = "无法启动系统下载组件，请稍后重试或手动安装新版";
const char* const DownloadFailure = "更新下载未完成，请重试；当前程序文件未改动";
const char* const DigestFailure = "更新文件校验不通过，请重新下载";
const char* const UnpackFailure = "更新准备失败，请重试；当前程序文件未改动";
const char* const ProgramFailure = "新版本程序校验失败";
const char* const RecordFailure = "无法保存版本信息";
const char* const MoveFailure = "无法安装新版本，请检查磁盘权限";
const char* const StartFailure = "无法启动新版本，当前版本仍可使用";

// Bounds how long the dialog's thread blocks while a killed curl ends.
constexpr int KillWaitMs = 3000;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Counts 1048576 bytes as one megabyte: 1572864 gives "1.5".
QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1); }

}  // namespace

// Builds the widgets and connects the steps, but starts nothing: work begins with check() or
// showReady().
Dialog::Dialog(QWidget* parent, const QUrl& manifestUrl, DialogSettings settings)
    : QDialog(parent)
    , m_manifestUrl(manifestUrl)
    , m_settings(std::move(settings))
    , m_network(new QNetworkAccessManager(this))
    , m_downloadProcess(new QProcess(this))
    , m_progressTimer(new QTimer(this))
    , m_packageWatcher(new QFutureWatcher<PackageCheck>(this))
    , m_unpackWatcher(new QFutureWatcher<ExtractOutcome>(this))
    , m_unpackGuard(new QTimer(this))
{
    setObjectName(QStringLiteral("desktopUpdateDialog"));
    setWindowTitle(QStringLiteral("版本信息"));
    // Closing destroys the dialog, so work still running has to be stopped on the way out, in
    // reject() or the destructor.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(480);
    resize(520, 390);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 26, 30, 26);
    layout->setSpacing(18);
    auto* heading = new QLabel(QStringLiteral("Zoravi · 版本信息"), this);
    heading->setStyleSheet(QStringLiteral("font-size:22px;font-weight:600;"));
    layout->addWidget(heading);
    layout->addWidget(new QLabel(QStringLiteral("当前%1").arg(text(RunningVersion)), this));
    // Status and notes carry text from the manifest: never rich text.
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("updateStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    m_notes = new QLabel(this);
    m_notes->setObjectName(QStringLiteral("updateNotes"));
    m_notes->setTextFormat(Qt::PlainText);
    m_notes->setWordWrap(true);
    layout->addWidget(m_notes);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("updateProgress"));
    m_progress->hide();
    layout->addWidget(m_progress);
    layout->addStretch();
    layout->addWidget(new QLabel(QStringLiteral("自动检查更新已开启，发现新版后须完成更新。"), this));
    auto* buttons = new QHBoxLayout;
    m_close = new QPushButton(QStringLiteral("关闭"), this);
    m_close->setMinimumHeight(38);
    m_action = new QPushButton(QStringLiteral("正在检查…"), this);
    m_action->setObjectName(QStringLiteral("updateAction"));
    m_action->setMinimumHeight(38);
    m_action->setDefault(true);
    buttons->addWidget(m_close);
    buttons->addStretch();
    buttons->addWidget(m_action);
    layout->addLayout(buttons);
    connect(m_close, &QPushButton::clicked, this, [this] {
        // A mandatory update that failed offers the way out of the program instead of a way around the update.
        if (m_mandatory && m_state != Restarting)
            quitApplication();
        else
            reject();
    });
    connect(m_action, &QPushButton::clicked, this, &Dialog::actionClicked);

    ui_theme::installThemeHook(this, [this] {
        setPalette(ui_theme::palette(ui_theme::currentThemeId));
        setStyleSheet(ui_theme::styleSheet(ui_theme::currentThemeId));
    });

    // curl's own output is not read: only its exit code and the file on disk count.
    m_downloadProcess->setStandardInputFile(QProcess::nullDevice());
    m_downloadProcess->setStandardOutputFile(QProcess::nullDevice());
    m_downloadProcess->setStandardErrorFile(QProcess::nullDevice());
    connect(m_downloadProcess, &QProcess::finished, this, &Dialog::verifyDownload);
    // A process that fails to start emits no finished(), so without this the dialog would stay in
    // Downloading. A crash or a kill is followed by finished() and is judged in verifyDownload().
    connect(m_downloadProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && m_state == Downloading)
            showFailure(text(CurlStartFailure));
    });
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &Dialog::updateDownloadProgress);

    // One thread keeps the package check and the unpack from overlapping.
    m_unpackPool.setMaxThreadCount(1);
    connect(m_packageWatcher, &QFutureWatcherBase::finished, this, [this] { packageChecked(m_packageWatcher->result()); });
    connect(m_unpackWatcher, &QFutureWatcherBase::finished, this, [this] { install(m_unpackWatcher->result()); });
    m_unpackGuard->setSingleShot(true);
    // The timeout only raises the flag. The state stays Preparing until the unpack returns, and
    // install() then judges its outcome.
    connect(m_unpackGuard, &QTimer::timeout, this, [this] {
        if (m_state == Preparing && m_unpackWatcher->isRunning() && m_unpackCancel)
            m_unpackCancel->store(true);
    });
}

// Signals are cut first, so that no slot runs on a dialog being destroyed. Then curl is killed and
// both cancel flags are raised. The lock and the staging folder are released once the pool is
// idle, so that no task loses files it still uses.
Dialog::~Dialog()
{
    if (m_reply) {
        // abort() emits finished() before it returns, which would otherwise call
        // handleManifestReply() during destruction.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
    disconnect(m_downloadProcess, nullptr, this, nullptr);
    disconnect(m_unpackWatcher, nullptr, this, nullptr);
    disconnect(m_packageWatcher, nullptr, this, nullptr);
    if (m_downloadProcess->state() != QProcess::NotRunning) {
        m_downloadProcess->kill();
        m_downloadProcess->waitForFinished(KillWaitMs);
    }
    if (m_unpackCancel)
        m_unpackCancel->store(true);
    if (m_packageCancel)
        m_packageCancel->store(true);
    m_unpackPool.waitForDone();
    m_lock.reset();
    m_job.reset();
}

QString Dialog::jobPath() const
{
    return m_job ? m_job->path() : QString();
}

// One button serves all states. Clicks during a running step do nothing, and in Restarting the
// call has no effect because check() accepts Idle alone.
void Dialog::actionClicked()
{
    switch (m_state) {
    case Idle:
    case Restarting:
        check();
        break;
    case Available:
        download();
        break;
    case Ready:
        restart();
        break;
    case Checking:
    case Downloading:
    case Preparing:
        break;
    }
}

// Both marks have to go: m_automatic is what the check in progress looks at when it ends, while
// the property is what the next check() reads.
void Dialog::setManual()
{
    setProperty("automaticUpdate", false);
    m_automatic = false;
}

// Runs from Idle only, so a periodic tick cannot disturb a download or a release waiting for its
// restart. The old candidate and envelope are dropped together, because install() stores them as a
// pair that must come from the same manifest.
void Dialog::check()
{
    if (m_state != Idle)
        return;
    m_automatic = property("automaticUpdate").toBool();
    setState(Checking);
    m_action->setEnabled(false);
    m_action->setText(QStringLiteral("正在检查…"));
    m_status->setText(QStringLiteral("正在检查最新版本…"));
    m_notes->clear();
    m_body.clear();
    m_envelope.clear();
    m_candidate.reset();
    // The same address rule as for packages guards the manifest.
    if (!isTrustedUpdateUrl(m_manifestUrl)) {
        showFailure(text(NetworkFailure));
        return;
    }
    QNetworkReply* reply = requestManifest(m_manifestUrl, int(m_settings.manifestTransferTimeout.count()));
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Dialog::readManifestBytes);
    connect(reply, &QNetworkReply::finished, this, &Dialog::handleManifestReply);
    // The transfer timeout starts again whenever data arrives, so this deadline bounds the request
    // as a whole. With the defaults, a server sending one byte every 10 seconds stays under the
    // 15-second timeout but is cut off after 20 seconds. The reply is the timer's context, so
    // nothing fires once it is deleted.
    QTimer::singleShot(m_settings.manifestDeadline, Qt::CoarseTimer, reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    });
}

QNetworkReply* Dialog::requestManifest(const QUrl& url, int timeoutMs)
{
    QNetworkRequest request(url);
    // A redirect is not followed but comes back with its own status code, so the address that
    // passed isTrustedUpdateUrl() is the one that answers.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Asks for an uncompressed body. Setting this header by hand also turns off Qt's automatic
    // decompression, so the size cap counts the bytes as they were sent.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("User-Agent", "KorvexZoravi-Updater/1");
    request.setTransferTimeout(timeoutMs);
    return m_network->get(request);
}

void Dialog::readManifestBytes()
{
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    // Never more than one byte past the cap is kept: a manifest over 16384 bytes is never accepted.
    m_body += reply->read(MaxManifestBytes + 1 - m_body.size());
    // With 16000 bytes kept and 1000 waiting, the read above takes 385, the body reaches 16385 and
    // the transfer stops. abort() emits finished(), so handleManifestReply() runs before this call
    // returns and rejects the oversized body.
    if (m_body.size() > MaxManifestBytes || reply->bytesAvailable() > 0)
        reply->abort();
}

void Dialog::handleManifestReply()
{
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    // Cleared first, so that a later signal finds no reply to handle. The object itself goes
    // through deleteLater() because this slot runs inside its own signal.
    m_reply = nullptr;
    reply->deleteLater();
    m_body += reply->read(MaxManifestBytes + 1 - m_body.size());
    // Data still waiting means the body is over the cap. The forced length of one byte too many
    // lets readManifestReply() see that from the size.
    if (reply->bytesAvailable() > 0)
        m_body.resize(MaxManifestBytes + 1);
    // Without an HTTP response the attribute is empty and the status becomes 0.
    ManifestReply manifest = readManifestReply(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                               reply->error() == QNetworkReply::NoError, m_body, m_settings.key);
    if (manifest.noRelease) {
        setState(Idle);
        m_status->setText(text(NoReleaseText));
        m_action->setText(QStringLiteral("重新检查"));
        m_action->setEnabled(true);
        // A silent dialog was never shown, so no close event would delete it; it has to remove
        // itself.
        if (m_automatic)
            deleteLater();
        return;
    }
    if (!manifest.release) {
        showFailure(manifest.error);
        return;
    }
    m_candidate = std::move(manifest.release);
    m_envelope = std::move(manifest.envelope);
    m_action->setEnabled(true);
    // An equal or older revision counts as up to date, so a manifest cannot lead back to an
    // earlier build.
    if (m_candidate->revision > buildRevision) {
        setState(Available);
        m_action->setText(QStringLiteral("更新"));
        m_status->setText(QStringLiteral("发现更新：%1（%2 MB）").arg(m_candidate->version, megabytes(m_candidate->bytes)));
        m_notes->setText(m_candidate->notes + QStringLiteral("\n点击“更新”后自动下载、校验并重启，请先保存当前工作。"));
        presentMandatory();
        return;
    }
    setState(Idle);
    m_status->setText(QStringLiteral("当前已是最新版本"));
    m_action->setText(QStringLiteral("重新检查"));
    if (m_automatic)
        deleteLater();
}

// From here on reject(), done() and closeEvent() refuse to close the dialog until the state is
// Restarting. Clearing m_automatic keeps the dialog from deleting itself after a later failure.
// The flag and the modality are set before show(): changing a window flag hides a visible window,
// and a new modality takes effect when the window is shown again.
void Dialog::presentMandatory()
{
    m_automatic = false;
    m_mandatory = true;
    m_close->hide();
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
}

// Enters the flow at its end, without a manifest check or a download. It fills m_candidate and
// m_readyDir, the two values restart() needs.
void Dialog::showReady(const Release& release, const QString& releaseDir)
{
    m_candidate = release;
    m_readyDir = releaseDir;
    // The envelope the release was installed from: should its start fail, a new download of the same release
    // keeps it again.
    m_envelope = readSmallFile(releaseDir + u'/' + ReleaseEnvelopeName, MaxEnvelopeBytes).value_or(QByteArray());
    setState(Ready);
    m_status->setText(QStringLiteral("更新已准备好：%1").arg(release.version));
    m_notes->setText(QStringLiteral("保存当前工作后，点击“重启更新”即可切换新版。"));
    m_action->setText(QStringLiteral("重启更新"));
    m_action->setEnabled(true);
    m_progress->hide();
    presentMandatory();
}

// A mandatory update falls back to Available, so the button downloads again without fetching the
// manifest; otherwise the state is Idle and the button checks again. The state changes before
// stopWork(), so a finished signal that a watcher delivers afterwards is ignored by the state
// tests.
void Dialog::showFailure(const QString& message)
{
    setState(m_mandatory && m_candidate ? Available : Idle);
    m_status->setText(message);
    m_progress->hide();
    m_action->setText(m_mandatory ? QStringLiteral("重试更新") : QStringLiteral("重新检查"));
    m_action->setEnabled(true);
    m_close->setEnabled(true);
    m_close->setText(m_mandatory ? QStringLiteral("退出 Zoravi") : QStringLiteral("关闭"));
    m_close->setVisible(true);
    stopWork();
    // A silent check that fails disappears without showing its message.
    if (m_automatic && !m_mandatory)
        deleteLater();
}

// Leaves no task running in the staging folder. The waits block the dialog's thread with no time
// limit and rely on the tasks noticing their flags.
void Dialog::stopWork()
{
    m_progressTimer->stop();
    m_unpackGuard->stop();
    // The staging folder goes with the job: a check or an unpack still reading or writing in it is stopped first.
    if (m_packageWatcher->isRunning()) {
        if (m_packageCancel)
            m_packageCancel->store(true);
        m_packageWatcher->waitForFinished();
    }
    if (m_unpackWatcher->isRunning()) {
        if (m_unpackCancel)
            m_unpackCancel->store(true);
        m_unpackWatcher->waitForFinished();
    }
    // Destroying the job deletes its folder. The lock follows, so another process can take it only
    // when this folder has been dealt with.
    m_job.reset();
    m_lock.reset();
}

// Prepares the folders, the lock, the space check and the staging job before curl starts. The lock
// is held until install() has moved the release into place or a failure reaches stopWork(), so two
// running programs do not update the same folder at once.
void Dialog::download()
{
    if (m_state != Available || !m_candidate)
        return;
    const QString root = updatesRoot();
    if (!QDir().mkpath(root + QStringLiteral("/staging")) || !QDir().mkpath(root + QStringLiteral("/releases"))) {
        showFailure(text(FolderFailure));
        return;
    }
    m_lock.reset();
    m_lock = std::make_unique<QLockFile>(root + QStringLiteral("/update.lock"));
    // A wait of 0 returns at once instead of freezing the dialog while another process holds the
    // lock.
    if (!m_lock->tryLock(0)) {
        showFailure(text(LockFailure));
        return;
    }
    const std::optional<platform::VolumeCapacity> capacity = platform::readVolumeCapacity(root);
    // A capacity that cannot be read does not stop the update; only a known shortage does.
    if (capacity && capacity->freeBytes < quint64(m_settings.minimumFreeBytes)) {
        showFailure(text(DiskFailure));
        return;
    }
    m_job.reset();
    m_job = std::make_unique<QTemporaryDir>(root + QStringLiteral("/staging/job-XXXXXX"));
    if (!m_job->isValid()) {
        showFailure(text(JobFailure));
        return;
    }
    setState(Downloading);
    // The count keeps its value when the package cannot be opened. Without the reset, the size
    // from an earlier attempt could pass for the new file's in verifyDownload().
    m_downloadedBytes = 0;
    m_action->setText(QStringLiteral("更新中…"));
    m_action->setEnabled(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->show();
    m_status->setText(QStringLiteral("正在下载更新…"));
    if (!isTrustedUpdateUrl(m_candidate->url)) {
        showFailure(text(AddressFailure));
        return;
    }
    m_downloadProcess->start(m_settings.curlProgram,
                             curlArguments(m_candidate->url, m_candidate->bytes, jobPath() + QStringLiteral("/package.zip")));
    // start() can report a failed start before it returns. showFailure() has then already left
    // Downloading, and the timer must stay off.
    if (m_state == Downloading)
        m_progressTimer->start();
}

// Takes the progress from the size of the file on disk. The timer calls it every 100 ms, and
// verifyDownload() once more for the final size.
void Dialog::updateDownloadProgress()
{
    if (!m_job || m_state != Downloading || !m_candidate)
        return;
    QFile package(jobPath() + QStringLiteral("/package.zip"));
    if (package.open(QIODevice::ReadOnly))
        m_downloadedBytes = package.size();
    const qint64 bytes = m_candidate->bytes;
    // More bytes than the manifest states can no longer match. The kill leads to finished(), and
    // verifyDownload() reports the failure.
    if (m_downloadedBytes > bytes) {
        m_downloadProcess->kill();
        return;
    }
    // 52428800 of 209715200 bytes gives 25. The division rounds down, so 100 appears only with the
    // full size; the stated size is the divisor and must not be zero.
    m_progress->setValue(int(qMin<qint64>(100, m_downloadedBytes * 100 / bytes)));
    m_status->setText(QStringLiteral("正在下载：%1 / %2 MB").arg(megabytes(m_downloadedBytes), megabytes(bytes)));
}

// A download counts as complete only with exit code 0, a normal exit and exactly the stated size.
// The size is compared before the much slower hash is started.
void Dialog::verifyDownload(int exitCode, QProcess::ExitStatus status)
{
    if (m_state != Downloading)
        return;
    m_progressTimer->stop();
    updateDownloadProgress();
    if (exitCode != 0 || status != QProcess::NormalExit || m_downloadedBytes != m_candidate->bytes) {
        showFailure(text(DownloadFailure));
        return;
    }
    // Reading a package of a gigabyte takes a while even with OpenSSL: the dialog stays responsive meanwhile.
    setState(Preparing);
    // An empty range turns the bar into a busy indicator, since the check reports no progress.
    m_progress->setRange(0, 0);
    m_status->setText(QStringLiteral("正在校验更新…"));
    const QString package = jobPath() + QStringLiteral("/package.zip");
    // The task works on its own copies, not on members the dialog may change meanwhile. The cancel
    // flag is shared and new for each run: a flag raised earlier would stop this check as well.
    const Release release = *m_candidate;
    m_packageCancel = std::make_shared<std::atomic_bool>(false);
    const platform::HashCancel cancel = m_packageCancel;
    m_packageWatcher->setFuture(
        QtConcurrent::run(&m_unpackPool, [package, release, cancel] { return checkPackage(package, release, cancel); }));
}

// Only a verified package goes on to the unpack. After a failure or a stop the state is no longer
// Preparing, so a late result is dropped here.
void Dialog::packageChecked(PackageCheck check)
{
    if (m_state != Preparing || !m_job)
        return;
    switch (check) {
    case PackageCheck::Verified:
        prepare();
        return;
    case PackageCheck::Mismatch:
        showFailure(text(DigestFailure));
        return;
    case PackageCheck::Incomplete:
    case PackageCheck::Cancelled:
        showFailure(text(DownloadFailure));
        return;
    }
}

// Unpacks inside the job folder, so an interrupted or refused unpack is removed together with the
// job and leaves nothing in the releases folder.
void Dialog::prepare()
{
    setState(Preparing);
    m_progress->setRange(0, 0);
    m_status->setText(QStringLiteral("正在准备更新…"));
    const QString archive = jobPath() + QStringLiteral("/package.zip");
    const QString expanded = jobPath() + QStringLiteral("/expanded");
    const ExtractLimits limits = m_settings.extractLimits;
    m_unpackCancel = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<std::atomic_bool> cancel = m_unpackCancel;
    m_unpackWatcher->setFuture(QtConcurrent::run(&m_unpackPool, [archive, expanded, cancel, limits] {
        return extractZip(archive, expanded, cancel.get(), limits);
    }));
    // Runs beside the unpack, with 120 seconds by default; install() stops it as soon as an
    // outcome arrives.
    m_unpackGuard->start(m_settings.unpackTimeout);
}

// Checks the program, writes the records and then moves the folder. In this order a folder arrives
// among the releases with its program checked and both records in it.
void Dialog::install(const ExtractOutcome& outcome)
{
    if (m_state != Preparing)
        return;
    m_unpackGuard->stop();
    if (!outcome.ok) {
        qWarning("update package refused: %s", qUtf8Printable(outcome.reason));
        showFailure(text(UnpackFailure));
        return;
    }
    const QString expanded = jobPath() + QStringLiteral("/expanded");
    if (grantExecutableIfVerified(expanded + u'/' + m_candidate->executable, m_candidate->exeSha256)
        != ExecutableCheck::Granted) {
        showFailure(text(ProgramFailure));
        return;
    }
    // The verified manifest stays with the release, so that its activation can check it again; without it the
    // release could never be activated.
    if (m_envelope.isEmpty() || !writeReleaseRecords(expanded, *m_candidate, m_envelope)) {
        showFailure(text(RecordFailure));
        return;
    }
    // The random part, 32 hex digits, gives a second installation of the same revision its own
    // folder, so it does not clash with one that exists already.
    const QString readyDir = releasesFolder() + u'/' + QString::number(m_candidate->revision) + u'-'
                             + QUuid::createUuid().toString(QUuid::Id128);
    // A rename puts the finished folder in place in one step, so a half-copied release is not left
    // there when it fails.
    if (!QDir().rename(expanded, readyDir)) {
        showFailure(text(MoveFailure));
        return;
    }
    m_readyDir = readyDir;
    // A failure is only logged, because restart() takes the path from m_readyDir. The record lets
    // runAutomaticCheck() offer this release later if the restart does not happen.
    if (!writePendingRelease(readyDir))
        qWarning("cannot record the installed release %s as pending", qUtf8Printable(readyDir));
    // The unpacked folder has already been moved away, so removing the job does not touch the
    // release. The lock is freed before the new program starts.
    m_job.reset();
    m_lock.reset();
    restart();
}

// Reached from install() after a download, or from the button when a release was already waiting.
void Dialog::restart()
{
    if (!m_candidate || m_readyDir.isEmpty())
        return;
    // Only the checked program of a folder under "releases/" is ever started, from the descriptor it was hashed
    // through.
    const QStringList arguments = { QStringLiteral("--activate-update"),
                                    QString::number(QCoreApplication::applicationPid()), m_readyDir };
    // The new program receives this process's id and the release folder. When the start fails, a
    // mandatory update returns to Available and the button downloads the release afresh.
    if (!startReleaseProgram(m_readyDir, *m_candidate, arguments)) {
        showFailure(text(StartFailure));
        return;
    }
    // Restarting lifts the refusal in reject(), done() and closeEvent(), so the dialog no longer
    // holds the program open.
    setState(Restarting);
    m_close->setEnabled(false);
    m_status->setText(QStringLiteral("更新已准备好，正在重启…"));
    // The delay passes through the event loop, which gives the message above time to be painted.
    QTimer::singleShot(m_settings.restartDelay, Qt::PreciseTimer, this, [this] { quitApplication(); });
}

void Dialog::quitApplication()
{
    if (m_settings.quitApplication)
        m_settings.quitApplication();
    else
        QCoreApplication::quit();
}

// Escape, the close button and a permitted close event of a visible dialog pass through here. Work
// is stopped before the base class closes the dialog, which deletes it.
void Dialog::reject()
{
    if (m_mandatory && m_state != Restarting)
        return;
    if (m_state != Restarting) {
        if (QNetworkReply* reply = m_reply) {
            // Cleared and disconnected before abort(), whose finished() would otherwise report a
            // network failure in a dialog that is closing.
            m_reply = nullptr;
            disconnect(reply, nullptr, this, nullptr);
            reply->abort();
            reply->deleteLater();
        }
        disconnect(m_downloadProcess, nullptr, this, nullptr);
        m_progressTimer->stop();
        if (m_downloadProcess->state() != QProcess::NotRunning) {
            m_downloadProcess->kill();
            m_downloadProcess->waitForFinished(KillWaitMs);
        }
        if (m_packageWatcher->isRunning()) {
            // m_state is still Preparing at this point, so the disconnect is what keeps
            // packageChecked() from starting the unpack once the wait ends.
            disconnect(m_packageWatcher, nullptr, this, nullptr);
            if (m_packageCancel)
                m_packageCancel->store(true);
            m_packageWatcher->waitForFinished();
        }
        if (m_unpackWatcher->isRunning()) {
            disconnect(m_unpackWatcher, nullptr, this, nullptr);
            if (m_unpackCancel)
                m_unpackCancel->store(true);
            m_unpackWatcher->waitForFinished();
        }
    }
    QDialog::reject();
}

// QDialog::accept() and QDialog::reject() both end here, so the refusal also covers ways of
// closing that do not go through reject().
void Dialog::done(int result)
{
    if (!m_mandatory || m_state == Restarting)
        QDialog::done(result);
}

void Dialog::closeEvent(QCloseEvent* event)
{
    if (!m_mandatory || m_state == Restarting) {
        QDialog::closeEvent(event);
        return;
    }
    // The window manager can still ask to close a window without a close button. Ignoring the
    // event keeps the mandatory dialog open.
    event->ignore();
}

}  // namespace zoravi::update

#include "moc_update_dialog.cpp"
