// One connection attempt of the receiving side: dials every candidate endpoint at once, sends each connection the
// version 2 data request and keeps the first socket whose peer gave the right ready answer.
#pragma once

#include "transfer/file.h"

#include <QJsonArray>
#include <QTcpSocket>

#include <memory>

namespace zoravi::transfer {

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
};

inline constexpr int dataSocketReceiveBuffer = 4194304;

// A connected socket of the calling thread whose ready answer has been checked (bytes after it stay unread), or
// null. Candidates are {"host": IP literal, "port": n} in order of preference; hosts are never resolved.
std::unique_ptr<QTcpSocket> connectPeer(const File& file, qint64 offset, const QJsonArray& candidates,
                                        const CancelFlag& cancel, int attempt, const ReceiveTimings& timings = {});

}  // namespace zoravi::transfer
