/*
 * Keeps the signed-in user's contact labels in step with the account service. An edit is first
 * saved in the settings file, then sent by refresh() together with saved computers that have no
 * profile yet; applyReply() drops the edits the reply has settled, merges the rest of the reply
 * into the saved connections and queues another round while edits remain. m_busy lets one exchange
 * run at a time, and m_generation tells replies for an earlier user from current ones.
 */
#include "transfer/pairing/contact_profiles.h"

#include "account/session.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSettings>

#include <utility>

namespace zoravi::transfer {
namespace {

const char* const CacheWriteFailedText = "云端备注已保存，本机缓存写入失败，请检查磁盘权限";

QString stateKey(qlonglong userId)
{
    return QStringLiteral("contact-profiles/%1").arg(userId);
}

ContactProfileState loadProfileState(qlonglong userId)
{
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    return profileStateFromStored(settings.value(stateKey(userId)).toByteArray());
}

QString profileField(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

bool containsId(const QJsonArray& list, const QJsonValue& id)
{
    for (const QJsonValue& entry : list) {
        if (entry.toObject().value(QLatin1String("id")) == id)
            return true;
    }
    return false;
}

}  // namespace

ContactProfileState profileStateFromStored(const QByteArray& stored)
{
    // Above the read cap the state counts as empty: no label of its own and no edits waiting.
    if (stored.size() > maxStoredSettingsValue)
        return {};
    return QJsonDocument::fromJson(stored).object();
}

// Works on its own copy of the list and returns it. The bindings come first because the peers are
// then matched by the profile ids they fill in.
QJsonArray mergeProfileReply(QJsonArray list, const QJsonObject& data, const QJsonObject& pending, const QString& deviceId)
{
    const QJsonObject bindings = data.value(QLatin1String("bindings")).toObject();

    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject entry = list.at(i).toObject();
        // With bindings of { "A1": "p7" }, the saved entry with id A1 gets profile_id p7; entries
        // without a binding keep what they have.
        const QString profile = bindings.value(profileField(entry, "id")).toString();
        if (!profile.isEmpty()) {
            entry.insert(QLatin1String("profile_id"), profile);
            list.replace(i, entry);
        }
    }

    for (const QJsonValue& value : data.value(QLatin1String("peers")).toArray()) {
        QJsonObject peer = value.toObject();
        const QJsonValue peerProfile = peer.value(QLatin1String("profile_id"));
        const QJsonValue peerId = peer.value(QLatin1String("id"));
        // The stored list keeps only entries with a valid id: a peer without one would vanish on the next read, and
        // with it the saved computer of its profile it took the place of.
        if (!isValidId(peerId.toString()))
            continue;
        // A computer of another account is kept only through a pairing approved on this computer: the service's
        // list alone neither adds one nor puts its id in place of a saved one.
        if (peer.value(QLatin1String("external")).toBool() && !containsId(list, peerId))
            continue;

        // Of several entries for the same computer only the first in list order stays.
        qsizetype match = -1;
        // Goes from the end so that a removal leaves the indexes still to visit unchanged. With
        // matches at 4 and 1, match is first 4; at 1 the entry at 4 is removed and match becomes
        // 1. A peer without a name takes one from the matches on the way.
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            const QJsonObject entry = list.at(i).toObject();
            const QJsonValue entryProfile = entry.value(QLatin1String("profile_id"));
            const QJsonValue entryId = entry.value(QLatin1String("id"));
            // Two undefined values compare equal, so without these tests a peer lacking a profile
            // would match every entry lacking one.
            const bool matches = (!entryProfile.isUndefined() && entryProfile == peerProfile)
                || (!entryId.isUndefined() && entryId == peerId);
            if (!matches)
                continue;
            if (match >= 0)
                list.removeAt(match);
            match = i;
            if (profileField(peer, "name").isEmpty())
                peer.insert(QLatin1String("name"), entry.value(QLatin1String("name")));
        }

        // A local change still waiting for upload wins over the service's data.
        for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
            const QJsonObject queued = it.value().toObject();
            const QJsonValue queuedId = queued.value(QLatin1String("id"));
            const QJsonValue queuedProfile = queued.value(QLatin1String("profile_id"));
            // The third test finds an edit queued before its computer had a profile: queued under
            // A1, with the reply binding A1 to p7, it applies to the peer of p7 even if that peer
            // now has the id B2.
            const bool applies = (!queuedId.isUndefined() && queuedId == peerId)
                || (!queuedProfile.isUndefined() && queuedProfile == peerProfile)
                || (bindings.value(it.key()).isString() && bindings.value(it.key()) == peerProfile);
            if (!applies)
                continue;
            peer.insert(QLatin1String("label"), queued.value(QLatin1String("label")));
            peer.insert(QLatin1String("hidden"), queued.value(QLatin1String("hidden")).toBool());
        }

        if (match >= 0) {
            // The peer replaces the whole entry, so fields found only in the saved one are gone,
            // apart from a name taken over above.
            list.replace(match, peer);
        } else if (list.size() < maxSavedConnections) {
            list.append(peer);
        }
    }

    // Done last, so that this computer is also removed when the reply itself brought it in.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (profileField(list.at(i).toObject(), "id") == deviceId)
            list.removeAt(i);
    }

    return list;
}

ContactProfiles::ContactProfiles(account::Session& session, QString deviceId, Contacts* parent, int intervalMs)
    : QObject(parent)
    , m_session(session)
    , m_deviceId(std::move(deviceId))
{
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ContactProfiles::refresh);
    connect(&m_session, &account::Session::changed, this, &ContactProfiles::reload);
    // Called directly for a session that is already signed in and may not report a change.
    reload();
}

ContactProfiles::~ContactProfiles() = default;

void ContactProfiles::reload()
{
    // Signed out counts as user 0, so signing out and switching accounts take the same path. A
    // session change that keeps the user resets nothing, which leaves a running exchange and its
    // edits alone.
    const qlonglong current = m_session.isSignedIn() ? m_session.userId() : 0;
    if (current == m_userId)
        return;
    // Makes the reply to an exchange still running stale; that is why m_busy may be cleared below
    // without waiting for it.
    ++m_generation;
    m_userId = current;
    m_selfDirty = false;
    m_busy = false;
    m_loaded = false;
    m_selfLabel.clear();
    m_lastError.clear();
    m_pending = {};
    if (m_userId != 0) {
        const ContactProfileState state = loadProfileState(m_userId);
        m_selfLabel = profileField(state, "self");
        m_selfDirty = state.value(QLatin1String("self_dirty")).toBool();
        m_pending = state.value(QLatin1String("pending")).toObject();
        m_timer.start();
        // The timer first fires after a whole interval, so the first exchange is asked for here. A
        // refresh already queued stays queued and serves the new user.
        refreshSoon();
    } else {
        m_timer.stop();
    }
    emit changed();
}

bool ContactProfiles::save()
{
    if (m_userId == 0)
        return false;
    const QJsonObject state {
        { QLatin1String("self"), m_selfLabel },
        { QLatin1String("self_dirty"), m_selfDirty },
        { QLatin1String("pending"), m_pending },
    };
    return storeSettingsValue(stateKey(m_userId), QJsonDocument(state).toJson(QJsonDocument::Compact));
}

bool ContactProfiles::setSelfLabel(const QString& label)
{
    if (m_userId == 0 || !Contacts::isValidRemark(label))
        return false;
    const QString oldLabel = m_selfLabel;
    const bool oldDirty = m_selfDirty;
    m_selfLabel = label.trimmed();
    m_selfDirty = true;
    // The edit counts only once it is on disk; otherwise both old values return, and nothing is
    // sent that a restart would forget.
    if (!save()) {
        m_selfLabel = oldLabel;
        m_selfDirty = oldDirty;
        return false;
    }
    // If an exchange is running this does nothing, and applyReply() starts the next round because
    // m_selfDirty is still set.
    refresh();
    emit changed();
    return true;
}

bool ContactProfiles::setLabel(const QJsonObject& peer)
{
    const QString id = profileField(peer, "id");
    if (m_userId == 0 || !isValidId(id) || !Contacts::isValidRemark(profileField(peer, "label")))
        return false;
    const QJsonObject oldPending = m_pending;
    // Keyed by id, so a second edit of the same computer replaces the first one waiting.
    m_pending.insert(id, peer);
    if (!save()) {
        m_pending = oldPending;
        return false;
    }
    // Queued, not sent: edits made in one turn of the event loop go out in one exchange.
    refreshSoon();
    return true;
}

void ContactProfiles::refreshSoon()
{
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so that a request made during refresh() can queue a new turn.
        m_refreshQueued = false;
        refresh();
    });
}

void ContactProfiles::refresh()
{
    if (m_userId == 0 || m_busy)
        return;

    QJsonArray imports;
    for (const QJsonValue& value : loadConnections(m_userId)) {
        if (imports.size() >= maxBatch)
            break;
        const QJsonObject entry = value.toObject();
        // An entry with a waiting edit is left out, since that edit goes into the updates below.
        if (profileField(entry, "profile_id").isEmpty() && Contacts::isValidRemark(profileField(entry, "label"))
            && !m_pending.contains(profileField(entry, "id")))
            imports.append(entry);
    }

    QJsonArray updates;
    // A copy of what this request carries, for applyReply() to compare with the edits waiting by
    // then. Those beyond maxBatch stay in m_pending for a later round.
    QJsonObject sentUpdates;
    for (auto it = m_pending.constBegin(); it != m_pending.constEnd() && updates.size() < maxBatch; ++it) {
        updates.append(it.value());
        sentUpdates.insert(it.key(), it.value());
    }

    QJsonObject request {
        { QLatin1String("action"), QStringLiteral("contact-profiles") },
        { QLatin1String("device"), m_deviceId },
        { QLatin1String("imports"), imports },
        { QLatin1String("updates"), updates },
    };
    // Stays empty when the label is not part of this request.
    QString sentSelf;
    if (m_selfDirty && !m_selfLabel.isEmpty()) {
        sentSelf = m_selfLabel;
        request.insert(QLatin1String("self_label"), m_selfLabel);
        request.insert(QLatin1String("machine_name"), QHostInfo::localHostName().left(80));
    }

    m_busy = true;
    const quint64 generation = m_generation;
    m_session.rpc(request, this,
                  [this, generation, sentUpdates, sentSelf](const QJsonObject& data, const QString& error) {
                      applyReply(generation, sentUpdates, sentSelf, data, error);
                  });
}

void ContactProfiles::applyReply(quint64 generation, const QJsonObject& sentUpdates, const QString& sentSelf,
                                 const QJsonObject& data, const QString& error)
{
    // Returns before touching m_busy, which by now may belong to the new user's exchange.
    if (generation != m_generation)
        return;
    m_busy = false;
    m_lastError = error;
    // Nothing sent is dropped on an error: the edits stay waiting and go out again with a later
    // refresh, at the latest when the timer next fires.
    if (!error.isEmpty()) {
        emit changed();
        return;
    }

    for (auto it = sentUpdates.constBegin(); it != sentUpdates.constEnd(); ++it) {
        // If "Desk" was sent and the user has since changed it to "Lab", the values differ and
        // "Lab" stays for the next round.
        if (m_pending.value(it.key()) == it.value())
            m_pending.remove(it.key());
    }
    const QString replySelf = profileField(data, "self_label");
    // The service's label is taken when the one sent is still current or no local change waits; a
    // label edited during the exchange stays and remains dirty.
    if (!sentSelf.isEmpty() && sentSelf == m_selfLabel) {
        m_selfDirty = false;
        m_selfLabel = replySelf;
    } else if (!m_selfDirty) {
        m_selfLabel = replySelf;
    }
    m_loaded = true;
    // Runs after the settled edits are removed, as those left in m_pending override the reply's
    // labels.
    mergeReply(data);
    save();
    emit changed();

    if (!m_pending.isEmpty() || m_selfDirty)
        refreshSoon();
}

void ContactProfiles::mergeReply(const QJsonObject& data)
{
    const QJsonArray list = mergeProfileReply(loadConnections(m_userId), data, m_pending, m_deviceId);
    // Set before applyReply() emits changed(), so listeners find the error although the exchange
    // itself succeeded.
    if (!saveConnections(m_userId, list))
        m_lastError = QString::fromUtf8(CacheWriteFailedText);
}

}  // namespace zoravi::transfer

#include "moc_contact_profiles.cpp"
