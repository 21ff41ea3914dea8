/*
 * Bytes gathered by write() pass in blocks through m_queue to drain(), which adds each to the
 * digest and writes it to the file with the mutex released. m_writing marks the one thread that
 * may drain, which keeps the blocks in order and the digest and descriptor in one pair of hands.
 * finish() must follow the last write(): it waits for that thread, takes over its role and closes
 * the file. A failure is sticky: later blocks are skipped but still leave the queue, so a waiting
 * thread wakes.
 */
#include "service/objects/part_file.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zoravi::service {

PartFile::PartFile(const QString& path, QThreadPool* writers)
    : m_path(path)
    , m_writers(writers)
    , m_digest(EVP_MD_CTX_new())
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    m_failed = m_fd < 0 || !m_digest || EVP_DigestInit_ex(m_digest, EVP_md5(), nullptr) != 1;
    m_block.reserve(BlockBytes);
}

PartFile::~PartFile()
{
    // finish() sets m_fd to -1, so a file it handed over stays. If the open failed because the
    // name was taken, m_fd is negative too and the existing file is left alone.
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(QFile::encodeName(m_path).constData());
    }
    EVP_MD_CTX_free(m_digest);
}

bool PartFile::write(const char* bytes, qsizetype size)
{
    if (failed())
        return false;
    m_block.append(bytes, size);
    m_size += size;
    // A block is cut only after a whole append: 262,143 bytes gathered plus 65,536 more go out as
    // one block of 327,679.
    if (m_block.size() >= BlockBytes)
        handOver();
    return !failed();
}

WrittenPart PartFile::finish()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_block.isEmpty())
            m_queue.push_back(std::exchange(m_block, {}));
        // What a writer has not taken yet is written here.
        while (m_writing)
            m_changed.wait(&m_mutex);
        m_writing = true;
    }
    drain();
    WrittenPart written;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed() || EVP_DigestFinal_ex(m_digest, digest, &length) != 1)
        return written;
    ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (!closed) {
        ::unlink(QFile::encodeName(m_path).constData());
        return written;
    }
    written.md5 = QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex();
    written.file = m_path;
    return written;
}

// The full block goes to the writer, which is started when none is at work. The next block reuses one the writer is
// done with, so that its memory is not mapped afresh.
void PartFile::handOver()
{
    QMutexLocker lock(&m_mutex);
    // The block being written keeps its queue slot until it is done, so a full queue of 3 is one
    // in the writer's hands and two waiting.
    while (m_queue.size() >= QueuedBlocks)
        m_changed.wait(&m_mutex);
    m_queue.push_back(std::exchange(m_block, {}));
    if (!m_spare.empty()) {
        m_block = std::move(m_spare.back());
        m_spare.pop_back();
        m_block.resize(0);
    } else {
        m_block.reserve(BlockBytes);
    }
    if (m_writing)
        return;
    m_writing = true;
    // Released first, because drain() takes the same mutex and may run right here.
    lock.unlock();
    // The captured pointer keeps the object and its open file alive until the writer returns, so a
    // PartFile with writers must be owned by a shared_ptr.
    if (m_writers)
        m_writers->start([self = shared_from_this()] { self->drain(); });
    else
        drain();
}

// Digests and writes the queued blocks in order until none is left; the caller has set m_writing.
void PartFile::drain()
{
    QMutexLocker lock(&m_mutex);
    while (!m_queue.empty()) {
        QByteArray block = std::move(m_queue.front());
        lock.unlock();
        writeBlock(block);
        lock.relock();
        m_queue.pop_front();
        if (m_spare.size() < QueuedBlocks)
            m_spare.push_back(std::move(block));
        m_changed.wakeAll();
    }
    m_writing = false;
    m_changed.wakeAll();
}

void PartFile::writeBlock(const QByteArray& block)
{
    if (failed())
        return;
    if (EVP_DigestUpdate(m_digest, block.constData(), std::size_t(block.size())) != 1)
        return fail();
    for (qsizetype done = 0; done < block.size();) {
        const ssize_t n = ::write(m_fd, block.constData() + done, std::size_t(block.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail();
        done += n;
    }
}

}  // namespace zoravi::service
