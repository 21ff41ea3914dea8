/*
 * Fetches one payload into a ReceiveTarget, either in a loop that retries or in a single legacy
 * pass over the candidates. Both routes ask the target how much it already holds, request the
 * payload from that offset and hand the received blocks to target.write; once the frames are
 * complete, target.finish decides the result. The offset reached on one connection is the starting
 * point of the next. receiveDirect picks the route, while receiveRelay runs the loop with a single
 * endpoint and rewords its texts.
 */
#include "transfer/link/receive_loop.h"

#include "transfer/link/data_request.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/endpoint_candidates.h"
#include "transfer/link/frame_receiver.h"
#include "transfer/link/relay_link.h"
#include "transfer/link/reverse_slot.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/receive_target.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QScopeGuard>

#include <algorithm>

namespace zoravi::transfer {

namespace {

// receiveRelay swaps the word 直连 for 加速 in the loop's texts, so a text used by receiveLoop has to
// name the direct link with exactly that word to read correctly on the relay route.
const QString cancelledText = QStringLiteral("已取消");
const QString prepareFailedText = QStringLiteral("无法创建接收文件");
const QString writeFailedText = QStringLiteral("接收磁盘写入失败");
const QString noConnectionText = QStringLiteral("多次尝试后仍无法建立直连");
const QString sourceStoppedText = QStringLiteral("已接通直连，但源文件读取中断，请检查源文件后重试；未转七牛");
const QString senderSilentText = QStringLiteral("直连仍已接通，但对方磁盘长时间未响应；请检查后重试，未转七牛");
const QString integrityText = QStringLiteral("直连数据校验失败，请重新发送");
const QString legacyUnreachableText = QStringLiteral("电脑之间暂时无法直连");
const QString legacyBrokenText = QStringLiteral("直连中断，正在尝试中转续传");
const QString relayUnavailableText = QStringLiteral("传输连接暂不可用，请重试");
const QString relayBrokenText = QStringLiteral("传输连接已中断，可重试续传");
const QString freshStartText = QStringLiteral("续传记录与已收内容不符，已从头重新接收");

// Every failure states explicitly whether the relay may be used after it. The kind defaults to
// Retryable; cancellation and failed integrity pass their own.
Result failure(const QString& message, bool relayAllowed, FailureKind kind = FailureKind::Retryable)
{
    Result result = Result::failure(message, kind);
    result.relayAllowed = relayAllowed;
    return result;
}

QString targetError(const ReceiveTarget& target, const QString& fallback)
{
    const QString error = target.error();
    return error.isEmpty() ? fallback : error;
}

// Never allows the relay: the trouble lies in the local target, and another route would write to
// the same place.
Result targetFailure(const ReceiveTarget& target, const QString& fallback)
{
    return failure(targetError(target, fallback), false, target.errorKind());
}

// Callers may pass an empty callback, and calling one directly would throw.
void report(const LinkProgress& progress, qint64 bytes, const QString& text)
{
    if (progress)
        progress(bytes, text);
}

// Bypasses any application proxy. The bounded read buffer makes Qt stop reading from the system
// when it is full, so a slow disk holds the sender back instead of letting memory grow.
std::unique_ptr<QTcpSocket> dataSocket()
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(maxReadSize);
    return socket;
}

}  // namespace

Result receiveDirect(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, bool modernPeer,
                     const std::shared_ptr<ReverseSlot>& slot, const ReceiveTimings& timings)
{
    // Only the loop accepts a slot, so a slot forces it even for an old peer. A plain file from an
    // old peer without a slot goes to the legacy pass; the same call with a name ending in the
    // folder suffix, in exactly that case, goes to the loop.
    if (modernPeer || slot || isStream(file) || file.name.endsWith(folder2SourceSuffix, Qt::CaseSensitive))
        return receiveLoop(file, endpoints, folder, cancel, progress, localOnly, slot, timings);
    return receiveLegacy(file, endpoints, folder, cancel, progress, localOnly, timings);
}

Result receiveLoop(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                   const LinkProgress& progress, bool localOnly, const std::shared_ptr<ReverseSlot>& slot,
                   const ReceiveTimings& timings)
{
    // No reverse connection is taken for the task once the run is over, whichever way it ends.
    const auto closeSlot = qScopeGuard([&slot] {
        if (slot)
            slot->close();
    });
    // Built once, outside the attempts, so that all of them append to the same partial data.
    ReceiveTarget target(file, folder, cancel);
    diagnose("receiver_prepare", {});
    qint64 offset = 0;
    if (!target.resumeOffset(offset)) {
        const Result failed = targetFailure(target, prepareFailedText);
        diagnose("receiver_prepare_failed", {{QStringLiteral("message"), diagnosticMessage(failed.message)}});
        return failed;
    }
    // The writer dropped partial data it could not trust; the sender still has the whole payload.
    const bool freshStart = target.startedAfresh();
    if (freshStart)
        diagnose("receiver_fresh_start", {});
    // Everything is already here, so only the final check remains and no sender is contacted. The
    // size test keeps an empty file, where offset and size are both 0, on the normal path through
    // a connection.
    if (offset == file.size && file.size > 0)
        return target.finish();
    // A relay grant is passed on as it stands, without ranking, and gets one attempt instead of
    // receiveAttempts.
    const bool relay = isRelayGrant(endpoints);
    const QJsonArray candidates = relay ? endpoints : rankEndpoints(endpoints, localOnly);
    const int attempts = relay ? 1 : receiveAttempts;
    // Describes the latest attempt only and picks the final failure. If attempt 1 breaks at byte
    // 5000, attempt 2 asks from 5000; should attempts 2 and 3 then find no connection, the run
    // ends with noConnectionText and the relay allowed, although data had arrived earlier.
    bool connectedLast = false;
    for (int attempt = 1; attempt <= attempts && !cancelled(cancel); ++attempt) {
        report(progress, offset,
               attempt > 1    ? QStringLiteral("正在重试直连，保留已接收内容")
               : freshStart ? freshStartText
                            : QStringLiteral("正在尝试电脑直连"));
        bool relayDropped = false;
        std::unique_ptr<QTcpSocket> socket =
            connectPeer(file, offset, candidates, cancel, progress, attempt, slot, timings, &relayDropped);
        if (!socket) {
            // A sender that left the relay after the pairing broke a link that was up, like one that left mid-way.
            connectedLast = relayDropped;
            continue;
        }
        connectedLast = true;
        if (relay)
            relayTrace(QStringLiteral("receiver-connected"), 0);
        report(progress, offset, QStringLiteral("直连已接通，等待源文件"));

        // Only the first frame of a stream has its own idle limit; later frames use frameIdleMs
        // for every kind of payload.
        const int firstIdleMs = isStream(file) ? timings.firstStreamFrameIdleMs : timings.frameIdleMs;
        // The callback receives the offset a frame ended at, but the trace records where it began.
        // Starting from 0, frames reaching 100 and 250 are traced as 0 and 100. It is captured by
        // reference so that the update lasts between calls.
        qint64 frameStart = offset;
        const FrameRun run = receiveFrames(
            *socket, file, offset, cancel, firstIdleMs, timings.frameIdleMs,
            [&target](const QByteArray& block) { return target.write(block); },
            [&progress, &frameStart, relay](qint64 reached) {
                if (relay)
                    relayTrace(QStringLiteral("receiver-frame"), frameStart);
                frameStart = reached;
                report(progress, reached, QStringLiteral("直连传输中"));
            });
        // Taken over before the switch, because the diagnostics below and the next attempt's
        // request both need the offset actually reached.
        offset = run.offset;
        switch (run.end) {
        // The socket's error and state are recorded here because the socket is destroyed at the
        // end of this iteration. A closed connection leads to the next attempt.
        case FrameRun::End::ReadFailed:
            diagnose("read_failed", {{QStringLiteral("bytes"), offset},
                                     {QStringLiteral("socket_error"), int(socket->error())},
                                     {QStringLiteral("socket_state"), int(socket->state())},
                                     {QStringLiteral("message"), diagnosticMessage(socket->errorString())}});
            // Still connected and not cancelled: the sender went silent, and another attempt would only wait for
            // the same disk again.
            if (!cancelled(cancel) && socket->state() == QAbstractSocket::ConnectedState)
                return failure(senderSilentText, false);
            break;
        // Final and without a retry: data that fails to open ends the run at once, whatever
        // attempts are left.
        case FrameRun::End::OpenFailed:
            diagnose("integrity_failed", {{QStringLiteral("bytes"), offset}});
            return failure(integrityText, false, FailureKind::Final);
        case FrameRun::End::StoreFailed: {
            const Result failed = targetFailure(target, writeFailedText);
            diagnose("write_failed",
                     {{QStringLiteral("bytes"), offset}, {QStringLiteral("message"), diagnosticMessage(failed.message)}});
            return failed;
        }
        // Complete is handled below the switch. After Cancelled the loop condition ends the
        // attempts and the check behind the loop reports it.
        case FrameRun::End::Complete:
        case FrameRun::End::Cancelled:
            break;
        }
        const bool complete = run.end == FrameRun::End::Complete;
        if (complete) {
            report(progress, offset, QStringLiteral("正在校验"));
            // The outcome is returned either way, so a payload that fails its final check is not
            // fetched again by this run.
            const Result finished = target.finish();
            diagnose(finished.ok ? "transfer_complete" : "integrity_failed",
                     {{QStringLiteral("bytes"), offset},
                      {QStringLiteral("message"), diagnosticMessage(finished.message)}});
            return finished;
        }
    }
    // Tested before the connection outcome, since a cancelled attempt also comes back without a
    // socket or with a broken link and would otherwise be reported as a network failure.
    if (cancelled(cancel))
        return failure(cancelledText, false, FailureKind::Cancelled);
    if (!connectedLast)
        return failure(noConnectionText, true);
    // The last attempt had a link that then broke. The interrupted flag lets receiveRelay tell
    // this case from the other failures.
    Result stopped = failure(sourceStoppedText, false);
    stopped.interrupted = true;
    return stopped;
}

Result receiveRelay(const File& file, const QJsonObject& grant, const QString& folder, const CancelFlag& cancel,
                    const LinkProgress& progress, const ReceiveTimings& timings)
{
    QJsonObject endpoint = grant;
    endpoint.insert(QStringLiteral("relay_v1"), true);
    // The text is taken by value because replace changes it in place. Holding progress by
    // reference is enough, as the callback is used during the blocking call below.
    const LinkProgress relayed = [&progress](long long bytes, QString text) {
        if (progress)
            progress(bytes, text.replace(QStringLiteral("直连"), QStringLiteral("加速")));
    };
    // With a single endpoint and no slot, this route cannot fall back to a reverse connection.
    Result result = receiveLoop(file, QJsonArray{endpoint}, folder, cancel, relayed, false, {}, timings);
    // Failures on this route name the relay link, never a direct one.
    if (!result.ok && result.relayAllowed)
        result.message = relayUnavailableText;
    else if (!result.ok && result.interrupted)
        result.message = relayBrokenText;
    else
        result.message.replace(QStringLiteral("直连"), QStringLiteral("加速"));
    return result;
}

// Tries each candidate at most once and carries the offset forward, so a later candidate continues
// where a broken one stopped.
Result receiveLegacy(const File& file, const QJsonArray& endpoints, const QString& folder, const CancelFlag& cancel,
                     const LinkProgress& progress, bool localOnly, const ReceiveTimings& timings)
{
    ReceiveTarget target(file, folder, cancel);
    qint64 offset = 0;
    if (!target.resumeOffset(offset))
        return targetFailure(target, prepareFailedText);
    if (offset == file.size && file.size > 0)
        return target.finish();

    // Starts after the target is prepared, so time spent on the partial data does not count. The
    // budget limits connecting and the wait for the first frame, not a transfer under way; once it
    // is used up, no further candidate is tried.
    QElapsedTimer budget;
    budget.start();
    const auto remaining = [&] { return timings.legacyBudgetMs - budget.elapsed(); };
    QString pendingText = legacyUnreachableText;

    for (const QJsonValue& item : rankEndpoints(endpoints, localOnly)) {
        if (cancelled(cancel) || remaining() <= 0)
            break;
        const QJsonObject object = item.toObject();
        const QHostAddress address(object.value(QStringLiteral("host")).toString());
        const qint64 port = object.value(QStringLiteral("port")).toInteger(0);
        // QHostAddress parses literal addresses only, so a host name is null here and skipped. A
        // missing port reads as 0 and falls below 1024. Loopback is accepted only for local use.
        if (address.isNull() || address.isMulticast() || address.isLinkLocal() || (address.isLoopback() && !localOnly)
            || port < 1024 || port > 65535)
            continue;

        std::unique_ptr<QTcpSocket> socket = dataSocket();
        socket->connectToHost(address, quint16(port));
        // The budget may run out after the check above, and a timeout of -1 would make Qt wait
        // without limit, hence the lower bound of 0.
        if (!socket->waitForConnected(int(std::clamp<qint64>(remaining(), 0, timings.legacyConnectMs))))
            continue;
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, dataSocketReceiveBuffer);
        const QByteArray request = buildRequest(file, offset, false);
        if (request.isEmpty() || !writeAll(*socket, request, cancel, timings.legacyRequestIdleMs))
            continue;
        report(progress, offset, QStringLiteral("直传中"));

        // The first frame gets what is left of the budget; once one arrived, later ones the longer limit.
        const int firstIdleMs =
            int(std::max<qint64>(100, std::min<qint64>(timings.legacyFirstFrameMaxMs, remaining())));
        // With 40 ms of budget left, the first frame still gets 100 ms, the lower bound set above.
        const FrameRun run = receiveFrames(
            *socket, file, offset, cancel, firstIdleMs, timings.legacyFrameIdleMs,
            [&target](const QByteArray& block) { return target.write(block); },
            [&progress](qint64 reached) { report(progress, reached, QStringLiteral("直传中")); });
        offset = run.offset;
        if (run.end == FrameRun::End::StoreFailed)
            return targetFailure(target, writeFailedText);
        // Stays set for the rest of the pass: once one link broke, the final text says so even if
        // later candidates cannot be reached.
        if (run.end == FrameRun::End::ReadFailed || run.end == FrameRun::End::OpenFailed)
            pendingText = legacyBrokenText;
        const bool complete = run.end == FrameRun::End::Complete;
        if (complete) {
            report(progress, offset, QStringLiteral("正在校验"));
            return target.finish();
        }
    }
    if (cancelled(cancel))
        return failure(cancelledText, false, FailureKind::Cancelled);
    // Unlike the loop, this route allows the relay even after a link that was up has broken.
    return failure(pendingText, true);
}

}  // namespace zoravi::transfer
