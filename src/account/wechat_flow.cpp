/*
 * Drives WeChat QR-code sign-in as a chain of HTTP requests: the page, the image, then repeated
 * long polls. After start has checked the address, fetch sends one request, onFetched judges its
 * reply, and a step method reads the body and asks for the next request. A failure, an expiry or a
 * confirmed sign-in goes through stop before its final signal is emitted. Slots on the signals may
 * stop or restart the flow, so stop raises m_generation, and code that continues after a progress
 * signal, a delay or a reply first compares it with the value it noted.
 */
#include "account/wechat_flow.h"

#include "account/capped_reply.h"
#include "account/service_url.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include <memory>
#include <utility>

namespace zoravi::account {
namespace {

// UTF-8 bytes, turned into QString with fromUtf8 where they are emitted.
const char* const PreparingText = "正在准备微信二维码…";
const char* const ReconnectingText = "正在重新连接微信…";
const char* const ScanText = "使用微信扫一扫，确认后即可登录";
const char* const ScannedText = "已扫码，请在手机微信上确认登录";
const char* const SignInUrlRejectedText = "微信登录地址校验失败，请使用密码登录。";
const char* const FetchUrlRejectedText = "微信登录地址无效。";
const char* const NoQrIdText = "暂时无法加载二维码，请刷新或使用密码登录。";
const char* const ImageInvalidText = "二维码图片无效，请重试。";
const char* const ImageUnreadableText = "二维码加载失败，请重试。";
const char* const WechatConnectionText = "微信连接失败，请刷新二维码或使用密码登录。";
const char* const CancelledText = "二维码已失效或授权已取消，请刷新后重试。";
const char* const UnexpectedText = "微信返回状态异常，请刷新后重试。";
const char* const ExpiredText = "二维码已过期，请刷新后扫码。";

const QString PagePath = QStringLiteral("/connect/qrconnect");
const QString ImagePathPrefix = QStringLiteral("/connect/qrcode/");
const QString PollPath = QStringLiteral("/connect/l/qrconnect");

bool sameOrigin(const QUrl& url, const QUrl& origin)
{
    return url.host() == origin.host() && url.port(443) == origin.port(443);
}

}  // namespace

QUrl wechatCallbackUrl()
{
    // The leading slash makes resolved() replace the whole path of the base URL and keep its
    // scheme, host and port.
    return serviceBaseUrl().resolved(QUrl(QStringLiteral("/login/wechat/callback")));
}

QString wechatQrId(const QByteArray& page)
{
    // The id must be followed by a quote, "?", "#" or white space. A run of 129 allowed characters
    // therefore gives no match instead of an id cut at 128. Without a match captured(1) is empty,
    // which pageStep treats as failure.
    static const QRegularExpression qrIdPattern(QStringLiteral("/connect/qrcode/([A-Za-z0-9_-]{8,128})(?:[\"'?#\\s])"));
    return qrIdPattern.match(QString::fromUtf8(page)).captured(1);
}

WechatQrImage decodeWechatQrImage(const QByteArray& body)
{
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    // PNG and JPEG only: a QR code needs nothing else, and every other decoder is attack surface.
    const QByteArray format = QImageReader::imageFormat(&buffer);
    // Naming the detected format keeps the reader to that one decoder. The size comes from the
    // header, so an image of 4096 by 4096 is turned down before its pixels are decoded.
    QImageReader reader(&buffer, format);
    const QSize size = reader.size();
    if ((format != "png" && format != "jpeg") || !size.isValid() || size.width() > WechatFlow::MaxImageSide
        || size.height() > WechatFlow::MaxImageSide)
        return {};
    // read() returns a null image when decoding fails, so the result can be acceptable and still
    // have no picture; imageStep reports the two cases with different texts.
    return { true, reader.read() };
}

WechatPollAnswer readWechatPoll(const QByteArray& body)
{
    // Exactly three digits up to the semicolon: "window.wx_errcode=408;" gives 408, while
    // "wx_errcode=4080;" gives no status and leaves 0, which pollStep handles as unexpected.
    static const QRegularExpression statusPattern(QStringLiteral("(?:window\\.)?wx_errcode\\s*=\\s*(\\d{3})\\s*;"));
    static const QRegularExpression codePattern(
        QStringLiteral("(?:window\\.)?wx_code\\s*=\\s*[\"']([A-Za-z0-9_-]{8,256})[\"']\\s*;"));

    WechatPollAnswer answer;
    if (body.size() <= WechatFlow::MaxPollBytes) {
        const QString page = QString::fromUtf8(body);
        const QRegularExpressionMatch statusMatch = statusPattern.match(page);
        if (statusMatch.hasMatch()) {
            answer.status = statusMatch.captured(1).toInt();
            answer.authorizationCode = codePattern.match(page).captured(1);
        }
    }
    return answer;
}

WechatFlow::WechatFlow(QObject* parent, WechatEndpoints endpoints, WechatTimings timings)
    : QObject(parent)
    , m_endpoints(std::move(endpoints))
    , m_timings(timings)
    , m_manager(new QNetworkAccessManager(this))
{
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, &WechatFlow::expire);
}

void WechatFlow::expire()
{
    m_expiryTimer.stop();
    fail(QString::fromUtf8(ExpiredText));
}

WechatFlow::~WechatFlow()
{
    // Not virtual dispatch: a subclass is gone by now, and this flow's own reply must end without a signal.
    WechatFlow::stop();
}

bool WechatFlow::isWechatUrl(const QUrl& url) const
{
    // Checked by fetch before each request. User info and fragments are refused, and the path is
    // compared in its encoded form, so percent-escapes cannot pass for the plain path.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() || url.hasFragment())
        return false;
    static const QRegularExpression imagePath(
        QRegularExpression::anchoredPattern(QStringLiteral("/connect/qrcode/[A-Za-z0-9_-]{8,128}")));
    const QString path = url.path(QUrl::FullyEncoded);
    if (sameOrigin(url, m_endpoints.qrOrigin) && (path == PagePath || imagePath.match(path).hasMatch()))
        return true;
    return sameOrigin(url, m_endpoints.longPollOrigin) && path == PollPath;
}

bool WechatFlow::isValidSignInUrl(const QUrl& authUrl, const QString& state) const
{
    // The fragment is dropped first because isWechatUrl refuses any URL that has one; start does
    // the same before it keeps the address.
    const QUrl page = authUrl.adjusted(QUrl::RemoveFragment);
    if (!isWechatUrl(page) || page.path(QUrl::FullyEncoded) != PagePath)
        return false;
    const QUrlQuery query(page);
    const auto item = [&query](const char* name) {
        return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    return state.size() >= 32 && item("state") == state && item("scope") == QLatin1String("snsapi_login")
        && item("response_type") == QLatin1String("code") && !item("appid").isEmpty()
        && QUrl(item("redirect_uri")) == wechatCallbackUrl();
}

void WechatFlow::start(const QUrl& authUrl, const QString& state)
{
    stop();
    m_reconnects = 0;
    if (!isValidSignInUrl(authUrl, state)) {
        fail(QString::fromUtf8(SignInUrlRejectedText));
        return;
    }
    m_pageUrl = authUrl.adjusted(QUrl::RemoveFragment);
    // The lifetime covers the whole attempt, page and image loading included, and is not extended
    // by later polls.
    m_expiryTimer.start(m_timings.lifetimeMs);
    const quint64 generation = m_generation;
    emit statusChanged(QString::fromUtf8(PreparingText));
    if (generation == m_generation)
        fetch(m_pageUrl, Step::Page);
}

void WechatFlow::stop()
{
    // Raised before abort(), which can emit finished at once: the handler then sees an old
    // generation and only schedules the reply's deletion.
    ++m_generation;
    m_expiryTimer.stop();
    m_qrId.clear();
    if (QNetworkReply* reply = m_reply.data()) {
        m_reply.clear();
        reply->abort();
    }
}

void WechatFlow::fail(const QString& reason)
{
    // Stops before emitting, so a slot that calls start() from failed is not undone afterwards.
    stop();
    emit failed(reason);
}

void WechatFlow::poll(int last)
{
    if (m_qrId.isEmpty())
        return;
    QUrl url = m_endpoints.longPollOrigin;
    url.setPath(PollPath);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("uuid"), m_qrId);
    if (last != 0)
        query.addQueryItem(QStringLiteral("last"), QString::number(last));
    url.setQuery(query);
    fetch(url, Step::Poll);
}

void WechatFlow::pollLater(int delayMs, int last)
{
    // The generation is copied when the delay begins. A stop in between makes the shot do nothing,
    // even if a new flow is already running.
    QTimer::singleShot(delayMs, this, [this, generation = m_generation, last] {
        if (generation == m_generation)
            poll(last);
    });
}

void WechatFlow::fetch(const QUrl& url, Step step)
{
    if (!isWechatUrl(url)) {
        fail(QString::fromUtf8(FetchUrlRejectedText));
        return;
    }
    // One request at a time: a running one is dropped without reporting.
    if (QNetworkReply* running = m_reply.data()) {
        m_reply.clear();
        // The generation does not change here, so the old handler has to be disconnected or it
        // would report the aborted reply. That handler would also have deleted the reply, hence
        // deleteLater below.
        running->disconnect(this);
        running->abort();
        running->deleteLater();
    }

    QNetworkRequest request(url);
    // Redirects are not followed, since their target would bypass isWechatUrl; a 3xx status ends
    // the flow in onFetched.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("User-Agent", "Mozilla/5.0 KorvexZoravi/0.1");
    request.setRawHeader("Referer", m_pageUrl.toEncoded(QUrl::FullyEncoded));
    request.setRawHeader("Cache-Control", "no-store");
    request.setSslConfiguration(m_endpoints.tls);

    QNetworkReply* reply = m_manager->get(request);
    m_reply = reply;
    const qsizetype largest = step == Step::Poll ? MaxPollBytes : MaxPageBytes;
    const std::shared_ptr<QByteArray> buffer =
        captureCappedReply(reply, largest, step == Step::Poll ? m_timings.pollTimeoutMs : m_timings.pageTimeoutMs);

    const quint64 generation = m_generation;
    connect(reply, &QNetworkReply::finished, this, [this, reply, buffer, largest, step, generation] {
        reply->deleteLater();
        if (generation != m_generation)
            return;
        // Cleared before the next step runs, so that fetch does not take this finished reply for a
        // running one.
        m_reply.clear();
        // Picks up what is still unread, to at most one byte above the limit. That extra byte is
        // how onFetched recognises an oversized body: with 8192 allowed, 8193 bytes fail.
        if (buffer->size() <= largest)
            buffer->append(reply->read(largest + 1 - buffer->size()));
        onFetched(reply, step, *buffer);
    });
}

void WechatFlow::onFetched(QNetworkReply* reply, Step step, const QByteArray& body)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Status 0 stands for a reply without an HTTP status, such as a failed connection.
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    const bool withinLimit = body.size() <= (step == Step::Poll ? MaxPollBytes : MaxPageBytes);

    if (status == 200 && reply->error() == QNetworkReply::NoError && withinLimit) {
        // Any good reply resets the count, so the limit applies to failures in a row: three are
        // retried, the fourth fails the flow.
        m_reconnects = 0;
        switch (step) {
        case Step::Page: pageStep(body); return;
        case Step::Image: imageStep(body); return;
        case Step::Poll: pollStep(body); return;
        }
    }
    // Only the long poll reconnects, and only when WeChat did not answer or failed on its side.
    if (step == Step::Poll && withinLimit && (status == 0 || status >= 500) && ++m_reconnects <= MaxReconnects) {
        const quint64 generation = m_generation;
        emit statusChanged(QString::fromUtf8(ReconnectingText));
        if (generation == m_generation)
            pollLater(m_timings.reconnectDelayMs, 0);
        return;
    }
    fail(QString::fromUtf8(WechatConnectionText));
}

void WechatFlow::pageStep(const QByteArray& body)
{
    m_qrId = wechatQrId(body);
    if (m_qrId.isEmpty()) {
        fail(QString::fromUtf8(NoQrIdText));
        return;
    }
    QUrl image = m_endpoints.qrOrigin;
    image.setPath(ImagePathPrefix + m_qrId);
    fetch(image, Step::Image);
}

void WechatFlow::imageStep(const QByteArray& body)
{
    const WechatQrImage qr = decodeWechatQrImage(body);
    if (!qr.acceptable) {
        fail(QString::fromUtf8(ImageInvalidText));
        return;
    }
    if (qr.image.isNull()) {
        fail(QString::fromUtf8(ImageUnreadableText));
        return;
    }
    const quint64 generation = m_generation;
    // A slot may stop the flow here, so the generation is checked after each of the two signals
    // before polling starts.
    emit imageReady(qr.image);
    if (generation != m_generation)
        return;
    emit statusChanged(QString::fromUtf8(ScanText));
    if (generation == m_generation)
        poll(0);
}

void WechatFlow::pollStep(const QByteArray& body)
{
    const WechatPollAnswer answer = readWechatPoll(body);
    const int code = answer.status;
    const QString& authorizationCode = answer.authorizationCode;

    const quint64 generation = m_generation;
    switch (code) {
    case 405:
        if (authorizationCode.isEmpty()) {
            fail(QString::fromUtf8(UnexpectedText));
        } else {
            // authorizationCode refers to the local answer, so it stays valid after stop() has
            // cleared the flow's state.
            stop();
            emit authorized(authorizationCode);
        }
        return;
    case 402:
    case 403:
        fail(QString::fromUtf8(CancelledText));
        return;
    case 404:
        // Scanned but not yet confirmed: the next poll carries last=404, whereas after 408 the
        // parameter is omitted.
        emit statusChanged(QString::fromUtf8(ScannedText));
        if (generation == m_generation)
            pollLater(m_timings.pollIntervalMs, 404);
        return;
    case 408:
        emit statusChanged(QString::fromUtf8(ScanText));
        if (generation == m_generation)
            pollLater(m_timings.pollIntervalMs, 0);
        return;
    default:
        fail(QString::fromUtf8(UnexpectedText));
        return;
    }
}

}  // namespace zoravi::account

#include "moc_wechat_flow.cpp"
