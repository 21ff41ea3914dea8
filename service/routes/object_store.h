// The service's object store stand-in: multipart uploads by upload token (initiate, parts, complete) under
// "/buckets/<bucket>/objects/<key in base64url>/uploads", and ranged GET of a finished object under
// "/objects/<bucket>/<key in base64url>?token=…". These are its routes; the bytes, rows and their expiry are kept by
// ObjectStorage.
#pragma once

#include "service/http/http_router.h"
#include "service/objects/object_storage.h"

#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace zoravi::service {

struct ServiceContext;
class PartBody;
struct ServiceConfig;
class Store;

class ObjectStore : public QObject {
    Q_OBJECT

public:
    // Largest part body: 8 chunk frames of 1 MiB each with their 40 bytes of framing.
    static constexpr qint64 MaxPartBytes = 8 * (1048576 + 40);
    static constexpr int MaxParts = ObjectStorage::MaxParts;
    static inline const QString Bucket = QStringLiteral("zoravi-transfer");

    ObjectStore(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent = nullptr);

    void addRoutes(HttpRouter& server);

    // The upload grant of one transfer's object: {"bucket", "key", "token", "upload_host"}. Empty when the
    // transfer id is not 32 lower-case hex digits or the grant cannot be stored.
    QJsonObject issueUploadGrant(qint64 userId, const QString& transferId);
    // The download URL of a finished object (its token in the query); empty when there is no such object.
    QUrl issueDownloadUrl(qint64 userId, const QString& bucket, const QString& key);

    // Removes expired grants, unfinished uploads and objects with their files.
    void sweep() { m_storage->sweep(); }
    // Removes one key's object, its unfinished uploads and its grants with their files: nobody fetches it anymore.
    void removeObject(const QString& bucket, const QString& key) { m_storage->removeObject(bucket, key); }

    // For tests: runs on the service's thread once a part was written, just before it is kept.
    void setPartWrittenHook(std::function<void(const QString& uploadId)> hook)
    {
        m_storage->setPartWrittenHook(std::move(hook));
    }
    // For tests: runs on a part's worker before the part's file is finished (the hook set when its body arrived).
    void setPartWritingHook(std::function<void(const QString& uploadId, int part)> hook)
    {
        m_storage->setPartWritingHook(std::move(hook));
    }

private:
    // The refusal of a part upload on its head alone (name, token, upload, announced size); nullopt to read it.
    std::optional<RouteResponse> partRefusal(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                                             const QString& part, const RouteRequest& head);
    std::optional<qint64> uploader(const QByteArray& authorization, const QString& bucket, const QString& key);
    RouteResponse initiate(const QString& bucket, const QString& encodedKey, const RouteRequest& request);
    // Both answer once the storage is done, through the responder.
    void putPart(const QString& bucket, const QString& encodedKey, const QString& uploadId, const QString& part,
                 const RouteRequest& request, const std::shared_ptr<PartBody>& body,
                 const std::function<void(const RouteResponse&)>& answer);
    void complete(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                  const RouteRequest& request, RouteResponder&& responder);
    void download(const QString& bucket, const QString& encodedKey, const RouteRequest& request,
                  RouteResponder&& responder);

    const ServiceConfig& m_config;
    ObjectStorage* m_storage = nullptr;
};

// Starts the object store of a running service (a child of context.context) and adds its routes.
bool startObjectStore(const ServiceContext& context, QString& error);
// The object store of a running service, for the transfer actions that hand out grants; nullptr when not started.
ObjectStore* objectStore(QObject* serviceContext);

}  // namespace zoravi::service
