/*
 * Keeps the current user's saved connections and merges them with the devices the controller
 * reports. refresh is the central step: it follows a change of user, copies device data into the
 * entries, writes them when they differ and announces a changed visible list. peers derives that
 * list on demand. User edits go through storeEdit, which undoes them on failure, while reload and
 * restore read the store again before they refresh.
 */
#include "transfer/panel/saved_peers.h"

#include "transfer/engine/controller.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

namespace zoravi::transfer {
namespace {

const QString peerIdKey = QStringLiteral("id");
const QString labelKey = QStringLiteral("label");
// Deleting only sets this flag. The entry stays stored, so a device that is still reported does
// not reappear as a new connection.
const QString hiddenKey = QStringLiteral("hidden");
const QString externalKey = QStringLiteral("external");
constexpr int maxPeerNameLength = 80;

// The remark; without one the machine name the service reports, so that unnamed computers can be told apart.
QString displayName(const QJsonObject& entry)
{
    const QString label = entry.value(labelKey).toString();
    if (!label.isEmpty())
        return label;
    const QString name = entry.value(QStringLiteral("name")).toString();
    return name.isEmpty() ? QStringLiteral("未设置备注") : name;
}

}  // namespace

SavedPeers::SavedPeers(Controller& controller, QObject* parent)
    : QObject(parent)
    , m_controller(controller)
{
    connect(&m_controller, &Controller::changed, this, &SavedPeers::refresh);
    if (Contacts* contacts = m_controller.contacts()) {
        if (ContactProfiles* profiles = contacts->profiles())
            connect(profiles, &ContactProfiles::changed, this, &SavedPeers::reload);
        // Connected before the peer list's own handler, which looks for the restored computer.
        connect(contacts, &Contacts::connected, this, &SavedPeers::restore);
    }
    refresh();
}

// The online state and the display name are added to copies and never reach the store. With A,
// hidden B and C saved and only C reported, the result is A offline and C online.
QJsonArray SavedPeers::peers() const
{
    QJsonArray result;
    for (const QJsonValue& value : m_connections) {
        QJsonObject entry = value.toObject();
        if (entry.value(hiddenKey).toBool())
            continue;
        bool online = false;
        for (const QJsonValue& device : m_devices) {
            if (device.toObject().value(peerIdKey) == entry.value(peerIdKey)) {
                online = true;
                break;
            }
        }
        entry.insert(QStringLiteral("online"), online);
        entry.insert(QStringLiteral("display_name"), displayName(entry));
        result.append(entry);
    }
    return result;
}

void SavedPeers::refresh()
{
    const QJsonArray before = peers();
    const qint64 user = m_controller.userId();
    if (user != m_userId) {
        m_userId = user;
        m_connections = QJsonArray();
        m_devices = QJsonArray();
        if (user != 0)
            m_connections = loadConnections(user);
    }
    m_devices = m_controller.devices();
    bool modified = false;
    for (const QJsonValue& value : std::as_const(m_devices)) {
        const QJsonObject device = value.toObject();
        const QString id = device.value(peerIdKey).toString();
        if (!isValidId(id))
            continue;
        const int index = indexOf(id);
        const bool external = device.value(externalKey).toBool();
        // A computer of another account becomes a saved connection only through a pairing approved here; the
        // heartbeat alone does not decide whom this computer accepts.
        if (index < 0 && external)
            continue;
        // Starting from the stored entry preserves its remark and hidden flag; only the id, name
        // and external fields are overwritten.
        QJsonObject entry = index >= 0 ? m_connections.at(index).toObject() : QJsonObject();
        const QJsonObject old = entry;
        entry.insert(peerIdKey, id);
        entry.insert(QStringLiteral("name"), device.value(QStringLiteral("name")).toString().left(maxPeerNameLength));
        entry.insert(externalKey, external);
        if (entry == old)
            continue;
        // Known computers are updated even when the store is full; the limit only stops new ones
        // from being added.
        if (index >= 0) {
            m_connections.replace(index, entry);
            modified = true;
        } else if (m_connections.size() < maxSavedConnections) {
            m_connections.append(entry);
            modified = true;
        }
    }
    if (modified)
        saveConnections(m_userId, m_connections);
    // Compares what is visible, not what was written: a computer going offline is announced
    // without a save, and a renamed hidden one is saved without an announcement.
    if (peers() != before)
        emit changed();
}

// The signal is unconditional because refresh takes its snapshot after the entries have been
// replaced, so it cannot notice what the store brought in.
void SavedPeers::reload()
{
    if (m_userId == 0)
        return;
    m_connections = loadConnections(m_userId);
    refresh();
    emit changed();
}

// Asks the controller for the user, since m_userId may lag behind until refresh runs. Saving has
// to come before that call, because refresh reads the store again when the user has changed.
void SavedPeers::restore(const QString& peer)
{
    const qint64 user = m_controller.userId();
    m_connections = loadConnections(user);
    bool shown = false;
    for (qsizetype i = 0; i < m_connections.size(); ++i) {
        QJsonObject entry = m_connections.at(i).toObject();
        if (entry.value(peerIdKey).toString() != peer)
            continue;
        // A computer the user deleted comes back when it is paired again.
        entry.remove(hiddenKey);
        m_connections.replace(i, entry);
        shown = true;
    }
    if (shown)
        saveConnections(user, m_connections);
    refresh();
}

// Finds hidden entries too, which keeps refresh from appending a duplicate; -1 means unknown.
int SavedPeers::indexOf(const QString& id) const
{
    for (qsizetype i = 0; i < m_connections.size(); ++i) {
        if (m_connections.at(i).toObject().value(peerIdKey).toString() == id)
            return int(i);
    }
    return -1;
}

// Expects a valid index. The local store is written first, then the remark is handed to the
// contact profiles if wanted. When either step fails, as with profiles missing, the old entry
// returns to both memory and store. The changed signal goes out in both cases, before the caller
// learns the result.
bool SavedPeers::storeEdit(int index, const QJsonObject& before, const QJsonObject& after, bool queueRemark)
{
    m_connections.replace(index, after);
    bool ok = saveConnections(m_userId, m_connections);
    if (ok && queueRemark) {
        Contacts* contacts = m_controller.contacts();
        ContactProfiles* profiles = contacts ? contacts->profiles() : nullptr;
        ok = profiles && profiles->setLabel(after);
    }
    if (!ok) {
        m_connections.replace(index, before);
        saveConnections(m_userId, m_connections);
    }
    emit changed();
    return ok;
}

bool SavedPeers::hide(const QString& id)
{
    const int index = indexOf(id);
    if (index < 0)
        return false;
    const QJsonObject before = m_connections.at(index).toObject();
    QJsonObject after = before;
    after.insert(hiddenKey, true);
    // Without a valid remark there is nothing the service could take over; the local store alone decides.
    return storeEdit(index, before, after, Contacts::isValidRemark(before.value(labelKey).toString()));
}

bool SavedPeers::setLabel(const QString& id, const QString& label)
{
    // Length is checked after trimming: 80 characters pass, 81 are refused rather than cut, unlike
    // the reported names in refresh.
    const QString trimmed = label.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > maxPeerNameLength || trimmed.contains(QLatin1Char('\n')))
        return false;
    const int index = indexOf(id);
    if (index < 0)
        return false;
    const QJsonObject before = m_connections.at(index).toObject();
    QJsonObject after = before;
    after.insert(labelKey, trimmed);
    return storeEdit(index, before, after, true);
}

}  // namespace zoravi::transfer

#include "moc_saved_peers.cpp"
