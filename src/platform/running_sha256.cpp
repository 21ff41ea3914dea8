/*
 * Feeds bytes into one OpenSSL digest context, from memory through addData() or from a device
 * through addFrom() and readAndAdd(), and takes the digest from a copy of that context so that
 * adding can go on. The static helpers each use a fresh object; hashFile() and hashDescriptor()
 * share hashDevice(), which reads to the end in pieces. When the context could not be allocated,
 * adding does nothing and result() is empty.
 */
#include "platform/running_sha256.h"

#include <QFile>
#include <QIODevice>

#include <openssl/evp.h>

namespace zoravi::platform {
namespace {

bool isCancelled(const HashCancel& cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

std::optional<QByteArray> hashDevice(QIODevice& device, const HashCancel& cancel)
{
    constexpr qint64 pieceSize = 1024 * 1024;
    QByteArray buffer(qsizetype(pieceSize), Qt::Uninitialized);
    RunningSha256 sha;
    for (;;) {
        // Checked before each piece of up to 1 MiB, so a cancel set during a read takes effect
        // once that read returns.
        if (isCancelled(cancel))
            return std::nullopt;
        const qint64 got = device.read(buffer.data(), pieceSize);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        sha.addData(QByteArrayView(buffer.constData(), got));
    }
    QByteArray digest = sha.result();
    if (digest.isEmpty())
        return std::nullopt;
    return digest;
}

}  // namespace


RunningSha256::RunningSha256() : m_context(EVP_MD_CTX_new())
{
    reset();
}

RunningSha256::~RunningSha256()
{
    EVP_MD_CTX_free(m_context);
}

void RunningSha256::reset()
{
    if (m_context)
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
}

void RunningSha256::addData(QByteArrayView bytes)
{
    if (m_context && !bytes.isEmpty())
        EVP_DigestUpdate(m_context, bytes.data(), std::size_t(bytes.size()));
}

bool RunningSha256::addFrom(QIODevice& device, qint64 count, const HashCancel& cancel)
{
    constexpr qint64 pieceSize = 1024 * 1024;
    // A count of zero or less skips the loop and reads nothing; the lower bound of 1 only keeps
    // the buffer size valid.
    QByteArray buffer(qsizetype(qBound<qint64>(1, count, pieceSize)), Qt::Uninitialized);
    for (qint64 remaining = count; remaining > 0;) {
        if (isCancelled(cancel))
            return false;
        const qint64 got = device.read(buffer.data(), qMin(remaining, pieceSize));
        if (got <= 0)
            return false;
        addData(QByteArrayView(buffer.constData(), got));
        remaining -= got;
    }
    // Catches a cancel set during the last read.
    return !isCancelled(cancel);
}

bool RunningSha256::readAndAdd(QIODevice& device, char* data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const qint64 got = device.read(data + done, size - done);
        if (got <= 0)
            return false;
        done += got;
    }
    // Hashed only once all size bytes are in: a short read leaves the digest as it was, though
    // data may be partly overwritten.
    addData(QByteArrayView(data, size));
    return true;
}

QByteArray RunningSha256::result() const
{
    QByteArray digest(32, Qt::Uninitialized);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int length = 0;
    // Finalising ends a context, so it is done on the copy and m_context stays open for more data.
    const bool ok = copy && m_context && EVP_MD_CTX_copy_ex(copy, m_context) == 1
                    && EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1
                    && length == 32;
    EVP_MD_CTX_free(copy);
    return ok ? digest : QByteArray();
}

QByteArray RunningSha256::hash(QByteArrayView bytes)
{
    RunningSha256 sha;
    sha.addData(bytes);
    return sha.result();
}

std::optional<QByteArray> RunningSha256::hashFile(const QString& path, const HashCancel& cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return hashDevice(file, cancel);
}

std::optional<QByteArray> RunningSha256::hashDescriptor(int fd, const HashCancel& cancel)
{
    QFile file;
    // DontCloseHandle keeps the caller's descriptor open when file is destroyed.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return std::nullopt;
    return hashDevice(file, cancel);
}

}  // namespace zoravi::platform
