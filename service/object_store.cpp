/*
 * Takes multipart uploads and serves ranged downloads of objects over HTTP, with rows in the SQL
 * store and the bytes as numbered part files in one folder per upload. A grant comes first, and
 * its token then opens the routes: initiate makes the folder and the upload row, putPart adds
 * files and part rows, and complete turns the upload into the object without copying bytes. The
 * object row keeps the upload's id, which is how download finds the files again. The timer's sweep
 * and removeObject delete rows first and folders after. startObjectStore has to run before
 * objectStore can find the instance.
 */
#include "service/object_store.h"

#include "service/credentials.h"
#include "service/http_service.h"
#include "service/object_reader.h"
#include "service/object_requests.h"
#include "service/service_config.h"
#include "service/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHttpServer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

#include <cerrno>
#include <sys/stat.h>

namespace zoravi::service {
namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;

// 2097152 bytes. complete compares the body with this before it parses the part list, so an
// oversized body costs no parsing.
constexpr qsizetype MaxCompletionBody = 2 * 1024 * 1024;
// Counted per bucket and key, not per user: a ninth unexpired upload of the same object gets 429.
constexpr int MaxOpenUploads = 8;
// 600000 ms, ten minutes. Expired rows can stay in the store that long, which is why the grant and
// upload lookups compare expires_at themselves.
constexpr int SweepMs = 10 * 60 * 1000;

// The upload routes send all their answers through here, so none of them can miss the no-store
// header. download writes to a responder instead and sets the header itself.
QHttpServerResponse reply(Status status, const QJsonObject& body)
{
    QHttpServerResponse response(body, status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

// The code goes out as it stands, for example {"error":"bad token"}, so clients may depend on the
// exact words.
QHttpServerResponse error(Status status, const char* code)
{
    return reply(status, QJsonObject { { "error", QString::fromLatin1(code) } });
}

// 1 to 63 characters that a URL path carries without escaping, since issueDownloadUrl puts the
// bucket into the path as it is. A slash would split the route, and an empty name fails.
bool validBucket(const QString& bucket)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._~-]{1,63}$"));
    return pattern.match(bucket).hasMatch();
}

}  // namespace

// The timer is a child of the store and goes with it. Its first timeout comes a full interval
// after the start, so whoever needs an earlier sweep has to call it.
ObjectStore::ObjectStore(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_config(config)
    , m_folder(folder)
{
    m_sweep = new QTimer(this);
    m_sweep->setInterval(SweepMs);
    connect(m_sweep, &QTimer::timeout, this, &ObjectStore::sweep);
    m_sweep->start();
}

// The handlers capture this, so the store has to live as long as the server still routes to it. An
// <arg> matches a single path segment, which is why object keys, which may hold slashes, travel
// encoded.
void ObjectStore::addRoutes(QHttpServer& server)
{
    server.route("/buckets/<arg>/objects/<arg>/uploads", Method::Post,
                 [this](const QString& bucket, const QString& key, const QHttpServerRequest& request) {
                     return initiate(bucket, key, request);
                 });
    // The part number stays text here so that putPart can check its exact spelling.
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>/<arg>", Method::Put,
                 [this](const QString& bucket, const QString& key, const QString& id, const QString& part,
                        const QHttpServerRequest& request) { return putPart(bucket, key, id, part, request); });
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>", Method::Post,
                 [this](const QString& bucket, const QString& key, const QString& id, const QHttpServerRequest& request) {
                     return complete(bucket, key, id, request);
                 });
    // This handler takes the responder instead of returning a response, because the body is
    // streamed from a device.
    server.route("/objects/<arg>/<arg>", Method::Get,
                 [this](const QString& bucket, const QString& key, const QHttpServerRequest& request,
                        QHttpServerResponder&& responder) { download(bucket, key, request, std::move(responder)); });
}

// The key is derived from the transfer id, so the token can write to that one object and no other.
// The store gets only the token's hash; the token itself exists just in the answer. A malformed
// id, a missing token or a failed insert all give an empty object.
QJsonObject ObjectStore::issueUploadGrant(qint64 userId, const QString& transferId)
{
    // Exactly 32 lowercase hex digits, so the id cannot add a further slash to the key.
    static const QRegularExpression validId(QStringLiteral("^[0-9a-f]{32}$"));
    const QByteArray token = newToken();
    if (!validId.match(transferId).hasMatch() || token.isEmpty())
        return {};
    const QString key = QStringLiteral("transfers/") + transferId;
    if (!m_store.exec("INSERT INTO store_grants (token_hash, kind, user_id, bucket, object_key, expires_at) "
                      "VALUES (?, 'upload', ?, ?, ?, ?)",
                      { tokenHash(token), userId, Bucket, key, m_config.currentTime() + m_config.storeGrantSeconds }))
        return {};
    return QJsonObject {
        { "bucket", Bucket },
        { "key", key },
        { "token", QString::fromLatin1(token) },
        { "upload_host", m_config.effectivePublicUrl() },
    };
}

// Gives an empty URL when the object is absent or expired, when no token could be made or when the
// grant cannot be stored. The grant's lifetime is counted from now and is independent of the
// object's, so download checks both expiry times.
QUrl ObjectStore::issueDownloadUrl(qint64 userId, const QString& bucket, const QString& key)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND expires_at > ?",
                                      { bucket, key, m_config.currentTime() });
    const QByteArray token = newToken();
    if (!m_store.exec(query) || !query.next() || token.isEmpty())
        return {};
    if (!m_store.exec("INSERT INTO store_grants (token_hash, kind, user_id, bucket, object_key, expires_at) "
                      "VALUES (?, 'download', ?, ?, ?, ?)",
                      { tokenHash(token), userId, bucket, key, m_config.currentTime() + m_config.storeGrantSeconds }))
        return {};
    // Keys such as those under transfers/ contain a slash, so the key is sent as base64url to stay
    // within one path segment: a/b becomes YS9i. decodeObjectKey is applied to it in download.
    QUrl url(m_config.effectivePublicUrl() + QStringLiteral("/objects/") + bucket + QLatin1Char('/')
             + QString::fromLatin1(key.toUtf8().toBase64(QByteArray::Base64UrlEncoding)));
    url.setQuery(QUrlQuery { { QStringLiteral("token"), QString::fromLatin1(token) } });
    return url;
}

// Returns the user the grant was issued to. A missing header, an unknown or expired token, a token
// for another object and a failed query all come back as nullopt, and the callers answer 401 to
// each. The grant is not used up: the same token serves the start, the parts and the completion
// until it expires.
std::optional<qint64> ObjectStore::uploader(const QHttpServerRequest& request, const QString& bucket, const QString& key)
{
    const QByteArray header = request.value("Authorization");
    // The prefix is 8 characters long, which leaves at most 4096 for the token; longer headers are
    // refused before anything is hashed.
    if (!header.startsWith("UpToken ") || header.size() > 8 + 4096)
        return std::nullopt;
    QSqlQuery query = m_store.prepare("SELECT user_id FROM store_grants WHERE token_hash = ? AND kind = 'upload' "
                                      "AND bucket = ? AND object_key = ? AND expires_at > ?",
                                      { tokenHash(header.mid(8)), bucket, key, m_config.currentTime() });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return query.value(0).toLongLong();
}

// Joins the id as it is. An id that comes from a request has to pass isValidUploadId before it
// gets here, or it could name a path outside the folder.
QString ObjectStore::uploadFolder(const QString& uploadId) const
{
    return m_folder + QLatin1Char('/') + uploadId;
}

// The name is checked before the token because the token lookup needs the decoded key. On success
// the client gets the id that the part and completion routes take.
QHttpServerResponse ObjectStore::initiate(const QString& bucket, const QString& encodedKey,
                                          const QHttpServerRequest& request)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key)
        return error(Status::BadRequest, "bad object name");
    const std::optional<qint64> user = uploader(request, bucket, *key);
    if (!user)
        return error(Status::Unauthorized, "bad token");
    // The content of the body is ignored; only its size is limited.
    if (request.body().size() > 1024)
        return error(Status::PayloadTooLarge, "body too large");
    // Uploads past their expiry do not count, even if the sweep has yet to remove them.
    QSqlQuery open = m_store.prepare("SELECT COUNT(*) FROM store_uploads WHERE bucket = ? AND object_key = ? AND expires_at > ?",
                                     { bucket, *key, m_config.currentTime() });
    if (!m_store.exec(open) || !open.next())
        return error(Status::InternalServerError, "store");
    if (open.value(0).toInt() >= MaxOpenUploads)
        return error(Status::TooManyRequests, "too many open uploads");
    const QString id = QString::fromLatin1(newToken());
    const qint64 expires = m_config.currentTime() + m_config.storeUploadSeconds;
    // The order matters: the folder is made before the row, so an upload that can be found has a
    // place for its parts. mkdir also fails when the folder exists, so a new upload cannot take
    // over another one's files.
    if (id.isEmpty() || (::mkdir(QFile::encodeName(uploadFolder(id)).constData(), 0700) != 0)
        || !m_store.exec("INSERT INTO store_uploads (upload_id, bucket, object_key, user_id, expires_at) VALUES (?, ?, ?, ?, ?)",
                         { id, bucket, *key, *user, expires }))
        return error(Status::InternalServerError, "store");
    // JSON numbers go out as doubles, which hold whole numbers exactly up to 2 to the 53rd, far
    // above a time in seconds.
    return reply(Status::Ok, QJsonObject { { "uploadId", id }, { "expireAt", double(expires) } });
}

// Sending a part number again replaces the earlier version. The cheap checks come first, then the
// digest and the total size, and the disk is touched only when all of them have passed. The
// returned etag is the hex MD5 that complete later compares with the client's list.
QHttpServerResponse ObjectStore::putPart(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                                         const QString& partText, const QHttpServerRequest& request)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    bool numeric = false;
    const int part = partText.toInt(&numeric);
    // Comparing with the number written back refuses other spellings of it: 07 parses to 7 but is
    // not the text 7. So a part has a single URL.
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId) || !numeric || part < 1 || part > MaxParts
        || partText != QString::number(part))
        return error(Status::BadRequest, "bad part name");
    if (!uploader(request, bucket, *key))
        return error(Status::Unauthorized, "bad token");
    // complete deletes this row, so once the object is made a late part gets 404 and cannot change
    // the object's bytes.
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? AND object_key = ? "
                                       "AND expires_at > ?",
                                       { uploadId, bucket, *key, m_config.currentTime() });
    if (!m_store.exec(upload) || !upload.next())
        return error(Status::NotFound, "no such upload");
    const QByteArray body = request.body();
    if (body.size() > MaxPartBytes)
        return error(Status::PayloadTooLarge, "part too large");
    // Computed whether or not the client sent a digest, because it also becomes the part's etag.
    const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    if (!contentMd5Accepted(request.value("Content-MD5"), md5))
        return error(Status::BadRequest, "bad digest");
    // This part number is left out of the sum so that a resend is not counted twice. With a limit
    // of 10 MB and parts 1 and 2 of 5 MB each, resending part 2 gives 5 + 5 and passes. COALESCE
    // turns the NULL sum of a first part into 0.
    QSqlQuery others = m_store.prepare("SELECT COALESCE(SUM(size), 0) FROM store_parts WHERE upload_id = ? AND part_number <> ?",
                                       { uploadId, part });
    if (!m_store.exec(others) || !others.next())
        return error(Status::InternalServerError, "store");
    if (others.value(0).toLongLong() + body.size() > m_config.storeMaxObjectBytes)
        return error(Status::PayloadTooLarge, "object too large");

    // QSaveFile writes to a temporary file and puts it under the final name in commit, so a write
    // that fails half way leaves an earlier version of the part as it was.
    QSaveFile file(uploadFolder(uploadId) + QStringLiteral("/%1.part").arg(part));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(body) != body.size() || !file.commit())
        return error(Status::InternalServerError, "disk");
    if (!m_store.transaction())
        return error(Status::InternalServerError, "store");
    // Delete and insert together replace the row of a resent part. The transaction brings the old
    // row back if the insert fails.
    if (!m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number = ?", { uploadId, part })
        || !m_store.exec("INSERT INTO store_parts (upload_id, part_number, size, md5) VALUES (?, ?, ?, ?)",
                         { uploadId, part, qint64(body.size()), QString::fromLatin1(md5) })
        || !m_store.commit()) {
        m_store.rollback();
        return error(Status::InternalServerError, "store");
    }
    return reply(Status::Ok, QJsonObject { { "etag", QString::fromLatin1(md5) }, { "md5", QString::fromLatin1(md5) } });
}

// The part files stay where they are; the change from upload to object is made in the rows alone.
// An earlier object under the same key is replaced, and its files go after the commit.
QHttpServerResponse ObjectStore::complete(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                                          const QHttpServerRequest& request)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId))
        return error(Status::BadRequest, "bad object name");
    const std::optional<qint64> user = uploader(request, bucket, *key);
    if (!user)
        return error(Status::Unauthorized, "bad token");
    // Built early because a first and a repeated completion give the same answer.
    const QJsonObject done { { "key", *key } };

    // A completion repeated after its answer was lost finds the object it made.
    QSqlQuery finished = m_store.prepare("SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND upload_id = ?",
                                         { bucket, *key, uploadId });
    if (!m_store.exec(finished))
        return error(Status::InternalServerError, "store");
    if (finished.next())
        return reply(Status::Ok, done);

    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? AND object_key = ? "
                                       "AND expires_at > ?",
                                       { uploadId, bucket, *key, m_config.currentTime() });
    if (!m_store.exec(upload) || !upload.next())
        return error(Status::NotFound, "no such upload");
    if (request.body().size() > MaxCompletionBody)
        return error(Status::PayloadTooLarge, "body too large");
    const std::optional<QList<QString>> list = readCompletionParts(request.body(), MaxParts);
    if (!list)
        return error(Status::BadRequest, "bad part list");

    // Both maps are keyed by part number. They hold all stored parts, including those the client
    // does not list, because the cleanup at the end needs these too.
    QHash<int, QString> stored;
    qint64 size = 0;
    QSqlQuery parts = m_store.prepare("SELECT part_number, md5, size FROM store_parts WHERE upload_id = ?", { uploadId });
    if (!m_store.exec(parts))
        return error(Status::InternalServerError, "store");
    QHash<int, qint64> sizes;
    while (parts.next()) {
        stored.insert(parts.value(0).toInt(), parts.value(1).toString());
        sizes.insert(parts.value(0).toInt(), parts.value(2).toLongLong());
    }
    // The object is parts 1 to n in order, each the one stored under the etag the client names.
    for (qsizetype i = 0; i < list->size(); ++i) {
        if (stored.value(int(i + 1)) != list->at(i))
            return error(Status::BadRequest, "bad part list");
        size += sizes.value(int(i + 1));
    }
    // Only the listed parts are summed; stored parts beyond the list do not count towards the
    // object.
    if (size > m_config.storeMaxObjectBytes)
        return error(Status::PayloadTooLarge, "object too large");

    // Read before the row is replaced, since that row is what links the old object to its folder.
    QSqlQuery previous = m_store.prepare("SELECT upload_id FROM store_objects WHERE bucket = ? AND object_key = ?",
                                         { bucket, *key });
    if (!m_store.exec(previous))
        return error(Status::InternalServerError, "store");
    const QString replaced = previous.next() ? previous.value(0).toString() : QString();
    if (!m_store.transaction())
        return error(Status::InternalServerError, "store");
    // One transaction, so the key has either the old object or the new one. The rows of parts
    // above the list have to go because download joins all part rows of the upload: with five
    // parts stored and three listed, parts 4 and 5 would end up in the object.
    if (!m_store.exec("DELETE FROM store_objects WHERE bucket = ? AND object_key = ?", { bucket, *key })
        || !m_store.exec("INSERT INTO store_objects (bucket, object_key, upload_id, user_id, size, expires_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         { bucket, *key, uploadId, *user, size, m_config.currentTime() + m_config.storeObjectSeconds })
        || !m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number > ?", { uploadId, int(list->size()) })
        || !m_store.exec("DELETE FROM store_uploads WHERE upload_id = ?", { uploadId }) || !m_store.commit()) {
        m_store.rollback();
        return error(Status::InternalServerError, "store");
    }
    // Files are deleted only after the commit, because a rollback leaves the upload open and its
    // parts still in use.
    for (int extra : stored.keys()) {
        if (extra > list->size())
            QFile::remove(uploadFolder(uploadId) + QStringLiteral("/%1.part").arg(extra));
    }
    // The comparison keeps the new object's own folder from being deleted.
    if (!replaced.isEmpty() && replaced != uploadId)
        removeUpload(replaced);
    return reply(Status::Ok, done);
}

// Every path writes to the responder once and then returns. Bad names and a missing token get 404,
// a token without a matching grant 403, an absent or expired object 404 and a range outside the
// object 416.
void ObjectStore::download(const QString& bucket, const QString& encodedKey, const QHttpServerRequest& request,
                           QHttpServerResponder&& responder)
{
    // The error is the status number here, for example {"error":403}, not a word as in the upload
    // routes.
    const auto refuse = [&responder](Status status) {
        responder.write(QJsonDocument(QJsonObject { { "error", int(status) } }),
                        { { "Cache-Control", "no-store" } }, status);
    };
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    const QString token = downloadToken(request.url());
    if (!validBucket(bucket) || !key || token.isEmpty())
        return refuse(Status::NotFound);
    QSqlQuery grant = m_store.prepare("SELECT 1 FROM store_grants WHERE token_hash = ? AND kind = 'download' "
                                      "AND bucket = ? AND object_key = ? AND expires_at > ?",
                                      { tokenHash(token.toUtf8()), bucket, *key, m_config.currentTime() });
    QSqlQuery object = m_store.prepare("SELECT upload_id, size FROM store_objects WHERE bucket = ? AND object_key = ? "
                                       "AND expires_at > ?",
                                       { bucket, *key, m_config.currentTime() });
    // Looked at before the object, so a request without a grant gets 403 whether or not the object
    // exists.
    if (!m_store.exec(grant) || !grant.next())
        return refuse(Status::Forbidden);
    if (!m_store.exec(object) || !object.next())
        return refuse(Status::NotFound);
    const QString uploadId = object.value(0).toString();
    const qint64 size = object.value(1).toLongLong();
    QList<ObjectPiece> pieces;
    // ObjectReader joins the pieces in the order of the list, so ORDER BY is what puts the bytes
    // in the right sequence.
    QSqlQuery parts = m_store.prepare("SELECT part_number, size FROM store_parts WHERE upload_id = ? ORDER BY part_number",
                                      { uploadId });
    if (!m_store.exec(parts))
        return refuse(Status::InternalServerError);
    while (parts.next())
        pieces.append({ uploadFolder(uploadId) + QStringLiteral("/%1.part").arg(parts.value(0).toInt()),
                        parts.value(1).toLongLong() });

    const ObjectRange range = readObjectRange(request.value("Range"), size);
    if (range.kind == ObjectRange::Kind::Unsatisfiable) {
        responder.write(QByteArray(),
                        { { "Content-Range", "bytes */" + QByteArray::number(size) }, { "Cache-Control", "no-store" } },
                        Status::RequestRangeNotSatisfiable);
        return;
    }
    const bool ranged = range.kind == ObjectRange::Kind::Part;
    const qint64 first = range.first;
    const qint64 last = range.last;
    // last is inclusive, hence the added 1: first 100 and last 199 make 100 bytes.
    auto* reader = new ObjectReader(pieces, first, last + 1 - first);
    // The responder takes ownership of the device once write is called. Until then it belongs to
    // this method, so a failed open has to delete it.
    if (!reader->open(QIODevice::ReadOnly)) {
        delete reader;
        return refuse(Status::InternalServerError);
    }
    const QByteArray type = "application/octet-stream";
    if (!ranged) {
        responder.write(reader, { { "Content-Type", type }, { "Accept-Ranges", "bytes" }, { "Cache-Control", "no-store" } },
                        Status::Ok);
        return;
    }
    // Both ends are inclusive and the total is the whole object's size, for example bytes
    // 100-199/500.
    const QByteArray contentRange = "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
        + QByteArray::number(size);
    responder.write(reader,
                    { { "Content-Type", type }, { "Accept-Ranges", "bytes" }, { "Cache-Control", "no-store" },
                      { "Content-Range", contentRange } },
                    Status::PartialContent);
}

// Deletes the part rows and the folder; the upload and object rows are the callers' task. The id
// check matters because the removal is recursive: an empty id would make the path that of the
// whole object folder.
void ObjectStore::removeUpload(const QString& uploadId)
{
    if (!isValidUploadId(uploadId))
        return;
    m_store.exec("DELETE FROM store_parts WHERE upload_id = ?", { uploadId });
    QDir(uploadFolder(uploadId)).removeRecursively();
}

// The ids are collected before the rows go, because afterwards nothing would tell which folders to
// delete. One value of now serves all statements, so a row cannot expire between the select and
// the delete and lose its folder's id. A row with expires_at 1000 is dead at time 1000 here and in
// the lookups, which ask for a greater value.
void ObjectStore::sweep()
{
    const qint64 now = m_config.currentTime();
    m_store.exec("DELETE FROM store_grants WHERE expires_at <= ?", { now });
    QStringList gone;
    for (const char* sql : { "SELECT upload_id FROM store_uploads WHERE expires_at <= ?",
                             "SELECT upload_id FROM store_objects WHERE expires_at <= ?" }) {
        QSqlQuery query = m_store.prepare(QString::fromLatin1(sql), { now });
        if (m_store.exec(query)) {
            while (query.next())
                gone.append(query.value(0).toString());
        }
    }
    m_store.exec("DELETE FROM store_uploads WHERE expires_at <= ?", { now });
    m_store.exec("DELETE FROM store_objects WHERE expires_at <= ?", { now });
    for (const QString& id : std::as_const(gone))
        removeUpload(id);
}

// Removes the object, its uploads and both kinds of grant, whether expired or not. As in sweep,
// the ids are read before the rows that hold them are deleted.
void ObjectStore::removeObject(const QString& bucket, const QString& key)
{
    QStringList gone;
    for (const char* sql : { "SELECT upload_id FROM store_uploads WHERE bucket = ? AND object_key = ?",
                             "SELECT upload_id FROM store_objects WHERE bucket = ? AND object_key = ?" }) {
        QSqlQuery query = m_store.prepare(QString::fromLatin1(sql), { bucket, key });
        if (m_store.exec(query)) {
            while (query.next())
                gone.append(query.value(0).toString());
        }
    }
    // Grants first: an upload still running cannot start the object again.
    m_store.exec("DELETE FROM store_grants WHERE bucket = ? AND object_key = ?", { bucket, key });
    m_store.exec("DELETE FROM store_uploads WHERE bucket = ? AND object_key = ?", { bucket, key });
    m_store.exec("DELETE FROM store_objects WHERE bucket = ? AND object_key = ?", { bucket, key });
    for (const QString& id : std::as_const(gone))
        removeUpload(id);
}

// Fills error and returns false only when the folder cannot be made. mkdir creates one level, so
// the data folder has to exist already; an object folder from an earlier run is accepted through
// EEXIST.
bool startObjectStore(const ServiceContext& context, QString& error)
{
    const QString folder = QDir(context.config.dataDir).filePath(QStringLiteral("objects"));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create the object folder %1").arg(folder);
        return false;
    }
    // Owned by the service context as its parent, which is also where objectStore looks for it.
    auto* store = new ObjectStore(context.store, context.config, folder, context.context);
    store->setObjectName(QStringLiteral("objectStore"));
    // Clears what expired while the service was down, before the routes exist and well before the
    // first timeout.
    store->sweep();
    store->addRoutes(context.server);
    return true;
}

// Gives null for a null context and also before startObjectStore has run. The name and the direct
// parent have to match those set there.
ObjectStore* objectStore(QObject* serviceContext)
{
    return serviceContext
        ? serviceContext->findChild<ObjectStore*>(QStringLiteral("objectStore"), Qt::FindDirectChildrenOnly)
        : nullptr;
}

}  // namespace zoravi::service
