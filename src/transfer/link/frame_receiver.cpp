#include "transfer/link/frame_receiver.h"

#include "platform/secure_random.h"
#include "platform/thread_name.h"
#include "transfer/link/sealing.h"
#include "transfer/link/slot_ring.h"
#include "transfer/link/socket_io.h"

#include <QScopeGuard>
#include <QTcpSocket>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zoravi::transfer {
namespace {

struct FrameSlot {
    QByteArray frame;  // opened where it lies: the block is decrypted inside it
    qint64 offset = 0;
    qint64 length = 0;
};

// Payload offsets reached by stored blocks, from the storing thread to the calling thread that reports them.
class StoredOffsets {
public:
    void add(qint64 end)
    {
        std::lock_guard lock(m_mutex);
        m_ends.push_back(end);
    }
    std::vector<qint64> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_ends, {});
    }

private:
    std::mutex m_mutex;
    std::vector<qint64> m_ends;
};

}  // namespace

FrameRun receiveFrames(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                       int firstIdleMs, int idleMs, const BlockStore& store, const StoredProgress& stored)
{
    // Reading from the socket, opening and storing each run on their own thread, a few frames apart: opening the
    // next frame overlaps storing (a stream's digest, the disk) the one before it.
    SlotRing<FrameSlot> frames;
    SlotRing<FrameSlot> opened;
    StoredOffsets storedOffsets;
    // Each written by its thread before it ends, read here only after it has ended.
    FrameRun::End openerEnd = FrameRun::End::Complete;
    FrameRun::End storerEnd = FrameRun::End::Complete;
    // Runs after both helpers have ended: opened frames hold the plaintext.
    const auto wipe = qScopeGuard([&] {
        frames.forEachSlot([](FrameSlot& slot) { platform::cleanse(slot.frame); });
        opened.forEachSlot([](FrameSlot& slot) { platform::cleanse(slot.frame); });
    });
    std::jthread opener([&] {
        platform::nameThisThread("link-open");
        while (FrameSlot* slot = frames.nextFilled()) {
            FrameSlot* out = opened.nextFree();
            if (!out) {
                frames.abort();
                return;
            }
            QByteArrayView block;
            if (!openChunkInPlace(file.secret, file.id, slot->offset, slot->frame, block)) {
                openerEnd = FrameRun::End::OpenFailed;
                frames.abort();
                break;  // the blocks opened before it are still stored
            }
            // The opened buffer moves on to the storing side, and the one it has stored comes back for a read.
            std::swap(out->frame, slot->frame);
            out->offset = slot->offset;
            out->length = slot->length;
            frames.release();
            opened.publish();
        }
        opened.finish();
    });
    std::jthread storer([&] {
        platform::nameThisThread("link-store");
        while (FrameSlot* slot = opened.nextFilled()) {
            if (!store(QByteArray::fromRawData(slot->frame.constData() + frameDataPosition, slot->length))) {
                storerEnd = FrameRun::End::StoreFailed;
                opened.abort();
                frames.abort();
                return;
            }
            storedOffsets.add(slot->offset + slot->length);
            opened.release();
        }
    });
    // Every way out stops the helpers before the rings they work on go away.
    auto stopHelpers = qScopeGuard([&] {
        frames.abort();
        opened.abort();
        opener.join();
        storer.join();
    });

    qint64 storedOffset = offset;
    const auto reportStored = [&] {
        for (const qint64 end : storedOffsets.take()) {
            storedOffset = end;
            if (stored)
                stored(end);
        }
    };

    const StopTest stop = [&] { return cancelled(cancel) || frames.aborted(); };
    qint64 readOffset = offset;
    bool firstFrame = true;
    bool readFailed = false;
    do {
        FrameSlot* slot = frames.nextFree();
        if (!slot)
            break;
        reportStored();
        slot->offset = readOffset;
        slot->length = std::min<qint64>(file.size - readOffset, chunkSize);
        if (!readExactUntil(socket, slot->frame, slot->length + frameOverhead, stop, firstFrame ? firstIdleMs : idleMs)) {
            readFailed = true;
            break;
        }
        firstFrame = false;
        readOffset += slot->length;
        frames.publish();
    } while (readOffset < file.size && !cancelled(cancel));

    // A frame read earlier that fails to open or store comes first, as it would have without the overlap: the
    // helpers finish what was read (or stop at their own failure) before the run ends.
    frames.finish();
    stopHelpers.dismiss();
    opener.join();
    storer.join();
    reportStored();

    FrameRun run;
    run.offset = storedOffset;
    if (storerEnd != FrameRun::End::Complete)
        run.end = storerEnd;
    else if (openerEnd != FrameRun::End::Complete)
        run.end = openerEnd;
    else if (readFailed)
        run.end = FrameRun::End::ReadFailed;
    else
        run.end = storedOffset == file.size ? FrameRun::End::Complete : FrameRun::End::Cancelled;
    return run;
}

}  // namespace zoravi::transfer
