/*
 * Each request is answered from the picture cache, merged with a job already under way, or queued
 * for one of two routes. pump() starts queued jobs while their route has room, and the bytes then
 * go through decodeReply() to decoded(), which caches and announces the picture. A failed CDN job
 * is queued again on the service route by cloudFailed(). Running jobs are held in m_active and
 * counted per route; finish() undoes both, so a job that ends by any way but clear() must pass
 * through it exactly once.
 */
#include "website/thumbnail_loader.h"

#include "account/session.h"
#include "website/thumbnail_decoder.h"

namespace zoravi::website {

namespace {

// prefetch() builds the same keys by hand, so the two suffixes must stay alike in both places.
QString jobKey(const QString& ref, bool large)
{
    return ref + (large ? QStringLiteral(":large") : QStringLiteral(":small"));
}

QString jobKey(const ThumbnailLoader::Job& job)
{
    return jobKey(job.ref, job.large);
}

}  // namespace

// For example, 3000 bytes cost 2 and 500 bytes cost 1; without the minimum, small entries would be
// free and never count towards the cache limit.
int thumbnailCacheCost(qsizetype bytes)
{
    return int(std::max<qsizetype>(1, bytes / 1024));
}

int ThumbnailLoader::priorityClass(const ThumbnailLoader::Job& job)
{
    if (job.large)
        return 0;
    if (!job.background)
        return 1;
    return job.prefetch ? 2 : 3;
}

ThumbnailLoader::ThumbnailLoader(account::Session& session, QObject* parent, const ThumbnailNetwork& network)
    : QObject(parent)
    , m_session(session)
    , m_network(network)
    , m_urls(network.endpoints.thumbnailHost)
    , m_transport(new ThumbnailTransport(this, network))
    , m_contextRoot(new QObject(this))
    , m_images(ImageCacheKiB)
    , m_rawBytes(RawCacheKiB)
{
}

ThumbnailLoader::~ThumbnailLoader()
{
    clear(false);
}

void ThumbnailLoader::request(const QString& searchId, const QJsonObject& row, bool large, bool background)
{
    request(searchId, row, large, background, false);
}

void ThumbnailLoader::request(const QString& searchId, const QJsonObject& row, bool large, bool background,
                              bool prefetch)
{
    const QString ref = row.value(QLatin1StringView("ref")).toString();
    // Both ids become part of the request path in start(). If either fails the check, the call
    // ends without a ready().
    if (!isHexId(searchId, 32) || !isHexId(ref, 64))
        return;
    const QString key = jobKey(ref, large);
    bool cloudRoute = false;
    const bool hasCloudUrl = !cloudUrl(row).isEmpty();

    // CDN pictures are cached by address, so rows that share an address share one picture; the
    // alias leads from the row's key to it. Large pictures skip this block and use the service
    // route.
    if (!large && hasCloudUrl) {
        const QString cloud = cloudKey(row);
        if (const QImage* image = m_images.object(cloud)) {
            m_alias.insert(key, cloud);
            if (!prefetch)
                emit ready(ref, false, *image);
            return;
        }
        cloudRoute = true;
    }
    if (const QImage* image = m_images.object(key)) {
        if (!prefetch)
            emit ready(ref, large, *image);
        return;
    }
    // Prefetched bytes wait undecoded until a view asks for the row.
    if (prefetch && hasCloudUrl && m_rawBytes.contains(cloudKey(row)))
        return;
    // m_pending covers queued and running jobs alike, so a repeated request adds no second job and
    // the ready() of the first serves both.
    if (m_pending.contains(key)) {
        if (prefetch)
            return;
        // A view now wants what a prefetch started: it becomes a normal job, falling back rather than dropping.
        const auto running = m_active.find(key);
        if (running != m_active.end())
            running->job.prefetch = false;
        for (Job& queued : m_cloudQueue) {
            if (queued.ref == ref && queued.large == large)
                queued.prefetch = false;
        }
        return;
    }

    Job job;
    job.searchId = searchId;
    job.ref = ref;
    job.row = row;
    job.large = large;
    job.background = background;
    job.cloudRoute = cloudRoute;
    job.prefetch = prefetch;
    // A full service queue is answered at once with a null picture. CDN jobs are not limited here,
    // since a prefetch plan alone can add 1536.
    if (!cloudRoute && m_apiQueue.size() >= MaxApiQueue) {
        emit ready(ref, large, QImage());
        return;
    }
    m_pending.insert(key);
    enqueue(job);
    pump();
}

void ThumbnailLoader::enqueue(const Job& job)
{
    QList<Job>& queue = job.cloudRoute ? m_cloudQueue : m_apiQueue;
    const int own = priorityClass(job);
    // The queue is ordered by class; searching from its end makes the common case, a job of the last class
    // (a page's background rows, a hundred thousand of them), an append instead of a walk over the whole queue.
    const auto last = std::find_if(queue.rbegin(), queue.rend(), [own](const Job& queued) {
        return priorityClass(queued) <= own;
    });
    // base() points just past the job found. With classes 0, 1, 1, 3 queued, a new job of class 1
    // goes between the second 1 and the 3, so jobs of one class keep their order of arrival; if
    // none is found, the job goes to the front.
    queue.insert(last.base(), job);
}

void ThumbnailLoader::pump()
{
    // Stops nested calls, and lets prefetch() and requestPlan() fill the queues first by setting
    // the flag themselves.
    if (m_pumping)
        return;
    m_pumping = true;
    while (m_cloudInFlight < MaxCloudInFlight && !m_cloudQueue.isEmpty()) {
        // Background jobs sort behind the others in this queue, so one at the front means nothing
        // more urgent is waiting. The limit of 96 leaves 32 of the 128 slots for thumbnails on
        // screen.
        if (m_cloudQueue.first().background && m_backgroundInFlight >= MaxBackgroundInFlight)
            break;
        start(m_cloudQueue.takeFirst());
    }
    while (m_apiInFlight < MaxApiInFlight && !m_apiQueue.isEmpty())
        start(m_apiQueue.takeFirst());
    m_pumping = false;
}

void ThumbnailLoader::start(const Job& job)
{
    // Every step of the job is tied to this object, and deleting it cancels them. It hangs below
    // m_contextRoot so that clear() can end all jobs with one delete.
    auto* context = new QObject(m_contextRoot);
    m_active.insert(jobKey(job), Active { job, context });
    if (job.cloudRoute) {
        ++m_cloudInFlight;
        if (job.background)
            ++m_backgroundInFlight;
        cloud(job, context);
        return;
    }
    ++m_apiInFlight;
    account::WebsiteRequest request;
    request.method = "GET";
    request.path = searchPath(job.searchId) + QStringLiteral("/previews/") + job.ref + QStringLiteral("?size=")
                   + (job.large ? QStringLiteral("large") : QStringLiteral("small"));
    request.contentType = QStringLiteral("application/json");
    // A failure arrives as an empty or non-picture body, which decodes to a null picture.
    m_session.request(request, context, [this, job, context](const QByteArray& body, int, const QString&) {
        decodeReply(job, context, body, false);
    });
}

void ThumbnailLoader::cloud(const Job& job, QObject* context)
{
    if (const QByteArray* bytes = m_rawBytes.object(cloudKey(job.row))) {
        decodeReply(job, context, *bytes, true);
        return;
    }
    const QUrl url = cloudUrl(job.row);
    // A transient first failure gets one more try with the other timeout. The retry keeps the same
    // context, so the job holds its slot and isRunning() still recognises it; a second failure, or
    // a lasting first one, goes to cloudFailed().
    const int timeoutMs = job.retries == 0 ? m_network.firstTryMs : m_network.retryMs;
    m_transport->fetch(url, timeoutMs, job.retries != 0, context,
                       [this, job, context, url](const QByteArray& bytes, bool ok, bool transient) {
                           if (ok) {
                               cloudLoaded(job, context, bytes);
                               return;
                           }
                           m_transport->evict(url);
                           if (job.retries != 0 || !transient) {
                               cloudFailed(job, context);
                               return;
                           }
                           Job again = job;
                           again.retries = 1;
                           cloud(again, context);
                       });
}

bool ThumbnailLoader::isRunning(const Job& job, QObject* context) const
{
    const auto running = m_active.constFind(jobKey(job));
    // The key alone is not enough: the same picture may have been requested again after this job
    // ended, and only the context tells the two jobs apart.
    return running != m_active.cend() && running->context == context;
}

void ThumbnailLoader::cloudLoaded(const Job& job, QObject* context, const QByteArray& bytes)
{
    if (!isRunning(job, context))
        return;
    m_rawBytes.insert(cloudKey(job.row), new QByteArray(bytes), thumbnailCacheCost(bytes.size()));
    const QString key = jobKey(job);
    // The captured job may be out of date, because request() and prefetch() change the flags of
    // the entry in m_active while it runs.
    const Job current = m_active.value(key).job;
    // A prefetch no view has asked for stops at the encoded bytes and sends no ready(). A later
    // request finds them in cloud() and only has to decode.
    if (current.prefetch && !m_wanted.contains(key)) {
        finish(key);
        pump();
        return;
    }
    decodeReply(current, context, bytes, true);
}

void ThumbnailLoader::decodeReply(const Job& job, QObject* context, const QByteArray& bytes, bool fromCloud)
{
    decodeThumbnail(bytes, job.large ? PreviewSide : ThumbnailSide, context,
                    [this, job, context, fromCloud](const QImage& image) {
                        // An undecodable CDN body leads to the service route. An undecodable
                        // service body has no further route and reaches ready() as a null picture.
                        if (fromCloud && image.isNull()) {
                            m_transport->evict(cloudUrl(job.row));
                            cloudFailed(job, context);
                            return;
                        }
                        decoded(job, context, image);
                    });
}

void ThumbnailLoader::decoded(const Job& job, QObject* context, const QImage& image)
{
    if (!isRunning(job, context))
        return;
    const QString key = jobKey(job);
    // Must be read before finish(), which removes the entry.
    const bool fromCloud = m_active.value(key).job.cloudRoute;
    finish(key);
    if (!image.isNull()) {
        // Touch the wanted rows' pictures first, so that eviction takes other pictures.
        for (const QString& wantedKey : std::as_const(m_wanted))
            m_images.object(m_alias.value(wantedKey, wantedKey));
        const QString storeKey = fromCloud ? cloudKey(job.row) : key;
        m_images.insert(storeKey, new QImage(image), thumbnailCacheCost(image.sizeInBytes()));
        if (fromCloud)
            m_alias.insert(key, storeKey);
        else
            m_alias.remove(key);
    }
    emit ready(job.ref, job.large, image);
    pump();
}

void ThumbnailLoader::cloudFailed(const Job& job, QObject* context)
{
    if (!isRunning(job, context))
        return;
    const QString key = jobKey(job);
    // Copied before finish() erases the entry, with the flags as they are now. The bytes are
    // dropped as well, or the next CDN attempt would take the same bad body from the cache.
    Job copy = m_active.value(key).job;
    m_rawBytes.remove(cloudKey(copy.row));
    finish(key);
    if (!copy.prefetch || m_wanted.contains(key)) {
        // The picture then comes through the service's preview route; the queue limit does not apply.
        copy.cloudRoute = false;
        // finish() has just removed the key, so it is added again to keep further requests from
        // queueing a duplicate.
        m_pending.insert(key);
        enqueue(copy);
    }
    pump();
}

// Counts down by the flags stored in the entry, so code that changes the background flag of a
// running job must adjust m_backgroundInFlight too. It does not start other jobs; callers follow
// it with pump().
void ThumbnailLoader::finish(const QString& key)
{
    const auto running = m_active.find(key);
    if (running == m_active.end())
        return;
    const Active entry = *running;
    m_active.erase(running);
    if (entry.job.cloudRoute) {
        --m_cloudInFlight;
        if (entry.job.background)
            --m_backgroundInFlight;
    } else {
        --m_apiInFlight;
    }
    m_pending.remove(key);
    // Cancels whatever of the job is still outstanding: fetches, service requests and decodes are tied to it.
    delete entry.context;
}

// clear() recognises pictures from the CDN by this prefix.
QString ThumbnailLoader::cloudKey(const QJsonObject& row) const
{
    return QStringLiteral("cloud:") + cloudUrl(row).toString();
}

void ThumbnailLoader::clear(bool keepCloudImages)
{
    // Jobs are dropped as a whole here without finish(), which is why the three counters are set
    // to zero by hand below. Raising the plan generation discards a plan still being made on
    // another thread.
    m_active.clear();
    delete m_contextRoot;
    m_contextRoot = new QObject(this);
    m_apiQueue.clear();
    m_cloudQueue.clear();
    m_pending.clear();
    // With the aliases gone, cached() misses even the CDN pictures that were kept, until request()
    // links a row to its address again.
    m_alias.clear();
    m_wanted.clear();
    if (keepCloudImages) {
        const QList<QString> keys = m_images.keys();
        for (const QString& key : keys) {
            if (!key.startsWith(QLatin1StringView("cloud:")))
                m_images.remove(key);
        }
    } else {
        m_images.clear();
        m_rawBytes.clear();
    }
    m_searchId.clear();
    m_rows = QJsonArray();
    ++m_planGeneration;
    m_backgroundInFlight = 0;
    m_apiInFlight = 0;
    m_cloudInFlight = 0;
}

QImage ThumbnailLoader::cached(const QString& ref, bool large)
{
    const QString key = jobKey(ref, large);
    if (const QImage* image = m_images.object(m_alias.value(key, key)))
        return *image;
    return {};
}

// Only stores the rows; the next prefetch() call turns them into a background plan.
void ThumbnailLoader::setSearch(const QString& searchId, const QJsonArray& rows)
{
    m_searchId = searchId;
    m_rows = rows;
    ++m_planGeneration;
}

void ThumbnailLoader::prewarm()
{
    m_transport->prewarm();
}

}  // namespace zoravi::website

#include "moc_thumbnail_loader.cpp"
