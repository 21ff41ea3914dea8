// The receiving side of a peer-to-peer transfer: dials the sender's announced endpoints, asks for the payload from
// the offset the partial data already holds and writes the sealed chunks into a receive target, retrying with the
// data kept; or, for an old sender of a plain file or first-version folder, one legacy pass.
#pragma once

#include "transfer/connect_peer.h"
#include "transfer/file.h"
#include "transfer/request_serving.h"

#include <QJsonArray>

namespace zoravi::transfer {

inline constexpr int receiveAttempts = 3;

// Chooses the retrying loop for a modern sender, a stream or a second-version folder, else the legacy pass.
Result receiveDirect(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, bool modernPeer,
                     const ReceiveTimings& timings = {});

// Up to three connection attempts; each later one requests the offset the earlier ones reached.
Result receiveLoop(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                   const LinkProgress& progress, bool localOnly, const ReceiveTimings& timings = {});

// One pass over the candidates with version 1 requests within a short budget; writes no diagnostic records.
Result receiveLegacy(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, const ReceiveTimings& timings = {});

}  // namespace zoravi::transfer
