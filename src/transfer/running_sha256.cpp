/*
 * Keeps one OpenSSL digest context that is fed from memory or from a device and can be asked for
 * its value at any point. If the context could not be allocated, adding data does nothing and
 * result() is empty, so callers learn of it there.
 */
#include "transfer/running_sha256.h"

#include "transfer/payload/read_exactly.h"

#include <QIODevice>

#include <openssl/evp.h>

namespace zoravi::transfer {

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

bool RunningSha256::addFrom(QIODevice& device, qint64 count, const CancelFlag& cancel)
{
    constexpr qint64 pieceSize = 1024 * 1024;
    // At least one byte, so a count of zero still gives a valid buffer; the loop then reads
    // nothing. A count of 2.5 MiB takes pieces of at most 1 MiB, the last at most 0.5 MiB.
    QByteArray buffer(qsizetype(qBound<qint64>(1, count, pieceSize)), Qt::Uninitialized);
    for (qint64 remaining = count; remaining > 0;) {
        if (cancelled(cancel))
            return false;
        const qint64 got = device.read(buffer.data(), qMin(remaining, pieceSize));
        // The pieces read before a failure stay in the hash, so the object needs a reset() before
        // it is used for other data.
        if (got <= 0)
            return false;
        addData(QByteArrayView(buffer.constData(), got));
        remaining -= got;
    }
    return !cancelled(cancel);
}

bool RunningSha256::readAndAdd(QIODevice& device, char* data, qint64 size)
{
    if (!readExactly(device, data, size))
        return false;
    addData(QByteArrayView(data, size));
    return true;
}

QByteArray RunningSha256::result() const
{
    QByteArray digest(32, Qt::Uninitialized);
    // Finalizing ends a context, so a copy is finalized and the running one can take more data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int length = 0;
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

}  // namespace zoravi::transfer
