/*
 * Wraps OpenSSL's random generator and its memory wipe. Callers must check for failure: a false
 * return or an empty array means there are no random bytes to use.
 */
#include "platform/secure_random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zoravi::platform {

bool fillSecureRandom(void* data, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // RAND_bytes takes an int length, so larger requests go in steps of at most INT_MAX bytes.
        const int step = int(std::min<std::size_t>(size - done, INT_MAX));
        if (RAND_bytes(bytes + done, step) != 1) {
            // Clears the whole buffer, including steps that had already succeeded, so no partly
            // random result is left behind.
            std::memset(data, 0, size);
            return false;
        }
        done += std::size_t(step);
    }
    return true;
}

QByteArray secureRandomBytes(int count)
{
    if (count <= 0)
        return {};
    QByteArray bytes(count, Qt::Uninitialized);
    if (!fillSecureRandom(bytes.data(), std::size_t(count)))
        return {};
    return bytes;
}

void cleanse(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void cleanse(QByteArray& bytes)
{
    // data() detaches first, so a copy shared with someone else is not wiped behind their back.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

}  // namespace zoravi::platform
