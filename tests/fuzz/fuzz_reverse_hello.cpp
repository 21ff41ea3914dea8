// The reverse-direct handshake as both ends read it: the sender's 68-byte hello on the receiving computer, the
// receiver's 52-byte offset answer and the 28-byte ready message. The first byte picks the reader.
#include "fuzz_driver.h"

#include "transfer/link/reverse_handshake.h"

#include <cstdlib>

using namespace zoravi;

namespace {

// Seeds and target must use the same id, secret and size, since the readers check the bytes
// against this one file. The size lies above the 1048576 offset that the seeds put in the answer.
transfer::File task()
{
    transfer::File file;
    file.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    file.secret = QByteArray(32, '\x5a');
    file.size = 3000000;
    return file;
}

const QByteArray nonce("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

}  // namespace

ZORAVI_FUZZ_SEEDS(reverse_hello)
{
    const transfer::File file = task();
    const QByteArray answer = transfer::buildReverseAnswer(file, nonce, 1048576);
    // The ready message is built from the opened answer, so the answer just made is read back
    // first. If that fails, the third seed is the answer alone.
    const std::optional<transfer::ReverseAnswer> read = transfer::openReverseAnswer(file, nonce, answer);
    return {'\0' + transfer::buildReverseHello(file, nonce), '\1' + answer,
            '\2' + answer + (read ? transfer::buildReverseReady(file, nonce, *read) : QByteArray())};
}

ZORAVI_FUZZ_TARGET(reverse_hello)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const transfer::File file = task();
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    // The remainder lets every first byte pick a reader: 5 gives 2, the answer followed by the
    // ready message.
    switch (data[0] % 3) {
    case 0: {
        const std::optional<QByteArray> helloNonce = transfer::openReverseHello(file, bytes);
        // The size is tested first, so a hello of the wrong length aborts before first(32) could
        // reach past its end.
        if (helloNonce
            && (bytes.size() != transfer::reverseHelloSize || helloNonce->size() != transfer::reverseNonceSize
                || bytes.first(32) != file.id.toLatin1()))
            std::abort();
        break;
    }
    case 1: {
        const std::optional<transfer::ReverseAnswer> answer = transfer::openReverseAnswer(file, nonce, bytes);
        if (answer && (bytes.size() != transfer::reverseAnswerSize || answer->challenge.size() != 16))
            std::abort();
        // The result is dropped: an accepted answer may hold any offset here, and the call only
        // runs the check on it.
        if (answer)
            (void)transfer::isResumableOffset(file, answer->offset);
        break;
    }
    default: {
        // An answer, then the ready message that must match it.
        const std::optional<transfer::ReverseAnswer> answer =
            transfer::openReverseAnswer(file, nonce, bytes.first(std::min<qsizetype>(52, bytes.size())));
        if (answer && transfer::checkReverseReady(file, nonce, *answer, bytes.mid(52))
            && bytes.size() != transfer::reverseAnswerSize + transfer::reverseReadySize)
            std::abort();
        break;
    }
    }
    return 0;
}
