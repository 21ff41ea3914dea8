// Small rules of the transfer service's protocol that the engine and its views share: which task states are final
// and how a device record's capability tags become flags. The tag texts themselves live with the File (file.h).
#pragma once

#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace zoravi::transfer {

// "completed", "cancelled", "declined" or "expired", compared case-sensitively; a missing state is not final.
bool isFinalState(const QJsonObject& task);

// The device record with "file_stream", "folder_stream", "folder_stream2" and "reverse_direct" read from the tags
// of its "name", and the name stored back without them.
QJsonObject decodeDevice(QJsonObject device);

// Merges task records of a heartbeat or a reply into list (newest first): a record replaces the held one of the same
// "id" unless its "updated" is older, new ones go in front, the list keeps its first maxCount. With a server time,
// a task still "offered" or "staged" more than a day after its "created" becomes "expired" without its secret.
// Returns the ids whose relay attempt changed ("relay_requested" on both sides with another "relay_epoch").
QStringList mergeTaskRecords(QJsonArray& list, const QJsonArray& incoming, qint64 serverTime, qsizetype maxCount);

}  // namespace zoravi::transfer
