/*
 * Streams one download at a time to disk and reports its end once through completed(). A run
 * begins with open(), which prepares the save file, and goes on with start(), which refuses to
 * work without it. Each request writes its body as it arrives, and only a complete 200 answer is
 * committed to the final name. Errors met while reading are parked in m_pendingError and the
 * request is aborted, so that the finish handler alone decides the outcome. Every failure goes
 * through cancel(), which closes the file, so a retry has to call open() again.
 */
#include "website/download_transfer.h"

#include "account/service_url.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>

namespace zoravi::website {
namespace {

const char* const InvalidLinkText = "下载链接无效，请重新下载";
const char* const BadRedirectText = "下载地址跳转无效，请重试";
const char* const ErrorPageText = "服务返回了错误页面，未保存为文件";
const char* const TooLargeText = "文件超过下载大小限制";
const char* const NoSpaceText = "磁盘空间不足，无法保存该文件";
const char* const WriteFailedText = "无法写入文件，请检查磁盘空间和保存权限";
const char* const InterruptedText = "原文件下载中断或暂不可用（%1）";
const char* const IncompleteText = "文件未完整接收，请重新下载";
const char* const CommitFailedText = "保存文件失败，请检查磁盘空间和保存权限";

constexpr qint64 DownloadReadBufferBytes = 65536;

// Gives 0 when no HTTP answer arrived at all, for instance after a refused connection;
// onFinished() treats that like any other status that is not 200.
int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// The announced body length, -1 when none.
qint64 contentLength(const QNetworkReply* reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

// The port must be written out in the link, because QUrl::port() gives -1 when it is absent. Only
// the literal address matches, not "localhost".
bool isLoopbackOrigin(const QUrl& url)
{
    return (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        && url.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1") && url.port() > 0;
}

}  // namespace

FileHosts FileHosts::builtIn()
{
    FileHosts hosts;
    hosts.downloadHost = QStringLiteral("files.zoravi-download.com");
    hosts.compiledInService = account::serviceBaseUrl();
    // Loopback links depend on the service address built into the program, not on the base URL
    // given to the constructor.
    hosts.loopback = account::isLoopbackDevelopmentService(hosts.compiledInService);
    return hosts;
}

OriginalFileTransfer::OriginalFileTransfer(QObject* parent, QUrl baseUrl, FileHosts hosts, int timeoutMs)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_baseUrl(std::move(baseUrl))
    , m_hosts(std::move(hosts))
    , m_timeoutMs(timeoutMs)
{
    m_manager->setCache(nullptr);
}

OriginalFileTransfer::~OriginalFileTransfer()
{
    cancel();
}

// Resets the counters and the parked error of the previous run, which start() does not do. Returns
// false when the save file cannot be created.
bool OriginalFileTransfer::open(const QString& path)
{
    cancel();
    m_file.setFileName(path);
    m_received = 0;
    m_spaceChecked = false;
    m_pendingError.clear();
    // Keeps QSaveFile from writing straight into the final file when no temporary file can be made
    // beside it; open() then fails instead, and an existing file is not damaged by a partial
    // download.
    m_file.setDirectWriteFallback(false);
    return m_file.open(QIODevice::WriteOnly);
}

void OriginalFileTransfer::cancel()
{
    if (QNetworkReply* reply = m_reply.data()) {
        // abort() emits finished() at once. Without disconnecting first, onFinished() would run
        // inside cancel() and report an outcome that cancel() promises not to emit.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        m_reply.clear();
    }
    if (m_file.isOpen()) {
        // After cancelWriting(), commit() saves nothing: it closes the file and removes the
        // temporary one, which leaves m_file ready for the next open().
        m_file.cancelWriting();
        m_file.commit();
    }
}

// Cleans up before it emits, so that a slot on completed() may call open() and start() again
// straight away.
void OriginalFileTransfer::fail(bool retryable, const QString& error)
{
    cancel();
    emit completed(false, retryable, error);
}

// Accepts a link on the service origin with one of the service paths, or on the download host with
// the host path. start() and each redirect pass through here, so a new link shape has to be added
// here to work at all.
bool OriginalFileTransfer::isAllowedUrl(const QUrl& url, const QUrl& baseUrl, const FileHosts& hosts)
{
    // The patterns are anchored, so a longer path with a valid part inside does not match. The
    // path is compared in its encoded form, so a percent escape cannot stand in for a letter.
    static const QRegularExpression servicePath(QRegularExpression::anchoredPattern(QStringLiteral(
        "/api/(original-downloads/[0-9a-f]{32}/file/[A-Za-z0-9_-]{43}|material-library/download-files/[A-Za-z0-9_-]{43})")));
    static const QRegularExpression hostPath(
        QRegularExpression::anchoredPattern(QStringLiteral("/v1/file/[A-Za-z0-9_-]{43}")));

    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (!account::isLocalOrServiceUrl(baseUrl, hosts.compiledInService))
        return false;
    const bool sameOrigin = url.scheme() == baseUrl.scheme()
        && url.host(QUrl::FullyDecoded) == baseUrl.host(QUrl::FullyDecoded) && url.port() == baseUrl.port();
    if (sameOrigin && servicePath.match(url.path(QUrl::FullyEncoded)).hasMatch())
        return true;
    if (!hostPath.match(url.path(QUrl::FullyDecoded)).hasMatch())
        return false;
    // The port must be explicit here too; with the default of 8443, a link without a port gives -1
    // and is refused.
    if (url.scheme() == QLatin1String("https") && !hosts.downloadHost.isEmpty()
        && url.host(QUrl::FullyDecoded) == hosts.downloadHost && url.port() == hosts.downloadPort)
        return true;
    // The local development service plays the download host itself.
    return hosts.loopback && isLoopbackOrigin(url);
}

// Takes only links without a scheme and resolves them against the base URL. The check runs on the
// resolved address, since a link such as "//other/path" has no scheme either and yet changes the
// host.
void OriginalFileTransfer::start(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.scheme().isEmpty()) {
        const QUrl resolved = m_baseUrl.resolved(parsed);
        if (m_file.isOpen() && isAllowedUrl(resolved, m_baseUrl, m_hosts)) {
            send(resolved, 0);
            return;
        }
    }
    fail(false, QString::fromUtf8(InvalidLinkText));
}

// Sends one hop. The redirect count travels with the finished handler, so 0 stands for the first
// request and each followed redirect adds one.
void OriginalFileTransfer::send(const QUrl& url, int redirects)
{
    QNetworkRequest request(url);
    // Qt would otherwise follow redirects by itself, and the target would never reach
    // isAllowedUrl().
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "application/octet-stream");
    // Asks for the bytes unpacked, and setting this header by hand also turns off Qt's own
    // decompression. The received count can then be compared with Content-Length.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("Cache-Control", "no-store");
    // The limit applies to a stretch without any bytes moving, not to the whole transfer, so a
    // large file may take longer.
    request.setTransferTimeout(m_timeoutMs);
    if (url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(m_hosts.tls);

    QNetworkReply* reply = m_manager->get(request);
    m_reply = reply;
    // Bounds what Qt holds in memory when the disk is slower than the network. The reading side
    // must therefore keep draining the reply, or the transfer stalls.
    reply->setReadBufferSize(DownloadReadBufferBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, redirects] { onFinished(reply, redirects); });
}

// Runs for each batch of data and once more from onFinished() for the rest. Bodies that are not to
// be saved are still read and thrown away, so that the bounded buffer does not block the reply.
void OriginalFileTransfer::onReadyRead(QNetworkReply* reply)
{
    const auto abortWith = [&](const char* text) {
        // The error is stored before abort(), because abort() emits finished() synchronously and
        // onFinished() reads the text from there.
        m_pendingError = QString::fromUtf8(text);
        reply->abort();
    };
    if (!reply->isOpen())
        return;  // aborted: nothing more to read
    if (!m_pendingError.isEmpty()) {
        reply->readAll();
        return;
    }
    const int status = httpStatus(reply);
    // Redirect and error bodies never reach the file, so m_received is still 0 when a redirect is
    // followed.
    if (status != 200) {
        reply->readAll();
        return;
    }
    const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower();
    if (type.contains(QLatin1String("html")) || type.contains(QLatin1String("json")) || type.startsWith(QLatin1String("text/"))) {
        reply->readAll();
        abortWith(ErrorPageText);
        return;
    }
    const qint64 length = contentLength(reply);
    // Done once per file. Later batches have already used up part of the free space, so comparing
    // it with the full length again could refuse a file that fits.
    if (!m_spaceChecked) {
        m_spaceChecked = true;
        if (length > MaxBytes) {
            abortWith(TooLargeText);
            return;
        }
        // Refused before the first byte is written rather than after the disk filled up.
        const QStorageInfo storage(QFileInfo(m_file.fileName()).absolutePath());
        if (length > 0 && storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < length) {
            abortWith(NoSpaceText);
            return;
        }
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(DownloadReadBufferBytes);
        if (chunk.isEmpty())
            break;
        // Covers bodies that announce no length or send more than they announced; the check comes
        // before the write, so the file never grows past MaxBytes.
        if (m_received + chunk.size() > MaxBytes) {
            abortWith(TooLargeText);
            return;
        }
        if (m_file.write(chunk) != chunk.size()) {
            abortWith(WriteFailedText);
            return;
        }
        m_received += chunk.size();
        // A total of 0 tells the receiver that the size is unknown.
        emit progress(m_received, qMax<qint64>(length, 0));
    }
}

void OriginalFileTransfer::onFinished(QNetworkReply* reply, int redirects)
{
    // A reply that cancel() or a newer request has replaced must not touch the current file.
    if (reply != m_reply)
        return;
    // Drains what is still buffered while the reply is current. An error found here lands in
    // m_pendingError and is handled below.
    onReadyRead(reply);
    m_reply.clear();
    reply->deleteLater();
    const int status = httpStatus(reply);

    if (status >= 300 && status <= 399) {
        const QUrl target = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        // With MaxRedirects at 3, the counts 0, 1 and 2 may go on, which makes at most four
        // requests; a redirect answer to the fourth ends the run.
        if (redirects < MaxRedirects && isAllowedUrl(target, m_baseUrl, m_hosts)) {
            send(target, redirects + 1);
            return;
        }
        fail(false, QString::fromUtf8(BadRedirectText));
        return;
    }
    if (!m_pendingError.isEmpty()) {
        fail(false, m_pendingError);
        return;
    }
    if (status != 200 || reply->error() != QNetworkReply::NoError) {
        fail(true, QString::fromUtf8(InterruptedText).arg(status));
        return;
    }
    const qint64 length = contentLength(reply);
    // With an announced length the count must match exactly, so an announced 0 with nothing
    // received saves an empty file. Without one, any received data is accepted, but nothing at all
    // counts as incomplete.
    if ((length >= 0 && length != m_received) || (length < 0 && m_received == 0)) {
        fail(true, QString::fromUtf8(IncompleteText));
        return;
    }
    // The final name receives its content only at this point; until then the data sits in the
    // temporary file.
    if (!m_file.commit()) {
        fail(false, QString::fromUtf8(CommitFailedText));
        return;
    }
    emit completed(true, false, QString());
}

}  // namespace zoravi::website

#include "moc_download_transfer.cpp"
