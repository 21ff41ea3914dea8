// The TLS relay link: the checks of a relay grant, a TLS connection that trusts only the grant's authority, the
// ticket line and the relay's admission; the receiver's request over it and the sender's serve. Every function
// blocks the calling worker thread, which owns the socket.
#pragma once

#include "transfer/link/link_endpoints.h"
#include "transfer/link/relay_queue.h"
#include "transfer/link/request_serving.h"
#include "transfer/payload/file.h"

#include <QJsonObject>
#include <QSslCertificate>
#include <QSslSocket>

#include <memory>
#include <optional>

namespace zoravi::transfer {

inline constexpr int relayTlsMs = 7999;
inline constexpr int relayIdleMs = 15000;
inline constexpr qsizetype relayMaxTokenUnits = 4096;
inline constexpr qsizetype relayMaxCaBytes = 8192;

// The grant's one authority certificate when host, port, token and certificate text pass the checks; nullopt
// otherwise (nothing may be dialled then).
std::optional<QSslCertificate> checkRelayGrant(const QJsonObject& grant, const RelayEndpoint& relay);

// The ticket line for a token: {"token":…,"wait_v1":true} and a line feed.
QByteArray relayTicketLine(const QString& token);

// An encrypted, admitted connection to the relay, or nullptr. queueIdleLimitMs bounds the relay's silence while
// this side waits to be admitted.
std::unique_ptr<QSslSocket> openRelay(const QJsonObject& grant, const CancelFlag& cancel, const LinkProgress& progress,
                                      const RelayEndpoint& relay = builtInRelay(),
                                      int queueIdleLimitMs = relayQueueIdleLimitMs);

// Receiver: a relay connection on which the version 2 request for offset went out and the ready answer verified.
// On failure, `dropped` (when given) tells whether the relay had paired this side with the sender and the
// connection then closed before the ready answer: the sender went away, the relay was there.
std::unique_ptr<QSslSocket> connectRelay(const File& file, qint64 offset, const QJsonObject& grant,
                                         const CancelFlag& cancel, const LinkProgress& progress,
                                         const RelayEndpoint& relay = builtInRelay(), bool* dropped = nullptr);

// Sender: serves the receiver's request that arrives over the relay.
Result sendRelay(const File& file, const QJsonObject& grant, const CancelFlag& cancel, const LinkProgress& progress,
                 const RelayEndpoint& relay = builtInRelay());

// Appends "<step> <value>\n" to the file named by ZORAVI_RELAY_TEST_TRACE, when set; failures are ignored.
void relayTrace(const QString& step, qint64 value);

}  // namespace zoravi::transfer
