/*
 * Runs the downloads on the network thread: fetch issues a GET and hangs handlers on the reply
 * that collect its body, then finish sorts the outcome and emits completed. start has to come
 * first, because fetch, prewarm and evict do nothing without m_manager. Cancellation, the body cap
 * and the time limits work by aborting the reply, whose finished signal still leads to finish;
 * shutdown cuts that link before it aborts.
 */
#include "website/thumbnail_transport_worker.h"

#include "website/thumbnail_transport.h"

#include <QAbstractEventDispatcher>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace zoravi::website {

namespace {

constexpr int ReadBufferBytes = 65536;
constexpr qint64 PrewarmQuietMs = 9999;
const char* const DeadlineProperty = "websiteDeadlineStarted";

}  // namespace

ThumbnailTransportWorker::ThumbnailTransportWorker(const QString& host, quint16 port,
                                                   const QList<QSslCertificate>& authorities, int guardMs)
    : m_host(host)
    , m_port(port)
    , m_authorities(authorities)
    , m_guardMs(guardMs)
{
}

ThumbnailTransportWorker::~ThumbnailTransportWorker() = default;

// Creates the manager here rather than in the constructor, which runs before the move, so that it
// belongs to the network thread.
void ThumbnailTransportWorker::start()
{
    m_manager = new QNetworkAccessManager(this);
    // Our own manager: no cookie jar, no credentials, nothing shared with the session's.
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // Without a cache location the manager stays usable, just uncached; evict checks for that
    // case.
    if (location.isEmpty())
        return;
    auto* cache = new QNetworkDiskCache(m_manager);
    cache->setCacheDirectory(location + QStringLiteral("/website-thumbnails"));
    cache->setMaximumCacheSize(ThumbnailTransport::DiskCacheBytes);
    m_manager->setCache(cache);
}

void ThumbnailTransportWorker::fetch(quint64 id, const QUrl& url, int timeoutMs, bool retry, const CancelFlag& cancel)
{
    // The flag may have been set while this call was queued; forget has then dropped the entry, so
    // no answer is owed.
    if (cancel->load() || !m_manager)
        return;
    m_activity.restart();

    QNetworkRequest request(url);
    // This limit concerns a stalled transfer and starts anew with progress; startDeadline and the
    // guard timer below bound a reply that keeps trickling.
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, !retry);
    // A redirect therefore ends as its own answer: a 302 reaches finish without an error and is
    // reported as neither ok nor transient.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A cached copy is served without asking the server, which is why bad bytes have to be evicted
    // before a retry.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    if (!m_authorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(m_authorities);
        request.setSslConfiguration(tls);
    }

    QNetworkReply* reply = m_manager->get(request);
    m_replies.insert(id, reply);
    reply->setReadBufferSize(ReadBufferBytes);
    connect(reply, &QNetworkReply::socketStartedConnecting, reply,
            [this, reply, timeoutMs] { startDeadline(reply, timeoutMs); });
    // A reply sent over an already open connection may never signal connecting, so sending the
    // request starts the deadline too.
    connect(reply, &QNetworkReply::requestSent, reply, [this, reply, timeoutMs] { startDeadline(reply, timeoutMs); });

    auto body = std::make_shared<QByteArray>();
    connect(reply, &QIODevice::readyRead, reply, [reply, body, cancel] {
        if (!reply->isOpen())
            return;
        body->append(reply->readAll());
        // The cap acts while the body arrives, so an endless body costs at most one read buffer more.
        if (body->size() > ThumbnailTransport::MaxBodyBytes || cancel->load())
            reply->abort();
    });
    // Bound to this, unlike the handlers above, so that shutdown can disconnect it alone.
    connect(reply, &QNetworkReply::finished, this, [this, id, reply, body, cancel] { finish(id, reply, body, cancel); });
    QTimer::singleShot(m_guardMs, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
}

// The first signal wins and later ones return early. With a timeout of 3000 ms and connecting
// begun 200 ms after the issue, the abort comes at 3200 ms, however steadily bytes arrive. The
// timer is tied to the reply and dies with it.
void ThumbnailTransportWorker::startDeadline(QNetworkReply* reply, int timeoutMs)
{
    if (reply->property(DeadlineProperty).toBool())
        return;
    reply->setProperty(DeadlineProperty, true);
    QTimer::singleShot(timeoutMs, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
}

void ThumbnailTransportWorker::finish(quint64 id, QNetworkReply* reply, const std::shared_ptr<QByteArray>& body,
                                      const CancelFlag& cancel)
{
    m_replies.remove(id);
    // An aborted reply may still hold bytes; a cut body is only ever reported as a failure.
    if (reply->isOpen() && body->size() <= ThumbnailTransport::MaxBodyBytes)
        body->append(reply->readAll());
    // Reads as 0 when no HTTP answer came at all, such as after a failed connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool error = reply->error() != QNetworkReply::NoError;
    bool ok = false;
    bool transient = false;
    // A clean 200 within the cap is ok. A 200 cut short, a lost connection (status 0) and a 503
    // are transient; a 404 is neither.
    if (status == 200 && !error) {
        ok = body->size() <= ThumbnailTransport::MaxBodyBytes;
    } else if (error && (status == 200 || status == 0)) {
        transient = true;
    } else if (status >= 500) {
        transient = true;
    }
    // Deferred because this runs inside the reply's own finished signal.
    reply->deleteLater();
    if (cancel->load())
        return;
    emit completed(id, ok ? *body : QByteArray(), ok, transient);
}

void ThumbnailTransportWorker::cancel(quint64 id)
{
    // A fetch that has finished or never started has no entry, and value gives null.
    if (QNetworkReply* reply = m_replies.value(id))
        reply->abort();
}

void ThumbnailTransportWorker::prewarm()
{
    if (!m_manager)
        return;
    // A fetch counts as activity too: 9999 ms after the last one this still returns, at 10000 ms
    // it connects.
    if (m_activity.isValid() && m_activity.elapsed() <= PrewarmQuietMs)
        return;
    m_activity.restart();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setAllowedNextProtocols({ QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1 });
    if (!m_authorities.isEmpty())
        tls.setCaCertificates(m_authorities);
    m_manager->connectToHostEncrypted(m_host, m_port, tls);
}

void ThumbnailTransportWorker::evict(const QUrl& url)
{
    if (m_manager && m_manager->cache())
        m_manager->cache()->remove(url);
}

// The map is emptied and each reply disconnected before its abort, since abort emits finished at
// once and finish would otherwise report the fetch.
void ThumbnailTransportWorker::shutdown()
{
    const QHash<quint64, QNetworkReply*> replies = std::exchange(m_replies, {});
    for (QNetworkReply* reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    // Takes the cache and the aborted replies along, as they are its children; finish no longer
    // runs to delete them.
    delete m_manager;
    m_manager = nullptr;
    QThread::currentThread()->quit();
}

}  // namespace zoravi::website

#include "moc_thumbnail_transport_worker.cpp"
