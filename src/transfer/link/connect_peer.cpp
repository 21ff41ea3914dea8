/*
 * Races TCP connections to a peer's endpoints and returns the first whose handshake answer
 * verifies. A relay grant leaves early through connectRelay; otherwise each candidate is dialled
 * before any is waited for, and a polling loop takes them from connecting, to request sent, to
 * answer checked, or marks them dead. A given reverse slot is asked first in each round, so a
 * connection from the other side can win. Between rounds a local event loop lets the sockets make
 * progress. One vector owns the dialled sockets, so returning from the function destroys the
 * losers.
 */
#include "transfer/link/connect_peer.h"

#include "transfer/link/data_request.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/relay_link.h"
#include "transfer/link/reverse_slot.h"
#include "transfer/link/socket_io.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace zoravi::transfer {

namespace {

// A candidate that is neither sent nor dead is still connecting. `sent` means the whole request
// was handed to the socket, and `dead` is final: nothing sets it back within an attempt.
struct Candidate {
    std::unique_ptr<QTcpSocket> socket;
    QString host;
    int port = 0;
    bool sent = false;
    bool dead = false;
};

// The address the socket really reached, for records made after connecting; named() gives the
// endpoint as it was listed, which exists before any connection does.
QJsonObject peerOf(const QTcpSocket& socket)
{
    return {{QStringLiteral("host"), socket.peerAddress().toString()}, {QStringLiteral("port"), socket.peerPort()}};
}

QJsonObject named(const Candidate& candidate)
{
    return {{QStringLiteral("host"), candidate.host}, {QStringLiteral("port"), candidate.port}};
}

}  // namespace

// Two or more entries are never a grant, and toBool() is false for anything but a JSON true, so
// "relay_v1": 1 is dialled as a direct candidate.
bool isRelayGrant(const QJsonArray& endpoints)
{
    return endpoints.size() == 1 && endpoints.first().toObject().value(QStringLiteral("relay_v1")).toBool();
}

std::unique_ptr<QTcpSocket> connectPeer(const File& file, qint64 offset, const QJsonArray& candidates,
                                        const CancelFlag& cancel, int attempt, const ReceiveTimings& timings)
{
    // Without a slot there is nothing to wait for once all candidates are dead, so this form can
    // return well before the window ends.
    return connectPeer(file, offset, candidates, cancel, {}, attempt, {}, timings);
}

std::unique_ptr<QTcpSocket> connectPeer(const File& file, qint64 offset, const QJsonArray& candidates,
                                        const CancelFlag& cancel, const LinkProgress& progress, int attempt,
                                        const std::shared_ptr<ReverseSlot>& slot, const ReceiveTimings& timings,
                                        bool* relayDropped)
{
    if (isRelayGrant(candidates)) {
        // The relay's texts reach the caller with the requested offset.
        const LinkProgress forward = [&progress, offset](long long, const QString& text) {
            if (progress)
                progress(offset, text);
        };
        return connectRelay(file, offset, candidates.first().toObject(), cancel, forward, timings.relay, relayDropped);
    }
    if (slot)
        slot->rearm();

    std::vector<Candidate> dialled;
    dialled.reserve(candidates.size());
    for (const QJsonValue& item : candidates) {
        const QJsonObject object = item.toObject();
        Candidate candidate;
        candidate.host = object.value(QStringLiteral("host")).toString();
        candidate.port = int(object.value(QStringLiteral("port")).toInteger(0));
        candidate.socket = std::make_unique<QTcpSocket>();
        // Connects straight to the peer even when the application has a proxy set.
        candidate.socket->setProxy(QNetworkProxy::NoProxy);
        // Bounds what Qt buffers here: a peer that streams data right behind its answer is then
        // held back by TCP instead of filling memory.
        candidate.socket->setReadBufferSize(maxReadSize);
        QJsonObject record = named(candidate);
        record.insert(QStringLiteral("attempt"), attempt);
        diagnose("direct_connect", record);
        // The address overload never resolves a name: a host that is not an IP literal simply fails to connect.
        candidate.socket->connectToHost(QHostAddress(candidate.host), quint16(std::clamp(candidate.port, 0, 65535)));
        dialled.push_back(std::move(candidate));
    }

    QElapsedTimer clock;
    clock.start();
    // Built once and sent unchanged to each candidate. It may be empty when building fails, which
    // the size check before the write catches.
    const QByteArray request = buildRequest(file, offset, true);

    while (!cancelled(cancel) && clock.elapsed() < timings.attemptWindowMs) {
        bool pending = false;
        if (slot) {
            if (std::unique_ptr<QTcpSocket> reverse = slot->completeHandshake(offset))
                return reverse;
            // A slot that has not stopped keeps the attempt alive even after all dialled
            // candidates have died.
            pending = !slot->stopped();
        } else if (dialled.empty()) {
            return nullptr;
        }
        for (Candidate& candidate : dialled) {
            if (candidate.dead)
                continue;
            QTcpSocket& socket = *candidate.socket;
            // A closed connection still counts while the request was sent and the answer is
            // already buffered: with 28 bytes waiting it goes on to the check, with 27 it is dead.
            if (socket.state() == QAbstractSocket::UnconnectedState
                && (!candidate.sent || socket.bytesAvailable() < readySize)) {
                QJsonObject record = named(candidate);
                record.insert(QStringLiteral("socket_error"), int(socket.error()));
                record.insert(QStringLiteral("socket_state"), int(socket.state()));
                record.insert(QStringLiteral("elapsed_ms"), clock.elapsed());
                record.insert(QStringLiteral("message"), diagnosticMessage(socket.errorString()));
                diagnose("tcp_error", record);
                candidate.dead = true;
                continue;
            }
            if (!candidate.sent) {
                if (socket.state() != QAbstractSocket::ConnectedState) {
                    pending = true;
                    continue;
                }
                QJsonObject connected = peerOf(socket);
                connected.insert(QStringLiteral("elapsed_ms"), clock.elapsed());
                diagnose("tcp_connected", connected);
                if (request.size() != requestSize || socket.write(request) != request.size()) {
                    candidate.dead = true;
                    continue;
                }
                // Pushes the request out now rather than when the event loop next runs.
                socket.flush();
                candidate.sent = true;
                diagnose("handshake_sent", peerOf(socket));
            }
            // A partial answer is left in the socket's buffer and looked at again next round, so
            // no state for half-read answers is needed.
            if (socket.bytesAvailable() < readySize) {
                pending = true;
                continue;
            }
            // Reads exactly the answer; payload bytes that follow it stay in the socket for the
            // caller.
            const QByteArray answer = socket.read(readySize);
            QJsonObject record = peerOf(socket);
            record.insert(QStringLiteral("elapsed_ms"), clock.elapsed());
            if (!checkReady(file, offset, answer)) {
                diagnose("handshake_rejected", record);
                candidate.dead = true;
                continue;
            }
            if (slot)
                slot->release();
            diagnose("handshake_ok", record);
            socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, dataSocketReceiveBuffer);
            // Moving the socket out leaves a null pointer in the vector, so this statement must
            // stay the last use of the candidate.
            return std::move(candidate.socket);
        }
        // Nothing is connecting, answering or expected through the slot, so waiting out the window
        // would gain nothing.
        if (!pending)
            return nullptr;
        const qint64 left = timings.attemptWindowMs - clock.elapsed();
        QEventLoop loop;
        // Waits one poll step or the rest of the window, whichever is shorter. With the defaults,
        // 5995 ms elapsed leaves a wait of 5 ms, not 10; the minimum of 1 covers a window that ran
        // out during the round.
        QTimer::singleShot(int(std::min<qint64>(timings.attemptPollMs, std::max<qint64>(1, left))), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }

    // A cancelled attempt reports no timeouts. Otherwise the candidates still alive get one record
    // each, worded by whether the connection or the answer was missing.
    if (!cancelled(cancel)) {
        for (const Candidate& candidate : dialled) {
            if (candidate.dead)
                continue;
            QJsonObject record = named(candidate);
            record.insert(QStringLiteral("elapsed_ms"), clock.elapsed());
            record.insert(QStringLiteral("socket_error"), int(candidate.socket->error()));
            record.insert(QStringLiteral("message"), candidate.sent ? QStringLiteral("Transfer handshake timeout")
                                                                    : QStringLiteral("TCP connect timeout"));
            diagnose(candidate.sent ? "handshake_timeout" : "tcp_error", record);
        }
    }
    return nullptr;
}

}  // namespace zoravi::transfer
