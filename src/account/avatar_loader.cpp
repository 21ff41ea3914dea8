/*
 * Downloads one avatar at a time from a short list of allowed hosts, decodes it at a reduced size
 * and paints it as a round pixmap. load passes the address through allowedUrl, drops the previous
 * picture with clear and starts the request; finish keeps and announces only a picture that
 * decodes. clear raises a generation counter, which ties each reply to the load that started it,
 * so late replies are ignored.
 */
#include "account/avatar_loader.h"

#include "account/capped_reply.h"
#include "account/service_url.h"
#include "ui_theme/theme.h"

#include <QBuffer>
#include <QColor>
#include <QImageReader>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>

namespace zoravi::account {
namespace {


// The added dot makes the match respect whole labels: for the domain b.c, the host a.b.c matches
// and ab.c does not.
bool isWechatHost(const QString& host, const QString& domain)
{
    return !domain.isEmpty() && (host == domain || host.endsWith(QLatin1Char('.') + domain));
}

}  // namespace

AvatarLoader::AvatarLoader(QObject* parent, QUrl baseUrl, AvatarHosts hosts)
    : QObject(parent)
    , m_manager(this)
    , m_baseUrl(std::move(baseUrl))
    , m_hosts(std::move(hosts))
{
    if (m_hosts.compiledInService.isEmpty())
        m_hosts.compiledInService = serviceBaseUrl();
    // Avatars are never kept: no cache is set on the manager, and none may be inherited.
    m_manager.setCache(nullptr);
    // A redirect is not followed, since its target would not have passed allowedUrl; it reaches
    // finish with a status other than 200 and is dropped.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

AvatarLoader::~AvatarLoader()
{
    // Disconnected first, because abort() emits finished and finish would otherwise run during
    // destruction.
    if (QNetworkReply* reply = m_reply.data()) {
        reply->disconnect(this);
        reply->abort();
    }
}

QUrl AvatarLoader::allowedUrl(const QString& avatarUrl) const
{
    const QString text = avatarUrl.trimmed();
    if (text.isEmpty())
        return {};
    // A relative address is resolved against the base URL, then has to pass the same checks as a
    // full one.
    QUrl url = m_baseUrl.resolved(QUrl(text, QUrl::TolerantMode));
    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasFragment())
        return {};

    const QString host = url.host(QUrl::FullyDecoded);
    const bool wechat = isWechatHost(host, m_hosts.wechatDomain);
    // Plain http on the default port is lifted to https here. The port is removed as well, because
    // an explicit 80 would fail the port test below.
    if (wechat && url.scheme() == QLatin1String("http") && (url.port() == -1 || url.port() == 80)) {
        url.setScheme(QStringLiteral("https"));
        url.setPort(-1);
    }

    // The local development origin, and only in a build made for it.
    if (isLoopbackDevelopmentService(m_hosts.compiledInService) && m_baseUrl.scheme() == QLatin1String("http")
        && m_baseUrl.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1")) {
        // Scheme, host and port must all equal those of the base URL; any other address falls
        // through to the https rules.
        if (url.scheme() == m_baseUrl.scheme() && host == QLatin1String("127.0.0.1")
            && url.port() == m_baseUrl.port())
            return url;
    }

    if (url.scheme() != QLatin1String("https") || (url.port() != -1 && url.port() != 443))
        return {};
    const bool listed = host == m_hosts.compiledInService.host(QUrl::FullyDecoded) || host == m_hosts.imageHost
        || host == m_hosts.cdnHost || wechat;
    // The empty test matters when a configured host is empty, since an address without a host
    // would then equal it.
    return listed && !host.isEmpty() ? url : QUrl();
}

void AvatarLoader::load(const QString& avatarUrl)
{
    const QUrl url = allowedUrl(avatarUrl);
    // After a failed download there is neither a reply nor a picture, so loading the same address
    // again makes a new attempt.
    if (!url.isEmpty() && url == m_currentUrl && (isLoading() || !m_image.isNull()))
        return;
    // No avatar before and none now: nothing changes, so nothing is announced.
    if (url.isEmpty() && m_currentUrl.isEmpty() && !isLoading() && m_image.isNull())
        return;
    // Must come before the address and generation are stored below, as it empties the one and
    // raises the other.
    clear();
    if (url.isEmpty())
        return;

    m_currentUrl = url;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "image/png,image/jpeg");
    request.setRawHeader("Cache-Control", "no-store");
    request.setRawHeader("Referer", m_hosts.compiledInService.toEncoded(QUrl::FullyEncoded) + '/');

    QNetworkReply* reply = m_manager.get(request);
    m_reply = reply;
    const quint64 generation = m_generation;
    std::shared_ptr<QByteArray> buffer = captureCappedReply(reply, MaxBytes, m_hosts.timeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, generation, buffer] { finish(reply, generation, buffer); });
}

void AvatarLoader::finish(QNetworkReply* reply, quint64 generation, const std::shared_ptr<QByteArray>& buffer)
{
    // Also done for outdated replies, hence before the generation test. Deletion is deferred
    // because the reply is still emitting its signal.
    reply->deleteLater();
    if (generation != m_generation)
        return;
    m_reply = nullptr;
    if (reply->isOpen())
        buffer->append(reply->readAll());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The size is tested again because the bytes just appended may have taken the buffer past the
    // limit.
    if (status != 200 || reply->error() != QNetworkReply::NoError || buffer->size() > MaxBytes)
        return;
    QImage decoded = decodeAvatar(*buffer);
    // A refused or broken picture leaves the avatar empty, as it already is: nothing to announce.
    if (decoded.isNull())
        return;
    m_image = std::move(decoded);
    emit changed();
}

void AvatarLoader::clear()
{
    // First, so that the completion of the download aborted below, which may run inside abort(), is ignored.
    ++m_generation;
    if (QNetworkReply* reply = m_reply.data()) {
        m_reply = nullptr;
        reply->abort();
    }
    m_currentUrl.clear();
    m_image = QImage();
    emit changed();
}

QImage decodeAvatar(const QByteArray& bytes)
{
    QBuffer device;
    device.setData(bytes);
    if (!device.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    // Only readers that decode straight at the reduced size; GIF and WebP would decode the whole picture first.
    const QByteArray format = reader.format().toLower();
    if (format != "png" && format != "jpeg")
        return {};
    const QSize size = reader.size();
    // The size is checked before read() decodes the pixels, so an oversized picture is refused
    // without allocating its image.
    if (!size.isValid() || size.isEmpty() || size.width() > AvatarLoader::MaxSourceSide
        || size.height() > AvatarLoader::MaxSourceSide)
        return {};
    // The longer side becomes MaxImageSide, and smaller pictures are enlarged. A very wide picture
    // one pixel high would round down to height 0, so each side is kept at 1 or more.
    reader.setScaledSize(size.scaled(AvatarLoader::MaxImageSide, AvatarLoader::MaxImageSide, Qt::KeepAspectRatio)
                             .expandedTo(QSize(1, 1)));
    return reader.read();
}

QPixmap avatarPixmap(const QImage& image, int size, double devicePixelRatio)
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    // Size is in logical pixels: 36 at a ratio of 1.5 gives 54 device pixels, while the painter
    // goes on using logical coordinates.
    const int side = int(std::lround(size * devicePixelRatio));
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF round(1, 1, size - 2, size - 2);
    QPainterPath clip;
    clip.addEllipse(round);
    painter.setClipPath(clip);
    // Serves as the backdrop of the placeholder and shows through transparent parts of a picture.
    painter.fillRect(round, QColor::fromString(colors.control));

    const double s = size;
    if (image.isNull()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromString(colors.muted));
        // Head and shoulders as fractions of the size: at size 100 the head spans 36 to 64 across
        // and 23 to 51 down. The circle clips the shoulders' lower corners.
        painter.drawEllipse(QRectF(0.36 * s, 0.23 * s, 0.28 * s, 0.28 * s));
        painter.drawRoundedRect(QRectF(0.23 * s, 0.57 * s, 0.54 * s, 0.38 * s), 0.2 * s, 0.2 * s);
    } else {
        const QImage scaled =
            image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const double c = s * devicePixelRatio;
        // Cuts the centred square out of the longer side: at size 36 and ratio 1, a 200 by 100
        // picture is scaled to 72 by 36 and read from x = 18.
        const QRectF source((scaled.width() - c) / 2, (scaled.height() - c) / 2, c, c);
        painter.drawImage(round, scaled, source);
    }

    // The border is centred on the clip's edge, so with clipping left on its outer half would be
    // cut away.
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromString(colors.border), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(round);
    painter.end();
    return pixmap;
}

}  // namespace zoravi::account

#include "moc_avatar_loader.cpp"
