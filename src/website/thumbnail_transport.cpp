/*
 * Keeps the caller's half of each download: fetch files an entry in m_pending under a new id and
 * posts the work to the worker on the network thread. The worker's completed signal comes back
 * queued to deliver, which takes the entry out and runs its callback. Calls to the worker are
 * queued, so they run there in posting order and after its start. The atomic cancel flag is the
 * one piece of state that both threads touch directly.
 */
#include "website/thumbnail_transport.h"

#include "website/thumbnail_transport_worker.h"

#include <QDeadlineTimer>
#include <QThread>

namespace zoravi::website {

namespace {

// The worker's shutdown only aborts replies and drops the manager; this is ample, and bounds the exit.
constexpr int ShutdownWaitMs = 5000;

}  // namespace

ThumbnailTransport::ThumbnailTransport(QObject* parent, const ThumbnailNetwork& network)
    : QObject(parent)
{
    // Parsing the host as a URL splits off an optional port: "cdn.test:8443" gives port 8443, a
    // bare "cdn.test" gives 443.
    const QUrl origin(QStringLiteral("https://") + network.endpoints.thumbnailHost);
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("websiteThumbnailNetwork"));
    m_worker = new ThumbnailTransportWorker(origin.host(), quint16(origin.port(443)), network.trustedAuthorities,
                                            network.guardMs);
    // The worker is made without a parent because Qt refuses to move an object that has one.
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &ThumbnailTransportWorker::start);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // Matters when the destructor's wait runs out: the thread object is then left to delete itself
    // after it has finished.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    connect(m_worker, &ThumbnailTransportWorker::completed, this, &ThumbnailTransport::deliver, Qt::QueuedConnection);
    m_thread->start(QThread::LowPriority);
}

ThumbnailTransport::~ThumbnailTransport()
{
    QMetaObject::invokeMethod(m_worker, &ThumbnailTransportWorker::shutdown, Qt::QueuedConnection);
    for (const Pending& pending : std::as_const(m_pending))
        disconnect(pending.connection);
    m_pending.clear();
    // No thread may outlive its owner into the program's exit: wait (bounded) for the quick shutdown, then the
    // thread object goes now; the worker was deleted on its thread as it finished.
    if (m_thread->wait(QDeadlineTimer(ShutdownWaitMs)))
        delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
}

void ThumbnailTransport::fetch(const QUrl& url, int timeoutMs, bool retry, QObject* context, Callback callback)
{
    if (!context)
        return;
    const quint64 id = ++m_lastId;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Pending pending;
    pending.context = context;
    pending.connection = connect(context, &QObject::destroyed, this, [this, id, cancel] { forget(id, cancel); });
    pending.callback = std::move(callback);
    m_pending.insert(id, std::move(pending));
    if (m_fetchObserver)
        m_fetchObserver(url, timeoutMs, retry);
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, id, url, timeoutMs, retry, cancel] { worker->fetch(id, url, timeoutMs, retry, cancel); },
        Qt::QueuedConnection);
}

// For an id that forget has removed, take returns an empty Pending, so a late answer fails the
// check and is dropped. The entry leaves the map before the callback runs, so the callback may
// call fetch again.
void ThumbnailTransport::deliver(quint64 id, const QByteArray& bytes, bool ok, bool transient)
{
    const Pending pending = m_pending.take(id);
    disconnect(pending.connection);
    if (pending.context && pending.callback)
        pending.callback(bytes, ok, transient);
}

// Both steps are needed: the flag stops a fetch still waiting in the worker's queue, the queued
// cancel aborts a reply already running.
void ThumbnailTransport::forget(quint64 id, const std::shared_ptr<std::atomic<bool>>& cancel)
{
    cancel->store(true);
    m_pending.remove(id);
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
}

void ThumbnailTransport::prewarm()
{
    QMetaObject::invokeMethod(m_worker, &ThumbnailTransportWorker::prewarm, Qt::QueuedConnection);
}

void ThumbnailTransport::evict(const QUrl& url)
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, url] { worker->evict(url); }, Qt::QueuedConnection);
}

}  // namespace zoravi::website
