// The answer to the metadata pass's "status", "index" and "pause" requests, turned into the lines shown to the
// administrator: devices, their libraries and their counts. The first byte picks the action; the rest is the body.
#include "fuzz_driver.h"

#include "website/metadata_controller.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(metadata_status)
{
    const QByteArray status = R"({"devices":[{"device_name":"studio","ok":true,"complete":false,"phase":"paused",)"
                              R"("processed":12,"total":40,"errors":1,"libraries":[{"name":"站酷","complete":true,)"
                              R"("processed":3,"total":3,"with_url":2,"with_tags":1,"empty":0,"errors":0}]},)"
                              R"({"device_name":"laptop","ok":false,"message":"离线"}]})";
    return { QByteArray(1, 0) + status, QByteArray(1, 1) + status, QByteArray(1, 2) + "{}",
             QByteArray(1, 0) + R"({"devices":[1,"x",{"processed":1e308,"total":-0.5}]})" };
}

ZORAVI_FUZZ_TARGET(metadata_status)(const std::uint8_t* data, std::size_t size)
{
    static const QString actions[] = { QStringLiteral("status"), QStringLiteral("index"), QStringLiteral("pause") };
    // The gateway hands over at most its reply cap.
    if (size < 1 || size > 16777217)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const QString text = website::metadataStatusText(actions[data[0] % 3], body);
    if (text.isEmpty())
        std::abort();
    return 0;
}
