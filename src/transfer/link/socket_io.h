// Blocking reads and writes for the transfer links' worker threads: exact amounts, an idle limit (time without
// progress), cancellation noticed within one 50 ms poll. Plain TCP and TLS sockets alike.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <functional>

class QTcpSocket;

namespace zoravi::transfer {

inline constexpr qint64 maxReadSize = 1048616;  // one full chunk frame
inline constexpr int socketPollMs = 50;

// Reads exactly count bytes into out. False when count exceeds one frame, the flag is set (even after the last
// byte), the peer closes early or no byte arrives for longer than idleLimitMs. The deadline bounds the whole read
// for callers that must not let a trickling peer hold them (the default never expires). The socket must belong to
// the calling thread.
bool readExact(QTcpSocket& socket, QByteArray& out, qint64 count, const CancelFlag& cancel, int idleLimitMs,
               QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

// The same read, stopped by a test of the caller's instead of a flag (asked wherever the flag would be): for a
// reader that must also notice its helper thread giving up.
using StopTest = std::function<bool()>;
bool readExactUntil(QTcpSocket& socket, QByteArray& out, qint64 count, const StopTest& stopped, int idleLimitMs,
                    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

// Hands every byte to the operating system (for TLS, the encrypted bytes too). False when the socket refuses the
// data, the flag is set, the connection drops or the unsent amount does not go down for longer than idleLimitMs.
bool writeAll(QTcpSocket& socket, const QByteArray& data, const CancelFlag& cancel, int idleLimitMs);

}  // namespace zoravi::transfer
