/*
 * Takes each download, keyed by its ref, through a chain of asynchronous steps: start,
 * requestGrant, prepare, create, beginTransfer. From then on two things run side by side, the file
 * transfer and the polling of the service's session; they meet in the entry's transferFailed and
 * fallbackUsed flags. Listeners of changed may cancel or start downloads from within the signal,
 * so after an emit or a reply the code tests alive and looks the entry up anew. finish is the one
 * way out of m_entries, while saved paths outlive it until they are pushed out or the user
 * changes.
 */
#include "website/download_controller.h"

#include "account/session.h"
#include "platform/no_replace_move.h"
#include "website/download_replies.h"
#include "website/result_records.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace zoravi::website {
namespace {

const char* const TooManyText = "已有4项下载正在处理，请稍候";
const char* const DownloadReadingText = "正在读取原文件信息…";
const char* const DownloadPreparingText = "准备下载中…";
const char* const DownloadingText = "正在下载原文件…";
const char* const BadGrantText = "下载准备返回异常";
const char* const NoFolderText = "无法创建默认下载目录，请检查“下载”目录及保存权限";
const char* const SameTargetText = "该保存位置已有下载正在进行，请选择其它文件名";
const char* const CannotCreateText = "无法创建文件，请检查保存位置和权限";
const char* const SessionEndedText = "下载会话已结束，请重试";
const char* const NotSavedText = "原文件未保存成功，请重新下载";
const char* const FallbackText = "正在使用备用方式下载…";
const char* const DownloadInterruptedText = "下载中断，正在检查备用下载方式…";
const char* const SavedText = "已保存到：%1";
const char* const CannotPlaceText = "无法保存到默认下载目录，请检查磁盘空间、权限和同名文件";
const char* const CancelledText = "下载已取消";
const char* const StoppedText = "下载已停止";

// numberedDownloadName's longest suffix at this limit is " (9999)", and cleanDownloadName reserves
// just that much room; a higher limit needs more room there.
constexpr int MaxNumberedNames = 9999;
constexpr qint64 MiB = 1048576;

account::WebsiteRequest jsonRequest(const QByteArray& method, const QString& path, const QByteArray& body)
{
    account::WebsiteRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.contentType = QStringLiteral("application/json");
    return request;
}

}  // namespace

// The user id is taken at once, so that the first session change is compared with the user the
// controller was made for.
DownloadController::DownloadController(account::Session& session, QObject* parent,
                                       std::function<QString(const QString&)> targetPath, QUrl serviceBase,
                                       QString saveFolder, DownloadOptions options)
    : QObject(parent)
    , m_session(session)
    , m_targetPath(std::move(targetPath))
    , m_saveFolder(std::move(saveFolder))
    , m_serviceBase(std::move(serviceBase))
    , m_options(std::move(options))
    , m_userId(session.userId())
{
    // With no download location known the folder stays empty, and workPath turns that into an
    // error when a download is prepared.
    if (m_saveFolder.isEmpty()) {
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (!downloads.isEmpty())
            m_saveFolder = QDir(downloads).filePath(QStringLiteral("Zoravi下载"));
    }
    connect(&m_session, &account::Session::changed, this, &DownloadController::onSessionChanged);
}

// Runs while the members and signals still work, so listeners hear that each running download
// stopped.
DownloadController::~DownloadController()
{
    reset();
}

int DownloadController::percent(const QString& ref) const
{
    const auto it = m_entries.constFind(ref);
    return it == m_entries.cend() ? -1 : it->percent;
}

// Checks the disk on each call and keeps the remembered path either way, so a file put back in its
// place is found again.
QString DownloadController::savedPath(const QString& ref) const
{
    const QString path = m_saved.value(ref);
    return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

// Tells whether a callback still belongs to the download it was made for. Asking for the ref alone
// is not enough: after a cancel and a new start the same ref is there again with another context,
// while the old context may still await its deferred deletion.
bool DownloadController::alive(const QString& ref, const QPointer<QObject>& context) const
{
    if (!context)
        return false;
    const auto it = m_entries.constFind(ref);
    return it != m_entries.cend() && it->context == context.data();
}

void DownloadController::start(const QString& searchId, const QJsonObject& row)
{
    const QString ref = row.value(QLatin1String("ref")).toString();
    // Unfit rows and a ref that is already running are ignored without a signal. The hex checks
    // matter because ref goes straight into a request path.
    if (!m_session.isSignedIn() || !row.value(QLatin1String("can_download")).toBool(false) || !isHexId(searchId, 32)
        || !isHexId(ref, 64) || m_entries.contains(ref))
        return;
    // Entries still waiting for their grant count too, so a fifth start is refused even if no file
    // is being received yet.
    if (m_entries.size() >= MaxRunning) {
        emit changed(ref, false, QString::fromUtf8(TooManyText));
        return;
    }
    Entry entry;
    // Receiver of this download's replies, timers and transfer signals; deleting it cuts them all
    // off together.
    entry.context = new QObject(this);
    entry.searchId = searchId;
    entry.rowName = row.value(QLatin1String("name")).toString();
    const QPointer<QObject> context = entry.context;
    // Inserted before the signal, so that isActive is already true for listeners and a cancel from
    // one of them finds the entry.
    m_entries.insert(ref, std::move(entry));
    emit changed(ref, true, QString::fromUtf8(DownloadReadingText));
    if (!alive(ref, context))
        return;
    requestGrant(ref);
}

void DownloadController::requestGrant(const QString& ref)
{
    Entry& entry = m_entries[ref];
    const QPointer<QObject> context = entry.context;
    m_session.request(jsonRequest("POST", searchPath(entry.searchId) + QStringLiteral("/downloads/") + ref, "{}"),
                      entry.context,
                      [this, ref, context](const QByteArray& body, int, const QString& error) {
                          if (!alive(ref, context))
                              return;
                          if (!error.isEmpty()) {
                              finish(ref, error);
                              return;
                          }
                          const DownloadGrant grant = readDownloadGrant(body, m_entries[ref].rowName);
                          if (grant.downloadId.isEmpty())
                              finish(ref, QString::fromUtf8(BadGrantText));
                          else
                              prepare(ref, grant.downloadId, grant.name);
                      });
}

// Returns an empty path on failure. A path from m_targetPath is used as it is, and the unset
// workDir later tells finalPath that no move is needed. The entry is not touched after that call,
// as the callback may have ended the download. Otherwise the file gets a temporary folder inside
// the save folder, which is deleted when the entry's last copy goes.
QString DownloadController::workPath(Entry& entry, const QString& name)
{
    if (m_targetPath)
        return m_targetPath(name);
    if (m_saveFolder.isEmpty() || !QDir().mkpath(m_saveFolder))
        return {};
    entry.fileName = name;
    entry.workDir = std::make_shared<QTemporaryDir>(QDir(m_saveFolder).filePath(QStringLiteral(".download-XXXXXX")));
    if (!entry.workDir->isValid())
        return {};
    return QDir(entry.workDir->path()).filePath(QStringLiteral("original"));
}

void DownloadController::prepare(const QString& ref, const QString& downloadId, const QString& name)
{
    const qint64 userId = m_userId;
    const QPointer<QObject> context = m_entries[ref].context;
    const QString target = workPath(m_entries[ref], cleanDownloadName(name));
    // m_targetPath is outside code; by the time it returns, the download may be gone or another
    // user signed in.
    if (!alive(ref, context) || m_userId != userId)
        return;
    if (target.isEmpty()) {
        // An empty path from the callback ends the download without a message; only the built-in
        // folder reports an error.
        finish(ref, m_targetPath ? QString() : QString::fromUtf8(NoFolderText));
        return;
    }
    // Can only match for paths from m_targetPath, since each temporary folder is unique. Entries
    // without a transfer have no path yet and are skipped.
    const QString absolute = QFileInfo(target).absoluteFilePath();
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        // Linux paths are told apart by case.
        if (it.key() != ref && it->transfer && QFileInfo(it->transfer->fileName()).absoluteFilePath() == absolute) {
            finish(ref, QString::fromUtf8(SameTargetText));
            return;
        }
    }
    Entry& entry = m_entries[ref];
    entry.transfer = new OriginalFileTransfer(entry.context, m_serviceBase, m_options.hosts, m_options.transferTimeoutMs);
    // Opened before the service is asked for a session, so an unwritable place fails without
    // creating one.
    if (!entry.transfer->open(target)) {
        finish(ref, QString::fromUtf8(CannotCreateText));
        return;
    }
    connect(entry.transfer, &OriginalFileTransfer::progress, entry.context,
            [this, ref, context](qlonglong received, qlonglong total) {
                if (alive(ref, context))
                    reportProgress(ref, received, total);
            });
    connect(entry.transfer, &OriginalFileTransfer::completed, entry.context,
            [this, ref, context](bool saved, bool retryable, const QString& error) {
                if (alive(ref, context))
                    transferCompleted(ref, saved, retryable, error);
            });
    emit changed(ref, true, QString::fromUtf8(DownloadPreparingText));
    // The entry reference above must not be used after the signal: a listener that starts or
    // cancels a download changes the hash. create fetches its own.
    if (!alive(ref, context))
        return;
    create(ref, downloadId);
}

void DownloadController::create(const QString& ref, const QString& downloadId)
{
    Entry& entry = m_entries[ref];
    const QPointer<QObject> context = entry.context;
    const QJsonObject body { { "kind", "material" }, { "download_id", downloadId } };
    m_session.request(jsonRequest("POST", QStringLiteral("/api/original-downloads"),
                                  QJsonDocument(body).toJson(QJsonDocument::Compact)),
                      entry.context,
                      [this, ref, context](const QByteArray& reply, int, const QString& error) {
                          if (!alive(ref, context))
                              return;
                          if (!error.isEmpty())
                              finish(ref, error);
                          else
                              beginTransfer(ref, reply);
                      });
}

void DownloadController::beginTransfer(const QString& ref, const QByteArray& body)
{
    const DownloadSession session = readDownloadSession(body);
    const QPointer<QObject> context = m_entries[ref].context;
    // Stored before the signal, so that a cancel from a listener can also end the session at the
    // service.
    m_entries[ref].sessionId = session.sessionId;
    emit changed(ref, true, QString::fromUtf8(DownloadingText));
    if (!alive(ref, context))
        return;
    // Without a session id there is nothing to poll, and transferCompleted then treats any failure
    // as final.
    if (!session.sessionId.isEmpty())
        monitor(ref, 0);
    m_entries[ref].transfer->start(session.url);
}

// Schedules a single poll. The next one is scheduled only when its answer has come, so polls of a
// download do not overlap. When attempt reaches maxPolls the download is cancelled, also at the
// service.
void DownloadController::monitor(const QString& ref, int attempt)
{
    const auto it = m_entries.find(ref);
    if (it == m_entries.end())
        return;
    if (attempt >= m_options.maxPolls) {
        cancel(ref);
        return;
    }
    const QPointer<QObject> context = it->context;
    QTimer::singleShot(m_options.pollIntervalMs, Qt::CoarseTimer, it->context, [this, ref, attempt, context] {
        if (!alive(ref, context))
            return;
        poll(ref, attempt);
    });
}

void DownloadController::poll(const QString& ref, int attempt)
{
    Entry& entry = m_entries[ref];
    const QPointer<QObject> context = entry.context;
    m_session.request(jsonRequest("GET", QStringLiteral("/api/original-downloads/") + entry.sessionId, {}),
                      entry.context,
                      [this, ref, attempt, context](const QByteArray& body, int status, const QString& error) {
                          if (!alive(ref, context))
                              return;
                          onPoll(ref, attempt, body, status, error);
                      });
}

// Weighs the service's view against the local transfer. A gone session or a failed state ends the
// download; other errors only cost one attempt. A success while the local transfer is still
// running changes nothing, as the file counts as saved only when transferCompleted says so.
void DownloadController::onPoll(const QString& ref, int attempt, const QByteArray& body, int status,
                                const QString& error)
{
    if (status == 403 || status == 404 || status == 410) {
        cancel(ref);
        // cancel has already sent its own text; this second signal replaces it with the real
        // reason.
        emit changed(ref, false, QString::fromUtf8(SessionEndedText));
        return;
    }
    const DownloadSessionState reply = readDownloadSessionState(body);
    Entry& entry = m_entries[ref];
    // Tested before error, so a state that settles the matter is not put off to another poll.
    // finish removes the entry, hence the return without touching it again.
    if (reply.state == QLatin1String("failed") || (reply.state == QLatin1String("success") && entry.transferFailed)) {
        finish(ref, QString::fromUtf8(NotSavedText));
        m_session.refresh();
        return;
    }
    if (!error.isEmpty()) {
        monitor(ref, attempt + 1);
        return;
    }
    // Needs all three: the second URL is ready, the first transfer has failed, and no restart was
    // made. If the service is ready while the first transfer still runs, the answer is passed over
    // and asked for again.
    if (reply.state == QLatin1String("fallback_ready") && entry.transferFailed && !entry.fallbackUsed) {
        entry.transferFailed = false;
        entry.fallbackUsed = true;
        if (!entry.transfer->open(entry.transfer->fileName())) {
            cancel(ref);
            return;
        }
        // reportProgress measures against these values. With 50 MiB left over from the first try,
        // a count starting from zero would stay silent until 51 MiB when the total is unknown.
        entry.percent = -1;
        entry.lastBytes = 0;
        const QPointer<QObject> context = entry.context;
        emit changed(ref, true, QString::fromUtf8(FallbackText));
        if (!alive(ref, context))
            return;
        m_entries[ref].transfer->start(reply.url);
        // start may end the download before it returns, so the entry is looked for again.
        if (m_entries.contains(ref))
            monitor(ref, attempt + 1);
        return;
    }
    monitor(ref, attempt + 1);
}

// Thins out the signals: one per whole percent, or one per MiB when the total is unknown. 5 of 8
// MiB is 62.5 and shows as 62.
void DownloadController::reportProgress(const QString& ref, qint64 received, qint64 total)
{
    Entry& entry = m_entries[ref];
    QString message;
    if (total > 0) {
        // Stops at 99 because the file still has to be moved to its final name after the last
        // byte.
        const int p = int(std::clamp<qint64>(received * 100 / total, 0, 99));
        if (p == entry.percent)
            return;
        entry.percent = p;
        entry.lastBytes = received;
        message = QStringLiteral("正在下载 %1%").arg(p);
    } else {
        // If the total is no longer known, the old percentage is dropped and reported at once.
        // Otherwise 1048575 new bytes stay silent and 1048576 give "1.0 MiB".
        if (entry.percent != -1) {
            entry.percent = -1;
        } else if (received - entry.lastBytes <= MiB - 1) {
            return;
        }
        entry.lastBytes = received;
        message = QStringLiteral("已下载 %1 MiB").arg(double(received) / double(MiB), 0, 'f', 1);
    }
    emit changed(ref, true, message);
}

void DownloadController::transferCompleted(const QString& ref, bool saved, bool retryable, const QString& error)
{
    Entry& entry = m_entries[ref];
    // onPoll reads this flag to tell an interrupted transfer from one still running.
    entry.transferFailed = !saved;
    if (saved) {
        const QString final = finalPath(entry);
        if (!final.isEmpty()) {
            // Remembered before finish sends its signal, so listeners that ask for savedPath then
            // get the new file. finalPath must also come first, because finish drops the work
            // folder.
            rememberSaved(ref, final);
            finish(ref, QString::fromUtf8(SavedText).arg(QDir::toNativeSeparators(final)));
        } else {
            finish(ref, QString::fromUtf8(CannotPlaceText));
        }
        m_session.refresh();
        return;
    }
    // No second try is possible if the error rules it out, no session can name another URL, or
    // that URL was already used. As in onPoll, the error is sent after cancel so that it is the
    // last message.
    if (!retryable || entry.sessionId.isEmpty() || entry.fallbackUsed) {
        cancel(ref);
        emit changed(ref, false, error);
        return;
    }
    // The entry stays in place without a running transfer; the next polls decide whether it
    // restarts or ends.
    emit changed(ref, true, QString::fromUtf8(DownloadInterruptedText));
}

// Tries "a.jpg", then "a (1).jpg", "a (2).jpg" and so on. Only a taken name leads to the next one;
// any other failure gives up at once, and so does running out of names, both with an empty path.
QString DownloadController::finalPath(const Entry& entry) const
{
    if (!entry.workDir)
        return entry.transfer->fileName();
    const QString work = entry.transfer->fileName();
    for (int i = 0; i <= MaxNumberedNames; ++i) {
        const QString target = QDir(m_saveFolder).filePath(numberedDownloadName(entry.fileName, i));
        // Never replaces a file, also not one that appears between the choice and the move.
        switch (platform::moveFileNoReplace(work, target)) {
        case platform::NoReplaceMove::Moved: return target;
        case platform::NoReplaceMove::TargetExists: continue;
        case platform::NoReplaceMove::Failed: return {};
        }
    }
    return {};
}

// Keeps m_savedOrder oldest first. Saving a ref again moves it to the end, so it is pushed out
// last. Each ref pushed out is announced, because its savedPath has just become empty.
void DownloadController::rememberSaved(const QString& ref, const QString& path)
{
    m_saved.insert(ref, path);
    m_savedOrder.removeAll(ref);
    m_savedOrder.append(ref);
    while (m_savedOrder.size() > MaxRemembered) {
        const QString oldest = m_savedOrder.takeFirst();
        m_saved.remove(oldest);
        emit changed(oldest, isActive(oldest), QString());
    }
}

void DownloadController::finish(const QString& ref, const QString& message)
{
    const auto it = m_entries.find(ref);
    if (it == m_entries.end())
        return;
    Entry entry = std::move(*it);
    // Removed before anything else happens: signals caused by the transfer's cancel then fail the
    // alive test, and a listener may start the same ref again. The moved-out copy keeps the work
    // folder until the function ends, after the transfer was cancelled.
    m_entries.erase(it);
    if (entry.transfer)
        entry.transfer->cancel();
    // finish is often called from a callback bound to this very context, so the deletion waits for
    // the event loop.
    entry.context->deleteLater();
    emit changed(ref, false, message);
}

void DownloadController::cancel(const QString& ref)
{
    const auto it = m_entries.constFind(ref);
    if (it == m_entries.cend())
        return;
    if (!it->sessionId.isEmpty()) {
        // Bound to the controller, not to the entry's context, which finish is about to delete. It
        // has to go out first because the session id leaves with the entry. The answer is ignored.
        m_session.request(jsonRequest("POST", QStringLiteral("/api/original-downloads/%1/cancel").arg(it->sessionId), "{}"),
                          this, [](const QByteArray&, int, const QString&) {});
    }
    finish(ref, QString::fromUtf8(CancelledText));
}

// Forgets the saved paths before it stops the downloads, so listeners already find no saved file.
// Both lists are copies, since finish and listeners change the originals. Calls finish and not
// cancel, so the service is sent no cancel request.
void DownloadController::reset()
{
    const QStringList remembered = m_savedOrder;
    m_saved.clear();
    m_savedOrder.clear();
    const QStringList running = m_entries.keys();
    for (const QString& ref : running)
        finish(ref, QString::fromUtf8(StoppedText));
    for (const QString& ref : remembered) {
        // A listener may have started this ref again during the signals above; it is then left
        // alone.
        if (!isActive(ref))
            emit changed(ref, false, QString());
    }
}

void DownloadController::onSessionChanged()
{
    if (m_session.isSignedIn()) {
        if (m_session.userId() != m_userId) {
            m_userId = m_session.userId();
            reset();
            return;
        }
        // A request refused with 401 is sent again by the gateway itself once the token is renewed; a renewal
        // leaves every other request alone, so nothing is asked twice.
        return;
    }
    // Signing out cancels what runs. The saved paths are kept unless the user id changes as well.
    const QStringList running = m_entries.keys();
    for (const QString& ref : running)
        cancel(ref);
    if (m_session.userId() != m_userId) {
        m_userId = m_session.userId();
        reset();
    }
}

}  // namespace zoravi::website

#include "moc_download_controller.cpp"
