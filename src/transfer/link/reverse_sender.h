// The sending side of a reverse-direct link: this computer dials the receiver's peer server, proves it holds the
// task key with a hello, takes the receiver's resume offset and streams the payload over that connection.
#pragma once

#include "transfer/link/request_serving.h"
#include "transfer/payload/file.h"

#include <QJsonArray>

namespace zoravi::transfer {

inline constexpr int reverseDialWindowMs = 6000;

// Blocks the calling worker thread (which owns its sockets) until the payload went out or the dial window ended.
// Endpoints are the receiver's {"host", "port"} list; localOnly admits loopback addresses among them.
Result sendReverse(const File& file, const QJsonArray& endpoints, const CancelFlag& cancel,
                   const LinkProgress& progress, bool localOnly, int dialWindowMs = reverseDialWindowMs);

}  // namespace zoravi::transfer
