/*
 * Serves the cloud image jobs from registration to download. A signed-in client registers a job,
 * asks for an upload ticket, sends the image in pieces, submits the job and, once it is completed,
 * asks for download tickets. The file routes take a ticket instead of a session. The store's job
 * state steers it all: uploading, queued, running, then completed, failed or cancelled, and
 * handlers test it before they act. The processor reports back through processingStarted() and
 * processingFinished(), which read the job afresh because it may have been cancelled meanwhile.
 */
#include "service/routes/cloud_routes.h"

#include "service/routes/api_reply.h"
#include "service/jobs/cloud_input_check.h"
#include "service/routes/cloud_job_request.h"
#include "service/base/credentials.h"
#include "service/base/service_text.h"

#include <QDir>
#include <QFile>
#include "service/http/http_router.h"
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

constexpr qsizetype MaxJsonBody = 64 * 1024;
constexpr qsizetype MaxProfileLabelChars = 100;

// Id128 writes the UUID as 32 hexadecimal digits without dashes or braces, the form isCloudId()
// asks for.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Sends the body as it is, without the success/data envelope of ok(); the successful JSON replies
// of these routes have their members at the top level, while failures still use fail().
RouteResponse object(const QJsonObject& body, Status status = Status::Ok)
{
    RouteResponse response(body, status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

RouteResponse jobNotFound()
{
    return fail(Status::NotFound, text("任务不存在"));
}

RouteResponse signInRequired()
{
    return fail(Status::Unauthorized, text("登录已失效，请重新登录"));
}

RouteResponse jobStoreFailed()
{
    return fail(Status::InternalServerError, text("服务暂时不可用，请稍后重试"));
}

// The state of an upload travels in the headers with an empty body, so a HEAD reply can carry it
// as well. Conflict replies use it too, which tells a client that lost track where to go on.
RouteResponse uploadState(Status status, qint64 offset, bool complete)
{
    RouteResponse response(QByteArray(), QByteArray(), status);
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Upload-Offset", QByteArray::number(offset));
    response.setHeader("Upload-Complete", complete ? "true" : "false");
    return response;
}

// The parent is made with default rights, but the last folder is created with mode 0700 in one
// step, so it is never open to other users between creation and a later chmod. A folder that
// already exists counts as success; a plain file of that name does not.
bool makePrivateFolder(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || (errno == EEXIST && QFileInfo(path).isDir());
}

}  // namespace

// The new object belongs to context.context through the Qt parent, so the caller must not delete
// the returned pointer. Unfinished jobs are taken up last, when the constructor has made the
// folders and connected the signals.
CloudRoutes* CloudRoutes::install(const ServiceContext& context)
{
    auto* routes = new CloudRoutes(context);
    routes->setParent(context.context);
    routes->addRoutes();
    routes->resumeUnfinished();
    return routes;
}

CloudRoutes::CloudRoutes(const ServiceContext& context)
    : m_context(context)
    , m_store(context.store)
    , m_uploads(QDir(context.config.dataDir).filePath(QStringLiteral("cloud/uploads")))
    , m_resultFolder(QDir(context.config.dataDir).filePath(QStringLiteral("cloud/results")))
{
    // The common folder comes first: otherwise mkpath() for a subfolder would create it with
    // default rights instead of 0700.
    makePrivateFolder(QDir(context.config.dataDir).filePath(QStringLiteral("cloud")));
    makePrivateFolder(m_uploads.path(QString()));
    makePrivateFolder(m_resultFolder);
    // Connected before resumeUnfinished() can start a task, so no report of the processor is
    // missed.
    connect(&m_processor, &CloudProcessor::started, this, &CloudRoutes::processingStarted);
    connect(&m_processor, &CloudProcessor::finished, this, &CloudRoutes::processingFinished);
}

// The handlers capture this, so the object must live as long as the server may call them.
void CloudRoutes::addRoutes()
{
    HttpRouter& server = m_context.server;
    const QString api = QStringLiteral("/api/desktop-images/");
    server.route(api + "jobs", Method::Get, [this](const RouteRequest& r) { return listJobs(r); });
    server.route(api + "jobs", Method::Post, [this](const RouteRequest& r) { return registerJob(r); });
    server.route(api + "jobs/<arg>", Method::Get,
                 [this](const QString& id, const RouteRequest& r) { return getJob(id, r); });
    server.route(api + "jobs/<arg>/upload-ticket", Method::Post,
                 [this](const QString& id, const RouteRequest& r) { return uploadTicket(id, r); });
    server.route(api + "jobs/<arg>/submit", Method::Post,
                 [this](const QString& id, const RouteRequest& r) { return submit(id, r); });
    server.route(api + "jobs/<arg>/cancel", Method::Post,
                 [this](const QString& id, const RouteRequest& r) { return cancel(id, r); });
    server.route(api + "jobs/<arg>/download-tickets", Method::Post,
                 [this](const QString& id, const RouteRequest& r) { return downloadTickets(id, r); });
    server.route(api + "profiles", Method::Get, [this](const RouteRequest& r) { return listProfiles(r); });
    server.route(api + "profiles/<arg>/remark", Method::Post,
                 [this](const QString& id, const RouteRequest& r) { return remarkProfile(id, r); });
    server.route(api + "profiles/<arg>", Method::Delete,
                 [this](const QString& id, const RouteRequest& r) { return removeProfile(id, r); });
    // The one handler that gets the responder itself: download() streams a file rather than
    // returning a finished response.
    server.route(api + "files/<arg>", Method::Get,
                 [this](const QString& id, const RouteRequest& r, RouteResponder&& responder) {
                     download(id, r, std::move(responder));
                 });
    server.route(QStringLiteral("/v1/files/<arg>"), Method::Head,
                 [this](const QString& id, const RouteRequest& r) { return uploadHead(id, r); });
    // The route is given ChunkBytes as its body setting, the same figure that uploadTicket() tells
    // the client and uploadPatch() enforces; change them together.
    server.route(QStringLiteral("/v1/files/<arg>"), Method::Patch,
                 [this](const QString& id, const RouteRequest& r) { return uploadPatch(id, r); },
                 RouteBody { ChunkBytes, {}, {} });
}

// Jobs a previous run accepted but did not finish are processed again from their verified uploads.
void CloudRoutes::resumeUnfinished()
{
    for (const CloudJob& job : m_store.unfinishedJobs()) {
        std::optional<CloudProfile> profile;
        // The profile is looked up for the job's owner, as no request and so no signed-in user
        // exists here.
        if (job.action == QLatin1String("colors-apply"))
            profile = m_store.profile(job.params.value(QLatin1String("profile")).toString(), job.userId);
        // Jobs that were already running go back to queued as well, because processingStarted()
        // moves on only jobs in that state. This must happen before the start below.
        m_store.setState(job.id, QStringLiteral("queued"), 0, text("排队处理"));
        m_processor.start(CloudTask { job.id, job.action, m_uploads.path(job.id), job.inputName, job.params,
                                      profile ? profile->table : QJsonObject(), m_resultFolder });
    }
}

std::optional<qint64> CloudRoutes::user(const RouteRequest& request) const
{
    const std::optional<AccessGrant> grant = m_context.authenticate(request);
    return grant ? std::optional<qint64>(grant->userId) : std::nullopt;
}

// Admits a request by its bearer ticket alone. The ticket is looked up by its hash together with
// the kind and the target, so the caller has to name exactly what is to be opened. Overlong
// headers are refused before any hashing.
bool CloudRoutes::ticketAdmits(const RouteRequest& request, TicketKind kind, const QString& targetId)
{
    const QByteArray header = request.value("Authorization");
    if (!header.startsWith("Bearer ") || header.size() > 2100)
        return false;
    // 7 is the length of "Bearer " with its blank.
    return m_store.ticketAdmits(tokenHash(header.mid(7).trimmed()), kind, targetId, m_context.config.currentTime());
}

// A malformed id never reaches the store and gives the same nullopt as an unknown one, so callers
// answer both with the same 404.
std::optional<CloudJob> CloudRoutes::ownedJob(const QString& id, qint64 userId)
{
    return isCloudId(id) ? m_store.job(id, userId) : std::nullopt;
}

// Creates a ticket for one target and returns the plain token, which is handed out just this once
// because the store receives its hash. Expired tickets are cleared on the way, so they need no
// timer. Returns nullopt when no token could be made or stored; expiresAt is set even then and
// means nothing.
std::optional<QString> CloudRoutes::issueTicket(TicketKind kind, const QString& targetId, qint64 userId,
                                                qint64* expiresAt)
{
    const qint64 now = m_context.config.currentTime();
    m_store.dropExpiredTickets(now);
    const QByteArray token = newToken();
    *expiresAt = now + TicketSeconds;
    if (token.isEmpty() || !m_store.insertTicket(tokenHash(token), kind, targetId, userId, *expiresAt))
        return std::nullopt;
    return QString::fromLatin1(token);
}

RouteResponse CloudRoutes::listJobs(const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    QJsonArray jobs;
    for (const CloudJob& job : m_store.jobs(*userId))
        jobs.append(m_store.record(job));
    return object(QJsonObject { { "jobs", jobs } });
}

RouteResponse CloudRoutes::getJob(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<CloudJob> job = ownedJob(id, *userId);
    return job ? object(m_store.record(*job)) : jobNotFound();
}

// Creates a job in the uploading state, or returns the one an earlier identical request created.
// The creation time is the clock or the newest job's time plus 0.001 s, whichever is later: with
// the newest at 1000.500 and the clock at 1000.500 or behind it, the new job gets 1000.501, so the
// order holds even if the clock is set back.
RouteResponse CloudRoutes::registerJob(const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    if (!isJsonContentType(request.value("Content-Type")))
        return fail(Status::BadRequest, text("请求格式错误"));
    const auto parsed = parseJobRequest(request.body());
    if (const auto* refused = std::get_if<JobRequestError>(&parsed))
        return fail(Status(refused->status), refused->detail);
    const JobRequest& wanted = std::get<JobRequest>(parsed);
    // Refused now, before the client uploads a large image for nothing; submit() asks again
    // because the profile can be removed in between.
    if (wanted.action == QLatin1String("colors-apply")
        && !m_store.profile(wanted.params.value(QLatin1String("profile")).toString(), *userId))
        return fail(Status::UnprocessableEntity, text("校正表不存在，请刷新后重新选择"));

    CloudJob job;
    job.userId = *userId;
    job.requestId = wanted.requestId;
    job.action = wanted.action;
    job.params = wanted.params;
    job.inputName = wanted.inputName;
    job.inputSize = wanted.inputSize;
    job.inputSha256 = wanted.inputSha256;
    // The same request sent again (its outcome was unknown to the client) gets the job it created.
    if (const std::optional<CloudJob> earlier = m_store.jobByRequest(*userId, wanted.requestId)) {
        // A request id stands for one exact job. Reusing it with another action, other parameters
        // or another file is a conflict, not a repeat.
        if (earlier->action != job.action || earlier->params != job.params
            || earlier->inputFacts() != job.inputFacts())
            return fail(Status::Conflict, text("请求编号已被其他任务使用"));
        return object(m_store.record(*earlier));
    }
    // Comes after the lookup of a repeated request, so a client at its limit can still get the
    // answer to a registration that went through.
    if (m_store.activeJobCount(*userId) >= MaxActiveJobs)
        return fail(Status::TooManyRequests, text("进行中的任务过多，请稍后再提交"));
    job.id = newId();
    job.state = QStringLiteral("uploading");
    job.message = text("等待上传");
    // Newest first means registered later: two jobs within one millisecond still get different times.
    job.created = std::max(m_context.config.preciseTime(), m_store.newestJobCreated(*userId) + 0.001);
    if (!m_store.insertJob(job))
        return jobStoreFailed();
    return object(m_store.record(job));
}

RouteResponse CloudRoutes::uploadTicket(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<CloudJob> job = ownedJob(id, *userId);
    if (!job)
        return jobNotFound();
    // Once the job has left this state uploadPatch() would refuse the pieces, so no ticket is
    // issued.
    if (job->state != QLatin1String("uploading"))
        return fail(Status::Conflict, text("任务已不在等待上传"));
    // Each call issues a further ticket, so a client whose ticket ran out can ask again and carry
    // on with the same upload.
    qint64 expiresAt = 0;
    const std::optional<QString> ticket = issueTicket(TicketKind::Upload, job->id, *userId, &expiresAt);
    if (!ticket)
        return jobStoreFailed();
    return object(QJsonObject { { "url", m_context.config.effectivePublicUrl() + QStringLiteral("/v1/files/") + job->id },
                                { "ticket", *ticket },
                                { "chunk_bytes", ChunkBytes },
                                { "input", job->inputFacts() },
                                { "expires_at", expiresAt } });
}

// Moves a fully uploaded job into the queue. An image that fails the header check is no HTTP
// error: the job becomes failed and the reply is its record with status 200, so the client must
// read the state.
RouteResponse CloudRoutes::submit(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<CloudJob> job = ownedJob(id, *userId);
    if (!job)
        return jobNotFound();
    // A confirmation sent again after an unknown outcome answers with the job as it is now.
    if (job->state != QLatin1String("uploading"))
        return object(m_store.record(*job));
    // Only uploadPatch() with a matching digest sets uploadVerified, so what is processed is the
    // file that was registered.
    if (!job->uploadVerified || job->uploadOffset != job->inputSize)
        return fail(Status::Conflict, text("图片尚未上传完成"));
    std::optional<CloudProfile> profile;
    if (job->action == QLatin1String("colors-apply")) {
        profile = m_store.profile(job->params.value(QLatin1String("profile")).toString(), *userId);
        if (!profile)
            return fail(Status::UnprocessableEntity, text("校正表不存在，请刷新后重新选择"));
    }
    // The image header is read before anything is queued: an image past the limits, or one whose header declares
    // far more than its bytes can hold, fails here without ImageMagick ever seeing it.
    const CloudInputCheck input = checkCloudInput(m_uploads.path(job->id), cloudCoderFor(job->inputName));
    // A refused image is of no further use, so its bytes go at once and the reason becomes the
    // message of the job.
    if (!input.refusal.isEmpty()) {
        m_uploads.remove(job->id);
        if (!m_store.setState(job->id, QStringLiteral("failed"), 0, input.refusal))
            return jobStoreFailed();
        // The job is read again because the local copy still holds the state from before
        // setState().
        return object(m_store.record(*m_store.job(job->id, *userId)));
    }
    // Stored before the task starts: processingStarted() and processingFinished() ignore a job
    // that is still uploading, and the latter would drop its results.
    if (!m_store.setState(job->id, QStringLiteral("queued"), 0, text("排队处理")))
        return jobStoreFailed();
    // The task carries the profile's table itself, so removing the profile later does not disturb
    // a queued job. Other actions get an empty table.
    m_processor.start(CloudTask { job->id, job->action, m_uploads.path(job->id), job->inputName, job->params,
                                  profile ? profile->table : QJsonObject(), m_resultFolder });
    return object(m_store.record(*m_store.job(job->id, *userId)));
}

// Cancels a job that has not ended. Cancelling twice answers with the record, so a repeat after a
// lost reply does no harm; completed and failed jobs give a conflict.
RouteResponse CloudRoutes::cancel(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<CloudJob> job = ownedJob(id, *userId);
    if (!job)
        return jobNotFound();
    // Refers to the local copy of the job, so it still names the state before the cancellation
    // when it is tested again after setState().
    const QString& state = job->state;
    if (state == QLatin1String("cancelled"))
        return object(m_store.record(*job));
    if (state != QLatin1String("uploading") && state != QLatin1String("queued") && state != QLatin1String("running"))
        return fail(Status::Conflict, text("任务已结束，无法取消"));
    // A job still uploading was never given to the processor, so there is nothing to stop.
    if (state != QLatin1String("uploading"))
        m_processor.cancel(job->id);
    if (!m_store.setState(job->id, QStringLiteral("cancelled"), job->progress, text("已取消")))
        return jobStoreFailed();
    // For a queued or running job the processor may still be reading the upload;
    // processingFinished() removes it when it finds the job cancelled.
    if (state == QLatin1String("uploading"))
        m_uploads.remove(job->id);
    return object(m_store.record(*m_store.job(job->id, *userId)));
}

// Gives each result file a ticket of its own, fresh on every call. If one cannot be issued the
// whole request fails, so the client never takes a partial list for the full one.
RouteResponse CloudRoutes::downloadTickets(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<CloudJob> job = ownedJob(id, *userId);
    if (!job)
        return jobNotFound();
    if (job->state != QLatin1String("completed"))
        return fail(Status::Conflict, text("任务尚未完成"));
    QJsonArray files;
    for (const CloudFile& file : m_store.files(job->id)) {
        qint64 expiresAt = 0;
        const std::optional<QString> ticket = issueTicket(TicketKind::Download, file.id, *userId, &expiresAt);
        if (!ticket)
            return jobStoreFailed();
        files.append(QJsonObject {
            { "name", file.name },
            { "size", file.size },
            { "sha256", file.sha256 },
            { "url", m_context.config.effectivePublicUrl() + QStringLiteral("/api/desktop-images/files/") + file.id },
            { "ticket", *ticket },
            { "expires_at", expiresAt } });
    }
    return object(QJsonObject { { "files", files } });
}

RouteResponse CloudRoutes::listProfiles(const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    QJsonArray profiles;
    for (const CloudProfile& profile : m_store.profiles(*userId))
        profiles.append(profile.record());
    return object(QJsonObject { { "profiles", profiles } });
}

RouteResponse CloudRoutes::remarkProfile(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    const std::optional<QJsonObject> body = jsonBody(request, MaxJsonBody);
    // An empty label is accepted, which lets the user clear a remark.
    const std::optional<QString> label = body ? stringField(*body, "label", MaxProfileLabelChars) : std::nullopt;
    if (!label)
        return fail(Status::BadRequest, text("备注无效"));
    // The id's form is tested first, so a malformed one does not reach the store; the user id goes
    // along to tie the change to the owner.
    if (!isCloudId(id) || !m_store.setProfileLabel(id, *userId, *label))
        return fail(Status::NotFound, text("校正表不存在"));
    return object(QJsonObject { { "profile", m_store.profile(id, *userId)->record() } });
}

RouteResponse CloudRoutes::removeProfile(const QString& id, const RouteRequest& request)
{
    const auto userId = user(request);
    if (!userId)
        return signInRequired();
    if (!isCloudId(id) || !m_store.removeProfile(id, *userId))
        return fail(Status::NotFound, text("校正表不存在"));
    return object(QJsonObject { { "id", id } });
}

// Tells a client where to resume after a broken connection. The ticket has already tied the
// request to this job, so the job is read without a user id.
RouteResponse CloudRoutes::uploadHead(const QString& id, const RouteRequest& request)
{
    if (!isCloudId(id) || !ticketAdmits(request, TicketKind::Upload, id))
        return fail(Status::Forbidden, text("上传凭证无效或已过期"));
    const std::optional<CloudJob> job = m_store.jobById(id);
    if (!job)
        return jobNotFound();
    return uploadState(Status::Ok, job->uploadOffset, job->uploadVerified);
}

// Appends one piece to an upload. Pieces must arrive in order, each starting at the recorded
// offset; a piece sent twice therefore gets a conflict with the current offset instead of being
// written again. The piece that completes the size triggers the digest check.
RouteResponse CloudRoutes::uploadPatch(const QString& id, const RouteRequest& request)
{
    if (!isCloudId(id) || !ticketAdmits(request, TicketKind::Upload, id))
        return fail(Status::Forbidden, text("上传凭证无效或已过期"));
    const std::optional<CloudJob> job = m_store.jobById(id);
    if (!job)
        return jobNotFound();
    // A verified upload takes no more pieces, even though its job stays in the uploading state
    // until it is submitted.
    if (job->state != QLatin1String("uploading") || job->uploadVerified)
        return uploadState(Status::Conflict, job->uploadOffset, job->uploadVerified);
    if (request.value("Content-Type") != "application/octet-stream")
        return fail(Status::UnsupportedMediaType, text("上传内容类型无效"));
    const std::optional<qint64> offset = parseUploadOffset(request.value("Upload-Offset"));
    if (!offset || *offset != job->uploadOffset)
        return uploadState(Status::Conflict, job->uploadOffset, false);
    const QByteArray piece = request.body();
    // With 6 of 10 registered bytes held, a piece of 4 is taken (6 + 4 = 10) and one of 5 is
    // refused (11 > 10), so the upload never outgrows what was registered.
    if (request.bodyTooLarge() || piece.isEmpty() || piece.size() > ChunkBytes || *offset + piece.size() > job->inputSize)
        return fail(Status::PayloadTooLarge, text("上传分块超过登记的文件大小"));

    const std::optional<qint64> held = m_uploads.append(id, *offset, piece);
    if (!held)
        return jobStoreFailed();
    bool verified = false;
    // The digest covers the whole file and is therefore computed once, when the last byte is
    // there, not for each piece.
    if (*held == job->inputSize) {
        verified = m_uploads.digest(id, *held) == job->inputSha256;
        if (!verified) {
            // The bytes are not the registered file: start over rather than keep a wrong prefix.
            m_uploads.remove(id);
            // The job stays in the uploading state, so the client can start again from offset 0
            // without registering anew.
            m_store.setUpload(id, 0, false);
            return fail(Status::UnprocessableEntity, text("上传内容与登记的 SHA256 不符，请重新上传"));
        }
    }
    // The new offset is recorded after the bytes are written, so the record does not promise bytes
    // that were never stored.
    if (!m_store.setUpload(id, *held, verified))
        return jobStoreFailed();
    return uploadState(Status::NoContent, *held, verified);
}

void CloudRoutes::download(const QString& id, const RouteRequest& request, RouteResponder&& responder)
{
    // Holds the responder by reference, so it may be used only until the responder has written its
    // reply.
    const auto deny = [&responder](Status status, const char* detail) {
        responder.write(QJsonDocument(QJsonObject { { "success", false }, { "detail", text(detail) } }),
                        { { "Content-Type", "application/json" }, { "Cache-Control", "no-store" } }, status);
    };
    // The id becomes a file name below; 32 hexadecimal digits cannot lead out of the result
    // folder.
    if (!isCloudId(id) || !ticketAdmits(request, TicketKind::Download, id))
        return deny(Status::Forbidden, "下载凭证无效或已过期");
    const std::optional<CloudFile> file = m_store.file(id);
    auto* data = new QFile(QDir(m_resultFolder).filePath(id));
    // file is tested first because the size comparison reads it. A size other than the recorded
    // one, as after an incomplete write, counts as a missing result.
    if (!file || !data->open(QIODevice::ReadOnly) || data->size() != file->size) {
        // The responder has not taken the file over on this path, so it is deleted here.
        delete data;
        return deny(Status::NotFound, "结果文件不存在");
    }
    // Streamed from the file in pieces; the responder owns the file from here on.
    responder.write(data, { { "Content-Type", "application/octet-stream" }, { "Cache-Control", "no-store" } },
                    Status::Ok);
}

// Moves on queued jobs alone, so a late signal cannot bring a cancelled job back to running.
void CloudRoutes::processingStarted(const QString& jobId)
{
    const std::optional<CloudJob> job = m_store.jobById(jobId);
    if (job && job->state == QLatin1String("queued"))
        m_store.setState(jobId, QStringLiteral("running"), 10, text("正在处理"));
}

// Closes a job with the processor's outcome: failed with its error, or completed with its files
// and, for colors-profile, a new profile. Whatever the outcome, the upload of a known job is
// removed, since it is not needed again.
void CloudRoutes::processingFinished(const CloudOutcome& outcome)
{
    const std::optional<CloudJob> job = m_store.jobById(outcome.jobId);
    // Result files that no completed job will name have to be deleted here, or they would stay in
    // the folder for good.
    const auto dropOutputs = [&] {
        for (const CloudOutput& output : outcome.outputs)
            QFile::remove(QDir(m_resultFolder).filePath(output.fileId));
    };
    if (!job || (job->state != QLatin1String("queued") && job->state != QLatin1String("running"))) {
        dropOutputs();  // cancelled meanwhile
        if (job)
            m_uploads.remove(job->id);
        return;
    }
    m_uploads.remove(job->id);
    if (!outcome.error.isEmpty()) {
        // Keeps the progress reached, so the record shows how far the job got.
        m_store.setState(job->id, QStringLiteral("failed"), job->progress, outcome.error);
        return;
    }
    // Each file keeps the id the processor gave it, which is also its name in the result folder;
    // download() finds it by that id.
    QList<CloudFile> files;
    for (const CloudOutput& output : outcome.outputs)
        files.append(CloudFile { output.fileId, job->id, output.name, output.size, output.sha256 });
    bool ok = m_store.finishJob(job->id, outcome.result, files);
    // The profile is added only after the job itself was finished, with the client's label, the
    // input's name as its own and the table that later colors-apply jobs receive.
    if (ok && job->action == QLatin1String("colors-profile")) {
        CloudProfile profile;
        profile.id = newId();
        profile.label = job->params.value(QLatin1String("label")).toString();
        profile.name = job->inputName;
        profile.points = outcome.result.value(QLatin1String("points")).toInt();
        profile.created = m_context.config.preciseTime();
        profile.table = outcome.profileTable;
        ok = m_store.insertProfile(job->userId, profile, job->id);
    }
    // Reached when either store call failed. The files go and the job is set to failed, even if
    // finishJob() had succeeded, so it does not stay completed without its profile.
    if (!ok) {
        dropOutputs();
        m_store.setState(job->id, QStringLiteral("failed"), job->progress, text("服务暂时不可用，请稍后重试"));
    }
}

}  // namespace zoravi::service
