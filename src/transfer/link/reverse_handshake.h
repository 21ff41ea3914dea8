// The three messages of the reverse-direct handshake (hello, offset answer, ready), all sealed empty texts whose
// associated data binds them to the task, to the sender's hello nonce and to the receiver's challenge. Both ends
// build and read them here.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zoravi::transfer {

inline constexpr qsizetype reverseHelloSize = 68;   // id 32 + nonce 8 + seal 28
inline constexpr qsizetype reverseAnswerSize = 52;  // offset 8 + challenge 16 + seal 28
inline constexpr qsizetype reverseReadySize = 28;
inline constexpr qsizetype reverseNonceSize = 8;
inline constexpr qsizetype reverseChallengeSize = 16;

// "zoravi-reverse-v1:" + step + ":" + id + the parts in order (empty parts add nothing).
QByteArray reverseHelloContext(const QString& step, const QString& id, const QByteArray& first = {},
                               const QByteArray& second = {}, const QByteArray& third = {});

// The sender's hello with this nonce; empty unless the nonce is 8 bytes and sealing works.
QByteArray buildReverseHello(const File& file, const QByteArray& nonce);
// The hello's nonce when the bytes are exactly a hello for this task sealed with its key; nullopt otherwise.
std::optional<QByteArray> openReverseHello(const File& file, const QByteArray& hello);

struct ReverseAnswer {
    qint64 offset = 0;
    QByteArray offsetField;  // the 8 bytes as sent
    QByteArray challenge;
};

// The receiver's answer to the hello with this nonce: the resume offset and a fresh challenge; empty on failure.
QByteArray buildReverseAnswer(const File& file, const QByteArray& nonce, qint64 offset);
// The answer's offset and challenge when it is exactly 52 bytes sealed for this hello; nullopt otherwise. The
// offset is not checked against the payload here.
std::optional<ReverseAnswer> openReverseAnswer(const File& file, const QByteArray& nonce, const QByteArray& answer);

// The sender's ready message for that answer, and its check on the receiving side.
QByteArray buildReverseReady(const File& file, const QByteArray& nonce, const ReverseAnswer& answer);
bool checkReverseReady(const File& file, const QByteArray& nonce, const ReverseAnswer& answer,
                       const QByteArray& ready);

// A resume offset a sender may stream from: 0, a whole chunk multiple up to the size, or the size itself.
bool isResumableOffset(const File& file, qint64 offset);

}  // namespace zoravi::transfer
