// Inspection, the ticket rule and the reply wait of the cloud file worker.

#include "cloud/file_routines.h"

#include "account/service_url.h"
#include "platform/running_sha256.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

namespace zoravi::cloud {
namespace {

const char* const StoppedText = "已停止本地操作";
constexpr qint64 InspectPieceBytes = 1048576;
constexpr int TransferTimeoutMs = 60000;
constexpr int ReplyLimitMs = 30 * 60 * 1000;
constexpr int CancelPollMs = 100;

bool isLoopbackForm(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") && url.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1")
        && url.port() > 0;
}

bool hasAllowedOrigin(const QUrl& url, const CloudHosts& hosts, bool uploadTicket)
{
    if (hosts.loopback && isLoopbackForm(url))
        return true;
    if (url.scheme() != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (uploadTicket)
        return !hosts.fileHost.isEmpty() && host == hosts.fileHost && url.port() == 8443;
    return !hosts.serviceHost.isEmpty() && host == hosts.serviceHost && url.port(443) == 443;
}

}  // namespace

bool matchesWhole(const QString& pattern, const QString& text)
{
    // The anchored pattern ends at the very end of the text, so a trailing line break does not
    // match, as it would with "$".
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

void fail(const char* text)
{
    throw QString::fromUtf8(text);
}

CloudHosts CloudHosts::compiledIn()
{
    const QUrl service = account::serviceBaseUrl();
    CloudHosts hosts;
    // For a service URL that is not https the host stays empty, and hasAllowedOrigin then refuses
    // every https download.
    if (service.scheme() == QLatin1String("https"))
        hosts.serviceHost = service.host(QUrl::FullyDecoded).toLower();
    hosts.fileHost = QStringLiteral(ZORAVI_CLOUD_FILE_HOST).toLower();
    hosts.loopback = account::isLoopbackDevelopmentService(service);
    return hosts;
}

QJsonObject inspectFile(const QString& path, const CancelFlag& cancel)
{
    static const QRegularExpression supported(QStringLiteral("\\.(tiff?|png|jpe?g)\\z"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (!supported.match(path).hasMatch())
        fail("请选择 TIFF、PNG 或 JPG 图片");
    const QFileInfo info(path);
    QFile file(path);
    // The size noted here is the reference for the whole read; a missing file reports 0 and fails
    // the check below.
    const qint64 size = info.size();
    if (!info.isFile() || size < 1 || size > MaxCloudFileBytes || !file.open(QIODevice::ReadOnly))
        fail("图片无法读取或超过 1 GiB");
    platform::RunningSha256 digest;
    QByteArray piece(InspectPieceBytes, Qt::Uninitialized);
    qint64 count = 0;
    while (!file.atEnd()) {
        if (cancel->load())
            fail(StoppedText);
        const qint64 got = file.read(piece.data(), piece.size());
        // Zero is a failure too: atEnd() has just said there is more, and going on could loop
        // forever.
        if (got <= 0)
            fail("图片读取失败");
        digest.addData(QByteArrayView(piece.constData(), got));
        count += got;
        if (count > size)
            break;  // the file grew while it was read
    }
    // Catches a file that shrank as well as one that grew: with 3000000 bytes noted, a count of
    // 2999000 or 3000500 is refused, so the hash always belongs to the reported size.
    if (count != size)
        fail("图片读取期间发生变化，请重新选择");
    return QJsonObject { { "name", info.fileName() },
                         { "size", count },
                         { "sha256", QString::fromLatin1(digest.result().toHex()) } };
}

QNetworkRequest ticketRequest(const QJsonObject& ticket, bool uploadTicket, const CloudHosts& hosts)
{
    const QUrl url(ticket.value(QLatin1String("url")).toString(), QUrl::TolerantMode);
    const QString credential = ticket.value(QLatin1String("ticket")).toString();
    const QString path = url.path(QUrl::FullyDecoded);
    const QString pathPattern = uploadTicket ? QStringLiteral("/v1/files/[a-f0-9]{32}")
                                             : QStringLiteral("/api/desktop-images/files/[a-f0-9]{32}");
    // The credential's character set is plain ASCII without spaces or line breaks, so toLatin1()
    // below loses nothing and the value cannot break out of its header line.
    const bool valid = url.isValid() && hasAllowedOrigin(url, hosts, uploadTicket) && matchesWhole(pathPattern, path)
        && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()
        && matchesWhole(QStringLiteral("[a-zA-Z0-9_.-]{32,2048}"), credential);
    if (!valid)
        fail("文件凭证无效，请刷新任务");
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + credential.toLatin1());
    // Following a redirect could carry the credential to a host that was not checked. Left
    // unfollowed, a 3xx reply fails the status check in waitForReply.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(TransferTimeoutMs);
    return request;
}

void waitForReply(QNetworkReply* reply, const CancelFlag& cancel, const std::function<void()>& onReadyRead)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // Aborting makes the reply emit finished, which ends the loop; the cancel poll below works the
    // same way.
    QObject::connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit.start(ReplyLimitMs);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, reply, [reply, cancel] {
        if (cancel->load())
            reply->abort();
    });
    poll.start(CancelPollMs);
    if (onReadyRead)
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, onReadyRead);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit again, and the loop would never quit.
    if (!reply->isFinished())
        loop.exec();
    limit.stop();
    poll.stop();
    // Fetches what arrived after the last readyRead was handled.
    if (onReadyRead)
        onReadyRead();
    // Checked before the reply's error, so an abort caused by cancelling is reported as stopped
    // and not as a broken connection.
    if (cancel->load())
        fail(StoppedText);
    // The status is 0 when no HTTP response arrived, and the message then shows 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
        throw QString::fromUtf8("文件连接中断（%1），请在原任务继续操作").arg(status);
}

}  // namespace zoravi::cloud
