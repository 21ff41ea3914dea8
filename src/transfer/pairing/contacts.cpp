/*
 * Sends pairing actions to the service through call(), which runs one at a time, while a timer
 * polls the open requests beside it. Replies to connectCode(), respond() and the poll end in
 * handleRequest(), which ignores a request, prompts for it or stores its computer through
 * completeConnection(). Request ids are tracked in shared containers, and an id in
 * finishedRequests is not handled again. A change of user raises m_generation, and replies or code
 * expiries carrying an older value do nothing. One status string serves every path, so notices
 * compare it before they clear or restore it.
 */
#include "transfer/pairing/contacts.h"

#include "account/session.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUuid>

#include <utility>

namespace zoravi::transfer {
namespace {

const char* const SignInFirstText = "请先联网验证";
const char* const ConnectingText = "正在连接…";
const char* const SyncingSelfText = "正在同步本机备注…";
const char* const CodeValidText = "连接码有效期 10 分钟，重新生成后旧码失效";
const char* const CodeExpiredText = "连接码已过期，可重新生成；已连接的电脑仍可传输";
const char* const RemarkRequiredText = "请填写电脑备注（1–80字）";
const char* const RequestSentText = "连接申请已发送，等待对方同意并填写备注";
const char* const DisconnectedText = "已断开跨账号连接，已有传输可继续处理";
const char* const RequestExpiredText = "连接申请已过期，请重新输入连接码";
const char* const PeerRejectedText = "对方已拒绝连接申请";
const char* const RejectedHereText = "已拒绝连接申请";
const char* const RemarkSaveFailedText = "备注保存失败，请检查本机存储权限后重试";
const char* const ConnectedText = "已连接：%1，可选择电脑发送文件";
const char* const ProfileSyncFailedText = "电脑备注同步失败：%1，将自动重试";

constexpr int maxRemarkLength = 80;
// Equals the length of QUuid::Id128 text, 32 hex digits without braces or dashes, which
// connectCode() sends as its request id.
constexpr qsizetype requestIdLength = 32;

// A missing key or a value that is not a string gives an empty string, so callers can compare or
// measure the result without checking the type first.
QString requestField(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

}  // namespace

Contacts::Contacts(account::Session& session, QString deviceId, QObject* parent, PairingTimings timings)
    : QObject(parent)
    , m_session(session)
    , m_deviceId(std::move(deviceId))
    , m_timings(timings)
{
    m_profiles = new ContactProfiles(session, m_deviceId, this, timings.profileExchangeMs);
    connect(m_profiles, &ContactProfiles::changed, this, &Contacts::profilesChanged);
    m_pollTimer.setInterval(timings.pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &Contacts::pollRequests);
    m_connectedNotice.setSingleShot(true);
    m_connectedNotice.setInterval(timings.connectedNoticeMs);
    connect(&m_connectedNotice, &QTimer::timeout, this, [this] {
        // A sync failure may have covered the notice and saved it for later. Dropping that copy
        // keeps an outdated notice from coming back when the sync recovers.
        if (m_statusBeforeSyncFailure == m_connectedStatus)
            m_statusBeforeSyncFailure.clear();
        // The notice is cleared only while it is still the text shown; a newer status stays.
        if (!m_connectedStatus.isEmpty() && m_status == m_connectedStatus) {
            m_status.clear();
            emit changed();
        }
        m_connectedStatus.clear();
    });
    connect(&m_session, &account::Session::changed, this, &Contacts::resetUser);
    // The session may already be signed in at this point, with no change signal to follow, so the
    // user is taken over once by hand.
    resetUser();
}

Contacts::~Contacts() = default;

bool Contacts::isValidRemark(const QString& text)
{
    // Checked on the trimmed text: a trailing newline passes, a tab between two letters does not.
    // Whoever stores a remark must therefore trim it as well.
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && trimmed.size() <= maxRemarkLength && !trimmed.contains(control);
}

// Runs one user action. While another is in flight the request is dropped without a status, and
// success is skipped when the service reports an error.
void Contacts::call(QJsonObject request, std::function<void(QJsonObject)> success)
{
    if (m_busy)
        return;
    if (!m_session.isSignedIn()) {
        m_status = QString::fromUtf8(SignInFirstText);
        emit changed();
        return;
    }
    m_busy = true;
    // Lets pollRequests() notice that an action began after its listing was asked for.
    ++m_callCount;
    m_status = QString::fromUtf8(ConnectingText);
    emit changed();

    request.insert(QLatin1String("device"), m_deviceId);
    const quint64 generation = m_generation;
    m_session.rpc(request, this,
                  [this, generation, success = std::move(success)](const QJsonObject& data, const QString& error) {
                      // resetUser() has already cleared m_busy, and the next user may have a call
                      // of their own running, so a late reply must not touch the flag.
                      if (generation != m_generation)
                          return;
                      // Cleared before success runs, so slots reached from there can start another
                      // call.
                      m_busy = false;
                      if (!error.isEmpty()) {
                          m_status = QString(error).replace(QStringLiteral("配对码"), QStringLiteral("连接码"));
                      } else if (success) {
                          success(data);
                      }
                      emit changed();
                  });
}

void Contacts::generate()
{
    if (m_userId == 0 || m_busy)
        return;
    // The code is asked for only once the service holds this computer's remark. Until then the
    // wish is kept in m_generatePending, and profilesChanged() calls this method again.
    if (!m_profiles->isLoaded() || m_profiles->isSelfDirty()) {
        m_generatePending = true;
        m_status = QString::fromUtf8(SyncingSelfText);
        emit changed();
        m_profiles->refresh();
        return;
    }
    if (!isValidRemark(m_profiles->selfLabel())) {
        emit selfNameRequired();
        return;
    }
    const QJsonObject request {
        { QLatin1String("action"), QStringLiteral("receive-code") },
        { QLatin1String("profiles_v1"), true },
    };
    call(request, [this](const QJsonObject& data) {
        // Going through QVariant accepts a number as well as a string: 123456 becomes "123456",
        // where QJsonValue::toString() would give an empty string.
        m_code = data.value(QLatin1String("code")).toVariant().toString();
        m_status = QString::fromUtf8(CodeValidText);
        const quint64 generation = m_generation;
        const QString code = m_code;
        const auto expire = [this, generation, code] {
            // Expiry ends only the code it was started for. With the default ten minutes, a code
            // made at minute 0 and replaced at minute 5 leaves the newer one alone at minute 10;
            // that one ends at minute 15.
            if (generation != m_generation || m_code != code)
                return;
            m_code.clear();
            m_status = QString::fromUtf8(CodeExpiredText);
            emit changed();
        };
        if (m_startCodeLifetime)
            m_startCodeLifetime(m_timings.codeLifetimeMs, expire);
        else
            QTimer::singleShot(m_timings.codeLifetimeMs, Qt::CoarseTimer, this, expire);
    });
}

void Contacts::connectCode(const QString& code, const QString& remark)
{
    if (!isValidRemark(remark)) {
        m_status = QString::fromUtf8(RemarkRequiredText);
        emit changed();
        return;
    }
    const QJsonObject request {
        { QLatin1String("action"), QStringLiteral("connect-code") },
        { QLatin1String("code"), code.trimmed() },
        { QLatin1String("approval_v1"), true },
        { QLatin1String("request_id"), QUuid::createUuid().toString(QUuid::Id128) },
    };
    call(request, [this, remark](const QJsonObject& data) {
        const QString id = requestField(data, "id");
        if (id.size() != requestIdLength)
            return;
        // The remark and the status are set before handleRequest(), since the reply may already be
        // approved or rejected: approval looks the remark up, and either outcome may replace the
        // status.
        requestRemarks.insert(id, remark);
        openRequests.insert(id);
        m_status = QString::fromUtf8(RequestSentText);
        handleRequest(data);
    });
}

void Contacts::disconnectPeer(const QString& peer)
{
    const QJsonObject request {
        { QLatin1String("action"), QStringLiteral("disconnect-peer") },
        { QLatin1String("peer"), peer },
    };
    call(request, [this](const QJsonObject&) {
        m_status = QString::fromUtf8(DisconnectedText);
        emit refreshNeeded();
    });
}

void Contacts::respond(const QString& requestId, bool accept, const QString& remark)
{
    if (accept) {
        if (!isValidRemark(remark))
            return;
        // Kept before the call, because handleRequest() reads it from here when the reply says
        // approved, and then completes without prompting.
        requestRemarks.insert(requestId, remark);
    }
    const QJsonObject request {
        { QLatin1String("action"), QStringLiteral("respond-connection") },
        { QLatin1String("request_id"), requestId },
        { QLatin1String("accept"), accept },
        { QLatin1String("remark"), remark },
    };
    call(request, [this](const QJsonObject& data) { handleRequest(data); });
}

void Contacts::pollRequests()
{
    if (m_userId == 0 || m_polling || m_busy)
        return;
    m_polling = true;
    const quint64 generation = m_generation;
    const quint64 callCount = m_callCount;
    const QJsonObject request {
        { QLatin1String("action"), QStringLiteral("connection-requests") },
        { QLatin1String("device"), m_deviceId },
    };
    m_session.rpc(request, this, [this, generation, callCount](const QJsonObject& data, const QString& error) {
        if (generation != m_generation)
            return;
        m_polling = false;
        // A request answered meanwhile may already have changed what this listing says.
        if (!error.isEmpty() || callCount != m_callCount)
            return;

        QSet<QString> seen;
        for (const QJsonValue& value : data.value(QLatin1String("requests")).toArray()) {
            const QJsonObject request = value.toObject();
            seen.insert(requestField(request, "id"));
            handleRequest(request);
            // Slots reached from handleRequest() may change the user. Going on would write the
            // previous user's ids into the containers resetUser() has just emptied.
            if (generation != m_generation)
                return;
        }

        // Iterates over a copy, since slots of requestFinished() may lead to changes in
        // openRequests.
        const QSet<QString> open = openRequests;
        for (const QString& id : open) {
            // An open id missing from the listing counts as expired unless it was finished here. A
            // request completed earlier therefore leaves the list without an expiry message.
            if (seen.contains(id) || finishedRequests.contains(id))
                continue;
            finishedRequests.insert(id);
            promptedRequests.remove(id);
            requestRemarks.remove(id);
            m_status = QString::fromUtf8(RequestExpiredText);
            emit requestFinished(id);
            if (generation != m_generation)
                return;
        }

        // All containers shrink to the listed ids. With A and B open and a listing of B and C, A
        // has just expired, B and C stay open, and whatever was kept for A is forgotten. A
        // finished id is remembered as long as it is listed, so it is not handled twice.
        openRequests = seen;
        promptedRequests.intersect(seen);
        finishedRequests.intersect(seen);
        for (auto it = requestRemarks.begin(); it != requestRemarks.end();) {
            if (seen.contains(it.key()))
                ++it;
            else
                it = requestRemarks.erase(it);
        }
        emit changed();
    });
}

void Contacts::handleRequest(const QJsonObject& request)
{
    const QString id = requestField(request, "id");
    const QString state = requestField(request, "state");
    if (id.size() != requestIdLength || finishedRequests.contains(id))
        return;
    openRequests.insert(id);

    if (state == QLatin1String("rejected")) {
        finishedRequests.insert(id);
        promptedRequests.remove(id);
        requestRemarks.remove(id);
        // The source is the computer that typed the code, so a rejection seen in that role came
        // from the other side.
        const bool peerRejected = requestField(request, "role") == QLatin1String("source");
        m_status = QString::fromUtf8(peerRejected ? PeerRejectedText : RejectedHereText);
        emit requestFinished(id);
        return;
    }

    if (state == QLatin1String("approved")) {
        QString remark = requestRemarks.value(id);
        // Decides whether the pairing is announced: a remark entered here is news, one recovered
        // from the saved list is not.
        const bool givenHere = isValidRemark(remark);
        if (!givenHere) {
            // Without an answer given here, only a computer already kept (and not removed) by this user is
            // completed silently; the service's approval alone adds nobody.
            const QString peerId = requestField(request.value(QLatin1String("peer")).toObject(), "id");
            for (const QJsonValue& value : loadConnections(m_userId)) {
                const QJsonObject entry = value.toObject();
                if (requestField(entry, "id") == peerId && !entry.value(QLatin1String("hidden")).toBool()
                    && isValidRemark(requestField(entry, "label")))
                    remark = requestField(entry, "label");
            }
        }
        if (isValidRemark(remark))
            completeConnection(request, remark, givenHere);
        else
            prompt(request);
        return;
    }

    // In any other state only the target has something to answer; the source just keeps the id in
    // openRequests and waits for a later poll.
    if (requestField(request, "role") == QLatin1String("target"))
        prompt(request);
}

void Contacts::prompt(const QJsonObject& request)
{
    const QString id = requestField(request, "id");
    if (promptedRequests.contains(id))
        return;
    // Each poll lists the request again, so without this mark the approval signal would repeat
    // every few seconds.
    promptedRequests.insert(id);
    QJsonObject shown = request;
    shown.insert(QLatin1String("name"), withoutTags(requestField(request, "name")));
    emit approvalRequired(shown);
}

void Contacts::completeConnection(const QJsonObject& request, const QString& remark, bool announce)
{
    // Checked again because this method is public and can be called without passing through
    // handleRequest().
    if (m_userId == 0 || !isValidRemark(remark) || requestField(request, "state") != QLatin1String("approved"))
        return;
    const QString id = requestField(request, "id");
    QJsonObject peer = request.value(QLatin1String("peer")).toObject();
    peer.insert(QLatin1String("name"), withoutTags(requestField(peer, "name")));

    // Saving comes before the id is marked finished. If it fails, the id stays unfinished and a
    // remark in requestRemarks is kept, so a later poll that lists the request tries again.
    if (!upsertConnection(m_userId, peer, remark)) {
        m_status = QString::fromUtf8(RemarkSaveFailedText);
        emit changed();
        return;
    }
    finishedRequests.insert(id);
    promptedRequests.remove(id);
    requestRemarks.remove(id);
    // The other computer paired with this computer's code, which the service takes once only.
    if (requestField(request, "role") == QLatin1String("target"))
        m_code.clear();

    const QString label = remark.trimmed();
    QJsonObject labelled = peer;
    labelled.insert(QLatin1String("label"), label);
    m_profiles->setLabel(labelled);
    if (announce) {
        m_status = QString::fromUtf8(ConnectedText).arg(label);
        m_connectedStatus = m_status;
        // Starting a running timer restarts it, so a second pairing gets the full display time.
        m_connectedNotice.start();
    }

    emit connected(requestField(peer, "id"));
    emit refreshNeeded();
    emit requestFinished(id);
    emit changed();
}

void Contacts::profilesChanged()
{
    if (m_generatePending && m_profiles->isLoaded() && !m_profiles->isSelfDirty()) {
        // Cleared before the call, so later profile changes do not ask for another code.
        m_generatePending = false;
        generate();
        return;
    }
    if (!m_profiles->lastError().isEmpty()) {
        // Saves the status only when it is not the failure itself. If failure F1 replaces status X
        // and F2 then replaces F1, X stays saved and returns after the next good sync.
        if (m_syncFailureStatus.isEmpty() || m_status != m_syncFailureStatus)
            m_statusBeforeSyncFailure = m_status;
        m_status = QString::fromUtf8(ProfileSyncFailedText).arg(m_profiles->lastError());
        m_syncFailureStatus = m_status;
        emit changed();
    } else if (!m_syncFailureStatus.isEmpty() && m_profiles->isLoaded()) {
        // The retry went through: the failure no longer holds, unless something else has been said since.
        if (m_status == m_syncFailureStatus) {
            m_status = m_statusBeforeSyncFailure;
            emit changed();
        }
        m_syncFailureStatus.clear();
        m_statusBeforeSyncFailure.clear();
    }
}

void Contacts::resetUser()
{
    const qlonglong current = m_session.isSignedIn() ? m_session.userId() : 0;
    // The session can signal a change without a change of user; running pairings must survive
    // that.
    if (current == m_userId)
        return;
    // Makes replies and code expiries still on their way for the previous user stale.
    ++m_generation;
    m_userId = current;
    m_code.clear();
    m_status.clear();
    m_connectedNotice.stop();
    m_connectedStatus.clear();
    m_syncFailureStatus.clear();
    m_statusBeforeSyncFailure.clear();
    // Stale replies return before clearing these flags, so left set they would block call() and
    // pollRequests() for the next user.
    m_busy = false;
    m_polling = false;
    m_generatePending = false;
    promptedRequests.clear();
    finishedRequests.clear();
    openRequests.clear();
    requestRemarks.clear();
    emit changed();
    if (m_userId != 0)
        m_pollTimer.start();
    else
        m_pollTimer.stop();
}

}  // namespace zoravi::transfer

#include "moc_contacts.cpp"
