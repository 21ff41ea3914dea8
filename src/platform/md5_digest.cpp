#include "platform/md5_digest.h"

#include <openssl/evp.h>

namespace zoravi::platform {

QByteArray md5Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), std::size_t(bytes.size()), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex();
}

}  // namespace zoravi::platform
