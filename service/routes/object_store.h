// The service's object store stand-in: multipart uploads by upload token (initiate, parts, complete) under
// "/buckets/<bucket>/objects/<key in base64url>/uploads", and ranged GET of a finished object under
// "/objects/<bucket>/<key in base64url>?token=…". Bytes live on disk in the data folder, with a cap on parts and
// objects and an expiry for unfinished uploads, objects and grants; tokens are kept only as their SHA-256.
#pragma once

#include "service/http/http_router.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <optional>
#include <variant>





class QTimer;

namespace zoravi::service {

struct ServiceContext;
struct WrittenPart;
class PartFile;
struct ServiceConfig;
class Store;

class ObjectStore : public QObject {
    Q_OBJECT

public:
    // Largest part body: 8 chunk frames of 1 MiB each with their 40 bytes of framing.
    static constexpr qint64 MaxPartBytes = 8 * (1048576 + 40);
    static constexpr int MaxParts = 10000;
    static inline const QString Bucket = QStringLiteral("zoravi-transfer");

    ObjectStore(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent = nullptr);
    ~ObjectStore() override;

    void addRoutes(HttpRouter& server);

    // The upload grant of one transfer's object: {"bucket", "key", "token", "upload_host"}. Empty when the
    // transfer id is not 32 lower-case hex digits or the grant cannot be stored.
    QJsonObject issueUploadGrant(qint64 userId, const QString& transferId);
    // The download URL of a finished object (its token in the query); empty when there is no such object.
    QUrl issueDownloadUrl(qint64 userId, const QString& bucket, const QString& key);

    // Removes expired grants, unfinished uploads and objects with their files.
    void sweep();
    // Removes one key's object, its unfinished uploads and its grants with their files: nobody fetches it anymore.
    void removeObject(const QString& bucket, const QString& key);


    // For tests: runs on the service's thread once a part was written, just before it is kept.
    void setPartWrittenHook(std::function<void(const QString& uploadId)> hook) { m_partWritten = std::move(hook); }
    // For tests: runs on a part's worker before the part's file is finished (the hook set when its body arrived).
    void setPartWritingHook(std::function<void(const QString& uploadId, int part)> hook)
    {
        m_partWriting = std::move(hook);
    }

private:
    // The refusal of a part upload on its head alone (name, token, upload, announced size); nullopt to read it.
    std::optional<RouteResponse> partRefusal(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                                            const QString& part, const RouteRequest& head);
    std::optional<qint64> uploader(const QByteArray& authorization, const QString& bucket, const QString& key);
    RouteResponse initiate(const QString& bucket, const QString& encodedKey, const RouteRequest& request);
    // Both answer once their worker is done, through the responder.
    void putPart(const QString& bucket, const QString& encodedKey, const QString& uploadId, const QString& part,
                 const QByteArray& authorization, const QByteArray& claimedMd5, const std::shared_ptr<PartFile>& body,
                 const std::function<void(const RouteResponse&)>& answer);
    void complete(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                  const RouteRequest& request, RouteResponder&& responder);
    RouteResponse keepPart(const WrittenPart& written, const QString& uploadId, int part, quint64 arrival,
                                 qint64 size, const QString& folder);
    // The size of the object the list names, or the refusal.
    std::variant<qint64, RouteResponse> listedSize(const QString& bucket, const QString& key,
                                                         const QString& uploadId,
                                                         const std::optional<QList<QString>>& list);
    RouteResponse keepObject(const QString& bucket, const QString& key, const QString& uploadId, qint64 user,
                                   const QList<QString>& list);
    void download(const QString& bucket, const QString& encodedKey, const RouteRequest& request,
                  RouteResponder&& responder);
    QString uploadFolder(const QString& uploadId) const;
    void removeUpload(const QString& uploadId);

    Store& m_store;
    const ServiceConfig& m_config;
    QString m_folder;
    QTimer* m_sweep = nullptr;
    // Digests, part files and their flushing: off the HTTP thread, several uploads' parts at once.
    QThreadPool m_workers;
    // The writers of part bodies as they arrive, one per part at a time.
    QThreadPool m_writers;
    std::function<void(const QString&)> m_partWritten;
    std::function<void(const QString&, int)> m_partWriting;
    // Parts count in the order their bodies arrived, not in the order their writes finish: per part being written
    // (upload id, part number), its writes in flight and the arrival of the version kept last. Dropped when none is
    // in flight; a part received after that arrived after every version before it.
    struct PartWrites {
        int inFlight = 0;
        quint64 kept = 0;
    };
    QHash<std::pair<QString, int>, PartWrites> m_partWrites;
    quint64 m_arrivals = 0;
};

// Starts the object store of a running service (a child of context.context) and adds its routes.
bool startObjectStore(const ServiceContext& context, QString& error);
// The object store of a running service, for the transfer actions that hand out grants; nullptr when not started.
ObjectStore* objectStore(QObject* serviceContext);

}  // namespace zoravi::service
