/*
 * Dials all of the receiver's ranked endpoints at once and streams the payload over the first
 * connection that completes the handshake. sendReverse keeps one Attempt per endpoint and steps
 * each through advance() every few milliseconds, running an event loop in between so that the
 * sockets make progress. A step sends the hello, waits for the answer and replies with the ready
 * message; the offset it then returns marks the winner. The other sockets are dropped before
 * streamChunks takes over the winning one, and everything runs on the calling thread.
 */
#include "transfer/link/reverse_sender.h"

#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/endpoint_candidates.h"
#include "transfer/link/reverse_handshake.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace zoravi::transfer {
namespace {

constexpr int pollMs = 10;
constexpr int reverseDisconnectWaitMs = 1000;

// The nonce is made when the hello is sent and must stay unchanged until the answer has been
// opened, as the answer is sealed over it. A failed attempt stays in the list but is not stepped
// again.
struct Attempt {
    std::unique_ptr<QTcpSocket> socket;
    QByteArray nonce;
    bool helloSent = false;
    bool failed = false;
};

Result sendFailed(const QString& message)
{
    Result result;
    result.message = message;
    return result;
}

// One step of an attempt: sends the hello once connected and, once the answer is in, the ready message. The offset
// to stream from when the attempt has won.
std::optional<qint64> advance(Attempt& attempt, const File& file)
{
    QTcpSocket& socket = *attempt.socket;
    // A peer may answer and then close. The bytes already buffered can still be read, so a full
    // answer is handled even when the socket is no longer connected.
    const bool answerWaiting = socket.bytesAvailable() >= reverseAnswerSize;
    if (socket.state() != QAbstractSocket::ConnectedState && !answerWaiting) {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            attempt.failed = true;
        return std::nullopt;
    }
    if (!attempt.helloSent) {
        // Each attempt has its own nonce, so an answer that arrives on one connection does not
        // open on another.
        attempt.nonce = randomBytes(int(reverseNonceSize));
        const QByteArray hello = buildReverseHello(file, attempt.nonce);
        if (hello.size() != reverseHelloSize || socket.write(hello) != hello.size()) {
            attempt.failed = true;
            return std::nullopt;
        }
        socket.flush();
        attempt.helloSent = true;
    }
    // Less than a whole answer stays in the socket buffer and is looked at again on the next poll,
    // so nothing is read in pieces.
    if (socket.bytesAvailable() < reverseAnswerSize)
        return std::nullopt;
    const std::optional<ReverseAnswer> answer = openReverseAnswer(file, attempt.nonce, socket.read(reverseAnswerSize));
    // The seal shows who sent the offset, not that it fits the payload, so the range and chunk
    // boundary are checked separately.
    if (!answer || !isResumableOffset(file, answer->offset)) {
        attempt.failed = true;
        return std::nullopt;
    }
    const QByteArray ready = buildReverseReady(file, attempt.nonce, *answer);
    // Written before any frame goes out on this socket, so the receiver reads the ready message
    // first and the frames after it.
    if (ready.size() != reverseReadySize || socket.write(ready) != ready.size()) {
        attempt.failed = true;
        return std::nullopt;
    }
    socket.flush();
    return answer->offset;
}

}  // namespace

Result sendReverse(const File& file, const QJsonArray& endpoints, const CancelFlag& cancel,
                   const LinkProgress& progress, bool localOnly, int dialWindowMs)
{
    if (cancelled(cancel) || !isValidId(file.id) || file.secret.size() != 32)
        return sendFailed(QStringLiteral("反向直连任务已失效"));

    std::vector<Attempt> attempts;
    for (const QJsonValue& item : rankEndpoints(endpoints, localOnly)) {
        const QJsonObject candidate = item.toObject();
        const QString host = candidate.value(QStringLiteral("host")).toString();
        const int port = int(candidate.value(QStringLiteral("port")).toInteger(0));
        Attempt attempt;
        attempt.socket = std::make_unique<QTcpSocket>();
        attempt.socket->setProxy(QNetworkProxy::NoProxy);
        attempt.socket->setReadBufferSize(maxReadSize);
        diagnose("direct_connect", {{QStringLiteral("host"), host},
                                    {QStringLiteral("port"), port},
                                    {QStringLiteral("message"), QStringLiteral("发送方发起反向直连")}});
        // An address, never a name: nothing from the peer's list is resolved.
        attempt.socket->connectToHost(QHostAddress(host), quint16(std::clamp(port, 0, 65535)));
        attempts.push_back(std::move(attempt));
    }

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QTcpSocket> winner;
    qint64 offset = 0;
    // The window covers all attempts together, not each one, and an empty endpoint list skips the
    // loop and ends as not connected.
    while (!winner && !cancelled(cancel) && clock.elapsed() < dialWindowMs && !attempts.empty()) {
        for (Attempt& attempt : attempts) {
            if (attempt.failed)
                continue;
            if (const std::optional<qint64> from = advance(attempt, file)) {
                winner = std::move(attempt.socket);
                offset = *from;
                break;
            }
        }
        if (winner || std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.failed; }))
            break;
        // Connecting and reading are driven by events, and nothing else on this thread runs them.
        // Without this short loop the attempts would not advance.
        QEventLoop loop;
        QTimer::singleShot(pollMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    attempts.clear();  // losers and connections still being made are abandoned

    if (!winner) {
        diagnose("tcp_error", {{QStringLiteral("elapsed_ms"), clock.elapsed()},
                               {QStringLiteral("message"), QStringLiteral("反向直连未接通")}});
        return sendFailed(QStringLiteral("反向直连暂未接通"));
    }
    diagnose("handshake_ok", {{QStringLiteral("bytes"), offset}, {QStringLiteral("message"), QStringLiteral("反向直连已接通")}});
    const Result result = streamChunks(*winner, file, offset, cancel, progress);
    diagnose(result.ok ? "sender_done" : "failure", {{QStringLiteral("message"), diagnosticMessage(result.message)}});
    // Closes after pending bytes are written; the wait gives them up to one second before the
    // socket is destroyed.
    winner->disconnectFromHost();
    if (winner->state() != QAbstractSocket::UnconnectedState)
        winner->waitForDisconnected(reverseDisconnectWaitMs);
    return result;
}

}  // namespace zoravi::transfer
