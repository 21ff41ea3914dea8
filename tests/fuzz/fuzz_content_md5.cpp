// The "Content-MD5" header of a part upload against the digest of the part's body. Input: the header, a NUL byte,
// then the body.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(content_md5)
{
    const QByteArray body("part bytes");
    const QByteArray hex = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    return { hex + '\0' + body, hex.toUpper() + '\0' + body, QByteArray(1, '\0') + body,
             QCryptographicHash::hash(body, QCryptographicHash::Md5).toBase64() + '\0' + body, hex + " \0" + body };
}

ZORAVI_FUZZ_TARGET(content_md5)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QByteArray header = split < 0 ? bytes : bytes.left(split);
    const QByteArray body = split < 0 ? QByteArray() : bytes.mid(split + 1);
    const QByteArray hex = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    // A named digest is kept only when it is the body's: 32 hex digits of either case, nothing around them.
    const bool accepted = service::contentMd5Accepted(header, hex);
    if (accepted != (header.isEmpty() || header.toLower() == hex))
        std::abort();
    if (accepted && !header.isEmpty()
        && (header.size() != 32 || !std::all_of(header.begin(), header.end(), [](char c) { return std::isxdigit(uchar(c)); })))
        std::abort();
    return 0;
}
