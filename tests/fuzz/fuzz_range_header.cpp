// The "Range" header of an object download against the object's size. Input: eight bytes of size (little endian,
// taken modulo 2^40), then the header.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"

#include <QtEndian>

#include <cstdlib>
#include <cstring>

using namespace zoravi;

namespace {

QByteArray withSize(qint64 size, const QByteArray& header)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian<qint64>(size, bytes.data());
    return bytes + header;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(range_header)
{
    return { withSize(8388928, "bytes=1048616-"), withSize(100, "bytes=0-99"), withSize(100, "bytes=100-"),
             withSize(100, "bytes=5-2"), withSize(0, "bytes=0-"), withSize(100, "bytes=-5"),
             withSize(100, "bytes=0-999999999999999999") };
}

ZORAVI_FUZZ_TARGET(range_header)(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    quint64 raw = 0;
    std::memcpy(&raw, data, 8);
    const qint64 objectSize = qint64(qFromLittleEndian(raw) % (quint64(1) << 40));
    const QByteArray header(reinterpret_cast<const char*>(data) + 8, qsizetype(size - 8));
    const service::ObjectRange range = service::readObjectRange(header, objectSize);
    // A part served lies inside the object and holds at least one byte.
    if (range.kind == service::ObjectRange::Kind::Part
        && (range.first < 0 || range.last < range.first || range.last >= objectSize))
        std::abort();
    if (range.kind == service::ObjectRange::Kind::Whole && (range.first != 0 || range.last != objectSize - 1))
        std::abort();
    return 0;
}
