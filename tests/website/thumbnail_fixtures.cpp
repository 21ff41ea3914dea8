/*
 * Makes test pictures and a TLS server that stands in for the thumbnail CDN. The certificates come
 * first, the server listens with them, and network() hands their CA and the server's port to the
 * transport under test. row() builds a result whose thumbnail address points at that port, and
 * pathOf() takes the path back out of it for scripting the matching route.
 */
#include "thumbnail_fixtures.h"

#include "support/material_pictures.h"

#include <QBuffer>
#include <QImage>
#include <QUrl>

namespace zoravi::test {

QByteArray encodedPicture(const char* format, QSize size, quint32 seed)
{
    // Small pictures get the photo-like fixture; large ones a smooth gradient with grain, which is quick to make.
    QImage picture;
    // The limit is 307200 pixels and includes 640 x 480 itself. The 64-bit product keeps huge
    // sizes from overflowing int.
    if (qint64(size.width()) * size.height() <= 640 * 480) {
        picture = continuousTonePicture(seed, size);
    } else {
        picture = QImage(size, QImage::Format_RGB32);
        quint32 grain = seed * 2654435761u;
        for (int y = 0; y < size.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                // Unsigned arithmetic wraps at 32 bits, so the same seed and size give the same
                // grain on each run. The top three bits make noise from 0 to 7.
                grain = grain * 1664525u + 1013904223u;
                const int noise = int(grain >> 29);
                // The mask wraps instead of clamping: at width 1000 the last column has 254, and
                // noise 7 makes 261, which becomes 5.
                line[x] = qRgb((x * 255 / size.width() + noise) & 0xff, (y * 255 / size.height() + noise) & 0xff,
                               ((x + y) * 127 / (size.width() + size.height()) + int(seed) * 40) & 0xff);
            }
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format);
    return bytes;
}

// Pads with zeros on the left but does not shorten: 7 in 32 digits is 31 zeros and a 7.
QString hexNumber(quint64 n, int digits)
{
    return QStringLiteral("%1").arg(n, digits, 16, QLatin1Char('0'));
}

CdnStandIn::CdnStandIn()
    : m_certificates(makeTestCertificates(QStringLiteral("Zoravi Test CDN CA")))
{
    // Without certificates the server is not started, and isListening() reports false.
    m_listening = !m_certificates.isNull() && m_server.listenTls(m_certificates);
}

website::ThumbnailNetwork CdnStandIn::network(int firstTryMs, int retryMs) const
{
    website::ThumbnailNetwork network;
    network.endpoints.thumbnailHost = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    network.trustedAuthorities = { m_certificates.ca };
    network.firstTryMs = firstTryMs;
    network.retryMs = retryMs;
    // Only raises the guard, so short fetch limits passed by a time-out test leave it long.
    network.guardMs = std::max(network.guardMs, HangGuardMs);
    return network;
}

// Counts refs from n + 1, so row 0 has 63 zeros and a 1 as its ref and lies under the folder "00",
// the ref's first two digits.
QJsonObject CdnStandIn::row(quint64 n, int group) const
{
    const QString ref = hexNumber(n + 1, 64);
    const QString catalog = hexNumber(7, 32);
    return QJsonObject {
        { "ref", ref },
        { "library_id", QStringLiteral("L%1").arg(group) },
        { "library_name", QStringLiteral("图库%1").arg(group) },
        { "thumbnail_delivery", "qiniu" },
        { "thumbnail_max_side", 512 },
        { "thumbnail_catalog_id", catalog },
        { "thumbnail_url", QStringLiteral("https://127.0.0.1:%1/material/v1/%2/small-512/%3/%4.webp")
                               .arg(m_server.port())
                               .arg(catalog, ref.left(2), ref) },
    };
}

QByteArray CdnStandIn::pathOf(const QJsonObject& row)
{
    return QUrl(row.value("thumbnail_url").toString()).path().toUtf8();
}

}  // namespace zoravi::test
