/*
 * Serves picture search over HTTP below "/api/material-library": by an uploaded image, by tags,
 * and the previews, source notes and note-reading pass that go with it. An image upload is
 * answered at once with a search id; its hash is computed on a worker thread, the result goes to
 * the library, and polls waiting on that id are then answered. Decoding and file reading run on a
 * small pool over copied values, while the library, the held polls and the pass phase are used
 * outside the workers and have no lock. The library must be prepared before the routes are added.
 */
#include "service/routes/material_routes.h"

#include "service/routes/api_reply.h"
#include "service/routes/service_context.h"
#include "service/jobs/material_library.h"
#include "service/http/multipart_form.h"
#include "service/jobs/perceptual_hash.h"
#include "service/http/request_fields.h"
#include "service/base/service_text.h"
#include "service/base/when_finished.h"

#include <QBuffer>
#include <QFutureWatcher>
#include "service/http/http_router.h"
#include <QImageReader>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QSysInfo>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <memory>

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

// 24 * 1024 * 1024, the 24 MB named in the error messages; the two must change together.
constexpr qsizetype MaxQueryImageBytes = 25165824;
// The form around the image: three part heads and boundaries.
constexpr qsizetype MaxUploadBytes = MaxQueryImageBytes + 64 * 1024;
// Bounds the JSON bodies of tag searches, source requests and the index and pause actions; image
// uploads have their own limit.
constexpr qsizetype MaxSearchJsonBytes = 4096;
constexpr int MaxTagQueryChars = 512;
// Applies only when the body has no "limit" field; a field that is present but malformed is
// refused, not replaced by this.
constexpr int DefaultTagLimit = 200;
constexpr int MaxWaitSeconds = 20;
// Held polls at one time; more are answered at once.
constexpr int MaxHeldPolls = 256;
// Side of the square a preview must fit into, not its exact size: the shorter edge follows from
// the picture's proportions.
constexpr int SmallPreviewSide = 256;
constexpr int LargePreviewSide = 1024;
// A pass over the notes goes in chunks of this size, so that a pause can take effect between two
// chunks and results reach the library bit by bit.
constexpr int NotesChunk = 32;
// Held polls also look at the store this often: another service machine sharing it may have moved the search on.
constexpr int RecheckMs = 250;
// Keys a shared material field object may carry.
const QStringList SharedKeys { "search_mode", "search_settings", "match_mode" };

using Deferred = DeferredReply;

// Returns the picture as JPEG bytes, or an empty array for each failure, which the caller turns
// into a 404. It runs on a worker thread and therefore uses nothing but its arguments.
QByteArray encodePreview(const QString& path, int side)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The size is checked before the pixels are decoded, so an enormous picture is refused before
    // memory is taken for it. The product is formed in 64 bits because two large int sides would
    // overflow; 32768 x 32768 is exactly 2^30 and still passes. A picture whose reader cannot tell
    // its size is refused too.
    if (!size.isValid() || qint64(size.width()) * size.height() > (qint64(1) << 30))
        return {};
    // Only shrinks: 4000 x 3000 with side 256 becomes 256 x 192, while 200 x 100 stays as it is.
    // The size is the one before the automatic rotation, which does no harm because the box is
    // square.
    if (size.width() > side || size.height() > side)
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha channel, so the image is brought to an opaque format before it is saved.
    if (!image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 85))
        return {};
    return bytes;
}

// Holds the state behind the routes. Handlers, timers and the callbacks of finished work change it
// without a lock, so they must all run on this object's thread; code handed to m_workers must not
// touch m_library, m_held or m_passPhase.
class MaterialService : public QObject {
public:
    MaterialService(const ServiceContext& context)
        : QObject(context.context)
        , m_context(context)
        , m_library(context.store)
    {
        m_workers.setMaxThreadCount(2);
        m_recheck.setInterval(RecheckMs);
        connect(&m_recheck, &QTimer::timeout, this, &MaterialService::recheckHeld);
    }

    ~MaterialService() override
    {
        // The flag goes first, so that a running chunk of notes stops before its next file and the
        // wait stays short. The wait has to happen here because the worker holds a pointer to
        // m_stopPass, which is destroyed before m_workers when the members go.
        m_stopPass = true;
        m_workers.waitForDone();
    }

    // Must succeed before addRoutes() is called. The error text is written only on failure, and
    // the pointer must not be null.
    bool prepare(QString* error)
    {
        if (m_library.prepare())
            return true;
        *error = m_library.error();
        return false;
    }

    void addRoutes();

private:
    // One request waiting for its search to change. It is shared by m_held and the timer's
    // callback, and whichever side takes it out of m_held answers it.
    struct HeldPoll {
        DeferredPtr reply;
        QString searchId;
        // The revision the client already has; the poll is held only while the search still stands
        // at it.
        QString after;
        bool shared = false;
        QTimer* timer = nullptr;
    };

    // An empty return means that the 401 has already been written, so the caller must return
    // without using the reply again.
    std::optional<AccessGrant> user(const RouteRequest& request, const DeferredPtr& reply)
    {
        const auto grant = m_context.authenticate(request);
        if (!grant)
            reply->fail(Status::Unauthorized, QStringLiteral("登录已失效，请重新登录"));
        return grant;
    }

    // The caller's own search, or a 404 written (another user's search is not told apart from a missing one).
    std::optional<SearchRecord> ownSearch(const QString& id, const AccessGrant& grant, const DeferredPtr& reply)
    {
        // The id's form is checked first, so a malformed id gets the same 404 as an unknown one
        // without a lookup.
        const auto search = isHexId(id, 32) ? m_library.search(id) : std::nullopt;
        if (!search || search->userId != grant.userId) {
            reply->fail(Status::NotFound, QStringLiteral("搜索任务不存在"));
            return std::nullopt;
        }
        return search;
    }

    // Builds the answer for immediate and held polls alike. It carries all rows the library
    // returns for the search, not just those added since the client's last poll.
    QJsonObject pollReply(const SearchRecord& search, bool shared)
    {
        QJsonArray rows = m_library.results(search);
        QJsonObject reply {
            { "search_id", search.id },
            { "status", search.status },
            { "complete", search.status != QLatin1String("running") },
            { "revision", search.revision },
            { "search_kind", search.kind },
            { "search_settings", QJsonObject { { "display_batch_size", 54 } } },
        };
        if (search.kind == QLatin1String("image"))
            reply.insert("search_mode", search.mode);
        // Example: three rows whose shared fields are A, A and B give the table [A, B] and the row
        // indexes 0, 0 and 1. A client that did not ask for this form gets the rows whole.
        if (shared) {
            // Fields every row repeats travel once, referenced by index.
            QJsonArray fields;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                QJsonObject row = rows.at(i).toObject();
                QJsonObject common;
                // take() moves a field out of the row. A row with none of the keys still gets an
                // index, pointing to an empty object in the table.
                for (const QString& key : SharedKeys) {
                    if (row.contains(key))
                        common.insert(key, row.take(key));
                }
                qsizetype index = 0;
                while (index < fields.size() && fields.at(index).toObject() != common)
                    ++index;
                if (index == fields.size())
                    fields.append(common);
                row.insert("_material_fields", int(index));
                // toObject() gave a copy, so the changed row has to be put back.
                rows[i] = row;
            }
            reply.insert("_material_fields_version", 1);
            reply.insert("_material_fields", fields);
        }
        reply.insert("results", rows);
        return reply;
    }

    void answerHeld(const QString& searchId)
    {
        // The polls are copied out and removed before the first is answered. A timer that fires
        // afterwards no longer finds its poll in m_held, so no reply is written twice.
        const QList<std::shared_ptr<HeldPoll>> held = m_held.values(searchId);
        m_held.remove(searchId);
        for (const auto& poll : held)
            finishHeld(poll);
        if (m_held.isEmpty())
            m_recheck.stop();
    }

    void recheckHeld()
    {
        // Works on a copy of the ids because answerHeld() changes m_held during the loop. Each
        // waiting search costs one lookup per tick, however many polls wait on it.
        const QStringList ids = m_held.uniqueKeys();
        for (const QString& id : ids) {
            const auto search = m_library.search(id);
            // A search that is gone also ends the wait; finishHeld() then answers with a 404.
            if (!search || search->revision != m_held.value(id)->after)
                answerHeld(id);
        }
    }

    void finishHeld(const std::shared_ptr<HeldPoll>& poll)
    {
        // The poll must already be out of m_held. deleteLater() is needed because this may run
        // inside the timer's own timeout signal, where deleting it at once would destroy the
        // sender and the running callback.
        poll->timer->deleteLater();
        // The search is read again here, so the answer shows the state at this moment. After a
        // plain timeout that can be the revision the client already had.
        if (const auto search = m_library.search(poll->searchId))
            poll->reply->json(pollReply(*search, poll->shared));
        else
            poll->reply->fail(Status::NotFound, QStringLiteral("搜索任务不存在"));
    }

    void submit(const RouteRequest& request, const DeferredPtr& reply);
    void recover(const QString& clientRequestId, const RouteRequest& request, const DeferredPtr& reply);
    void poll(const QString& id, const RouteRequest& request, const DeferredPtr& reply);
    void tagSearch(const RouteRequest& request, const DeferredPtr& reply);
    void preview(const QString& id, const QString& ref, const RouteRequest& request, const DeferredPtr& reply);
    void source(const QString& id, const QString& ref, const RouteRequest& request, const DeferredPtr& reply);
    void metadata(const QString& action, const RouteRequest& request, const DeferredPtr& reply);
    QJsonObject metadataState();
    void readNextNotes();

    ServiceContext m_context;
    MaterialLibrary m_library;
    // Decoding of uploads, previews and notes; bounded so that a burst of uploads cannot take every core.
    QThreadPool m_workers;
    // Keyed by search id, with one entry per waiting request: three polls on one search count as
    // three towards MaxHeldPolls.
    QMultiHash<QString, std::shared_ptr<HeldPoll>> m_held;
    QTimer m_recheck;
    // "idle", "running" or "paused". Only the metadata actions start or pause a pass;
    // readNextNotes() sets it back to idle when nothing is pending.
    QString m_passPhase = QStringLiteral("idle");
    // Atomic because workers read it while the destructor sets it.
    std::atomic<bool> m_stopPass { false };
};

// Checks the form, records the search and answers before the image has been hashed. The checks
// come before createImageSearch(), so a refused request leaves no search behind.
void MaterialService::submit(const RouteRequest& request, const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    if (request.bodyTooLarge() || request.body().size() > MaxUploadBytes) {
        reply->fail(Status::PayloadTooLarge, QStringLiteral("请选择不超过24MB的查询图片"));
        return;
    }
    const auto boundary = formBoundary(request.value("Content-Type"));
    const auto parts = boundary ? parseMultipartForm(request.body(), *boundary) : std::nullopt;
    if (!parts) {
        reply->fail(Status::BadRequest, QStringLiteral("请求格式错误"));
        return;
    }
    // Points into `parts` and is valid only during this call.
    const FormPart* file = nullptr;
    QString mode;
    QString clientRequestId;
    // The first "file" part counts, but for the two text fields the last one wins. Cutting them
    // bounds the text without making a wrong mode valid: an overlong value starting with "ultra"
    // is still longer than "ultra" after 16 bytes.
    for (const FormPart& part : *parts) {
        if (part.name == "file" && !file)
            file = &part;
        else if (part.name == "search_mode")
            mode = QString::fromUtf8(part.body.left(16));
        else if (part.name == "client_request_id")
            clientRequestId = QString::fromUtf8(part.body.left(64));
    }
    // The body limit leaves 64 KiB for the form, so an image slightly over 24 MB can get past it
    // and has to be measured by itself.
    if (file && file->body.size() > MaxQueryImageBytes) {
        reply->fail(Status::PayloadTooLarge, QStringLiteral("请选择不超过24MB的查询图片"));
        return;
    }
    if (!file || !file->contentType.startsWith("image/") || file->body.isEmpty()) {
        reply->fail(Status::BadRequest, QStringLiteral("请上传不超过24MB的查询图片"));
        return;
    }
    if (mode != QLatin1String("ultra") && mode != QLatin1String("pro")) {
        reply->fail(Status::BadRequest, QStringLiteral("搜图模式无效"));
        return;
    }
    if (!isHexId(clientRequestId, 32)) {
        reply->fail(Status::BadRequest, QStringLiteral("请求编号无效"));
        return;
    }
    // A resent upload of the same request answers with the search the first one started.
    if (const auto existing = m_library.searchByClientRequest(grant->userId, clientRequestId)) {
        reply->json({ { "search_id", existing->id }, { "search_mode", existing->mode }, { "status", existing->status } });
        return;
    }
    // Without a single picture there is nothing to compare with: the client is told that this service cannot search
    // by image, not handed an empty result that reads like "no match".
    const std::optional<bool> searchable = m_library.hasPictures();
    // Three outcomes: no value means the library could not tell and gives a 500, false means there
    // are no pictures and gives a 501, and true lets the search go on.
    if (!searchable) {
        reply->fail(Status::InternalServerError, QStringLiteral("搜索任务创建失败"));
        return;
    }
    if (!*searchable) {
        reply->fail(Status::NotImplemented, QStringLiteral("本服务的图库中还没有图片，无法以图搜图"));
        return;
    }
    const auto search = m_library.createImageSearch(grant->userId, clientRequestId, mode);
    if (!search) {
        reply->fail(Status::InternalServerError, QStringLiteral("搜索任务创建失败"));
        return;
    }
    const QByteArray image = file->body;
    const QString id = search->id;
    // The worker gets its own image value because `parts` ends with this call. The callback passes
    // the hash on even when it is empty, and answers the held polls even if completing failed, so
    // that they see the stored state without waiting for their timeout.
    whenFinished(QtConcurrent::run(&m_workers, [image] { return perceptualHashOfBytes(image); }), this, [this, id](std::optional<quint64> hash) {
            if (!m_library.completeImageSearch(id, hash))
                qWarning("material library: search %s could not be completed", qPrintable(id));
            answerHeld(id);
        });
    reply->json({ { "search_id", search->id }, { "search_mode", search->mode }, { "status", search->status } });
}

// For a client that sent an upload but lost the answer: it finds the search again by the request
// id it chose itself. The lookup includes the user id, so the same request id from another user
// does not match.
void MaterialService::recover(const QString& clientRequestId, const RouteRequest& request,
                              const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    const auto search = isHexId(clientRequestId, 32) ? m_library.searchByClientRequest(grant->userId, clientRequestId)
                                                     : std::nullopt;
    if (!search) {
        reply->fail(Status::NotFound, QStringLiteral("提交回执不存在"));
        return;
    }
    reply->json({ { "search_id", search->id }, { "search_mode", search->mode }, { "status", search->status } });
}

// Long polling: answers at once if there is something new, and otherwise keeps the reply for up to
// `wait` seconds.
void MaterialService::poll(const QString& id, const RouteRequest& request, const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    const auto search = ownSearch(id, *grant, reply);
    if (!search)
        return;
    const QUrlQuery query = request.query();
    const QString after = query.queryItemValue(QStringLiteral("after"));
    const std::optional<int> wait = boundedQueryNumber(query, QStringLiteral("wait"), 0, MaxWaitSeconds);
    if (!wait) {
        reply->fail(Status::BadRequest, QStringLiteral("请求格式错误"));
        return;
    }
    const int waitSeconds = *wait;
    const bool shared = request.value("X-Material-Fields") == "shared-v1";
    // Revisions are compared only for equality, not for order. With the search running at revision
    // "8", a poll with after "7" is answered at once, while one with after "8" and wait 20 is
    // held. A search that has ended is not held, since no change is to be expected.
    if (after != search->revision || search->status != QLatin1String("running") || waitSeconds == 0
        || m_held.size() >= MaxHeldPolls) {
        reply->json(pollReply(*search, shared));
        return;
    }
    // Nothing new yet: the reply waits until the search changes or the wait is over.
    auto held = std::make_shared<HeldPoll>();
    held->reply = reply;
    held->searchId = id;
    held->after = after;
    held->shared = shared;
    held->timer = new QTimer(this);
    held->timer->setSingleShot(true);
    // The poll is looked up by its pointer, not by search id, so that only this request times out.
    // If it is missing, answerHeld() has already replied, which can happen when the timer fires
    // before its deferred deletion.
    connect(held->timer, &QTimer::timeout, this, [this, held] {
        const auto it = std::find(m_held.begin(), m_held.end(), held);
        if (it == m_held.end())
            return;
        m_held.erase(it);
        finishHeld(held);
        if (m_held.isEmpty())
            m_recheck.stop();
    });
    held->timer->start(waitSeconds * 1000);
    m_held.insert(id, held);
    // Starting an active timer would begin its interval anew, so a steady flow of new polls could
    // keep putting the check off. It runs only while something is held.
    if (!m_recheck.isActive())
        m_recheck.start();
}

// Unlike the image search, this one runs within the call, so no worker or held poll is involved
// before the reply.
void MaterialService::tagSearch(const RouteRequest& request, const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    // A body that cannot be used leaves the query empty, and the request ends in the same 400 as a
    // blank query.
    const auto body = jsonBody(request, MaxSearchJsonBytes);
    const auto text = body ? stringField(*body, "query", MaxTagQueryChars) : std::nullopt;
    const QString query = text ? text->trimmed() : QString();
    const QJsonValue limitValue = body ? body->value(QLatin1String("limit")) : QJsonValue();
    int limit = DefaultTagLimit;
    if (!limitValue.isUndefined()) {
        // The range is checked on the double before the cast to int, which would be undefined for
        // a number out of range. 50 passes; 0, 2.5 and the string "50" are refused.
        const double number = limitValue.toDouble(-1);
        if (!limitValue.isDouble() || number < 1 || number > MaterialLibrary::MaxResults || number != std::floor(number)) {
            reply->fail(Status::BadRequest, QStringLiteral("请求格式错误"));
            return;
        }
        limit = int(number);
    }
    if (query.isEmpty()) {
        reply->fail(Status::BadRequest, QStringLiteral("请输入要搜索的图片标记"));
        return;
    }
    const auto search = m_library.runTagSearch(grant->userId, query, limit);
    if (!search) {
        reply->fail(Status::BadRequest, QStringLiteral("图片标记搜索失败，请减少关键词"));
        return;
    }
    reply->json({ { "search_id", search->id }, { "status", search->status } });
}

void MaterialService::preview(const QString& id, const QString& ref, const RouteRequest& request,
                              const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    const auto search = ownSearch(id, *grant, reply);
    if (!search)
        return;
    const QString size = request.query().queryItemValue(QStringLiteral("size"));
    if (size != QLatin1String("small") && size != QLatin1String("large")) {
        reply->fail(Status::BadRequest, QStringLiteral("预览尺寸无效"));
        return;
    }
    // The file path comes from the library for this search and ref; the request itself cannot name
    // a path.
    const auto path = isHexId(ref, 64) ? m_library.resultPath(*search, ref) : std::nullopt;
    if (!path) {
        reply->fail(Status::NotFound, QStringLiteral("结果不存在"));
        return;
    }
    const int side = size == QLatin1String("small") ? SmallPreviewSide : LargePreviewSide;
    // The callback's copy of `reply` keeps the request open until the worker is done.
    whenFinished(QtConcurrent::run(&m_workers, [file = *path, side] { return encodePreview(file, side); }), this, [reply](const QByteArray& bytes) {
            if (bytes.isEmpty())
                reply->fail(Status::NotFound, QStringLiteral("预览暂时无法生成"));
            else
                reply->write(bytes, "image/jpeg");
        });
}

// Returns the notes of one result. If they were read before, the stored row is enough; otherwise
// the file is read on a worker and the notes are stored, so a later request need not read it
// again.
void MaterialService::source(const QString& id, const QString& ref, const RouteRequest& request,
                             const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    const auto search = ownSearch(id, *grant, reply);
    if (!search)
        return;
    // The body only has to be acceptable; none of its fields is used.
    if (!jsonBody(request, MaxSearchJsonBytes, true)) {
        reply->fail(Status::BadRequest, QStringLiteral("请求格式错误"));
        return;
    }
    const auto row = isHexId(ref, 64) ? m_library.result(*search, ref) : std::nullopt;
    const auto path = row ? m_library.resultPath(*search, ref) : std::nullopt;
    if (!row || !path) {
        reply->fail(Status::NotFound, QStringLiteral("结果不存在"));
        return;
    }
    // Reduces a row to the fields meant for this reply. keys() returns a separate list, so
    // removing entries during the loop is allowed.
    auto answer = [](QJsonObject object) {
        static const QStringList kept { "ref", "name", "library_id", "library_name", "metadata_status", "source_url",
                                        "tags" };
        for (const QString& key : object.keys()) {
            if (!kept.contains(key))
                object.remove(key);
        }
        return object;
    };
    if (row->value(QLatin1String("metadata_status")).toString() != QLatin1String("pending")) {
        reply->json(answer(*row));
        return;
    }
    // Notes not read yet: read them from the file now.
    const SearchRecord owned = *search;
    // The worker only reads the file; storing happens in the callback. The row is then fetched
    // again rather than patched, so the reply matches what the library holds, and a result that
    // has gone meanwhile gives a 404.
    whenFinished(QtConcurrent::run(&m_workers, [file = *path] { return readMaterialNotes(file); }), this, [this, reply, owned, ref, answer](const MaterialNotes& notes) {
            m_library.storeNotes(ref, notes);
            const auto updated = m_library.result(owned, ref);
            if (updated)
                reply->json(answer(*updated));
            else
                reply->fail(Status::NotFound, QStringLiteral("结果不存在"));
        });
}

// Sums the libraries into one device entry. During a running pass, libraries at 10 of 10 and 3 of
// 20 show as idle and running, and the device as running with 13 of 30. A library with no pictures
// counts as complete, since 0 equals 0.
QJsonObject MaterialService::metadataState()
{
    QJsonArray libraries;
    int total = 0, processed = 0, errors = 0;
    for (const MaterialLibrary::LibraryCounts& counts : m_library.libraryCounts()) {
        const bool complete = counts.processed == counts.total;
        libraries.append(QJsonObject {
            { "name", counts.name },
            { "complete", complete },
            { "phase", complete ? QStringLiteral("idle") : m_passPhase },
            { "processed", counts.processed },
            { "total", counts.total },
            { "with_url", counts.withUrl },
            { "with_tags", counts.withTags },
            { "empty", counts.empty },
            { "errors", counts.errors },
        });
        total += counts.total;
        processed += counts.processed;
        errors += counts.errors;
    }
    const QJsonObject device {
        { "device_name", QSysInfo::machineHostName() },
        { "ok", true },
        { "complete", processed == total },
        { "phase", processed == total ? QStringLiteral("idle") : m_passPhase },
        { "processed", processed },
        { "total", total },
        { "errors", errors },
        { "libraries", libraries },
    };
    return { { "devices", QJsonArray { device } } };
}

// Reads one chunk and calls itself again from the callback until nothing is pending. 70 pending
// pictures take chunks of 32, 32 and 6, and a fourth call sets the phase to idle. This relies on
// storeNotes() taking a picture off the pending list; otherwise the same chunk would come up
// again.
void MaterialService::readNextNotes()
{
    if (m_passPhase != QLatin1String("running"))
        return;
    const QList<QPair<QString, QString>> pending = m_library.materials(true).mid(0, NotesChunk);
    if (pending.isEmpty()) {
        m_passPhase = QStringLiteral("idle");
        return;
    }
    whenFinished(QtConcurrent::run(&m_workers,
                      [pending, stop = &m_stopPass] {
                          QList<QPair<QString, MaterialNotes>> read;
                          for (const auto& [ref, path] : pending) {
                              // On shutdown the notes read so far are returned and the rest of the
                              // chunk is left out.
                              if (stop->load())
                                  break;
                              read.append({ ref, readMaterialNotes(path) });
                          }
                          return read;
                      }), this, [this](const QList<QPair<QString, MaterialNotes>>& read) {
            // What was read is stored even if the pass was paused meanwhile; the phase is checked
            // only before the next chunk.
            for (const auto& [ref, notes] : read)
                m_library.storeNotes(ref, notes);
            readNextNotes();
        });
}

// Handles all three metadata routes, told apart by `action`, for the configured administrator
// only. Each successful call answers with the state after the action, so the client needs no
// second request.
void MaterialService::metadata(const QString& action, const RouteRequest& request, const DeferredPtr& reply)
{
    const auto grant = user(request, reply);
    if (!grant)
        return;
    if (grant->userId != m_context.config.materialAdminUserId) {
        reply->fail(Status::Forbidden, QStringLiteral("仅管理员可以查看图库标记状态"));
        return;
    }
    // "status" comes by GET and has no body to check.
    if (action != QLatin1String("status") && !jsonBody(request, MaxSearchJsonBytes, true)) {
        reply->fail(Status::BadRequest, QStringLiteral("请求格式错误"));
        return;
    }
    // "index" during a running pass, or "pause" without one, changes nothing and still returns the
    // state.
    if (action == QLatin1String("index") && m_passPhase != QLatin1String("running")) {
        // A paused pass goes on where it stopped; otherwise every picture's notes are read again.
        if (m_passPhase != QLatin1String("paused"))
            m_library.markNotesPending();
        // The phase must be set before the call, because readNextNotes() returns at once unless it
        // is "running".
        m_passPhase = QStringLiteral("running");
        readNextNotes();
    } else if (action == QLatin1String("pause") && m_passPhase == QLatin1String("running")) {
        m_passPhase = QStringLiteral("paused");
    }
    reply->json(metadataState());
}

void MaterialService::addRoutes()
{
    HttpRouter& server = m_context.server;
    const QString base = QStringLiteral("/api/material-library");
    // Each handler moves its responder into a shared reply, so that a timer or a finished worker
    // can answer after the handler has returned. The body limit here must not be smaller than the
    // one submit() checks.
    server.route(base + "/searches", Method::Post, [this](const RouteRequest& request, RouteResponder&& r) {
        submit(request, std::make_shared<Deferred>(std::move(r)));
    }, RouteBody { MaxUploadBytes, {}, {} });
    server.route(base + "/search-requests/<arg>", Method::Get,
                 [this](const QString& id, const RouteRequest& request, RouteResponder&& r) {
                     recover(id, request, std::make_shared<Deferred>(std::move(r)));
                 });
    // The longer paths first, so that a search id never swallows the rest of a path.
    server.route(base + "/searches/<arg>/previews/<arg>", Method::Get,
                 [this](const QString& id, const QString& ref, const RouteRequest& request,
                        RouteResponder&& r) { preview(id, ref, request, std::make_shared<Deferred>(std::move(r))); });
    server.route(base + "/searches/<arg>/sources/<arg>", Method::Post,
                 [this](const QString& id, const QString& ref, const RouteRequest& request,
                        RouteResponder&& r) { source(id, ref, request, std::make_shared<Deferred>(std::move(r))); });
    server.route(base + "/searches/<arg>", Method::Get,
                 [this](const QString& id, const RouteRequest& request, RouteResponder&& r) {
                     poll(id, request, std::make_shared<Deferred>(std::move(r)));
                 });
    server.route(base + "/tag-searches", Method::Post,
                 [this](const RouteRequest& request, RouteResponder&& r) {
                     tagSearch(request, std::make_shared<Deferred>(std::move(r)));
                 });
    server.route(base + "/metadata/status", Method::Get, [this](const RouteRequest& request, RouteResponder&& r) {
        metadata(QStringLiteral("status"), request, std::make_shared<Deferred>(std::move(r)));
    });
    for (const QString& action : { QStringLiteral("index"), QStringLiteral("pause") }) {
        // `action` is captured by value because the handler outlives the loop.
        server.route(base + "/metadata/" + action, Method::Post,
                     [this, action](const RouteRequest& request, RouteResponder&& r) {
                         metadata(action, request, std::make_shared<Deferred>(std::move(r)));
                     });
    }
}

}  // namespace

// Returns false with the error text set if the library cannot be prepared. The service can then
// simply be deleted, as no route has captured it yet; on success it belongs to its parent, the
// context's receiver.
bool addMaterialLibraryRoutes(const ServiceContext& context, QString* error)
{
    auto* service = new MaterialService(context);
    if (!service->prepare(error)) {
        delete service;
        return false;
    }
    service->addRoutes();
    return true;
}

}  // namespace zoravi::service
