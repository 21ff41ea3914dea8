// The sending side of a data request: checks the 68 bytes, answers ready to a version 2 request and streams the
// payload from the resume offset as sealed chunk frames. Runs on the calling worker thread, which owns the socket.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArrayView>
#include <QString>

#include <functional>

class QTcpSocket;

namespace zoravi::transfer {

using LinkProgress = std::function<void(long long, QString)>;

// Asked once the request's seal has opened, with its 12-byte nonce: false when that nonce was already used for this
// offer, so a recorded request cannot be played back. Empty means no such check.
using NonceCheck = std::function<bool(QByteArrayView nonce)>;

inline constexpr int readyIdleLimitMs = 15000;
inline constexpr int frameIdleLimitMs = 120000;

Result serveRequest(QTcpSocket& socket, const File& file, const QByteArray& request, const CancelFlag& cancel,
                    const LinkProgress& progress, const NonceCheck& freshNonce = {});

// Test hook: called on the writing thread after each frame has gone out, with the payload offset reached and the
// run's cancel flag; it may hold the thread. Null removes it. Set it before any run starts.
void setFrameSentHookForTesting(std::function<void(qint64 reached, const CancelFlag& cancel)> hook);

// Frames from offset to the end of the payload. The offset must be 0, a whole chunk multiple or the File size.
Result streamChunks(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                    const LinkProgress& progress);

}  // namespace zoravi::transfer
