// File names as the file system hands them over (any bytes but "/" and NUL): decoded, shown and encoded again, the
// bytes must come back unchanged.
#include "fuzz_driver.h"

#include "platform/file_name_codec.h"
#include "support/raw_names.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(file_names)
{
    return { QByteArray("plain.tif"), QByteArray("图案 v2.psd"), test::gbkPattern + " floral.png",
             QByteArray("caf\xE9.png"), QByteArray("\xF0\x9F\x8C\xB8\x80/\xED\xA0\x80") };
}

ZORAVI_FUZZ_TARGET(file_names)(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const QString decoded = platform::decodeFileName(bytes, qsizetype(size));
    if (platform::encodeFileName(decoded) != QByteArray(bytes, qsizetype(size)))
        std::abort();
    const QString shown = platform::displayFileName(decoded);
    if (platform::hasKeptBytes(shown))
        std::abort();  // labels never carry kept bytes
    return 0;
}
