// Sealed messages and chunk frames of the peer wire protocol: AES-256-GCM under the task's 32-byte key, a fresh
// 12-byte nonce per message and associated data that both ends build from what they already know.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace zoravi::transfer {

inline constexpr qsizetype chunkSize = 1048576;
inline constexpr qsizetype sealOverhead = 28;  // nonce 12 + tag 16
inline constexpr qsizetype maxSealedSize = chunkSize + sealOverhead;
inline constexpr qsizetype frameHeaderSize = 12;  // offset 8 + length 4
inline constexpr qsizetype frameOverhead = frameHeaderSize + sealOverhead;
inline constexpr qsizetype maxFrameSize = chunkSize + frameOverhead;
inline constexpr qsizetype frameDataPosition = frameHeaderSize + 12;  // header, then the seal's nonce

// count bytes from the system's generator; empty (never partial) when it fails.
QByteArray randomBytes(int count);

// nonce + ciphertext + tag; empty when the key is not 32 bytes, the plaintext exceeds one chunk or anything fails.
QByteArray seal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& associatedData);

// True and the plaintext when the message is intact under this key and associated data; false and an empty
// plaintext otherwise.
bool openSealed(const QByteArray& key, const QByteArray& sealed, const QByteArray& associatedData,
                QByteArray& plaintext);

// The frame of one block of payload bytes at offset: 12-byte header, then the block sealed under "file:" + id +
// header. Empty when sealing fails.
QByteArray sealChunk(const QByteArray& key, const QString& id, qint64 offset, const QByteArray& data);

// sealChunk without copies, for the links' reused frame buffers: frame is frameOverhead + n bytes long with the
// block's n bytes at frameDataPosition; header, nonce and tag are written around them and the block is encrypted
// where it lies. False (and the frame wiped) on the failures of sealChunk.
bool sealChunkInPlace(const QByteArray& key, const QString& id, qint64 offset, QByteArray& frame);

// True and the block when the frame is intact, exactly as long as its length field says and sits at the expected
// offset.
bool openChunk(const QByteArray& key, const QString& id, qint64 expectedOffset, const QByteArray& frame,
               QByteArray& data);

// openChunk without copies, for the links' reused frame buffers: the block is decrypted where its ciphertext lies
// and data points at it inside frame (at frameDataPosition). False, data empty and that part of frame wiped when the
// frame fails the checks of openChunk.
bool openChunkInPlace(const QByteArray& key, const QString& id, qint64 expectedOffset, QByteArray& frame,
                      QByteArrayView& data);

// The total frame size for a data length read from a frame header (n + 40), or -1 when n exceeds one chunk.
qint64 frameSizeFor(quint32 dataLength);

}  // namespace zoravi::transfer
