// The receiving side of a peer-to-peer transfer: dials the sender's announced endpoints (or takes the connection
// the sender dialled in through a reverse slot, or the relay's), asks for the payload from the offset the partial
// data already holds and writes the sealed chunks into a receive target, retrying with the data kept; or, for an
// old sender of a plain file or first-version folder, one legacy pass.
#pragma once

#include "transfer/link/connect_peer.h"
#include "transfer/link/request_serving.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace zoravi::transfer {

inline constexpr int receiveAttempts = 3;

class ReverseSlot;

// Chooses the retrying loop for a modern sender, a reverse slot, a stream or a second-version folder, else the
// legacy pass.
Result receiveDirect(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, bool modernPeer,
                     const std::shared_ptr<ReverseSlot>& slot = {}, const ReceiveTimings& timings = {});

// Up to three connection attempts (one for a relay grant); each later one requests the offset the earlier ones
// reached. The slot, when given, is closed on every exit.
Result receiveLoop(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                   const LinkProgress& progress, bool localOnly, const std::shared_ptr<ReverseSlot>& slot = {},
                   const ReceiveTimings& timings = {});

// The receive loop over the relay the grant names; status texts and failure texts say "加速" where the direct
// link says "直连", and the two give-up texts are the relay link's own.
Result receiveRelay(const File& file, const QJsonObject& grant, const QString& folder, const CancelFlag& cancel,
                    const LinkProgress& progress, const ReceiveTimings& timings = {});

// One pass over the candidates with version 1 requests within a short budget; writes no diagnostic records.
Result receiveLegacy(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, const ReceiveTimings& timings = {});

}  // namespace zoravi::transfer
