#include "transfer/frame_receiver.h"

#include "transfer/sealing.h"
#include "transfer/slot_ring.h"
#include "transfer/socket_io.h"

#include <QScopeGuard>
#include <QTcpSocket>

#include <algorithm>
#include <thread>

namespace zoravi::transfer {
namespace {

struct FrameSlot {
    QByteArray frame;  // opened where it lies: the block is decrypted inside it
    qint64 offset = 0;
    qint64 length = 0;
};

}  // namespace

FrameRun receiveFrames(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                       int firstIdleMs, int idleMs, const BlockStore& store, const StoredProgress& stored)
{
    SlotRing<FrameSlot> ring;
    // Written by the opener before it aborts the ring, read here only after it has ended.
    FrameRun::End openerEnd = FrameRun::End::Complete;
    std::jthread opener([&] {
        while (FrameSlot* slot = ring.nextFilled()) {
            QByteArrayView block;
            if (!openChunkInPlace(file.secret, file.id, slot->offset, slot->frame, block)) {
                openerEnd = FrameRun::End::OpenFailed;
                ring.abort();
                return;
            }
            if (!store(QByteArray::fromRawData(block.data(), block.size()))) {
                openerEnd = FrameRun::End::StoreFailed;
                ring.abort();
                return;
            }
            ring.release();
        }
    });
    // Every way out stops the opener before the ring it works on goes away.
    auto stopOpener = qScopeGuard([&] {
        ring.abort();
        opener.join();
    });

    qint64 storedOffset = offset;
    std::size_t reported = 0;
    const auto reportStored = [&] {
        for (const std::size_t released = ring.released(); reported < released; ++reported) {
            const FrameSlot& slot = ring.at(reported);
            storedOffset = slot.offset + slot.length;
            if (stored)
                stored(storedOffset);
        }
    };

    const StopTest stop = [&] { return cancelled(cancel) || ring.aborted(); };
    qint64 readOffset = offset;
    bool firstFrame = true;
    bool readFailed = false;
    do {
        FrameSlot* slot = ring.nextFree();
        if (!slot)
            break;
        // Before the slot is refilled: its frame may be the next one to report.
        reportStored();
        slot->offset = readOffset;
        slot->length = std::min<qint64>(file.size - readOffset, chunkSize);
        if (!readExactUntil(socket, slot->frame, slot->length + frameOverhead, stop, firstFrame ? firstIdleMs : idleMs)) {
            readFailed = true;
            break;
        }
        firstFrame = false;
        readOffset += slot->length;
        ring.publish();
    } while (readOffset < file.size && !cancelled(cancel));

    ring.finish();
    // A frame read earlier that fails to open or store comes first, as it would have without the overlap.
    ring.waitDrained();
    stopOpener.dismiss();
    ring.abort();
    opener.join();
    reportStored();

    FrameRun run;
    run.offset = storedOffset;
    if (openerEnd != FrameRun::End::Complete)
        run.end = openerEnd;
    else if (readFailed)
        run.end = FrameRun::End::ReadFailed;
    else
        run.end = storedOffset == file.size ? FrameRun::End::Complete : FrameRun::End::Cancelled;
    return run;
}

}  // namespace zoravi::transfer
