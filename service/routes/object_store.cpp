/*
 * Serves multipart uploads and token-bound downloads of stored objects over HTTP. The handlers
 * validate names, check the grant against the exact bucket and key, and leave files and records to
 * ObjectStorage, whose outcomes they turn into status codes. An upload runs from a grant through
 * initiate, one PUT for each part and a completion that lists the parts' etags; a download needs
 * only the URL issued for it. Storing a part and finishing an upload answer through callbacks, so
 * the responder is moved into shared ownership for them. The store is created once at startup and
 * found again by its object name.
 */
#include "service/routes/object_store.h"

#include "service/base/service_config.h"
#include "service/objects/part_file.h"
#include "service/routes/api_reply.h"
#include "service/routes/object_requests.h"
#include "service/routes/service_context.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cerrno>
#include <sys/stat.h>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;
using Outcome = ObjectStorage::Outcome;
using GrantKind = ObjectStorage::GrantKind;

// Used twice: as the completion route's own body bound and again in complete().
constexpr qsizetype MaxCompletionBody = 2 * 1024 * 1024;

// A response written once the storage is done, unless the client has gone meanwhile.
class LaterReply {
public:
    // Takes the responder over. Handlers hold this object by shared_ptr because std::function
    // requires callbacks that can be copied, while the responder is handed on by move.
    explicit LaterReply(RouteResponder&& responder)
        : m_responder(std::move(responder))
    {
    }
    void write(const RouteResponse& response) { m_responder.write(response); }

private:
    RouteResponder m_responder;
};

// The JSON answers of initiate, putPart and complete come through here, so none of them may be
// cached; download sets the same header itself.
RouteResponse reply(Status status, const QJsonObject& body)
{
    RouteResponse response(body, status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

RouteResponse error(Status status, const char* code)
{
    return reply(status, QJsonObject { { "error", QString::fromLatin1(code) } });
}

// The answer to a storage step that did not end as asked.
RouteResponse refusal(Outcome outcome)
{
    // Without a default label, a compiler can warn when an Outcome is added and not mapped. Done
    // shares the last exit with StoreFault, so callers must deal with success before they ask for
    // a refusal.
    switch (outcome) {
    case Outcome::NoUpload:
        return error(Status::NotFound, "no such upload");
    case Outcome::NoObject:
        return error(Status::NotFound, "no such object");
    case Outcome::TooManyUploads:
        return error(Status::TooManyRequests, "too many open uploads");
    case Outcome::BadList:
        return error(Status::BadRequest, "bad part list");
    case Outcome::TooLarge:
        return error(Status::PayloadTooLarge, "object too large");
    case Outcome::BadDigest:
        return error(Status::BadRequest, "bad digest");
    case Outcome::Disk:
        return error(Status::InternalServerError, "disk");
    case Outcome::Done:
    case Outcome::StoreFault:
        break;
    }
    return error(Status::InternalServerError, "store");
}

bool validBucket(const QString& bucket)
{
    // None of these characters separates path segments or starts a query, so a bucket that passes
    // fits a URL path as it stands.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._~-]{1,63}")));
    return pattern.match(bucket).hasMatch();
}

// The part number of a part's path segment: 1 to the most parts, in its plain decimal form.
std::optional<int> partNumber(const QString& text)
{
    bool numeric = false;
    const int part = text.toInt(&numeric);
    // toInt alone would also take "07" or "+7"; comparing with the plain form leaves each part a
    // single path.
    if (!numeric || part < 1 || part > ObjectStore::MaxParts || text != QString::number(part))
        return std::nullopt;
    return part;
}

}  // namespace

// A part's body as the front hands it over, into the part's file.
class PartBody : public RouteBodySink {
public:
    // The file is shared: the sink writes into it while the body arrives, and putPart later hands
    // the same file to the storage.
    explicit PartBody(std::shared_ptr<PartFile> file)
        : m_file(std::move(file))
    {
    }
    bool write(const char* bytes, qsizetype size) override { return m_file->write(bytes, size); }
    const std::shared_ptr<PartFile>& file() const { return m_file; }

private:
    std::shared_ptr<PartFile> m_file;
};

ObjectStore::ObjectStore(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_storage(new ObjectStorage(store, config, folder, this))
{
}

// The handlers capture this object, so it must live for as long as the server can call them.
void ObjectStore::addRoutes(HttpRouter& server)
{
    server.route("/buckets/<arg>/objects/<arg>/uploads", Method::Post,
                 [this](const QString& bucket, const QString& key, const RouteRequest& request) {
                     return initiate(bucket, key, request);
                 });
    // A part's head is checked before its body is read; the body goes to its file as it arrives.
    RouteBody partBody;
    // The limit is applied again to the announced length in partRefusal and to the bytes received
    // in putPart.
    partBody.maxBytes = MaxPartBytes;
    partBody.atHead = [this](const QStringList& args, const RouteRequest& head) {
        return partRefusal(args.value(0), args.value(1), args.value(2), args.value(3), head);
    };
    partBody.sink = [this](const QStringList& args, const RouteRequest&) -> std::shared_ptr<RouteBodySink> {
        // The head passed partRefusal: the upload and the part number are valid.
        return std::make_shared<PartBody>(m_storage->newPartFile(args.value(2), args.value(3).toInt()));
    };
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>/<arg>", Method::Put,
                 [this](const QString& bucket, const QString& key, const QString& id, const QString& part,
                        const RouteRequest& request, RouteResponder&& responder) {
                     // Wrapped before the first check, because both the early refusal here and the
                     // storage callback answer through it.
                     auto later = std::make_shared<LaterReply>(std::move(responder));
                     if (request.bodyTooLarge())
                         return later->write(error(Status::PayloadTooLarge, "part too large"));
                     // The cast gives null when the request carries no PartBody, and putPart
                     // answers that with a 500.
                     putPart(bucket, key, id, part, request, std::dynamic_pointer_cast<PartBody>(request.bodySink()),
                             [later](const RouteResponse& response) { later->write(response); });
                 },
                 std::move(partBody));
    // With neither a head check nor a sink, complete() reads the body from the request and does
    // its own checks.
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>", Method::Post,
                 [this](const QString& bucket, const QString& key, const QString& id, const RouteRequest& request,
                        RouteResponder&& responder) { complete(bucket, key, id, request, std::move(responder)); },
                 RouteBody { MaxCompletionBody, {}, {} });
    server.route("/objects/<arg>/<arg>", Method::Get,
                 [this](const QString& bucket, const QString& key, const RouteRequest& request,
                        RouteResponder&& responder) { download(bucket, key, request, std::move(responder)); });
}

// Gives what a client needs to upload one transfer. The object is empty when the id is not 32
// lower-case hex digits or no grant could be issued, so callers must test for that.
QJsonObject ObjectStore::issueUploadGrant(qint64 userId, const QString& transferId)
{
    static const QRegularExpression validId(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    if (!validId.match(transferId).hasMatch())
        return {};
    const QString key = QStringLiteral("transfers/") + transferId;
    // The grant is bound to this bucket and key, and uploader() presents both again on every
    // upload request; a token for one transfer does not open another.
    const QByteArray token = m_storage->issueGrant(GrantKind::Upload, userId, Bucket, key);
    if (token.isEmpty())
        return {};
    return QJsonObject {
        { "bucket", Bucket },
        { "key", key },
        { "token", QString::fromLatin1(token) },
        { "upload_host", m_config.effectivePublicUrl() },
    };
}

// Returns an empty URL when no grant could be issued. The bucket is not checked here: one that
// validBucket refuses would yield a URL that download answers with 404.
QUrl ObjectStore::issueDownloadUrl(qint64 userId, const QString& bucket, const QString& key)
{
    const QByteArray token = m_storage->issueGrant(GrantKind::Download, userId, bucket, key);
    if (token.isEmpty())
        return {};
    // The key is encoded because it may contain "/", which would split the path segment. The
    // padding must stay, since decodeObjectKey refuses the form without it: the key "a" goes out
    // as "YQ==".
    QUrl url(m_config.effectivePublicUrl() + QStringLiteral("/objects/") + bucket + QLatin1Char('/')
             + QString::fromLatin1(key.toUtf8().toBase64(QByteArray::Base64UrlEncoding)));
    url.setQuery(QUrlQuery { { QStringLiteral("token"), QString::fromLatin1(token) } });
    return url;
}

std::optional<qint64> ObjectStore::uploader(const QByteArray& header, const QString& bucket, const QString& key)
{
    // The prefix is 8 characters long, hence the 8 here and in mid(8), which leaves at most 4096
    // for the token. The prefix is matched with its case.
    if (!header.startsWith("UpToken ") || header.size() > 8 + 4096)
        return std::nullopt;
    // The id of the user the grant was issued to, or nullopt when it does not cover this upload.
    return m_storage->grantHolder(GrantKind::Upload, header.mid(8), bucket, key);
}

// Opens an upload and answers with the id that the part and completion paths must carry. The user
// comes from the grant, not from anything the client states.
RouteResponse ObjectStore::initiate(const QString& bucket, const QString& encodedKey, const RouteRequest& request)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key)
        return error(Status::BadRequest, "bad object name");
    const std::optional<qint64> user = uploader(request.value("Authorization"), bucket, *key);
    if (!user)
        return error(Status::Unauthorized, "bad token");
    // The body's content is not used, so a small bound is enough.
    if (request.bodyTooLarge() || request.body().size() > 1024)
        return error(Status::PayloadTooLarge, "body too large");
    const ObjectStorage::NewUpload upload = m_storage->startUpload(bucket, *key, *user);
    if (upload.outcome != Outcome::Done)
        return refusal(upload.outcome);
    // JSON numbers are doubles in Qt; whole numbers up to 2^53 keep their exact value.
    return reply(Status::Ok, QJsonObject { { "uploadId", upload.id }, { "expireAt", double(upload.expiresAt) } });
}

// Decides from the head alone whether a part's body is worth receiving; nullopt lets it in. The
// sink relies on the id and the part number having been checked here, so neither check may be
// dropped or moved to putPart alone.
std::optional<RouteResponse> ObjectStore::partRefusal(const QString& bucket, const QString& encodedKey,
                                                      const QString& uploadId, const QString& partText,
                                                      const RouteRequest& head)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId) || !partNumber(partText))
        return error(Status::BadRequest, "bad part name");
    if (!uploader(head.value("Authorization"), bucket, *key))
        return error(Status::Unauthorized, "bad token");
    if (!m_storage->uploadOpen(uploadId, bucket, *key))
        return error(Status::NotFound, "no such upload");
    // A missing or unreadable length converts to 0 and passes; the route's body limit and the size
    // check in putPart cover that case.
    if (head.value("Content-Length").toLongLong() > MaxPartBytes)
        return error(Status::PayloadTooLarge, "part too large");
    return std::nullopt;
}

// Runs once the body is in its file. It answers exactly once: directly for a refusal, otherwise
// from the storage's callback.
void ObjectStore::putPart(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                          const QString& partText, const RouteRequest& request, const std::shared_ptr<PartBody>& body,
                          const std::function<void(const RouteResponse&)>& answer)
{
    // The checks of partRefusal are made again because time passes while a body arrives: the
    // upload may have been completed or the grant may have ended since the head was read.
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    const std::optional<int> part = partNumber(partText);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId) || !part)
        return answer(error(Status::BadRequest, "bad part name"));
    if (!uploader(request.value("Authorization"), bucket, *key))
        return answer(error(Status::Unauthorized, "bad token"));
    if (!m_storage->uploadOpen(uploadId, bucket, *key))
        return answer(error(Status::NotFound, "no such upload"));
    if (!body)
        return answer(error(Status::InternalServerError, "disk"));
    // Counts the bytes that really arrived, whatever Content-Length announced.
    if (body->file()->size() > MaxPartBytes)
        return answer(error(Status::PayloadTooLarge, "part too large"));
    // Copied out now because the digest check runs in a callback that must not refer to the
    // request.
    const QByteArray claimedMd5 = request.value("Content-MD5");
    m_storage->storePart(
        uploadId, *part, body->file(),
        [claimedMd5](const QByteArray& md5) { return contentMd5Accepted(claimedMd5, md5); },
        [answer](Outcome outcome, const QByteArray& md5) {
            if (outcome != Outcome::Done)
                return answer(refusal(outcome));
            // The etag is the part's hex MD5. The client sends it back in its completion list,
            // where listedSize and finishUpload receive it.
            answer(reply(Status::Ok, QJsonObject { { "etag", QString::fromLatin1(md5) },
                                                   { "md5", QString::fromLatin1(md5) } }));
        });
}

// Turns the uploaded parts into an object. The cheap refusals come first and are written at once;
// only the last step, finishUpload, answers later.
void ObjectStore::complete(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                           const RouteRequest& request, RouteResponder&& responder)
{
    // Each call moves the responder away, so it may run only once and every use must be followed
    // by a return.
    const auto answer = [&responder](const RouteResponse& response) { response.write(std::move(responder)); };
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId))
        return answer(error(Status::BadRequest, "bad object name"));
    const std::optional<qint64> user = uploader(request.value("Authorization"), bucket, *key);
    if (!user)
        return answer(error(Status::Unauthorized, "bad token"));
    if (!isJsonContentType(request.value("Content-Type")))
        return answer(error(Status::BadRequest, "bad content type"));

    // A completion repeated after its answer was lost finds the object it made.
    const std::optional<bool> made = m_storage->madeObject(bucket, *key, uploadId);
    // nullopt means that the storage could not tell, which is different from false, "not made
    // yet". Going on after a failed lookup could answer a repeated completion with a misleading
    // 404.
    if (!made)
        return answer(error(Status::InternalServerError, "store"));
    // Asked before the body and the open upload are looked at, so a repeat succeeds even if its
    // upload is no longer open.
    if (*made)
        return answer(reply(Status::Ok, QJsonObject { { "key", *key } }));
    if (request.bodyTooLarge() || request.body().size() > MaxCompletionBody)
        return answer(error(Status::PayloadTooLarge, "body too large"));
    if (!m_storage->uploadOpen(uploadId, bucket, *key))
        return answer(error(Status::NotFound, "no such upload"));
    const std::optional<QList<QString>> list = readCompletionParts(request.body(), MaxParts);
    if (!list)
        return answer(error(Status::BadRequest, "bad part list"));
    // Only a refusal matters here; the size itself is not used.
    const std::variant<qint64, Outcome> checked = m_storage->listedSize(bucket, *key, uploadId, *list);
    if (const auto* refused = std::get_if<Outcome>(&checked))
        return answer(refusal(*refused));

    // From here on the responder belongs to later, and answer must not be called again.
    auto later = std::make_shared<LaterReply>(std::move(responder));
    // The key is copied into the callback because the local one is gone by the time it runs.
    m_storage->finishUpload(bucket, *key, uploadId, *user, *list, [later, key = *key](Outcome outcome, bool partsChanged) {
        if (outcome == Outcome::Done)
            return later->write(reply(Status::Ok, QJsonObject { { "key", key } }));
        // When the parts changed after listedSize had accepted them, the status stays that of the
        // outcome and only the text differs: BadList still gives 400, but with "parts changed".
        later->write(partsChanged ? error(refusal(outcome).statusCode(), "parts changed") : refusal(outcome));
    });
}

// The token travels in the URL, so a plain GET without an Authorization header is enough. A
// malformed name or an absent token gives 404, a token that does not cover the object 403.
void ObjectStore::download(const QString& bucket, const QString& encodedKey, const RouteRequest& request,
                           RouteResponder&& responder)
{
    // The error here is the status as a number, such as {"error": 404}, not a text as in the
    // upload routes. The responder is captured by reference, so this is only for use before the
    // handler returns.
    const auto refuse = [&responder](Status status) {
        responder.write(QJsonDocument(QJsonObject { { "error", int(status) } }), { { "Cache-Control", "no-store" } },
                        status);
    };
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    const QString token = downloadToken(request.url());
    if (!validBucket(bucket) || !key || token.isEmpty())
        return refuse(Status::NotFound);
    if (!m_storage->grantHolder(GrantKind::Download, token.toUtf8(), bucket, *key))
        return refuse(Status::Forbidden);
    const std::variant<ObjectStorage::StoredObject, Outcome> found = m_storage->object(bucket, *key);
    // Only a missing object is a 404; a storage failure must not look to the client as if the
    // object were gone.
    if (const auto* missing = std::get_if<Outcome>(&found))
        return refuse(*missing == Outcome::NoObject ? Status::NotFound : Status::InternalServerError);
    const ObjectStorage::StoredObject& object = std::get<ObjectStorage::StoredObject>(found);

    const ObjectRange range = readObjectRange(request.value("Range"), object.size);
    if (range.kind == ObjectRange::Kind::Unsatisfiable) {
        responder.write(QByteArray(),
                        { { "Content-Range", "bytes */" + QByteArray::number(object.size) },
                          { "Cache-Control", "no-store" } },
                        Status::RequestRangeNotSatisfiable);
        return;
    }
    const bool ranged = range.kind == ObjectRange::Kind::Part;
    const qint64 first = range.first;
    const qint64 last = range.last;
    // Both ends are inclusive, hence the + 1: 200 to 299 is 100 bytes. A whole object runs from 0
    // to size - 1, so an empty one has last = -1 and a length of 0.
    std::unique_ptr<QIODevice> reader = m_storage->read(object, first, last + 1 - first);
    // Opened before any header is written, so a failure can still be answered with a 500.
    if (!reader)
        return refuse(Status::InternalServerError);
    QList<std::pair<QByteArray, QByteArray>> headers {
        { "Content-Type", "application/octet-stream" }, { "Accept-Ranges", "bytes" }, { "Cache-Control", "no-store" }
    };
    // Content-Range goes together with status 206 only; for bytes 200 to 299 of 1000 it reads
    // "bytes 200-299/1000".
    if (ranged)
        headers.append({ "Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                              + QByteArray::number(object.size) });
    // Read only as the client takes the bytes.
    responder.write(reader.release(), headers, ranged ? Status::PartialContent : Status::Ok);
}

// Prepares the folder, creates the store and registers its routes. On false, error holds the
// reason and no route has been added.
bool startObjectStore(const ServiceContext& context, QString& error)
{
    const QString folder = QDir(context.config.dataDir).filePath(QStringLiteral("objects"));
    // A folder left by an earlier run is fine. mkdir creates only the last level, so the data
    // directory must exist already; mode 0700 keeps other users out.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create the object folder %1").arg(folder);
        return false;
    }
    // Owned by its parent, context.context, which is also the object that objectStore() must be
    // given to find it.
    auto* store = new ObjectStore(context.store, context.config, folder, context.context);
    store->setObjectName(QStringLiteral("objectStore"));
    // Called before the routes exist, so no request can have started an upload by then.
    store->sweep();
    store->addRoutes(context.server);
    return true;
}

// Null when there is no context or startObjectStore has not succeeded on it, so callers must
// check. The name must match the one set there, and only direct children are searched.
ObjectStore* objectStore(QObject* serviceContext)
{
    return serviceContext
        ? serviceContext->findChild<ObjectStore*>(QStringLiteral("objectStore"), Qt::FindDirectChildrenOnly)
        : nullptr;
}

}  // namespace zoravi::service
