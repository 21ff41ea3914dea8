/*
 * Links two computers, each known by user and device id. A device's code is stored as a hash, a
 * request spends that code and waits as pending, and its approval writes one link row per
 * direction; later lookups join those links to transfer_devices for name, endpoints and last sign
 * of life. Steps that belong together run in a transaction, and races are settled by conditional
 * UPDATEs whose count of changed rows tells who won. Times come from the caller and must share one
 * unit and clock. Event counts, labels and remarks on contacts are kept in tables of their own.
 */
#include "service/store/pairing.h"

#include "service/base/service_text.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlQuery>

namespace zoravi::service {
namespace {

// The hash depends on the exact text, so a code typed in other case or with blanks is a different
// code. Any normalising has to happen before both storing and looking up.
QString codeHash(const QString& code)
{
    return QString::fromLatin1(QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256).toHex());
}

PairingRequest readRequest(const QSqlQuery& query)
{
    PairingRequest request;
    request.id = query.value(0).toString();
    // The columns list the device before the user, while the key takes the user first, hence index
    // 2 before 1 here and 4 before 3 below.
    request.source = { query.value(2).toLongLong(), query.value(1).toString() };
    request.target = { query.value(4).toLongLong(), query.value(3).toString() };
    request.state = query.value(5).toString();
    request.created = query.value(6).toLongLong();
    request.updated = query.value(7).toLongLong();
    return request;
}

// Ends with a blank so that a WHERE clause can be joined on directly. The column order is the one
// readRequest() expects.
const char* const RequestColumns =
    "SELECT id, source_device, source_user, target_device, target_user, state, created_at, updated_at "
    "FROM pairing_requests ";

ContactProfile readContactProfile(const QSqlQuery& query)
{
    ContactProfile profile;
    profile.profileId = query.value(0).toString();
    profile.deviceId = query.value(1).toString();
    profile.name = query.value(2).toString();
    profile.label = query.value(3).toString();
    profile.hidden = query.value(4).toLongLong() != 0;
    return profile;
}

// Joined with a WHERE clause in the same way; the order belongs to readContactProfile().
const char* const ContactProfileColumns = "SELECT profile_id, device_id, name, label, hidden FROM contact_profiles ";

// Four 32-bit words from the system's random source make 128 bits, written as 32 hex digits. That
// is enough for saveProfile() to insert without first looking for a collision.
QString newProfileId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

// The statements must run in this order. The device table gets a new primary key by way of a
// second table: create it, copy the rows, drop the old one, rename. The indexes follow the rename,
// because those of the dropped table go with it. In pairing_codes the primary key allows one code
// per device, and the unique hash keeps one code from meaning two devices.
QStringList pairingSchema()
{
    return {
        // One computer may be used by several accounts: a device is (user, id) from here on.
        "CREATE TABLE transfer_devices_keyed (id TEXT NOT NULL, user_id INTEGER NOT NULL REFERENCES users(id), "
        "name TEXT NOT NULL, endpoints TEXT NOT NULL, last_seen BIGINT NOT NULL, PRIMARY KEY (user_id, id))",
        "INSERT INTO transfer_devices_keyed (id, user_id, name, endpoints, last_seen) "
        "SELECT id, user_id, name, endpoints, last_seen FROM transfer_devices",
        "DROP TABLE transfer_devices",
        "ALTER TABLE transfer_devices_keyed RENAME TO transfer_devices",
        "CREATE INDEX transfer_devices_user ON transfer_devices(user_id, last_seen)",
        "CREATE INDEX transfer_devices_id ON transfer_devices(id)",
        // A device's current connection code, only as its SHA-256; used_at 0 while unused.
        "CREATE TABLE pairing_codes (user_id INTEGER NOT NULL REFERENCES users(id), device_id TEXT NOT NULL, "
        "code_hash TEXT NOT NULL UNIQUE, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, "
        "used_at BIGINT NOT NULL, PRIMARY KEY (user_id, device_id))",
        "CREATE TABLE pairing_requests (id TEXT PRIMARY KEY, source_device TEXT NOT NULL, "
        "source_user INTEGER NOT NULL REFERENCES users(id), target_device TEXT NOT NULL, "
        "target_user INTEGER NOT NULL REFERENCES users(id), state TEXT NOT NULL, created_at BIGINT NOT NULL, "
        "updated_at BIGINT NOT NULL)",
        "CREATE INDEX pairing_requests_source ON pairing_requests(source_user, source_device)",
        "CREATE INDEX pairing_requests_target ON pairing_requests(target_user, target_device)",
        // A pairing, one row per direction.
        "CREATE TABLE device_links (user_id INTEGER NOT NULL REFERENCES users(id), device_id TEXT NOT NULL, "
        "peer_user INTEGER NOT NULL REFERENCES users(id), peer_device TEXT NOT NULL, created_at BIGINT NOT NULL, "
        "PRIMARY KEY (user_id, device_id, peer_user, peer_device))",
        "CREATE TABLE pairing_events (user_id INTEGER NOT NULL REFERENCES users(id), kind TEXT NOT NULL, "
        "at BIGINT NOT NULL)",
        "CREATE INDEX pairing_events_user ON pairing_events(user_id, kind, at)",
        // Remarks: the one a device shows to others, and those a user keeps for computers.
        "CREATE TABLE device_labels (user_id INTEGER NOT NULL REFERENCES users(id), device_id TEXT NOT NULL, "
        "label TEXT NOT NULL, machine_name TEXT NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (user_id, device_id))",
        "CREATE TABLE contact_profiles (profile_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
        "device_id TEXT NOT NULL, name TEXT NOT NULL, label TEXT NOT NULL, hidden INTEGER NOT NULL, "
        "updated_at BIGINT NOT NULL, UNIQUE (user_id, device_id))",
    };
}

// Gives the device a new code in place of its former one. False can mean that the code is already
// held, so a caller may try again with another.
bool Pairing::replaceCode(const DeviceKey& owner, const QString& code, qint64 now, qint64 expiresAt)
{
    const QString hash = codeHash(code);
    // A used or expired code still counts as taken until its row is replaced or purgeCodes()
    // deletes it. Should another writer store the same code after this check, the unique hash
    // makes the INSERT fail.
    QSqlQuery taken = m_store.prepare("SELECT 1 FROM pairing_codes WHERE code_hash = ?", { hash });
    if (!m_store.exec(taken) || taken.next())
        return false;
    if (!m_store.transaction())
        return false;
    // The old row has to go first, as the primary key allows one per device. Inside the
    // transaction a failed INSERT brings it back, so the device keeps its former code.
    const bool ok = m_store.exec("DELETE FROM pairing_codes WHERE user_id = ? AND device_id = ?", { owner.userId, owner.id })
        && m_store.exec("INSERT INTO pairing_codes (user_id, device_id, code_hash, created_at, expires_at, used_at) "
                        "VALUES (?, ?, ?, ?, ?, 0)",
                        { owner.userId, owner.id, hash, now, expiresAt });
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return false;
    }
    return true;
}

// Finds used and expired codes as well. The caller judges them by usedAt, where 0 means unused,
// and by expiresAt.
std::optional<PairingCode> Pairing::code(const QString& code)
{
    QSqlQuery query = m_store.prepare("SELECT user_id, device_id, expires_at, used_at FROM pairing_codes WHERE code_hash = ?",
                                      { codeHash(code) });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    PairingCode found;
    found.owner = { query.value(0).toLongLong(), query.value(1).toString() };
    found.expiresAt = query.value(2).toLongLong();
    found.usedAt = query.value(3).toLongLong();
    return found;
}

// Strictly earlier: with before at 1000, a code that expires at 1000 stays. Deleting a row frees
// its code for replaceCode().
bool Pairing::purgeCodes(qint64 before)
{
    return m_store.exec("DELETE FROM pairing_codes WHERE expires_at < ?", { before });
}

// Spends the code and stores the request together. Only the used mark is tested here; expiry is
// judged beforehand from what code() returns.
bool Pairing::createRequest(const PairingRequest& request, const QString& usedCode, qint64 now)
{
    if (!m_store.transaction())
        return false;
    // used_at is both the time and the flag, so now must not be 0, or the code would still look
    // unused.
    QSqlQuery use = m_store.prepare("UPDATE pairing_codes SET used_at = ? WHERE code_hash = ? AND used_at = 0",
                                    { now, codeHash(usedCode) });
    // Two requests racing for one code: only the one that marks it used goes on.
    bool ok = m_store.exec(use) && use.numRowsAffected() == 1;
    ok = ok
        && m_store.exec("INSERT INTO pairing_requests (id, source_device, source_user, target_device, target_user, state, "
                        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        { request.id, request.source.id, request.source.userId, request.target.id,
                          request.target.userId, request.state, request.created, request.updated });
    // The rollback also takes back the used mark, so a request that could not be stored does not
    // cost the code.
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return false;
    }
    return true;
}

// Looks up by id alone; whether the asker is the source or the target is for the caller to
// compare.
std::optional<PairingRequest> Pairing::request(const QString& id)
{
    QSqlQuery query = m_store.prepare(QLatin1String(RequestColumns) + QLatin1String("WHERE id = ?"), { id });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readRequest(query);
}

bool Pairing::requestExists(const QString& id)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM pairing_requests WHERE id = ?", { id });
    return m_store.exec(query) && query.next();
}

// Lists requests the device sent or received, newest first. Pending ones are aged by creation,
// settled ones by their last change. With pendingSince 100 and finishedSince 500, a pending
// request created at 150 is listed; one approved at 400 is not, one approved at 600 is.
QList<PairingRequest> Pairing::requestsOf(const DeviceKey& device, qint64 pendingSince, qint64 finishedSince, int limit)
{
    QList<PairingRequest> list;
    // The device's key is bound twice, once for each side. The id in the ORDER BY settles equal
    // times, so the limit cuts at the same place on each call.
    QSqlQuery query = m_store.prepare(
        QLatin1String(RequestColumns)
            + QLatin1String("WHERE ((source_user = ? AND source_device = ?) OR (target_user = ? AND target_device = ?)) "
                            "AND ((state = 'pending' AND created_at >= ?) OR (state <> 'pending' AND updated_at >= ?)) "
                            "ORDER BY created_at DESC, id LIMIT ?"),
        { device.userId, device.id, device.userId, device.id, pendingSince, finishedSince, limit });
    if (!m_store.exec(query))
        return list;
    while (query.next())
        list.append(readRequest(query));
    return list;
}

// Settles a pending request once, and on approval links both computers in the same transaction.
// The links are built from source and target of the passed request, so it should be as request()
// returned it.
bool Pairing::finishRequest(const PairingRequest& request, bool approve, qint64 now)
{
    if (!m_store.transaction())
        return false;
    // The test for 'pending' is part of the UPDATE, so of two answers arriving together the second
    // changes no row and gets false. A rejected request cannot be approved afterwards.
    QSqlQuery update = m_store.prepare("UPDATE pairing_requests SET state = ?, updated_at = ? WHERE id = ? AND state = 'pending'",
                                       { approve ? QStringLiteral("approved") : QStringLiteral("rejected"), now, request.id });
    bool ok = m_store.exec(update) && update.numRowsAffected() == 1;
    if (ok && approve) {
        // The first pass writes the row from source to target, the second the one from target to
        // source, so either side finds the link under its own key.
        for (const auto& [from, to] : { std::pair(request.source, request.target), std::pair(request.target, request.source) }) {
            // Computers that are linked already would collide with the primary key, so the old row
            // is deleted first. Pairing again thus succeeds and renews created_at.
            ok = ok
                && m_store.exec("DELETE FROM device_links WHERE user_id = ? AND device_id = ? AND peer_user = ? AND peer_device = ?",
                                { from.userId, from.id, to.userId, to.id })
                && m_store.exec("INSERT INTO device_links (user_id, device_id, peer_user, peer_device, created_at) "
                                "VALUES (?, ?, ?, ?, ?)",
                                { from.userId, from.id, to.userId, to.id, now });
        }
    }
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return false;
    }
    return true;
}

// Compares the peer's device id only, whatever account it is linked under; linkedUser() tells the
// account.
bool Pairing::isLinked(const DeviceKey& device, const QString& peerId)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM device_links WHERE user_id = ? AND device_id = ? AND peer_device = ?",
                                      { device.userId, device.id, peerId });
    return m_store.exec(query) && query.next();
}

// Removes the link in both directions. Returns how many rows this device had, 0 when there was no
// link, and -1 when the database failed and nothing changed. The count can exceed 1, since the
// same peer id may be linked under several accounts.
int Pairing::unlink(const DeviceKey& device, const QString& peerId)
{
    if (!m_store.transaction())
        return -1;
    QSqlQuery mine = m_store.prepare("DELETE FROM device_links WHERE user_id = ? AND device_id = ? AND peer_device = ?",
                                     { device.userId, device.id, peerId });
    // The mirror image of the statement above: the peer's rows that point at this device, with the
    // peer's account left open.
    QSqlQuery theirs = m_store.prepare("DELETE FROM device_links WHERE device_id = ? AND peer_user = ? AND peer_device = ?",
                                       { peerId, device.userId, device.id });
    if (!m_store.exec(mine) || !m_store.exec(theirs) || !m_store.commit()) {
        m_store.rollback();
        return -1;
    }
    return mine.numRowsAffected();
}

// Lists linked computers of other accounts that were seen at seenSince or later, latest first. A
// peer without a row in transfer_devices drops out through the join, although its link remains.
QList<TransferDevice> Pairing::linkedDevices(const DeviceKey& device, qint64 seenSince)
{
    QList<TransferDevice> list;
    // The user is bound twice: as owner of the link and as the account to leave out of the peers.
    QSqlQuery query = m_store.prepare(
        "SELECT d.id, d.user_id, d.name, d.endpoints, d.last_seen FROM device_links l "
        "JOIN transfer_devices d ON d.user_id = l.peer_user AND d.id = l.peer_device "
        "WHERE l.user_id = ? AND l.device_id = ? AND l.peer_user <> ? AND d.last_seen >= ? "
        "ORDER BY d.last_seen DESC, d.id",
        { device.userId, device.id, device.userId, seenSince });
    if (!m_store.exec(query))
        return list;
    while (query.next()) {
        TransferDevice linked;
        linked.id = query.value(0).toString();
        linked.userId = query.value(1).toLongLong();
        linked.name = query.value(2).toString();
        // Text that does not hold a JSON array gives an empty array, so the device is still
        // listed, only without endpoints.
        linked.endpoints = QJsonDocument::fromJson(query.value(3).toString().toUtf8()).array();
        linked.lastSeen = query.value(4).toLongLong();
        list.append(linked);
    }
    return list;
}

// When the peer id is linked under several accounts, the one seen last wins: of two seen at 100
// and 300, the user of the second is returned. A link whose device row is missing gives nullopt.
std::optional<qint64> Pairing::linkedUser(const DeviceKey& device, const QString& peerId)
{
    QSqlQuery query = m_store.prepare(
        "SELECT l.peer_user FROM device_links l JOIN transfer_devices d ON d.user_id = l.peer_user AND d.id = l.peer_device "
        "WHERE l.user_id = ? AND l.device_id = ? AND l.peer_device = ? ORDER BY d.last_seen DESC LIMIT 1",
        { device.userId, device.id, peerId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return query.value(0).toLongLong();
}

bool Pairing::hasDevice(const DeviceKey& device)
{
    QSqlQuery query = m_store.prepare("SELECT 1 FROM transfer_devices WHERE user_id = ? AND id = ?", { device.userId, device.id });
    return m_store.exec(query) && query.next();
}

// Empty for an unknown device and for a failed query; hasDevice() tells whether the device is
// registered.
QString Pairing::deviceName(const DeviceKey& device)
{
    QSqlQuery query = m_store.prepare("SELECT name FROM transfer_devices WHERE user_id = ? AND id = ?", { device.userId, device.id });
    return m_store.exec(query) && query.next() ? query.value(0).toString() : QString();
}

// Counts the events later than after. With now at 1000 and a window of 60, after is 940 and an
// event at 940 itself no longer counts.
int Pairing::countEvents(qint64 userId, const QString& kind, qint64 after)
{
    QSqlQuery query = m_store.prepare("SELECT COUNT(*) FROM pairing_events WHERE user_id = ? AND kind = ? AND at > ?",
                                      { userId, kind, after });
    return m_store.exec(query) && query.next() ? query.value(0).toInt() : 0;
}

// First deletes the events that countEvents() would skip for the same after, so the table does not
// grow beyond the window. Passing a later after than the one used for counting would delete events
// that still count. If the INSERT fails, only outdated rows are gone.
bool Pairing::addEvent(qint64 userId, const QString& kind, qint64 now, qint64 after)
{
    return m_store.exec("DELETE FROM pairing_events WHERE user_id = ? AND kind = ? AND at <= ?", { userId, kind, after })
        && m_store.exec("INSERT INTO pairing_events (user_id, kind, at) VALUES (?, ?, ?)", { userId, kind, now });
}

// Empty when the device has no label, and also when the query fails.
QString Pairing::selfLabel(const DeviceKey& device)
{
    QSqlQuery query = m_store.prepare("SELECT label FROM device_labels WHERE user_id = ? AND device_id = ?",
                                      { device.userId, device.id });
    return m_store.exec(query) && query.next() ? query.value(0).toString() : QString();
}

// Updates the device's row and inserts one only if there was none to update. If another writer
// inserts it in between, the primary key makes the INSERT fail and the call returns false, with no
// second row.
bool Pairing::setSelfLabel(const DeviceKey& device, const QString& label, const QString& machineName, qint64 now)
{
    // machine_name is a NOT NULL column, so the name passes through notNullText() here and in the
    // INSERT.
    QSqlQuery update = m_store.prepare("UPDATE device_labels SET label = ?, machine_name = ?, updated_at = ? "
                                       "WHERE user_id = ? AND device_id = ?",
                                       { label, notNullText(machineName), now, device.userId, device.id });
    if (!m_store.exec(update))
        return false;
    if (update.numRowsAffected() > 0)
        return true;
    return m_store.exec("INSERT INTO device_labels (user_id, device_id, label, machine_name, updated_at) VALUES (?, ?, ?, ?, ?)",
                        { device.userId, device.id, label, notNullText(machineName), now });
}

// Most recently saved first. Hidden profiles are included and take up places within the limit, so
// leaving them out is up to the caller.
QList<ContactProfile> Pairing::profiles(qint64 userId, int limit)
{
    QList<ContactProfile> list;
    QSqlQuery query = m_store.prepare(QLatin1String(ContactProfileColumns)
                                          + QLatin1String("WHERE user_id = ? ORDER BY updated_at DESC, device_id LIMIT ?"),
                                      { userId, limit });
    if (!m_store.exec(query))
        return list;
    while (query.next())
        list.append(readContactProfile(query));
    return list;
}

// At most one row can match, because user and device are unique together.
std::optional<ContactProfile> Pairing::profile(qint64 userId, const QString& deviceId)
{
    QSqlQuery query = m_store.prepare(QLatin1String(ContactProfileColumns) + QLatin1String("WHERE user_id = ? AND device_id = ?"),
                                      { userId, deviceId });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readContactProfile(query);
}

// Finds the row by user and device; profile.profileId is not read. An existing row keeps its id
// and a new one gets a fresh id, so a caller that needs it reads profile() afterwards.
bool Pairing::saveProfile(qint64 userId, const ContactProfile& profile, qint64 now)
{
    QSqlQuery update = m_store.prepare("UPDATE contact_profiles SET name = ?, label = ?, hidden = ?, updated_at = ? "
                                       "WHERE user_id = ? AND device_id = ?",
                                       { notNullText(profile.name), notNullText(profile.label), profile.hidden ? 1 : 0, now, userId,
                                         profile.deviceId });
    if (!m_store.exec(update))
        return false;
    if (update.numRowsAffected() > 0)
        return true;
    // Reached only when the UPDATE found no row. A row inserted by someone else meanwhile makes
    // this fail on UNIQUE (user_id, device_id), so a user never has two remarks for one device.
    return m_store.exec("INSERT INTO contact_profiles (profile_id, user_id, device_id, name, label, hidden, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        { newProfileId(), userId, profile.deviceId, notNullText(profile.name), notNullText(profile.label),
                          profile.hidden ? 1 : 0, now });
}

}  // namespace zoravi::service
