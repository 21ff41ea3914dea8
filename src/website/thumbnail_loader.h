// The one source of result pictures of the image-search workspace: card thumbnails and preview-dialog pictures,
// asked for by result row. Answers from memory when it can; otherwise queues a job on the thumbnail CDN (through
// its own network thread) or on the service's preview route (through the account session), keeps the running jobs
// per route under fixed limits, decodes off the GUI thread and announces every picture with ready().
#pragma once

#include "website/result_records.h"
#include "website/thumbnail_transport.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

namespace zoravi::account {
class Session;
}

namespace zoravi::website {

class ThumbnailLoader : public QObject {
    Q_OBJECT

public:
    static constexpr int ImageCacheKiB = 0x40000;
    static constexpr int RawCacheKiB = 0x20000;
    static constexpr int MaxCloudInFlight = 128;
    static constexpr int MaxBackgroundInFlight = 96;
    static constexpr int MaxApiInFlight = 4;
    static constexpr int MaxApiQueue = 220;
    static constexpr int ThumbnailSide = 512;
    static constexpr int PreviewSide = 1600;
    static constexpr int PrefetchGroupRows = 24;
    static constexpr int MaxPrefetchRequests = 1536;
    // Larger result lists are planned on a thread of their own.
    static constexpr qsizetype InlinePlanRows = 8192;

    struct Job {
        QString searchId;
        QString ref;
        QJsonObject row;
        bool large = false;
        bool background = false;  // not needed on screen now
        bool cloudRoute = false;
        bool prefetch = false;    // made by the prefetch plan and not asked for by a view yet
        int retries = 0;
    };

    struct Active {
        Job job;
        QObject* context = nullptr;  // every request and decode of the job is tied to it
    };

    // Lower classes run first: previews, thumbnails on screen, prefetches, other background thumbnails.
    static int priorityClass(const Job& job);

    ThumbnailLoader(account::Session& session, QObject* parent, const ThumbnailNetwork& network = {});
    ~ThumbnailLoader() override;

    void request(const QString& searchId, const QJsonObject& row, bool large, bool background);
    QImage cached(const QString& ref, bool large);
    // The rows the view needs now, most needed first.
    void prefetch(const QString& searchId, const QJsonArray& rows);
    void setSearch(const QString& searchId, const QJsonArray& rows);
    // Drops all work and forgets the search; keepCloudImages keeps the pictures and bytes that came over the CDN.
    void clear(bool keepCloudImages);
    void prewarm();

    // For tests: the queues, the running jobs and the counters.
    const QList<Job>& apiQueue() const { return m_apiQueue; }
    const QList<Job>& cloudQueue() const { return m_cloudQueue; }
    const QHash<QString, Active>& activeJobs() const { return m_active; }
    int backgroundInFlight() const { return m_backgroundInFlight; }
    int apiInFlight() const { return m_apiInFlight; }
    int cloudInFlight() const { return m_cloudInFlight; }
    bool hasRawBytes(const QJsonObject& row) const { return m_rawBytes.contains(cloudKey(row)); }
    ThumbnailTransport& transport() { return *m_transport; }

signals:
    void ready(const QString& ref, bool large, const QImage& image);

private:
    void request(const QString& searchId, const QJsonObject& row, bool large, bool background, bool prefetch);
    void enqueue(const Job& job);
    void pump();
    void start(const Job& job);
    void cloud(const Job& job, QObject* context);
    void cloudLoaded(const Job& job, QObject* context, const QByteArray& bytes);
    void decodeReply(const Job& job, QObject* context, const QByteArray& bytes, bool fromCloud);
    void decoded(const Job& job, QObject* context, const QImage& image);
    void cloudFailed(const Job& job, QObject* context);
    void finish(const QString& key);
    QString cloudKey(const QJsonObject& row) const;
    QUrl cloudUrl(const QJsonObject& row) const { return m_urls.thumbnailUrl(row); }
    bool isRunning(const Job& job, QObject* context) const;
    void sortQueues(const QJsonArray& rows);
    void planPrefetch();
    // The background prefetch of a result list: up to PrefetchGroupRows rows of each source group, taken a row of
    // each group in turn, one per thumbnail address, at most MaxPrefetchRequests.
    static QList<QJsonObject> prefetchPlan(const QJsonArray& rows, const ThumbnailUrlPattern& urls);
    void requestPlan(const QList<QJsonObject>& plan, quint64 generation);

    account::Session& m_session;
    ThumbnailNetwork m_network;
    ThumbnailUrlPattern m_urls;
    ThumbnailTransport* m_transport;
    QObject* m_contextRoot;
    QList<Job> m_apiQueue;
    QList<Job> m_cloudQueue;
    QHash<QString, Active> m_active;
    QSet<QString> m_pending;
    QCache<QString, QImage> m_images;
    QCache<QString, QByteArray> m_rawBytes;
    QString m_searchId;
    QJsonArray m_rows;
    QHash<QString, QString> m_alias;
    QSet<QString> m_wanted;
    int m_backgroundInFlight = 0;
    int m_apiInFlight = 0;
    int m_cloudInFlight = 0;
    bool m_pumping = false;
    // Changed by every new plan, search and clear: a plan made for an earlier one is dropped.
    quint64 m_planGeneration = 0;
};

// The cost of a cache entry in KiB, at least 1.
int thumbnailCacheCost(qsizetype bytes);

}  // namespace zoravi::website
