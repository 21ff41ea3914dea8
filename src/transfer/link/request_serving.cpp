#include "transfer/link/request_serving.h"

#include "transfer/link/data_request.h"
#include "platform/secure_random.h"
#include "platform/thread_name.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/payload/payload_source.h"
#include "transfer/payload/read_exactly.h"
#include "transfer/link/sealing.h"
#include "transfer/link/slot_ring.h"
#include "transfer/link/socket_io.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>

#include <thread>
#include <utility>

namespace zoravi::transfer {
namespace {

constexpr int sendBufferBytes = 4194304;

const QString servingSourceStoppedText = QStringLiteral("源文件读取已停止，请检查后重试");
const QString linkBrokenText = QStringLiteral("传输连接已中断，可重试续传");

Result servingFailed(const QString& message)
{
    Result result;
    result.message = message;
    return result;
}

const QString sourceChangedText = QStringLiteral("源文件已改变，已停止传输");

// A read that failed or bytes that went out while the source was rewritten (also with its old size and time put
// back): no later run can send what was offered.
Result failedUnlessChanged(const File& file, const QString& message)
{
    return file.unchanged() ? servingFailed(message) : Result::failure(sourceChangedText, FailureKind::Final);
}

// A block read from the source into the middle of a frame buffer, to be sealed where it lies.
struct SourceBlock {
    QByteArray frame;
    qint64 offset = 0;
    qint64 end = 0;       // payload offset after this block
    bool failed = false;  // instead of a block: reading stopped here
};

struct SealedFrame {
    QByteArray frame;
    qint64 end = 0;    // payload offset after this frame
    QString failure;  // instead of a frame: why reading or sealing stopped here
};

// Reads the blocks from offset on into the ring, in order, on the reading thread; a failed read is the last slot.
void readBlocks(QIODevice& source, const File& file, qint64 offset, const CancelFlag& cancel,
                SlotRing<SourceBlock>& ring)
{
    do {
        SourceBlock* slot = ring.nextFree();
        if (!slot)
            return;
        const qint64 size = qMin<qint64>(file.size - offset, chunkSize);
        slot->frame.resize(frameOverhead + size);
        const bool read = readExactly(source, slot->frame.data() + frameDataPosition, size);
        slot->failed = cancelled(cancel) || !read;
        slot->offset = offset;
        offset += size;
        slot->end = offset;
        const bool stopped = slot->failed;
        ring.publish();
        if (stopped)
            break;
    } while (offset < file.size && !cancelled(cancel));
    ring.finish();
}

// Seals the read blocks in order on the sealing thread and hands the frames on; the sealed buffer moves to the
// writing side and the one it has sent comes back for a later read, so nothing is copied. A failure travels as
// the last frame, so the socket side reports it after the frames before it have gone out.
void sealBlocks(const File& file, SlotRing<SourceBlock>& blocks, SlotRing<SealedFrame>& frames)
{
    while (SourceBlock* block = blocks.nextFilled()) {
        SealedFrame* slot = frames.nextFree();
        if (!slot) {
            blocks.abort();
            return;
        }
        if (block->failed)
            slot->failure = servingSourceStoppedText;
        else if (!sealChunkInPlace(file.secret, file.id, block->offset, block->frame))
            slot->failure = linkBrokenText;
        else
            slot->failure.clear();
        std::swap(slot->frame, block->frame);
        slot->end = block->end;
        const bool stopped = !slot->failure.isEmpty();
        blocks.release();
        frames.publish();
        if (stopped) {
            blocks.abort();
            break;
        }
    }
    frames.finish();
}

std::function<void(qint64, const CancelFlag&)>& frameSentHook()
{
    static std::function<void(qint64, const CancelFlag&)> hook;
    return hook;
}

}  // namespace

void setFrameSentHookForTesting(std::function<void(qint64 reached, const CancelFlag& cancel)> hook)
{
    frameSentHook() = std::move(hook);
}

Result serveRequest(QTcpSocket& socket, const File& file, const QByteArray& request, const CancelFlag& cancel,
                    const LinkProgress& progress, const NonceCheck& freshNonce)
{
    const RequestCheck check = checkRequest(file, request);
    if (!check.ok)
        return servingFailed(check.message);
    if (freshNonce && !freshNonce(check.nonce))
        return servingFailed(QStringLiteral("传输授权校验失败"));
    diagnose("sender_accepted", {{QStringLiteral("bytes"), double(check.offset)}});
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBufferBytes);
    if (check.version2) {
        const QByteArray ready = buildReady(file, check.offset);
        if (ready.isEmpty() || !writeAll(socket, ready, cancel, readyIdleLimitMs))
            return servingFailed(QStringLiteral("连接确认失败"));
    }
    return streamChunks(socket, file, check.offset, cancel, progress);
}

Result streamChunks(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                    const LinkProgress& progress)
{
    if (offset < 0 || offset > file.size || (offset != file.size && offset % chunkSize != 0) || !file.unchanged())
        return Result::failure(QStringLiteral("源文件已改变或续传位置无效"),
                               file.unchanged() ? FailureKind::Retryable : FailureKind::Final);
    const std::unique_ptr<QIODevice> source = openSource(file, cancel);
    if (!source || !source->seek(offset))
        return servingFailed(QStringLiteral("无法读取源文件"));
    // Reading the source, sealing and writing to the socket each run on their own thread, a few frames apart.
    SlotRing<SourceBlock> blocks;
    SlotRing<SealedFrame> ring;
    // Runs after both helpers have ended: a block read but not sealed still holds plaintext.
    const auto wipe = qScopeGuard([&] {
        blocks.forEachSlot([](SourceBlock& block) { platform::cleanse(block.frame); });
        ring.forEachSlot([](SealedFrame& frame) { platform::cleanse(frame.frame); });
    });
    std::jthread reader([&] {
        platform::nameThisThread("link-read");
        readBlocks(*source, file, offset, cancel, blocks);
    });
    std::jthread sealer([&] {
        platform::nameThisThread("link-seal");
        sealBlocks(file, blocks, ring);
    });
    const auto stopSealer = qScopeGuard([&] {
        ring.abort();
        blocks.abort();
        sealer.join();
        reader.join();
    });
    while (SealedFrame* slot = ring.nextFilled()) {
        if (!slot->failure.isEmpty())
            return failedUnlessChanged(file, slot->failure);
        if (!writeAll(socket, slot->frame, cancel, frameIdleLimitMs))
            return servingFailed(linkBrokenText);
        const qint64 reached = slot->end;
        ring.release();
        if (const auto& hook = frameSentHook())
            hook(reached, cancel);
        if (progress)
            progress(reached, QString());
        if (cancelled(cancel))
            return Result::failure(QStringLiteral("已取消"), FailureKind::Cancelled);
    }
    if (cancelled(cancel))
        return Result::failure(QStringLiteral("已取消"), FailureKind::Cancelled);
    if (!file.unchanged())
        return Result::failure(sourceChangedText, FailureKind::Final);
    Result done;
    done.ok = true;
    return done;
}

}  // namespace zoravi::transfer
