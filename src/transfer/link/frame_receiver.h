// The receiving side's frame loop: reads a payload's chunk frames from a connected socket on the calling thread
// while one helper thread opens each frame and another stores its block, so that reading, opening and storing
// overlap. Blocks are stored strictly in order, and nothing after a frame that fails is stored.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>

#include <functional>

class QTcpSocket;

namespace zoravi::transfer {

struct FrameRun {
    enum class End {
        Complete,     // every frame up to the File size stored
        Cancelled,    // the cancel flag ended the loop between frames
        ReadFailed,   // a frame did not arrive (idle limit, closed, cancelled during the read)
        OpenFailed,   // a frame did not open at its offset
        StoreFailed,  // the store refused a block
    };
    End end = End::Complete;
    qint64 offset = 0;  // payload offset reached: every byte before it was stored
};

// Called on the storing thread, once per frame in payload order; false stops the run. The block lies in the
// receiver's frame buffer and is valid only during the call.
using BlockStore = std::function<bool(const QByteArray& block)>;
// Called on the calling thread after each stored block with the offset reached.
using StoredProgress = std::function<void(qint64 offset)>;

// Frames from offset on, at least one (an empty payload or a resume at its end has one empty frame), until the
// File size or the cancel flag. The first read on the connection may stay idle for firstIdleMs, later ones for
// idleMs. The socket must belong to the calling thread; the helper threads have ended when this returns.
FrameRun receiveFrames(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                       int firstIdleMs, int idleMs, const BlockStore& store, const StoredProgress& stored);

}  // namespace zoravi::transfer
