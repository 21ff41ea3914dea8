/*
 * Turns plaintext into nonce, ciphertext and tag and back, for single messages and for chunk
 * frames that carry a 12-byte header in front. The sealing functions all end in sealTo, which
 * draws the nonce and writes into a buffer its caller has already sized. The copying open
 * functions end in openTo, while openChunkInPlace calls the cipher itself because its output lies
 * over its input. A frame's header travels readable but is part of the associated data, so it must
 * be written before sealing and stay unchanged until opening.
 */
#include "transfer/link/sealing.h"

#include "platform/aead.h"
#include "platform/secure_random.h"

#include <QtEndian>

#include <cstdint>
#include <cstring>

namespace zoravi::transfer {
namespace {

namespace aead = platform::aead;

// Ties a block to its task and position: under another id or with an altered header the associated
// data differs and the tag no longer verifies.
QByteArray chunkContext(const QString& id, QByteArrayView header)
{
    return QByteArrayLiteral("file:") + id.toLatin1() + header.toByteArray();
}

// Seals size bytes at plaintext into out as nonce, ciphertext, tag (size + 28 bytes); plaintext may be the
// ciphertext's own place (out + 12). On failure the output is wiped.
bool sealTo(const QByteArray& key, const char* plaintext, qsizetype size, QByteArrayView associatedData, char* out)
{
    // A nonce from a failed generator would be zeros or repeats, which breaks GCM outright: fail instead.
    const QByteArray nonce = randomBytes(aead::NonceSize);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    if (key.size() != aead::KeySize || nonce.size() != aead::NonceSize || size > chunkSize) {
        // Callers may pass uninitialized memory or, when sealing in place, the plaintext itself;
        // neither may remain after a failure.
        std::memset(out, 0, std::size_t(sealOverhead + size));
        return false;
    }
    std::memcpy(bytes, nonce.constData(), aead::NonceSize);
    // The tag follows the ciphertext directly: for size 100 the ciphertext fills bytes 12 to 111
    // of out and the tag 112 to 127.
    if (!aead::sealInto(key, nonce, reinterpret_cast<const std::uint8_t*>(plaintext), std::size_t(size),
                        associatedData, bytes + aead::NonceSize, bytes + aead::NonceSize + size)) {
        std::memset(out, 0, std::size_t(sealOverhead + size));
        return false;
    }
    return true;
}

// Opens nonce, ciphertext, tag at sealed into plaintext, reusing its storage. False and an empty plaintext when
// the message does not verify; openInto zeroes what it wrote, so no unverified byte is ever handed out.
bool openTo(const QByteArray& key, QByteArrayView sealed, QByteArrayView associatedData, QByteArray& plaintext)
{
    // The lower bound keeps the subtraction below from going negative; exactly 28 bytes is a valid
    // message with an empty plaintext.
    if (sealed.size() < sealOverhead || sealed.size() > maxSealedSize || key.size() != aead::KeySize) {
        plaintext.clear();
        return false;
    }
    const qsizetype size = sealed.size() - sealOverhead;
    const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.data());
    // The resize may move or cut the buffer, so sealed must not be a view into plaintext.
    plaintext.resize(size);
    if (!aead::openInto(key, sealed.first(aead::NonceSize), in + aead::NonceSize, std::size_t(size), associatedData,
                        in + aead::NonceSize + size, reinterpret_cast<std::uint8_t*>(plaintext.data()))) {
        plaintext.clear();
        return false;
    }
    return true;
}

// Both numbers are big-endian: offset 1048576 with length 5 becomes 00 00 00 00 00 10 00 00, then
// 00 00 00 05.
void writeHeader(char* header, qint64 offset, qsizetype length)
{
    qToBigEndian<quint64>(quint64(offset), header);
    qToBigEndian<quint32>(quint32(length), header + 8);
}

}  // namespace

QByteArray randomBytes(int count)
{
    return platform::secureRandomBytes(count);
}

QByteArray seal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& associatedData)
{
    if (plaintext.size() > chunkSize)
        return {};
    QByteArray sealed(sealOverhead + plaintext.size(), Qt::Uninitialized);
    if (!sealTo(key, plaintext.constData(), plaintext.size(), associatedData, sealed.data()))
        return {};
    return sealed;
}

bool openSealed(const QByteArray& key, const QByteArray& sealed, const QByteArray& associatedData,
                QByteArray& plaintext)
{
    return openTo(key, sealed, associatedData, plaintext);
}

QByteArray sealChunk(const QByteArray& key, const QString& id, qint64 offset, const QByteArray& data)
{
    if (offset < 0 || data.size() > chunkSize)
        return {};
    QByteArray frame(frameOverhead + data.size(), Qt::Uninitialized);
    writeHeader(frame.data(), offset, data.size());
    if (!sealTo(key, data.constData(), data.size(), chunkContext(id, QByteArrayView(frame).first(frameHeaderSize)),
                frame.data() + frameHeaderSize))
        return {};
    return frame;
}

bool sealChunkInPlace(const QByteArray& key, const QString& id, qint64 offset, QByteArray& frame)
{
    // The block's length follows from the frame's size alone: 1040 bytes carry 1000, and a frame
    // under 40 bytes gives a negative length, refused below.
    const qsizetype length = frame.size() - frameOverhead;
    if (offset < 0 || length < 0 || length > chunkSize) {
        frame.fill('\0');
        return false;
    }
    char* bytes = frame.data();
    writeHeader(bytes, offset, length);
    return sealTo(key, bytes + frameDataPosition, length, chunkContext(id, QByteArrayView(bytes, frameHeaderSize)),
                  bytes + frameHeaderSize);
}

bool openChunk(const QByteArray& key, const QString& id, qint64 expectedOffset, const QByteArray& frame,
               QByteArray& data)
{
    // The size test comes first because the header reads need 12 bytes. An oversized length field
    // makes frameSizeFor return -1, which no frame size equals.
    if (frame.size() < frameOverhead || qFromBigEndian<quint64>(frame.constData()) != quint64(expectedOffset)
        || frameSizeFor(qFromBigEndian<quint32>(frame.constData() + 8)) != frame.size()) {
        data.clear();
        return false;
    }
    const QByteArrayView whole(frame);
    return openTo(key, whole.sliced(frameHeaderSize), chunkContext(id, whole.first(frameHeaderSize)), data);
}

bool openChunkInPlace(const QByteArray& key, const QString& id, qint64 expectedOffset, QByteArray& frame,
                      QByteArrayView& data)
{
    data = {};
    if (frame.size() < frameOverhead || qFromBigEndian<quint64>(frame.constData()) != quint64(expectedOffset)
        || frameSizeFor(qFromBigEndian<quint32>(frame.constData() + 8)) != frame.size() || key.size() != aead::KeySize)
        return false;
    // Taken through the non-const data(), so a shared frame is detached before it is overwritten.
    // The view returned in data holds only until frame is resized, reassigned or destroyed.
    char* bytes = frame.data();
    const qsizetype size = frame.size() - frameOverhead;
    auto* text = reinterpret_cast<std::uint8_t*>(bytes + frameDataPosition);
    if (!aead::openInto(key, QByteArrayView(bytes + frameHeaderSize, aead::NonceSize), text, std::size_t(size),
                        chunkContext(id, QByteArrayView(bytes, frameHeaderSize)), text + size, text))
        return false;
    data = QByteArrayView(bytes + frameDataPosition, size);
    return true;
}

qint64 frameSizeFor(quint32 dataLength)
{
    // Compared before the overhead is added: 1048576 gives 1048616, 1048577 gives -1.
    return dataLength > quint32(chunkSize) ? -1 : qint64(dataLength) + frameOverhead;
}

}  // namespace zoravi::transfer
