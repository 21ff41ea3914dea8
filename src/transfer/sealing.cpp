/*
 * Seals byte strings with an AEAD and builds the payload frames from them. A sealed string is the
 * nonce, the ciphertext and the tag, in that order. A frame puts a clear header before it, and
 * that header is authenticated together with the file id, so a frame cannot be moved to another
 * offset or file unnoticed. Sealing reports failure as an empty array, opening as false.
 */
#include "transfer/sealing.h"

#include "platform/aead.h"
#include "platform/secure_random.h"

#include <QtEndian>

#include <cstdint>
#include <cstring>

namespace zoravi::transfer {
namespace {

namespace aead = platform::aead;

// Sealing and opening both build the associated data here, as they must agree on it byte for byte.
QByteArray chunkContext(const QString& id, QByteArrayView header)
{
    return QByteArrayLiteral("file:") + id.toLatin1() + header.toByteArray();
}

}  // namespace

QByteArray randomBytes(int count)
{
    return platform::secureRandomBytes(count);
}

QByteArray seal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& associatedData)
{
    // A nonce from a failed generator would be zeros or repeats, which breaks GCM outright: fail instead.
    const QByteArray nonce = randomBytes(aead::NonceSize);
    // An empty plaintext still gives a nonce and a tag, so an empty return value can only mean
    // failure.
    if (key.size() != aead::KeySize || nonce.size() != aead::NonceSize || plaintext.size() > chunkSize)
        return {};
    QByteArray sealed(sealOverhead + plaintext.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
    std::memcpy(out, nonce.constData(), aead::NonceSize);
    if (!aead::sealInto(key, nonce, reinterpret_cast<const std::uint8_t*>(plaintext.constData()),
                        std::size_t(plaintext.size()), associatedData, out + aead::NonceSize,
                        out + aead::NonceSize + plaintext.size())) {
        platform::cleanse(sealed);
        return {};
    }
    return sealed;
}

bool openSealed(const QByteArray& key, const QByteArray& sealed, const QByteArray& associatedData,
                QByteArray& plaintext)
{
    // Cleared before the input is looked at, so plaintext must not be the same object as sealed.
    plaintext.clear();
    if (sealed.size() < sealOverhead || sealed.size() > maxSealedSize || key.size() != aead::KeySize)
        return false;
    const qsizetype size = sealed.size() - sealOverhead;
    const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.constData());
    QByteArray out(size, Qt::Uninitialized);
    // openInto zeroes its output on failure, so no unverified byte is ever handed out.
    if (!aead::openInto(key, QByteArrayView(sealed).first(aead::NonceSize), in + aead::NonceSize,
                        std::size_t(size), associatedData, in + aead::NonceSize + size,
                        reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    plaintext = std::move(out);
    return true;
}

QByteArray sealChunk(const QByteArray& key, const QString& id, qint64 offset, const QByteArray& data)
{
    if (offset < 0 || data.size() > chunkSize)
        return {};
    QByteArray frame(frameHeaderSize, Qt::Uninitialized);
    // The header is the offset in 8 bytes and the data length in 4, both big-endian: 5 bytes at
    // offset 4096 end the offset field in 10 00 and give the length 00 00 00 05.
    qToBigEndian<quint64>(quint64(offset), frame.data());
    qToBigEndian<quint32>(quint32(data.size()), frame.data() + 8);
    const QByteArray sealed = seal(key, data, chunkContext(id, frame));
    if (sealed.isEmpty())
        return {};
    frame += sealed;
    return frame;
}

bool openChunk(const QByteArray& key, const QString& id, qint64 expectedOffset, const QByteArray& frame,
               QByteArray& data)
{
    data.clear();
    if (frame.size() < frameOverhead)
        return false;
    // The offset must be the one the caller expects next, so a repeated, skipped or reordered
    // frame is refused before any decryption.
    if (qFromBigEndian<quint64>(frame.constData()) != quint64(expectedOffset))
        return false;
    const quint32 length = qFromBigEndian<quint32>(frame.constData() + 8);
    // An oversized length yields -1, which no frame size equals, so this one comparison refuses
    // both too long and mismatched lengths.
    if (frameSizeFor(length) != frame.size())
        return false;
    const QByteArrayView header = QByteArrayView(frame).first(frameHeaderSize);
    return openSealed(key, frame.sliced(frameHeaderSize), chunkContext(id, header), data);
}

qint64 frameSizeFor(quint32 dataLength)
{
    return dataLength > quint32(chunkSize) ? -1 : qint64(dataLength) + frameOverhead;
}

}  // namespace zoravi::transfer
