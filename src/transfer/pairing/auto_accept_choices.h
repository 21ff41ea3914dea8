// What the user decided about accepting files without being asked: the computers of other accounts allowed to send
// that way and the user's own computers that may not, both kept per signed-in user in the transfer settings file,
// and the size above which no offer is accepted without the user.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

namespace zoravi::transfer {

inline constexpr qint64 defaultAutoAcceptLimit = qint64(2) << 30;

// A stored value read as the set of allowed computers: empty above the settings read cap or when it is not a JSON
// array; only valid ids are kept, at most maxSavedConnections of them.
QSet<QString> autoAcceptPeersFromStored(const QByteArray& stored);

// The user's allowed computers of other accounts; empty for user 0.
QSet<QString> loadAutoAcceptPeers(qlonglong userId);
// Replaces the user's set; false for user 0, an invalid id, too many ids or a failed write.
bool saveAutoAcceptPeers(qlonglong userId, const QSet<QString>& ids);

// The user's own computers whose files wait for the user; empty for user 0.
QSet<QString> loadAcceptAllOff(qlonglong userId);
// Replaces that set, as saveAutoAcceptPeers does.
bool saveAcceptAllOff(qlonglong userId, const QSet<QString>& ids);

// Offers larger than this many bytes wait for the user: "auto-accept/size-limit", the default when missing, not a
// whole number or not above 0.
qint64 autoAcceptLimit();

}  // namespace zoravi::transfer
