// Small rules of the transfer service's protocol that the engine and its views share: which task states are final
// and how a device record's capability tags become flags. The tag texts themselves live with the File (file.h).
#pragma once

#include "transfer/file.h"

#include <QJsonObject>

namespace zoravi::transfer {

// "completed", "cancelled", "declined" or "expired", compared case-sensitively; a missing state is not final.
bool isFinalState(const QJsonObject& task);

// The device record with "file_stream", "folder_stream", "folder_stream2" and "reverse_direct" read from the tags
// of its "name", and the name stored back without them.
QJsonObject decodeDevice(QJsonObject device);

}  // namespace zoravi::transfer
