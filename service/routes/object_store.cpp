#include "service/routes/object_store.h"

#include "service/routes/api_reply.h"
#include "service/base/credentials.h"
#include "service/routes/service_context.h"
#include "service/routes/object_reader.h"
#include "service/routes/object_requests.h"
#include "service/base/service_config.h"
#include "service/store/store.h"

#include <QDir>
#include "service/http/http_router.h"
#include <QRandomGenerator>
#include <QtConcurrent>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QWaitCondition>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <variant>
#include <vector>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

constexpr qsizetype MaxCompletionBody = 2 * 1024 * 1024;
constexpr int MaxOpenUploads = 8;
constexpr int SweepMs = 10 * 60 * 1000;
// As many as a client sends parts at once.
constexpr int Workers = 8;

}  // namespace

// What a worker made of one part: its digest, and the file it wrote under a name of its own (empty on failure).
struct WrittenPart {
    QByteArray md5;
    bool digestAccepted = false;
    QString file;
};

// A part's body on its way to the disk: written as it arrives into a file of its own beside the part's name, its
// digest taken on the way. The service's thread only gathers the pieces the library hands over into blocks; a writer
// takes the digest of the blocks and writes them, in order, while the next ones arrive (a few blocks ahead at most:
// beyond that the service's thread waits for the disk, as it would writing itself). Dropped before it was finished
// (the client left, the body went past its cap), it removes its file once its writer is done.
class PartFile : public RouteBodySink, public std::enable_shared_from_this<PartFile> {
public:
    PartFile(const QString& path, QThreadPool* writers)
        : m_path(path)
        , m_writers(writers)
        , m_digest(EVP_MD_CTX_new())
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        m_failed = m_fd < 0 || !m_digest || EVP_DigestInit_ex(m_digest, EVP_md5(), nullptr) != 1;
        m_block.reserve(BlockBytes);
    }
    ~PartFile() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(QFile::encodeName(m_path).constData());
        }
        EVP_MD_CTX_free(m_digest);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool write(const char* bytes, qsizetype size) override
    {
        if (failed())
            return false;
        m_block.append(bytes, size);
        m_size += size;
        if (m_block.size() >= BlockBytes)
            handOver();
        return !failed();
    }
    qint64 size() const { return m_size; }

    // On a worker, once the body is whole: the digest, and the file handed over (it stays from here on). The kernel
    // starts writing it to the disk at once but nobody waits for that here: an object is flushed as a whole when its
    // upload completes, before the completion is answered.
    WrittenPart finish(const QByteArray& claimedMd5)
    {
        WrittenPart written;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_block.isEmpty())
                m_queue.push_back(std::exchange(m_block, {}));
            // What a writer has not taken yet is written here.
            while (m_writing)
                m_changed.wait(&m_mutex);
            m_writing = true;
        }
        drain();
        // Bytes that could not be written are a fault of the disk, not of the client's digest.
        written.digestAccepted = failed();
        if (written.digestAccepted)
            return written;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_digest, digest, &length) != 1)
            return written;
        written.md5 = QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex();
        written.digestAccepted = contentMd5Accepted(claimedMd5, written.md5);
        if (!written.digestAccepted)
            return written;
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::close(m_fd) != 0) {
            m_fd = -1;
            ::unlink(QFile::encodeName(m_path).constData());
            return written;
        }
        m_fd = -1;
        written.file = m_path;
        return written;
    }

private:
    static constexpr qsizetype BlockBytes = 256 * 1024;
    // Blocks waiting for the writer, per part.
    static constexpr size_t QueuedBlocks = 3;

    bool failed() const { return m_failed.load(std::memory_order_relaxed); }

    // On the service's thread: the full block goes to the writer, which is started when none is at work. The next
    // block reuses one the writer is done with, so that its memory is not mapped afresh.
    void handOver()
    {
        QMutexLocker lock(&m_mutex);
        while (m_queue.size() >= QueuedBlocks)
            m_changed.wait(&m_mutex);
        m_queue.push_back(std::exchange(m_block, {}));
        if (!m_spare.empty()) {
            m_block = std::move(m_spare.back());
            m_spare.pop_back();
            m_block.resize(0);
        } else {
            m_block.reserve(BlockBytes);
        }
        if (m_writing)
            return;
        m_writing = true;
        lock.unlock();
        if (m_writers)
            m_writers->start([self = shared_from_this()] { self->drain(); });
        else
            drain();
    }

    // Digests and writes the queued blocks in order until none is left; the caller has set m_writing.
    void drain()
    {
        QMutexLocker lock(&m_mutex);
        while (!m_queue.empty()) {
            QByteArray block = std::move(m_queue.front());
            lock.unlock();
            writeBlock(block);
            lock.relock();
            m_queue.pop_front();
            if (m_spare.size() < QueuedBlocks)
                m_spare.push_back(std::move(block));
            m_changed.wakeAll();
        }
        m_writing = false;
        m_changed.wakeAll();
    }

    void writeBlock(const QByteArray& block)
    {
        if (failed())
            return;
        if (EVP_DigestUpdate(m_digest, block.constData(), std::size_t(block.size())) != 1)
            return fail();
        for (qsizetype done = 0; done < block.size();) {
            const ssize_t n = ::write(m_fd, block.constData() + done, std::size_t(block.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail();
            done += n;
        }
    }

    void fail() { m_failed.store(true, std::memory_order_relaxed); }

    QString m_path;
    QPointer<QThreadPool> m_writers;
    // The digest and the file belong to whoever writes (m_writing), one at a time.
    EVP_MD_CTX* m_digest = nullptr;
    int m_fd = -1;
    // Filled on the service's thread.
    QByteArray m_block;
    qint64 m_size = 0;
    QMutex m_mutex;
    QWaitCondition m_changed;
    std::deque<QByteArray> m_queue;
    std::vector<QByteArray> m_spare;
    bool m_writing = false;
    std::atomic<bool> m_failed = false;
};

namespace {

// Every part file of an upload (and the folder's entries) on the disk; false when one cannot be flushed.
bool flushParts(const QStringList& files, const QString& folder)
{
    for (const QString& path : files) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return false;
    }
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    return ok;
}

// A response written once a worker is done, unless the client has gone meanwhile.
class LaterReply {
public:
    explicit LaterReply(RouteResponder&& responder)
        : m_responder(std::move(responder))
    {
    }
    void write(const RouteResponse& response) { m_responder.write(response); }

private:
    RouteResponder m_responder;
};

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

bool validBucket(const QString& bucket)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._~-]{1,63}")));
    return pattern.match(bucket).hasMatch();
}

}  // namespace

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
    m_workers.setMaxThreadCount(Workers);
    m_writers.setMaxThreadCount(Workers);
}

ObjectStore::~ObjectStore()
{
    m_workers.waitForDone();
    m_writers.waitForDone();
}

void ObjectStore::addRoutes(HttpRouter& server)
{
    server.route("/buckets/<arg>/objects/<arg>/uploads", Method::Post,
                 [this](const QString& bucket, const QString& key, const RouteRequest& request) {
                     return initiate(bucket, key, request);
                 });
    // A part's head is checked before its body is read; the body goes to its file as it arrives.
    RouteBody partBody;
    partBody.maxBytes = MaxPartBytes;
    partBody.atHead = [this](const QStringList& args, const RouteRequest& head) {
        return partRefusal(args.value(0), args.value(1), args.value(2), args.value(3), head);
    };
    partBody.sink = [this](const QStringList& args, const RouteRequest&) -> std::shared_ptr<RouteBodySink> {
        // The head passed partRefusal: the upload and the part number are valid.
        const int part = args.value(3).toInt();
        return std::make_shared<PartFile>(
            uploadFolder(args.value(2))
                + QStringLiteral("/%1.part.%2").arg(part).arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')),
            &m_writers);
    };
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>/<arg>", Method::Put,
                 [this](const QString& bucket, const QString& key, const QString& id, const QString& part,
                        const RouteRequest& request, RouteResponder&& responder) {
                     auto later = std::make_shared<LaterReply>(std::move(responder));
                     if (request.bodyTooLarge())
                         return later->write(error(Status::PayloadTooLarge, "part too large"));
                     putPart(bucket, key, id, part, request.value("Authorization"), request.value("Content-MD5"),
                             std::dynamic_pointer_cast<PartFile>(request.bodySink()),
                             [later](const RouteResponse& response) { later->write(response); });
                 },
                 std::move(partBody));
    server.route("/buckets/<arg>/objects/<arg>/uploads/<arg>", Method::Post,
                 [this](const QString& bucket, const QString& key, const QString& id, const RouteRequest& request,
                        RouteResponder&& responder) { complete(bucket, key, id, request, std::move(responder)); },
                 RouteBody { MaxCompletionBody, {}, {} });
    server.route("/objects/<arg>/<arg>", Method::Get,
                 [this](const QString& bucket, const QString& key, const RouteRequest& request,
                        RouteResponder&& responder) { download(bucket, key, request, std::move(responder)); });
}

QJsonObject ObjectStore::issueUploadGrant(qint64 userId, const QString& transferId)
{
    static const QRegularExpression validId(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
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
    QUrl url(m_config.effectivePublicUrl() + QStringLiteral("/objects/") + bucket + QLatin1Char('/')
             + QString::fromLatin1(key.toUtf8().toBase64(QByteArray::Base64UrlEncoding)));
    url.setQuery(QUrlQuery { { QStringLiteral("token"), QString::fromLatin1(token) } });
    return url;
}

std::optional<qint64> ObjectStore::uploader(const QByteArray& header, const QString& bucket, const QString& key)
{
    if (!header.startsWith("UpToken ") || header.size() > 8 + 4096)
        return std::nullopt;
    QSqlQuery query = m_store.prepare("SELECT user_id FROM store_grants WHERE token_hash = ? AND kind = 'upload' "
                                      "AND bucket = ? AND object_key = ? AND expires_at > ?",
                                      { tokenHash(header.mid(8)), bucket, key, m_config.currentTime() });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return query.value(0).toLongLong();
}

QString ObjectStore::uploadFolder(const QString& uploadId) const
{
    return m_folder + QLatin1Char('/') + uploadId;
}

RouteResponse ObjectStore::initiate(const QString& bucket, const QString& encodedKey,
                                          const RouteRequest& request)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    if (!validBucket(bucket) || !key)
        return error(Status::BadRequest, "bad object name");
    const std::optional<qint64> user = uploader(request.value("Authorization"), bucket, *key);
    if (!user)
        return error(Status::Unauthorized, "bad token");
    if (request.bodyTooLarge() || request.body().size() > 1024)
        return error(Status::PayloadTooLarge, "body too large");
    QSqlQuery open = m_store.prepare("SELECT COUNT(*) FROM store_uploads WHERE bucket = ? AND object_key = ? AND expires_at > ?",
                                     { bucket, *key, m_config.currentTime() });
    if (!m_store.exec(open) || !open.next())
        return error(Status::InternalServerError, "store");
    if (open.value(0).toInt() >= MaxOpenUploads)
        return error(Status::TooManyRequests, "too many open uploads");
    const QString id = QString::fromLatin1(newToken());
    const qint64 expires = m_config.currentTime() + m_config.storeUploadSeconds;
    if (id.isEmpty() || (::mkdir(QFile::encodeName(uploadFolder(id)).constData(), 0700) != 0)
        || !m_store.exec("INSERT INTO store_uploads (upload_id, bucket, object_key, user_id, expires_at) VALUES (?, ?, ?, ?, ?)",
                         { id, bucket, *key, *user, expires }))
        return error(Status::InternalServerError, "store");
    return reply(Status::Ok, QJsonObject { { "uploadId", id }, { "expireAt", double(expires) } });
}

void ObjectStore::putPart(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                          const QString& partText, const QByteArray& authorization, const QByteArray& claimedMd5,
                          const std::shared_ptr<PartFile>& body,
                          const std::function<void(const RouteResponse&)>& answer)
{
    // The order of the sends: a part's body is whole here, whichever way it came.
    const quint64 arrival = ++m_arrivals;
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    bool numeric = false;
    const int part = partText.toInt(&numeric);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId) || !numeric || part < 1 || part > MaxParts
        || partText != QString::number(part))
        return answer(error(Status::BadRequest, "bad part name"));
    if (!uploader(authorization, bucket, *key))
        return answer(error(Status::Unauthorized, "bad token"));
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? AND object_key = ? "
                                       "AND expires_at > ?",
                                       { uploadId, bucket, *key, m_config.currentTime() });
    if (!m_store.exec(upload) || !upload.next())
        return answer(error(Status::NotFound, "no such upload"));
    if (!body)
        return answer(error(Status::InternalServerError, "disk"));
    if (body->size() > MaxPartBytes)
        return answer(error(Status::PayloadTooLarge, "part too large"));
    QSqlQuery others = m_store.prepare("SELECT COALESCE(SUM(size), 0) FROM store_parts WHERE upload_id = ? AND part_number <> ?",
                                       { uploadId, part });
    if (!m_store.exec(others) || !others.next())
        return answer(error(Status::InternalServerError, "store"));
    if (others.value(0).toLongLong() + body->size() > m_config.storeMaxObjectBytes)
        return answer(error(Status::PayloadTooLarge, "object too large"));

    const QString folder = uploadFolder(uploadId);
    ++m_partWrites[{ uploadId, part }].inFlight;
    QtConcurrent::run(&m_workers, [body, claimedMd5, uploadId, part, writing = m_partWriting] {
        if (writing)
            writing(uploadId, part);
        return body->finish(claimedMd5);
    }).then(this, [this, answer, uploadId, part, arrival, size = body->size(), folder](QFuture<WrittenPart> done) {
        const WrittenPart written = done.takeResult();
        if (m_partWritten)
            m_partWritten(uploadId);
        const RouteResponse response = keepPart(written, uploadId, part, arrival, size, folder);
        // Whatever became of it, this write is over.
        const auto writes = m_partWrites.find({ uploadId, part });
        if (writes != m_partWrites.end() && --writes->inFlight == 0)
            m_partWrites.erase(writes);
        answer(response);
    });
}

std::optional<RouteResponse> ObjectStore::partRefusal(const QString& bucket, const QString& encodedKey,
                                                     const QString& uploadId, const QString& partText,
                                                     const RouteRequest& head)
{
    const std::optional<QString> key = decodeObjectKey(encodedKey);
    bool numeric = false;
    const int part = partText.toInt(&numeric);
    if (!validBucket(bucket) || !key || !isValidUploadId(uploadId) || !numeric || part < 1 || part > MaxParts
        || partText != QString::number(part))
        return error(Status::BadRequest, "bad part name");
    if (!uploader(head.value("Authorization"), bucket, *key))
        return error(Status::Unauthorized, "bad token");
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? AND object_key = ? "
                                       "AND expires_at > ?",
                                       { uploadId, bucket, *key, m_config.currentTime() });
    if (!m_store.exec(upload) || !upload.next())
        return error(Status::NotFound, "no such upload");
    if (head.value("Content-Length").toLongLong() > MaxPartBytes)
        return error(Status::PayloadTooLarge, "part too large");
    return std::nullopt;
}

RouteResponse ObjectStore::keepPart(const WrittenPart& written, const QString& uploadId, int part,
                                          quint64 arrival, qint64 size, const QString& folder)
{
    if (!written.digestAccepted)
        return error(Status::BadRequest, "bad digest");
    // The upload may have been removed (a cancel, the sweep) while the part was written: keep nothing of it then.
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ?", { uploadId });
    if (!m_store.exec(upload) || !upload.next()) {
        if (!written.file.isEmpty())
            QFile::remove(written.file);
        QDir().rmdir(folder);
        return error(Status::NotFound, "no such upload");
    }
    if (written.file.isEmpty())
        return error(Status::InternalServerError, "disk");
    const QJsonObject stored { { "etag", QString::fromLatin1(written.md5) },
                               { "md5", QString::fromLatin1(written.md5) } };
    // A part sent twice ends as the one that arrived last, whichever write finishes last: a send that arrived
    // before the version kept is answered as stored and at once replaced by it.
    if (arrival < m_partWrites.value({ uploadId, part }).kept) {
        QFile::remove(written.file);
        return reply(Status::Ok, stored);
    }
    // The file takes the part's name and its row together, on this thread.
    const QString final = folder + QStringLiteral("/%1.part").arg(part);
    if (::rename(QFile::encodeName(written.file).constData(), QFile::encodeName(final).constData()) != 0) {
        QFile::remove(written.file);
        return error(Status::InternalServerError, "disk");
    }
    if (!m_store.transaction())
        return error(Status::InternalServerError, "store");
    if (!m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number = ?", { uploadId, part })
        || !m_store.exec("INSERT INTO store_parts (upload_id, part_number, size, md5) VALUES (?, ?, ?, ?)",
                         { uploadId, part, size, QString::fromLatin1(written.md5) })
        || !m_store.commit()) {
        m_store.rollback();
        return error(Status::InternalServerError, "store");
    }
    m_partWrites[{ uploadId, part }].kept = arrival;
    return reply(Status::Ok, stored);
}

std::variant<qint64, RouteResponse> ObjectStore::listedSize(const QString& bucket, const QString& key,
                                                                  const QString& uploadId,
                                                                  const std::optional<QList<QString>>& list)
{
    QSqlQuery upload = m_store.prepare("SELECT 1 FROM store_uploads WHERE upload_id = ? AND bucket = ? "
                                       "AND object_key = ? AND expires_at > ?",
                                       { uploadId, bucket, key, m_config.currentTime() });
    if (!m_store.exec(upload) || !upload.next())
        return error(Status::NotFound, "no such upload");
    if (!list)
        return error(Status::BadRequest, "bad part list");
    QHash<int, QPair<QString, qint64>> stored;
    QSqlQuery parts = m_store.prepare("SELECT part_number, md5, size FROM store_parts WHERE upload_id = ?", { uploadId });
    if (!m_store.exec(parts))
        return error(Status::InternalServerError, "store");
    while (parts.next())
        stored.insert(parts.value(0).toInt(), { parts.value(1).toString(), parts.value(2).toLongLong() });
    // The object is parts 1 to n in order, each the one stored under the etag the client names.
    qint64 size = 0;
    for (qsizetype i = 0; i < list->size(); ++i) {
        const auto found = stored.constFind(int(i + 1));
        if (found == stored.constEnd() || found->first != list->at(i))
            return error(Status::BadRequest, "bad part list");
        size += found->second;
    }
    if (size > m_config.storeMaxObjectBytes)
        return error(Status::PayloadTooLarge, "object too large");
    return size;
}

void ObjectStore::complete(const QString& bucket, const QString& encodedKey, const QString& uploadId,
                           const RouteRequest& request, RouteResponder&& responder)
{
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
    QSqlQuery finished = m_store.prepare("SELECT 1 FROM store_objects WHERE bucket = ? AND object_key = ? AND upload_id = ?",
                                         { bucket, *key, uploadId });
    if (!m_store.exec(finished))
        return answer(error(Status::InternalServerError, "store"));
    if (finished.next())
        return answer(reply(Status::Ok, QJsonObject { { "key", *key } }));
    if (request.bodyTooLarge() || request.body().size() > MaxCompletionBody)
        return answer(error(Status::PayloadTooLarge, "body too large"));
    const std::optional<QList<QString>> list = readCompletionParts(request.body(), MaxParts);
    const std::variant<qint64, RouteResponse> checked = listedSize(bucket, *key, uploadId, list);
    if (const auto* refusal = std::get_if<RouteResponse>(&checked))
        return answer(*refusal);

    // The object is on the disk before it is answered as stored.
    const QString folder = uploadFolder(uploadId);
    QStringList files;
    for (qsizetype i = 0; i < list->size(); ++i)
        files.append(folder + QStringLiteral("/%1.part").arg(i + 1));
    auto later = std::make_shared<LaterReply>(std::move(responder));
    QtConcurrent::run(&m_workers, flushParts, files, folder)
        .then(this, [this, later, bucket, key = *key, uploadId, user = *user, list](bool flushed) {
            later->write(flushed ? keepObject(bucket, key, uploadId, user, *list)
                                 : error(Status::InternalServerError, "disk"));
        });
}

RouteResponse ObjectStore::keepObject(const QString& bucket, const QString& key, const QString& uploadId,
                                            qint64 user, const QList<QString>& list)
{
    // Asked again: a part may have been sent anew while the parts were flushed.
    const std::variant<qint64, RouteResponse> checked = listedSize(bucket, key, uploadId, list);
    if (const auto* refusal = std::get_if<RouteResponse>(&checked))
        return error(refusal->statusCode(), "parts changed");
    const qint64 size = std::get<qint64>(checked);
    const int count = int(list.size());
    QSqlQuery previous = m_store.prepare("SELECT upload_id FROM store_objects WHERE bucket = ? AND object_key = ?",
                                         { bucket, key });
    if (!m_store.exec(previous))
        return error(Status::InternalServerError, "store");
    const QString replaced = previous.next() ? previous.value(0).toString() : QString();
    previous.finish();
    QList<int> extra;
    QSqlQuery extras = m_store.prepare("SELECT part_number FROM store_parts WHERE upload_id = ? AND part_number > ?",
                                       { uploadId, count });
    if (m_store.exec(extras)) {
        while (extras.next())
            extra.append(extras.value(0).toInt());
    }
    extras.finish();
    if (!m_store.transaction())
        return error(Status::InternalServerError, "store");
    if (!m_store.exec("DELETE FROM store_objects WHERE bucket = ? AND object_key = ?", { bucket, key })
        || !m_store.exec("INSERT INTO store_objects (bucket, object_key, upload_id, user_id, size, expires_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         { bucket, key, uploadId, user, size, m_config.currentTime() + m_config.storeObjectSeconds })
        || !m_store.exec("DELETE FROM store_parts WHERE upload_id = ? AND part_number > ?", { uploadId, count })
        || !m_store.exec("DELETE FROM store_uploads WHERE upload_id = ?", { uploadId }) || !m_store.commit()) {
        m_store.rollback();
        return error(Status::InternalServerError, "store");
    }
    for (int part : std::as_const(extra))
        QFile::remove(uploadFolder(uploadId) + QStringLiteral("/%1.part").arg(part));
    if (!replaced.isEmpty() && replaced != uploadId)
        removeUpload(replaced);
    return reply(Status::Ok, QJsonObject { { "key", key } });
}

void ObjectStore::download(const QString& bucket, const QString& encodedKey, const RouteRequest& request,
                           RouteResponder&& responder)
{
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
    if (!m_store.exec(grant) || !grant.next())
        return refuse(Status::Forbidden);
    if (!m_store.exec(object) || !object.next())
        return refuse(Status::NotFound);
    const QString uploadId = object.value(0).toString();
    const qint64 size = object.value(1).toLongLong();
    QList<ObjectPiece> pieces;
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
    auto reader = std::make_unique<ObjectReader>(pieces, first, last + 1 - first);
    if (!reader->open(QIODevice::ReadOnly))
        return refuse(Status::InternalServerError);
    QList<std::pair<QByteArray, QByteArray>> headers {
        { "Content-Type", "application/octet-stream" }, { "Accept-Ranges", "bytes" }, { "Cache-Control", "no-store" }
    };
    if (ranged)
        headers.append({ "Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                              + QByteArray::number(size) });
    // Read only as the client takes the bytes.
    responder.write(reader.release(), headers, ranged ? Status::PartialContent : Status::Ok);
}

void ObjectStore::removeUpload(const QString& uploadId)
{
    if (!isValidUploadId(uploadId))
        return;
    m_store.exec("DELETE FROM store_parts WHERE upload_id = ?", { uploadId });
    QDir(uploadFolder(uploadId)).removeRecursively();
}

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

bool startObjectStore(const ServiceContext& context, QString& error)
{
    const QString folder = QDir(context.config.dataDir).filePath(QStringLiteral("objects"));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create the object folder %1").arg(folder);
        return false;
    }
    auto* store = new ObjectStore(context.store, context.config, folder, context.context);
    store->setObjectName(QStringLiteral("objectStore"));
    store->sweep();
    store->addRoutes(context.server);
    return true;
}

ObjectStore* objectStore(QObject* serviceContext)
{
    return serviceContext
        ? serviceContext->findChild<ObjectStore*>(QStringLiteral("objectStore"), Qt::FindDirectChildrenOnly)
        : nullptr;
}

}  // namespace zoravi::service
