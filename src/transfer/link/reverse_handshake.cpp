/*
 * Builds and opens the three fixed-size messages by which two ends holding the same file secret
 * agree on a resume offset. Each message carries a seal over an empty text, so what gets checked
 * is the associated data: the step name, the task id and the values exchanged so far. The hello
 * brings the nonce, the answer adds the offset and a challenge under that nonce, and the ready
 * message seals all of them again. No state is kept here; the caller carries the nonce and the
 * ReverseAnswer from one step to the next.
 */
#include "transfer/link/reverse_handshake.h"

#include "transfer/link/sealing.h"

#include <QtEndian>

#include <limits>

namespace zoravi::transfer {
namespace {

constexpr qsizetype idSize = 32;

// An empty text seals to exactly sealOverhead bytes, so input of another length is refused before
// opening it is tried.
bool opensEmpty(const File& file, const QByteArray& sealed, const QByteArray& context)
{
    QByteArray plaintext;
    return sealed.size() == sealOverhead && openSealed(file.secret, sealed, context, plaintext) && plaintext.isEmpty();
}

}  // namespace

QByteArray reverseHelloContext(const QString& step, const QString& id, const QByteArray& first,
                               const QByteArray& second, const QByteArray& third)
{
    // No separator stands between the parts. The step name keeps a seal made for one message from
    // opening as another.
    return QByteArrayLiteral("zoravi-reverse-v1:") + step.toLatin1() + ':' + id.toLatin1() + first + second + third;
}

QByteArray buildReverseHello(const File& file, const QByteArray& nonce)
{
    const QByteArray id = file.id.toLatin1();
    if (id.size() != idSize || nonce.size() != reverseNonceSize)
        return {};
    const QByteArray sealed = seal(file.secret, {}, reverseHelloContext(QStringLiteral("hello"), file.id, nonce));
    if (sealed.size() != sealOverhead)
        return {};
    return id + nonce + sealed;
}

std::optional<QByteArray> openReverseHello(const File& file, const QByteArray& hello)
{
    const QByteArray id = file.id.toLatin1();
    // The size is tested first because first() and sliced() require the bytes to be there.
    if (hello.size() != reverseHelloSize || id.size() != idSize || hello.first(idSize) != id)
        return std::nullopt;
    const QByteArray nonce = hello.sliced(idSize, reverseNonceSize);
    if (!opensEmpty(file, hello.sliced(idSize + reverseNonceSize),
                    reverseHelloContext(QStringLiteral("hello"), file.id, nonce)))
        return std::nullopt;
    return nonce;
}

QByteArray buildReverseAnswer(const File& file, const QByteArray& nonce, qint64 offset)
{
    if (offset < 0 || nonce.size() != reverseNonceSize)
        return {};
    QByteArray field(8, Qt::Uninitialized);
    // Big endian whatever the host: offset 258 becomes six zero bytes, then 1 and 2.
    qToBigEndian<quint64>(quint64(offset), field.data());
    const QByteArray challenge = randomBytes(int(reverseChallengeSize));
    if (challenge.size() != reverseChallengeSize)
        return {};
    const QByteArray sealed =
        seal(file.secret, {}, reverseHelloContext(QStringLiteral("offset"), file.id, nonce, field, challenge));
    const QByteArray answer = field + challenge + sealed;
    return answer.size() == reverseAnswerSize ? answer : QByteArray();
}

std::optional<ReverseAnswer> openReverseAnswer(const File& file, const QByteArray& nonce, const QByteArray& answer)
{
    if (answer.size() != reverseAnswerSize || nonce.size() != reverseNonceSize)
        return std::nullopt;
    ReverseAnswer read;
    read.offsetField = answer.first(8);
    read.challenge = answer.sliced(8, reverseChallengeSize);
    // The context takes the offset bytes as received, and they are decoded only after the seal has
    // opened.
    if (!opensEmpty(file, answer.sliced(8 + reverseChallengeSize),
                    reverseHelloContext(QStringLiteral("offset"), file.id, nonce, read.offsetField, read.challenge)))
        return std::nullopt;
    const quint64 offset = qFromBigEndian<quint64>(read.offsetField.constData());
    // Past 2^63 no payload reaches; kept negative so that every range check refuses it.
    read.offset = offset > quint64(std::numeric_limits<qint64>::max()) ? -1 : qint64(offset);
    return read;
}

QByteArray buildReverseReady(const File& file, const QByteArray& nonce, const ReverseAnswer& answer)
{
    const QByteArray sealed = seal(
        file.secret, {},
        reverseHelloContext(QStringLiteral("ready"), file.id, nonce, answer.offsetField, answer.challenge));
    return sealed.size() == reverseReadySize ? sealed : QByteArray();
}

bool checkReverseReady(const File& file, const QByteArray& nonce, const ReverseAnswer& answer,
                       const QByteArray& ready)
{
    return nonce.size() == reverseNonceSize
        && opensEmpty(file, ready,
                      reverseHelloContext(QStringLiteral("ready"), file.id, nonce, answer.offsetField,
                                          answer.challenge));
}

bool isResumableOffset(const File& file, qint64 offset)
{
    // For a payload of two and a half chunks, 0, one chunk, two chunks and the full size pass. The
    // -1 that stands for an oversized offset fails the first test.
    return offset >= 0 && offset <= file.size && (offset == file.size || offset % chunkSize == 0);
}

}  // namespace zoravi::transfer
