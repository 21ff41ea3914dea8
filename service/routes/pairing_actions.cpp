/*
 * Pairs two computers by a short code and keeps the remarks a user gives to computers. One
 * computer draws a code, the other types it and so creates a pending request, and the code's owner
 * accepts or refuses it. call() checks that the device is registered and passes the action on; all
 * lasting state is reached through m_pairing. The caller supplies the time, so every check and
 * write of one call uses the same moment. Where two calls may compete, a failed write is followed
 * by a fresh read that tells a lost race from a store failure.
 */
#include "service/routes/pairing_actions.h"

#include "service/base/service_text.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>

namespace zoravi::service {
namespace {

using Status = RouteStatus;

// Letters and digits that cannot be mistaken for one another when read aloud or typed (no 0/O, 1/I/L).
constexpr char CodeAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// Applies to the raw text, before blanks are trimmed and the length of a code is checked.
constexpr qsizetype MaxTypedCodeChars = 32;
// Counted as QString::size() counts, in UTF-16 units: a character outside the basic plane, such as
// most emoji, takes two of the 80.
constexpr qsizetype MaxRemarkChars = 80;
constexpr qsizetype MaxMachineNameChars = 80;
// Goes into the cutoff for purging codes. While an old code is still on record, connectCode() can
// say that it was used or has expired instead of calling it invalid.
constexpr qint64 CodeKeepSeconds = 86400;

// Two separate counts per user: drawing codes does not eat into the allowance for mistyped ones,
// nor the other way round.
const QString CodeEvent = QStringLiteral("code");
const QString FailedCodeEvent = QStringLiteral("failed-code");

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// The remark rule the clients apply: 1 to 80 characters after trimming, no control characters. The trimmed text,
// or nothing.
std::optional<QString> remark(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // Trimming comes first, so a tab or line break at either end is dropped, while one inside the
    // text refuses the remark: "  Office " gives "Office", but "Of", tab, "fice" gives nothing.
    const QString trimmed = value.toString().trimmed();
    if (trimmed.isEmpty() || trimmed.size() > MaxRemarkChars || std::any_of(trimmed.cbegin(), trimmed.cend(), isControl))
        return std::nullopt;
    return trimmed;
}

// A machine name as others are shown it: cut to its cap, control characters blanked.
QString machineName(const QJsonValue& value)
{
    // A value that is not a string gives an empty name, which contactProfiles() takes as no name
    // sent.
    QString name = value.toString().left(MaxMachineNameChars);
    std::replace_if(name.begin(), name.end(), isControl, QLatin1Char(' '));
    return name;
}

QString newCode()
{
    QString code;
    // sizeof counts the terminating zero as well: 32 - 1 leaves the 31 characters, and bounded(31)
    // draws an index from 0 to 30.
    for (int i = 0; i < PairingActions::CodeLength; ++i)
        code.append(QLatin1Char(CodeAlphabet[QRandomGenerator::system()->bounded(int(sizeof CodeAlphabet - 1))]));
    return code;
}

// The code as typed: surrounding blanks and letter case do not matter. Empty when it cannot be one of ours.
QString typedCode(const QString& typed)
{
    // Upper case comes before the check because the alphabet has capitals only. Look-alikes are
    // not corrected: a typed 0 or O is in no code and makes the whole text invalid.
    const QString code = typed.trimmed().toUpper();
    if (code.size() != PairingActions::CodeLength)
        return {};
    for (QChar c : code) {
        // The range test must come first: toLatin1() gives 0 for a character beyond Latin-1, and
        // strchr would find that 0 at the end of the alphabet.
        if (c.unicode() > 0x7f || !std::strchr(CodeAlphabet, c.toLatin1()))
            return {};
    }
    return code;
}

}  // namespace

// Keep this list in step with call(), which has no refusal for an unknown action.
bool PairingActions::handles(const QString& action)
{
    static const QStringList actions { "receive-code", "connect-code", "connection-requests", "respond-connection",
                                       "disconnect-peer", "contact-profiles" };
    return actions.contains(action);
}

TransferReply PairingActions::call(qint64 userId, const QString& device, const QString& action, const QJsonObject& body,
                                   qint64 now)
{
    const DeviceKey caller { userId, device };
    // Stands before every action, so the methods below can rely on the caller being a registered
    // device of this user.
    if (!m_pairing.hasDevice(caller))
        return transferRefusal(Status::Forbidden, "设备尚未登记，请稍后重试");
    if (action == QLatin1String("receive-code"))
        return receiveCode(caller, now);
    if (action == QLatin1String("connect-code"))
        return connectCode(caller, body, now);
    if (action == QLatin1String("connection-requests"))
        return connectionRequests(caller, now);
    if (action == QLatin1String("respond-connection"))
        return respondConnection(caller, body, now);
    if (action == QLatin1String("disconnect-peer"))
        return disconnectPeer(caller, body);
    // The last action has no test of its own: whatever matched nothing above ends here, so a new
    // action needs its branch before this line.
    return contactProfiles(caller, body, now);
}

TransferReply PairingActions::receiveCode(const DeviceKey& caller, qint64 now)
{
    // The limit counts the user's draws over the last 60 seconds, whichever of the user's
    // computers made them.
    if (m_pairing.countEvents(caller.userId, CodeEvent, now - 60) >= CodesPerMinute)
        return transferRefusal(Status::TooManyRequests, "生成连接码过于频繁，请稍后再试");
    // The draw is recorded before a code exists, so an attempt that ends in a failure counts
    // toward the limit too.
    if (!m_pairing.addEvent(caller.userId, CodeEvent, now, now - 60) || !m_pairing.purgeCodes(now - CodeKeepSeconds))
        return transferStoreFailed();
    // A draw that meets a code still on record is drawn again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString code = newCode();
        // The code is stored with the same expiry the client is told. The reason for a false is
        // not looked into, so the eight attempts also end the loop when the store itself keeps
        // failing.
        if (m_pairing.replaceCode(caller, code, now, now + CodeSeconds))
            return transferAnswer(QJsonObject { { "code", code }, { "expires_at", now + CodeSeconds } });
    }
    return transferStoreFailed();
}

// Counts the wrong code first and answers afterwards. If the count cannot be stored, the caller
// gets the store failure instead of the verdict, so no guess goes uncounted.
TransferReply PairingActions::codeRefused(const DeviceKey& caller, qint64 now, Status status, const char* detail)
{
    if (!m_pairing.addEvent(caller.userId, FailedCodeEvent, now, now - FailedCodeWindowSeconds))
        return transferStoreFailed();
    return transferRefusal(status, detail);
}

TransferReply PairingActions::connectCode(const DeviceKey& caller, const QJsonObject& body, qint64 now)
{
    const QString requestId = body.value(QLatin1String("request_id")).toString();
    const QJsonValue typed = body.value(QLatin1String("code"));
    if (!isHexId(requestId, 32))
        return transferRefusal(Status::BadRequest, "连接申请标识无效");
    if (!typed.isString() || typed.toString().size() > MaxTypedCodeChars)
        return transferRefusal(Status::BadRequest, "请输入对方的连接码");
    // Looked at before the code is, so once the limit is reached even a right code is refused
    // until older failures leave the window.
    if (m_pairing.countEvents(caller.userId, FailedCodeEvent, now - FailedCodeWindowSeconds) >= FailedCodesPerWindow)
        return transferRefusal(Status::TooManyRequests, "连接码输错次数过多，请 10 分钟后再试");
    // The client chooses the request id. A reused one is refused before the code is looked up, so
    // it neither spends the code nor counts as a wrong try.
    if (m_pairing.requestExists(requestId))
        return transferRefusal(Status::Conflict, "连接申请标识已被使用");

    const QString code = typedCode(typed.toString());
    // Text that cannot be a code is treated like an unknown one and counts as a failed try as
    // well.
    const std::optional<PairingCode> found = code.isEmpty() ? std::nullopt : m_pairing.code(code);
    if (!found)
        return codeRefused(caller, now, Status::NotFound, "连接码无效，请核对后重新输入");
    // Tested before the expiry, so a code that was both used and has since expired is reported as
    // used.
    if (found->usedAt > 0)
        return codeRefused(caller, now, Status::Conflict, "连接码已被使用，请让对方重新生成");
    // The expiry second itself is already too late: a code with expiresAt 1300 works at 1299 and
    // not at 1300.
    if (found->expiresAt <= now)
        return codeRefused(caller, now, Status::Gone, "连接码已过期，请让对方重新生成");
    // Compares the device id alone, whatever the user. Typing one's own code is a mistake, not a
    // guess, so it is not counted as a failure.
    if (found->owner.id == caller.id)
        return transferRefusal(Status::BadRequest, "不能连接本机，请输入另一台电脑的连接码");

    PairingRequest request;
    request.id = requestId;
    request.source = caller;
    request.target = found->owner;
    request.state = QStringLiteral("pending");
    request.created = now;
    request.updated = now;
    if (!m_pairing.createRequest(request, code, now)) {
        // Another request took the code a moment earlier.
        const std::optional<PairingCode> again = m_pairing.code(code);
        if (again && again->usedAt > 0)
            return transferRefusal(Status::Conflict, "连接码已被使用，请让对方重新生成");
        return transferStoreFailed();
    }
    return transferAnswer(record(request, caller));
}

TransferReply PairingActions::connectionRequests(const DeviceKey& caller, qint64 now)
{
    QJsonArray requests;
    for (const PairingRequest& request :
         m_pairing.requestsOf(caller, now - PendingRequestSeconds, now - FinishedRequestSeconds, MaxListedRequests))
        requests.append(record(request, caller));
    return transferAnswer(QJsonObject { { "requests", requests } });
}

TransferReply PairingActions::respondConnection(const DeviceKey& caller, const QJsonObject& body, qint64 now)
{
    const QString requestId = body.value(QLatin1String("request_id")).toString();
    const QJsonValue accept = body.value(QLatin1String("accept"));
    // The type is checked because toBool() would turn a missing or misspelt answer into false,
    // which would refuse the connection without the user having said so.
    if (!isHexId(requestId, 32) || !accept.isBool())
        return transferRefusal(Status::BadRequest, "请求格式错误");
    const std::optional<PairingRequest> request = m_pairing.request(requestId);
    // To anyone but its two computers a request does not exist.
    if (!request || (request->source != caller && request->target != caller))
        return transferRefusal(Status::NotFound, "连接申请不存在或已过期");
    // The asking computer knows of the request already, so it is told that it may not answer
    // instead of that nothing was found.
    if (request->target != caller)
        return transferRefusal(Status::Forbidden, "只有被连接的电脑可以处理这个连接申请");
    if (request->state != QLatin1String("pending"))
        return transferRefusal(Status::Conflict, "连接申请已处理");
    if (request->created < now - PendingRequestSeconds)
        return transferRefusal(Status::Gone, "连接申请已过期，请对方重新输入连接码");
    // The state was read before this write, so another answer may have come in between. The second
    // read reports that as a conflict; a request still pending means the store failed.
    if (!m_pairing.finishRequest(*request, accept.toBool(), now)) {
        const std::optional<PairingRequest> again = m_pairing.request(requestId);
        if (again && again->state != QLatin1String("pending"))
            return transferRefusal(Status::Conflict, "连接申请已处理");
        return transferStoreFailed();
    }
    // Read again so that the answer shows the state and times as stored.
    const std::optional<PairingRequest> finished = m_pairing.request(requestId);
    if (!finished)
        return transferStoreFailed();
    return transferAnswer(record(*finished, caller));
}

TransferReply PairingActions::disconnectPeer(const DeviceKey& caller, const QJsonObject& body)
{
    const QString peer = body.value(QLatin1String("peer")).toString();
    if (!isHexId(peer, 32))
        return transferRefusal(Status::BadRequest, "电脑标识无效");
    // Ending a pairing that already ended is no failure: the other side may have ended it first.
    const int ended = m_pairing.unlink(caller, peer);
    if (ended < 0)
        return transferStoreFailed();
    return transferAnswer(QJsonObject { { "peer", peer }, { "disconnected", ended > 0 } });
}

// Takes in the client's remarks and answers with the resulting set, in one exchange. The outer
// form and the computer's own remark are checked before anything is written.
TransferReply PairingActions::contactProfiles(const DeviceKey& caller, const QJsonObject& body, qint64 now)
{
    const QJsonValue imports = body.value(QLatin1String("imports"));
    const QJsonValue updates = body.value(QLatin1String("updates"));
    const QJsonValue selfLabel = body.value(QLatin1String("self_label"));
    // A missing list counts as empty, but an explicit null is refused.
    if (!(imports.isArray() || imports.isUndefined()) || !(updates.isArray() || updates.isUndefined())
        || imports.toArray().size() > MaxProfileItems || updates.toArray().size() > MaxProfileItems)
        return transferRefusal(Status::BadRequest, "请求格式错误");
    std::optional<QString> label;
    // A missing self_label leaves the stored remark alone; one that is present must be valid, so a
    // remark cannot be cleared here.
    if (!selfLabel.isUndefined()) {
        label = remark(selfLabel);
        if (!label)
            return transferRefusal(Status::BadRequest, "本机备注无效，请填写 1–80 个字");
    }

    if (label && !m_pairing.setSelfLabel(caller, *label, machineName(body.value(QLatin1String("machine_name"))), now))
        return transferStoreFailed();

    // Imports only add what the service does not know yet; updates are the user's latest changes and win.
    int known = m_pairing.profiles(caller.userId, MaxProfiles).size();
    // Updates run second, so an id in both lists ends with the update's values. With "A" on
    // record, an import of "B" is skipped and an update to "C" is saved.
    for (const auto& [items, overwrite] : { std::pair(imports.toArray(), false), std::pair(updates.toArray(), true) }) {
        for (const QJsonValue& item : items) {
            // An item that is no object becomes an empty one and drops out at the id check below.
            const QJsonObject entry = item.toObject();
            ContactProfile profile;
            profile.deviceId = entry.value(QLatin1String("id")).toString();
            const std::optional<QString> entryLabel = remark(entry.value(QLatin1String("label")));
            // A malformed entry is left out rather than failing the exchange: the client would send it forever.
            if (!isHexId(profile.deviceId, 32) || profile.deviceId == caller.id || !entryLabel)
                continue;
            const std::optional<ContactProfile> existing = m_pairing.profile(caller.userId, profile.deviceId);
            if (existing && !overwrite)
                continue;
            // The cap stops new contacts only; those already on record can still be changed when
            // it is reached.
            if (!existing && known >= MaxProfiles)
                continue;
            profile.label = *entryLabel;
            profile.name = machineName(entry.value(QLatin1String("name")));
            // An update without a machine name keeps the one on record instead of blanking it.
            if (profile.name.isEmpty() && existing)
                profile.name = existing->name;
            // Unlike the name, a missing flag is not kept from the record: it makes the contact
            // visible.
            profile.hidden = entry.value(QLatin1String("hidden")).toBool(false);
            // A failure ends the exchange here; entries saved before it are not undone by this
            // method.
            if (!m_pairing.saveProfile(caller.userId, profile, now))
                return transferStoreFailed();
            if (!existing)
                ++known;
        }
    }

    QJsonObject bindings;
    QJsonArray peers;
    for (const ContactProfile& profile : m_pairing.profiles(caller.userId, MaxProfiles)) {
        // Filled before the filter below, so bindings also holds contacts that are left out of
        // peers.
        bindings.insert(profile.deviceId, profile.profileId);
        // This computer is shown the remarks of the user's own computers and of those paired with it.
        const bool own = m_pairing.hasDevice({ caller.userId, profile.deviceId });
        if (!own && !m_pairing.isLinked(caller, profile.deviceId))
            continue;
        peers.append(QJsonObject {
            { "id", profile.deviceId },
            { "name", profile.name },
            { "label", profile.label },
            { "external", !own },
            { "hidden", profile.hidden },
            { "profile_id", profile.profileId },
        });
    }
    return transferAnswer(QJsonObject {
        { "self_label", m_pairing.selfLabel(caller) },
        { "bindings", bindings },
        { "peers", peers },
    });
}

// Describes a request as one of its two computers sees it. The viewer must be its source or
// target: anyone else would be shown as the target.
QJsonObject PairingActions::record(const PairingRequest& request, const DeviceKey& viewer)
{
    const bool asked = request.source == viewer;
    const DeviceKey& other = asked ? request.target : request.source;
    const QString name = m_pairing.deviceName(other);
    // The remark the other computer gave itself is the name its user chose to be known by.
    const QString label = m_pairing.selfLabel(other);
    // The peer's name stays the machine name, while the outer name prefers the remark: a computer
    // "PC-7" that calls itself "Office" gives "PC-7" inside and "Office" outside.
    return QJsonObject {
        { "id", request.id },
        { "state", request.state },
        { "role", asked ? "source" : "target" },
        { "peer", QJsonObject { { "id", other.id }, { "name", name }, { "external", other.userId != viewer.userId } } },
        { "name", label.isEmpty() ? name : label },
        { "created", request.created },
        { "updated", request.updated },
    };
}

}  // namespace zoravi::service
