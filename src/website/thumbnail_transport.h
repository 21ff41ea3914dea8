// Fetching result thumbnails from the thumbnail CDN on a dedicated low-priority network thread with a disk cache,
// so that the many small HTTPS downloads of a results page never run on the GUI thread. The transport keeps the
// GUI-side bookkeeping (ids, callbacks, cancellation through the caller's context object); its worker owns the
// network access manager on the network thread. Nothing it sends carries credentials, and redirects are never
// followed.
#pragma once

#include "website/endpoints.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace zoravi::website {

class ThumbnailTransportWorker;

// Where thumbnails come from and whom to trust there; the program uses the defaults, tests a loopback stand-in.
struct ThumbnailNetwork {
    Endpoints endpoints = Endpoints::builtIn();
    // Empty: the system's certificate authorities. Otherwise exactly these, for the CDN only.
    QList<QSslCertificate> trustedAuthorities;
    int firstTryMs = 3000;
    int retryMs = 5000;
    // The latest a reply may end, counted from its issue.
    int guardMs = 25000;
};

class ThumbnailTransport : public QObject {
public:
    using Callback = std::function<void(QByteArray bytes, bool ok, bool transient)>;

    static constexpr qsizetype MaxBodyBytes = 2 * 1024 * 1024;
    static constexpr qint64 DiskCacheBytes = 64 * 1024 * 1024;

    // Starts the network thread.
    explicit ThumbnailTransport(QObject* parent, const ThumbnailNetwork& network = {});
    // Drops every callback, aborts the replies on the network thread and lets it end.
    ~ThumbnailTransport() override;

    // The callback runs at most once, on this object's thread, only while context lives. A null context sends
    // nothing. A retry goes over HTTP/1.1.
    void fetch(const QUrl& url, int timeoutMs, bool retry, QObject* context, Callback callback);
    // Opens the encrypted connection to the CDN host ahead of need (at most once per 10 s of quiet).
    void prewarm();
    // Removes the URL from the disk cache, so that a retry does not get the same bytes.
    void evict(const QUrl& url);

    // For tests: the network thread (null once it was waited for) and the fetches awaiting an answer.
    QThread* networkThread() const { return m_thread; }
    int pendingCount() const { return int(m_pending.size()); }
    // For tests: sees each fetch as it is handed to the network thread, whether or not it reaches the server.
    using FetchObserver = std::function<void(const QUrl& url, int timeoutMs, bool retry)>;
    void setFetchObserver(FetchObserver observer) { m_fetchObserver = std::move(observer); }

private:
    struct Pending {
        QPointer<QObject> context;
        QMetaObject::Connection connection;
        Callback callback;
    };

    void deliver(quint64 id, const QByteArray& bytes, bool ok, bool transient);
    void forget(quint64 id, const std::shared_ptr<std::atomic<bool>>& cancel);

    QThread* m_thread = nullptr;
    ThumbnailTransportWorker* m_worker = nullptr;
    QHash<quint64, Pending> m_pending;
    quint64 m_lastId = 0;
    FetchObserver m_fetchObserver;
};

}  // namespace zoravi::website
