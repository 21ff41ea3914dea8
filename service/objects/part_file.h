// A part's body on its way to the disk: written as it arrives into a file of its own, its MD5 taken on the way,
// by a writer off the thread that hands the bytes over.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

struct evp_md_ctx_st;

namespace zoravi::service {

// What became of one part's body: its MD5 in hex and the file that holds it (both empty when it could not be
// written).
struct WrittenPart {
    QByteArray md5;
    QString file;
};

// The thread that hands the bytes over only gathers them into blocks; a writer takes the digest of the blocks and
// writes them, in order, while the next ones arrive (a few blocks ahead at most: beyond that the handing thread
// waits for the disk, as it would writing itself). Dropped before it was finished (the client left, the body went
// past its cap), it removes its file once its writer is done.
class PartFile : public std::enable_shared_from_this<PartFile> {
public:
    // Creates path (it must not exist); without writers the bytes are written on the handing thread.
    PartFile(const QString& path, QThreadPool* writers);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // False once bytes could not be kept.
    bool write(const char* bytes, qsizetype size);
    qint64 size() const { return m_size; }

    // On a worker, once the body is whole: the digest, and the file handed over (it stays from here on). The kernel
    // starts writing it to the disk at once but nobody waits for that here: an object is flushed as a whole when its
    // upload completes.
    WrittenPart finish();

private:
    static constexpr qsizetype BlockBytes = 256 * 1024;
    // Blocks waiting for the writer, per part.
    static constexpr size_t QueuedBlocks = 3;

    bool failed() const { return m_failed.load(std::memory_order_relaxed); }
    void handOver();
    void drain();
    void writeBlock(const QByteArray& block);
    void fail() { m_failed.store(true, std::memory_order_relaxed); }

    QString m_path;
    QPointer<QThreadPool> m_writers;
    // The digest and the file belong to whoever writes (m_writing), one at a time.
    evp_md_ctx_st* m_digest = nullptr;
    int m_fd = -1;
    // Filled on the handing thread.
    QByteArray m_block;
    qint64 m_size = 0;
    QMutex m_mutex;
    QWaitCondition m_changed;
    std::deque<QByteArray> m_queue;
    std::vector<QByteArray> m_spare;
    bool m_writing = false;
    std::atomic<bool> m_failed = false;
};

}  // namespace zoravi::service
