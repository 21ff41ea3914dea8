// The cloud image-processing API: jobs and correction tables below "/api/desktop-images/", the resumable upload
// resource "/v1/files/<job>" (HEAD and PATCH with "Upload-Offset" and "Upload-Complete"), and the result files
// "/api/desktop-images/files/<file>". Uploads are checked against the registered size and SHA-256 before a job may
// be submitted; processing runs on the CloudProcessor's threads.
#pragma once

#include "service/jobs/cloud_processor.h"
#include "service/store/cloud_store.h"
#include "service/store/cloud_uploads.h"
#include "service/routes/service_context.h"

#include "service/http/http_router.h"
#include <QObject>

namespace zoravi::service {

class CloudRoutes : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 ChunkBytes = 1048576;
    static constexpr int MaxActiveJobs = 32;
    static constexpr qint64 TicketSeconds = 3600;

    // Adds the routes to the context's server; the object lives as long as the context's receiver.
    static CloudRoutes* install(const ServiceContext& context);

private:
    explicit CloudRoutes(const ServiceContext& context);
    void addRoutes();
    void resumeUnfinished();

    RouteResponse listJobs(const RouteRequest& request);
    RouteResponse getJob(const QString& id, const RouteRequest& request);
    RouteResponse registerJob(const RouteRequest& request);
    RouteResponse uploadTicket(const QString& id, const RouteRequest& request);
    RouteResponse submit(const QString& id, const RouteRequest& request);
    RouteResponse cancel(const QString& id, const RouteRequest& request);
    RouteResponse downloadTickets(const QString& id, const RouteRequest& request);
    RouteResponse listProfiles(const RouteRequest& request);
    RouteResponse remarkProfile(const QString& id, const RouteRequest& request);
    RouteResponse removeProfile(const QString& id, const RouteRequest& request);
    RouteResponse uploadHead(const QString& id, const RouteRequest& request);
    RouteResponse uploadPatch(const QString& id, const RouteRequest& request);
    void download(const QString& id, const RouteRequest& request, RouteResponder&& responder);

    void processingStarted(const QString& jobId);
    void processingFinished(const CloudOutcome& outcome);
    std::optional<qint64> user(const RouteRequest& request) const;
    // The job with this id when it is the user's; never a lookup for an id of the wrong form.
    std::optional<CloudJob> ownedJob(const QString& id, qint64 userId);
    bool ticketAdmits(const RouteRequest& request, TicketKind kind, const QString& targetId);
    std::optional<QString> issueTicket(TicketKind kind, const QString& targetId, qint64 userId, qint64* expiresAt);

    ServiceContext m_context;
    CloudStore m_store;
    CloudUploads m_uploads;
    QString m_resultFolder;
    CloudProcessor m_processor;
};

}  // namespace zoravi::service
