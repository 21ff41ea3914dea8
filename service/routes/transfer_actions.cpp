/*
 * Decides the answer to a transfer RPC call. After checking the envelope and expiring overdue
 * tasks, call hands the request to the heartbeat, the pairing actions, a new offer or an action on
 * an existing task. For the last, taskAction first settles which side the caller is on. A task
 * goes from offered to accepted and can then be moved to the relay or, through upload, ready and
 * download, to cloud storage. Handlers change a loaded copy of the task, and that change lasts
 * only once saved has written it.
 */
#include "service/routes/transfer_actions.h"

#include "service/base/credentials.h"
#include "service/routes/object_store.h"
#include "service/routes/pairing_actions.h"
#include "service/relay/relay_server.h"
#include "service/base/service_config.h"
#include "service/base/service_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace zoravi::service {
namespace {

using Status = RouteStatus;

constexpr qsizetype MaxActionChars = 64;
constexpr qsizetype MaxDeviceNameChars = 80;
constexpr qsizetype MaxHostChars = 255;
// A file name of 255 bytes with its payload suffix fits; 500 listed tasks stay well inside a client's 2 MiB reply cap.
constexpr qsizetype MaxPayloadNameChars = 512;
constexpr qsizetype MaxDigestChars = 128;
constexpr qsizetype MaxEventBytes = 4096;
constexpr int MaxEventsPerReport = 16;
// Sizes and byte counts travel as JSON numbers; beyond 2^53 they are no longer exact.
constexpr double MaxExactInteger = 9007199254740992.0;

TransferReply taskNotFound()
{
    return transferRefusal(Status::NotFound, "任务不存在");
}

TransferReply taskEnded()
{
    return transferRefusal(Status::Conflict, "任务已结束");
}

TransferReply wrongState()
{
    return transferRefusal(Status::Conflict, "任务当前状态不允许此操作");
}

// The match is exact and case-sensitive, because changeState later compares the stored mode with
// these same lowercase names.
bool isTransportMode(const QString& mode)
{
    return mode == QLatin1String("auto") || mode == QLatin1String("direct") || mode == QLatin1String("relay")
        || mode == QLatin1String("cloud");
}

bool hasControlCharacter(const QString& value)
{
    return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// A non-negative whole JSON number that a double holds exactly.
std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Zero and 2^53 itself pass, while 1.5 fails because its floor is 1. The range is tested
    // before the cast, since converting a double outside the qint64 range is undefined.
    if (!std::isfinite(number) || number < 0 || number > MaxExactInteger || std::floor(number) != number)
        return std::nullopt;
    return qint64(number);
}

// The device's name as shown to its other computers: cut to its cap, control characters blanked.
QString deviceName(const QString& name)
{
    QString out = name.left(MaxDeviceNameChars);
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return out;
}

// The announced endpoints that can be dialled: {"host", "port"} with a host of address or name characters and a
// port of 1 to 65535; others are left out, and so is everything past the cap.
QJsonArray checkedEndpoints(const QJsonArray& endpoints)
{
    // The pattern is anchored, so the whole host must match: "fe80::1%eth0" passes and "a b" does
    // not.
    static const QRegularExpression hostPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Za-z.:%_-]+")));
    QJsonArray out;
    for (const QJsonValue& item : endpoints) {
        // The cap counts endpoints kept, not entries read, so malformed entries at the front do
        // not use up the 32 places.
        if (out.size() >= TransferActions::MaxEndpoints)
            break;
        const QJsonObject endpoint = item.toObject();
        const QString host = endpoint.value(QLatin1String("host")).toString();
        const std::optional<qint64> port = wholeNumber(endpoint.value(QLatin1String("port")));
        // The port is tested for a value before it is dereferenced, and its upper bound makes the
        // cast to int below exact.
        if (host.isEmpty() || host.size() > MaxHostChars || !hostPattern.match(host).hasMatch() || !port || *port < 1
            || *port > 65535)
            continue;
        out.append(QJsonObject { { "host", host }, { "port", int(*port) } });
    }
    return out;
}

// A relay attempt's name: only its change matters to the clients.
QString newRelayEpoch()
{
    // Set on a relay request and again on a retry of one. relayGrant returns it with the grant, so
    // a client can tell which attempt the grant belongs to.
    return QString::fromLatin1(newToken().left(22));
}

// Where the object store keeps a task's payload; the same key its upload grant names.
QString objectKey(const QString& taskId)
{
    // Built from the task id alone, so the grants, the storage checks and the clean-up in saved
    // reach the same object without a stored key.
    return QStringLiteral("transfers/") + taskId;
}

}  // namespace

TransferReply transferRefusal(Status status, const char* detail)
{
    return { status, QJsonObject { { "success", false }, { "detail", text(detail) } } };
}

TransferReply transferAnswer(const QJsonObject& data)
{
    return { Status::Ok, QJsonObject { { "success", true }, { "data", data } } };
}

TransferReply transferStoreFailed()
{
    return transferRefusal(Status::InternalServerError, "服务暂时不可用，请稍后重试");
}

// The envelope of one call. userId comes from the bearer token while device is only what the body
// claims, so tasks are matched on both. Beyond action and device the body is unchecked, and each
// handler tests the fields it reads.
struct TransferActions::Request {
    qint64 userId = 0;
    QString action;
    QString device;
    QJsonObject body;
    qint64 now = 0;
};

// config is kept as a reference and serviceContext as a plain pointer, so both must outlive this
// object.
TransferActions::TransferActions(Store& store, const ServiceConfig& config, QObject* serviceContext)
    : m_tasks(store)
    , m_links(std::make_unique<Pairing>(store))
    , m_pairing(std::make_unique<PairingActions>(store))
    , m_config(config)
    , m_serviceContext(serviceContext)
{
}

// Defined here because the header only forward-declares Pairing and PairingActions, and unique_ptr
// needs the complete types to delete them.
TransferActions::~TransferActions() = default;

TransferReply TransferActions::call(qint64 userId, const QByteArray& body)
{
    if (body.size() > MaxBodyBytes)
        return transferRefusal(Status::BadRequest, "请求格式错误");
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An empty body, which the route passes on when the content type is not JSON, fails to parse
    // and is refused here.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return transferRefusal(Status::BadRequest, "请求格式错误");
    Request request;
    request.userId = userId;
    request.body = document.object();
    const QJsonValue action = request.body.value(QLatin1String("action"));
    request.action = action.toString();
    if (!action.isString() || request.action.isEmpty() || request.action.size() > MaxActionChars)
        return transferRefusal(Status::BadRequest, "请求格式错误");

    // A name missing here gets the 404 below. changeState treats whatever it does not test for as
    // fallback, so a new action needs an entry here and a branch of its own.
    static const QStringList taskActions { "accept", "decline", "cancel", "retry", "complete", "ready", "progress",
                                           "error", "relay-request", "relay-grant", "fallback", "upload-grant",
                                           "download-grant", "diagnostics-report" };
    const bool isHeartbeat = request.action == QLatin1String("heartbeat");
    const bool isOffer = request.action == QLatin1String("offer");
    const bool isPairing = PairingActions::handles(request.action);
    if (!isHeartbeat && !isOffer && !isPairing && !taskActions.contains(request.action))
        return { Status::NotFound, QJsonObject { { "success", false } } };

    request.device = request.body.value(QLatin1String("device")).toString();
    if (!isHexId(request.device, 32))
        return transferRefusal(Status::BadRequest, "设备标识无效");
    request.now = m_config.currentTime();
    // Runs before any dispatch, heartbeats included, so that handlers do not work on a task
    // already past its age.
    if (!m_tasks.expireTasks(request.now, TaskMaxAgeSeconds))
        return transferStoreFailed();
    // Has to come before the hasDevice test below, since a device's first heartbeat is what
    // registers it.
    if (isHeartbeat)
        return heartbeat(request);
    if (isPairing)
        return m_pairing->call(userId, request.device, request.action, request.body, request.now);

    // Every other action comes from a device that announced itself under this user.
    if (!m_tasks.hasDevice(userId, request.device))
        return transferRefusal(Status::Forbidden, "设备尚未登记，请稍后重试");
    return isOffer ? offer(request) : taskAction(request);
}

TransferReply TransferActions::heartbeat(const Request& request)
{
    // The name may be empty but must be a string. Endpoints may be left out, which counts as an
    // empty list, but null or another type is refused.
    const QJsonValue name = request.body.value(QLatin1String("name"));
    const QJsonValue endpoints = request.body.value(QLatin1String("endpoints"));
    if (!name.isString() || !(endpoints.isArray() || endpoints.isUndefined()))
        return transferRefusal(Status::BadRequest, "请求格式错误");

    // The tests run left to right: the oldest device is forgotten only when an unknown one arrives
    // at a user who already has 64. A heartbeat from a known device displaces nothing.
    if (!m_tasks.hasDevice(request.userId, request.device) && m_tasks.deviceCount(request.userId) >= MaxDevicesPerUser
        && !m_tasks.forgetOldestDevice(request.userId, request.device))
        return transferStoreFailed();
    TransferDevice device;
    device.id = request.device;
    device.userId = request.userId;
    device.name = deviceName(name.toString());
    device.endpoints = checkedEndpoints(endpoints.toArray());
    device.lastSeen = request.now;
    // A program that closes says so: the other computers stop listing it at once, not a minute later.
    const bool leaving = request.body.value(QLatin1String("offline")).toBool(false);
    // Zero lies before any real online cutoff, so the device drops out of the lists while its
    // registration stays.
    if (leaving)
        device.lastSeen = 0;
    if (!m_tasks.saveDevice(device))
        return transferStoreFailed();
    if (leaving)
        return transferAnswer(QJsonObject { { "server_time", request.now } });

    // Own devices go in before linked ones, so an id found in both is listed once and without the
    // external mark.
    QJsonArray devices;
    QSet<QString> listed;
    for (const TransferDevice& known : m_tasks.devices(request.userId, request.now - DeviceOnlineSeconds)) {
        devices.append(known.record());
        listed.insert(known.id);
    }
    // Computers of other accounts paired with this one.
    for (const TransferDevice& linked : m_links->linkedDevices({ request.userId, request.device },
                                                               request.now - DeviceOnlineSeconds)) {
        if (listed.contains(linked.id))
            continue;
        QJsonObject record = linked.record();
        record.insert("external", true);
        devices.append(record);
        listed.insert(linked.id);
    }
    QJsonArray tasks;
    for (const TransferTask& task : m_tasks.tasksOfDevice(request.userId, request.device))
        tasks.append(task.record());
    // At time 1000 with three tasks the snapshot reads "v1.1000.3"; it follows the clock, so it
    // can differ while the tasks are the same.
    return transferAnswer(QJsonObject {
        { "server_time", request.now },
        { "devices", devices },
        { "tasks", tasks },
        { "snapshot", QStringLiteral("v1.%1.%2").arg(request.now).arg(tasks.size()) },
    });
}

// Creates a task under an id the sender chose. Nothing of the offer is written before insertTask,
// so a refused one leaves no task behind.
TransferReply TransferActions::offer(const Request& request)
{
    const QJsonObject& body = request.body;
    TransferTask task;
    task.id = body.value(QLatin1String("id")).toString();
    if (!isHexId(task.id, 32))
        return transferRefusal(Status::BadRequest, "任务标识无效");

    const QJsonValue name = body.value(QLatin1String("name"));
    const QJsonValue digest = body.value(QLatin1String("sha256"));
    const std::optional<qint64> size = wholeNumber(body.value(QLatin1String("size")));
    task.name = name.toString();
    task.sha256 = digest.toString();
    // The name must be a single path component, as a slash, backslash or dot name could point the
    // receiver elsewhere. The digest must be a string but may be empty. An empty optional fails
    // the size test, a value of 0 does not, so empty files can be offered.
    if (!name.isString() || task.name.isEmpty() || task.name.size() > MaxPayloadNameChars
        || hasControlCharacter(task.name) || task.name.contains(QLatin1Char('/')) || task.name.contains(QLatin1Char('\\'))
        || task.name == QLatin1String(".") || task.name == QLatin1String("..") || !digest.isString()
        || task.sha256.size() > MaxDigestChars || hasControlCharacter(task.sha256) || !size)
        return transferRefusal(Status::BadRequest, "文件信息无效");
    task.size = *size;

    const QJsonValue mode = body.value(QLatin1String("transport_mode"));
    // Only a missing field means auto; a JSON null becomes an empty string and is refused.
    task.transportMode = mode.isUndefined() ? QStringLiteral("auto") : mode.toString();
    if (!isTransportMode(task.transportMode))
        return transferRefusal(Status::BadRequest, "传输方式无效");

    task.recipient = body.value(QLatin1String("recipient")).toString();
    // Tested before the ownership lookup, which the sender would pass as a registered device of
    // the same user.
    if (task.recipient == request.device)
        return transferRefusal(Status::BadRequest, "不能发送给本机");
    // The user's own computers, and computers of other accounts paired with the sending one.
    std::optional<qint64> recipientOwner;
    // Own devices are tried first. For any other id the link must belong to the sending device,
    // and the user it yields is stored so that taskAction can demand it of the recipient.
    if (isHexId(task.recipient, 32))
        recipientOwner = m_tasks.hasDevice(request.userId, task.recipient)
            ? std::optional<qint64>(request.userId)
            : m_links->linkedUser({ request.userId, request.device }, task.recipient);
    if (!recipientOwner)
        return transferRefusal(Status::Forbidden, "接收设备不存在，或未与本机连接");

    // Any stored task with this id counts, whoever its sides are and even if it has ended, so ids
    // cannot be reused while the task is kept.
    if (m_tasks.task(task.id))
        return transferRefusal(Status::Conflict, "任务已存在");
    if (m_tasks.unfinishedTaskCount(request.userId) >= MaxUnfinishedTasks)
        return transferRefusal(Status::TooManyRequests, "未完成的任务过多，请稍后再试");

    task.sender = request.device;
    task.senderUser = request.userId;
    task.recipientUser = *recipientOwner;
    // Each task gets its own secret, which saved clears at the end; an empty token counts as a
    // failure, so no task is stored without one.
    task.secret = QString::fromLatin1(newToken());
    if (task.secret.isEmpty())
        return transferStoreFailed();
    task.state = QStringLiteral("offered");
    task.created = request.now;
    task.updated = double(request.now);
    if (!m_tasks.insertTask(task))
        return transferStoreFailed();
    const std::optional<TransferTask> stored = m_tasks.task(task.id);
    if (!stored)
        return transferStoreFailed();
    return transferAnswer(QJsonObject { { "task", stored->record() } });
}

TransferReply TransferActions::taskAction(const Request& request)
{
    const QString id = request.body.value(QLatin1String("id")).toString();
    if (!isHexId(id, 32))
        return transferRefusal(Status::BadRequest, "任务标识无效");
    std::optional<TransferTask> task = m_tasks.task(id);
    // A task is seen only by its two sides; to anyone else it does not exist.
    if (!task)
        return taskNotFound();
    // Device and user must both match. The sides cannot coincide, because offer refuses the
    // sending device as recipient.
    Side side;
    if (task->sender == request.device && task->senderUser == request.userId)
        side = Side::Sender;
    else if (task->recipient == request.device && task->recipientUser == request.userId)
        side = Side::Recipient;
    else
        return taskNotFound();

    const QString& action = request.action;
    if (action == QLatin1String("progress"))
        return progress(request, *task, side);
    if (action == QLatin1String("relay-grant"))
        return relayGrant(request, *task, side);
    if (action == QLatin1String("diagnostics-report"))
        return diagnostics(request, *task);
    if (action == QLatin1String("upload-grant") || action == QLatin1String("ready")) {
        if (side != Side::Sender)
            return transferRefusal(Status::Forbidden, "只有发送方可以执行此操作");
        return action == QLatin1String("ready") ? ready(*task) : uploadGrant(request, *task);
    }
    if (action == QLatin1String("download-grant")) {
        if (side != Side::Recipient)
            return transferRefusal(Status::Forbidden, "只有接收方可以执行此操作");
        return downloadGrant(request, *task);
    }
    // Only state moves are left. changeState tests the side itself, since cancel, error and retry
    // are open to both.
    return changeState(request, *task, side);
}

// The state moves of the actions: accept, decline, cancel, complete, retry, error, relay-request and fallback.
// A repeated request finds its move already made and answers with the task as it is; final states never change.
TransferReply TransferActions::changeState(const Request& request, TransferTask& task, Side side)
{
    const QString& action = request.action;
    // A reference, not a copy: it changes with task.state, so tests on the old state must come
    // before the assignment.
    const QString& state = task.state;
    const bool final = isFinalTransferState(state);
    const auto recipientOnly = action == QLatin1String("accept") || action == QLatin1String("decline")
        || action == QLatin1String("complete") || action == QLatin1String("relay-request")
        || action == QLatin1String("fallback");
    if (recipientOnly && side != Side::Recipient)
        return transferRefusal(Status::Forbidden, "只有接收方可以执行此操作");
    // Answers without saving, so a repeated request does not refresh the updated stamp.
    const auto unchanged = [&task] { return transferAnswer(QJsonObject { { "task", task.record() } }); };

    // Handled before the general tests for ended tasks, so a late cancel or error gets the task as
    // it is, not a conflict.
    if (action == QLatin1String("cancel") || action == QLatin1String("error")) {
        if (final)
            return unchanged();
        if (action == QLatin1String("cancel")) {
            task.state = QStringLiteral("cancelled");
            // A sender that can no longer serve the task says why, as a code: both sides then show the same reason.
            const QString reason =
                side == Side::Sender ? request.body.value(QLatin1String("reason")).toString() : QString();
            // A recipient's reason is read as empty, and unknown codes match neither test. Both
            // end in the last branch, so the client's own wording is not stored.
            if (reason == QLatin1String("source_changed"))
                task.error = text("源文件已改变，请重新发送");
            else if (reason == QLatin1String("source_lost"))
                task.error = text("本机已无该文件的发送记录，请重新发送");
            else
                task.error.clear();  // an interruption before a plain cancel is not why the task ended
        } else {
            // The state stays as it was, so the task remains open and retry can clear this
            // message.
            task.error = text("传输中断，可重试");
        }
        return saved(task);
    }
    if (action == QLatin1String("accept") || action == QLatin1String("decline")) {
        const QString target = action == QLatin1String("accept") ? QStringLiteral("accepted") : QStringLiteral("declined");
        // Tested before final so that a repeated decline gets the declined task, not a conflict.
        if (state == target)
            return unchanged();
        if (final)
            return taskEnded();
        // Once the task has moved on, say to relay_requested, a late accept would set it back.
        if (state != QLatin1String("offered"))
            return wrongState();
        task.state = target;
        return saved(task);
    }
    if (action == QLatin1String("complete")) {
        if (state == QLatin1String("completed"))
            return unchanged();
        if (final)
            return taskEnded();
        // The other open states may all complete, so a file that arrives while a relay or cloud
        // request is pending still ends the task.
        if (state == QLatin1String("offered") || state == QLatin1String("staged"))
            return wrongState();
        task.state = QStringLiteral("completed");
        task.completedAt = double(request.now);
        // The last progress reports of either side may never come; a completed task moved all of its bytes.
        task.uploaded = std::max(task.uploaded, task.size);
        // With a size of 100, a count of 40 becomes 100, while max leaves a higher reported count
        // alone.
        task.received = std::max(task.received, task.size);
        return saved(task);
    }
    if (final)
        return taskEnded();
    if (action == QLatin1String("retry")) {
        // A relay attempt given up on either side starts afresh under a new epoch.
        task.error.clear();
        // In other open states retry only clears the error: an accepted task stays accepted.
        if (state == QLatin1String("relay_requested"))
            task.relayEpoch = newRelayEpoch();
        return saved(task);
    }

    // A mode fixed in the offer is binding: a direct task can go neither to the relay nor to the
    // cloud.
    const QString mode = task.transportMode;
    if (action == QLatin1String("relay-request")) {
        if (mode != QLatin1String("auto") && mode != QLatin1String("relay"))
            return transferRefusal(Status::Conflict, "指定传输方式不可用");
        // Unlike the other moves, a repeat is not answered unchanged: it draws a new epoch, and a
        // grant issued earlier then carries an outdated one.
        if (state != QLatin1String("accepted") && state != QLatin1String("relay_requested"))
            return wrongState();
        task.state = QStringLiteral("relay_requested");
        task.relayEpoch = newRelayEpoch();
        return saved(task);
    }
    // fallback
    if (mode != QLatin1String("auto") && mode != QLatin1String("cloud"))
        return transferRefusal(Status::Conflict, "指定传输方式不可用");
    // Going back from cloud_ready to cloud_requested would block the download until the sender
    // reported ready again.
    if (state == QLatin1String("cloud_requested") || state == QLatin1String("cloud_ready"))
        return unchanged();
    if (state != QLatin1String("accepted") && state != QLatin1String("relay_requested"))
        return wrongState();
    task.state = QStringLiteral("cloud_requested");
    return saved(task);
}

// Takes a running total, not an increment: after 500, a report of 800 makes the count 800, not
// 1300.
TransferReply TransferActions::progress(const Request& request, TransferTask& task, Side side)
{
    const std::optional<qint64> bytes = wholeNumber(request.body.value(QLatin1String("bytes")));
    if (!bytes)
        return transferRefusal(Status::BadRequest, "请求格式错误");
    qint64& moved = side == Side::Sender ? task.uploaded : task.received;
    // Counts only grow: a report overtaken by a later one changes nothing.
    if (isFinalTransferState(task.state) || *bytes <= moved)
        return transferAnswer(QJsonObject { { "task", task.record() } });
    moved = *bytes;
    // saved renews the updated stamp, so a slow transfer that keeps reporting progress does not
    // look idle to the expiry.
    return saved(task);
}

TransferReply TransferActions::relayGrant(const Request& request, TransferTask& task, Side side)
{
    if (isFinalTransferState(task.state))
        return taskEnded();
    if (task.state != QLatin1String("relay_requested"))
        return wrongState();
    // A refusal by configuration, an absent relay and a grant the relay does not give all leave an
    // empty object and so share one 503.
    RelayServer* relay = m_config.relayGrantsRefused ? nullptr : relayServer(m_serviceContext);
    QJsonObject grant = relay ? relay->issueGrant(request.userId, task.id,
                                                  side == Side::Sender ? RelaySide::Send : RelaySide::Receive)
                              : QJsonObject();
    if (grant.isEmpty())
        return transferRefusal(Status::ServiceUnavailable, "加速服务暂不可用，请稍后重试");
    grant.insert("relay_epoch", task.relayEpoch);
    grant.insert("task", task.record());
    return transferAnswer(grant);
}

TransferReply TransferActions::uploadGrant(const Request& request, TransferTask& task)
{
    if (isFinalTransferState(task.state))
        return taskEnded();
    if (task.state != QLatin1String("cloud_requested") && task.state != QLatin1String("cloud_ready"))
        return wrongState();
    ObjectStore* store = objectStore(m_serviceContext);
    QJsonObject grant = store ? store->issueUploadGrant(request.userId, task.id) : QJsonObject();
    if (grant.isEmpty())
        return transferRefusal(Status::ServiceUnavailable, "中转存储暂不可用，请稍后重试");
    // Lets a sender that was interrupted after the upload go straight on to ready.
    grant.insert("already_uploaded", m_tasks.objectStored(ObjectStore::Bucket, objectKey(task.id), request.now));
    grant.insert("task", task.record());
    return transferAnswer(grant);
}

// Takes no request, so it relies on taskAction having admitted only the sender, and it reads the
// clock itself.
TransferReply TransferActions::ready(TransferTask& task)
{
    if (task.state == QLatin1String("cloud_ready"))
        return transferAnswer(QJsonObject { { "task", task.record() } });
    if (isFinalTransferState(task.state))
        return taskEnded();
    if (task.state != QLatin1String("cloud_requested"))
        return wrongState();
    // The receiver would only find nothing to download.
    if (!m_tasks.objectStored(ObjectStore::Bucket, objectKey(task.id), m_config.currentTime()))
        return transferRefusal(Status::Conflict, "中转文件尚未上传完成");
    // downloadGrant issues a URL in this state alone, so it is set only after the object was found
    // stored.
    task.state = QStringLiteral("cloud_ready");
    return saved(task);
}

TransferReply TransferActions::downloadGrant(const Request& request, TransferTask& task)
{
    if (isFinalTransferState(task.state))
        return taskEnded();
    if (task.state != QLatin1String("cloud_ready"))
        return wrongState();
    ObjectStore* store = objectStore(m_serviceContext);
    if (!store)
        return transferRefusal(Status::ServiceUnavailable, "中转存储暂不可用，请稍后重试");
    // The user passed is the recipient, possibly of another account than the uploader; the key is
    // the same for both because it comes from the task id.
    const QUrl url = store->issueDownloadUrl(request.userId, ObjectStore::Bucket, objectKey(task.id));
    if (url.isEmpty())
        return transferRefusal(Status::NotFound, "中转文件不存在或已过期");
    // The default string form of a QUrl may decode percent escapes, which could alter the address
    // the client requests.
    return transferAnswer(QJsonObject { { "url", url.toString(QUrl::FullyEncoded) }, { "task", task.record() } });
}

// Has no state test, so reports about ended tasks are still taken, and the task itself is not
// changed.
TransferReply TransferActions::diagnostics(const Request& request, TransferTask& task)
{
    const QJsonValue events = request.body.value(QLatin1String("events"));
    if (!events.isArray() || events.toArray().size() > MaxEventsPerReport)
        return transferRefusal(Status::BadRequest, "请求格式错误");
    // Events are collected first and stored in one call, so an entry that is not an object refuses
    // the report before anything is written.
    QStringList kept;
    for (const QJsonValue& event : events.toArray()) {
        if (!event.isObject())
            return transferRefusal(Status::BadRequest, "请求格式错误");
        // Measured in compact form, so the sender's whitespace does not count. An event over the
        // limit is dropped without failing the report.
        const QByteArray compact = QJsonDocument(event.toObject()).toJson(QJsonDocument::Compact);
        if (compact.size() <= MaxEventBytes)
            kept.append(QString::fromUtf8(compact));
    }
    const int stored = m_tasks.addDiagnostics(task.id, request.device, request.now, kept, MaxDiagnosticsPerTask);
    return transferAnswer(QJsonObject { { "accepted", stored }, { "task", task.record() } });
}

TransferReply TransferActions::saved(TransferTask& task, QJsonObject data)
{
    // A finished task moves no more bytes: neither its key nor its staged object is kept.
    if (isFinalTransferState(task.state)) {
        // Cleared before updateTask, so the stored task loses its secret in the same write that
        // ends it. The removal below also runs for tasks that never used the cloud.
        task.secret.clear();
        if (ObjectStore* store = objectStore(m_serviceContext))
            store->removeObject(ObjectStore::Bucket, objectKey(task.id));
    }
    // The clock counts whole seconds, so two saves can read the same time; the previous stamp is
    // passed in as well.
    task.updated = nextUpdated(task.updated, m_config.currentTime());
    if (!m_tasks.updateTask(task))
        return transferStoreFailed();
    // Added after the write, so the answer carries the new stamp, and a failed write returns no
    // task.
    data.insert("task", task.record());
    return transferAnswer(data);
}

}  // namespace zoravi::service
