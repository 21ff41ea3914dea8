// File names as the file system hands them over (any bytes but "/" and NUL): decoded, shown and encoded again, the
// bytes must come back unchanged. The input cut at every "/" is also a folder's worth of names: decoded the way a
// listing decodes them, and sorted by their folded keys in exactly the comparator's order.
#include "fuzz_driver.h"

#include "platform/file_name_codec.h"
#include "platform/path_identity.h"
#include "support/raw_names.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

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

    QString listed;
    QList<QStringView> names;
    std::vector<qsizetype> starts;
    for (const QByteArray& name : QByteArray(bytes, qsizetype(size)).split('/')) {
        starts.push_back(listed.size());
        platform::appendDecodedFileName(listed, name.constData(), name.size());
        if (QStringView(listed).sliced(starts.back()) != platform::decodeFileName(name))
            std::abort();
    }
    starts.push_back(listed.size());
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        names.append(QStringView(listed).sliced(starts[i], starts[i + 1] - starts[i]));
    QList<QStringView> expected = names;
    std::stable_sort(expected.begin(), expected.end(), platform::pathOrderLess);
    std::sort(names.begin(), names.end(), [](QStringView a, QStringView b) {
        return platform::comparePathOrder(platform::pathOrderKey(a), a, platform::pathOrderKey(b), b) < 0;
    });
    if (names != expected)
        std::abort();
    return 0;
}
