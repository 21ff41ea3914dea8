/*
 * XORs 4-byte units by their index in the buffer, so callers must pass each stored part from its
 * own first byte.
 */
#include "imaging/jch_unscramble.h"

#include <cstring>

namespace zoravi {

QByteArray jchUnscramble(const QByteArray& stored)
{
    QByteArray plain = stored;
    const qsizetype units = plain.size() / 4;
    for (qsizetype i = 0; i < units; ++i) {
        quint32 word = 0;
        std::memcpy(&word, plain.constData() + 4 * i, 4);
        word ^= 0x5A3C96E1u ^ quint32(i) * 0x9E3779B1u;
        std::memcpy(plain.data() + 4 * i, &word, 4);
    }
    return plain;
}

}  // namespace zoravi
