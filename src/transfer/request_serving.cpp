/*
 * Answers one request for a file's payload: the request and its nonce are checked, a version 2
 * peer gets a ready message, and sealed frames follow from the requested offset. While streaming,
 * a second thread reads and seals frames into a ring of slots and the calling thread writes them
 * to the socket, so disk and network work overlap. A slot belongs to one thread at a time:
 * publish() hands it to the socket side, release() hands it back.
 */
#include "transfer/request_serving.h"

#include "transfer/data_request.h"
#include "transfer/diagnostic_scope.h"
#include "transfer/payload_source.h"
#include "transfer/read_exactly.h"
#include "transfer/sealing.h"
#include "transfer/slot_ring.h"
#include "transfer/socket_io.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>

#include <thread>

namespace zoravi::transfer {
namespace {

constexpr int sendBufferBytes = 4194304;

const QString sourceStoppedText = QStringLiteral("源文件读取已停止，请检查后重试");
const QString linkBrokenText = QStringLiteral("传输连接已中断，可重试续传");

Result failed(const QString& message)
{
    Result result;
    result.message = message;
    return result;
}

struct SealedFrame {
    QByteArray frame;
    qint64 end = 0;    // payload offset after this frame
    QString failure;  // instead of a frame: why reading or sealing stopped here
};

// Reads and seals the frames from offset on into the ring, in order, on the sealing thread. A failure travels as
// the last slot, so the socket side reports it after the frames before it have gone out.
void sealFrames(QIODevice& source, const File& file, qint64 offset, const CancelFlag& cancel,
                SlotRing<SealedFrame>& ring)
{
    // The body runs at least once, so an empty file, or a resume at the very end, still gives one
    // slot, with zero data bytes.
    do {
        SealedFrame* slot = ring.nextFree();
        if (!slot)
            return;
        const qint64 size = qMin<qint64>(file.size - offset, chunkSize);
        slot->frame.resize(frameOverhead + size);
        // The data is read straight to its final place in the frame and sealed there, which saves
        // a copy per chunk.
        const bool read = readExactly(source, slot->frame.data() + frameDataPosition, size);
        if (cancelled(cancel) || !read)
            slot->failure = sourceStoppedText;
        else if (!sealChunkInPlace(file.secret, file.id, offset, slot->frame))
            slot->failure = linkBrokenText;
        else
            slot->failure.clear();
        offset += size;
        slot->end = offset;
        // Noted before publish(), since the slot belongs to the socket side afterwards.
        const bool stopped = !slot->failure.isEmpty();
        ring.publish();
        if (stopped)
            break;
    } while (offset < file.size && !cancelled(cancel));
    ring.finish();
}

}  // namespace

Result serveRequest(QTcpSocket& socket, const File& file, const QByteArray& request, const CancelFlag& cancel,
                    const LinkProgress& progress, const NonceCheck& freshNonce)
{
    const RequestCheck check = checkRequest(file, request);
    if (!check.ok)
        return failed(check.message);
    // Asked only once the request itself has passed its check.
    if (freshNonce && !freshNonce(check.nonce))
        return failed(QStringLiteral("传输授权校验失败"));
    diagnose("sender_accepted", {{QStringLiteral("bytes"), double(check.offset)}});
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBufferBytes);
    if (check.version2) {
        const QByteArray ready = buildReady(file, check.offset);
        if (ready.isEmpty() || !writeAll(socket, ready, cancel, readyIdleLimitMs))
            return failed(QStringLiteral("连接确认失败"));
    }
    return streamChunks(socket, file, check.offset, cancel, progress);
}

Result streamChunks(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                    const LinkProgress& progress)
{
    // A resume must start on a chunk boundary or exactly at the end: a file of two and a half
    // chunks accepts 0, one chunk, two chunks and its full size.
    if (offset < 0 || offset > file.size || (offset != file.size && offset % chunkSize != 0) || !file.unchanged())
        return failed(QStringLiteral("源文件已改变或续传位置无效"));
    const std::unique_ptr<QIODevice> source = openSource(file, cancel);
    if (!source || !source->seek(offset))
        return failed(QStringLiteral("无法读取源文件"));
    // The next frames are read and sealed on their own thread while this one writes; a few frames in memory.
    SlotRing<SealedFrame> ring;
    std::jthread sealer([&] { sealFrames(*source, file, offset, cancel, ring); });
    // Runs on every return, before the ring and the source go. The jthread's own destructor would
    // join without aborting the ring, and a sealer waiting for a free slot might never end.
    const auto stopSealer = qScopeGuard([&] {
        ring.abort();
        sealer.join();
    });
    while (SealedFrame* slot = ring.nextFilled()) {
        if (!slot->failure.isEmpty())
            return failed(slot->failure);
        if (!writeAll(socket, slot->frame, cancel, frameIdleLimitMs))
            return failed(linkBrokenText);
        // Copied first: after release() the sealer may already be refilling this slot.
        const qint64 reached = slot->end;
        ring.release();
        if (progress)
            progress(reached, QString());
        if (cancelled(cancel))
            return failed(QStringLiteral("已取消"));
    }
    // A cancellation between two frames ends the sealer without a failure slot, so the loop above
    // simply runs out. Without this check a cut-off stream would count as complete.
    if (cancelled(cancel))
        return failed(QStringLiteral("已取消"));
    Result done;
    done.ok = true;
    return done;
}

}  // namespace zoravi::transfer
