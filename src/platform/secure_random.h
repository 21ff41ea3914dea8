// Random bytes from the operating system's generator (OpenSSL's RAND_bytes), for keys, nonces and tokens.
#pragma once

#include <QByteArray>

#include <cstddef>

namespace zoravi::platform {

// Fills size bytes at data; false (and the buffer zeroed) when the generator fails.
bool fillSecureRandom(void* data, std::size_t size);

// count fresh random bytes; empty when the generator fails or count is not positive.
QByteArray secureRandomBytes(int count);

// Overwrites the bytes so that the compiler cannot drop the write (OPENSSL_cleanse).
void cleanse(void* data, std::size_t size);
// Overwrites a byte array's contents in place, then empties it.
void cleanse(QByteArray& bytes);

}  // namespace zoravi::platform
