// One connection attempt of the receiving side: dials every candidate endpoint at once, sends each connection the
// version 2 data request and keeps the first socket whose peer gave the right ready answer; or a connection the
// sender dialled in through the reverse slot; or, for a relay grant, the relay connection.
#pragma once

#include "transfer/link/link_endpoints.h"
#include "transfer/link/request_serving.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QTcpSocket>

#include <memory>

namespace zoravi::transfer {

class ReverseSlot;

// Time limits of the receiving side; tests shorten them.
struct ReceiveTimings {
    int attemptWindowMs = 6000;
    int attemptPollMs = 10;
    int firstStreamFrameIdleMs = 600000;  // the sender may first have to open a large file
    int frameIdleMs = 120000;
    int legacyBudgetMs = 4000;
    int legacyConnectMs = 800;
    int legacyFirstFrameMaxMs = 1200;
    int legacyFrameIdleMs = 15000;
    int legacyRequestIdleMs = 15000;
    // Where a relay grant may point (tests run their own relay).
    RelayEndpoint relay = builtInRelay();
};

inline constexpr int dataSocketReceiveBuffer = 4194304;

// A connected socket of the calling thread whose ready answer has been checked (bytes after it stay unread), or
// null. Candidates are {"host": IP literal, "port": n} in order of preference; hosts are never resolved.
// With a slot, a reverse connection whose handshake completed wins at once, and the attempt waits its whole
// window for one. Candidates that are one object with "relay_v1" true are a relay grant: only the relay is dialled,
// and `relayDropped` (when given) tells a sender that left the relay after the pairing (see connectRelay).
std::unique_ptr<QTcpSocket> connectPeer(const File& file, qint64 offset, const QJsonArray& candidates,
                                        const CancelFlag& cancel, const LinkProgress& progress, int attempt,
                                        const std::shared_ptr<ReverseSlot>& slot, const ReceiveTimings& timings = {},
                                        bool* relayDropped = nullptr);

// Direct candidates only.
std::unique_ptr<QTcpSocket> connectPeer(const File& file, qint64 offset, const QJsonArray& candidates,
                                        const CancelFlag& cancel, int attempt, const ReceiveTimings& timings = {});

// An endpoint list that is one relay grant.
bool isRelayGrant(const QJsonArray& endpoints);

}  // namespace zoravi::transfer
